// Chunk bookkeeping with the archive manager: adding and validating records, chunk ids,
// rolling records over to the next chunk, the close-chunk and close-archive-file requests
// and taking a chunk for reading.
#include <cstring>
#include <new>

#include "DataMover2/ChunkInfo.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/base/ZqWipe.h"

namespace {

// Returns a new[] copy including the terminating NUL, or null when memory runs out. The caller
// owns it and releases it through FreeText, so the allocation form here and the delete[] there
// have to stay paired.
char* CopyText(std::string const& s) {
    char* p = new (std::nothrow) char[s.size() + 1];
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Releases a text from CopyText and nulls the caller's pointer, so a second call on the same field
// does nothing. With wipe set the text is overwritten first, because the bytes would otherwise
// stay readable in the freed heap block.
void FreeText(char*& p, bool wipe) {
    if (!p) return;
    if (wipe) ZqWipeText(p);
    delete[] p;
    p = nullptr;
}

// Zeroes the object counts and split sizes, which are counted per chunk. Sizes and offsets are
// left alone: CreateNewChunkInfo still needs them to work out the next start offset.
void ZeroChunkBound(CDMArchFileInfo& r) {
    r.m_primaryObjects = r.m_primaryObjSize = r.m_primaryMetaDataSize = 0;
    r.m_secondaryObjects = r.m_secondaryObjSize = r.m_secondaryMetaDataSize = 0;
    std::memset(r.m_splitSizes, 0, sizeof r.m_splitSizes);
}

// The archive file's sizes and offsets in the chunk, as before its first byte in any chunk.
void ZeroChunkPlace(CDMArchFileInfo& r) {
    // Only the place in the chunk goes back to zero. The read start offsets, the restart offset,
    // the chunk sequence number and the close state are not touched; callers that want those reset
    // do it themselves.
    r.m_physicalSizeInChunk = r.m_logicalSizeInChunk = r.m_uncompressedSizeInChunk = 0;
    r.m_physicalStartOffset = r.m_logicalStartOffset = 0;
    r.m_currentPhysicalOffset = r.m_currentLogicalOffset = 0;
}

// The token is a fixed-size field, so strnlen bounds the copy even when no NUL is in it. A null
// context gives an empty text, which the callers treat as having no token to compare.
std::string TokenOf(_JobContext const* ctx) {
    return ctx ? std::string(ctx->jobToken, strnlen(ctx->jobToken, sizeof ctx->jobToken)) : std::string();
}

// The sizes, counts and flags of one archive file's close-chunk entry.
void FillArchFileCounts(CloseChunkArchFile110Msg_t& e, int id, CDMArchFileInfo const& r) {
    // The id comes from the map key. Start offsets say where this chunk's share begins within the
    // archive file, and sizes say how much of it lies in this chunk, so start plus size is the
    // archive file's length so far.
    e.ullArchFileId = static_cast<uint64_t>(id);
    e.ullChunkSeqNo = static_cast<uint64_t>(r.m_chunkSeqNumber);
    e.ullPhysStartOffset = static_cast<uint64_t>(r.m_physicalStartOffset);
    e.ullLogicalStartOffset = static_cast<uint64_t>(r.m_logicalStartOffset);
    e.ullPhysSize = static_cast<uint64_t>(r.m_physicalSizeInChunk);
    e.ullLogicalSize = static_cast<uint64_t>(r.m_logicalSizeInChunk);
    e.ullUncompressedSize = static_cast<uint64_t>(r.m_uncompressedSizeInChunk);
    e.ullPrimaryObjects = static_cast<uint64_t>(r.m_primaryObjects);
    e.ullPrimaryObjectBytes = static_cast<uint64_t>(r.m_primaryObjSize);
    e.ullPrimaryMetadataBytes = static_cast<uint64_t>(r.m_primaryMetaDataSize);
    e.ullSecondaryObjects = static_cast<uint64_t>(r.m_secondaryObjects);
    e.ullSecondaryObjectBytes = static_cast<uint64_t>(r.m_secondaryObjSize);
    e.ullSecondaryMetadataBytes = static_cast<uint64_t>(r.m_secondaryMetaDataSize);
}

// What an entry holds besides its counts: per-split sizes of a deduplicated chunk, the
// flags, the siloed source volumes and the job token. False (logged) when memory runs out;
// what was allocated stays in the entry for the caller to free.
bool FillArchFileLists(_ZqLogDef* log, CloseChunkArchFile110Msg_t& e, CDMArchFileInfo const& r,
                       CDBConfig const* cfg, int splits, bool laptop) {
    // A null configuration means the chunk is not deduplicated. The entry then keeps its null
    // array and zero count from value-initialisation.
    if (cfg) {
        e.pSubStores = new (std::nothrow) SubStoreInfoMsg_t[static_cast<size_t>(splits)]();
        if (!e.pSubStores && splits > 0) {
            ZQlog(log, 1, "**ERROR** Failed to allocate memory for chunk details.");
            return false;
        }
        // The index stays inside m_splitSizes because GetDedupSplits has already refused a split
        // count above kMaxSplits. In each pair, element 0 holds the primary bytes and element 1
        // the secondary bytes.
        for (int i = 0; i < splits; ++i) {
            e.pSubStores[i].ullPrimaryBytes = static_cast<uint64_t>(r.m_splitSizes[i][0]);
            e.pSubStores[i].ullSecondaryBytes = static_cast<uint64_t>(r.m_splitSizes[i][1]);
            e.pSubStores[i].ullSubStoreId = cfg->GetSplitId(i);
            ZQlog(log, 1, "Split [%d], SubStore [%d], Primary [%llu], Secondary [%llu]", i,
                  static_cast<int>(e.pSubStores[i].ullSubStoreId),
                  static_cast<unsigned long long>(e.pSubStores[i].ullPrimaryBytes),
                  static_cast<unsigned long long>(e.pSubStores[i].ullSecondaryBytes));
        }
        // The count is set once all the elements are filled, so it never covers a half-written
        // array.
        e.uNumSubStoreEntries = static_cast<uint32_t>(splits);
    }
    // Each property is one bit of the sum: a software-compressed record that is also a single data
    // instance gives 0x1 | 0x4 = 0x5. Bit 0x20 is set by either of two sources, the record's own
    // m_isNRS or the same bit in the flags that came with the archive file's details.
    uint64_t flags = 0;
    if (r.m_singleDataInstance) flags |= 0x4;
    if (r.m_zqSingleInstanced) flags |= 0x10;
    if (r.m_zqSIWebStorage) flags |= 0x200;
    if (r.m_softwareCompressed) flags |= 0x1;
    if (r.m_isNRS || (r.m_afileFlags & 0x20)) flags |= 0x20;
    e.ullFlags = flags;
    // Only close state 1 marks this chunk as the archive file's last. State 2, which
    // deleteCommitedArchFilesFromMap looks for, is sent as 0.
    e.ullLastChunk = r.m_closeState == 1 ? 1 : 0;
    if (!r.m_siloSrcVolChunkMap.empty()) {
        // The map holds one chunk per source volume, so its size is exactly the number of elements
        // needed. An empty map leaves the pointer null and the count 0.
        e.pSiloVolumes = new (std::nothrow) SiloVolumeMsg_t[r.m_siloSrcVolChunkMap.size()]();
        if (!e.pSiloVolumes) {
            ZQlog(log, 1, "**ERROR** Failed to allocate memory for chunk details.");
            return false;
        }
        uint32_t k = 0;
        for (auto const& [vol, chunk] : r.m_siloSrcVolChunkMap) {
            e.pSiloVolumes[k].ullSiloSrcVolumeId = static_cast<uint64_t>(vol);
            e.pSiloVolumes[k].ullLastSiloedChunkId = static_cast<uint64_t>(chunk);
            ZQlog(log, 1, "SILO SRC V_%d   <-->   Last completely SILOED CHUNK_%lld.", vol,
                  static_cast<long long>(chunk));
            ++k;
        }
        e.uNumSiloEntries = k;
    }
    e.ullJobId = static_cast<uint64_t>(r.m_jobId);
    // On a cloud laptop client, or for a record without a token, the pointer stays null. Readers
    // of the entry must allow for that, as LogArchFileEntry does.
    if (!r.m_jobToken.empty() && !laptop) {
        if (!(e.pszJobToken = CopyText(r.m_jobToken))) {
            ZQlog(log, 1, "**ERROR** Failed to allocate memory for chunk details.");
            return false;
        }
    }
    return true;
}

// Takes the last-chunk mark and the token from the finished entry and the rest from the record. It
// therefore has to run after FillArchFileLists; before that the line would show 0 and "null"
// whatever the record holds.
void LogArchFileEntry(_ZqLogDef* log, int logLevel, int id, CDMArchFileInfo const& r,
                      CloseChunkArchFile110Msg_t const& e) {
    ZQlog(log, logLevel,
          "[CloseChunkInfo] ArchFileId [%d], JobId [%lld], chunkSeqNumber[%d], PhysicalOffset [%lld], "
          "logicalOffset [%lld], physicalSize [%lld], logicalSize[%lld], uncompSize[%lld], primaryObjects [%d], "
          "primaryObjSize [%lld], primaryMetaDataSize[%lld], secondaryObjects [%d], secondaryObjSize [%lld], "
          "secondaryMetaDataSize[%lld], isSingleDataInstance [%d], isZQSingleInstanced [%d], isZQSIWebStorage "
          "[%d], isSoftwareCompressed [%d], isNRS [%d], isLastChunk [%lu] JobId:[%u] JobToken[%s].",
          id, static_cast<long long>(r.m_jobId), static_cast<int>(r.m_chunkSeqNumber),
          static_cast<long long>(r.m_physicalStartOffset), static_cast<long long>(r.m_logicalStartOffset),
          static_cast<long long>(r.m_physicalSizeInChunk), static_cast<long long>(r.m_logicalSizeInChunk),
          static_cast<long long>(r.m_uncompressedSizeInChunk), static_cast<int>(r.m_primaryObjects),
          static_cast<long long>(r.m_primaryObjSize), static_cast<long long>(r.m_primaryMetaDataSize),
          static_cast<int>(r.m_secondaryObjects), static_cast<long long>(r.m_secondaryObjSize),
          static_cast<long long>(r.m_secondaryMetaDataSize), r.m_singleDataInstance, r.m_zqSingleInstanced,
          r.m_zqSIWebStorage, r.m_softwareCompressed, r.m_isNRS, static_cast<unsigned long>(e.ullLastChunk),
          static_cast<unsigned>(r.m_jobId), e.pszJobToken ? e.pszJobToken : "null");
    ZQlog(log, logLevel,
          "[CloseChunkInfo] ArchFileId [%d], Primary Objects [%d], Size [%llu], Metadata Size [%llu]Secondary "
          "Objects [%d], Size [%llu], Metadata Size [%llu]",
          id, static_cast<int>(r.m_primaryObjects), static_cast<unsigned long long>(r.m_primaryObjSize),
          static_cast<unsigned long long>(r.m_primaryMetaDataSize), static_cast<int>(r.m_secondaryObjects),
          static_cast<unsigned long long>(r.m_secondaryObjSize),
          static_cast<unsigned long long>(r.m_secondaryMetaDataSize));
}

}  // namespace

// The other two overloads end here. The result is true for a duplicate as well, so a caller that
// must know whether its own values were stored has to look at the record.
bool ChunkInfo::addArchFileInfoToMap(CDMArchFileInfo const& rec) {
    // An id already in the map keeps its record; the caller goes on either way.
    auto [it, inserted] = m_archFileMap.emplace(rec.m_archFileId, rec);
    if (inserted) {
        ZQlog(m_log.get(), 2, "Added the arch file info to Map. Archive file id = %d", rec.m_archFileId);
        // The job joins the list only with a record that was really inserted. A refused duplicate
        // leaves the list as it was, even if it carries another job id.
        AddJobIdToList(rec.m_jobId);
    } else {
        ZQlog(m_log.get(), 1, "Archive File Id = %d already exists in Map", rec.m_archFileId);
    }
    printToLog();
    return true;
}

// Builds the record from three sources: the job's parameters, the caller's settings for this
// archive file and the details the archive manager returned. Sizes and offsets stay at their
// defaults until initChunk, HandleEverOpenArchFileSize or the writing itself sets them.
bool ChunkInfo::addArchFileInfoToMap(DMInitParams const& params, DMArchiveFileInit const& afInit,
                                     GetAfileInfoRet_t const& afInfo, int appType, std::string const& clientName) {
    CDMArchFileInfo r;
    r.m_archFileId = afInit.iArchFileId;
    r.m_appId = static_cast<int>(afInfo.ullAppId);
    r.m_createJobId = static_cast<int64_t>(afInfo.ullCreatingJobId);
    r.m_backupLevel = static_cast<int>(afInfo.ullBackupLevel);
    r.m_backupTime = static_cast<int>(afInfo.ullBackupTime);
    r.m_fileType = static_cast<int>(afInfo.ullFileType);
    r.m_archiveFileName = afInfo.sArchFileName;
    r.m_nasObjName = afInfo.sNasObjectName;
    r.m_nasObjVersion = afInfo.ullNasObjectVersion;
    r.m_afileFlags = afInfo.ullFlags;
    r.m_jobId = params.llJobId;
    // Bounded by the field size, because the fixed array may be filled without a terminating NUL.
    r.m_jobToken.assign(params.szJobToken, strnlen(params.szJobToken, sizeof params.szJobToken));
    r.m_isNRS = params.bNRS;
    r.m_checkTagHeaderSeq = afInit.bCheckSequence;
    r.m_usedIndexing = afInit.bUsedIndexing;
    r.m_appType = appType;
    r.m_clientName = clientName;
    // CreateNewChunkInfo raises the sequence number of the records present at that moment. A
    // record that joins after the chunk was created has missed that step, so it gets number 1
    // here; one added earlier is left for the increment.
    if (m_state == kCreated) r.m_chunkSeqNumber = 1;
    return addArchFileInfoToMap(r);
}

// Stores a record with nothing but its id. That is enough for UpdateChunkInfo, which fills in
// sizes and offsets only for ids it finds in the map.
bool ChunkInfo::addArchFileInfoToMap(int const& afId) {
    CDMArchFileInfo r;
    r.m_archFileId = afId;
    return addArchFileInfoToMap(r);
}

// Reads the number behind the second colon: "12:34:5" gives 5, and "12:34:5:9" also gives 5
// because parsing stops at the third colon. A null token, fewer than two colons or no digits there
// give 0, so such a token ranks below any positive attempt.
int ChunkInfo::AttemptNumFromToken(char const* token) {
    if (!token) return 0;
    char buf[128] = {};
    // strncpy adds no NUL when the source fills the space. The zeroed buffer and the one byte held
    // back keep the copy terminated; a token longer than 127 characters is cut.
    std::strncpy(buf, token, sizeof buf - 1);
    char const* first = std::strchr(buf, ':');
    if (!first) return 0;
    char const* second = std::strchr(first + 1, ':');
    if (!second) return 0;
    // Width-limited: an overlong number reads as the largest attempt, never overflows.
    char* end = nullptr;
    long v = std::strtol(second + 1, &end, 10);
    // The clamps matter where long has 64 bits: there "1:2:99999999999" parses in full and would
    // be changed by the cast, so it is held at 2147483647. Where long has 32 bits strtol already
    // stops at that limit.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int>(v);
}

// Returns the token of the first matching record in archive-file id order, or an empty text when
// the job has none. Records of one job can hold tokens of different attempts, since older ones
// with data are kept, so the lowest id decides.
std::string ChunkInfo::getJobTokenRunningJobId(long long jobId) const {
    for (auto const& kv : m_archFileMap)
        if (kv.second.m_jobId == jobId) return kv.second.m_jobToken;
    return {};
}

// Sweeps out what earlier attempts of the current job left in the map. With the current attempt at
// 3, a record of attempt 2 without data is erased, one of attempt 2 with 4096 bytes is kept, and
// one of attempt 4 makes the call fail. Records of other jobs, without a token or with the current
// token are passed over.
bool ChunkInfo::removeInvalidArchFilesFromMap(_JobContext* ctx) {
    std::string const token = TokenOf(ctx);
    // This return also covers a null context, which yields an empty token. Without it the loop
    // would dereference ctx.
    if (token.empty()) return true;
    int const cur = AttemptNumFromToken(token.c_str());
    for (auto it = m_archFileMap.begin(); it != m_archFileMap.end();) {
        CDMArchFileInfo const& r = it->second;
        if (r.m_jobId != ctx->jobId || r.m_jobToken.empty() || r.m_jobToken == token) {
            ++it;
            continue;
        }
        int const theirs = AttemptNumFromToken(r.m_jobToken.c_str());
        // A higher attempt in the map means the caller itself is outdated. The walk stops at once,
        // and records already erased before this one stay erased.
        if (cur < theirs) {
            ZQlog(m_log.get(), 1,
                  "Arch file [AFId - %d] entry for new attempt [Job - %lld][%s][%d] is present in the map. Failing "
                  "current stream [Job - %lld][%s][%d]",
                  r.m_archFileId, static_cast<long long>(r.m_jobId), r.m_jobToken.c_str(), theirs,
                  static_cast<long long>(ctx->jobId), token.c_str(), cur);
            return false;
        }
        // A record with bytes in the current chunk must survive, because the close-chunk request
        // is built from the map and erasing it would drop those bytes from the account. Two
        // different tokens with equal attempt numbers also come here and are treated as old.
        if (r.m_physicalSizeInChunk == 0) {
            ZQlog(m_log.get(), 1,
                  "Removing Arch file [AFId - %d] for old attempt [Job - %lld][Token - %s]. Current stream [Token - "
                  "%s]",
                  r.m_archFileId, static_cast<long long>(r.m_jobId), r.m_jobToken.c_str(), token.c_str());
            // erase returns the next element, so the iterator stays valid. The job list is not
            // touched: the erased record belongs to the same job as the current stream.
            it = m_archFileMap.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Decides whether the stream may use this archive file. On true, stays tells the caller whether a
// usable record is in the map or one has to be added. On false the stream must not go on, and
// stays says nothing useful about the record's validity.
bool ChunkInfo::ValidateArchFileMapEntries(int const& afId, _JobContext* ctx, bool& stays) {
    std::string const token = TokenOf(ctx);
    int64_t const job = ctx ? ctx->jobId : 0;
    CDMArchFileInfo r;
    stays = getArchFileInfoFromMap(afId, r);
    // A different job is a mismatch by itself. Within the same job the tokens must differ and both
    // be present; an empty token on either side is accepted as matching.
    if (stays && (r.m_jobId != job || (!r.m_jobToken.empty() && !token.empty() && r.m_jobToken != token))) {
        ZQlog(m_log.get(), 1,
              "Job Tokens for arch file [AFId - %d] entry [Job - %lld][Token - %s] and current stream [Job - "
              "%lld][Token - %s] don't match.",
              afId, static_cast<long long>(r.m_jobId), r.m_jobToken.c_str(), static_cast<long long>(job),
              token.c_str());
        int const theirs = AttemptNumFromToken(r.m_jobToken.c_str());
        int const mine = AttemptNumFromToken(token.c_str());
        // A higher job id counts as the newer job, so a stream of job 48 meeting a record of job
        // 50 is refused. A null context has job 0 and is refused by any record with a positive job
        // id.
        if (job < r.m_jobId) {
            ZQlog(m_log.get(), 1,
                  "Arch file [AFId - %d] entry is for newer job [Job - %lld]. Failing current stream for job [Job - "
                  "%lld].",
                  afId, static_cast<long long>(r.m_jobId), static_cast<long long>(job));
            // The sweep still runs although this stream fails, so that empty leftovers of its own
            // job are cleared. Its result is ignored because the answer is already false.
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        // Attempt numbers are compared only within one job; across jobs they say nothing about
        // age, and the job ids have settled the order above.
        if (job == r.m_jobId && mine < theirs) {
            ZQlog(m_log.get(), 1,
                  "Arch file [AFId - %d] entry is for new attempt [Token - %s][Atmpt - %d]. Failing current stream "
                  "for old attempt [Token - %s][Atmpt - %d].",
                  afId, r.m_jobToken.c_str(), theirs, token.c_str(), mine);
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        // The record is older than the stream, but its bytes are in the chunk that is still open.
        // Replacing it now would lose them from the close request, so the stream fails until that
        // chunk is closed.
        if (r.m_physicalSizeInChunk != 0) {
            ZQlog(m_log.get(), 1,
                  "Arch file [AFId - %d] chunk for old attempt [Job - %lld][Token - %s] is not closed. "
                  "PhysicalSizeInCurrChunk [%lld]. Failing current stream [Token - %s].",
                  afId, static_cast<long long>(r.m_jobId), r.m_jobToken.c_str(),
                  static_cast<long long>(r.m_physicalSizeInChunk), token.c_str());
            removeInvalidArchFilesFromMap(ctx);
            return false;
        }
        ZQlog(m_log.get(), 1, "Removing Arch file [AFId - %d] for old attempt [Job - %lld][Token - %s].", afId,
              static_cast<long long>(r.m_jobId), r.m_jobToken.c_str());
        // r is a copy, so the log call and the comparisons above do not depend on the record still
        // being in the map. Clearing stays tells the caller to add a new record and also leads
        // into the sweep below.
        deleteArchFileInfoFromMap(afId);
        stays = false;
    }
    // Before a new record is added, the job's other records are checked too: a newer attempt may
    // hold a different archive file in this chunk. When a matching record stays, this sweep is
    // skipped.
    if (!stays) {
        if (!removeInvalidArchFilesFromMap(ctx)) {
            ZQlog(m_log.get(), 1, "Failed to add arch file [%d] entry to map. Invalid Job Token [%s].", afId,
                  token.c_str());
            return false;
        }
    }
    return true;
}

// Takes the archive manager's chunk id and its decision between a new chunk and appending to an
// existing one. It has to run before CreateNewChunkInfo and HandleEverOpenArchFileSize, as both
// act on the reuse flag set here.
bool ChunkInfo::initChunk(int afId, GetNewChunkIdRetDS_t* reply) {
    if (!reply) return false;
    setChunkId(static_cast<long long>(reply->ullChunkId));
    m_reuseExistingChunk = reply->uNewChunk == 0;
    // For a new chunk nothing more is taken from the reply; CreateNewChunkInfo zeroes the totals
    // and rolls the records on.
    if (!m_reuseExistingChunk) return true;
    m_totalPhysicalSize = static_cast<int64_t>(reply->ullPhysSize);
    m_totalLogicalSize = static_cast<int64_t>(reply->ullLogicalSize);
    m_totalUncompressedSize = static_cast<int64_t>(reply->ullUncompressedSize);
    auto it = m_archFileMap.find(afId);
    // The chunk id, reuse flag and totals are already replaced when this fails, so the record must
    // be in the map before the call.
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1, "%s: AfId [%d] not found in the chunk map.", "initChunk", afId);
        return false;
    }
    CDMArchFileInfo& r = it->second;
    // The whole size of the reused chunk is credited to this one archive file. Other records in
    // the map keep the values they had.
    r.m_physicalSizeInChunk = m_totalPhysicalSize;
    r.m_logicalSizeInChunk = m_totalLogicalSize;
    r.m_uncompressedSizeInChunk = m_totalUncompressedSize;
    r.m_physicalStartOffset = static_cast<int64_t>(reply->ullPhysStartOffset);
    r.m_logicalStartOffset = static_cast<int64_t>(reply->ullLogicalStartOffset);
    ZQlog(m_log.get(), 1, "Going to append data for Chunk [%d] starting at Offset [%llu] . Current Phy Size [%llu]",
          static_cast<int>(m_chunkId), static_cast<unsigned long long>(r.m_physicalStartOffset),
          static_cast<unsigned long long>(r.m_physicalSizeInChunk));
    return true;
}

// Rolls the records over to the next chunk. A record at start 1000 with 500 bytes in the finished
// chunk and sequence number 3 becomes start 1500, size 0, number 4. For a reused chunk the records
// and totals stay as initChunk set them, so writing continues behind the existing data.
bool ChunkInfo::CreateNewChunkInfo() {
    // Ids below 1 are refused here only for a cloud laptop client, and before anything is changed,
    // so a failed call leaves records and state as they were.
    if (m_cloudLaptopClient && m_chunkId < 1) {
        ZQlog(m_log.get(), 1, "newChunkId is [%lld]. Failing the stream.", static_cast<long long>(m_chunkId));
        return false;
    }
    if (!m_reuseExistingChunk) {
        m_totalPhysicalSize = m_totalLogicalSize = m_totalUncompressedSize = 0;
        for (auto& kv : m_archFileMap) {
            CDMArchFileInfo& r = kv.second;
            // The start has to move on before the size is zeroed; in the other order the finished
            // chunk's bytes would vanish from the offset. The same holds for the logical pair.
            r.m_physicalStartOffset += r.m_physicalSizeInChunk;
            r.m_physicalSizeInChunk = 0;
            r.m_logicalStartOffset += r.m_logicalSizeInChunk;
            r.m_logicalSizeInChunk = 0;
            r.m_uncompressedSizeInChunk = 0;
            ZeroChunkBound(r);
            // The number rises for each record in the map, including one that had no data in the
            // finished chunk.
            r.m_chunkSeqNumber += 1;
        }
    }
    // From here on, addArchFileInfoToMap gives records built from job parameters sequence number 1
    // instead of waiting for the increment above.
    m_state = kCreated;
    m_chunkHeaderVersion = 3;
    ZQlog(m_log.get(), 2, "Chunk Info state is: CREATED.");
    ZQlog(m_log.get(), 2, "Reset the chunk Info for starting to write to new chunk");
    printToLog();
    return true;
}

// Sets where a forever-open archive file continues: the sizes passed in become its start offsets.
// They replace the old offsets rather than adding to them, and a later CreateNewChunkInfo counts
// on from there. A reused chunk is left alone because initChunk has already taken its offsets from
// the reply.
bool ChunkInfo::HandleEverOpenArchFileSize(int afId, long long physical, long long logical) {
    if (m_reuseExistingChunk) return true;
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1, "%s: **ERROR** archive file id = %d is not found in the chunk map.",
              "ChunkInfo::HandleEverOpenArchFileSize", afId);
        return false;
    }
    // Only both sizes being zero is refused; a single zero is accepted and stored.
    if (physical == 0 && logical == 0) {
        ZQlog(m_log.get(), 1,
              "%s: **ERROR** archive file id = %d both logical and physical size passed in is zero for Forever open "
              "AF.",
              "ChunkInfo::HandleEverOpenArchFileSize", afId);
        return false;
    }
    ZQlog(m_log.get(), 1,
          "%s: Forever open archive file id = %d => Setting PhysicalStartOffsetforCurrChunk =  %lld, "
          "LogicalStartOffsetforCurrChunk =  %lld.",
          "ChunkInfo::HandleEverOpenArchFileSize", afId, physical, logical);
    it->second.m_physicalStartOffset = physical;
    it->second.m_logicalStartOffset = logical;
    return true;
}

// Notes the last siloed chunk of a source volume for the next close-chunk request. A volume keeps
// one value: chunk 7 and then chunk 9 from the same volume leaves 9. Nothing is sent here;
// FillArchFileLists puts the map into the request.
bool ChunkInfo::SISiloSrcVolChunkSwitch(int afId, int volumeId, long long chunkId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1, "%s: **ERROR** archive file id = %d is not found in the chunk map.",
              "ChunkInfo::SISiloSrcVolChunkSwitch", afId);
        return false;
    }
    ZQlog(m_log.get(), 1, "SILO Source CHUNK_%lld from V_%d will be marked SILOED with next CloseChunk.", chunkId,
          volumeId);
    it->second.m_siloSrcVolChunkMap[volumeId] = chunkId;
    return true;
}

// One archive file with physical bytes is enough. Logical sizes are not considered, and an empty
// map gives false.
bool ChunkInfo::CheckWhetherChunkWillBeCommitted() {
    for (auto const& kv : m_archFileMap)
        if (kv.second.m_physicalSizeInChunk > 0) return true;
    ZQlog(m_log.get(), 1,
          "%s : Found that the following chunk Chunk Id [%lld],  ArdmeshId [%d], CopyId[%d], VolumeId [%d], "
          "FileNumber [%d] does not have any data in any of the archive files. So the chunk map trailer will not be "
          "written for this chunk and also no arhive manager update will be done ",
          "ChunkInfo::CheckWhetherChunkWillBeCommitted", static_cast<long long>(m_chunkId),
          static_cast<int>(m_ardmeshId), m_copyId, m_volumeId, m_fileNumber);
    return false;
}

// Builds the complete close-chunk request from the map. The caller has to pass args to
// freeChunkAfileDetails after failure as well as success, since a failed step leaves its
// allocations there. Any earlier value of args is overwritten without being freed.
bool ChunkInfo::fillChunkAfileDetails(CSIDBClientApi* sidb, CloseChunkArgsDS_t*& args, int logLevel,
                                      bool includeEmpty, bool /*last*/) {
    args = new (std::nothrow) CloseChunkArgsDS_t();
    if (!args) {
        ZQlog(m_log.get(), 1, "**ERROR** Failed to allocate memory for close chunk args.");
        return false;
    }
    // Sized for the whole map, so there is room whether or not empty records are included. The
    // entry count stays 0 until the loop ends or fails, so an error before the loop frees the
    // array without visiting entries.
    args->pArchFiles = new (std::nothrow) CloseChunkArchFile110Msg_t[m_archFileMap.size()]();
    if (!args->pArchFiles && !m_archFileMap.empty()) {
        ZQlog(m_log.get(), 1, "**ERROR** Failed to allocate memory for chunk details.");
        return false;
    }
    if (!FillChunkFields(*args)) return false;

    CDBConfig const* cfg = nullptr;
    int splits = 0;
    // Without a store client, cfg stays null and the entries carry no split sizes. With one, the
    // configuration has to stay valid through the loop, where its split ids are read.
    if (sidb && !GetDedupSplits(*sidb, cfg, splits)) return false;

    bool const laptop = [] {
        ZQPlatformInfo pi;
        return pi.IsCloudLaptopClient() == 1;
    }();
    uint64_t count = 0;
    int nonZero = 0;
    for (auto const& [id, r] : m_archFileMap) {
        if (r.m_physicalSizeInChunk != 0) ++nonZero;
        // With sizes 0, 10 and 0 this leaves one entry; with includeEmpty all three are sent,
        // while nonZero is 1 in both cases.
        if (r.m_physicalSizeInChunk == 0 && !includeEmpty) {
            ZQlog(m_log.get(), 2, "Skipping the updation of archive file [%d] as the physical size is zero ", id);
            continue;
        }
        // Indexed by the number of entries taken, not by position in the map, so skipped records
        // leave no gaps.
        CloseChunkArchFile110Msg_t& e = args->pArchFiles[count];
        FillArchFileCounts(e, id, r);
        ++count;  // counted now so that a later failure frees what this entry holds
        if (!FillArchFileLists(m_log.get(), e, r, cfg, splits, laptop)) {
            args->ullNumArchFiles = count;
            return false;
        }
        LogArchFileEntry(m_log.get(), logLevel, id, r, e);
    }
    args->ullNumArchFiles = count;
    ZQlog(m_log.get(), logLevel,
          "[CloseChunkInfo] Current Chunk Info : Chunk Id %lld ArdmeshId [%d], CopyId[%d], VolumeId [%d], FileNumber "
          "[%d], Total No. of ArchFiles in Chunk [%d], No. of ArchFiles with NonZero size [%d],Total amount data size "
          "in the chunk [%lld], HwEncrypted [%s], EncKeySharedOnMedia [%s]",
          static_cast<long long>(m_chunkId), static_cast<int>(m_ardmeshId), m_copyId, m_volumeId, m_fileNumber,
          static_cast<int>(m_archFileMap.size()), nonZero, static_cast<long long>(m_totalPhysicalSize),
          m_hwKeyTextForArchMgr.empty() ? "N" : "Y", m_hwKeySharedOnMedia ? "Y" : "N");
    return true;
}

// Fills what concerns the chunk as a whole. On false a text already copied stays in args and is
// released by freeChunkAfileDetails.
bool ChunkInfo::FillChunkFields(CloseChunkArgsDS_t& args) const {
    args.uRequestType = m_cloudLaptopClient ? 2 : 1;
    args.ullArdmeshId = static_cast<uint64_t>(m_ardmeshId);
    args.ullCopyId = static_cast<uint64_t>(m_copyId);
    args.ullChunkId = static_cast<uint64_t>(m_chunkId);
    args.ullVolumeId = static_cast<uint64_t>(m_volumeId);
    args.ullFileMarkNumber = static_cast<uint64_t>(m_fileNumber);
    args.ullChunkHeaderVersion = static_cast<uint64_t>(m_chunkHeaderVersion);
    args.ullFlags = m_chunkFlags;
    args.ullChunkWriteTime = static_cast<uint64_t>(m_chunkWriteTime);
    // Key and client name go together: if either is missing, neither is sent, and that is no
    // error.
    if (m_hwKeyTextForArchMgr.empty() || m_hwKeyClientName.empty()) return true;
    if (m_hwKeySharedOnMedia) {
        // When the key is shared on the media, the request carries this flag in place of the key
        // text, while the client name is still sent. The flag goes into the request only;
        // m_chunkFlags stays unchanged.
        args.ullFlags |= kCloseFlagKeyOnMedia;
    } else if (!(args.pszDriveKey = CopyText(m_hwKeyTextForArchMgr))) {
        ZQlog(m_log.get(), 1, "**ERROR** Failed to allocate memory for chunk details.");
        return false;
    }
    if (!(args.pszClientName = CopyText(m_hwKeyClientName))) {
        ZQlog(m_log.get(), 1, "**ERROR** Failed to allocate memory for chunk details.");
        return false;
    }
    return true;
}

// Hands out the store's configuration and a split count between 0 and kMaxSplits, the range
// FillArchFileLists relies on when it indexes the split sizes. Failing stops the whole request, so
// a chunk is not reported with part of its split sizes missing.
bool ChunkInfo::GetDedupSplits(CSIDBClientApi& sidb, CDBConfig const*& cfg, int& splits) const {
    cfg = sidb.GetConfig();
    if (!cfg) {
        ZQlog(m_log.get(), 1, "**ERROR** Failed to get the deduplication store configuration for chunk [%lld].",
              static_cast<long long>(m_chunkId));
        return false;
    }
    splits = cfg->GetNumSplits();
    // The records hold 16 split pairs; a store with more cannot be accounted.
    if (splits < 0 || splits > CDMArchFileInfo::kMaxSplits) {
        ZQlog(m_log.get(), 1,
              "**ERROR** The deduplication store reports [%d] splits; at most [%d] can be accounted. Chunk [%lld] "
              "is not committed.",
              splits, CDMArchFileInfo::kMaxSplits, static_cast<long long>(m_chunkId));
        return false;
    }
    return true;
}

// Releases a request in any stage of completion: a null request, a missing entry array and null
// texts are all accepted. The pointer is nulled at the end, so a repeated call has no effect.
void ChunkInfo::freeChunkAfileDetails(CloseChunkArgsDS_t*& args) const {
    if (!args) return;
    if (args->pArchFiles) {
        // The count includes an entry whose filling failed midway. Its unfilled pointers are null,
        // and delete[] on null does nothing.
        for (uint64_t i = 0; i < args->ullNumArchFiles; ++i) {
            CloseChunkArchFile110Msg_t& e = args->pArchFiles[i];
            delete[] e.pSubStores;
            e.pSubStores = nullptr;
            delete[] e.pSiloVolumes;
            e.pSiloVolumes = nullptr;
            FreeText(e.pszJobToken, false);
        }
        delete[] args->pArchFiles;
        args->pArchFiles = nullptr;
    }
    // The drive key is the one text wiped before release. This has to happen before args itself is
    // deleted, as the pointer lives inside it.
    FreeText(args->pszDriveKey, true);
    FreeText(args->pszClientName, false);
    delete args;
    args = nullptr;
}

// Takes start offsets and the last-chunk mark from the reply into existing records. It stops at
// the first unknown archive file, and the elements handled before that keep their new values.
bool ChunkInfo::addArchFileDetailsToMapForAuxcopy(CloseChunkInfoRetDS_t& reply) {
    for (ChunkAfileOffsetEl_t const& el : reply.vecArchFiles) {
        auto it = m_archFileMap.find(static_cast<int>(el.ullArchFileId));
        if (it == m_archFileMap.end()) {
            ZQlog(m_log.get(), 1, "%s : Failed to find the archive File [%d] while updating the archive file info ",
                  "ChunkInfo::addArchFileDetailsToMapForAuxcopy", static_cast<int>(el.ullArchFileId));
            return false;
        }
        it->second.m_physicalStartOffset = static_cast<int64_t>(el.ullPhysStartOffset);
        it->second.m_logicalStartOffset = static_cast<int64_t>(el.ullLogicalStartOffset);
        // State 1 makes the next close-chunk request mark the chunk as the archive file's last.
        // Any other state the record had, including 2, is overwritten.
        it->second.m_closeState = el.ullLastChunk == 1 ? 1 : 0;
    }
    return true;
}

// Marks each record closed, whether or not it had data in this chunk. The close state of the
// archive file is a separate field and is not changed.
bool ChunkInfo::SetChunkClosedOnArchFiles() {
    for (auto& kv : m_archFileMap) {
        kv.second.m_chunkClosed = true;
        if (kv.second.m_physicalSizeInChunk == 0) kv.second.m_siloSrcVolChunkMap.clear();
    }
    return true;
}

// Drops the records whose close state is 2 and keeps those in states 0 and 1, so an archive file
// that is still waiting for its close stays in the map.
bool ChunkInfo::deleteCommitedArchFilesFromMap() {
    for (auto it = m_archFileMap.begin(); it != m_archFileMap.end();) {
        if (it->second.m_closeState != 2) {
            ++it;
            continue;
        }
        // Saved first because erase destroys the record that holds it.
        int64_t const job = it->second.m_jobId;
        it = m_archFileMap.erase(it);
        RemoveJobIdFromList(job);
    }
    printToLog();
    return true;
}

// The records themselves stay; only their sizes, offsets, restart point and close state return to
// zero. Sequence numbers and object counts are kept, whereas ResetChunkInfo zeroes those two and
// leaves the read starts, restart offset and close state.
void ChunkInfo::ClearAllArchiveFileInfoFromMap() {
    for (auto& kv : m_archFileMap) {
        CDMArchFileInfo& r = kv.second;
        ZeroChunkPlace(r);
        r.m_physicalReadStartOffset = r.m_logicalReadStartOffset = 0;
        r.m_restartOffset = 0;
        r.m_closeState = 0;
    }
}

// Reports the archive file's totals, not its share of one chunk. It has to run while the record
// still holds its sizes and offsets, so before ResetChunkInfo or ClearAllArchiveFileInfoFromMap.
// When the id is unknown, args is left untouched.
bool ChunkInfo::fillArchivefileCloseArgs(int const& afId, CloseAfileArgsDS_t& args) {
    CDMArchFileInfo r;
    if (!getArchFileInfoFromMap(afId, r)) {
        ZQlog(m_log.get(), 1, "Failed to get Arch file info for Id = %d from the chunk info", afId);
        return false;
    }
    args.iArdmeshId = static_cast<int32_t>(m_ardmeshId);
    args.iArchGroupId = m_archGroupId;
    args.iArchFileId = afId;
    args.ullLastChunkSeqNo = static_cast<uint64_t>(r.m_chunkSeqNumber);
    args.ullCopyId = static_cast<uint64_t>(m_copyId);
    // Bytes before this chunk plus bytes in it: start 1500 with 200 bytes here gives 1700. The
    // logical size is formed the same way.
    args.ullPhysSize = static_cast<uint64_t>(r.m_physicalStartOffset + r.m_physicalSizeInChunk);
    args.ullLogicalSize = static_cast<uint64_t>(r.m_logicalStartOffset + r.m_logicalSizeInChunk);
    args.bSingleDataInstance = r.m_singleDataInstance;
    args.bZQSingleInstanced = r.m_zqSingleInstanced;
    args.bZQSIWebStorage = r.m_zqSIWebStorage;
    // Application type 13 is reported as indexed whatever the record's own setting says.
    args.bUsedIndexing = r.m_appType == 13 || r.m_usedIndexing;
    return true;
}

// Makes the archive manager's reply the chunk to read. Records the reply does not name keep the
// sizes and offsets of the previous chunk, so being in the map does not show that an archive file
// has data in this one.
bool ChunkInfo::UpdateChunkInfo(GetChunkRetDS_t const& reply) {
    m_chunkId = static_cast<int64_t>(reply.ullChunkId);
    m_volumeId = static_cast<int>(reply.ullVolumeId);
    m_fileNumber = static_cast<int>(reply.ullFileMarkNumber);
    m_chunkHeaderVersion = static_cast<int>(reply.ullChunkHeaderVersion);
    m_totalPhysicalSize = static_cast<int64_t>(reply.ullTotalPhysSize);
    m_totalLogicalSize = static_cast<int64_t>(reply.ullTotalLogicalSize);
    // IsEndOfChunkReached compares the bytes read with the new total, so counts left from the
    // previous chunk would put the end in the wrong place.
    m_physicalBytesRead = m_logicalBytesRead = 0;
    ZQlog(m_log.get(), 1,
          "Got new Chunk Info. ChunkId [%lld], ArdmeshId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_chunkId), static_cast<int>(m_ardmeshId), m_copyId, m_volumeId, m_fileNumber,
          static_cast<int>(reply.vecArchFiles.size()));
    m_chunkArchFileIds.clear();
    for (MMChunkArchFileMsg_t const& m : reply.vecArchFiles) {
        int const id = static_cast<int>(m.ullArchFileId);
        // The id is noted before the lookup, so the list covers archive files of the chunk that
        // have no record in the map.
        m_chunkArchFileIds.push_back(id);
        auto it = m_archFileMap.find(id);
        if (it == m_archFileMap.end()) {
            ZQlog(m_log.get(), 1,
                  "**ERROR** Could not update chunk info for archive file id = %d as this archFile is not found in "
                  "the chunk map.",
                  id);
            // An archive file without a record is passed over and the call still succeeds.
            continue;
        }
        CDMArchFileInfo& r = it->second;
        r.m_physicalSizeInChunk = static_cast<int64_t>(m.ullPhysSize);
        r.m_logicalSizeInChunk = static_cast<int64_t>(m.ullLogicalSize);
        // The current position begins at the start of the archive file's data in this chunk. The
        // read start is kept separately, as reading may have to begin further in.
        r.m_physicalStartOffset = r.m_currentPhysicalOffset = static_cast<int64_t>(m.ullPhysStartOffset);
        r.m_logicalStartOffset = r.m_currentLogicalOffset = static_cast<int64_t>(m.ullLogicalStartOffset);
        r.m_physicalReadStartOffset = static_cast<int64_t>(m.ullPhysReadStartOffset);
        r.m_logicalReadStartOffset = static_cast<int64_t>(m.ullLogicalReadStartOffset);
        r.m_chunkSeqNumber = static_cast<int64_t>(m.ullChunkSeqNo);
        r.m_cloudLaptopAF = (reply.ullFlags & GetChunkRetDS_t::kFlagCloudLaptop) != 0;
        ZQlog(m_log.get(), 1,
              "New Chunk Info: archiveFileId [%d], PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], "
              "PhysicalStartOffset [%lld], LogicalStartOffset [%lld], IsCloudLaptopAF [%d]",
              id, static_cast<long long>(r.m_physicalSizeInChunk), static_cast<long long>(r.m_logicalSizeInChunk),
              static_cast<long long>(r.m_physicalStartOffset), static_cast<long long>(r.m_logicalStartOffset),
              r.m_cloudLaptopAF);
    }
    return true;
}

// Returns the records to their state before a first chunk without removing them. Chunk id, totals
// and state are kept.
bool ChunkInfo::ResetChunkInfo() {
    for (auto& kv : m_archFileMap) {
        CDMArchFileInfo& r = kv.second;
        ZeroChunkPlace(r);
        // From 0, the increment in CreateNewChunkInfo makes the next chunk number 1.
        r.m_chunkSeqNumber = 0;
        ZeroChunkBound(r);
    }
    m_physicalBytesRead = m_logicalBytesRead = 0;
    m_metadataStrings.clear();
    m_chunkArchFileIds.clear();
    return true;
}

// Replaces the whole map with the archive files of one auxiliary-copy source chunk. On failure the
// chunk fields are already the new ones and the map holds the files listed before the rejected
// one.
bool ChunkInfo::addArchFilesToMap(DmAuxCopyOpenChunkArgs const& request, std::list<AuxCopyDataInfo> const& files) {
    // Has to be read before the clear below, after which the map is empty in any case.
    bool const wasEmpty = m_archFileMap.empty();
    m_archFileMap.clear();
    m_chunkId = request.llChunkId;
    m_volumeId = static_cast<int>(request.llVolumeId);
    m_fileNumber = static_cast<int>(request.llFileNumber);
    m_chunkHeaderVersion = static_cast<int>(request.llChunkHeaderVersion);
    m_totalPhysicalSize = request.llChunkPhysicalSize;
    m_totalLogicalSize = request.llChunkLogicalSize;
    m_physicalBytesRead = m_logicalBytesRead = 0;
    ZQlog(m_log.get(), 1,
          "Got new Chunk Info. ChunkId [%lld], ArdmeshId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_chunkId), static_cast<int>(m_ardmeshId), m_copyId, m_volumeId, m_fileNumber,
          static_cast<int>(files.size()));
    for (AuxCopyDataInfo const& f : files) {
        CDMArchFileInfo r;
        r.m_archFileId = static_cast<int>(f.llArchFileId);
        r.m_physicalSizeInChunk = f.llPhysicalSizeInChunk;
        r.m_logicalSizeInChunk = f.llLogicalSizeInChunk;
        r.m_physicalStartOffset = r.m_currentPhysicalOffset = f.llPhysicalStartOffset;
        r.m_logicalStartOffset = r.m_currentLogicalOffset = f.llLogicalStartOffset;
        r.m_physicalReadStartOffset = f.llReadStartOffset;
        r.m_logicalReadStartOffset = f.llLogicalReadStartOffset;
        r.m_chunkSeqNumber = f.llChunkSeqNo;
        // The backup job goes into the creating job's field; m_jobId keeps its default.
        r.m_createJobId = f.iBackupJobId;
        // A read start before the archive file's first byte in the chunk cannot be served from it:
        // with a physical start of 1000, 900 is refused while 1000 and 1200 pass. The test applies
        // only if the map was empty when the call began.
        if (wasEmpty && f.llReadStartOffset < f.llPhysicalStartOffset) {
            ZQlog(m_log.get(), 1,
                  "Failed to insert New Chunk Info: Invalid ReadStartOffset received for Archive FileId [%d]. "
                  "PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], PhysicalStartOffset "
                  "[%lld],LogicalStartOffset [%lld], PhysicalReadStartOffset [%lld],LogicalReadStartOffset [%lld].",
                  r.m_archFileId, static_cast<long long>(r.m_physicalSizeInChunk),
                  static_cast<long long>(r.m_logicalSizeInChunk), static_cast<long long>(r.m_physicalStartOffset),
                  static_cast<long long>(r.m_logicalStartOffset), static_cast<long long>(r.m_physicalReadStartOffset),
                  static_cast<long long>(r.m_logicalReadStartOffset));
            return false;
        }
        // If the list names an archive file twice, the first element wins. The result is true
        // either way, so it is not checked.
        addArchFileInfoToMap(r);
    }
    printToLog();
    return true;
}
