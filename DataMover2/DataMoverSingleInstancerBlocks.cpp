// Data blocks of the deduplicating write path: the ring that holds the records of each
// deduplication unit while the deduplication database answers, and lets blocks leave it in
// the order of the stream.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"

// A broken invariant of the ring is reported; the operation fails unless the report says
// to go on.
#define SI_BLK_CHECK(cond, failed)                                                      \
    do {                                                                                \
        if (!(cond) && !zqassert(#cond, __FILE__, __func__, __LINE__)) return (failed); \
    } while (0)

namespace {

// Seconds to wait for a query-and-insert or an add-reference answer; the wait ending is an
// error, not a retry.
constexpr int kInsertReplyTimeoutSec = 3600;
// Buffers grow in steps of this many bytes.
constexpr uint64_t kBlockGrowStep = 4096;
// What a submitted deduplicable block will put into the chunk metadata file: its link tag.
constexpr int32_t kLinkTagBytes = static_cast<int32_t>(sizeof(SILinkHdrWithTagHdr));

}  // namespace

// Makes the tail slot the current block, ready to be filled. Head and tail are equal both when the
// ring is empty and when it is full, so the pending count tells the two apart. The new block joins
// that count when it is submitted, not here.
int DataMoverSingleInstancer::AllocDataBlock(int BlockType, int site) {
    static char const fn[] = "DataMoverSingleInstancer::AllocDataBlock";
    SI_BLK_CHECK(BlockType == 0 || BlockType == 1, -1);
    int const n = static_cast<int>(m_BlkQ.vBlocks.size());
    SI_BLK_CHECK(n > 0, -1);
    // An unused current block may be given up and taken again, perhaps with another type. One that
    // holds data must be submitted first, or its records would be lost.
    if (m_pCurBlk) {
        if (m_pCurBlk != &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTailBlk)] || m_pCurBlk->BytesUsed != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Current block not the head or Offset [%d] != 0.", fn,
                  __LINE__, static_cast<int>(m_pCurBlk->BytesUsed));
            return -1;
        }
        m_pCurBlk = nullptr;
    }
    // In a full ring the tail slot is also the oldest unfinished block, and filling it would
    // overwrite data still awaiting an answer. Each successful wait removes at least the head, so
    // the loop ends.
    while (m_BlkQ.iPendingBlks == n) {
        int const rc = WaitAndProcessHeadBlock();
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Unable to wait for the head data block to get processed. iRet [%d]", fn,
                  __LINE__, rc);
            return rc;
        }
    }
    SI_BLK_CHECK(m_BlkQ.iPendingBlks < n, -1);

    SDataBlock& blk = m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTailBlk)];
    m_pCurBlk = &blk;
    blk.Type = BlockType;
    blk.State = DATA_BLOCK_STATE_FILLING;
    blk.bIsNew = false;
    blk.BytesUsed = 0;
    blk.ItemAfOffset = 0;
    blk.AllocLine = site;
    // KeepSize is the memory a reused slot starts with and MaxSize the limit it may grow to. They
    // differ for type 1, whose buffer may grow up to m_nMaxDedupBufSize while filling and is cut
    // back at the slot's next use.
    blk.KeepSize = m_nDedupBlockSize;
    blk.MaxSize = BlockType == 1 ? m_nMaxDedupBufSize : m_nDedupBlockSize;
    // The slot keeps its memory: only the size in use is cut back.
    if (blk.Buffer.Size() > blk.KeepSize) blk.Buffer.ReAllocate(blk.KeepSize);
    ZQlog(m_pLogDef, 3, "%s [%d]: Allocated block [%d:%p], Type [%d], Hd [%d], Tl [%d], Pending [%d]", fn, __LINE__,
          blk.Index, static_cast<void*>(&blk), blk.Type, m_BlkQ.iHeadBlk, m_BlkQ.iTailBlk, m_BlkQ.iPendingBlks);
    return 0;
}

// Closes the current block and puts it into the ring. With no current block there is nothing to
// do, and that counts as success. On failure the block stays current and the ring indexes are
// unchanged.
int DataMoverSingleInstancer::SubmitDataBlock() {
    static char const fn[] = "DataMoverSingleInstancer::SubmitDataBlock";
    if (!m_pCurBlk) return 0;
    int const n = static_cast<int>(m_BlkQ.vBlocks.size());
    SDataBlock* const tail = n > 0 ? &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTailBlk)] : nullptr;
    SDataBlock& blk = *m_pCurBlk;
    // Submitting advances the tail index, so a current block elsewhere in the ring would put the
    // wrong slot into the order.
    if (&blk != tail) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal error. Current Block [%d:%p] != Tail Block [%p]", fn, __LINE__,
              blk.Index, static_cast<void*>(&blk), static_cast<void*>(tail));
        return -1;
    }
    // An empty block never enters the ring, where ProcessCompletedBlocks insists that a type 0
    // block has bytes to write. The slot stays at the tail for the next allocation.
    if (blk.BytesUsed == 0) {
        if (blk.PendingAddRefs != 0) zqassert("pBlk->PendingAddRefs == 0", __FILE__, __func__, __LINE__);
        ZQlog(m_pLogDef, 3, "%s [%d]: Doing nothing as there is nothing in the buffer", fn, __LINE__);
        m_pCurBlk = nullptr;
        return 0;
    }
    if (blk.Type != 0 && blk.Type != 1) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal error. Invalid data block type [%d] passed in", fn, __LINE__, blk.Type);
        return -1;
    }
    ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p], Type [%d], State [%d], Data Size [%d]", fn, __LINE__, blk.Index,
          static_cast<void*>(&blk), blk.Type, blk.State, static_cast<int>(blk.BytesUsed));

    // Runs after everything that can fail. The sequence number must match what GetHeadBlock
    // expects when the block becomes the head. The tail wraps round: in a ring of 4 slots, the one
    // after 3 is (3 + 1) % 4 = 0.
    auto takeSlot = [&] {
        blk.SeqNo = ++m_ullBlkSeqSubmitted;
        m_BlkQ.iTailBlk = (m_BlkQ.iTailBlk + 1) % n;
        ++m_BlkQ.iPendingBlks;
        m_pCurBlk = nullptr;
    };
    if (blk.Type == 0) {
        // Type 0 needs no insert answer, so it is complete at once unless links in it still await
        // their add-reference answers. Even when complete, it waits in the ring for the blocks
        // ahead of it.
        blk.State = blk.PendingAddRefs == 0 ? DATA_BLOCK_STATE_COMPLETE : DATA_BLOCK_STATE_PENDING;
        takeSlot();
        ZQlog(m_pLogDef, 3, "%s [%d]: Hd [%d], Tail [%d], Pending [%d], InsertQ pending [%d]", fn, __LINE__,
              m_BlkQ.iHeadBlk, m_BlkQ.iTailBlk, m_BlkQ.iPendingBlks, static_cast<int>(m_InsertQ.GetPendingCount()));
        return 0;
    }

    // Taking one answer frees a place in the queue. It may belong to another block than the head,
    // and no block leaves the ring here.
    if (m_InsertQ.IsFull()) {
        ZQlog(m_pLogDef, 3, "%s [%d]: InsertQ is full. waiting for the head data block to finish.", fn, __LINE__);
        int const rc = WaitInsertQueue();
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: WaitInsertQueue failed. iRet [%d]", fn, __LINE__, rc);
            return rc;
        }
    }
    CQueryAndInsertAsyncMsg* msg = m_InsertQ.AllocateMsg();
    // Starts as a failure, so that getting no message is handled like a failed submit.
    int rc = -1;
    if (msg) {
        msg->uFlags = 0;
        // The message points into the block itself. The block's records must therefore be filled
        // in before this, and the block vector must not be resized while an answer is outstanding.
        msg->pPrimary = &blk.Primary;
        msg->pSecondary = &blk.Secondary;
        // The answer is matched to its block by this index, so Index must equal the block's
        // position in the vector.
        msg->uCookie = static_cast<uint32_t>(blk.Index);
        rc = m_InsertQ.Submit(msg);
    }
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to submit query message. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    blk.State = DATA_BLOCK_STATE_PENDING;
    // Counted at submit, before it is known whether the data is new, since a link tag is expected
    // in either case. Type 0 bytes are counted earlier, as they are appended.
    m_BytesInMetadataBuf += kLinkTagBytes;
    ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p] submitted. InsertQ Pending Count [%d]", fn, __LINE__, blk.Index,
          static_cast<void*>(&blk), static_cast<int>(m_InsertQ.GetPendingCount()));
    takeSlot();
    ZQlog(m_pLogDef, 3, "%s [%d]: Hd [%d], Tail [%d], Pending [%d]", fn, __LINE__, m_BlkQ.iHeadBlk, m_BlkQ.iTailBlk,
          m_BlkQ.iPendingBlks);
    return 0;
}

// Finishes the current block and starts one of the given type. An empty current block is not
// submitted: the allocation takes the same slot again with the new type. Error codes are passed on
// unchanged, since OnPlFsSignature turns them into a pending reason.
int DataMoverSingleInstancer::SubmitAndAllocDataBlock(int BlockType, int site) {
    static char const fn[] = "DataMoverSingleInstancer::SubmitAndAllocDataBlock";
    SI_BLK_CHECK(m_pCurBlk != nullptr, -1);
    if (m_pCurBlk->BytesUsed != 0) {
        int const rc = SubmitDataBlock();
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: SubmitDataBlock failed. iRet [%d]", fn, __LINE__, rc);
            return rc;
        }
        SI_BLK_CHECK(m_pCurBlk == nullptr, -1);
    }
    int const rc = AllocDataBlock(BlockType, site);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: AllocBlock failed. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    return 0;
}

// Null stands for an empty ring as well as for a broken order. The callers here check the pending
// count first, so for them null is an error.
SDataBlock* DataMoverSingleInstancer::GetHeadBlock() {
    if (m_BlkQ.iPendingBlks == 0 || m_BlkQ.vBlocks.empty()) return nullptr;
    SDataBlock* blk = &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iHeadBlk)];
    // The expected number rises by one for each block that leaves, so a mismatch means that blocks
    // would reach the chunk out of stream order.
    if (blk->SeqNo != m_ullBlkSeqNext) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Block sequence number inconsistency. Expected [%llu], Got [%llu]",
              "DataMoverSingleInstancer::GetHeadBlock", __LINE__, static_cast<unsigned long long>(m_ullBlkSeqNext),
              static_cast<unsigned long long>(blk->SeqNo));
        return nullptr;
    }
    return blk;
}

// Takes a single answer from the queue, whichever block it belongs to, and completes that block.
// Callers waiting for a certain block must check its state again afterwards.
int DataMoverSingleInstancer::WaitInsertQueue() {
    static char const fn[] = "DataMoverSingleInstancer::WaitInsertQueue";
    ZQlog(m_pLogDef, 3, "%s [%d]: InsertQ pending count [%d]", fn, __LINE__,
          static_cast<int>(m_InsertQ.GetPendingCount()));
    CAvgRateCounter* const counter =
        m_vRateCounters.size() > static_cast<size_t>(kQueryInsert) ? m_vRateCounters[kQueryInsert].get() : nullptr;
    if (counter) counter->Start();
    CQueryAndInsertAsyncMsg* msg = nullptr;
    int rc = m_InsertQ.GetResponse(msg, kInsertReplyTimeoutSec);
    // The wait can succeed while the database reports an error for this record. Both kinds of
    // failure leave through the same path.
    if (rc == 0 && msg && msg->nErrorCode != 0) rc = msg->nErrorCode;
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to get response from InsertQ. iRet [%d]", fn, __LINE__, rc);
        return rc;
    }
    if (counter) counter->Stop(1);
    // The cookie is used as an index next, so it is checked against the ring's size first.
    SI_BLK_CHECK(msg != nullptr && msg->uCookie < m_BlkQ.vBlocks.size(), -1);
    SDataBlock& blk = m_BlkQ.vBlocks[msg->uCookie];
    ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p], Type [%d], State [%d] got from InsertQ.", fn, __LINE__, blk.Index,
          static_cast<void*>(&blk), blk.Type, blk.State);
    blk.bIsNew = msg->bInsertedNew;
    // Data is written just for units the database did not know. A unit it already holds needs no
    // second copy.
    if (blk.bIsNew) {
        rc = WriteDedupBlock(&blk);
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: WriteDedupBlock failed. iRet [%d]", fn, __LINE__, rc);
            return rc;
        }
    }
    // Set after the write has succeeded, so a block whose data could not be stored never becomes
    // ready to leave the ring.
    blk.State = DATA_BLOCK_STATE_COMPLETE;
    return 0;
}

// Waits until the oldest block is complete, then lets it and the completed blocks right behind it
// go. Success means that at least one slot has become free.
int DataMoverSingleInstancer::WaitAndProcessHeadBlock() {
    static char const fn[] = "DataMoverSingleInstancer::WaitAndProcessHeadBlock";
    SI_BLK_CHECK(m_BlkQ.iPendingBlks != 0, -1);
    SDataBlock* blk = GetHeadBlock();
    if (!blk) {
        ZQlog(m_pLogDef, 1, "%s [%d]: pBlk is NULL", fn, __LINE__);
        return -1;
    }
    SI_BLK_CHECK(blk->State != DATA_BLOCK_STATE_FILLING, -1);
    // Answers may come out of order. With blocks 5, 6 and 7 waiting, an answer for 6 completes it
    // but leaves 5 at the head, so the loop waits again. Once 5 is answered, 5 and 6 leave
    // together and 7 stays.
    for (;;) {
        if (blk->State == DATA_BLOCK_STATE_COMPLETE) {
            int const rc = ProcessCompletedBlocks();
            if (rc != 0) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Unable to process completed blocks. iRet [%d]", fn, __LINE__, rc);
                return rc;
            }
            return 0;
        }
        ZQlog(m_pLogDef, 3, "%s [%d]: Block [%d:%p], Type [%d], State [%d]", fn, __LINE__, blk->Index,
              static_cast<void*>(blk), blk->Type, blk->State);
        if (blk->State != DATA_BLOCK_STATE_PENDING) zqassert("pBlk->State == DATA_BLOCK_STATE_PENDING", __FILE__,
                                                             __func__, __LINE__);
        if (blk->Type == 1) {
            int const rc = WaitInsertQueue();
            if (rc != 0) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Unable to wait for insert queue. iRet [%d]", fn, __LINE__, rc);
                return rc;
            }
        } else {
            // No unanswered client link may reach the chunk metadata file.
            while (blk->PendingAddRefs != 0) {
                int const rc = WaitAddRefQueue(kInsertReplyTimeoutSec);
                if (rc != 0) {
                    ZQlog(m_pLogDef, 1, "%s [%d]: Unable to wait for addref queue. iRet [%d]", fn, __LINE__, rc);
                    return rc;
                }
            }
            blk->State = DATA_BLOCK_STATE_COMPLETE;
        }
    }
}

// Empties the ring, for instance before a point where nothing may be outstanding. The current
// block is not in the pending count, so it must be submitted first if its data is to be included.
int DataMoverSingleInstancer::WaitAndProcessAllBlocks() {
    static char const fn[] = "DataMoverSingleInstancer::WaitAndProcessAllBlocks";
    while (m_BlkQ.iPendingBlks != 0) {
        ZQlog(m_pLogDef, 3, "%s [%d]: Pending blocks [%d]", fn, __LINE__, m_BlkQ.iPendingBlks);
        int const rc = WaitAndProcessHeadBlock();
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: WaitHeadBlock failed. iRet [%d], Pending [%d]", fn, __LINE__, rc,
                  m_BlkQ.iPendingBlks);
            return rc;
        }
    }
    return 0;
}

int DataMoverSingleInstancer::ProcessCompletedBlocks() {
    static char const fn[] = "DataMoverSingleInstancer::ProcessCompletedBlocks";
    int const n = static_cast<int>(m_BlkQ.vBlocks.size());
    while (m_BlkQ.iPendingBlks != 0) {
        SDataBlock* blk = GetHeadBlock();
        if (!blk) {
            ZQlog(m_pLogDef, 1, "%s [%d]: pBlk is NULL", fn, __LINE__);
            return -1;
        }
        SI_BLK_CHECK(blk->State != DATA_BLOCK_STATE_FILLING, -1);
        // Stopping at the first unfinished block keeps the stream's order: completed blocks behind
        // it must wait, and that is no error.
        if (blk->State != DATA_BLOCK_STATE_COMPLETE) return 0;
        // The block leaves the ring before it is written. Its pointer stays usable because the
        // slot is not filled again until a later allocation. If the write then fails, the block is
        // not offered again, so the error must reach the caller.
        m_BlkQ.iHeadBlk = (m_BlkQ.iHeadBlk + 1) % n;
        --m_BlkQ.iPendingBlks;
        ++m_ullBlkSeqNext;
        ZQlog(m_pLogDef, 3, "%s [%d]: post processing Block [%d:%p], Type [%d]", fn, __LINE__, blk->Index,
              static_cast<void*>(blk), blk->Type);
        if (blk->Type == 0) {
            SI_BLK_CHECK(blk->BytesUsed != 0, -1);
            ZQlog(m_pLogDef, 3, "%s [%d]: Writing [%d] bytes to meta data file", fn, __LINE__,
                  static_cast<int>(blk->BytesUsed));
            SI_BLK_CHECK(m_pSIFS != nullptr, -1);
            int const w = m_pSIFS->WriteToMetaData(blk->Buffer.Ptr(), static_cast<long>(blk->BytesUsed), nullptr);
            // A short write fails too. The sign is tested first, because a negative result cast to
            // unsigned becomes a large count: -1 turns into 4294967295.
            if (w < 0 || static_cast<uint32_t>(w) != blk->BytesUsed) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Unable to write non dedup data to meta data file. iRet [%d]", fn,
                      __LINE__, w);
                return -1;
            }
            // Takes back what WriteToMetaDataCache added for these records, so the counter covers
            // bytes not yet handed to the metadata file.
            m_BytesInMetadataBuf -= static_cast<int32_t>(blk->BytesUsed);
        } else {
            int const rc = OnDedupBlockComplete(blk, true);
            if (rc != 0) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Unable to process a dedup block. iRet [%d]", fn, __LINE__, rc);
                return rc;
            }
        }
    }
    return 0;
}

// Needs a current block. A block already at its limit refuses even a size of 0.
bool DataMoverSingleInstancer::BlockCannotTake(int size) const {
    // In 64 bits, so that no size wraps BytesUsed + size back under the limit.
    int64_t const used = m_pCurBlk->BytesUsed;
    int64_t const limit = m_pCurBlk->MaxSize;
    // Filling the block exactly is allowed. With 100 bytes used and a limit of 128, a size of 28
    // is taken and 29 is refused.
    return size < 0 || limit <= used || used + size > limit;
}

bool DataMoverSingleInstancer::AppendToCurrentBlock(char const* data, int size) {
    SDataBlock& blk = *m_pCurBlk;
    SI_BLK_CHECK(!BlockCannotTake(size) && (size == 0 || data != nullptr), false);
    uint64_t const needed = uint64_t{blk.BytesUsed} + static_cast<uint64_t>(size);
    if (blk.Buffer.Size() < needed) {
        // Rounds up to the next step above the need: 5000 bytes give (1 + 1) * 4096 = 8192. An
        // exact multiple gets one step more, so 4096 also gives 8192. The block's limit caps the
        // result, which still covers the need because BlockCannotTake has already checked it.
        uint64_t grown = (needed / kBlockGrowStep + 1) * kBlockGrowStep;
        if (grown > blk.MaxSize) grown = blk.MaxSize;
        SI_BLK_CHECK(grown >= needed, false);
        if (!blk.Buffer.ReAllocate(grown)) {
            // The block's earlier records went with the failed growth: the stream cannot go on.
            ZQlog(m_pLogDef, 1, "%s [%d]: Cannot grow the data block to [%llu] bytes",
                  "DataMoverSingleInstancer::AppendToCurrentBlock", __LINE__, static_cast<unsigned long long>(grown));
            blk.BytesUsed = 0;
            FailWith(MMErr::kNoMemory, DmEvent::kNoMemory);
            return false;
        }
    }
    // A null pointer is accepted with a size of 0, and the copy is skipped for it.
    if (size > 0) std::memcpy(blk.Buffer.Ptr() + blk.BytesUsed, data, static_cast<size_t>(size));
    blk.BytesUsed = static_cast<uint32_t>(needed);
    return true;
}

// Appends to the deduplicable block and returns the size taken. Without a single-instancing device
// the data goes to the staging path, the one place here that uses err.
int DataMoverSingleInstancer::WriteToDataFileCache(char const* data, int size, int* err) {
    if (!m_bZQSIDevice) return WriteToDataFileStaging(data, size, err);
    if (m_iMode != 1) ZQlog(m_pLogDef, 1, "**ERROR...We are trying to write to the tape during WRITE..Exiting ");
    SI_BLK_CHECK(m_bZQSIDevice, -1);
    SI_BLK_CHECK(m_pCurBlk != nullptr, -1);
    SI_BLK_CHECK(m_pCurBlk->Type == 1, -1);
    // Running out of room is an error here, where the metadata path would start another block. The
    // unit is covered by one signature and must stay whole in a single block.
    if (BlockCannotTake(size)) {
        ZQlog(m_pLogDef, 1, "%s: Internal error. Data offset [%d] >= Max block size [%d]",
              "DataMoverSingleInstancer::WriteToDataFileCache", static_cast<int>(m_pCurBlk->BytesUsed),
              static_cast<int>(m_pCurBlk->MaxSize));
        return -1;
    }
    if (!AppendToCurrentBlock(data, size)) return -1;
    return size;
}

// Appends a record to the type 0 block and returns the size taken. A record that does not fit
// moves to a fresh block. If it is larger than even an empty block may be, AppendToCurrentBlock
// refuses it.
int DataMoverSingleInstancer::WriteToMetaDataCache(char const* data, int size, int* err) {
    static char const fn[] = "DataMoverSingleInstancer::WriteToMetaDataCache";
    if (!m_bZQSIDevice) return WriteToMetaDataStaging(data, size, err);
    if (m_iMode != 1) ZQlog(m_pLogDef, 1, "**ERROR...We are trying to write to the tape during WRITE..Exiting ");
    SI_BLK_CHECK(m_bZQSIDevice, -1);
    SI_BLK_CHECK(m_pCurBlk != nullptr, -1);
    SI_BLK_CHECK(m_pCurBlk->Type == 0, -1);
    if (BlockCannotTake(size)) {
        // A record is never split between blocks.
        int const rc = SubmitAndAllocDataBlock(0, __LINE__);
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: SubmitAndAllocDataBlock returned failure. iRet [%d]", fn, __LINE__, rc);
            return rc;
        }
    }
    if (!AppendToCurrentBlock(data, size)) return -1;
    // Counted while the bytes are still in the ring, and taken off again when the block is written
    // to the metadata file.
    m_BytesInMetadataBuf += size;
    return size;
}

// Closes a deduplication unit when its signature arrives. The current block must hold exactly that
// unit. Its size is checked, its database record is filled in and the block is submitted, after
// which a type 0 block is current.
bool DataMoverSingleInstancer::OnPlFsSignature(SPlSignatureBuffer* sig, uint32_t afId) {
    static char const fn[] = "DataMoverSingleInstancer::OnPlFsSignature";
    SI_BLK_CHECK(m_bZQSIDevice, false);
    SI_BLK_CHECK(m_pCurBlk != nullptr, false);
    SI_BLK_CHECK(sig != nullptr, false);
    SDataBlock& blk = *m_pCurBlk;
    ++m_nSignaturesSinceCommit;
    // The slot is reused, so fields left by an earlier unit are cleared before the new ones are
    // set.
    blk.Primary = CPrimaryRecord{};
    blk.Secondary = CSecondaryRecord{};

    uint32_t const sigType = zqbe::FromBE(sig->SignatureType);
    uint32_t const tagCount = zqbe::FromBE(sig->TagCount);
    uint64_t const dataSize = zqbe::FromBE(sig->DataSize);
    // In 64 bits: a count or size that wraps in 32 would otherwise match any block.
    uint64_t const expected = uint64_t{tagCount} * kTagHeaderSize + dataSize;
    // The block holds the tag headers as well as the data, so two tags with 65536 bytes of data
    // must give 2 * kTagHeaderSize + 65536. A mismatch would tie the signature to other bytes than
    // those it was made for.
    if (expected != blk.BytesUsed) {
        ZQlog(m_pLogDef, 1,
              "[ERROR]: %s Invalid size of SI-Data [Expected - %u] [returned - %u] [Tags - %u] [Data-size - %u]", fn,
              static_cast<unsigned>(expected), static_cast<unsigned>(blk.BytesUsed), tagCount,
              static_cast<unsigned>(dataSize));
        return false;
    }
    // A unit larger than any link may describe would be stored and then never linked.
    if (dataSize > CSfileMultiBlkRdr::kMaxLinkDataSize) {
        ZQlog(m_pLogDef, 1, "[ERROR]: %s SI-Data of [%llu] bytes exceeds the largest linkable block [%llu]", fn,
              static_cast<unsigned long long>(dataSize),
              static_cast<unsigned long long>(CSfileMultiBlkRdr::kMaxLinkDataSize));
        return false;
    }
    std::memcpy(blk.Primary.signature, sig->Signature, sizeof blk.Primary.signature);
    // A type outside the mask would spill into the neighbouring flag bits when it is merged in
    // below.
    SI_BLK_CHECK(sigType <= kSignatureTypeMask, false);
    blk.Primary.flags = (blk.Primary.flags & ~kSignatureTypeMask) | sigType | kPrimaryFlagSignatureSet;

    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(afId));
    if (!af) {
        ZQlog(m_pLogDef, 1, "ERROR: %s failed to get the afile info for file id = %d", fn, static_cast<int>(afId));
        return false;
    }
    // The connection must stand before the block is submitted, because submitting sends the query
    // to the database.
    if (int const rc = ConnectSIDB(); rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        return false;
    }

    // The query message points at this record, so the fields must be complete before
    // SubmitAndAllocDataBlock runs below.
    CPrimaryRecord& p = blk.Primary;
    p.archiveFileId = afId;
    p.backupTime = static_cast<uint32_t>(af->m_backupTime);
    p.archiveFileOffset = m_ullItemAfOffset;
    blk.ItemAfOffset = m_ullItemAfOffset;
    p.metaOffset = 0;
    p.objectNumber = static_cast<uint32_t>(++m_nObjectNumber);
    p.objMetaOffset = 0;
    p.mountPathId = m_zqmmReserveMount ? static_cast<uint32_t>(m_zqmmReserveMount->getMountPathId()) : 0;
    p.chunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    p.volumeId = static_cast<uint32_t>(m_iVolumeId);
    p.reserved1 = 1;
    // The size covers the data without the tag headers. The header count is stored beside it, so
    // the two together give the length of the whole block.
    p.size = dataSize;
    p.tagHeaderCount = tagCount;
    // A length that does not fit below the 32-bit maximum is recorded as 0 rather than cut off:
    // 4294967294 is kept, 4294967295 becomes 0.
    p.uncompressedSize = m_ullBlkUncompBytes < 0xFFFFFFFFull ? static_cast<uint32_t>(m_ullBlkUncompBytes) : 0;

    // The unit is complete, so the writes that follow go to a type 0 block. The failure may come
    // from this submit, from an earlier block's answer or from making room in the ring.
    if (int const rc = SubmitAndAllocDataBlock(0, __LINE__); rc != 0) {
        CSIDBClientApi* api = m_InsertQ.GetApiPtr();
        ZQlog(m_pLogDef, 1, "ERROR: %s failed to insert the SIDB record. Error = %d, %s", fn, rc,
              api ? api->GetErrorString(rc) : "");
        SetJobPendingReason(getEvEventErrorCodeID(rc), EV_MSG_TYPE_300, 0, nullptr);
        return false;
    }
    return true;
}
