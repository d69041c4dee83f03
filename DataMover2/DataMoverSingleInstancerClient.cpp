// Client-side deduplication: signatures the client's database answered (0x142) and links
// the client sent ready (0x8d), whose references are added asynchronously.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

// Threshold request bits of a client-side answer's flags.
constexpr uint32_t kFlagSetThreshold = 0x100;
// Looked at only after kFlagSetThreshold was found: flags of 0x300 set the threshold and end the
// request, 0x100 sets it and goes on with the signature, and 0x200 alone has no effect.
constexpr uint32_t kFlagThresholdOnly = 0x200;
// Passed to QueryAndInsert when a signature is expected to be in the database already;
// ConfirmCacheDbSignature relies on getting SIDB_ERR_SIGNATURE_UNKNOWN back when it is not.
constexpr int kQueryKnownMode = 2;
// Seconds a full add-reference window waits for its oldest answer; the end of the wait is
// an error, not a retry.
constexpr int kAddRefWaitSec = 3600;
// Bytes of the client's Extra field copied into a commit entry; the rest of the entry's field
// keeps its initial content.
constexpr size_t kCommitExtraBytesCarried = 4;
// Every step of a client-side signature logs under the name of its entry.
constexpr char kSignatureFn[] = "DataMoverSingleInstancer::OnPlFsCLDedupSignature";

// Stream bytes of a block: its data and a tag header per record.
uint64_t BlockStreamBytes(CPrimaryRecord const& p) {
    // A block of 65536 data bytes in 3 records counts 65536 plus three tag headers. The header
    // size is widened first, so the product is computed in 64 bits.
    return p.size + uint64_t{kTagHeaderSize} * p.tagHeaderCount;
}

}  // namespace

// What the steps of one client-side signature share: the client's answer, the archive
// file it belongs to and the block it fills.
struct DataMoverSingleInstancer::SClientSignature {
    // Kept as it arrived, with its numbers in big-endian order. The steps decode what they need,
    // and LoadClientSignatureRecords converts the copies of the records it places in the block.
    SIDBQueryAndInsertSignaturesResponseParam payload;
    uint32_t flags = 0;
    uint32_t kind = 0;
    CDMArchFileInfo* af = nullptr;
    // Points at the mover's current block, which the mover owns. It is null until
    // LoadClientSignatureRecords has run.
    SDataBlock* blk = nullptr;
    uint64_t sigCrc = 0;
    // In 64 bits: a count that wraps in 32 would otherwise match a small block.
    uint64_t expected = 0;
    // This and keyReference are handed to ReadSfileData when a block is read from a sealed store.
    // AccountClientSignatureBlock then uses them to decide whether a key must be cloned, and
    // which.
    bool encrypted = false;
    uint32_t keyReference = 0;
};

// Takes one signature answer through fixed steps: prepare a block, load the records, check the
// answer against the data received, stamp a new primary, write and complete the block, account for
// it. True means handled, including a request that carried nothing but a threshold; false means
// that the signature failed.
bool DataMoverSingleInstancer::OnPlFsCLDedupSignature(char const* data, uint32_t afId, bool&) {
    if (!m_bZQSIDevice && !zqassert("m_bZQSIDevice", __FILE__, __func__, __LINE__)) return false;
    if (!data) return false;
    SClientSignature sig;
    // data must point at a whole payload, as no length comes with it. Copying it out also avoids
    // any demand on its alignment.
    std::memcpy(&sig.payload, data, sizeof sig.payload);
    ++m_nSignaturesSinceCommit;
    sig.flags = zqbe::FromBE(sig.payload.uFlags);
    if ((sig.flags & kFlagSetThreshold) && TakeClientSignatureThreshold(sig)) return true;

    if (!PrepareClientSignatureBlock(sig, afId)) return false;
    LoadClientSignatureRecords(sig);
    if (!CheckClientSignatureAnswer(sig, afId)) return false;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord& p = blk.Primary;
    CSecondaryRecord& s = blk.Secondary;
    // bIsNew may differ here from what the client sent: the check above clears it for a cache
    // answer and sets it for a block read from a sealed store.
    if (blk.bIsNew && !StampNewClientPrimary(sig, afId)) return false;
    // Must follow the stamping, which replaces both offsets in a new primary. Copied earlier, the
    // secondary would carry the client's values.
    s.archiveFileOffset = p.archiveFileOffset;
    s.objMetaOffset = p.objMetaOffset;
    s.reserved2 = 0;
    blk.ItemAfOffset = m_ullItemAfOffset;

    if (!CompleteClientSignatureBlock(sig)) return false;
    if (!AccountClientSignatureBlock(sig, afId)) return false;
    // Empties the block for its next use. Bytes left in it would make a later signature that comes
    // without data fail its check.
    blk.BytesUsed = 0;
    blk.Type = 0;
    return true;
}

// Takes over the commit threshold the client asks for. True tells the caller that the request held
// nothing else and that no block must be touched.
bool DataMoverSingleInstancer::TakeClientSignatureThreshold(SClientSignature const& sig) {
    char const* const fn = kSignatureFn;
    uint32_t const threshold = zqbe::FromBE(sig.payload.uSignatureThreshold);
    // A cloud store commits only when its chunk closes.
    if (threshold != 0 && !m_bCloud && threshold != m_ullCommitThreshold) {
        m_ullCommitThreshold = threshold;
        m_bThresholdFromSource = true;
        ZQlog(m_pLogDef, 1, "%s Source uses cacheDB and requested to set SIDB Signature threshold to  %u.", fn,
              threshold);
    }
    // Checked even when the threshold was not taken over, because it was 0, unchanged or meant for
    // a cloud store: such a request still carries no signature to process.
    if (sig.flags & kFlagThresholdOnly) {
        ZQlog(m_pLogDef, 1, "%s As this request for only setting threshold, returning here....", fn);
        return true;
    }
    return false;
}

// Leaves a current block to work on, an empty query-and-insert queue and a database connection,
// all of which the later steps count on.
bool DataMoverSingleInstancer::PrepareClientSignatureBlock(SClientSignature& sig, uint32_t afId) {
    char const* const fn = kSignatureFn;
    // Checked first, so an unknown archive file is refused before any block is submitted or
    // allocated.
    sig.af = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(afId));
    if (!sig.af) {
        ZQlog(m_pLogDef, 1, "ERROR: %s failed to get the afile info for file id = %d", fn, static_cast<int>(afId));
        return false;
    }
    // A type 0 block holds data outside deduplication. It is submitted on its own so that it does
    // not mix with the block this signature describes.
    if (m_pCurBlk && m_pCurBlk->Type == 0) {
        if (int const rc = SubmitDataBlock(); rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Unable to submit data block. iRet [%d]", fn, __LINE__, rc);
            return false;
        }
    }
    // A signature for data already stored arrives without any bytes, so there may be no block yet.
    // An empty one of type 1 is allocated to carry its records.
    if (!m_pCurBlk) {
        if (int const rc = AllocDataBlock(1, __LINE__); rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Unable to allocate data block. iRet [%d]", fn, __LINE__, rc);
            return false;
        }
    }
    // From here the block is handled here alone, outside the query-and-insert queue.
    if (int const rc = WaitAndProcessAllBlocks(); rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to wait for all the blocks. iRet [%d]", fn, __LINE__, rc);
        return false;
    }
    if (int const rc = ConnectSIDB(); rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        ZQlog(m_pLogDef, 1, "ERROR: %s ConnectSIDB failed", fn);
        return false;
    }
    return true;
}

// Needs the current block that PrepareClientSignatureBlock guarantees. The records are converted
// to host order before the checksum and the expected size are derived from them.
void DataMoverSingleInstancer::LoadClientSignatureRecords(SClientSignature& sig) {
    sig.blk = m_pCurBlk;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord& p = blk.Primary;
    CSecondaryRecord& s = blk.Secondary;
    p = sig.payload.Primary;
    s = sig.payload.Secondary;
    // Testing against zero gives the same result in either byte order, so this field needs no
    // conversion.
    blk.bIsNew = sig.payload.bInserted != 0;
    ConvertToHostByteOrder(&p);
    ConvertToHostByteOrder(&s);
    sig.sigCrc = SignatureCrc64(p);
    // A primary that came without a metaOffset gets the signature's checksum in its place; a value
    // the client did send is kept.
    if (p.metaOffset == 0) p.metaOffset = sig.sigCrc;
    sig.expected = BlockStreamBytes(p);
    sig.kind = sig.flags & kAnswerKindMask;
}

// Cache and sealed-store answers have their own checks, which may also change the block. What
// remains are plain answers, where the number of bytes received must fit what the client's
// database said.
bool DataMoverSingleInstancer::CheckClientSignatureAnswer(SClientSignature& sig, uint32_t afId) {
    char const* const fn = kSignatureFn;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord const& p = blk.Primary;
    if (sig.kind == kAnswerKindCacheDb) return ConfirmCacheDbSignature(sig);
    if (sig.kind == kAnswerKindSealedStore) return CloneSealedStoreBlock(sig, afId);
    // A known block must have come without data. A new one must have come whole: if 1000 bytes are
    // expected, 999 or 1001 are refused, as either would store a block that does not match its
    // signature.
    if (!blk.bIsNew ? blk.BytesUsed != 0 : blk.BytesUsed != sig.expected) {
        ZQlog(m_pLogDef, 1,
              !blk.bIsNew ? "%s [ERROR] found data for primay not iserted [P-ID - %llu] ][Primary size %llu] [Tags - "
                            "%u] [exp - %llu] , [Cur block size - %u]"
                          : "%s [ERROR] Signature size mismatch [P-ID - %llu] ][Primary size %llu] [Tags - %u] [exp - "
                            "%llu] , [Cur block size - %u]",
              fn, static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(p.size), p.tagHeaderCount,
              static_cast<unsigned long long>(sig.expected), blk.BytesUsed);
        return false;
    }
    return true;
}

// The client found this signature in its own cache and sent no data. The store's database has to
// confirm it, since a reference to a block it does not know would lead nowhere.
bool DataMoverSingleInstancer::ConfirmCacheDbSignature(SClientSignature& sig) {
    char const* const fn = kSignatureFn;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord& p = blk.Primary;
    CSecondaryRecord& s = blk.Secondary;
    if (blk.BytesUsed != 0) {
        ZQlog(m_pLogDef, 1, "[ERROR] %s: Data found in local cache is transfered (id = %llu) (Size=%llu)]", fn,
              static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(p.size));
        return false;
    }
    int inserted = 0;
    int const rc = m_pSidbApi ? m_pSidbApi->QueryAndInsert(&p, &s, kQueryKnownMode, &inserted, nullptr) : -1;
    // The block's data was not sent, so it cannot be stored now. The job is put into pending with
    // the dirty-flag event and the signature fails.
    if (rc == SIDB_ERR_SIGNATURE_UNKNOWN) {
        ZQlog(m_pLogDef, 1,
              "[*** Missed-Signature(%llu) (%llu)*** ] [Size - %llu ][tags - %u]%s Signature found in Client-cache "
              "is missed In SIDB. Failing job here...",
              static_cast<unsigned long long>(p.metaOffset), static_cast<unsigned long long>(sig.sigCrc),
              static_cast<unsigned long long>(p.size), p.tagHeaderCount, fn);
        // The job type affects the log text alone; the pending reason is the same for both
        // branches.
        int const jobType = GetJobType(m_jobContext.jobId);
        if (jobType == DmJobType::kAuxCopy || jobType == DmJobType::kKiteCopy)
            ZQlog(m_pLogDef, 1, "%s : Setting Dirty-flag for AuxCopy [Job-ID - %d][+Destination copy id - %u]...",
                  fn, static_cast<int>(m_jobContext.jobId), static_cast<unsigned>(m_chunkInfo.getCopyId()));
        else
            ZQlog(m_pLogDef, 1, "%s : Setting Dirty-flag for Sub-client (%u)...", fn,
                  static_cast<unsigned>(sig.af->m_appId));
        SetJobPendingReason(DmEvent::kDedupDirtyFlag, EV_MSG_TYPE_300, 0, nullptr);
        return false;
    }
    // Any other failure, a missing connection included, says nothing about the signature itself,
    // so the database's code is kept as error and reason instead of the dirty flag.
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "ERROR: %s failed to QueryAndInsert SIDB records. Error = %d, %s", fn, rc,
              m_pSidbApi ? m_pSidbApi->GetErrorString(rc) : "");
        SetJobPendingReason(getEvEventErrorCodeID(rc), EV_MSG_TYPE_300, 0, nullptr);
        setErrorCode(rc);
        return false;
    }
    // Marks the block as known: nothing is stamped or written for it, no commit entry is queued,
    // and AccountClientSignatureBlock adds its size, as no records arrived to be counted.
    blk.bIsNew = false;
    return true;
}

// The client refers to a block held in a sealed store. Its data is read from there into the
// current block, which then passes through the later steps as a new block of this store.
bool DataMoverSingleInstancer::CloneSealedStoreBlock(SClientSignature& sig, uint32_t afId) {
    char const* const fn = kSignatureFn;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord const& p = blk.Primary;
    uint64_t const expected = sig.expected;
    if (blk.BytesUsed != 0) {
        ZQlog(m_pLogDef, 1, "[ERROR] %s: Data found in sealed store is transfered (id = %llu) (Size=%llu)]", fn,
              static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(p.size));
        return false;
    }
    // The size is the client's word: a block no writer can have stored, or one larger
    // than a block may grow, is refused before any memory is taken for it.
    if (p.size > kMaxLinkDataSize || expected > m_nMaxDedupBufSize) {
        ZQlog(m_pLogDef, 1,
              "[ERROR] %s: Sealed-store block too large (id = %llu) (Size=%llu) [Tags - %u] [Max - %u]]", fn,
              static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(p.size), p.tagHeaderCount,
              m_nMaxDedupBufSize);
        return false;
    }
    if (blk.Buffer.Size() < expected && !blk.Buffer.ReAllocate(expected)) {
        ZQlog(m_pLogDef, 1, "[ERROR] %s: Read buffer allocation failed (id = %llu) (Size=%llu)]", fn,
              static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(expected));
        return false;
    }
    // The read gets the primary as the client sent it. It has to happen before
    // StampNewClientPrimary replaces the chunk, volume and object number with those of the current
    // chunk.
    if (!ReadSfileData(afId, sig.keyReference, p, blk.Buffer.Ptr(), expected, sig.encrypted)) {
        ZQlog(m_pLogDef, 1, "[ERROR] %s: Read buffer (id = %llu) (Size=%llu)]", fn,
              static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(expected));
        return false;
    }
    // Set after the read has succeeded, so a failed read does not leave the block marked as filled
    // or new.
    blk.BytesUsed = static_cast<uint32_t>(expected);
    blk.bIsNew = true;
    return true;
}

// Gives a new primary its place in the current chunk, overwriting what the client sent for these
// fields. It runs before the write and before the record is copied into a commit entry.
bool DataMoverSingleInstancer::StampNewClientPrimary(SClientSignature const& sig, uint32_t afId) {
    char const* const fn = kSignatureFn;
    SDataBlock& blk = *sig.blk;
    CPrimaryRecord& p = blk.Primary;
    // PrepareClientSignatureBlock has emptied the queue, and the answer check has matched the
    // data, so a failure here means that the mover's own state is inconsistent. An empty block
    // cannot become a new primary.
    if (m_pCurBlk != &blk || blk.BytesUsed == 0 || m_InsertQ.GetPendingCount() != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal State Error. CurBlock [%d:%p], Offset [%d], InsertQ [%d]", fn,
              __LINE__, m_pCurBlk ? m_pCurBlk->Index : -1, static_cast<void*>(m_pCurBlk),
              m_pCurBlk ? static_cast<int>(m_pCurBlk->BytesUsed) : 0, static_cast<int>(m_InsertQ.GetPendingCount()));
        ZQlog(m_pLogDef, 1, "%s [%d]: %s [ERROR] [Primary-id - %llu][Sig - %llu][Tag-Counts - %u][sizeOfData - %llu]",
              fn, __LINE__, fn, static_cast<unsigned long long>(p.id), static_cast<unsigned long long>(sig.sigCrc),
              p.tagHeaderCount, static_cast<unsigned long long>(p.size));
        return false;
    }
    // The client's record must name the archive file being processed; otherwise the primary would
    // be stored under the wrong one.
    if (afId != p.archiveFileId) {
        ZQlog(m_pLogDef, 1, "%s [ERROR ]Invalid AFID found [Being processed - %u] [incoming - %u] ", fn, afId,
              p.archiveFileId);
        return false;
    }
    p.flags |= kPrimaryFlagSignatureSet;
    p.archiveFileOffset = m_ullItemAfOffset;
    // Incremented before use, so the member holds the last number given out, which is what
    // CreateChunkSpecific restores for a reused chunk.
    p.objectNumber = static_cast<uint32_t>(++m_nObjectNumber);
    p.objMetaOffset = 0;
    p.mountPathId = m_zqmmReserveMount ? static_cast<uint32_t>(m_zqmmReserveMount->getMountPathId()) : 0;
    p.chunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    p.volumeId = static_cast<uint32_t>(m_iVolumeId);
    return true;
}

// A new block is written and its commit entry queued; a known one skips both. Either way the block
// is then marked complete and handed to OnDedupBlockComplete directly, since it did not go through
// the queue.
bool DataMoverSingleInstancer::CompleteClientSignatureBlock(SClientSignature const& sig) {
    char const* const fn = kSignatureFn;
    SDataBlock& blk = *sig.blk;
    if (blk.bIsNew) {
        // The write comes first, so a failed write leaves no entry behind that would later commit
        // a block the store does not hold.
        if (int const rc = WriteDedupBlock(&blk); rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: WriteDedupBlock failed. iRet [%d]", fn, __LINE__, rc);
            return false;
        }
        // Built after the write, from the stamped records in host order. It waits in
        // m_vCommitAndUpdate until FlushAndUpdateDDB has flushed the files.
        SIDBCommitAndUpdateRecordsRequestParam entry;
        entry.uFlags = sig.flags;
        entry.bUpdate = 1;
        entry.Primary = blk.Primary;
        entry.Secondary = blk.Secondary;
        entry.ullCommitValue = zqbe::FromBE(sig.payload.ullCommitValue);
        entry.uCommitValue2 = zqbe::FromBE(sig.payload.uCommitValue2);
        std::memcpy(entry.Extra, sig.payload.Extra, kCommitExtraBytesCarried);
        m_vCommitAndUpdate.push_back(entry);
    }
    blk.State = DATA_BLOCK_STATE_COMPLETE;
    if (int const rc = OnDedupBlockComplete(&blk, false); rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: OnDedupBlockComplete failed. iRet [%d]", fn, __LINE__, rc);
        return false;
    }
    return true;
}

// Adds the block's bytes to the archive file's totals where they were not counted on arrival, and
// copies the encryption key for a block taken from a sealed store.
bool DataMoverSingleInstancer::AccountClientSignatureBlock(SClientSignature const& sig, uint32_t afId) {
    SDataBlock const& blk = *sig.blk;
    CPrimaryRecord const& p = blk.Primary;
    long long const uncompressed =
        GetUncompressedBytesForTagHdr(kClientSignatureRecordType, p.uncompressedSize, sig.af);
    // The cloned data is still under the key of the store it came from, so this copy needs that
    // key as well. A failure here returns before any size is added.
    if (blk.bIsNew && sig.kind == kAnswerKindSealedStore) {
        if (sig.encrypted && !CloneSIDBKey(static_cast<int>(m_uCurEngineId), static_cast<int>(sig.keyReference),
                                           static_cast<uint32_t>(m_chunkInfo.getCopyId()))) {
            ZQlog(m_pLogDef, 1, "[ERROR]Cannot Clone SIDBKey.");
            return false;
        }
    }
    // A new block the client sent was accounted record by record as it arrived.
    if (!blk.bIsNew || sig.kind == kAnswerKindSealedStore) {
        m_chunkInfo.incrementSize(static_cast<int>(afId), static_cast<long long>(sig.expected),
                                  static_cast<long long>(p.uncompressedSize), uncompressed, false, false);
        m_llNewBytesSinceCommit += static_cast<int64_t>(sig.expected);
    }
    return true;
}

// Sends a link's reference to the database without waiting for the answer. offset is where the
// link and its tag header start in the current block; WaitAddRefQueue later rewrites the link at
// that spot.
int DataMoverSingleInstancer::OnWritePlDmSiLink(uint32_t offset) {
    static char const fn[] = "DataMoverSingleInstancer::OnWritePlDmSiLink";
    if (!m_pCurBlk) {
        zqassert("m_pCurBlk != NULL", __FILE__, __func__, __LINE__);
        // Nothing holds the link: there is no block to rewrite it in.
        return -1;
    }
    if (int const rc = ConnectSIDB(); rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        ZQlog(m_pLogDef, 1, "%s: Cannot connect to SIDB.", fn);
        return rc;
    }
    // With a limit of 8, a list of 8 waits for its oldest answer, while a list of 7 merely polls
    // with a timeout of 0. A timeout of the poll is normal and the link is still submitted.
    bool const full = m_AddRefList.size() >= m_nMaxAddRefQueueLen;
    int rc = WaitAddRefQueue(full ? kAddRefWaitSec : 0);
    if (rc != 0 && rc != SIDB_ERR_TIMEOUT) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Failed to wait for add ref call to complete. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    if (rc == SIDB_ERR_TIMEOUT && full) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Timed out waiting for AddRef to complete.", fn, __LINE__);
        return SIDB_ERR_TIMEOUT;
    }

    SDataBlock& blk = *m_pCurBlk;
    // Widened to 64 bits so that an offset near the top of the 32-bit range cannot wrap and pass
    // the check.
    if (uint64_t{offset} + sizeof(SILinkHdrWithTagHdr) > blk.BytesUsed) {
        zqassert("uLinkOffset + sizeof(SILinkHdrWithTagHdr) <= pBlk->BytesUsed", __FILE__, __func__, __LINE__);
        return -1;
    }
    SILinkHdrWithTagHdr link;
    std::memcpy(&link, blk.Buffer.Ptr() + offset, sizeof link);
    ConvertByteOrder(&link.Link);

    CSecondaryRecord secondary;
    secondary.archiveFileId = zqbe::FromBE(link.TagHdr.afile_id);
    secondary.reserved2 = 0;
    secondary.archiveFileOffset = m_ullItemAfOffset;
    // Remembers the block by index and the link by offset, not by address, so the entry stays
    // valid if the block's buffer is reallocated before the answer arrives.
    SAddRefCtx ctx;
    ctx.iBlockIndex = blk.Index;
    ctx.ullRequestId = 0;
    ctx.uLinkOffset = offset;
    rc = m_pSidbApi ? m_pSidbApi->AddReference(&link.Link.Primary, &secondary, ctx.ullRequestId) : -1;
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Failed to submit link for adding reference. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    // Counted and queued after the request was accepted, so a refused one leaves nothing to wait
    // for. The counter shows how many links in this block still await their final content.
    ++blk.PendingAddRefs;
    m_AddRefList.push_back(ctx);
    return 0;
}

// Handles the oldest request at most. It returns 0 both when an answer was processed and when the
// list was empty, and SIDB_ERR_TIMEOUT when the answer is not there yet. Negative timeouts count
// as 0.
int DataMoverSingleInstancer::WaitAddRefQueue(int timeoutSec) {
    static char const fn[] = "DataMoverSingleInstancer::WaitAddRefQueue";
    if (m_AddRefList.empty()) return 0;
    SAddRefCtx const ctx = m_AddRefList.front();
    if (ctx.iBlockIndex < 0 || static_cast<size_t>(ctx.iBlockIndex) >= m_BlkQ.vBlocks.size()) {
        zqassert("pCtx->iBlockIndex < m_BlkQ.vBlocks.size()", __FILE__, __func__, __LINE__);
        return -1;
    }
    SDataBlock& blk = m_BlkQ.vBlocks[static_cast<size_t>(ctx.iBlockIndex)];
    if (blk.PendingAddRefs == 0) zqassert("pBlk->PendingAddRefs != 0", __FILE__, __func__, __LINE__);

    // The rate counter is optional; without one the wait goes unmeasured.
    CAvgRateCounter* const counter =
        m_vRateCounters.size() > static_cast<size_t>(kAddRef) ? m_vRateCounters[kAddRef].get() : nullptr;
    if (counter) counter->Start();
    SILinkHdr body;
    int const rc = m_pSidbApi ? m_pSidbApi->GetAddReferenceResp(static_cast<uint32_t>(timeoutSec < 0 ? 0 : timeoutSec),
                                                                 ctx.ullRequestId, &body.Primary, &body.Secondary)
                              : -1;
    // The entry stays at the front of the list, so a later call asks for the same answer again.
    if (rc == SIDB_ERR_TIMEOUT) {
        if (counter) counter->Stop(0);
        return rc;
    }
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Failed to get response from SIDB. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    if (counter) counter->Stop(1);
    if (uint64_t{ctx.uLinkOffset} + sizeof(SILinkHdrWithTagHdr) > blk.Buffer.Size()) {
        zqassert("uLinkOffset + sizeof(SILinkHdrWithTagHdr) <= pBlk->Buffer.Size()", __FILE__, __func__, __LINE__);
        return -1;
    }
    // Size and id are taken while the record is still in host order; the conversion below turns
    // the body into media order, after which they could not be used in sums.
    uint64_t const n = BlockStreamBytes(body.Primary);
    uint64_t const primaryId = body.Primary.id;
    body.Version = SILinkHdr::kVersion;
    body.EngineId = m_pSidbApi->GetEngineId();
    ConvertByteOrder(&body);

    SILinkHdrWithTagHdr link;
    // The tag header stays the one already in the block; the link body is replaced as a whole by
    // the database's answer.
    std::memcpy(&link.TagHdr, blk.Buffer.Ptr() + ctx.uLinkOffset, sizeof link.TagHdr);
    link.Link = body;
    // The link's content has changed, so a checksum taken over the old content no longer fits. The
    // flag is cleared, and a new checksum is calculated if the media is to carry one.
    link.TagHdr.flags = zqbe::ToBE(zqbe::FromBE(link.TagHdr.flags) & ~TAG_FLAG_CRC_PRESENT);
    if (m_bCrcOnMedia) CalcAndStoreCrc32(&link.TagHdr);
    std::memcpy(blk.Buffer.Ptr() + ctx.uLinkOffset, &link, sizeof link);

    // The reference is already made, so an archive file missing from the map skips the statistics
    // and does not fail the link.
    if (CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(zqbe::FromBE(link.TagHdr.afile_id)))) {
        af->m_secondaryObjects += 1;
        af->m_secondaryObjSize += static_cast<int64_t>(n);
        // The top four bits of the primary id choose the row, 0 to 15: an id of 0x3000000000000005
        // adds to row 3.
        af->m_splitSizes[primaryId >> 60][1] += static_cast<int64_t>(n);
    }
    // Released last, once the block holds the final link. The error exits above leave both the
    // count and the entry in place.
    --blk.PendingAddRefs;
    m_AddRefList.pop_front();
    return 0;
}
