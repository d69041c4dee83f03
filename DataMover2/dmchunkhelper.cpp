// The chunk write life cycle of the data mover (create, header, pad records, close in two
// phases with the archive manager, the chunk-map trailer) and the helpers it stands on.
#include "DataMover2/dmchunkhelper.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DataMoverBase.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "common/TagHeader.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"

namespace dmchunkhelper {

// Writes one complete pad record into the caller's buffer, which must hold freeBytes. The header
// counts the payload alone, so a 1000-byte record is stored with a length of 1000 -
// kTagHeaderSize. A record of exactly kTagHeaderSize is valid and has an empty payload. A null
// buffer, or a size below the header or above kMaxTagRecordBytes, is refused with the buffer
// untouched.
bool FillChunkPadRecord(char* buffer, int freeBytes, int archFileId) {
    if (!buffer || freeBytes < kTagHeaderSize || freeBytes > static_cast<int>(kMaxTagRecordBytes)) return false;
    _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(PL_SDM_PADDING, static_cast<uint32_t>(freeBytes - kTagHeaderSize),
                                                  static_cast<uint32_t>(archFileId));
    std::memcpy(buffer, &h, sizeof h);
    std::memset(buffer + kTagHeaderSize, 0, static_cast<size_t>(freeBytes - kTagHeaderSize));
    return true;
}

// Turns the chunk's yes or no into an error code, 0 for success. The buffer comes from the chunk
// and is the caller's to release with ChunkInfo::freeChunkMapTrailer, as WriteChunkMapTrailer
// does.
int64_t BuildChunkMapTrailer(ChunkInfo& chunk, int blockSize, std::string const& hostName, char*& buffer,
                             int& size) {
    return chunk.prepareChunkMapTrailer(blockSize, buffer, size, hostName) ? 0 : DmErr::kTrailerBuild;
}

// An error arises only when both hold: the chunk is marked for reuse and the medium cannot append.
// StartNewChunkInfo passes m_bZQSIDevice for mediumAppends, so a reused chunk id gets through on
// that kind of device alone.
int CheckChunkReuse(ChunkInfo const& chunk, bool mediumAppends) {
    return chunk.reuseChunk() && !mediumAppends ? DmErr::kChunkReuse : 0;
}

// The key text has two layers, and the order matters: the wrapping comes off first, then the
// network password decrypts what was inside. Exceptions are not caught here; DecryptDriveKey turns
// a ZqException into a failed result.
ZqcBucket RecoverDriveKey(char const* keyText, char const* password) {
    return Zqc::netDecrypt(Zqc::unWrapKey(keyText), password);
}

// Run this before filling an identity: the fill functions set just the fields their use needs and
// rely on the rest being neutral. FillCreateIdentity, for one, leaves the access code at the 0 set
// here. A field added to the identity needs its own line here to be reset.
void ClearIdentity(MediaFSArchiveFileId_t& id) {
    id.m_nDomainId = id.m_nArchGroupId = id.m_nArchFileId = id.m_nKind = 0;
    id.m_nAppId = id.m_nFileNumber = id.m_nChunkId = 0;
    id.m_nChunkHeaderVersion = 0;
    id.m_nChunkSeqNumber = id.m_nCopyId = id.m_nPhysicalSize = id.m_nLogicalSize = 0;
    id.m_nAccessCode = 0;
    id.m_pOMLParams = nullptr;
    id.m_bReuse = false;
    id.m_HardwareKey = ZqcBucket();
    // 2 is also what HardwareKeyState answers for a medium without a key text, so a fresh identity
    // reads as "no key" until a caller says otherwise.
    id.m_nHardwareKeyState = 2;
    id.m_bReadHint = false;
    id.m_bHotTier = false;
    std::memset(id.m_Reserved, 0, sizeof id.m_Reserved);
}

// Sets the part of an identity that creating and reading a chunk have in common. Chunk id, header
// version, sizes, file number and key are left to FillCreateIdentity and FillReadIdentity.
void NameArchFile(MediaFSArchiveFileId_t& id, ChunkInfo const& chunk, CDMArchFileInfo const& record, int afId,
                  int32_t kind) {
    id.m_nDomainId = static_cast<int32_t>(chunk.getArdmeshId());
    id.m_nArchGroupId = chunk.getArchGroupid();
    id.m_nArchFileId = afId;
    id.m_nKind = kind;
    id.m_nAppId = record.m_appId;
    id.m_nChunkSeqNumber = record.m_chunkSeqNumber;
    id.m_nCopyId = chunk.getCopyId();
}

// Reads the number that follows the key in an attribute text. With keyFirst the key must open the
// text, otherwise its first occurrence counts. Parsing stops at the first character that is not a
// digit, so "12;x" after the key gives 12. id is written on success alone, so a caller's old value
// survives a failure.
bool MediaArdmeshId(std::string const& text, bool keyFirst, int& id) {
    size_t const at = text.find(kMediaArdmeshKey);
    if (at == std::string::npos || (keyFirst && at != 0)) return false;
    // sizeof counts the key's terminating zero as well, hence the - 1 to land on the first
    // character after the key.
    char const* digits = text.c_str() + at + sizeof kMediaArdmeshKey - 1;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so a leftover ERANGE from
    // an earlier call would make a good number look out of range.
    errno = 0;
    long long const value = std::strtoll(digits, &end, 10);
    // end equal to digits means no number was there at all. The value is parsed as 64 bits and
    // then held to the 32-bit range, so 3000000000 is refused instead of being cut down to a
    // negative id.
    if (end == digits || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    id = static_cast<int>(value);
    return true;
}

}  // namespace dmchunkhelper

// ---- the data mover's chunk write life cycle ----

namespace {

// A signed copy of the record limit, so that it can be compared with the int byte counts of the
// staging buffer.
constexpr int kMaxPadRecordBytes = static_cast<int>(kMaxTagRecordBytes);
// Ten years of 365 days, used when the archive manager cannot give an aging rule.
constexpr int64_t kDefaultRetentionDays = 3650;
// Seventy years of 365 days. It stands in for the unlimited marker, which would otherwise be taken
// as a literal count of days.
constexpr int64_t kUnlimitedRetentionDays = 25550;
constexpr uint64_t kAgingRuleUnlimited = 0x7FFFFFFF;
constexpr uint64_t kHotTierNasVersionBit = 0x20000;
constexpr uint64_t kHotTierAfileFlag = 0x8000;
constexpr uint64_t kCloseFlagNoIndex = 4;
constexpr uint64_t kCloseFlagLaptopCommit = 0x40;
// A recovered key of any other length is refused before it reaches the drive in
// enableHardwareEncryptionIfNeeded.
constexpr uint32_t kDriveKeyBytes = 32;

// Tape types run from 1 to kMediaTypeMaxTape. Zero and negative types are not tape, but they also
// fail the "above tape" test in CreateChunk, so neither branch applies to them.
bool IsTapeMedia(int32_t mediaType) {
    return mediaType >= 1 && mediaType <= DataMoverBaseTapeCat::kMediaTypeMaxTape;
}

// A key text that may name a key (the media manager's "no key" answers do not).
bool NamesKey(char const* text) {
    // Null and empty are ruled out first, because strcmp needs a real string. The media manager's
    // two refusal words arrive in the same text as a key would, so they have to be told apart by
    // content.
    return text && text[0] != '\0' && std::strcmp(text, ZQMMreserveMount::kKeyNoData) != 0 &&
           std::strcmp(text, ZQMMreserveMount::kKeyFailure) != 0;
}

// Releases a close request on every path.
struct CloseArgsGuard {
    ChunkInfo& chunk;
    // Callers bind a reference to this member and let fillChunkAfileDetails fill it, so the
    // destructor sees what was stored there even when the fill or a later step fails. It starts as
    // null for the case where nothing was stored.
    CloseChunkArgsDS_t* args = nullptr;
    ~CloseArgsGuard() { chunk.freeChunkAfileDetails(args); }
};

// A chunk no archive file wrote into is not closed with the archive manager; its id serves
// the next chunk.
void LogChunkKeptForReuse(_ZqLogDef* log, long long chunkId) {
    ZQlog(log, 1,
          "There are no archive files that have any data on this chunk [%lld] Hence close chunk with archive "
          "manager will not be done... This is expected ",
          chunkId);
    ZQlog(log, 1, "Reusing chunkd id [ %lld ]", chunkId);
}

}  // namespace

// Starts a new chunk in a fixed order: fresh chunk info, creation on the medium, the volume
// reported for non-tape media, the file number, then the header in the clear, the pad, and last
// the drive's encryption. A reader parses the header before it loads a key, so encryption must not
// come on earlier. Returns 0 on success; a failure is mostly -1, but a code from mounting a new
// volume is passed on unchanged.
int DataMoverBaseTapeCat::CreateChunk(int afId) {
    if (StartNewChunkInfo() != 0) return -1;
    if (int const created = CreateChunkOnMedia(afId); created != 0) return created;
    // This waits until the medium has accepted the chunk, because creation may have moved on to
    // another volume and m_iVolumeId is settled only then. Tape types skip the call.
    if (m_iMediaType > kMediaTypeMaxTape && SetVolumeOfNewChunk(afId) != 0) return -1;

    // Zero is a valid file number; just a negative one signals failure. The number is taken again
    // after the medium's close in CommitCreatedChunk.
    long long const fileNumber = m_MediaObject->GetFileNumber();
    if (fileNumber < 0) {
        ZQlog(m_pLogDef, 1, "Failed to obtain the current file marker on the volumeId = %d", m_iVolumeId);
        FailWith(DmErr::kFileNumberAfterCreate, DmEvent::kFileMarkForChunk);
        return -1;
    }
    m_chunkInfo.setFileNumber(static_cast<int>(fileNumber));

    // disableHardwareEncryption answers 0 for failure, the reverse of most calls here. The drive
    // may still be encrypting from an earlier chunk, and a header written that way could not be
    // read by OpenChunk, which reads it before setting the key.
    if (m_MediaObject->isHardWareEncryptionSupported() == 1 && m_MediaObject->disableHardwareEncryption() == 0) {
        ZQlog(m_pLogDef, 1, "Failed to disable hardware encryption on hardware device before writing chunk header.");
        FailWith(DmErr::kHwEncryptionDisable, DmEvent::kHwEncryptionDisable, EV_MSG_TYPE_100);
        return -1;
    }
    if (WriteChunkHeader(afId) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to write chunk header for afile=%d on the media", afId);
        return -1;
    }
    // A reused chunk is neither padded nor switched to drive encryption here; it goes straight to
    // CreateChunkSpecific.
    if (!m_chunkInfo.reuseChunk()) {
        bool closed = false;
        if (PadChunkHeaderToBlockBoundary(afId, closed) != 0) {
            ZQlog(m_pLogDef, 1, "Failed to pad chunk header to the write block boundary for afile=%d on the media",
                  afId);
            return -1;
        }
        // Has to follow the padding: the call flushes what is staged and then turns the drive's
        // encryption on, so bytes written from here on are encrypted while header and pad stay
        // clear.
        if (enableHardwareEncryptionIfNeeded() == -1) return -1;
    }
    if (CreateChunkSpecific() != 0) {
        ZQlog(m_pLogDef, 1, "CreateChunkSpecific returned failure. AfId [%d]", afId);
        return -1;
    }
    return 0;
}

int DataMoverBaseTapeCat::StartNewChunkInfo() {
    if (!m_chunkInfo.CreateNewChunkInfo()) {
        ZQlog(m_pLogDef, 1, "Failed to create/reset new Chunk Info");
        FailWith(DmErr::kChunkInfoCreate, DmEvent::kChunkInfoReset);
        return -1;
    }
    // The check needs the chunk id and reuse mark that CreateNewChunkInfo has just set, so it
    // cannot come before it. Refusing here stops the chunk before anything is created on the
    // medium.
    if (int const reuse = dmchunkhelper::CheckChunkReuse(m_chunkInfo, m_bZQSIDevice); reuse != 0) {
        SetErrorStringF("Chunk id %lld was handed back for appending, which this medium cannot do",
                        static_cast<long long>(m_chunkInfo.getChunkId()));
        FailWith(reuse, DmEvent::kNoNewChunkId);
        return -1;
    }
    if (m_bCrcOnNetwork) m_chunkInfo.setChunkAsCRC32Checked();
    return 0;
}

// Tries to create the chunk until a volume takes it. A full volume is the one result that leads to
// another try; other errors end the call. The loop ends because SpanForNewChunk fails once it is
// handed a volume that the set still lists as left.
int DataMoverBaseTapeCat::CreateChunkOnMedia(int afId) {
    MediaFSArchiveFileId_t id;
    dmchunkhelper::ClearIdentity(id);
    // A volume handed out twice means the media manager has nothing new: stop spanning.
    std::set<int32_t> volumesLeft;
    for (;;) {
        ZQlog(m_pLogDef, 1, "Creating new chunk id %lld VolId= %d", static_cast<long long>(m_chunkInfo.getChunkId()),
              m_iVolumeId);
        // Refilled on each pass, since spanning can change the reservation, and with it the key,
        // the OML parameters and the mount path type that go into the identity.
        FillCreateIdentity(id, afId);
        if (!m_MediaObject) {
            m_bErrorOccured = true;
            setErrorCode(static_cast<int>(DmErr::kMediaObjectNull));
            SetErrorString("**ERROR** Media Object is Null.");
            return -1;
        }
        int const created = m_MediaObject->Create(&id, 0);
        if (created == 0) return 0;
        // Spanning mounts another volume and updates the members, after which the same chunk id is
        // tried again there. A spanning error goes back to the caller with its own code.
        if (created == media_fsTapeCat::kVolumeFull) {
            if (int const spanned = SpanForNewChunk(volumesLeft); spanned != 0) return spanned;
            continue;
        }
        int64_t const code = m_MediaObject->MediaFSGetLastError();
        ZQlog(m_pLogDef, 1, "Failed to create ARCHIVE_CHUNK for afile=%d on the media", afId);
        FailWith(code, getEvEventErrorCodeID(code));
        // The medium's own words say which file or folder stood in the way.
        m_MediaObject->GetDataBaseErrorString(m_szErrorString, kErrorStringSize);
        // The text was copied in by the medium with a length limit; the last byte is forced to
        // zero so that the string ends even if the copy filled the buffer.
        m_szErrorString[kErrorStringSize - 1] = '\0';
        return -1;
    }
}

// Describes the chunk about to be created, with what the current reservation says about key, OML
// parameters and hot tier. Without a reservation the parameters are null, hot tier is off, and the
// key state is 2.
void DataMoverBaseTapeCat::FillCreateIdentity(MediaFSArchiveFileId_t& id, int afId) {
    CDMArchFileInfo record;
    m_chunkInfo.getArchFileInfoFromMap(afId, record);
    dmchunkhelper::NameArchFile(id, m_chunkInfo, record, afId, MediaFSArchiveFileId_t::KIND_CHUNK);
    id.m_nChunkId = m_chunkInfo.getChunkId();
    id.m_nChunkHeaderVersion = m_chunkInfo.getChunkHeaderVersion();
    id.m_pOMLParams = m_zqmmReserveMount ? m_zqmmReserveMount->getOmlParams() : nullptr;
    id.m_bReuse = m_chunkInfo.reuseChunk();
    // Hot tier needs both a cloud mount path and an archive file that asks for it. The mount path
    // is tested first, so on other paths the file is not looked at.
    id.m_bHotTier = m_zqmmReserveMount && m_zqmmReserveMount->getMountPathType() == kMountPathTypeCloud &&
                    IsHotTierArchFile(&record);
    ZqcBucket key;
    id.m_nHardwareKeyState = HardwareKeyState(key);
    // The bucket can hold a usable key even in state 0, when the volume has no encrypted trailers.
    // The identity takes the key in state 1 alone, so the other states go out with an empty one.
    id.m_HardwareKey = id.m_nHardwareKeyState == 1 ? key : ZqcBucket();
}

// Leaves the full volume and mounts another. For example, with volume 7 full, 7 goes into the set;
// if the media manager returns 7 again while m_vecLeftVolumeIds still lists it, the call fails. If
// 7 has been dropped from that list, it is erased from the set and may be used again.
int DataMoverBaseTapeCat::SpanForNewChunk(std::set<int32_t>& volumesLeft) {
    ZQlog(m_pLogDef, 1, "Since the volume is full, going to mount a new volume for chunk id %lld VolId= %d",
          static_cast<long long>(m_chunkInfo.getChunkId()), m_iVolumeId);
    // A failed size update is logged and spanning goes on, as the new chunk does not depend on it.
    if (UpdatePhysicalBytesForMagneticVolumes() != 0)
        ZQlog(m_pLogDef, 1, "Failed to update volume size for Volume[%d]", m_iVolumeId);
    // Inserted before the request for new media, because GetMediaToWrite may change m_iVolumeId
    // and the id being left would be lost.
    volumesLeft.insert(m_iVolumeId);
    int const spanned = GetMediaToWrite(true);
    // A volume the host took back (room was made on its disk) is no longer one the stream left.
    std::erase_if(volumesLeft, [this](int32_t id) { return std::ranges::count(m_vecLeftVolumeIds, id) == 0; });
    // A zero from GetMediaToWrite is not enough: there must also be a medium object, and the
    // volume must not be one already left. In those two cases the mount itself gave no error code,
    // so -1 is returned in its place.
    if (spanned != 0 || !m_MediaObject || volumesLeft.count(m_iVolumeId) != 0) {
        SetErrorStringF("CreateChunk():Failed to get a spare media for MediaGroup=%d when trying to span to a "
                        "new media during backup in DataMover Write",
                        m_iMediaGroupId);
        FailWith(DmErr::kNoSpareMediaToSpan, DmEvent::kNoSpareMedia);
        return spanned != 0 ? spanned : -1;
    }
    return 0;
}

// Tells the archive manager which volume the new chunk lies on. A missing archive manager is
// treated like a refused request, so the chunk creation fails instead of going on with a chunk
// whose volume is unrecorded.
int DataMoverBaseTapeCat::SetVolumeOfNewChunk(int afId) {
    SetVolumeIdForChunkArgsDS_t args;
    args.ullChunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    args.ullArdmeshId = static_cast<uint64_t>(m_chunkInfo.getArdmeshId());
    args.ullVolumeId = static_cast<uint64_t>(m_iVolumeId);
    // Archive file and copy are sent for this kind of device alone; otherwise the log line below
    // shows the values the argument struct was constructed with.
    if (m_bZQSIDevice) {
        args.ullArchFileId = static_cast<uint64_t>(afId);
        args.ullCopyId = static_cast<uint64_t>(m_chunkInfo.getCopyId());
    }
    if (!m_pArchMgr || m_pArchMgr->setVolumeIdForChunk(args).IsError()) {
        ZQlog(m_pLogDef, 1,
              "Failed to set volume Id for chunk with ArMgrAH. VolId= %d, chunk id %lld, ardmeshId= %ld ArchFileId "
              "[%d], CopyID [%d] ",
              m_iVolumeId, static_cast<long long>(m_chunkInfo.getChunkId()),
              static_cast<long>(m_chunkInfo.getArdmeshId()), static_cast<int>(args.ullArchFileId),
              static_cast<int>(args.ullCopyId));
        FailWith(DmErr::kSetVolumeForChunk, DmEvent::kSetVolumeForChunk);
        return -1;
    }
    return 0;
}

// Builds the header and writes it as one piece. NAS media get a header built against the block
// size, others one without that argument.
int DataMoverBaseTapeCat::WriteChunkHeader(int const& afId) {
    bool const nas = m_MediaObject && m_MediaObject->isNAS();
    int size = m_blockSize;
    char* header = nas ? m_chunkInfo.GetChunkHeader(afId, 1, true, 0, &size)
                       : m_chunkInfo.GetChunkHeader(afId, 1, false, 0, nullptr);
    if (!header) {
        ZQlog(m_pLogDef, 1, "Failed to prepare Chunk Header. Archive File=%d MediaGroup=%d", afId, m_iMediaGroupId);
        FailWith(MMErr::kNoMemory, DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200);
        return -1;
    }
    // The length must be asked for after GetChunkHeader has built the header. The local size is
    // just an argument to the NAS variant and is not the length written.
    int const headerSize = m_chunkInfo.getChunkHeaderSize();
    // The full count is the one accepted result, so a short write fails the chunk just as an error
    // does.
    if (MediaWrite(header, headerSize, DM_DATA_TYPE_CHUNK_HEADER) != headerSize) {
        ZQlog(m_pLogDef, 1, "Failed to write chunk Header for the Archive File=%d MediaGroup=%d", afId,
              m_iMediaGroupId);
        return -1;
    }
    return 0;
}

// Fills the free rest of the staging buffer with pad records, so that the header and pad leave as
// full blocks and the chunk's data starts in a new one. Does nothing unless m_bPadHeader is set.
int DataMoverBaseTapeCat::PadChunkHeaderToBlockBoundary(int afId, bool& closed) {
    if (!m_bPadHeader) return 0;
    int free = GetFreeSpaceinStagingBuffer();
    // Even an empty pad record needs a full tag header, so a smaller gap cannot be filled and the
    // chunk creation fails. This includes a gap of zero.
    if (free < kTagHeaderSize) {
        ZQlog(m_pLogDef, 1,
              "Cannot insert Padding buffer as the size left on the staging buffer  [%d] is less that the minimum "
              "required [%d] ",
              free, kTagHeaderSize);
        return -1;
    }
    // One buffer serves all the records, as none is larger than the smaller of the gap and the
    // record limit. FillChunkPadRecord rewrites it for each pass.
    std::unique_ptr<char[]> pad(new (std::nothrow) char[static_cast<size_t>(std::min(free, kMaxPadRecordBytes))]);
    if (!pad) {
        ZQlog(m_pLogDef, 1, "Failed to allocate data block to create the SDM pad buffer ");
        return -1;
    }
    // A record holds at most 64 KiB, so a larger gap takes several pad records; none is
    // left shorter than a header.
    while (free > 0) {
        // With a gap one byte over the limit, a full record would leave 1 byte, too little for a
        // header. The record is then shortened to the gap less kTagHeaderSize, and the second pass
        // writes a bare header that closes the gap exactly.
        int record = std::min(free, kMaxPadRecordBytes);
        if (free - record > 0 && free - record < kTagHeaderSize)
            record = free - kTagHeaderSize;
        dmchunkhelper::FillChunkPadRecord(pad.get(), record, afId);
        ZQlog(m_pLogDef, 1, "Going to write a pad buffer of size [%d] . tag header size [%d] ",
              record - kTagHeaderSize, kTagHeaderSize);
        DMDataWritten written{};
        unsigned long long unused = 0;
        int copyId = 0;
        int af = afId;
        if (Write(af, pad.get(), closed, written, unused, copyId, nullptr) != 0) {
            ZQlog(m_pLogDef, 1, "Failed to write SDM padding buffer ");
            return -1;
        }
        free -= record;
    }
    // The pad records have only been staged so far. Flushing here sends header and pad to the
    // medium together and leaves the staging buffer empty for the data.
    if (FlushDataBuffer() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to flush buffer on to the media");
        return -1;
    }
    return 0;
}

// Writes the trailer as an object of its own on the medium: create, write, flush, close. It runs
// after the chunk itself has been closed there, so the medium object is free for a second Create.
// The first step that fails ends the call with -1.
int DataMoverBaseTapeCat::WriteChunkMapTrailer() {
    long long const chunkId = m_chunkInfo.getChunkId();
    char* trailer = nullptr;
    int size = 0;
    if (int64_t const code = dmchunkhelper::BuildChunkMapTrailer(m_chunkInfo, m_blockSize, m_cargohostClientName,
                                                                 trailer, size)) {
        ZQlog(m_pLogDef, 1, "Failed to prepare ChunkMapTrailer for ChunkId= %lld", chunkId);
        setErrorCode(static_cast<int>(code));
        return -1;
    }
    std::unique_ptr<char, void (*)(char*)> owned(trailer, [](char* p) { ChunkInfo::freeChunkMapTrailer(p); });
    ZQlog(m_pLogDef, 3, "Going to write the Chunk Map Trailer for Chunk Id %lld", chunkId);

    MediaFSArchiveFileId_t id;
    dmchunkhelper::ClearIdentity(id);
    // The trailer belongs to the whole chunk, not to one archive file, so NameArchFile is not used
    // and the archive file id keeps the 0 from ClearIdentity.
    id.m_nDomainId = static_cast<int32_t>(m_chunkInfo.getArdmeshId());
    id.m_nArchGroupId = m_chunkInfo.getArchGroupid();
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER;
    id.m_nChunkId = chunkId;
    id.m_nChunkHeaderVersion = m_chunkInfo.getChunkHeaderVersion();
    id.m_nCopyId = m_chunkInfo.getCopyId();
    id.m_nAccessCode = 3;
    if (!m_MediaObject || m_MediaObject->Create(&id, 0) != 0) {
        // The medium object may be null on this path, so the error is asked for through the call
        // that takes the object as an argument, not through a member call.
        int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        ZQlog(m_pLogDef, 1, "Failed to create ARCHIVE_CHUNK_MAP_TRAILER on the media");
        FailWith(code, getEvEventErrorCodeID(code));
        return -1;
    }
    if (MediaWrite(trailer, size, DM_DATA_TYPE_CHUNK_MAP_TRAILER) != size) return -1;
    // The trailer may still sit in the staging buffer after MediaWrite; it has to be flushed
    // before Close, or the closed object could lack its end.
    if (FlushDataBuffer() != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to Flush chunk map trailer buffer to Media.ChunkId= %lld", chunkId);
        return -1;
    }
    if (m_MediaObject->Close() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to close Chunk Map Trailer on Media. ChunkId= %lldVolumeId  =%d", chunkId,
              m_iVolumeId);
        int64_t const code = m_MediaObject->MediaFSGetLastError();
        FailWith(code, getEvEventErrorCodeID(code));
        return -1;
    }
    ZQlog(m_pLogDef, 2, "Successfully wrote the Chunk Map Trailer for Chunk Id %lld", chunkId);
    return 0;
}

// 1 means success here, unlike the neighbouring functions where 0 does. The callers compare with
// 1, so a version that returned 0 would fail the close.
int DataMoverBaseTapeCat::CloseChunkSpecific() { return 1; }

// Closes the current chunk by mode: mode 1 commits a written chunk, other modes just release one
// that was read. The second argument is ignored, and laptopCommit matters for written chunks
// alone.
int DataMoverBaseTapeCat::CloseChunk(int afId, bool, bool laptopCommit) {
    DMStateStack state(this, DM_CLOSE_CHUNK);
    // The chunk close counter sits at index 4, so at least five counters must exist before it may
    // be touched.
    if (m_perfCounters.size() > 4) m_perfCounters[4]->Start();
    int const closed = m_iMode == 1 ? CloseWrittenChunk(afId, laptopCommit) : CloseReadChunk(afId);
    if (closed != 0) return closed;
    if (m_perfCounters.size() > 4) m_perfCounters[4]->Stop();
    return 0;
}

// Closes a written chunk and prepares the chunk info for the next. The device-specific close runs
// before the commit for m_bZQSIDevice and after it for the others, so it runs once either way.
// nextChunkId stays 0 when no commit took place.
int DataMoverBaseTapeCat::CloseWrittenChunk(int afId, bool laptopCommit) {
    long long nextChunkId = 0;
    long long const chunkId = m_chunkInfo.getChunkId();
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "**ERROR** MediaObject is null while closing chunk.");
        FailWith(MMErr::kNoMemory, DmEvent::kNoMediaObject);
        return -1;
    }
    if (m_bZQSIDevice && CloseChunkSpecific() != 1) {
        ZQlog(m_pLogDef, 1, "Failed to close specific for ChunkId= %lld. Line [%d]", chunkId, __LINE__);
        return -1;
    }
    // Only a chunk that was created but not yet closed is committed. In another state the medium
    // and the archive manager are left alone, and the steps below merely tidy up.
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kCreated &&
        CommitCreatedChunk(afId, chunkId, laptopCommit, nextChunkId) != 0)
        return -1;
    if (ShouldCheckDedupVolSizeForSilo()) {
        // Secondary objects are taken out of the dedup volume count: a chunk of 100 MB with 10 MB
        // of them adds 90 MB. If their size cannot be found it counts as 0, so the whole chunk is
        // added.
        unsigned long long secondary = 0;
        if (!m_chunkInfo.GetDedupSecondaryObjectsSize(secondary)) secondary = 0;
        m_llDedupVolBytes += m_chunkInfo.getTotalPhysicalSize() - static_cast<int64_t>(secondary);
    }
    if (!m_chunkInfo.resetAllArchFileCloseState()) {
        ZQlog(m_pLogDef, 1, "Failed to reset close state info for ChunkId= %lld", chunkId);
        setErrorCode(static_cast<int>(DmErr::kResetCloseState));
        return -1;
    }
    if (!m_bZQSIDevice && CloseChunkSpecific() != 1) {
        ZQlog(m_pLogDef, 1, "Failed to close specific for ChunkId= %lld", chunkId);
        return -1;
    }
    // Without a new id the chunk info normally keeps the old one. The cloud laptop client is the
    // exception and takes over the 0, so its old chunk id does not carry on.
    if (nextChunkId < 1) {
        ZQlog(m_pLogDef, 1,
              "retChunkId is zero. ArchMgrCloseChunkCommit may not be called if chunk in not created state...");
        if (m_bCloudLaptopClient) m_chunkInfo.setChunkId(nextChunkId);
    } else {
        m_chunkInfo.setChunkId(nextChunkId);
    }
    return 0;
}

// Commits in a strict order: flush, close on the medium, phase 1 with the archive manager,
// trailer, then phase 2. Phase 2 comes last so that the archive manager does not record a chunk
// whose data or trailer failed to reach the medium. A failure at one step skips those after it.
int DataMoverBaseTapeCat::CommitCreatedChunk(int afId, long long chunkId, bool laptopCommit, long long& nextChunkId) {
    // For m_bZQSIDevice no flush happens here; its CloseChunkSpecific has already run in
    // CloseWrittenChunk.
    if (!m_bZQSIDevice && FlushDataBuffer() != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to Flush data buffer to Media. ArchiveFile=%d ChunkId= %lld", afId,
              chunkId);
        return -1;
    }
    m_MediaObject->setChunkPhysicalSizeInDB(m_chunkInfo.getTotalPhysicalSize());
    // The medium's close makes the chunk file and its name durable; the archive
    // manager hears of the chunk only after that.
    if (m_MediaObject->Close() != 0) {
        int64_t const code = m_MediaObject->MediaFSGetLastError();
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to close the Chunk on Media. ArchiveFile=%d ChunkId= %lld", afId,
              chunkId);
        FailWith(code, getEvEventErrorCodeID(code));
        return -1;
    }
    // Asked again after the close, and this value replaces the one stored at creation, so it is
    // the one the later steps work with.
    long long const fileNumber = m_MediaObject->GetFileNumber();
    if (fileNumber < 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to obtain the current file number for archive file id =%d", afId);
        FailWith(DmErr::kFileNumberAfterClose, DmEvent::kFileNumberForClose);
        return -1;
    }
    m_chunkInfo.setFileNumber(static_cast<int>(fileNumber));
    m_chunkInfo.setChunkWriteTime(m_MediaObject->GetChunkWriteTime());
    ZQlog(m_pLogDef, 1, "Successfully closed chunk on Media for archive file id =%d, VolumeId = %d", afId,
          m_iVolumeId);
    // Must come before the trailer: for an auxiliary copy it adds archive file details to the
    // chunk info, and the trailer is built from that same chunk info.
    if (ArchMgrCloseChunkGetInfo() != 0) {
        ZQlog(m_pLogDef, 1, "Failed in ArchiveMgr with Phase1 Chunk close information");
        return -1;
    }
    // A chunk without data gets no trailer, but the commit below is still called. With no archive
    // files to report it hands the same chunk id back for reuse.
    if (m_chunkInfo.CheckWhetherChunkWillBeCommitted()) {
        if (WriteTrailerOfCommittedChunk(chunkId) != 0) return -1;
    } else {
        ZQlog(m_pLogDef, 1,
              "Skipping the procedure of writing a chunkmap trailer as the chunk does not have any data for "
              "any of the archive files.. ");
    }
    if (ArchMgrCloseChunkCommit(laptopCommit, nextChunkId) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to update Arch Mgr with Phase 2Chunk close commit for archive File id =%d",
              afId);
        return -1;
    }
    m_chunkInfo.CloseChunkInfo();
    return 0;
}

// Sets the drive's encryption for the trailer, writes it, and records on the chunk that an
// encrypted trailer exists. The chunk was closed on the medium beforehand, so changing the drive's
// state here does not touch its data.
int DataMoverBaseTapeCat::WriteTrailerOfCommittedChunk(long long chunkId) {
    // The trailer is encrypted only if the medium is tape, a reservation exists, the drive
    // supports it, and both the data and the trailer setting are on. If one is missing, the
    // trailer goes out in the clear.
    bool const encryptTrailer = IsTapeMedia(m_iMediaType) && m_zqmmReserveMount &&
                                m_MediaObject->isHardWareEncryptionSupported() == 1 &&
                                m_zqmmReserveMount->shouldUseHardwareEncryption() == 1 &&
                                m_zqmmReserveMount->shouldEncryptChunkMapTrailer() == 1;
    if (encryptTrailer) {
        ZQlog(m_pLogDef, 1, "Encryption is enabled for ChunkMapTrailer.");
    } else {
        ZQlog(m_pLogDef, 5, "Encryption is not enabled for ChunkMapTrailer.");
        // The drive may still be encrypting from the chunk's data. Without this step a trailer
        // meant to be clear would be written encrypted; on media where encryption was not in use
        // the call simply returns 0.
        if (disableHardwareEncryptionIfNeeded() == -1) return -1;
    }
    if (WriteChunkMapTrailer() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to write chunk trailer map for ChunkId= %lld", chunkId);
        return -1;
    }
    if (encryptTrailer) {
        // The mark is set after the trailer has been written, so a failed write leaves it alone.
        // When the chunk already carries it, there is nothing more to set.
        if (m_chunkInfo.isTrailerEncrypted())
            ZQlog(m_pLogDef, 2, "At least one ChunkmapTrailer is H/W encrypted.");
        else
            m_chunkInfo.setChunkFlagForEncryptedTrailers();
    }
    return 0;
}

// Ends the reading of a chunk without involving the archive manager. The device-specific close
// comes first, while the medium still has the chunk open.
int DataMoverBaseTapeCat::CloseReadChunk(int afId) {
    long long const chunkId = m_chunkInfo.getChunkId();
    if (CloseChunkSpecific() != 1) {
        ZQlog(m_pLogDef, 1, "CloseChunkSpecific () returned failure.");
        return -1;
    }
    // The medium is closed only if the chunk was really opened. The chunk info is reset and closed
    // in either case, so that the next open starts from a known state.
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kOpened && m_MediaObject && m_MediaObject->Close() != 0) {
        int64_t const code = m_MediaObject->MediaFSGetLastError();
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to close the Chunk on Media. ArchiveFile=%d ChunkId= %lld", afId,
              chunkId);
        FailWith(code, getEvEventErrorCodeID(code));
        return -1;
    }
    m_chunkInfo.ResetChunkInfo();
    m_chunkInfo.CloseChunkInfo();
    if (disableHardwareEncryptionIfNeeded() == -1) return -1;
    return 0;
}

// Phase 1 of the close, which matters for auxiliary copies alone; other movers get 0 at once. It
// fetches the archive file details from the archive manager and puts them into the chunk info
// before the trailer is built. A chunk without data also returns 0 with no request made.
int DataMoverBaseTapeCat::ArchMgrCloseChunkGetInfo() {
    if (m_userApplicationType != DM_USER_APPLN_AUX_COPY) return 0;
    long long const chunkId = m_chunkInfo.getChunkId();
    if (!m_chunkInfo.CheckWhetherChunkWillBeCommitted()) {
        ZQlog(m_pLogDef, 1,
              "Auxcopy is trying to close the chunk.. but there is no data in the chunk for any of the archive file "
              "ids.. hence skipping the 1st phase of getting the archive files info for the current archive files as "
              "the chunk will not be committed and the chunk map trailer will not be written ");
        return 0;
    }
    CloseArgsGuard guard{m_chunkInfo};
    // A reference to the guard's own pointer, so that fillChunkAfileDetails stores its result
    // where the guard will release it. A plain copy of the pointer would leave the guard holding
    // null.
    CloseChunkArgsDS_t*& args = guard.args;
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSidbApi.get(), args, 2, false, m_bNRS)) {
        ZQlog(m_pLogDef, 1, "Failed to Fill Chunk and ArchiveFile details");
        return -1;
    }
    args->ullDrivePoolId = static_cast<uint64_t>(m_iDrivePoolId);
    if (m_bPadHeader || m_bNRS) args->ullFlags |= kCloseFlagNoIndex;
    // With no archive files in the request there is nothing to ask about; the commit comes to the
    // same result later and keeps the chunk id.
    if (args->ullNumArchFiles == 0) {
        LogChunkKeptForReuse(m_pLogDef, chunkId);
        return 0;
    }
    CloseChunkInfoRetDS_t reply;
    if (!m_pArchMgr || m_pArchMgr->getCloseChunkInfo(*args, reply).IsError()) {
        ZQlog(m_pLogDef, 1, "Failed to Update Archive Manager Tables. Failed in getCloseChunkInfo().");
        return -1;
    }
    if (!m_chunkInfo.addArchFileDetailsToMapForAuxcopy(reply)) {
        ZQlog(m_pLogDef, 1,
              "Failed to update the archFileDetails for the archive files that have been copied during the auxcopy.");
        return -1;
    }
    return 0;
}

// Phase 2 of the close: reports the chunk and its archive files, and receives the id for the next
// chunk. nextChunkId is written near the end, so a failure leaves the caller's value as it was.
int DataMoverBaseTapeCat::ArchMgrCloseChunkCommit(bool laptopCommit, long long& nextChunkId) {
    long long const chunkId = m_chunkInfo.getChunkId();
    CloseArgsGuard guard{m_chunkInfo};
    CloseChunkArgsDS_t*& args = guard.args;
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSidbApi.get(), args, 1, false, m_bNRS)) {
        ZQlog(m_pLogDef, 1, "Failed to Fill Chunk and ArchiveFile details");
        setErrorCode(static_cast<int>(DmErr::kCloseChunkFill));
        return -1;
    }
    args->ullDrivePoolId = static_cast<uint64_t>(m_iDrivePoolId);
    if (m_bCloudLaptopClient && laptopCommit) {
        ZQlog(m_pLogDef, 1, "Setting commit flag for laptop backup.");
        args->ullFlags |= kCloseFlagLaptopCommit;
    }
    // Starts as the current id. If no archive file has data, closeChunk is not called and this
    // same id is handed back for the next chunk; otherwise the archive manager's answer replaces
    // it.
    long long next = chunkId;
    if (args->ullNumArchFiles == 0) {
        LogChunkKeptForReuse(m_pLogDef, chunkId);
    } else {
        int64_t answer = 0;
        if (!m_pArchMgr || m_pArchMgr->closeChunk(*args, answer).IsError()) {
            ZQlog(m_pLogDef, 1, "Failed to Update Archive Manager Tables. Failed in Close chunk.");
            FailWith(DmErr::kCloseChunkCommit, DmEvent::kCloseChunkUpdate);
            return -1;
        }
        next = answer;
    }
    ZQlog(m_pLogDef, 2, "Successfully updated the chunk ");
    m_chunkInfo.freeChunkAfileDetails(args);
    // The key text belongs to the chunk just closed. The next one records its own when
    // enableHardwareEncryptionIfNeeded has set up the drive, so a clear chunk does not inherit an
    // old key.
    m_chunkInfo.resetHardwareEncryptionKeyAndClientNameUsed();
    if (!m_chunkInfo.SetChunkClosedOnArchFiles()) {
        ZQlog(m_pLogDef, 1, "Failed to set the chunk state to closed on all the open archive files");
        setErrorCode(static_cast<int>(DmErr::kChunkClosedOnArchFiles));
        return -1;
    }
    nextChunkId = next;
    ZQlog(m_pLogDef, 1, "Closed the chunk with Id %lld. Got New Chunk Id %lld from ArMgr", chunkId, next);
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
        m_chunkInfo.resetAllArchFileCloseState();
        m_chunkInfo.deleteCommitedArchFilesFromMap();
        m_chunkInfo.ClearAllArchiveFileInfoFromMap();
    }
    return 0;
}

// Reports an archive file's totals and last chunk number when its writing ends. In modes other
// than 1 there is nothing to report and the answer is 0. The file must still be in the chunk
// info's map, as its numbers are taken from there.
int DataMoverBaseTapeCat::ArchMgrCloseArchiveFile(int afId) {
    if (m_iMode != 1) return 0;
    CloseAfileArgsDS_t args;
    if (!m_chunkInfo.fillArchivefileCloseArgs(afId, args)) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInChunk));
        return -1;
    }
    ZQlog(m_pLogDef, 1,
          "Closing ArchiveFile=%d LastChunkCreated=%d totPhysicalSize=%lld totLogicalSize=%lld UsedIndexing=%d", afId,
          static_cast<int>(args.ullLastChunkSeqNo), static_cast<long long>(args.ullPhysSize),
          static_cast<long long>(args.ullLogicalSize), args.bUsedIndexing ? 1 : 0);
    if (!m_pArchMgr || m_pArchMgr->closeAfile(args).IsError()) {
        SetErrorStringF("Failed update the archive file=%d chunk=%lu media_group=%d archive_group=%d in the database "
                        "in DataMover Close",
                        afId, static_cast<unsigned long>(args.ullLastChunkSeqNo), m_iMediaGroupId,
                        m_chunkInfo.getArchGroupid());
        FailWith(DmErr::kCloseArchFile, DmEvent::kCloseArchFileUpdate);
        return -1;
    }
    return 0;
}

// Asks once and keeps the answer for the life of the mover. The default after a failed request is
// kept too, so a later call does not ask again.
long long DataMoverBaseTapeCat::GetChunkRetentionDays() {
    if (m_bChunkRetentionCached) return m_llChunkRetentionDays;
    GetAgingRuleRetDS_t rule;
    // Stands in when the mover has no archive manager of its own. It has to live until the end of
    // the function, because mgr may point to it.
    ArchiveManagerDS local(m_jobContext.jobId);
    ArchiveManagerDS* mgr = m_pArchMgr ? m_pArchMgr : &local;
    if (mgr->getAgingRule(static_cast<uint32_t>(m_chunkInfo.getCopyId()), rule).IsError()) {
        ZQlog(m_pLogDef, 1, "%s : Failed to get the number of retention days for the chunk. Setting by default to Ten "
                            "years",
              "DataMoverBase::GetChunkRetentionDays");
        m_llChunkRetentionDays = kDefaultRetentionDays;
    } else {
        // The longer of the basic and the extended retention counts: 30 and 365 days give 365.
        uint64_t const days = std::max(rule.ullRetainDays, rule.ullExtendedRetainDays);
        // If the longer one is the unlimited marker, the result is 25550 days; other values are
        // used as they are.
        m_llChunkRetentionDays =
            days == kAgingRuleUnlimited ? kUnlimitedRetentionDays : static_cast<long long>(days);
        ZQlog(m_pLogDef, 1, "The number of days of retention of the chunk is %d ",
              static_cast<int>(m_llChunkRetentionDays));
    }
    m_bChunkRetentionCached = true;
    return m_llChunkRetentionDays;
}

// Decides by the file type number alone. Types outside the list are not index files, and a missing
// record trips the assertion and counts as not an index.
bool DataMoverBaseTapeCat::IsIndexArchFile(CDMArchFileInfo const* record) {
    if (!record) {
        zqassert("pArchFileInfo != NULL", __FILE__, "DataMoverBaseTapeCat::IsIndexArchFile", __LINE__);
        return false;
    }
    switch (record->m_fileType) {
    case 2: case 3: case 6: case 7: case 8: case 36: return true;
    default: return false;
    }
}

bool DataMoverBaseTapeCat::IsHotTierArchFile(CDMArchFileInfo const* record) {
    if (!record) {
        zqassert("pArchFileInfo != NULL", __FILE__, "DataMoverBaseTapeCat::IsHotTierArchFile", __LINE__);
        return false;
    }
    // One of three marks is enough: an index file type, the version bit, or the archive file flag.
    // A version of 0x20001 qualifies, since the bit is tested by mask and the other version bits
    // do not matter.
    return IsIndexArchFile(record) || (record->m_nasObjVersion & kHotTierNasVersionBit) != 0 ||
           (record->m_afileFlags & kHotTierAfileFlag) != 0;
}

// ---- drive encryption and inline auxiliary copies ----

std::string DataMoverBaseTapeCat::GetNetworkPassword() {
    // An empty string is the sign of failure. The caller owns the password it gets and should wipe
    // it after use, as getKey and enableHardwareEncryptionIfNeeded do.
    std::string password;
    if (!m_pArchMgr || m_pArchMgr->getNetworkPassword(password).IsError()) {
        // clear() alone resets the length and can leave the characters in memory, so they are
        // overwritten first.
        ZqWipe(password);
        password.clear();
    }
    return password;
}

// Returns 1 with the key, or 0 with key unchanged. The result is built in a local bucket and moved
// over at the end, so an empty result or an exception does not disturb what the caller had.
int DataMoverBaseTapeCat::DecryptDriveKey(char const* keyText, char const* password, ZqcBucket& key) {
    try {
        ZqcBucket recovered = dmchunkhelper::RecoverDriveKey(keyText, password);
        if (recovered.getSize() == 0) {
            ZQlog(m_pLogDef, 1, "After decrypting the key, key length is invalid for Hardware Encrypted Chunk");
            return 0;
        }
        key = std::move(recovered);
        return 1;
    } catch (ZqException const& e) {
        ZQlog(m_pLogDef, 1, "Zqc::netDecrypt threw exception... %s", e.what());
        return 0;
    }
}

// A 1 does not prove there is a key: with no network password it returns 1 and leaves the bucket
// as it was. Callers have to check the bucket's size as well, as HardwareKeyState does. An empty
// text or a failed decryption gives 0.
int DataMoverBaseTapeCat::getKey(char const* keyText, ZqcBucket& key) {
    if (!keyText || keyText[0] == '\0') return 0;
    std::string password = GetNetworkPassword();
    if (password.empty()) return 1;
    int const r = DecryptDriveKey(keyText, password.c_str(), key);
    ZqWipe(password);
    return r;
}

// Answers 2 when the medium has no key text, 0 when there is one but the key is unusable or the
// volume's trailers are not encrypted, and 1 when the key is good and the trailers are encrypted.
int32_t DataMoverBaseTapeCat::HardwareKeyState(ZqcBucket& key) {
    // Emptied first because getKey may leave the bucket untouched; a key from an earlier volume
    // would then pass the size check below.
    key.clear();
    char const* text = m_zqmmReserveMount ? m_zqmmReserveMount->getMediaHardwareEncryptionKey() : nullptr;
    if (!text || text[0] == '\0') return 2;
    // The text is present but is one of the media manager's refusal words. That differs from an
    // empty text: the state is 0, not 2.
    if (!NamesKey(text)) return 0;
    // No network password leaves the bucket empty: the chunk is then known to be
    // encrypted without its key, never taken for a clear one.
    if (getKey(text, key) != 1 || key.getSize() == 0) {
        key.clear();
        return 0;
    }
    // Even when this gives 0 the bucket keeps the recovered key. FillReadIdentity relies on that
    // to read the chunk's data when its trailers are clear.
    return m_zqmmReserveMount->doesVolumeHaveHardwareEncryptedTrailers() ? 1 : 0;
}

// Puts the key on the tape drive, in mode 1 from the reservation and in mode 2 from the chunk
// info. Returns 0 both when encryption is on and when it is not called for, and -1 when it is
// called for but cannot be set, so the chunk is not written in the clear by mistake.
int DataMoverBaseTapeCat::enableHardwareEncryptionIfNeeded() {
    if (!IsTapeMedia(m_iMediaType)) return 0;
    if (m_iMode == 1 && m_zqmmReserveMount) {
        if (m_zqmmReserveMount->shouldUseHardwareEncryption() != 1) return 0;
        // Everything staged so far (header, pad) goes to the medium in the clear.
        if (FlushDataBuffer() != 0) {
            ZQlog(m_pLogDef, 1, "FlushDataBuffer() failed just before setting Hardware Encryption Key on Tape Drive");
            return -1;
        }
        if (!m_MediaObject || m_MediaObject->isHardWareEncryptionSupported() != 1) {
            ZQlog(m_pLogDef, 1,
                  "User has selected to use hardware encryption feature but it's not supported by the device being "
                  "used. Failing the operation..");
            FailWith(DmErr::kHwEncryptionUnsupported, DmEvent::kHwEncryptionUnsupported, EV_MSG_TYPE_100);
            return -1;
        }
        // The drive takes the medium's own key, so that the text recorded for the archive
        // manager and the trailer is the one a restore unwraps.
        std::string text = m_zqmmReserveMount->getMediaHardwareEncryptionKey();
        std::string password = GetNetworkPassword();
        ZqcBucket key;
        // A refusal word or a failed decryption leaves the bucket empty, and the length test that
        // follows then rejects it. No separate error path is needed.
        if (!password.empty() && NamesKey(text.c_str())) DecryptDriveKey(text.c_str(), password.c_str(), key);
        if (password.empty() || key.getSize() != kDriveKeyBytes) {
            ZQlog(m_pLogDef, 1,
                  "After enabling hardware encryption, netpass is empty or failed to scramble encryption key. %d, %d ",
                  static_cast<int>(password.size()), static_cast<int>(key.getSize()));
            ZqWipe(password);
            ZqWipe(text);
            return -1;
        }
        ZqWipe(password);
        // 0 means failure here. The password has already been wiped, and the key text is wiped on
        // both outcomes.
        if (m_MediaObject->enableHardwareEncryption(key.getSize(), key.getData()) == 0) {
            ZQlog(m_pLogDef, 1, "Failed to enable hardware encryption on hardware device as per user selection.");
            FailWith(DmErr::kHwEncryptionEnable, DmEvent::kHwEncryptionEnable, EV_MSG_TYPE_100);
            ZqWipe(text);
            return -1;
        }
        // Recorded only once the drive has accepted the key, so the chunk does not name a key it
        // was not written under. It must happen before the local text is wiped.
        m_chunkInfo.setHardwareEncryptionKeyAndClientNameUsed(text, text, m_cargohostClientName, std::string(), false);
        ZqWipe(text);
        ZQlog(m_pLogDef, 1, "CHUNK %lld will be Encrypted using Hardware Encryption.",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return 0;
    }
    // When reading, the key was put into the chunk info by FillReadIdentity or came with the
    // chunk's metadata. An empty one means the chunk is clear and the drive is left as it is.
    if (m_iMode == 2) {
        ZqcBucket key = m_chunkInfo.getHardwareEncryptionKeyUsed();
        if (key.getSize() == 0) return 0;
        if (!m_MediaObject || m_MediaObject->enableHardwareEncryption(key.getSize(), key.getData()) == 0) {
            ZQlog(m_pLogDef, 1,
                  "Failed to set hardware encryption Key on hardware device while restoring from Encrypted chunk.");
            FailWith(DmErr::kHwEncryptionEnable, DmEvent::kHwEncryptionEnable, EV_MSG_TYPE_100);
            return -1;
        }
    }
    return 0;
}

// Mirrors the conditions of enableHardwareEncryptionIfNeeded, so the drive is switched off only
// where that function would have switched it on. In other cases it returns 0 without touching the
// drive.
int DataMoverBaseTapeCat::disableHardwareEncryptionIfNeeded() {
    if (!IsTapeMedia(m_iMediaType) || !m_MediaObject) return 0;
    char const* failure = nullptr;
    if (m_iMode == 1 && m_zqmmReserveMount) {
        if (m_zqmmReserveMount->shouldUseHardwareEncryption() != 1) return 0;
        failure = "Failed to disable hardware encryption on hardware device before writing chunk map trailer.";
    } else if (m_iMode == 2) {
        // A chunk read without a key did not turn the drive's encryption on, so there is nothing
        // to undo.
        if (m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() == 0) return 0;
        failure = "Failed to disable hardware encryption on hardware device before reading chunk map trailer.";
    } else {
        return 0;
    }
    if (m_MediaObject->disableHardwareEncryption() == 0) {
        ZQlog(m_pLogDef, 1, "%s", failure);
        FailWith(DmErr::kHwEncryptionDisable, DmEvent::kHwEncryptionDisable, EV_MSG_TYPE_100);
        return -1;
    }
    return 0;
}

// Copies the inline copies of the current media group into the caller's array. A list longer than
// capacity is cut off without an error, and a null list gives a count of 0 and success. count is
// set to 0 before the request, so it is valid after a failure too.
int DataMoverBaseTapeCat::GetInLineAuxCopyInfoList(long long jobId, int arg, InlineAuxCopyInfo* list, int capacity,
                                                   int& count, _JobContext* jobContext) {
    // Two locks are held for the whole call. Code that takes both must keep this order, entry lock
    // first, or two threads could block each other.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    count = 0;
    std::vector<ZQMMInlineAuxCopyInfo> copies;
    bool unused = false;
    if (!m_zqmmReserveMount || m_zqmmReserveMount->getInlineAuxCopyInformation(jobId, arg, m_iMediaGroupId,
                                                                               m_chunkInfo.getCopyId(), copies,
                                                                               unused) != 0)
        return -1;
    for (ZQMMInlineAuxCopyInfo const& c : copies) {
        if (!list || count >= capacity) break;
        list[count] = {c.mediaGroupId, c.copyId, c.streamId};
        ZQlog(m_pLogDef, 1, "Inline Auxcopy Info : Media Group [%d], Copy [%d], Stream Id [%d]", c.mediaGroupId,
              c.copyId, c.streamId);
        ++count;
    }
    return 0;
}

// ---- the data mover's chunk read life cycle ----

namespace {

// Registry value that lets ReadHeaderOfOpenedChunk search for a chunk after a file mark error.
// Absent or 0 leaves the search off.
constexpr char kLocateChunkFM[] = "nLOCATECHUNKFM";

// The media manager's word that the volume after this one needs no reservation.
bool SkipNextVolumeReservation(REL100MMMediaInfoForDM const& media) {
    // In the listed modes the flag decides; in other modes the answer is no, and TakeChunkReply
    // then makes the reservation.
    switch (media.iNextVolMode) {
    case 0: case 1: case 4: case 5: case 7: return media.iNextVolFlag != 0;
    default: return false;
    }
}

// The media's administrative domain from its attribute text, read within its field.
bool MediaArdmeshId(REL100MMMediaInfoForDM const& media, int& id) {
    // The field is a fixed-size array that may be filled to its end without a terminating zero.
    // strnlen stops at the field's size, so the copy does not run past it.
    std::string const text(media.szMediaAttributes, ::strnlen(media.szMediaAttributes, sizeof media.szMediaAttributes));
    return dmchunkhelper::MediaArdmeshId(text, false, id);
}

// The archive manager's number of a refused chunk request, 0 when it gave none.
int64_t ArchMgrNumber(CYjError const& error) {
    // Numbers are comparable within one error family only. An error of another family could carry
    // the same number by chance, so it is reported as 0.
    return FXErrorUtil::Family(error) == FXErrorUtil::kFamilyMM ? FXErrorUtil::Number(error) : 0;
}

// Reports a chunk request the archive manager refused. Its "no more chunks" (a seek past
// the end) names no event of the job's: the job hears of a missing chunk record.
void FailChunkRequest(DataMoverBaseTapeCat& mover, CYjError const& error) {
    // Sorts a refusal into three cases: no usable number becomes the general "no chunk details"
    // code, the end of the chunks keeps its number but is reported as a chunk details event, and
    // other numbers serve as both code and event.
    int64_t const number = ArchMgrNumber(error);
    if (number < 1)
        mover.FailWith(DmErr::kNoChunkDetails, DmEvent::kChunkDetails);
    else if (number == ArchiveManagerDS::kErrNoMoreChunks)
        mover.FailWith(number, DmEvent::kChunkDetails);
    else
        mover.FailWith(number, static_cast<int>(number));
}

}  // namespace

// Describes the chunk to be opened, with the file number and sizes taken from the chunk info. It
// also stores the medium's key there, so it must run before OpenChunk asks whether a key is in
// use.
void DataMoverBaseTapeCat::FillReadIdentity(MediaFSArchiveFileId_t& id, CDMArchFileInfo const& record) {
    dmchunkhelper::NameArchFile(id, m_chunkInfo, record, record.m_archFileId, MediaFSArchiveFileId_t::KIND_CHUNK);
    id.m_nFileNumber = m_chunkInfo.getFileNumber();
    id.m_nChunkId = m_chunkInfo.getChunkId();
    id.m_nChunkHeaderVersion = m_chunkInfo.getChunkHeaderVersion();
    id.m_nPhysicalSize = m_chunkInfo.getTotalPhysicalSize();
    id.m_nLogicalSize = m_chunkInfo.getTotalLogicalSize();
    id.m_nAccessCode = 3;
    ZqcBucket key;
    id.m_nHardwareKeyState = m_zqmmReserveMount ? HardwareKeyState(key) : 2;
    // The key is copied, not moved, because the same bucket is handed to the chunk info a few
    // steps further down.
    if (id.m_nHardwareKeyState == 1) id.m_HardwareKey = key;
    // The chunk's data is read under the medium's key even when its trailers are clear; a
    // mover without a reservation (the DR reader) keeps the key its metadata gave.
    if (m_zqmmReserveMount) m_chunkInfo.setHardwareEncryptionKeyUsed(std::move(key));
    id.m_bReadHint = m_bReadOption;
}

// Moves the reader to another chunk: closes the current one, asks for the next chunk or the one at
// an offset, takes over the reply, mounts its volume and opens it. The order is fixed, as each
// step reads what the one before put into the chunk info. A result of 0 can also mean that there
// were no more chunks.
int DataMoverBaseTapeCat::openNewChunk(int afId, long long offset, bool logical, bool seek,
                                       unsigned long long residualBytes, char* residualBuffer) {
    if (!m_chunkInfo.isValidArchFile(afId)) return FailArchFileNotInChunkMap(afId);
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kOpened) {
        if (int const r = CloseChunk(afId, false, false); r != 0) {
            ZQlog(m_pLogDef, 1, "Failed to Seek to offset=%lld. Close Chunk failed ", offset);
            return r;
        }
    }
    GetChunkRetDS_t next;
    std::unique_ptr<GetChunkRetDS_t> fresh;
    // Points to whichever reply is in use: the local one, one in the cache, or the one held by
    // fresh. Both locals are declared at this level so that the reply lives until the chunk info
    // has taken it over.
    GetChunkRetDS_t* reply = &next;
    if (!seek) {
        // A positive answer means the archive file has no further chunk. That is not an error, so
        // 0 is returned, with the old chunk closed and no new one opened.
        if (int const asked = AskForNextChunk(afId, next); asked != 0) return asked > 0 ? 0 : -1;
    } else if (AskForChunkAtOffset(afId, offset, logical, fresh, reply) != 0) {
        return -1;
    }
    if (TakeChunkReply(*reply, offset) != 0) return -1;
    int const volumeId = m_chunkInfo.getVolumeId();
    if (int const r = MountVolumeOfChunk(afId, volumeId, offset); r != 0) return r;
    if (OpenChunk(afId, residualBytes, residualBuffer) != 0) {
        SetErrorStringF("Seek(): Failed to open chunk %llu, VolId %d for archive file=%d",
                        static_cast<unsigned long long>(m_chunkInfo.getChunkId()), volumeId, afId);
        return -1;
    }
    if (seek) {
        CDMArchFileInfo const* record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!record) return FailArchFileNotInChunkMap(afId);
        // Checks the reply against the request: a chunk that starts at 800 cannot serve a seek to
        // 500, while one that starts at 300 can. The start compared is logical or physical, to
        // match the kind of offset that was asked for.
        if (offset < (logical ? record->m_logicalStartOffset : record->m_physicalStartOffset)) {
            SetErrorStringF("**ERROR** :Seek(): A wrong chunk record was returned  VolId= %d Archive file=%d", volumeId,
                            afId);
            FailWith(DmErr::kSeekFailed, DmEvent::kSeekFailed);
            return DmErr::kDmChunkAfterOffset;
        }
    }
    // OpenChunk marks the chunk as open itself except when it returns early for an empty metadata
    // file during reconstruction. This call covers that case.
    m_chunkInfo.OpenChunkInfo();
    return 0;
}

int DataMoverBaseTapeCat::FailArchFileNotInChunkMap(int afId) {
    setErrorCode(static_cast<int>(DmErr::kArchFileNotInChunk));
    SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
    return DmErr::kDmChunkAfterOffset;
}

// Returns 0 with a reply, 1 when the archive file has no more chunks, and -1 on error. The chunk
// id now in the chunk info is the position to go on from, so this must run before TakeChunkReply
// replaces it.
int DataMoverBaseTapeCat::AskForNextChunk(int afId, GetChunkRetDS_t& next) {
    uint64_t afIds[1] = {static_cast<uint64_t>(afId)};
    GetNextChunkArgsDS_t args;
    args.ullChunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    args.ullArdmeshId = static_cast<uint64_t>(m_chunkInfo.getArdmeshId());
    args.pArchFileIds = afIds;
    args.ullNumArchFileIds = 1;
    args.ullCopyId = static_cast<uint64_t>(m_chunkInfo.getCopyId());
    args.sClientName = m_cargohostClientName;
    // A missing archive manager is turned into an error object of the same kind, so it takes the
    // same path as a refused request.
    CYjError const error = m_pArchMgr ? m_pArchMgr->getNextChunk(args, next)
                                      : FXErrorUtil::ErrorMM(FXCODELOCATION, DmErr::kNoChunkDetails, "no archive manager");
    if (!error.IsError()) return 0;
    CDMArchFileInfo record;
    m_chunkInfo.getArchFileInfoFromMap(afId, record);
    if (ArchMgrNumber(error) == ArchiveManagerDS::kErrNoMoreChunks) {
        ZQlog(m_pLogDef, 1,
              "No more Chunks to retrieve for the ArchFile=%d lastChunk Id =%lld, ardmeshId = %ld, \nTotal "
              "Bytes Read for the whole Archive file  =%lld, Bytes Read in the last Chunk for the archive file = "
              "%lld",
              afId, static_cast<long long>(m_chunkInfo.getChunkId()), static_cast<long>(m_chunkInfo.getArdmeshId()),
              static_cast<long long>(record.m_currentPhysicalOffset),
              static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()));
        return 1;
    }
    FailChunkRequest(*this, error);
    ZQlog(m_pLogDef, 1, "Failed to get next chunk for the ArchFile=%d lastChunk Id =%lld, ardmeshId = %ld", afId,
          static_cast<long long>(m_chunkInfo.getChunkId()), static_cast<long>(m_chunkInfo.getArdmeshId()));
    return -1;
}

// Finds the chunk that holds an offset, in the response cache first and from the archive manager
// otherwise. On return reply points either into the cache or to the object in fresh, so the caller
// must keep fresh alive while it uses reply.
int DataMoverBaseTapeCat::AskForChunkAtOffset(int afId, long long offset, bool logical,
                                              std::unique_ptr<GetChunkRetDS_t>& fresh, GetChunkRetDS_t*& reply) {
    uint64_t afIds[1] = {static_cast<uint64_t>(afId)};
    GetChunkArgsDS_t args;
    args.pArchFileIds = afIds;
    args.ullNumArchFileIds = 1;
    args.ullArdmeshId = static_cast<uint64_t>(m_chunkInfo.getArdmeshId());
    args.ullCopyId = static_cast<uint64_t>(m_chunkInfo.getCopyId());
    args.ullOffsetIsLogical = logical ? 1 : 0;
    (logical ? args.ullLogicalOffset : args.ullPhysOffset) = static_cast<uint64_t>(offset);
    args.sClientName = m_cargohostClientName;
    reply = FindInChunkResponseCache(&args);
    if (reply) {
        ZQlog(m_pLogDef, 1, "Found chunk [%lld] in cache.", static_cast<long long>(reply->ullChunkId));
        return 0;
    }
    // Allocated on the heap because the cache may take the object over; a local one could not
    // outlive this call.
    fresh.reset(new (std::nothrow) GetChunkRetDS_t);
    if (!fresh) {
        FailWith(MMErr::kNoMemory, DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200);
        return -1;
    }
    CYjError const error = m_pArchMgr ? m_pArchMgr->getChunk(args, *fresh)
                                      : FXErrorUtil::ErrorMM(FXCODELOCATION, DmErr::kNoChunkDetails,
                                                             "no archive manager");
    if (error.IsError()) {
        FailChunkRequest(*this, error);
        ZQlog(m_pLogDef, 1, "Failed to get Chunk details for Seek offset=%lld.", offset);
        return -1;
    }
    reply = fresh.get();
    // When the cache accepts the reply it becomes the owner, and fresh must let go of it or the
    // object would be freed twice. When it declines, fresh keeps it and frees it once openNewChunk
    // returns.
    if (AddToChunkResponseCache(&args, reply)) {
        fresh.release();
        ZQlog(m_pLogDef, 1, "Added chunk [%lld] to cache.", static_cast<long long>(reply->ullChunkId));
    }
    return 0;
}

// Takes over a reply: settles the reservation of the volume after this one, notes the media's
// domain id, and updates the chunk info. MountVolumeOfChunk and OpenChunk work from that chunk
// info, so they have to come later.
int DataMoverBaseTapeCat::TakeChunkReply(GetChunkRetDS_t& reply, long long offset) {
    if (m_zqmmReserveMount) {
        // The first chunk of an auxiliary copy is reserved for whatever the reply says. After
        // that, the reply's mode and flag decide whether the reservation can be skipped.
        if ((m_userApplicationType == DM_USER_APPLN_AUX_COPY && m_bFirstChunkOpen) ||
            !SkipNextVolumeReservation(reply.MediaInfo)) {
            m_zqmmReserveMount->reserveNextVolume();
        } else {
            ZQlog(m_pLogDef, 5, "Setting a flag to skip reservation for next volume.");
            m_zqmmReserveMount->doNotReserveNextVolume(&reply.MediaInfo, &reply.DriveInfo, &reply.LibInfo);
        }
    }
    // Cleared after the test above has used it; an earlier reset would take away the special
    // treatment of the first chunk.
    m_bFirstChunkOpen = false;
    // If the attribute text holds no valid id, m_iMediaAMId keeps its earlier value. A zero or
    // negative id is stored as well, just not logged.
    if (int id = 0; MediaArdmeshId(reply.MediaInfo, id)) {
        m_iMediaAMId = id;
        if (id > 0)
            ZQlog(m_pLogDef, 5, "MEDIAARDMESHID by AH is %.*s, parsed value = %d.....",
                  static_cast<int>(sizeof reply.MediaInfo.szMediaAttributes), reply.MediaInfo.szMediaAttributes, id);
    }
    if (!m_chunkInfo.UpdateChunkInfo(reply)) {
        setErrorCode(static_cast<int>(DmErr::kChunkInfoUpdate));
        ZQlog(m_pLogDef, 1, "Failed to update Chunk Info for Seek offset=%lld.", offset);
        return -1;
    }
    m_bLogicalOffsetUnknown = false;
    return 0;
}

// Mounts the chunk's volume only when no medium is loaded or another volume is. Consecutive chunks
// on one volume therefore cost no new mount. An error code from GetMediaToRead is passed on
// unchanged.
int DataMoverBaseTapeCat::MountVolumeOfChunk(int afId, int volumeId, long long offset) {
    bool mount = false;
    if (!m_MediaObject) {
        if (volumeId < 1) {
            FailWith(DmErr::kInvalidVolumeForChunk, DmEvent::kInvalidVolumeForChunk);
            ZQlog(m_pLogDef, 1, "Invalid volume Id obtained from AMDS Chunk for Seek offset=%lld.", offset);
            return -1;
        }
        mount = true;
    } else {
        mount = m_MediaObject->GetVolId() != volumeId;
    }
    if (!mount) return 0;
    int const r = GetMediaToRead(volumeId);
    if (r != 0)
        ZQlog(m_pLogDef, 1, "Failed to mount the VolId= %d for the archive file=%d chunk=%lld.", volumeId, afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
    return r;
}

// What names the chunk being opened in its log lines, as it stood when the open began.
struct DataMoverBaseTapeCat::ChunkOpening {
    long long chunkId;
    int afId;
    int fileNumber;
    long long sizeInChunk;
    int volumeId;
};

// Opens the chunk on the medium, reads its header, sets the drive's key, and moves past the bytes
// that come before the first tag header. Those bytes either go to the caller as residual data or
// are read and dropped. The chunk is marked open at the very end, so a failure on the way leaves
// it unmarked.
int DataMoverBaseTapeCat::OpenChunk(int afId, unsigned long long residualBytes, char* residualBuffer) {
    CDMArchFileInfo record;
    if (!m_chunkInfo.getArchFileInfoFromMap(afId, record)) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInChunk));
        ZQlog(m_pLogDef, 1, "**ERROR** :OpenChunk():Failed to get Archive file info for Id = %d from Chunk Map.", afId);
        return -1;
    }
    // A copy of the values, so that log lines written late in the open still name the chunk as it
    // was at the start.
    ChunkOpening const opening{m_chunkInfo.getChunkId(), afId, m_chunkInfo.getFileNumber(),
                               static_cast<long long>(record.m_physicalSizeInChunk), m_chunkInfo.getVolumeId()};
    ZQlog(m_pLogDef, 1, "Opening the Chunk =%lld, ArchFileId = %d, FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d",
          opening.chunkId, afId, opening.fileNumber, opening.sizeInChunk, opening.volumeId);
    MediaFSArchiveFileId_t id;
    dmchunkhelper::ClearIdentity(id);
    FillReadIdentity(id, record);
    bool const reconstruction = (m_jobModeFlags & DM_JOB_MODE_DDB_RECON_READER) != 0;
    // The medium has to know of the recovery mode before Open, which is why this stands ahead of
    // the call.
    if (reconstruction && m_MediaObject) m_MediaObject->SetDDBRecoveryMode();

    // Must follow FillReadIdentity, which may replace the key held in the chunk info.
    bool const hwKey = m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0;
    if (int const r = m_MediaObject ? m_MediaObject->Open(&id, hwKey) : -1; r != 0) return FailChunkOpen(r, opening);
    // An empty metadata file has no header to parse, and trying to read one would fail the open.
    // Reconstruction therefore goes on with 0 and skips the remaining steps.
    if (reconstruction && m_MediaObject->IsMetaDataFileSizeZero()) {
        ZQlog(m_pLogDef, 1, "During reconstruction, physical size for meta data file on disk is zero. Returning without "
                            "reading chunk hdr.");
        return 0;
    }
    if (OpenChunkSpecific() != 0) {
        ZQlog(m_pLogDef, 1,
              "%s: OpenChunkSpecific call failed. Chunk [%llu], ArchFileId [%d], FileMarker [%d], "
              "ArchFilePhysicalSizeInChunk[%llu], VolId [%d]",
              "DataMoverBase::OpenChunk", static_cast<unsigned long long>(opening.chunkId), afId, opening.fileNumber,
              static_cast<unsigned long long>(opening.sizeInChunk), opening.volumeId);
        return -1;
    }

    ChunkHeaderOnMedia header;
    if (ReadHeaderOfOpenedChunk(header, opening) != 0) return -1;
    // The header was written before the drive's encryption was turned on, so the key goes to the
    // drive only after the header has been read.
    if (enableHardwareEncryptionIfNeeded() == -1) return -1;

    // residualBytes is the caller's own count and decides how much is read into its buffer; the
    // header's offset appears just in the log. Without such a request, a non-zero offset in the
    // header is skipped instead.
    if (residualBytes != 0 && residualBuffer) {
        ZQlog(m_pLogDef, 1, "Reading %lu residual bytes, tag header offset is %lu bytes.",
              static_cast<unsigned long>(residualBytes), static_cast<unsigned long>(header.TagHeaderOffset));
        if (!ReadWholeRunOfChunk(residualBuffer, static_cast<unsigned long>(residualBytes), residualBytes, "",
                                 opening))
            return -1;
    } else if (header.TagHeaderOffset != 0) {
        if (DiscardBytesBeforeFirstHeader(header.TagHeaderOffset, opening) != 0) return -1;
    }
    m_chunkInfo.OpenChunkInfo();
    return 0;
}

void DataMoverBaseTapeCat::LogChunkOpening(char const* what, ChunkOpening const& opening) {
    ZQlog(m_pLogDef, 1, "%s.Chunk =%lld, ArchFileId = %d, FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d", what,
          opening.chunkId, opening.afId, opening.fileNumber, opening.sizeInChunk, opening.volumeId);
}

// Reports a failed open and returns -1. A result of exactly -1 from the medium also leads to an
// attempt to mark the chunk bad; failing at that is logged and changes nothing else.
int DataMoverBaseTapeCat::FailChunkOpen(int r, ChunkOpening const& opening) {
    unsigned const volumeId = static_cast<unsigned>(opening.volumeId);
    unsigned long long const chunkId = static_cast<unsigned long long>(opening.chunkId);
    ZQlog(m_pLogDef, 1, ":OpenChunk(): Failed to open chunk [%u, %u, %llu], AFId=%d, FileMarker=%d "
                        "AFilePhySizeInChunk=%llu",
          m_zqmmReserveMount ? static_cast<unsigned>(m_zqmmReserveMount->getMountPathId()) : 0u, volumeId, chunkId,
          opening.afId, opening.fileNumber, static_cast<unsigned long long>(opening.sizeInChunk));
    if (r == -1 && MarkChunkBadSpecific() != 0)
        ZQlog(m_pLogDef, 1, "OpenChunk(): Failed to mark chunk [%u, %u, %llu] bad.",
              m_zqmmReserveMount ? static_cast<unsigned>(m_zqmmReserveMount->getMountPathId()) : 0u, volumeId,
              chunkId);
    int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
    setErrorCode(static_cast<int>(code));
    // In a mount path check on magnetic media, a mount path id that is not valid ends the report
    // early: the error code is set, but no event is raised and the job is not marked as failed in
    // verification.
    if (m_zqmmReserveMount && m_zqmmReserveMount->getMedType() == kMediaTypeMagnetic &&
        GetJobType(m_jobContext.jobId) == DmJobType::kMountPathCheck) {
        SMountInfo mountInfo;
        if (!IsMPIdValid(static_cast<unsigned>(m_zqmmReserveMount->getMountPathId()), static_cast<long>(GetAMIdToUse()),
                         mountInfo))
            return -1;
    }
    if (code == MMErr::kChunkSizeMismatch) MarkJobAsVerificationFailed();
    FailWith(code, getEvEventErrorCodeID(code));
    return -1;
}

// Reads the header and, for a file mark error alone, may search for the chunk and try again. The
// search has to be turned on in the registry and is limited to kMaxChunkRelocations rounds. When
// it cannot go on, the error code becomes kChunkRead.
int DataMoverBaseTapeCat::ReadHeaderOfOpenedChunk(ChunkHeaderOnMedia& header, ChunkOpening const& opening) {
    int relocations = 0;
    while (ReadChunkHeader(header) != 0) {
        unsigned long locate = 0;
        // A tape whose file numbers shifted: find the chunk by its trailer, a bounded number of times.
        if (m_iErrorCode != MMErr::kFileMark || !getNumberFromReg(ZqRegNames::kCargohost, kLocateChunkFM, locate) ||
            locate == 0 || relocations >= kMaxChunkRelocations || m_MediaObject->LocateChunk(opening.chunkId) != 0) {
            setErrorCode(static_cast<int>(DmErr::kChunkRead));
            LogChunkOpening(":OpenChunk(): Failed to read and parse chunk header on media", opening);
            return -1;
        }
        ++relocations;
        ZQlog(m_pLogDef, 1, "%s: Located chunk after filemark mismatch. Going to read header again",
              "DataMoverBase::OpenChunk");
        // The failed read left an error mark and possibly part of a block behind. Both are
        // cleared, or the next attempt would start from leftover bytes and a later success would
        // still look like a failure.
        m_bErrorOccured = false;
        ResetPartialBytes();
    }
    return 0;
}

// A short read of the bytes before the first tag header fails with the media's own error;
// the log names the whole run being read, not the piece.
bool DataMoverBaseTapeCat::ReadWholeRunOfChunk(char* into, unsigned long want, uint64_t run, char const* note,
                                               ChunkOpening const& opening) {
    long const got = m_MediaObject->Read(into, want);
    // The sign is tested before the cast, because a negative result turned into an unsigned value
    // would become a very large count.
    if (got >= 0 && static_cast<unsigned long>(got) == want) return true;
    char what[160];
    std::snprintf(what, sizeof what, ":OpenChunk(): Failed to read %lu residual bytes, retCode %d%s",
                  static_cast<unsigned long>(run), static_cast<int>(got), note);
    LogChunkOpening(what, opening);
    int64_t const code = m_MediaObject->MediaFSGetLastError();
    FailWith(code, getEvEventErrorCodeID(code));
    return false;
}

// Reads and drops the bytes ahead of the first tag header, then counts them as read so that the
// archive file's offsets match the position on the medium. It works on the archive file in
// m_nCurrentAFileId, which must be in the chunk info's map.
int DataMoverBaseTapeCat::DiscardBytesBeforeFirstHeader(uint64_t skip, ChunkOpening const& opening) {
    ZQlog(m_pLogDef, 1, "Discarding %lu bytes prior to the first tag header.", static_cast<unsigned long>(skip));
    CDMArchFileInfo* current = m_chunkInfo.getArchFilePtrFromMap(m_nCurrentAFileId);
    if (!current) {
        ZQlog(m_pLogDef, 1, "%s : Archive File of id [%d] has not been opened for restore ",
              "DataMoverBase::OpenChunk", m_nCurrentAFileId);
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInChunk));
        return -1;
    }
    // The scratch buffer is never larger than kReadBufferSize, however long the run is. A run of
    // two and a half buffers is read as two full pieces and one half piece.
    size_t const piece = static_cast<size_t>(std::min<uint64_t>(skip, kReadBufferSize));
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[piece]);
    if (!scratch) {
        ZQlog(m_pLogDef, 1, "malloc %lu bytes failed, errno %d", static_cast<unsigned long>(piece), ENOMEM);
        FailWith(MMErr::kNoMemory, DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200);
        return -1;
    }
    for (uint64_t left = skip; left > 0;) {
        unsigned long const want = static_cast<unsigned long>(std::min<uint64_t>(left, piece));
        if (!ReadWholeRunOfChunk(scratch.get(), want, skip, " (to discard)", opening)) return -1;
        left -= want;
    }
    // Moved forward only after the whole run has been read, so a failed read leaves the offsets
    // alone. Physical and logical offsets advance by the same amount.
    current->m_currentPhysicalOffset += static_cast<int64_t>(skip);
    current->m_currentLogicalOffset += static_cast<int64_t>(skip);
    m_chunkInfo.IncrementChunkReadSize2(static_cast<long long>(skip), static_cast<long long>(skip));
    return 0;
}

// Reads the chunk's header and parses it into header. Read errors keep the medium's own code,
// while a header that cannot be parsed becomes kChunkRead and marks the job as failed in
// verification.
int DataMoverBaseTapeCat::ReadChunkHeader(ChunkHeaderOnMedia& header) {
    long long const chunkId = m_chunkInfo.getChunkId();
    int size = ChunkInfo::kDefaultHeaderSize;
    // When a key is in use, a whole volume block is read instead of the default header size.
    if (m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0) {
        if (!m_MediaObject) {
            m_bErrorOccured = true;
            setErrorCode(static_cast<int>(DmErr::kMediaObjectNull));
            SetErrorString("**ERROR** Media Object is Null in ReadChunkHeader while using Hardware Encryption.");
            return -1;
        }
        long long const block = m_MediaObject->GetVolBlockSize();
        // The block size arrives as a 64-bit value and is narrowed to an int for the read, so
        // zero, negative and oversized values are turned away first.
        if (block < 1 || block > INT32_MAX) {
            m_bErrorOccured = true;
            SetErrorString("**ERROR** Block Size received from Media Object is <= zero");
            return -1;
        }
        size = static_cast<int>(block);
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(size)]());
    if (!text) {
        ZQlog(m_pLogDef, 1, "Failed to allocate chunk header buffer to read header from Media.");
        FailWith(MMErr::kNoMemory, DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200);
        return -1;
    }
    int const got = ReadData(text.get(), size, static_cast<DMDataType>(0), m_nCurrentAFileId);
    if (got != size) {
        int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        ZQlog(m_pLogDef, 1, "Failed to read chunk header ChunkId=%lld bytesRead=%d", chunkId, got);
        FailWith(code, getEvEventErrorCodeID(code));
        return -1;
    }
    if (m_chunkInfo.ParseHeader(text.get(), static_cast<size_t>(got), header) != 0) {
        // Holds up to 19 characters for the log. The array starts zeroed and the loop stops one
        // short of its end, so the text is terminated. Bytes outside printable ASCII are shown as
        // dots, which keeps raw media bytes out of the log.
        char shown[20] = {};
        for (size_t i = 0; i + 1 < sizeof shown; ++i) {
            unsigned char const c = static_cast<unsigned char>(text[i]);
            shown[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        ZQlog(m_pLogDef, 1, "Failed to parse chunk header ChunkId=%lld Chunk Header Read From Media: %s", chunkId, shown);
        FailWith(DmErr::kChunkRead, DmEvent::kChunkHeaderParse);
        MarkJobAsVerificationFailed();
        return -1;
    }
    // A version 2 header can be longer than what was read. If 4096 bytes were read and the header
    // gives 5000, the medium is told of 904 more. With a block of 65536 bytes, the remaining 61440
    // are then read and dropped, so the next read starts at a block boundary.
    if (header.version == 2 && header.HeaderSize > static_cast<uint64_t>(got) && m_MediaObject) {
        ZQlog(m_pLogDef, 1, "Actual header size [%lu] is larger than anticipated [%d]. Adjusting accordingly.",
              static_cast<unsigned long>(header.HeaderSize), got);
        m_MediaObject->AdjustBytesToRead(static_cast<long long>(header.HeaderSize) - got);
        long long const rest = m_MediaObject->GetVolBlockSize() - got;
        // When the first read already took in the whole block, as it does with a key in use,
        // nothing is left and no further read is made.
        if (rest > 0) {
            std::unique_ptr<char[]> pad(new (std::nothrow) char[static_cast<size_t>(rest)]);
            if (!pad) {
                ZQlog(m_pLogDef, 1, "Failed to allocate chunk header buffer to read %lu bytes",
                      static_cast<unsigned long>(rest));
                FailWith(MMErr::kNoMemory, DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200);
                return -1;
            }
            long const padGot = m_MediaObject->Read(pad.get(), static_cast<unsigned long>(rest));
            if (padGot != rest) {
                ZQlog(m_pLogDef, 1, "Failed to read chunk header padding ChunkId=%lld bytesRead=%d of %d", chunkId,
                      static_cast<int>(padGot), static_cast<int>(rest));
                int64_t const code = m_MediaObject->MediaFSGetLastError();
                FailWith(code, getEvEventErrorCodeID(code));
                return -1;
            }
        }
    }
    return 0;
}
