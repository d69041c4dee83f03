// The restore side of the utility: which chunks to read, in which order, and moving the DR
// reader from chunk to chunk (and from volume to volume) while the caller reads.
#include <cstdio>
#include <cstring>
#include <memory>

#include "DR/CDRRestoreUtil.h"
#include "DataMover2/DrReaderMetaData.h"
#include "platform/base/YjFile.h"
#include "platform/crypto/Zqc.h"

namespace {

constexpr char kInitRestoreFn[] = "CDRRestoreUtil::InitializeForRestore";
constexpr char kInitMultiFn[] = "CDRRestoreUtil::InitializeForMultiplexedRestore";
constexpr char kPrintChunksFn[] = "CDRRestoreUtil::printRestoreChunks";
constexpr char kNewChunkFn[] = "CDRRestoreUtil::ReadDataFromNewChunk";
constexpr char kNewChunkVolumeFn[] = "ReadDataFromNewChunk";
constexpr char kFMRestoreFn[] = "InitializeForFMRestore";

// What the reader's object probe reports for a chunk header.
constexpr int kChunkHeaderObject = 2;

// Joins the two halves into one 64-bit number, so that chunks can be compared and sorted with a
// single test.
uint64_t ChunkKey(AFileChunkMapRec const& r) { return DrWords64(r.chunkIdHigh, r.chunkIdLow); }

// Catalogue texts need not be terminated inside their field: copy at most what fits, ended.
template <size_t N, size_t M>
void CopyText(char (&to)[N], char const (&from)[M]) {
    // The limit is the smaller of the two sizes less one, so neither array is overrun. From a
    // char[8] into a char[16] at most 7 characters are copied, even when the source has no NUL.
    size_t const n = strnlen(from, (M < N ? M : N) - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Turns a catalogue chunk record into the reader's form. The target is reset first, so a chunk
// without a hardware key leaves that field empty instead of keeping an earlier chunk's key.
void FillChunkPart(_DrReaderChunkInfo& c, ChunkInfoRec const& r) {
    c = _DrReaderChunkInfo{};
    c.chunkId = static_cast<int64_t>(DrWords64(r.chunkIdHigh, r.chunkIdLow));
    c.chunkHeaderVersion = static_cast<int32_t>(r.chunkHeaderVersion);
    c.chunkHeaderSize = r.chunkHeaderSize;
    c.chunkSeqNo = r.chunkSeqNo;
    c.fileMarker = r.fileMarkNumber;
    c.volumeId = static_cast<int32_t>(r.volumeId);
    c.hasTagHeaderOffset = r.hasTagHeaderOffset != 0;
    c.physicalChunkSize = static_cast<int64_t>(DrWords64(r.physicalSizeHigh, r.physicalSizeLow));
    c.logicalChunkSize = static_cast<int64_t>(DrWords64(r.logicalSizeHigh, r.logicalSizeLow));
    c.scanIncomplete = r.scanIncomplete != 0;
    c.trailerVersion = static_cast<int32_t>(r.trailerVersion);
    c.ardmeshId = static_cast<int32_t>(r.adminDomainIdLow);
    // The trailer size is taken from the record field called reserved, so that field is in use
    // despite its name.
    c.trailerSize = static_cast<int32_t>(r.reserved);
    if (r.hwEncKey[0] != '\0') CopyText(c.hwEncKey, r.hwEncKey);
}

// Combines two sources: the archive file's own record, and the map record that gives sizes and
// offsets within one chunk. Keys are copied only for an encrypted file and stay zeroed otherwise.
void FillArchivePart(DrReaderArchiveInfo& a, AFileMetaDataRec const& r, AFileChunkMapRec const& map) {
    // A plain memset is right only while the struct holds plain data; a member such as std::string
    // would be destroyed by it.
    std::memset(&a, 0, sizeof a);
    a.aFileId = static_cast<int32_t>(r.aFileId);
    a.seqNo = static_cast<int32_t>(r.seqNo);
    a.appId = static_cast<int32_t>(r.appId);
    a.appType = static_cast<int32_t>(r.appType);
    a.backupLevel = static_cast<int32_t>(r.backupLevel);
    a.backupTime = static_cast<int32_t>(r.backupTime);
    a.fileType = static_cast<int32_t>(r.fileType);
    a.subAppType = static_cast<int32_t>(r.subAppType);
    CopyText(a.clientName, r.clientName);
    CopyText(a.aFileName, r.aFileName);
    CopyText(a.tesmarVersion, r.productVersion);
    a.createJobId = static_cast<int64_t>(DrWords64(r.createJobIdHigh, r.createJobIdLow));
    a.copyId = static_cast<int32_t>(r.copyId);
    a.aGroupId = static_cast<int32_t>(r.aGroupId);
    a.physicalSizeInChunk = static_cast<int64_t>(DrWords64(map.physicalSizeHigh, map.physicalSizeLow));
    a.logicalSizeInChunk = static_cast<int64_t>(DrWords64(map.logicalSizeHigh, map.logicalSizeLow));
    a.physicalOffsetForChunk = static_cast<int64_t>(DrWords64(map.physicalOffsetHigh, map.physicalOffsetLow));
    a.logicalOffsetForChunk = static_cast<int64_t>(DrWords64(map.logicalOffsetHigh, map.logicalOffsetLow));
    a.isAFileClosed = r.isAFileClosed != 0;
    a.encryptionType = static_cast<int32_t>(r.encryptionType);
    a.needPassPhrase = static_cast<int32_t>(r.passPhraseType);
    if (r.encryptionType != 0) {
        CopyText(a.dataEncKey, r.dataEncKey);
        CopyText(a.rsaPriKey, r.rsaPriKey);
    }
}

}  // namespace

bool CDRRestoreUtil::InitializeForRestore(char const*) {
    m_log.Debug(kInitRestoreFn, "This function should be implemented in the derived class.");
    return false;
}

// Prepares the restore of one archive file: fetches its chunk list, works out the total size, sets
// up the reader and moves to the first chunk. After true, the caller can go on with ReadData. An
// id of 0 is refused, because m_nAFileId of 0 marks a restore of several files.
bool CDRRestoreUtil::InitializeForRestore(unsigned long aFileId) {
    if (!m_pDatabase || aFileId == 0) return false;
    m_nAFileId = aFileId;
    m_bSingleInstanced = false;
    m_lstRestoreChunks.clear();

    int const rc = m_pDatabase->GetChunksToRestore(static_cast<uint32_t>(aFileId), &m_lstRestoreChunks);
    if (rc != kDrDbOk) {
        m_log.Debug(kInitRestoreFn, "Failed to look up chunk map  for AFileId [%ld]. Error [%d]",
                    static_cast<long>(aFileId), rc);
        return false;
    }
    printRestoreChunks();
    if (m_lstRestoreChunks.empty()) {
        m_log.Debug(kInitRestoreFn, "No chunks found for AFile [%ld]", static_cast<long>(aFileId));
        return false;
    }
    AFileChunkMapRec const& last = m_lstRestoreChunks.back();
    // The end of the last chunk is taken as the file's size, which relies on the list being in
    // offset order. A last chunk at offset 300 with 200 bytes gives 500.
    m_nTotalBytes =
        DrWords64(last.physicalOffsetHigh, last.physicalOffsetLow) + DrWords64(last.physicalSizeHigh, last.physicalSizeLow);
    m_nBytesRestored = 0;

    if (!PrepareFirstChunk(kInitRestoreFn, true)) return false;

    char text[128];
    std::snprintf(text, sizeof text, "Restore of AFileId [%ld] in progress.", static_cast<long>(aFileId));
    m_log.Debug(kInitRestoreFn, "%s", text);
    std::string shown = text;
    DisplayMsg(shown, DrDisplay::kInfo);
    return StandOnFirstChunk();
}

// Prepares one pass over the chunks of several archive files. They must have been added with
// addFileToRestore before, as an empty map is refused. One file without chunks, or one failed
// lookup, stops the whole restore.
bool CDRRestoreUtil::InitializeForMultiplexedRestore() {
    if (!m_pDatabase || m_mapAFileCiphers.empty()) {
        m_log.Debug(kInitMultiFn, "Archive File list to restore not set.");
        return false;
    }
    // The zero tells listChunkArchiveFiles to find out for each chunk which of the files lie in
    // it.
    m_nAFileId = 0;
    m_bSingleInstanced = false;
    m_lstRestoreChunks.clear();

    for (auto const& [aFileId, cipher] : m_mapAFileCiphers) {
        std::list<AFileChunkMapRec> scratch;
        int const rc = m_pDatabase->GetChunksToRestore(static_cast<uint32_t>(aFileId), &scratch);
        if (rc != kDrDbOk) {
            m_log.Debug(kInitMultiFn, "Failed to look up chunk map  for AFileId [%ld]. Error [%d]",
                        static_cast<long>(aFileId), rc);
            return false;
        }
        if (scratch.empty()) {
            m_log.Debug(kInitMultiFn, "No chunks found for AFile [%ld]", static_cast<long>(aFileId));
            return false;
        }
        // Each chunk once, in key order, kept by the lowest-numbered archive file that has it.
        for (AFileChunkMapRec const& rec : scratch) {
            // Insertion keeps the list sorted and free of duplicates. If file 5 has chunks 10 and
            // 12 and file 7 has 11 and 12, the list becomes 10, 11, 12, with chunk 12 held by the
            // record of file 5.
            uint64_t const key = ChunkKey(rec);
            auto at = m_lstRestoreChunks.begin();
            while (at != m_lstRestoreChunks.end() && ChunkKey(*at) < key) ++at;
            if (at != m_lstRestoreChunks.end() && ChunkKey(*at) == key) continue;
            m_lstRestoreChunks.insert(at, rec);
        }
    }
    printRestoreChunks();

    if (!PrepareFirstChunk(kInitMultiFn, false)) return false;

    std::string shown = "Restore of multiple AFiles in progress.";
    m_log.Debug(kInitMultiFn, "%s", shown.c_str());
    DisplayMsg(shown, DrDisplay::kInfo);
    return StandOnFirstChunk();
}

// Sets block size, access path, media type and reader from the catalogue's data on the first
// chunk. The list must not be empty, which both callers check. The chunk stays in the list;
// ReadDataFromNewChunk takes it off later. The logMediaChange argument affects only a log line.
bool CDRRestoreUtil::PrepareFirstChunk(char const* function, bool logMediaChange) {
    AFileChunkMapRec const head = m_lstRestoreChunks.front();
    m_nBlockSize = static_cast<int32_t>(head.volumeBlockSizeKB);
    auto chunk = std::make_unique<ChunkInfoRec>();
    std::memset(chunk.get(), 0, sizeof(ChunkInfoRec));
    int const rc = m_pDatabase->GetChunkData(chunk.get(), head.chunkIdLow, head.chunkIdHigh, head.aFileId, head.seqNo);
    if (rc != kDrDbOk) {
        m_log.Debug(function, "Failed to determine Access path. Failed to get chunk info. Error: [%d]", rc);
        return false;
    }

    std::string const diskPath = FieldText(chunk->diskAccessPath);
    int mediaType = kDrTapeMediaType;
    // A disk path in the chunk's record is what makes it a disk chunk. Without one it is treated
    // as tape, and m_sAccessPath keeps the value it had before the call.
    if (!diskPath.empty()) {
        mediaType = kDrDiskMediaType;
        m_sAccessPath = diskPath;
        if (m_sAccessPath.back() != '/') m_sAccessPath += '/';
        bool marker = false;
        // If the marker file cannot be looked up, it counts as absent. The flag is only ever
        // raised here; the two initialise methods lower it before each restore.
        if (CYjPath::Exists((m_sAccessPath + kSingleInstanceMarker).c_str(), marker).IsError()) marker = false;
        if (marker) m_bSingleInstanced = true;
    }
    // A reader set up for the other kind of media cannot be kept. It is destroyed here, and the
    // InitializeDrReader call at the end builds it again for the new type.
    if (mediaType != m_nMediaType && m_bDrReaderInitialized) {
        if (logMediaChange)
            m_log.Debug(function, "Media type changed from %d to %d => Re-initialize DrReader.", m_nMediaType,
                        mediaType);
        m_drReader.Destroy();
        m_bDrReaderInitialized = false;
    }
    m_nMediaType = mediaType;

    m_log.Debug(function, "Access path for the first chunk is %s.", m_sAccessPath.c_str());
    // Only tape can get here with an empty path, since a disk chunk has just supplied one.
    if (m_sAccessPath.empty()) {
        m_log.Debug(function, "No Access path specified.");
        return false;
    }
    if (isStopOperation()) return false;
    if (!checkAndPrepareForEncryptedData()) return false;
    m_nAMId = static_cast<int32_t>(chunk->adminDomainIdLow);
    return InitializeDrReader();
}

// Moves to the first chunk. ReadDataFromNewChunk also returns true when the list is empty, so
// chunkReady has to be tested as well.
bool CDRRestoreUtil::StandOnFirstChunk() {
    if (isStopOperation()) return false;
    bool chunkReady = false;
    return ReadDataFromNewChunk(chunkReady) && chunkReady;
}

// Starts a restore without chunk data from the catalogue. The block size comes from the label on
// the medium, so readOML must succeed before the reader is set up; the first chunk is then found
// by searching the medium for a chunk header.
bool CDRRestoreUtil::InitializeForFMRestore(unsigned long aFileId) {
    m_nAFileId = aFileId;
    if (!readOML()) {
        m_log.debug(0, kFMRestoreFn, "Failed read OML and determine chunk size.");
        return false;
    }
    if (!InitializeDrReader()) return false;
    bool chunkReady = false;
    return ReadDataForNewFMChunk(chunkReady) && chunkReady;
}

// Enters the file without a cipher. InitializeForMultiplexedRestore goes through these entries, so
// the files have to be added before it is called.
void CDRRestoreUtil::addFileToRestore(unsigned long aFileId) { m_mapAFileCiphers[aFileId] = nullptr; }

void CDRRestoreUtil::SetRestoreFileNames(bool flag, std::string text) {
    m_bRestoreFileNames = flag;
    m_sRestoreFileNames = std::move(text);
}

// The map owns its ciphers, so they are deleted here before the entries go. Deleting a null entry
// does nothing.
void CDRRestoreUtil::clearAllMaps() {
    for (auto& [id, cipher] : m_mapAFileCiphers) delete cipher;
    m_mapAFileCiphers.clear();
}

void CDRRestoreUtil::printRestoreChunks() {
    m_log.Debug(kPrintChunksFn, "Info from chunk map of chunks being restored for aFile id [%ld]",
                static_cast<long>(m_nAFileId));
    for (AFileChunkMapRec const& r : m_lstRestoreChunks)
        m_log.Debug(kPrintChunksFn, "AFileID=[%ld], ChunkId_h=[%ld], ChunkID_l=[%ld], ChunkSeqNum=[%ld]",
                    static_cast<long>(r.aFileId), static_cast<long>(r.chunkIdHigh), static_cast<long>(r.chunkIdLow),
                    static_cast<long>(r.seqNo));
}

// Gives the caller the next piece of data and moves on to further chunks by itself. True with
// moreData set means that data was delivered; true with moreData clear means that the restore has
// reached its end; false is an error or a stop.
bool CDRRestoreUtil::ReadData(char* buffer, int size, unsigned long& bytesRead, unsigned long& extra,
                              bool& moreData) {
    if (!buffer || size == 0) return false;
    // A new chunk repeats the step; a loop, so that a run of chunks never deepens the stack.
    for (;;) {
        if (!ReadDataFromCurrentChunk(buffer, bytesRead, extra, moreData)) return false;
        m_nBytesRestored += bytesRead;
        // A total of 0 shows as 0 percent instead of dividing by zero. With 250 of 1000 bytes
        // restored, the text reads 250/1000Byte(25.00%).
        float const percent = m_nTotalBytes == 0 ? 0.0f
                                                 : static_cast<float>(m_nBytesRestored) /
                                                       static_cast<float>(m_nTotalBytes) * 100.0f;
        std::snprintf(m_szProgress, sizeof m_szProgress, "%lld/%lldByte(%1.2f%%)",
                      static_cast<long long>(m_nBytesRestored), static_cast<long long>(m_nTotalBytes),
                      static_cast<double>(percent));
        // From here on the current chunk has no more data. The move below reuses moreData to say
        // whether another chunk is ready: if so the loop reads from it, if not the restore is
        // finished.
        if (moreData) return true;
        // A file id or a list of files means that the chunks come from the catalogue; with
        // neither, the next chunk is searched for on the medium.
        bool const moved = (m_nAFileId != 0 || !m_mapAFileCiphers.empty()) ? ReadDataFromNewChunk(moreData)
                                                                             : ReadDataForNewFMChunk(moreData);
        if (!moved) return false;
        if (!moreData) return true;
    }
}

// This default reads nothing and leaves its arguments as they came. A version that does read has
// to set bytesRead and moreData on each call, because ReadData adds up the one and branches on the
// other.
bool CDRRestoreUtil::ReadDataFromCurrentChunk(char*, unsigned long&, unsigned long&, bool&) { return true; }

// Points the reader at the chunk at the head of the list. The result and chunkReady say different
// things: true with chunkReady false means that no chunks are left, which is a normal end. The
// steps run in order: chunk data, its archive files, the right volume, and only then the reader's
// chunk information.
bool CDRRestoreUtil::ReadDataFromNewChunk(bool& chunkReady) {
    chunkReady = false;
    if (m_lstRestoreChunks.empty()) {
        m_log.Debug(kNewChunkFn, "No More chunks to restore.");
        return true;
    }
    if (isStopOperation()) return false;

    AFileChunkMapRec const head = m_lstRestoreChunks.front();
    auto chunk = std::make_unique<ChunkInfoRec>();
    std::memset(chunk.get(), 0, sizeof(ChunkInfoRec));
    int rc = m_pDatabase ? m_pDatabase->GetChunkData(chunk.get(), head.chunkIdLow, head.chunkIdHigh, head.aFileId,
                                                     head.seqNo)
                         : kDrDbMissingArgument;
    if (rc != kDrDbOk) {
        m_log.Debug(kNewChunkFn, "Failed to get chunk info. Error: [%d]", rc);
        return false;
    }
    auto md = std::make_unique<DrReaderMetaData>();
    md->metaDataType = 0;
    FillChunkPart(md->chunkInfo, *chunk);

    if (!listChunkArchiveFiles(head, *chunk, *md)) return false;
    // An unencrypted single restore needs no cipher kept between chunks.
    if (m_nAFileId != 0 && !md->aFileList.empty() && md->aFileList.back().encryptionType == 0) clearAllMaps();
    if (isStopOperation()) return false;

    if (!moveToChunkVolume(head, *chunk)) return false;
    if (m_drReader.SetRestoreChunkInformation(*md) != 0) return false;
    // Removed only once the reader has accepted it. After a failure the chunk is still at the
    // head, so a further call starts with the same one.
    m_lstRestoreChunks.pop_front();
    chunkReady = true;
    return true;
}

// Fills md.aFileList with the archive files to be read from this chunk. In a single restore the
// chunk came from that file's own list, so the file is taken without a test. In a restore of
// several files each one's chunk map is searched, and files without this chunk are skipped.
bool CDRRestoreUtil::listChunkArchiveFiles(AFileChunkMapRec const& head, ChunkInfoRec const& chunk,
                                           DrReaderMetaData& md) {
    if (m_mapAFileCiphers.empty()) {
        if (m_nAFileId == 0)
            m_log.Debug(kNewChunkFn, "No achive File selected to restore.");
        else
            m_mapAFileCiphers[m_nAFileId] = nullptr;
    }
    auto aFile = std::make_unique<AFileMetaDataRec>();
    for (auto const& [aFileId, cipher] : m_mapAFileCiphers) {
        if (m_nAFileId == 0) {
            std::list<AFileChunkMapRec> maps;
            int const rc = m_pDatabase->GetChunksToRestore(static_cast<uint32_t>(aFileId), &maps);
            if (rc != kDrDbOk) {
                m_log.Debug(kNewChunkFn, "Failed to look up chunk map  for AFileId [%ld]. Error [%d]",
                            static_cast<long>(aFileId), rc);
                return false;
            }
            bool present = false;
            // Both halves of the id must agree, as the low half alone can be the same in two
            // different chunks.
            for (AFileChunkMapRec const& m : maps)
                if (m.chunkIdHigh == chunk.chunkIdHigh && m.chunkIdLow == chunk.chunkIdLow) present = true;
            m_log.Debug(kNewChunkFn,
                        present ? "AFileId [%ld] present in chunk [h=%d..l=%d]"
                                : "AFileId [%ld] not present in chunk [h=%d..l=%d]",
                        static_cast<long>(aFileId), static_cast<int>(chunk.chunkIdHigh),
                        static_cast<int>(chunk.chunkIdLow));
            if (!present) continue;
        }
        // One record serves all the files in the loop, so it is cleared each time to keep fields
        // of the previous file out of the next.
        std::memset(aFile.get(), 0, sizeof(AFileMetaDataRec));
        int const rc = m_pDatabase->GetAFileMetaDataInfo(static_cast<uint32_t>(aFileId), aFile.get());
        if (rc != kDrDbOk) {
            m_log.Debug(kNewChunkFn, "Failed to get AFile [%ld] info. Error: [%d]", static_cast<long>(aFileId), rc);
            return false;
        }
        FillArchivePart(md.aFileList.emplace_back(), *aFile, head);
    }
    return true;
}

// Makes sure that the volume holding the chunk is mounted and that the reader is set to it. If the
// volume is the current one and the media type is unchanged, the reader is left as it is.
// Otherwise the new volume must pass isCataloguedMedium before it is used.
bool CDRRestoreUtil::moveToChunkVolume(AFileChunkMapRec const& head, ChunkInfoRec const& chunk) {
    std::string const diskPath = FieldText(chunk.diskAccessPath);
    int const mediaType = diskPath.empty() ? kDrTapeMediaType : kDrDiskMediaType;
    // Only disk changes the access path. A tape chunk keeps the path in use, as its record names a
    // barcode and no path.
    if (mediaType == kDrDiskMediaType) m_sAccessPath = diskPath;
    if (mediaType != m_nMediaType && m_bDrReaderInitialized) {
        m_log.Debug(kNewChunkFn, "Media type changed from %d to %d => Re-initialize DrReader.", m_nMediaType,
                    mediaType);
        m_drReader.Destroy();
        m_bDrReaderInitialized = false;
        m_nMediaType = mediaType;
        if (!InitializeDrReader()) return false;
    }
    // Also covers a change of type when no reader was set up yet. The type must be right before
    // isCataloguedMedium runs, which uses it to choose between disk and tape.
    m_nMediaType = mediaType;
    m_log.Debug(kNewChunkFn, "Access path for the new chunk is %s.", m_sAccessPath.c_str());

    // A disk volume is its mount path, which the file system tells apart by case; a barcode
    // is not.
    std::string const volume = mediaType == kDrDiskMediaType ? diskPath : FieldText(chunk.barcode);
    bool const sameVolume = mediaType == kDrDiskMediaType ? volume == m_sBarCode
                                                          : stricmp(volume.c_str(), m_sBarCode.c_str()) == 0;
    if (!sameVolume) {
        char text[320];
        // The volume name is cut to 255 characters. With the 61 fixed characters and the NUL that
        // makes 317 bytes, which fits the 320 of the buffer; a longer text needs a larger one.
        std::snprintf(text, sizeof text, "Insert volume with BarCode %.255s and then press ENTER to continue.",
                      volume.c_str());
        m_log.debug(0, kNewChunkVolumeFn, "%s", text);
        // Only a tape needs somebody to change it, so only then is the message shown as a request.
        // A false answer ends the move with the old volume still recorded.
        if (mediaType != kDrDiskMediaType) {
            std::string shown = text;
            if (!DisplayMsg(shown, DrDisplay::kRequest)) return false;
        }
        if (!isCataloguedMedium(chunk)) return false;
        if (mediaType == kDrDiskMediaType) m_drReader.SetAccessPath(volume.c_str());
        // Recorded only after the check has passed. A refused volume is thus not taken for the
        // current one, and the next attempt asks and checks again.
        m_sBarCode = volume;
        // Has to come after the check, whose label reads leave their own size in m_nBlockSize. The
        // catalogue's size for this chunk is put back and given to the reader before the media is
        // initialised.
        m_nBlockSize = static_cast<int32_t>(head.volumeBlockSizeKB);
        m_drReader.SetReadBlockSize(m_nBlockSize);
        if (m_drReader.InitRestoreMedia(m_nAMId) != 0) return false;
        m_log.debug(0, kNewChunkVolumeFn, "Continue restore.");
    }
    return true;
}

// Steps through the objects on the medium until the reader reports a chunk header. Reaching the
// end first is no error: the result is true and chunkReady stays false, which ReadData takes as
// the end of the restore.
bool CDRRestoreUtil::ReadDataForNewFMChunk(bool& chunkReady) {
    chunkReady = false;
    int kind = 0;
    for (;;) {
        if (kind == kChunkHeaderObject) {
            chunkReady = true;
            return true;
        }
        // Set to true before each probe, so a probe that leaves it alone ends the search instead
        // of looping forever. The end is tested before the kind, so a header reported together
        // with the end does not count.
        bool end = true;
        if (m_drReader.FindDataTypeAtCurrentPosition(kind, end) != 0) return false;
        if (end) return true;
    }
}

// Writes to status only when m_nRestoreStatus is 1 and otherwise leaves it alone, so the caller
// has to give it a starting value. A null status is allowed.
bool CDRRestoreUtil::RestoreOperation(unsigned long aFileId, int* status) {
    bool const ok = RestoreOperation(aFileId);
    if (status && m_nRestoreStatus == 1) *status = 1;
    return ok;
}

// This default restores nothing and reports failure; the overload with a status passes that result
// on.
bool CDRRestoreUtil::RestoreOperation(unsigned long) { return false; }

// Has the form of a callback with an untyped context. The context must have been a CDRRestoreUtil
// pointer when it was turned into void*, because the cast back checks nothing. A null context is
// ignored.
void CDRRestoreUtil::displayRestoreFileName(std::string& name, void* context) {
    if (!context) return;
    std::string text = "Restore: " + name;
    static_cast<CDRRestoreUtil*>(context)->DisplayMsg(text, DrDisplay::kInfo);
}

// Works like displayRestoreFileName, but passes the text on unchanged and under its own message
// kind, so that the display can tell sizes from names.
void CDRRestoreUtil::displayRestoreFileSize(std::string& text, void* context) {
    if (!context) return;
    static_cast<CDRRestoreUtil*>(context)->DisplayMsg(text, DrDisplay::kFileSize);
}
