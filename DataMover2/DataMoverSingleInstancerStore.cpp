// The deduplicating mover's stored blocks: a new block goes once into an SFile between a
// start and an end tag, every block stands in the chunk metadata file as a link tag, and
// the archive file's counters and the commit rule follow each block as it leaves the ring.
#include <cstring>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqException.h"
#include "platform/identity/LoggedOnUser.h"

namespace {

// Written into Flags of each SFile index entry below. Verification tests the same bit as
// kEntryValid to tell a block it must read from an entry it merely counts.
constexpr uint32_t kSfileIndexEntryLive = 1;
// The size of a link tag is fixed, so a write that returns another count has failed, and the
// metadata counters can add this constant per block.
constexpr int kLinkTagSize = static_cast<int>(sizeof(SILinkHdrWithTagHdr));
// A stored block's start and end tags.
constexpr uint64_t kBlockFrameBytes = 2 * uint64_t{kTagHeaderSize};

// The database split that holds a primary: the top four bits of its id.
int SplitOf(uint64_t primaryId) { return static_cast<int>(primaryId >> 60); }

}  // namespace

// Asks the store where the next new block will go and keeps the answer in m_nCurSFileNumber and
// m_ullCurSFileOffset. WriteDedupBlock needs both before its first write, since they become the
// block's address. The members change only after the store call succeeds, so a failed call leaves
// no half-set position.
int DataMoverSingleInstancer::StartDataFile() {
    char const* const kName = "DataMoverSingleInstancer::StartDataFile()";
    if (!m_bZQSIDevice) ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Not a deduplicating device.", kName, __LINE__);
    // All bits set means that no position is held. With another number a start is already in
    // force, and a repeated call returns 0 without asking the store again.
    if (m_nCurSFileNumber != ~uint32_t{0}) return 0;
    if (!m_pSIFS) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to start a data file. iRet [%d]", kName, __LINE__, -1);
        return -1;
    }
    unsigned int number = 0;
    unsigned long long offset = 0;
    int const r = m_pSIFS->StartDataFile2(m_uCurEngineId, number, offset);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to start a data file. iRet [%d]", kName, __LINE__, r);
        return -1;
    }
    m_nCurSFileNumber = number;
    m_ullCurSFileOffset = offset;
    return 0;
}

namespace {

// The 96-byte start or end tag of a stored block; a start tag names its block.
_PIPE_LINE_TAG_HEADER MakeBlockTag(uint32_t type, int32_t afId, bool crc, CPrimaryRecord const* block) {
    _PIPE_LINE_TAG_HEADER tag = MakeTagHeader(type, 0, static_cast<uint32_t>(afId));
    if (block) StampBlockIdentity(tag, *block);
    // The checksum goes in last: a field changed after it would no longer match the stored value.
    if (crc) CalcAndStoreCrc32(&tag);
    return tag;
}

}  // namespace

// Shared by the start and end tag writers; name serves the log line alone. A missing store is
// given the result -1, which can't equal the tag size, so it takes the same error path as a short
// write. written may be null and is set only on success.
int DataMoverSingleInstancer::WriteDedupTag(uint32_t type, char const* name, int* written,
                                            CPrimaryRecord const* block) {
    _PIPE_LINE_TAG_HEADER tag = MakeBlockTag(type, m_nCurAfId, m_bCrcOnMedia, block);
    int full = 0;
    int const r = m_pSIFS ? m_pSIFS->WriteToDataFile(reinterpret_cast<char const*>(&tag), kTagHeaderSize, &full) : -1;
    if (r != kTagHeaderSize) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Cannot write [%d] bytes to the data file. iRet [%d]", name, __LINE__,
              kTagHeaderSize, r);
        return -1;
    }
    if (written) *written = kTagHeaderSize;
    return 0;
}

int DataMoverSingleInstancer::WriteDedupStartTag(int* written, CPrimaryRecord const& block) {
    return WriteDedupTag(PL_DM_SI_START, "DataMoverSingleInstancer::WriteDedupStartTag()", written, &block);
}

int DataMoverSingleInstancer::WriteDedupEndTag(int* written) {
    return WriteDedupTag(PL_DM_SI_END, "DataMoverSingleInstancer::WriteDedupEndTag()", written, nullptr);
}

// Writes a new block as start tag, data and end tag, in that order, at the position StartDataFile
// picked. The link tag and the index entry are not written here: OnDedupBlockComplete makes both
// from block->Primary, so the address stored there must be set by then.
int DataMoverSingleInstancer::WriteDedupBlock(SDataBlock* block) {
    char const* const kName = "DataMoverSingleInstancer::WriteDedupBlock()";
    if (!block || block->Type != 1) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Not a deduplicable block.", kName, __LINE__);
        return -1;
    }
    int r = StartDataFile();
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to start a data file. iRet [%d]", kName, __LINE__, r);
        return -1;
    }
    ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p], SFileNumber [%d], Offset [%llu]", kName, __LINE__, block->Index,
          static_cast<void*>(block), static_cast<int>(m_nCurSFileNumber),
          static_cast<unsigned long long>(m_ullCurSFileOffset));
    // The address packs the SFile number into the upper 32 bits and the offset into the lower 32.
    // SFile 3 at offset 4096 gives 0x300001000, which WriteLinkTag and the index entry split the
    // same way. The offset must stay below 4 GiB or it would run into the SFile number. An address
    // that is already set is kept.
    if (block->Primary.objMetaOffset == 0)
        block->Primary.objMetaOffset = (uint64_t{m_nCurSFileNumber} << 32) | m_ullCurSFileOffset;
    // The tag is stamped from block->Primary, so this has to follow the step that fills in the
    // address.
    r = WriteDedupStartTag(nullptr, block->Primary);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Cannot write link start tag. iRet [%d]", kName, __LINE__, r);
        return -1;
    }
    if (block->BytesUsed == 0 || !block->Buffer.Ptr()) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. The block holds no data.", kName, __LINE__);
        return -1;
    }
    int full = 0;
    int const w = m_pSIFS->WriteToDataFile(block->Buffer.Ptr(), static_cast<long>(block->BytesUsed), &full);
    // The sign is tested first because a negative result cast to unsigned would become a large
    // count. A short write fails as well: the sizes recorded later assume the whole block is
    // there.
    if (w < 0 || static_cast<uint32_t>(w) != block->BytesUsed) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Cannot empty scratch buffer to the data file. Size [%d].", kName, __LINE__,
              static_cast<int>(block->BytesUsed));
        // The store's own error becomes the mover's error code, for the data write only; a failed
        // tag write leaves that code alone.
        setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    r = WriteDedupEndTag(nullptr);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Cannot write link end tag. iRet [%d]", kName, __LINE__, r);
        return -1;
    }
    // Giving up the position makes the next block ask for a new one. Without this, StartDataFile
    // would return early and the next block would be given this block's address.
    m_nCurSFileNumber = ~uint32_t{0};
    m_ullCurSFileOffset = 0;
    return 0;
}

// Appends the link tag of one block, new or already known, to the chunk metadata file. Both
// records are dereferenced at once, so neither may be null. They are copied into the tag, and the
// caller's own records are not changed.
int DataMoverSingleInstancer::WriteLinkTag(CPrimaryRecord* primary, CSecondaryRecord* secondary, int* written) {
    char const* const kName = "DataMoverSingleInstancer::WriteLinkTag()";
    uint32_t const sfile = static_cast<uint32_t>(primary->objMetaOffset >> 32);
    uint32_t const offset = static_cast<uint32_t>(primary->objMetaOffset);
    // Checked before the tag is built, so a record outside the format leaves nothing in the
    // metadata file.
    if (!LinkRecordsWithinFormat(*primary, *secondary)) {
        ZQlog(m_pLogDef, 1,
              "%s: [ERROR] Got invalid link params: Id [%llu], ChnkId [%llu], Size [%llu], Tag [%u], SFile [%u:%u] "
              "Sec-Pri Id  [%llu].",
              kName, static_cast<unsigned long long>(primary->id), static_cast<unsigned long long>(primary->chunkId),
              static_cast<unsigned long long>(primary->size), primary->tagHeaderCount, sfile, offset,
              static_cast<unsigned long long>(secondary->primaryId));
        // Recording the chunk as bad depends on this setting. Its outcome changes only the log
        // line; the link fails with -1 either way.
        if (m_ullMarkInaccessibleBad != 0) {
            std::vector<unsigned long long> chunks{primary->chunkId};
            if (StoreBadChunkInfoInDB(nullptr, &chunks, nullptr) == 0)
                ZQlog(m_pLogDef, 1, "%s: Stored bad chunk info in AHDB", kName);
            else
                ZQlog(m_pLogDef, 1, "%s: Failed to store bad chunk info in AHDB", kName);
        }
        return -1;
    }
    // The engine id is part of the link, and 0 counts as none, so the tag is refused rather than
    // written without one.
    if (m_uCurEngineId == 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. No deduplication engine id.", kName, __LINE__);
        return -1;
    }
    SILinkHdrWithTagHdr tag;
    // Every byte the fields below leave alone is 0 on media.
    std::memset(static_cast<void*>(&tag), 0, sizeof tag);
    tag.TagHdr = MakeTagHeader(PL_DM_SI_LINK, sizeof(SILinkHdr), static_cast<uint32_t>(m_nCurAfId));
    tag.Link.Version = SILinkHdr::kVersion;
    tag.Link.EngineId = m_uCurEngineId;
    tag.Link.Primary = *primary;
    tag.Link.Secondary = *secondary;
    // Converts the tag's copy only. OnDedupBlockComplete goes on computing sizes and index fields
    // from the caller's records, which must therefore stay in host order. The checksum follows, so
    // that it is taken after the conversion.
    ConvertByteOrder(&tag.Link);
    if (m_bCrcOnMedia) CalcAndStoreCrc32(&tag.TagHdr);
    int full = 0;
    int const w = m_pSIFS ? m_pSIFS->WriteToMetaData(reinterpret_cast<char const*>(&tag), kLinkTagSize, &full) : -1;
    if (w != kLinkTagSize) {
        ZQlog(m_pLogDef, 1, "%s:%d Failed to write [%d] bytes to the meta data file", kName, __LINE__, kLinkTagSize);
        return -1;
    }
    if (written) *written = kLinkTagSize;
    return 0;
}

// Finishes one block: link tag first, then, for a new block, its index entry, a commit if one is
// due, and the primary counters. A failed step returns -1 at once, so a new block is not counted
// as a primary unless all the steps before it succeeded. A known block needs the link tag and the
// secondary counters, and may also set off a commit.
int DataMoverSingleInstancer::OnDedupBlockComplete(SDataBlock* block, bool fromRing) {
    char const* const kName = "DataMoverSingleInstancer::OnDedupBlockComplete()";
    if (!block || block->State != DATA_BLOCK_STATE_COMPLETE) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. The block is not complete.", kName, __LINE__);
        return -1;
    }
    // Counters and the link's archive file belong to the archive file being written; one
    // the chunk does not know would be charged nowhere.
    CDMArchFileInfo* const af = m_chunkInfo.getArchFilePtrFromMap(m_nCurAfId);
    if (!af) {
        ZQlog(m_pLogDef, 1, "Cannot find information for archive [%d] in the map.", m_nCurAfId);
        return -1;
    }
    ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p], Type [%d], Size [%d] is complete.", kName, __LINE__, block->Index,
          static_cast<void*>(block), block->Type, static_cast<int>(block->BytesUsed));
    int written = 0;
    int r = WriteLinkTag(&block->Primary, &block->Secondary, &written);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to write to meta data file. iRet [%d]", kName, __LINE__, r);
        return -1;
    }
    // The amount is what WriteLinkTag reported, so it has to come after the successful write. A
    // block that did not come from the ring leaves this count alone.
    if (fromRing) m_BytesInMetadataBuf -= written;

    int64_t const streamBytes = static_cast<int64_t>(GetLinkedDataPhysicalSizeHBO(block->Primary));
    // An id of 0x3000000000000005 gives split 3. Four bits keep the index within 0 to 15, so
    // m_splitSizes needs a row for each of those sixteen values.
    int const split = SplitOf(block->Primary.id);
    uint64_t const T = m_ullCommitThreshold;
    // The signature count matters only when the threshold comes from the source. With T at 0 the
    // comparison would hold for every count, which is why both branches below test T before they
    // commit: 0 turns these commits off.
    bool const sigsDue = m_bThresholdFromSource && m_nSignaturesSinceCommit >= T;
    // Exactly kCommitBytesLimit bytes are not yet due; one byte more is.
    bool const bytesDue = m_llNewBytesSinceCommit > kCommitBytesLimit;

    // The data of a known block is already stored, so there is no index entry to add and no
    // primary to commit. Its size goes into column 1 of the split sizes, while new blocks use
    // column 0.
    if (!block->bIsNew) {
        af->m_secondaryObjects += 1;
        af->m_secondaryObjSize += streamBytes;
        af->m_secondaryMetaDataSize += kLinkTagSize;
        af->m_splitSizes[split][1] += streamBytes;
        if (T == 0 || !(sigsDue || bytesDue)) return 0;
        m_nSignaturesSinceCommit = 0;
        if (bytesDue) m_llNewBytesSinceCommit = 0;
        r = FlushAndUpdateDDB();
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: FlushAndCommitPrimaryIds-2 failed. iRet [%d]", kName, __LINE__, r);
            return -1;
        }
        return 0;
    }

    // Describes the block as it lies in the SFile. The verification reads walk these entries, so
    // position and size must match what WriteDedupBlock wrote.
    SSfileContainerIndexEntry entry;
    entry.ArchiveFileOffset = block->ItemAfOffset;
    entry.ObjectNumber = block->Primary.objectNumber;
    entry.SFileOffset = static_cast<uint32_t>(block->Primary.objMetaOffset);
    // Counts the data, its start and end tags, and one more tag header for each of tagHeaderCount.
    // With 96-byte tags, 131072 bytes of data and a count of 2 give 131072 + 192 + 192 = 131456.
    // Verification adds these sizes up to know how many bytes to read in one go.
    entry.SizeOnDisk = block->Primary.size + kBlockFrameBytes + uint64_t{kTagHeaderSize} * block->Primary.tagHeaderCount;
    entry.PrimaryRecordId = block->Primary.id;
    entry.SFileNumber = static_cast<uint32_t>(block->Primary.objMetaOffset >> 32);
    entry.Flags = kSfileIndexEntryLive;
    // A failure here returns before the primary joins the commit list, so a block without an index
    // entry is not put forward for commit.
    if (!m_pSIFS || m_pSIFS->AddSfileContainerIndexEntry(entry) != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Cannot add an index entry into the SFile container index file.", kName,
              __LINE__);
        return -1;
    }
    // Added before the size test below, so the block that fills the list is part of the commit it
    // causes. With T at 100, the hundredth entry triggers the flush and is in the list at that
    // moment.
    if (fromRing) m_vCommitPrimaryData.push_back({block->Primary.id, block->Primary.objMetaOffset});
    if (T != 0 && (sigsDue || m_vCommitAndUpdate.size() >= T || m_vCommitPrimaryData.size() >= T || bytesDue)) {
        if (m_nSignaturesSinceCommit >= T) m_nSignaturesSinceCommit = 0;
        if (bytesDue) m_llNewBytesSinceCommit = 0;
        r = FlushAndUpdateDDB();
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: FlushAndCommitPrimaryIds failed. iRet [%d]", kName, __LINE__, r);
            return -1;
        }
    }
    af->m_primaryObjects += 1;
    af->m_primaryObjSize += streamBytes;
    // A new block costs a link tag in the metadata file plus its two frame tags in the SFile; a
    // known block is charged for the link tag alone.
    af->m_primaryMetaDataSize += kLinkTagSize + static_cast<int64_t>(kBlockFrameBytes);
    af->m_splitSizes[split][0] += streamBytes;
    return 0;
}

// Hands chunk and primary ids to the deduplication database as bad. Either list may be null, and
// ids of 0 are dropped as meaning none. Returns 0 on success or the error of the connection or of
// the marking call.
int DataMoverSingleInstancer::StoreBadChunkInfoInDB(std::vector<unsigned int>*, std::vector<unsigned long long>* chunkIds,
                                                    std::vector<unsigned long long>* primaryIds) {
    char const* const kPrefix = "StoreBadChunkInfoInDB";
    // The chunk ids name their volume's chunks already: the volume list adds nothing here.
    std::vector<uint64_t> chunks, primaries;
    if (chunkIds)
        for (unsigned long long const c : *chunkIds)
            if (c != 0) chunks.push_back(c);
    if (primaryIds)
        for (unsigned long long const p : *primaryIds)
            if (p != 0) primaries.push_back(p);
    // With no id left there is nothing to record, so the database is not even connected.
    if (chunks.empty() && primaries.empty()) return 0;
    // What the mover's error code says stays: the report follows the failure it explains.
    int const code = getErrorCode();
    int rc = ConnectSIDB();
    if (rc == 0) rc = m_pSidbApi->MarkBad(chunks, primaries);
    setErrorCode(code);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot record [%d] chunks and [%d] primaries as bad in the SIDB. Error [%d]", kPrefix,
              static_cast<int>(chunks.size()), static_cast<int>(primaries.size()), rc);
        return rc;
    }
    for (uint64_t const c : chunks)
        ZQlog(m_pLogDef, 1, "%s: Chunk [%llu] is recorded as bad: no backup references its blocks", kPrefix,
              static_cast<unsigned long long>(c));
    for (uint64_t const p : primaries)
        ZQlog(m_pLogDef, 1, "%s: Primary [%llu] is recorded as bad: no backup references it", kPrefix,
              static_cast<unsigned long long>(p));
    return 0;
}

// Records the chunk of the primary file now being read as bad. It returns 0 on every path, so
// callers can't learn from the result whether something was recorded.
int DataMoverSingleInstancer::MarkSfileChunkBad() {
    char const* const kPrefix = "MarkChunkBad";
    if (m_ullMarkInaccessibleBad == 0) return 0;
    unsigned int const mountPathId = 0;
    unsigned int volumeId = 0;
    unsigned long long chunkId = 0;
    // Outside link processing, or without a primary file, chunkId keeps its 0 and the method ends
    // without a record.
    if (m_bProcessingLink && m_pPrimaryFile) {
        volumeId = m_pPrimaryFile->GetVolumeId();
        chunkId = m_pPrimaryFile->GetChunkId();
    }
    if (chunkId == 0) return 0;
    std::vector<unsigned long long> chunks{chunkId};
    StoreBadChunkInfoInDB(nullptr, &chunks, nullptr);
    ZQlog(m_pLogDef, 1, "%s: Stored chunk [%u, %u, %llu] as bad in DB", kPrefix, mountPathId, volumeId, chunkId);
    return 0;
}

// Works out how much of a primary's storage is gone and records that much as bad: the whole chunk
// when its volume or chunk folder is missing, else the single primary. The checks run from the
// outside in, volume, chunk, SFile, because each one makes sense only if the level above it
// exists.
void DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad(void* logonToken, std::string mountPath,
                                                                 CPrimaryRecord primary, bool newFormat) {
    char const* const kPrefix = "CheckAndMarkPrimarySIDBRecordsBad";
    if (m_ullMarkInaccessibleBad == 0) return;
    // After a failed silo retrieval the method ends before looking at folders, so nothing is
    // recorded on account of that failure.
    if (m_pSIFS && m_pSIFS->IsSiloRetrievalFailure()) return;
    std::vector<unsigned int> volumes;
    std::vector<unsigned long long> chunks;
    std::vector<unsigned long long> primaries;
    bool decided = false;
    try {
        // The folder checks run under the given logon. The object lives inside the try block, so
        // it is gone before the database call further down.
        CImpersonator impersonator(logonToken);
        int const volume = SingleInstancer_FS::DoesVolFolderExist(mountPath, primary.volumeId);
        // The existence checks have three answers: -1 could not tell, 0 missing, 1 present. A -1
        // leaves decided false, so a passing access problem does not condemn stored data.
        if (volume == -1) {
            ZQlog(m_pLogDef, 1, "%s: Cannot determine whether the volume folder [%d] exists on mount path [%s]",
                  kPrefix, static_cast<int>(primary.volumeId), mountPath.c_str());
        } else if (volume == 0) {
            ZQlog(m_pLogDef, 1, "%s: Volume folder [%d] is not present in mount path [%s]", kPrefix,
                  static_cast<int>(primary.volumeId), mountPath.c_str());
            chunks.push_back(primary.chunkId);
            decided = true;
        } else {
            int const chunkExists = SingleInstancer_FS::DoesChunkFolderExist(mountPath, primary.volumeId, primary.chunkId);
            int const metaExists =
                SingleInstancer_FS::DoesChunkMetadataExist(mountPath, primary.volumeId, primary.chunkId);
            if (chunkExists == -1 || metaExists == -1) {
                ZQlog(m_pLogDef, 1,
                      "%s: Cannot determine whether the chunk folder [%llu] exists in volume [%d] on mount path [%s]",
                      kPrefix, static_cast<unsigned long long>(primary.chunkId), static_cast<int>(primary.volumeId),
                      mountPath.c_str());
            } else if (chunkExists != 1 || metaExists != 1 || newFormat) {
                ZQlog(m_pLogDef, 1,
                      "%s: Chunk folder [%llu] is not present in volume folder [%d] in the mountpath [%s]. "
                      "chunkExists [%d], metaDataExists [%d], bNewFormat [%s].",
                      kPrefix, static_cast<unsigned long long>(primary.chunkId), static_cast<int>(primary.volumeId),
                      mountPath.c_str(), chunkExists, metaExists, newFormat ? "true" : "false");
                // Records the chunk rather than the one primary, so that the report covers the
                // other blocks of that chunk too.
                chunks.push_back(primary.chunkId);
                decided = true;
            } else {
                // Reached only when the chunk folder and its metadata both exist and newFormat is
                // false. The primary is then looked up by its archive file offset, object number
                // and packed SFile address.
                int const sfileExists = SingleInstancer_FS::DoesPrimaryFileExist(
                    mountPath, primary.volumeId, primary.chunkId, primary.archiveFileOffset, primary.metaOffset,
                    static_cast<int32_t>(primary.objectNumber), primary.objMetaOffset);
                if (sfileExists == -1) {
                    ZQlog(m_pLogDef, 1, "%s: Cannot determine whether the primary file exists or not", kPrefix);
                } else {
                    // The open failed, so the file is expected to be gone.
                    if (sfileExists != 0) zqassert("sFileExists == 0", __FILE__, __func__, __LINE__);
                    ZQlog(m_pLogDef, 1, "%s: SFILE corresponding to primary id [%llu] does not exist", kPrefix,
                          static_cast<unsigned long long>(primary.id));
                    primaries.push_back(primary.id);
                    decided = true;
                }
            }
        }
    } catch (ZqException const& e) {
        ZQlog(m_pLogDef, 1, "%s: Got exception [%s], while checking for presence of volume and chunk folders",
              kPrefix, e.what());
        // An exception means the checks did not finish, so nothing is recorded.
        return;
    }
    if (!decided) return;
    StoreBadChunkInfoInDB(&volumes, &chunks, &primaries);
    ZQlog(m_pLogDef, 1, "%s: Stored bad chunks info in AHDB", kPrefix);
}
