/*
 * Runs the catalogue pass over one medium: it reads the label, asks the DR reader for one object
 * after another and stores archive files, chunks and the maps between them in the catalogue
 * database. CatalogOperation drives the steps in a fixed order, because the stored label must be
 * read before file marks are chosen or records are compared and written. Before a record is
 * written its archive-file ids are checked against the catalogue, and one id that belongs to
 * another archive file stops further storing and ends the pass in a refusal. An interrupted pass
 * leaves a restart file from which a later run of the same job goes on.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/DmErrorCodes.h"
#include "common/DurableFile.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobQuery.h"

namespace {

// The restart file, as fopen would create it.
constexpr int kRestartFileMode = 0644;

// Application types of Oracle archive files.
constexpr unsigned kOracleAppTypes[] = {22, 23};

// References keep the array type, so sizeof still gives the key's length with its NUL, which
// ReadRestartString relies on to step over a key; a pointer would give the pointer's size.
constexpr auto& kBarCodeKey = CDRRestoreUtil::kRestartBarCodeKey;
constexpr auto& kFileMarkKey = CDRRestoreUtil::kRestartFileMarkKey;

// A text into a record field, cut to the field less one character and NUL-terminated.
template <size_t N>
void CopyText(char (&dst)[N], std::string_view src) {
    // A field of 4 characters given "abcde" takes "abc" and its NUL. Cutting is silent, so a text
    // that must be whole needs its own length check first, as the disk path in FillChunkMetadata
    // has.
    size_t const n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}
// A text field of fixed width: up to its NUL, or the whole width when it has none.
template <size_t M>
std::string_view Text(char const (&src)[M]) {
    return {src, strnlen(src, M)};
}

// A field of the stored label.
std::string_view LabelText(char const* label, zqlabel::Field f) {
    // The search for the NUL stops at the field's width, so a field filled to the brim does not
    // run on into the next one.
    zqlabel::FieldPlace const& place = zqlabel::Place(f);
    return {label + place.offset, strnlen(label + place.offset, place.width)};
}

// Low and High split a 64-bit value into the two words the database records hold: 0x100000002
// gives High 1 and Low 2. A negative value keeps its bit pattern, so -1 gives 0xFFFFFFFF in both.
uint32_t Low(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint32_t High(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

constexpr char kCatalogOperation[] = "CDRRestoreUtil::CatalogOperation";

// The reader ended on a code that leaves part of the volume unread: the catalogue would look
// whole while it is not.
bool EndLeavesVolumeUnread(int code) { return code == MMErr::kDriveNeedsCleaning || code == DmErr::kCollectFileRead; }

// A medium as a refusal names it: its media id, barcode and, for disk, its folder.
std::string MediumText(std::string_view mediaId, std::string_view barcode, std::string_view folder) {
    // With all three parts the text reads like "media M1 (barcode B1) in /vol/"; empty parts are
    // left out together with their words.
    std::string text = "media " + std::string(mediaId);
    if (!barcode.empty()) text += " (barcode " + std::string(barcode) + ")";
    if (!folder.empty()) text += " in " + std::string(folder);
    return text;
}

// The medium a catalogued chunk lies on.
std::string ChunkMediumText(ChunkInfoRec const& chunk) {
    return MediumText(Text(chunk.mediaId), Text(chunk.barcode), Text(chunk.diskAccessPath));
}

// The job that made the archive file. A job that carries it on names its creator; a writer
// that leaves the creator out leaves only its own job, which then tells apart two homes'
// archive files of one id.
int64_t MakingJob(int64_t createJobId, int64_t jobId) { return createJobId != 0 ? createJobId : jobId; }

// Whether the catalogued record and the entry name one archive file. A field either leaves
// empty proves nothing: the chunks' media settle those cases.
bool SameArchiveFile(AFileMetaDataRec const& held, DrReaderArchiveInfo const& e) {
    // Zero or an empty text on either side matches anything: copy 0 against copy 2 passes, copy 1
    // against copy 2 does not. A single field that differs makes them two archive files.
    auto const same = [](int64_t a, int64_t b) { return a == 0 || b == 0 || a == b; };
    auto const sameText = [](std::string_view a, std::string_view b) { return a.empty() || b.empty() || a == b; };
    // The jobs are compared by the one that made the file: creator 5 with job 7 counts as 5,
    // creator 0 with job 7 counts as 7.
    int64_t const heldJob = MakingJob(static_cast<int64_t>(DrWords64(held.createJobIdHigh, held.createJobIdLow)),
                                      static_cast<int64_t>(DrWords64(held.jobIdHigh, held.jobIdLow)));
    return same(heldJob, MakingJob(e.createJobId, e.jobId)) && same(held.appId, e.appId) &&
           same(held.appType, e.appType) && same(held.aGroupId, e.aGroupId) && same(held.copyId, e.copyId) &&
           same(held.backupTime, e.backupTime) && sameText(Text(held.aFileName), Text(e.aFileName)) &&
           sameText(Text(held.clientName), Text(e.clientName));
}

// The decimal number at the start of the text as atoi reads it, held to the 32-bit range.
int32_t FileMarkOf(char const* text) {
    // Text without digits gives 0, which setCatalogFileMarks lifts to the first catalogue mark. A
    // number beyond the 32-bit range is held at its nearest end instead of wrapping round.
    long const v = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string CDRRestoreUtil::RestartFileName(std::string const& catalogDbPath, uint64_t jobId) {
    // An empty result tells the reading and the writing side that there is no place for a restart
    // file.
    if (catalogDbPath.empty()) return {};
    std::string name = catalogDbPath;
    if (name.back() != '/') name += '/';
    // Folder "/cat" and job 12 give "/cat/restart_string_12". The job id in the name keeps the
    // restart points of different jobs apart.
    return name + kRestartFileStem + "_" + std::to_string(static_cast<int64_t>(jobId));
}

// True means that the medium was read, its records were stored and the closing step succeeded. A
// blank medium gives false too; FoundNothing tells that case from a failure.
bool CDRRestoreUtil::CatalogOperation() {
    // Traces of an earlier pass must go first: chunk files or trailers left from another medium
    // would otherwise be matched with this one's.
    m_bFoundNothing = false;
    m_chunkFilesRead.clear();
    m_chunksUnread.clear();
    m_passEnd = {};
    m_headerWithoutMap.reset();
    // Without a catalogue folder neither the saved label nor the restart point has a place.
    if (!m_pDatabase || m_sAccessPath.empty() || m_sCatalogDbPath.empty() || isStopOperation()) return false;
    if (!startCatalogPass()) return false;
    // Valid only after startCatalogPass, which fills the stored label. It is copied out because
    // the restart point and the pass's end both need it.
    std::string const barCode(LabelText(m_szOML, zqlabel::Field::BarCode));
    TapeCatRestartStr point;
    setCatalogFileMarks(barCode, point);
    // A non-empty barcode in m_passEnd is what the later steps take as the sign of a tape pass
    // whose extent is followed; disk leaves it empty. The start mark is noted after it has been
    // settled.
    if (m_nMediaType != kDrDiskMediaType) {
        m_passEnd.barcode = barCode;
        m_passEnd.startedAt = m_nStartFileMarker;
    }
    // The reader takes its range from the marks set just before, so this call cannot move above
    // setCatalogFileMarks.
    if (m_drReader.StartCatalogOperation(0) != 0) {
        m_log.Debug(kCatalogOperation, "Failed to start DR Reader catalog operation.");
        return false;
    }
    bool handled = false;
    bool stored = true;
    if (!readCatalogObjects(barCode, point, handled, stored)) return false;
    // Trailers still waiting can be judged only now, when no further chunk file can turn up. They
    // are skipped after a failed store or a clash, as nothing more may be written then.
    if (stored && m_mapIdClashes.empty()) stored = storeUnreadChunks();
    // Looked at again because storing the waiting trailers checks ids too and may itself have
    // found the first clash.
    if (!m_mapIdClashes.empty()) return refuseTakenIds();
    return endCatalogPass(barCode, point, handled, stored);
}

bool CDRRestoreUtil::startCatalogPass() {
    {
        // The lock is one per process, so threads read their labels one at a time. The inner scope
        // releases it before the password check and the reader set-up, which would otherwise hold
        // up the other threads.
        ZqCriticalSectionLock lock(&multiThreadCatalogLock);
        if (!readOML()) {
            m_log.Debug(kCatalogOperation, "Failed to read OML.");
            return false;
        }
    }
    if (!verifyMediaPassword()) {
        m_log.Debug(kCatalogOperation, "Failed to verifyMediaPassword for tapeimport job.");
        return false;
    }
    if (!InitializeDrReader()) {
        // Replaces the more specific code InitializeDrReader may have set: in a catalogue pass a
        // reader that cannot be set up is reported as a failed start.
        m_nLastErrorCode = DrUtilErr::kCatalogStart;
        return false;
    }
    std::string text = "Catalog operation in progress.";
    m_log.Debug(kCatalogOperation, "%s", text.c_str());
    // The callback's answer is not looked at, so returning false from it does not stop the pass.
    DisplayMsg(text, DrDisplay::kInfo);
    return true;
}

// Settles where the reader starts and ends. A restart point of this barcode wins over a start mark
// set by the caller; without a restart file the caller's mark stands.
void CDRRestoreUtil::setCatalogFileMarks(std::string const& barCode, TapeCatRestartStr& point) {
    if (ReadRestartString(point) == 1) {
        // The restart file belongs to the job, not to the medium, so it may name a tape that is no
        // longer loaded. Its file mark would skip part of this one, hence the start from the
        // beginning when the barcodes differ.
        if (point.barCode == barCode) {
            m_nStartFileMarker = point.fileMark;
            m_log.Debug(kCatalogOperation, "Will restart catalog of media (%s) from file mark (%d)",
                        point.barCode.c_str(), point.fileMark);
        } else {
            m_log.Debug(kCatalogOperation,
                        "The barcode saved in restart string (%s) and barcode read from OML (%s) does not match. "
                        "Cataloging the tape from beginning.",
                        point.barCode.c_str(), barCode.c_str());
            m_nStartFileMarker = kFirstCatalogFileMark;
        }
    }
    // Also catches marks that were never set or could not be read: 0, 1 and -1 become 2, while 7
    // stays 7.
    if (m_nStartFileMarker < kFirstCatalogFileMark) m_nStartFileMarker = kFirstCatalogFileMark;
    m_drReader.SetStartFileMarker(m_nStartFileMarker);
    // An end of 0 means that none was asked for; readCatalogObjects takes -1 as "no end" when it
    // decides whether the pass stopped at its range.
    if (m_nEndFileMarker == 0) m_nEndFileMarker = -1;
    m_drReader.SetEndFileMarker(m_nEndFileMarker);
}

// Returns false only for a suspended job or a failed read, and CatalogOperation then leaves at
// once. True means that the loop came to an end, good or bad: handled tells whether any object was
// seen, stored whether the last attempt to store succeeded.
bool CDRRestoreUtil::readCatalogObjects(std::string const& barCode, TapeCatRestartStr& point, bool& handled,
                                        bool& stored) {
    for (;;) {
        // Asked between two objects, when the one before is stored and the next is not begun. The
        // reader's current mark is therefore the right place to go on from, with no step back as
        // in endCatalogPass.
        if (m_pJobQuery && m_pJobQuery->GetJobStatus(static_cast<int64_t>(m_nJobId)) == ZQJobQuery::kJobSuspended) {
            m_log.Debug(kCatalogOperation, "The job was suspended by used. stopping the catalog operation");
            point.barCode = barCode;
            point.fileMark = m_drReader.GetCurrentFileMarker();
            WriteRestartString(point);
            m_nLastErrorCode = DrUtilErr::kCatalogStart;
            return false;
        }
        DrReaderMetaData record;
        bool done = false;
        // Taken before the read, which may move the reader on: the mark is needed as the place
        // where this object starts.
        int const fileMark = m_drReader.GetCurrentFileMarker();
        int const result = m_drReader.GetChunkInformation(record, done);
        // An error together with done is not a failed read but the reader's way of ending;
        // endCatalogPass fetches its code and decides what it means.
        if (result != 0 && !done) {
            m_nLastErrorCode = DrUtilErr::kNextObject;
            m_log.Debug(kCatalogOperation, "Failed to get chunk information.");
            return false;
        }
        // Stands before the test for done, so that an object found too short by the very last read
        // is still reported.
        if (std::string shortObject = m_drReader.ShortObject(); !shortObject.empty())
            m_passEnd.cutShort.push_back(std::move(shortObject));
        if (done) {
            // The reader's range check ends a pass without touching the tape.
            if (!m_passEnd.barcode.empty() && m_nEndFileMarker != -1 && fileMark > m_nEndFileMarker)
                m_passEnd.stoppedBefore = fileMark;
            return true;
        }
        // Set before storing, so a medium whose objects could not be stored is not mistaken for a
        // blank one.
        handled = true;
        printDRMetaData(&record);
        if (!m_passEnd.barcode.empty()) noteTapeObject(record, fileMark);
        // Held for the checking and storing of one object only. Threads can read their media side
        // by side, while looking up an id and writing its record stay one step for each of them.
        ZqCriticalSectionLock lock(&multiThreadCatalogLock);
        // Once one id is found taken nothing more is stored; the rest of the medium is only
        // read for the other taken ids, so that the refusal names them all.
        if (!m_mapIdClashes.empty()) {
            // Called for what it adds to the clash map; the result is already known to be false.
            CheckIdsAreOurs(record);
            continue;
        }
        stored = storeCatalogRecord(record);
        // Without a clash a failed store is a database error, and reading on would gain nothing.
        // True with stored false lets CatalogOperation reach endCatalogPass, which turns it into a
        // failure. With a clash the loop goes on to collect the other ids.
        if (!stored && m_mapIdClashes.empty()) return true;
    }
}

// Sends a record to the database by its type. True also covers records that need no storing or are
// only set aside, so false always means a failed write, lookup or id check.
bool CDRRestoreUtil::storeCatalogRecord(DrReaderMetaData& record) {
    switch (record.metaDataType) {
        case DR_READER_ARCHFILE_INFO:
        case DR_READER_ARCHFILE_TRAILER_INFO: return FillArchiveFileMetada(&record);
        case DR_READER_ARCHFILE_CHUNK_INFO:
            // The trailer came before its chunk file. It counts as handled for now:
            // noteChunkFileRead stores it once the file's header turns up, or storeUnreadChunks
            // deals with it at the end.
            if (checksChunkFiles() && !chunkFileRead(record)) {
                m_chunksUnread.push_back(record);
                return true;
            }
            // Archive files go first, so a failure there leaves no chunk or map in the catalogue
            // that points to a missing archive file.
            return FillArchiveFileMetada(&record) && FillChunkMetadata(&record);
        // Only the chunk's result counts here. An id clash still comes through, because
        // FillChunkMetadata checks the ids again and fails on it.
        case DR_READER_CHUNK_INFO_PRE_5_0: FillArchiveFileMetada(&record); return FillChunkMetadata(&record);
        case DR_READER_CHUNK_HEADER_INFO:
            if (m_drReader.ChunkWithoutRecords() && !storeArchiveFileWithoutRecords(record)) return false;
            // A header alone writes nothing on tape or on a deduplicated volume; on plain disk it
            // may release trailers that were waiting for it.
            return !checksChunkFiles() || noteChunkFileRead(record);
        default: return true;
    }
}

bool CDRRestoreUtil::storeArchiveFileWithoutRecords(DrReaderMetaData const& record) {
    // Only a first chunk tells of an archive file that holds nothing; a later empty one leaves
    // its archive file as its earlier chunks' maps tell it.
    if (record.chunkInfo.chunkSeqNo != 1) return true;
    // A made-up record with a single entry lets the usual check and store code do the work. Its
    // type is not a chunk type, so no chunk is looked up or written for it.
    DrReaderMetaData held;
    held.metaDataType = DR_READER_ARCHFILE_INFO;
    DrReaderArchiveInfo& e = held.aFileList.emplace_back();
    // Fields left at zero or empty prove nothing in SameArchiveFile. A clash for this entry can
    // therefore come only from the home of the medium its catalogued chunk lies on.
    std::memset(&e, 0, sizeof e);
    e.aFileId = static_cast<int32_t>(record.chunkInfo.headerFileId);
    e.seqNo = 1;
    e.isAFileClosed = true;
    m_log.Debug("CDRRestoreUtil::storeArchiveFileWithoutRecords",
                "Archive file [%ld] holds no record: its only chunk was closed empty.", static_cast<long>(e.aFileId));
    // What the catalogue holds of it already (another medium's maps) is not blanked.
    auto rec = std::make_unique<AFileMetaDataRec>();
    // An archive file already known is checked but not written, since the entry's empty fields
    // would overwrite its name, client and times.
    if (m_pDatabase->GetAFileMetaDataInfo(static_cast<unsigned>(e.aFileId), rec.get()) == kDrDbOk)
        return CheckIdsAreOurs(held);
    return FillArchiveFileMetada(&held);
}

// Keeps the tape chunk whose header has been read but whose chunk map has not followed yet.
// endCatalogPass takes what is left here as the chunk the tape was cut in, or whose map lies past
// the end mark.
void CDRRestoreUtil::noteTapeObject(DrReaderMetaData const& record, int fileMark) {
    if (record.metaDataType == DR_READER_CHUNK_HEADER_INFO && m_drReader.ChunkWithoutRecords()) {
        // No chunk map follows a chunk closed without a record.
        m_headerWithoutMap.reset();
        return;
    }
    if (record.metaDataType == DR_READER_CHUNK_HEADER_INFO) {
        // A newer header simply takes the place of an older one still waiting: only the last chunk
        // on the tape can be the one it was cut in.
        m_headerWithoutMap = ChunkOnTape{static_cast<uint32_t>(record.chunkInfo.headerFileId),
                                         static_cast<uint32_t>(record.chunkInfo.chunkSeqNo), fileMark};
        return;
    }
    if (record.metaDataType != DR_READER_ARCHFILE_CHUNK_INFO || !m_headerWithoutMap) return;
    for (DrReaderArchiveInfo const& e : record.aFileList)
        if (static_cast<uint32_t>(e.aFileId) == m_headerWithoutMap->aFileId) m_headerWithoutMap.reset();
}

bool CDRRestoreUtil::checksChunkFiles() const { return m_nMediaType == kDrDiskMediaType && !m_bSingleInstanced; }

bool CDRRestoreUtil::chunkFileRead(DrReaderMetaData const& record) const {
    // One match is enough: a chunk's header names a single archive file, while its trailer may
    // list several that share the chunk.
    return std::any_of(record.aFileList.begin(), record.aFileList.end(), [&](DrReaderArchiveInfo const& e) {
        return m_chunkFilesRead.count({record.chunkInfo.volumeId, e.aFileId, e.seqNo}) != 0;
    });
}

bool CDRRestoreUtil::noteChunkFileRead(DrReaderMetaData const& record) {
    _DrReaderChunkInfo const& c = record.chunkInfo;
    // Noted before the waiting trailers are searched, because chunkFileRead looks in this very
    // set. A trailer for volume 3, archive file 10, chunk 2 is released by the header with the
    // same three numbers.
    m_chunkFilesRead.emplace(c.volumeId, c.headerFileId, c.chunkSeqNo);
    for (auto it = m_chunksUnread.begin(); it != m_chunksUnread.end();) {
        if (!chunkFileRead(*it)) {
            ++it;
            continue;
        }
        // Moved out first, since erase destroys the list's element. If storing then fails, the
        // trailer is no longer on the list and the pass ends as failed.
        DrReaderMetaData trailer = std::move(*it);
        it = m_chunksUnread.erase(it);
        if (!FillArchiveFileMetada(&trailer) || !FillChunkMetadata(&trailer)) return false;
    }
    return true;
}

bool CDRRestoreUtil::storeUnreadChunks() {
    static constexpr char kFn[] = "CDRRestoreUtil::storeUnreadChunks";
    for (DrReaderMetaData& trailer : m_chunksUnread) {
        for (DrReaderArchiveInfo& e : trailer.aFileList) {
            m_log.Debug(kFn,
                        "Chunk [%lld] (chunk %ld of archive file %ld) is named by its chunk map trailer, but its chunk "
                        "file was not read on %s: it is not catalogued.",
                        static_cast<long long>(trailer.chunkInfo.chunkId), static_cast<long>(e.seqNo),
                        static_cast<long>(e.aFileId), ThisMedium().c_str());
            // The archive file's end is known only from a chunk that can be read back.
            e.isAFileClosed = false;
        }
        // Only the archive files are added, without chunk or maps, so a restore is never sent to a
        // file that was not read. One that the catalogue already holds as closed stays closed, as
        // FillArchiveFileMetada does not reopen it.
        if (!FillArchiveFileMetada(&trailer)) return false;
    }
    m_chunksUnread.clear();
    return true;
}

// Always returns false, so the caller can hand its result straight on. The text goes to the last
// error message as well as to the log.
bool CDRRestoreUtil::refuseTakenIds() {
    std::string ids;
    std::string others;
    // The map is sorted by id, which gives a steady order: clashes on 9 and 4 are listed as "4,
    // 9".
    for (auto const& [id, medium] : m_mapIdClashes) {
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        // Many ids often lie on the same medium, so a medium already in the text is not added
        // again.
        if (others.find(medium) == std::string::npos) others += (others.empty() ? "" : "; ") + medium;
    }
    bool const one = m_mapIdClashes.size() == 1;
    m_sLastErrorMsg = (one ? "archive file " : "archive files ") + ids + " of " + ThisMedium() +
                      (one ? " is another archive file than the one" : " are other archive files than those") +
                      " the catalogue holds under " + (one ? "this id" : "these ids") + " (" + others +
                      "); the media come from another backup home: catalogue them into a catalogue of their own";
    m_log.Debug(kCatalogOperation, "%s", m_sLastErrorMsg.c_str());
    m_nLastErrorCode = DrUtilErr::kArchiveFileIdTaken;
    return false;
}

bool CDRRestoreUtil::endCatalogPass(std::string const& barCode, TapeCatRestartStr& point, bool handled, bool stored) {
    int const endCode = m_drReader.getErrorCode();
    if (endCode == DmErr::kDrVirtualTapeEnd) m_bEndOfTapeReached = true;
    // Blank only when no object came and the reader did not give up early: an end that leaves the
    // volume unread says nothing about what is on it.
    m_bFoundNothing = !handled && !EndLeavesVolumeUnread(endCode);
    // A chunk whose map never came before the tape's end was cut off there; an end the reader
    // drew short of the tape's end says nothing of what follows.
    if (!m_passEnd.barcode.empty() && m_passEnd.stoppedBefore == 0 && !EndLeavesVolumeUnread(endCode))
        m_passEnd.cutInside = m_headerWithoutMap;
    else if (m_passEnd.stoppedBefore != 0)
        m_passEnd.mapUnread = m_headerWithoutMap;
    m_log.Debug(kCatalogOperation, "The DR reader ended with [%d] after %s.", endCode,
                handled ? "storing objects" : "no object");
    if (stored && EndLeavesVolumeUnread(endCode)) {
        // The scan's filter ends the volume on these codes; a rerun must go on from here.
        m_log.Debug(kCatalogOperation, "The DR reader stopped with error [%d]; the volume was not read to its end.",
                    endCode);
        // With a start at 2 and the reader at 9, a rerun begins at 8; with the reader still at 2,
        // the start mark keeps it from falling back to 1. The barcode ties the point to this tape.
        point.barCode = barCode;
        // The reader counted the file mark it failed on: a rerun reads that one again.
        point.fileMark = std::max(m_nStartFileMarker, m_drReader.GetCurrentFileMarker() - 1);
        WriteRestartString(point);
        m_nLastErrorCode = DrUtilErr::kNextObject;
        return false;
    }
    // A pass without an object fails even when the reader reported nothing wrong, so an empty
    // catalogue is not passed off as a finished one.
    if (!stored || !handled) return false;
    return AppendOracleCatalog();
}

bool CDRRestoreUtil::InitializeDrReader() {
    static constexpr char kFn[] = "CDRRestoreUtil::InitializeDrReader";
    // The reader is kept from one call to the next. InternalInit clears the flag, and a failed
    // attempt never sets it, so the next call goes through the whole set-up again.
    if (m_bDrReaderInitialized) {
        m_log.Debug(kFn, "DR Reader already initialized.");
        return true;
    }
    std::string text = "Initializing DrReader....";
    m_log.Debug(kFn, "%s", text.c_str());
    DisplayMsg(text, DrDisplay::kInfo);
    if (m_bNdmp) m_drReader.SetNDMPInformation(m_sNdmpHost, m_sNdmpString2, m_sNdmpString3);
    m_drReader.SetAccessPath(m_sAccessPath.c_str());
    // The form must be known before the reader is made, so the single-instance flag has to be
    // settled by the access path or its setter before the first call.
    int const form = m_bSingleInstanced ? DrReaderQuor::kReaderSingleInstance : DrReaderQuor::kReaderRegular;
    if (m_drReader.InitDrReader(form) != 0) {
        m_log.Debug(kFn, "Failed to initialize DRReader.");
        if (form == DrReaderQuor::kReaderRegular) m_nLastErrorCode = DrUtilErr::kLabelOrReaderSetUp;
        return false;
    }
    m_drReader.SetMetadataLoc(m_sCatalogDbPath);
    m_drReader.SetMediaType(m_nMediaType);
    m_drReader.SetReadBlockSize(m_nBlockSize);
    // Marks are handed on only when both are set. A catalogue pass often comes here with zeros and
    // passes its settled marks later, in setCatalogFileMarks.
    if (m_nStartFileMarker != 0 && m_nEndFileMarker != 0) {
        m_drReader.SetStartFileMarker(m_nStartFileMarker);
        m_drReader.SetEndFileMarker(m_nEndFileMarker);
    }
    m_log.Debug(kFn,
                "Parameters passed:\n   MediaType = [%d]\n   AccessPath = [%s]\n   Start FM = [%ld]\n   End FM = "
                "[%ld]\n   BlockSize = [%d]",
                m_nMediaType, m_sAccessPath.c_str(), static_cast<long>(m_nStartFileMarker),
                static_cast<long>(m_nEndFileMarker), m_nBlockSize);
    // Comes after path, media type, block size and marks, which have to be in place when the
    // reader turns to the medium.
    if (m_drReader.InitRestoreMedia(m_nAMId) != 0) {
        m_log.Debug(kFn, "Failed to initialize Restore Media.");
        m_nLastErrorCode = DrUtilErr::kLabelOrReaderSetUp;
        return false;
    }
    text = "Initialized DR Reader.";
    m_log.Debug(kFn, "%s", text.c_str());
    DisplayMsg(text, DrDisplay::kInfo);
    m_bDrReaderInitialized = true;
    return true;
}

// Returns 1 only when a whole point was found. On 0 the caller's point is unchanged, so a missing,
// empty or garbled file just means a start without a restart point.
int CDRRestoreUtil::ReadRestartString(TapeCatRestartStr& point) {
    static constexpr char kFn[] = "CDRRestoreUtil::ReadRestartString";
    std::string const name = RestartFileName(m_sCatalogDbPath, m_nJobId);
    FILE* file = name.empty() ? nullptr : std::fopen(name.c_str(), "r");
    if (!file) {
        m_log.Debug(kFn, "Failed to open restart string file (%s)", name.c_str());
        m_log.Debug(kFn, "Ignoring the above error. This indicates restart string was never saved.");
        return 0;
    }
    char line[CDRRestoreUtil::kRestartLineBytes] = {};
    // A failed read, as from an empty file, is made into an empty line, in which the key is then
    // not found.
    if (!std::fgets(line, sizeof line, file)) line[0] = '\0';
    std::fclose(file);
    m_log.Debug(kFn, "Read restart string (%s)", line);

    char const* key = std::strstr(line, kBarCodeKey);
    if (!key) return 0;
    // The key's length without its NUL. The line "BarCode:T1 FM:7" leaves "T1 FM:7" here, from
    // which barcode "T1" and file mark 7 are taken.
    char const* const barCode = key + sizeof kBarCodeKey - 1;
    // The last separator after the barcode: a barcode may itself hold the separator's text.
    char const* mark = nullptr;
    for (char const* at = std::strstr(barCode, kFileMarkKey); at; at = std::strstr(at + 1, kFileMarkKey)) mark = at;
    if (!mark) return 0;
    point.barCode.assign(barCode, mark);
    point.fileMark = FileMarkOf(mark + sizeof kFileMarkKey - 1);
    return 1;
}

bool CDRRestoreUtil::WriteRestartString(TapeCatRestartStr point) {
    static constexpr char kFn[] = "CDRRestoreUtil::WriteRestartString";
    std::string const name = RestartFileName(m_sCatalogDbPath, m_nJobId);
    // The order and the keys must stay as ReadRestartString looks for them: barcode A1 and mark 7
    // give "BarCode:A1 FM:7".
    std::string const text =
        std::string(kBarCodeKey) + point.barCode + kFileMarkKey + std::to_string(point.fileMark);
    m_log.Debug(kFn, "Writing restart string (%s)", text.c_str());
    // A rerun starts where this names: after a power cut it holds this point or the one
    // before, never a part of one.
    CYjError const e = name.empty() ? FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOENT)
                                    : ReplaceFileDurably(name, text.data(), text.size(), kRestartFileMode);
    if (e.IsError()) {
        m_log.Debug(kFn, "Failed to create restart string file (%s): %s", name.c_str(), e.AsString().c_str());
        return false;
    }
    return true;
}

// Adds the record's archive files to the catalogue or updates those already there. If a write
// fails, the entries before it stay stored; a record without entries succeeds and writes nothing.
bool CDRRestoreUtil::FillArchiveFileMetada(DrReaderMetaData* record) {
    static constexpr char kFn[] = "CDRRestoreUtil::FillArchiveFileMetada";
    // The ids of the whole record are checked before the first write, so a clash in its last entry
    // also keeps the earlier ones out.
    if (!CheckIdsAreOurs(*record)) return false;
    auto rec = std::make_unique<AFileMetaDataRec>();
    for (DrReaderArchiveInfo const& entry : record->aFileList) {
        // The buffer serves one entry after another; without this a new archive file could inherit
        // fields of the one before.
        std::memset(rec.get(), 0, sizeof *rec);
        long const id = entry.aFileId;
        m_log.Debug(kFn, "Got info for aFile ID [%ld]", id);
        // The held record is read in first and then overlaid, so values the entry must not
        // replace, such as the closed flag and a stored NAS object name, survive the update.
        int const found = m_pDatabase->GetAFileMetaDataInfo(static_cast<unsigned>(entry.aFileId), rec.get());
        if (found == kDrDbNotFound) {
            m_log.Debug(kFn, "AFileInfo for id [%ld] not found in Database.", id);
        } else if (found != kDrDbOk) {
            m_log.Debug(kFn, "Failed to get AFileInfo for id [%ld] from Database. error [%d]", id, found);
            return false;
        }
        // Other errors have returned by now, so this can only mean "not found" and safely chooses
        // between adding and updating.
        bool const isNew = found != kDrDbOk;
        rec->aFileId = static_cast<uint32_t>(entry.aFileId);
        rec->appType = static_cast<uint32_t>(entry.appType);
        rec->appId = static_cast<uint32_t>(entry.appId);
        rec->aGroupId = static_cast<uint32_t>(entry.aGroupId);
        rec->copyId = static_cast<uint32_t>(entry.copyId);
        rec->streamId = static_cast<uint32_t>(entry.streamId);
        rec->seqNo = static_cast<uint32_t>(entry.seqNo);
        rec->backupLevel = static_cast<uint32_t>(entry.backupLevel);
        rec->backupTime = static_cast<uint32_t>(entry.backupTime);
        rec->fileType = static_cast<uint32_t>(entry.fileType);
        rec->subAppType = static_cast<uint32_t>(entry.subAppType);
        // Closed is sticky: a header read after the trailer must not reopen the archive file.
        if (isNew || rec->isAFileClosed == 0) rec->isAFileClosed = entry.isAFileClosed ? 1 : 0;
        rec->encryptionType = static_cast<uint32_t>(entry.encryptionType);
        rec->passPhraseType = static_cast<uint32_t>(entry.needPassPhrase);
        rec->jobIdHigh = High(entry.jobId);
        rec->jobIdLow = Low(entry.jobId);
        rec->createJobIdHigh = High(entry.createJobId);
        rec->createJobIdLow = Low(entry.createJobId);
        CopyText(rec->aFileName, Text(entry.aFileName));
        CopyText(rec->clientName, Text(entry.clientName));
        CopyText(rec->productVersion, Text(entry.tesmarVersion));
        CopyText(rec->dataEncKey, Text(entry.dataEncKey));
        CopyText(rec->rsaPriKey, Text(entry.rsaPriKey));
        // Replaced only by a name that is there: an entry without one leaves the stored name
        // alone.
        if (entry.objNameForNAS[0] != '\0') CopyText(rec->objNameForNAS, Text(entry.objNameForNAS));
        rec->objNameVersionForNAS = static_cast<uint32_t>(entry.objNameVersionForNAS);
        if (!isNew) {
            int const rc = m_pDatabase->UpdateAFileMetaData(rec.get());
            if (rc != 0) {
                m_log.Debug(kFn, "Failed to update AFileInfo for id [%ld]. Error [%d]", id, rc);
                return false;
            }
        } else {
            int const rc = m_pDatabase->AddAFileMetaData(rec.get());
            if (rc != 0) {
                m_log.Debug(kFn, "Failed to add AFileInfo for id [%ld]. Error [%d]", id, rc);
                return false;
            }
        }
    }
    return true;
}

bool CDRRestoreUtil::FillChunkMetadata(DrReaderMetaData* record) {
    static constexpr char kFn[] = "CDRRestoreUtil::FillChunkMetadata";
    _DrReaderChunkInfo const& ci = record->chunkInfo;
    bool const pre2 = record->metaDataType == DR_READER_CHUNK_INFO_PRE_5_0;
    // The chunk record of this type takes its archive file from the first entry, which is read
    // without a further test below.
    if (pre2 && record->aFileList.empty()) {
        m_log.Debug(kFn, "No archive Files found for PRE 5.0 chunck info");
        return false;
    }
    // Needed even after FillArchiveFileMetada: for the older chunk type that result is ignored,
    // and this check is what stops the chunk from being written.
    if (!CheckIdsAreOurs(*record)) return false;
    auto chunk = std::make_unique<ChunkInfoRec>();
    std::memset(chunk.get(), 0, sizeof *chunk);
    if (m_nMediaType == kDrDiskMediaType) {
        // A path cut to the field would send a restore to another folder.
        if (m_sAccessPath.size() >= sizeof chunk->diskAccessPath) {
            m_log.Debug(kFn, "The access path (%s) is longer than %zu characters; the chunk cannot be catalogued.",
                        m_sAccessPath.c_str(), sizeof chunk->diskAccessPath - 1);
            return false;
        }
        // The length test above leaves room for the NUL that is copied along.
        std::memcpy(chunk->diskAccessPath, m_sAccessPath.c_str(), m_sAccessPath.size() + 1);
    }
    // Barcode, media id and disk path together say which medium the chunk lies on. CheckIdsAreOurs
    // compares these three when the same chunk id is met again.
    CopyText(chunk->barcode, LabelText(m_szOML, zqlabel::Field::BarCode));
    CopyText(chunk->mediaId, LabelText(m_szOML, zqlabel::Field::MediaID));
    chunk->chunkIdHigh = High(ci.chunkId);
    chunk->chunkIdLow = Low(ci.chunkId);
    // May be null for the newer types, which do not use it; for the older type an empty list was
    // refused at the top.
    DrReaderArchiveInfo const* first = record->aFileList.empty() ? nullptr : &record->aFileList.front();
    if (pre2) {
        // The older type ties the chunk to one archive file in the chunk record itself. The newer
        // types leave these two fields at 0 and tell the archive files through the maps alone.
        chunk->aFileId = static_cast<uint32_t>(first->aFileId);
        chunk->chunkSeqNo = Low(ci.chunkSeqNo);
    } else {
        chunk->adminDomainIdLow = static_cast<uint32_t>(ci.ardmeshId);
        chunk->trailerVersion = static_cast<uint32_t>(ci.trailerVersion);
    }
    chunk->volumeId = static_cast<uint32_t>(ci.volumeId);
    chunk->chunkHeaderVersion = static_cast<uint32_t>(ci.chunkHeaderVersion);
    chunk->chunkHeaderSize = Low(ci.chunkHeaderSize);
    chunk->fileMarkNumber = Low(ci.fileMarker);
    chunk->physicalSizeLow = Low(ci.physicalChunkSize);
    chunk->physicalSizeHigh = High(ci.physicalChunkSize);
    chunk->logicalSizeLow = Low(ci.logicalChunkSize);
    chunk->logicalSizeHigh = High(ci.logicalChunkSize);
    chunk->hasTagHeaderOffset = ci.hasTagHeaderOffset ? 1 : 0;
    chunk->scanIncomplete = ci.scanIncomplete ? 1 : 0;
    if (ci.hwEncKey[0] != '\0') CopyText(chunk->hwEncKey, Text(ci.hwEncKey));

    std::vector<AFileChunkMapRec> maps;
    // Takes the chunk id from the record built above, so it must not be called before that id is
    // filled in.
    auto addMap = [&](DrReaderArchiveInfo const& e, uint32_t seqNo, int64_t physical, int64_t logical,
                      int64_t physicalOffset, int64_t logicalOffset) {
        AFileChunkMapRec m{};
        m.aFileId = static_cast<uint32_t>(e.aFileId);
        m.chunkIdHigh = chunk->chunkIdHigh;
        m.chunkIdLow = chunk->chunkIdLow;
        m.seqNo = seqNo;
        m.physicalSizeLow = Low(physical);
        m.physicalSizeHigh = High(physical);
        m.logicalSizeLow = Low(logical);
        m.logicalSizeHigh = High(logical);
        m.physicalOffsetLow = Low(physicalOffset);
        m.physicalOffsetHigh = High(physicalOffset);
        m.logicalOffsetLow = Low(logicalOffset);
        m.logicalOffsetHigh = High(logicalOffset);
        // Kept with the map because the block size belongs to the medium as it was read in this
        // pass.
        m.volumeBlockSizeKB = static_cast<uint32_t>(m_nBlockSize);
        maps.push_back(m);
    };
    if (pre2) {
        // One map spans the whole chunk from offset 0. The newer types give one map for each
        // archive file instead, with its own size and offset: two archive files sharing a chunk
        // make two maps.
        addMap(*first, Low(ci.chunkSeqNo), ci.physicalChunkSize, ci.logicalChunkSize, 0, 0);
    } else {
        for (DrReaderArchiveInfo const& e : record->aFileList)
            addMap(e, static_cast<uint32_t>(e.seqNo), e.physicalSizeInChunk, e.logicalSizeInChunk,
                   e.physicalOffsetForChunk, e.logicalOffsetForChunk);
    }
    for (AFileChunkMapRec& m : maps) {
        int const rc = m_pDatabase->AddChunkMapRecord(&m);
        if (rc == 0) continue;
        long const aFileId = m.aFileId, high = m.chunkIdHigh, low = m.chunkIdLow, seq = m.seqNo;
        // A map that is already there is no failure: a restarted or repeated pass meets chunks it
        // stored before and has to get past them.
        if (rc == kDrDbKeyExists) {
            m_log.Debug(kFn,
                        "Chunk Map record exists for aFileId [%ld], chunkId_h [%ld], chunkId_l [%ld], seqNum [%ld]",
                        aFileId, high, low, seq);
            continue;
        }
        m_log.Debug(kFn,
                    "Failed to Add Chunk Map record to database for aFileId [%ld], chunkId_h [%ld], chunkId_l [%ld], "
                    "seqNum [%ld]",
                    aFileId, high, low, seq);
        return false;
    }
    // Written after the maps. If a pass breaks off in between, the next one finds the maps
    // present, goes past them and adds the chunk.
    int const rc = m_pDatabase->AddChunkData(chunk.get());
    if (rc == kDrDbOk || rc == kDrDbKeyExists) return true;
    m_log.Debug(kFn, "Failed to add chunk info.");
    return false;
}

std::string CDRRestoreUtil::ThisMedium() const {
    return MediumText(LabelText(m_szOML, zqlabel::Field::MediaID), LabelText(m_szOML, zqlabel::Field::BarCode),
                      m_nMediaType == kDrDiskMediaType ? std::string_view(m_sAccessPath) : std::string_view());
}

std::unique_ptr<ChunkInfoRec> CDRRestoreUtil::CataloguedChunkOf(uint32_t aFileId) {
    std::list<AFileChunkMapRec> maps;
    auto chunk = std::make_unique<ChunkInfoRec>();
    // The tests run from left to right, so the first map is used only when the list has one. A
    // database error gives null just as "no chunk" does.
    if (m_pDatabase->GetChunksToRestore(aFileId, &maps) == kDrDbOk && !maps.empty() &&
        m_pDatabase->GetChunkData(chunk.get(), maps.front().chunkIdLow, maps.front().chunkIdHigh, aFileId,
                                  maps.front().seqNo) == kDrDbOk)
        return chunk;
    return nullptr;
}

bool CDRRestoreUtil::OfThisMediumsHome(ChunkInfoRec const& chunk) {
    OMLDataRec theirs{};
    OMLDataRec ours{};
    // The stored fields may fill their width without a NUL, so the ids are copied into arrays that
    // are sure to end in one before they serve as lookup keys.
    char theirId[sizeof theirs.mediaId] = {};
    char ourId[sizeof ours.mediaId] = {};
    CopyText(theirId, Text(chunk.mediaId));
    CopyText(ourId, LabelText(m_szOML, zqlabel::Field::MediaID));
    // When either label is missing or cannot be read there is nothing to compare, and the medium
    // passes as one of this home.
    if (m_pDatabase->GetOMLDataInfo(theirId, &theirs) != kDrDbOk ||
        m_pDatabase->GetOMLDataInfo(ourId, &ours) != kDrDbOk)
        return true;
    // Group 3 against group 0 passes, since 0 means unknown; group 3 against group 5 fails. The
    // domain is judged in the same way, and both have to pass.
    bool const sameGroup =
        theirs.mediaGroupId == 0 || ours.mediaGroupId == 0 || theirs.mediaGroupId == ours.mediaGroupId;
    std::string_view const theirDomain = Text(theirs.adminDomainId);
    std::string_view const ourDomain = Text(ours.adminDomainId);
    return sameGroup && (theirDomain.empty() || ourDomain.empty() || theirDomain == ourDomain);
}

bool CDRRestoreUtil::CheckIdsAreOurs(DrReaderMetaData const& record) {
    static constexpr char kFn[] = "CDRRestoreUtil::CheckIdsAreOurs";
    // The size before the loop shows at the end whether this record added a clash, so the log
    // names only records that did.
    size_t const before = m_mapIdClashes.size();
    std::string_view const ourMediaId = LabelText(m_szOML, zqlabel::Field::MediaID);
    auto held = std::make_unique<AFileMetaDataRec>();
    for (DrReaderArchiveInfo const& e : record.aFileList) {
        std::memset(held.get(), 0, sizeof *held);
        // An id the catalogue does not hold cannot clash. A failed lookup is passed over here as
        // well; FillArchiveFileMetada makes the same lookup and stops on the error.
        if (m_pDatabase->GetAFileMetaDataInfo(static_cast<unsigned>(e.aFileId), held.get()) != kDrDbOk) continue;
        uint32_t const id = held->aFileId;
        bool const same = SameArchiveFile(*held, e);
        auto const checked = m_mapHomeChecked.find(id);
        // The label lookups are skipped once this archive file has been accepted on this medium.
        // An entry that differs from the held record never takes this way out, even after earlier
        // ones matched.
        if (same && checked != m_mapHomeChecked.end() && checked->second == ourMediaId) continue;
        auto const chunk = CataloguedChunkOf(id);
        // One archive file spans the media of one media group of one domain only.
        if (!same || (chunk && !OfThisMediumsHome(*chunk)))
            m_mapIdClashes.emplace(id, chunk ? ChunkMediumText(*chunk) : std::string("catalogued before"));
        else
            m_mapHomeChecked[id] = ourMediaId;
    }
    bool const chunkRecord =
        record.metaDataType == DR_READER_ARCHFILE_CHUNK_INFO || record.metaDataType == DR_READER_CHUNK_INFO_PRE_5_0;
    if (chunkRecord && !record.aFileList.empty()) {
        // A chunk is the one already catalogued only when it lies on this very medium: the
        // same chunk id on another medium is another backup's chunk.
        _DrReaderChunkInfo const& ci = record.chunkInfo;
        DrReaderArchiveInfo const& first = record.aFileList.front();
        auto chunk = std::make_unique<ChunkInfoRec>();
        // The key has to be built as FillChunkMetadata stores it: the older type counts by the
        // chunk's own number, the newer ones by the entry's.
        uint32_t const seqNo = record.metaDataType == DR_READER_CHUNK_INFO_PRE_5_0 ? Low(ci.chunkSeqNo)
                                                                                    : static_cast<uint32_t>(first.seqNo);
        if (m_pDatabase->GetChunkData(chunk.get(), Low(ci.chunkId), High(ci.chunkId),
                                      static_cast<uint32_t>(first.aFileId), seqNo) == kDrDbOk) {
            std::string_view const folder =
                m_nMediaType == kDrDiskMediaType ? std::string_view(m_sAccessPath) : std::string_view();
            // All three must be equal. For tape the folder is empty on both sides, because
            // FillChunkMetadata leaves the path blank there.
            bool const sameMedium = Text(chunk->mediaId) == LabelText(m_szOML, zqlabel::Field::MediaID) &&
                                    Text(chunk->barcode) == LabelText(m_szOML, zqlabel::Field::BarCode) &&
                                    Text(chunk->diskAccessPath) == folder;
            if (!sameMedium) {
                // The whole chunk belongs to the other medium, so each archive file in it is
                // noted. An id noted earlier keeps its first text, as emplace does not overwrite.
                std::string const other = ChunkMediumText(*chunk);
                for (DrReaderArchiveInfo const& e : record.aFileList)
                    m_mapIdClashes.emplace(static_cast<uint32_t>(e.aFileId), other);
            }
        }
    }
    if (m_mapIdClashes.size() != before)
        m_log.Debug(kFn, "Chunk ID [H = %d] [L = %ld] or its archive files are another backup's in the catalogue.",
                    static_cast<int>(High(record.chunkInfo.chunkId)), static_cast<long>(Low(record.chunkInfo.chunkId)));
    // One taken id is enough to store nothing more of this medium.
    return m_mapIdClashes.empty();
}

// Closes a complete pass. When the catalogue holds Oracle archive files, its location, and for
// tape the access path, are written to the registry; otherwise nothing is written and the result
// is still true.
bool CDRRestoreUtil::AppendOracleCatalog() {
    static constexpr char kFn[] = "CDRRestoreUtil::AppendOracleCatalog";
    std::vector<unsigned int> ids;
    for (unsigned const appType : kOracleAppTypes) {
        int const rc = m_pDatabase->GetAFilesForAppType(ids, appType);
        // Finding none of a type is an ordinary answer; any other code fails the whole pass.
        if (rc != kDrDbOk && rc != kDrDbNotFound) {
            m_log.Debug(kFn, "Failed to get Oracle [%u] AFiles from Database. Error: [%d]", appType, rc);
            return false;
        }
        // Whether there are any is all that counts, so type 23 is asked for only when type 22 gave
        // none.
        if (!ids.empty()) break;
    }
    if (ids.empty()) {
        m_log.Debug(kFn, "No Oracle AFiles catalogged.");
        return true;
    }
    std::string path;
    m_pDatabase->GetDatabasePath(path);
    if (!SetRegisteryItemValue("sDatabaseLocation", path.c_str())) return false;
    if (m_nMediaType != kDrDiskMediaType && !SetRegisteryItemValue("sAccessPath", m_sAccessPath.c_str())) return false;
    return true;
}

void CDRRestoreUtil::printDRMetaData(DrReaderMetaData* record) {
    static constexpr char kFn[] = "CDRRestoreUtil::printDRMetaData";
    switch (record->metaDataType) {
        case DR_READER_ARCHFILE_INFO: m_log.Debug(kFn, "MetaDataType = DR_READER_ARCHFILE_INFO"); break;
        case DR_READER_ARCHFILE_TRAILER_INFO: m_log.Debug(kFn, "MetaDataType = DR_READER_ARCHFILE_TRAILER_INFO"); break;
        case DR_READER_ARCHFILE_CHUNK_INFO: m_log.Debug(kFn, "MetaDataType = DR_READER_ARCHFILE_CHUNK_INFO"); break;
        case DR_READER_CHUNK_INFO_PRE_5_0: m_log.Debug(kFn, "MetaDataType = DR_READER_CHUNK_INFO_PRE_5_0"); break;
        // Leaves at once, so a chunk header or an unknown type is logged with its number only,
        // without chunk or archive-file lines.
        default: m_log.Debug(kFn, "MetaDataType = [%d]", record->metaDataType); return;
    }
    m_log.Debug(kFn, "Chunk ID [H = %d] [L = %ld]", static_cast<int>(High(record->chunkInfo.chunkId)),
                static_cast<long>(Low(record->chunkInfo.chunkId)));
    m_log.Debug(kFn, "Chunk Sequence number [%ld]", static_cast<long>(record->chunkInfo.chunkSeqNo));
    for (DrReaderArchiveInfo const& e : record->aFileList) {
        m_log.Debug(kFn, "AFile ID [%ld]", static_cast<long>(e.aFileId));
        m_log.Debug(kFn, "Sequence Number [%ld]", static_cast<long>(e.seqNo));
    }
}
