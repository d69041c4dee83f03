/*
 * Copies fields of catalogue records read from the media into the capture row structures, one
 * function per row type, with no I/O and no state kept between calls. Numbers are cast to the
 * row's width, values split into high and low words are joined by DrWords64, and text goes through
 * CopyText or Utf8ToWide. The fillers write just the columns they have values for and leave the
 * rest as constructed, so each needs a fresh row. Those returning bool may already have written
 * part of the row when they return false.
 */
#include "tape_catalog/TapeCatRows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/base/ZqUtf8.h"

namespace tapecat {
namespace {

// Texts of catalogue records may fill their field without a terminator: copied up to the
// first NUL or the end of the source field, never further, and never past the row's field.
template <size_t From, size_t To>
void CopyText(char (&to)[To], char const (&from)[From]) {
    // The smaller of both sizes bounds the scan, so neither array is overrun: 40 characters going
    // from a 64-byte field into a 32-byte one are copied as 32, without a terminator. Shorter text
    // gets none written either; the bytes after it stay as the row had them.
    size_t const n = strnlen(from, std::min(From, To));
    std::memcpy(to, from, n);
}

template <size_t N>
void CopyGuid(char (&to)[N]) {
    // Checked at compile time, so a guid field narrower than the constant stops the build instead
    // of being overrun by the copy.
    static_assert(N >= sizeof kZeroGuid);
    std::memcpy(to, kZeroGuid, sizeof kZeroGuid);
}

}  // namespace

// Decodes one code point per turn, relying on ZqUtf8Next to move `at` forward, and stores each as
// one wide character. Empty text succeeds and leaves the output all zero.
bool Utf8ToWide(char const* text, size_t textCapacity, wchar_t* out, size_t capacity) {
    // With no element at all there is no room even for the terminator, and nothing may be written
    // to `out`.
    if (capacity == 0) return false;
    size_t const size = strnlen(text, textCapacity);
    size_t at = 0;
    size_t n = 0;
    while (at < size) {
        char32_t cp;
        // One element is held back for the terminator: with a capacity of 4, three characters pass
        // and a fourth is refused, as n + 1 is then 4.
        if (n + 1 >= capacity || !ZqUtf8Next(text, size, at, cp)) {
            // Wipes what was already converted, so that a caller ignoring the result finds an
            // empty string and not half a name.
            std::memset(out, 0, capacity * sizeof(wchar_t));
            return false;
        }
        out[n++] = static_cast<wchar_t>(cp);
    }
    // n is below capacity here, so at least one zero is written; clearing the whole tail also
    // leaves no stale characters behind the text.
    std::memset(out + n, 0, (capacity - n) * sizeof(wchar_t));
    return true;
}

// The id and guid are set before the name is converted, so a false result leaves them filled
// beside an empty name.
bool FillClient(APP_Client_t& row, AFileMetaDataRec const& af) {
    row.id = 2;
    CopyGuid(row.guid);
    return Utf8ToWide(af.clientName, sizeof af.clientName, row.clientName, std::size(row.clientName));
}

// The application id and the group id each go into two columns; a change to one of the pair has to
// be made to the other.
void FillApplication(APP_Application_t& row, AFileMetaDataRec const& af) {
    row.appId = static_cast<int32_t>(af.appId);
    row.appType = static_cast<int32_t>(af.appType);
    row.appId2 = static_cast<int32_t>(af.appId);
    row.aGroupId = static_cast<int32_t>(af.aGroupId);
    row.aGroupId2 = static_cast<int32_t>(af.aGroupId);
    CopyGuid(row.guid);
}

void FillArchFile(ArchFile_t& row, AFileMetaDataRec const& af) {
    row.aFileId = static_cast<int32_t>(af.aFileId);
    CopyText(row.aFileName, af.aFileName);
    row.two = 2;
    row.aGroupId = static_cast<int32_t>(af.aGroupId);
    // A name that fills the field stays unterminated, as the server's table expects.
    CopyText(row.nasObjectName, af.objNameForNAS);
    row.appId = static_cast<int32_t>(af.appId);
    row.fileType = static_cast<int32_t>(af.fileType);
    row.backupTime = static_cast<int32_t>(af.backupTime);
    row.createJobIdLow = static_cast<int32_t>(af.createJobIdLow);
    row.backupLevel = static_cast<int32_t>(af.backupLevel);
}

// Joins three records: offsets, sizes and sequence number come from the map, the admin domain and
// tag header value from the chunk, the file, copy and job from the file record. The chunk id is
// taken from the map and not compared with the chunk's own, so the caller must pass the chunk that
// the map refers to.
void FillChunkMapping(ArchChunkMapping_t& row, AFileMetaDataRec const& af, AFileChunkMapRec const& map,
                      ChunkInfoRec const& chunk) {
    row.chunkId = DrWords64(map.chunkIdHigh, map.chunkIdLow);
    row.aFileId = static_cast<int32_t>(af.aFileId);
    row.adminDomainId = static_cast<int32_t>(chunk.adminDomainIdLow);
    row.copyId = static_cast<int32_t>(af.copyId);
    row.seqNo = static_cast<int32_t>(map.seqNo);
    row.physicalOffset = DrWords64(map.physicalOffsetHigh, map.physicalOffsetLow);
    row.logicalOffset = DrWords64(map.logicalOffsetHigh, map.logicalOffsetLow);
    row.physicalSize = DrWords64(map.physicalSizeHigh, map.physicalSizeLow);
    row.logicalSize = DrWords64(map.logicalSizeHigh, map.logicalSizeLow);
    row.hasTagHeaderOffset = static_cast<int32_t>(chunk.hasTagHeaderOffset);
    row.adminDomainId2 = static_cast<int32_t>(chunk.adminDomainIdLow);
    row.createJobIdLow = static_cast<int32_t>(af.createJobIdLow);
}

// Sizes are the chunk record's own, where FillChunkMapping takes them from the map. The backup
// time is the one value taken from the file record, so it depends on which file the caller passes
// with the chunk.
void FillChunk(ArchChunk_t& row, AFileMetaDataRec const& af, ChunkInfoRec const& chunk) {
    row.chunkId = DrWords64(chunk.chunkIdHigh, chunk.chunkIdLow);
    row.adminDomainId = static_cast<int32_t>(chunk.adminDomainIdLow);
    row.volumeId = static_cast<int32_t>(chunk.volumeId);
    row.fileMarkNumber = static_cast<int32_t>(chunk.fileMarkNumber);
    row.backupTime = static_cast<int32_t>(af.backupTime);
    row.three = 3;
    row.physicalSize = DrWords64(chunk.physicalSizeHigh, chunk.physicalSizeLow);
    row.logicalSize = DrWords64(chunk.logicalSizeHigh, chunk.logicalSizeLow);
    row.ten = 10;
    row.hasTagHeaderOffset = static_cast<int32_t>(chunk.hasTagHeaderOffset);
}

void FillVolume(MMVolume_t& row, ChunkInfoRec const& chunk, OMLDataRec const& label) {
    row.volumeId = static_cast<int32_t>(chunk.volumeId);
    CopyText(row.mediaId, label.mediaId);
    row.hundred = 100;
    row.mediaGroupId = label.mediaGroupId;
}

// The numeric id is chosen by the caller; the text id is the same label field that FillVolume
// copies into its row.
void FillMedia(MMMedia_t& row, int mediaId, OMLDataRec const& label) {
    row.mediaId = mediaId;
    CopyText(row.mediaIdText, label.mediaId);
    // The cast keeps the low 32 bits of the label's time.
    row.creationTime = static_cast<uint32_t>(label.creationTime);
}

void FillBkpStats(JMBkpStats_t& row, AFileMetaDataRec const& af) {
    row.createJobIdLow = static_cast<int32_t>(af.createJobIdLow);
    row.two = 2;
    row.appId = static_cast<int32_t>(af.appId);
    row.appType = static_cast<int32_t>(af.appType);
    row.aGroupId = static_cast<int32_t>(af.aGroupId);
    row.copyId = static_cast<int32_t>(af.copyId);
    row.backupLevel = static_cast<int32_t>(af.backupLevel);
}

// The chunk count and both sizes are passed in by the caller and stored unchanged; the other
// values come from the file record.
bool FillFileCopy(ArchFileCopy_t& row, AFileMetaDataRec const& af, uint32_t chunkMaps, uint64_t physicalSize,
                  uint64_t logicalSize) {
    row.aFileId = static_cast<int32_t>(af.aFileId);
    row.two = 2;
    row.copyId = static_cast<int32_t>(af.copyId);
    row.one = 1;
    row.streamId = static_cast<int32_t>(af.streamId);
    row.chunkCount = static_cast<int32_t>(chunkMaps);
    row.physicalSize = physicalSize;
    row.logicalSize = logicalSize;
    row.encryptionType = static_cast<int32_t>(af.encryptionType);
    // A cut key would restore nothing, and silently: the row is refused instead.
    size_t const keyLength = strnlen(af.dataEncKey, sizeof af.dataEncKey);
    // Equality is refused too, since the terminator needs a byte: a 64-byte field takes a key text
    // of at most 63 characters.
    if (keyLength >= sizeof row.dataEncKey) return false;
    if (keyLength > 0) {
        // Set to 1 only when both halves of the job id match those of the creating job. Without a
        // key, neither this flag nor the key field is touched.
        row.keyFlag = af.jobIdHigh == af.createJobIdHigh && af.jobIdLow == af.createJobIdLow ? 1 : 0;
        std::memcpy(row.dataEncKey, af.dataEncKey, keyLength);
    }
    return true;
}

void FillArdmesh(APP_Ardmesh_t& row, char const* adminDomainIdText) {
    row.id = 2;
    // atoi stops at the first character that is not a digit and gives 0 when the text does not
    // start with a number.
    row.adminDomainId = std::atoi(adminDomainIdText);
    // This guid column is made of wide characters, so each byte is widened on its own; the byte
    // copy in CopyGuid would pack several into one element.
    for (size_t i = 0; i < sizeof kZeroGuid; ++i) row.guid[i] = static_cast<wchar_t>(kZeroGuid[i]);
    row.one = 1;
}

}  // namespace tapecat
