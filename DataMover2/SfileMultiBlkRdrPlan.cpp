// Batch planning of the SFile multi-block reader: compaction maps read through a slot,
// runs of touching blocks, slot windows over the runs, the slots given to the blocks, and
// the two ways of submitting them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/zqcast.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/counters/StopWatch.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

// Turns a batch of wanted blocks into slot reads. StartReadCompactionMap submits the read of an
// SFile's compaction map, PopulateSfileRunInfo waits for it, translates the blocks' logical
// offsets to physical ones and merges touching blocks into runs, and ReadAheadAllChunkRuns cuts
// the runs into slots and submits them. The record's m_uCmpctMapState links these steps: 0 is no
// map requested, 1 submitted, 2 loaded and 3 failed. Errors stay in the record and keep its SFile
// from being read, while the rest of the batch goes on. Blocks hold references to the slots that
// cover them.
#define SFRLOG(lvl, ...)                                                            \
    do {                                                                            \
        if (CSfileMultiBlkRdr::LogOn(lvl)) ZQlog(m_pLogDef, 1, __VA_ARGS__);        \
    } while (0)

namespace {

using zqcast::llu;

// The registry settings are written in KB, while the reader keeps its sizes in bytes.
constexpr unsigned long kMaxCompactMapReadSizeKB = CSfileMultiBlkRdr::kMaxCompactMapReadSize / 1024;
// A run this short holds hardly more than tags: it is read, with a warning.
constexpr uint64_t kShortRunLength = 3 * CSfileMultiBlkRdr::kTagHeaderSize;

// Where the slots of a run begin. The overlapped manager reads from the run's own start;
// the others read whole slots at multiples of the slot size, the run widened at its front
// by the delta.
struct RunWindows {
    // File offset at which the first slot of the run reads.
    uint64_t start;
    // Bytes between that offset and the run's first byte; they are read but belong to no block of
    // the run.
    uint64_t delta;
};

// With slots of 65536 bytes, a run at 200000 starts its window at 196608 with a delta of 3392. The
// test for a zero slot size keeps the modulo from dividing by zero.
RunWindows WindowsOf(uint64_t offset, uint32_t slotSize, int mgrType) {
    if (mgrType == IO_MGR_SIMULATED_OVL || slotSize == 0) return {offset, 0};
    uint64_t const start = offset - offset % slotSize;
    return {start, offset - start};
}

// The set joins intervals that touch: blocks of 100 bytes at 4096 and 4196 become the single run
// 4096 to 4295. An empty block is left out because its closed interval would end before it starts,
// and at offset 0 the subtraction would wrap around.
void AddRun(boost::icl::interval_set<uint64_t>& runs, uint64_t offset, uint32_t length) {
    if (length == 0) return;
    runs += boost::icl::interval<uint64_t>::closed(offset, offset + length - 1);
}

// Slots from `from` on were never read: each that has no outcome of its own gets the
// failed submission's, so that nobody takes an unread buffer for data.
void MarkNotSubmitted(std::vector<IoSlot*> const& slots, size_t from, int rc) {
    for (size_t i = from; i < slots.size(); ++i) {
        IoSlot* slot = slots[i];
        // A slot that is not complete is still being read and gets its outcome from its manager. A
        // slot that already has an error keeps it, as that says more than the general one.
        if (!slot->bComplete.load() || slot->LastError.IsError()) continue;
        slot->uBytesRead = 0;
        slot->LastError = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kIoError,
                                               "The read of the slot was not submitted. Err [%d]", rc);
    }
}

}  // namespace

// Gives an empty name when there is no mover or the mover has no m_pSIFS, so the error log that
// uses it needs no test of its own.
std::string CSfileMultiBlkRdr::MoverMetaDataFileName() const {
    return m_pDataMover && m_pDataMover->m_pSIFS ? m_pDataMover->m_pSIFS->GetMetaDataFileName() : std::string();
}

// The SFile must have its cached record attached, because the pointer is used without a test.
void CSfileMultiBlkRdr::InitChunkInfo(CAsyncIoManager2::_SChunkInfo& info, SFileInfo const& sfile) {
    SFileInfoCached const* r = sfile.m_pCachedInfo;
    info.uMountPathId = r->m_uMountPathId;
    info.uVolumeId = r->m_uVolumeId;
    info.ullChunkId = r->m_ullChunkId;
    info.uSFileNumber = static_cast<uint32_t>(r->m_nSfileNum);
}

// Keeps the list ascending by logical offset: 200 added to 100 and 300 goes in before 300. A block
// at an offset already present asserts and is not inserted, so it gets no slots through this list.
void SFileInfo::AddRequiredBlock(SSfileBlock* block) {
    auto it = std::find_if(m_lstBlks.begin(), m_lstBlks.end(), [&](SSfileBlock const* b) {
        return b->m_ullLogicalOffset >= block->m_ullLogicalOffset;
    });
    if (it != m_lstBlks.end() && (*it)->m_ullLogicalOffset == block->m_ullLogicalOffset) {
        zqassert("!\"Block already present in Sfile current cache\"", __FILE__, __func__, __LINE__);
        return;
    }
    m_lstBlks.insert(it, block);
}

// Gives the slot to the blocks it covers, going on from m_itCurrBlk, and returns how many took it.
// Slots must come in ascending order after ResetBlockPos. Take blocks at 1200 to 1699 and 1700 to
// 2499: the slot 1000 to 1999 goes to both and stays on the second, and the slot 2000 to 2999 goes
// to the second again. A slot is not shared across a gap between blocks, since the next run gets
// slots of its own.
int SFileInfo::AssignSlotToBlock(IoSlot* slot) {
    if (m_itCurrBlk == m_lstBlks.end()) {
        zqassert("m_itCurrBlk != m_lstBlks.end()", __FILE__, __func__, __LINE__);
        return 0;
    }
    // Both ends are inclusive, here and for the blocks below, so a slot and a block that end on
    // the same byte compare equal.
    uint64_t const slotEnd = slot->uOffset + slot->uBufSize - 1;
    uint64_t covered = slot->uOffset;
    int given = 0;
    for (;;) {
        SSfileBlock* b = *m_itCurrBlk;
        uint64_t const first = b->m_ullPhysicalOffset;
        uint64_t const last = first + b->m_uBlockLen - 1;
        // The current block starts behind this slot, so the position stays on it for a later slot.
        if (slotEnd < first) break;
        // False for a block that lies wholly before the slot; such a block is passed over without
        // a reference.
        if (covered <= last) {
            // One reference for each block that holds the slot. ReadAheadSfileRuns recognizes a
            // slot that no block took by its count of zero.
            slot->AddRefSlot();
            b->m_vecSlots.push_back(slot);
            ++given;
        }
        // The block goes on in the next slot.
        if (slotEnd < last) break;
        ++m_itCurrBlk;
        if (slotEnd == last) break;
        // A block that does not follow on belongs to a later run.
        if (m_itCurrBlk == m_lstBlks.end() || (*m_itCurrBlk)->m_ullPhysicalOffset != last + 1) break;
        covered = last + 1;
    }
    return given;
}

// Starts the map read without waiting for it, so the maps of several SFiles can be under way
// before PopulateSfileRunInfo collects them. It returns 0 when the read was started or none is
// needed, and -1 after marking the record as failed.
int CSfileMultiBlkRdr::StartReadCompactionMap(SFileInfo& sfile) {
    static char const tag[] = "StartReadCompactMap";
    SFileInfoCached& r = *sfile.m_pCachedInfo;
    // A state other than 0 means the map is already requested, loaded or failed, so a repeated
    // call does not read it again. Inline records and cloud SFiles whose map is not wanted stay at
    // 0.
    if (!r.m_bUseAIO || !r.m_pIoMgr || r.m_uCmpctMapState != 0 || !ShouldReadCompactionMap(r.m_FSInitParams)) return 0;

    r.m_pCmpctMapSlot = nullptr;
    r.m_CompactionMap.SetSFilePath(r.m_strPath.c_str());
    CStopWatch watch;
    watch.Start();
    CYjError failure;
    IoSlot* slot = r.m_pIoMgr->AllocateSlot(r.m_uMountPathId);
    if (!slot) {
        SFRLOG(1, "Error: Cannot allocate AIO slot. uMpId [%u].", static_cast<unsigned>(r.m_FSInitParams.iMountPathID));
        failure = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoMemory, "No slot for the compaction map");
    } else {
        r.m_pCmpctMapSlot = slot;
        slot->pszPath = r.m_strPath.c_str();
        slot->pFileIfc = r.m_pFileIfc;
        slot->fd = INVALID_AIO_FD;
        // The map is read from the beginning of the file, where the SFile header lies that
        // GetCompactionMap requires in full.
        slot->uOffset = 0;
        CAsyncIoManager2::_SChunkInfo info;
        InitChunkInfo(info, sfile);
        int const rc = r.m_pIoMgr->SubmitRead(slot, m_uCompactMapReadSize, r.m_bScaleOut, &info);
        if (rc != 0) {
            SFRLOG(1, "Error: Cannot start IO to get compaction map. iRet [%d]", rc);
            // The slot's own error is preferred because it tells more; if there is none, one is
            // built around the return code so that the failure does not go unnoticed below.
            failure = slot->LastError.IsError()
                          ? slot->LastError
                          : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kIoError,
                                                 "The compaction map read was not started. iRet [%d]", rc);
        }
    }
    watch.Stop();
    // Covers allocating the slot and submitting the read. The wait for the data takes place in
    // GetCompactionMap.
    r.m_CompactionMap.SetMapReadTime(static_cast<float>(watch.Time()));
    if (!failure.IsError()) {
        // Set only after a successful submission: state 1 promises GetCompactionMap a slot it can
        // wait on.
        r.m_uCmpctMapState = 1;
        return 0;
    }
    SFRLOG(1, "%s: Failed to read compaction map Sfile %u, Chunk [%u, %u, %llu]", tag,
          static_cast<unsigned>(r.m_nSfileNum), r.m_uMountPathId, r.m_uVolumeId, llu(r.m_ullChunkId));
    // Reading a compacted SFile at logical offsets would hand out other blocks' bytes: the
    // record fails as a failed load does.
    if (slot) {
        // The file interface belongs to the record, so the slot is detached from it before it goes
        // back to the manager.
        slot->pFileIfc = nullptr;
        r.m_pIoMgr->FreeSlot(slot);
        r.m_pCmpctMapSlot = nullptr;
    }
    // With these codes set, ReadAheadAllChunkRuns passes the SFile over.
    r.m_iError = LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
    r.m_iMMError = static_cast<int>(MMS2BaseError::ConvertToMMError(failure));
    r.m_uCmpctMapState = 3;
    return -1;
}

// Waits for the read that StartReadCompactionMap submitted, so the state must be 1 and the slot
// present. On success it fills the record's map and leaves the step to state 2 to the caller; on
// failure it sets state 3 and both error codes itself. The slot is given back either way.
int CSfileMultiBlkRdr::GetCompactionMap(SFileInfo& sfile) {
    static char const tag[] = "GetCmpctMap";
    SFileInfoCached& r = *sfile.m_pCachedInfo;
    IoSlot* slot = r.m_pCmpctMapSlot;
    m_State.fetch_or(kStateWaitCmpctMap);
    int const waited = slot->WaitForIO(true);
    int result = 0;
    // The wait, the read and the length are checked apart, since a read can end without an error
    // and still bring less than the header.
    if (waited == 0 && !slot->LastError.IsError() && slot->uBytesRead >= SFILE_HEADER_SIZE) {
        int required = 0;
        CYjError err = SingleInstancer_FS::GetCompactionMapBySlot(slot, r.m_CompactionMap, required);
        if (err.IsError()) {
            int64_t const mm = MMS2BaseError::ConvertToMMError(err);
            // The map needs more bytes than were read. This record fails all the same; raising the
            // configured sizes can only help reads set up with them later.
            if (mm == MMErr::kReadTooShort) UpdateCompactMapReadSize(required);
            SFRLOG(1, "%s: Failed to get compaction map for Sfile %d, Chunk [%u, %u, %llu]. Err [%s]", tag,
                  r.m_nSfileNum, r.m_uMountPathId, r.m_uVolumeId, llu(r.m_ullChunkId),
                  err.AsString().c_str());
            r.m_iError = LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
            r.m_iMMError = static_cast<int>(mm);
            r.m_uCmpctMapState = 3;
            result = LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
        }
    } else {
        SFRLOG(1, "%s: Wait for I/O failed for compaction map. Sfile %d, Chunk [%u, %u, %llu]. ReadSize [%u], iRet [%d], Err [%s]",
              tag, r.m_nSfileNum, r.m_uMountPathId, r.m_uVolumeId, llu(r.m_ullChunkId),
              static_cast<unsigned>(slot->uBytesRead), waited, slot->LastError.AsString().c_str());
        r.m_iError = LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
        // A read that ended well but short of the header found an SFile cut inside it;
        // without a number of its own the failed record would pass the restore no error.
        r.m_iMMError = slot->LastError.IsError() ? static_cast<int>(MMS2BaseError::ConvertToMMError(slot->LastError))
                                                 : static_cast<int>(MMErr::kCorruptData);
        r.m_uCmpctMapState = 3;
        result = LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
    }
    m_State.fetch_and(~kStateWaitCmpctMap);
    // Success and failure both come through here. The map has been taken out of the slot by now,
    // so the slot can be detached and returned.
    slot->pFileIfc = nullptr;
    r.m_pIoMgr->FreeSlot(slot);
    r.m_pCmpctMapSlot = nullptr;
    return result;
}

// Raises the configured sizes after a map did not fit. A requirement above the maximum changes
// nothing and returns -1. Otherwise the maximum itself is written, not the required size, and just
// for a setting whose current value is smaller. The reader's own members keep their values, and a
// failed registry write is logged but still returns 0.
int CSfileMultiBlkRdr::UpdateCompactMapReadSize(int required) {
    static char const tag[] = "UpdateCmpctMapSiz";
    if (required > kMaxCompactMapReadSize) {
        SFRLOG(1, "%s: ERROR: Not Updating Slot and CompacMap Size as Req Size %d is > %d KB. Update size manually in reg.",
              tag, required, static_cast<int>(kMaxCompactMapReadSizeKB));
        return -1;
    }
    SFRLOG(1, "%s: Updating Slot and CompacMap Size. Req Size %d", tag, required);
    ZQPlatformInfo reg;
    int const kb = static_cast<int>(kMaxCompactMapReadSizeKB);
    // The slot size is raised along with the map size because the whole map is read into a single
    // slot.
    if (m_nSlotSize < kMaxCompactMapReadSize) {
        if (reg.setNumber(ZqRegNames::kCargohost, kRegSlotSizeKB, kMaxCompactMapReadSizeKB) != 0)
            SFRLOG(1, "%s: Set Slot Size to %d KB in reg. Curr Size %d", tag, kb, m_nSlotSize);
        else
            SFRLOG(1, "%s: Failed to set Slot Size to %d KB in reg.", tag, kb);
    }
    if (m_uCompactMapReadSize < static_cast<uint32_t>(kMaxCompactMapReadSize)) {
        if (reg.setNumber(ZqRegNames::kCargohost, kRegCompactMapSizeKB, kMaxCompactMapReadSizeKB) != 0)
            SFRLOG(1, "%s: Set Compac Map Size to %d KB in reg. Curr Size %d", tag, kb, static_cast<int>(m_uCompactMapReadSize));
        else
            SFRLOG(1, "%s: Failed to set Compac Map Size to %d KB in reg.", tag, kb);
    }
    return 0;
}

// Builds the runs of each SFile in the batch and waits for outstanding maps on the way. It returns
// 0 even when SFiles fail: their errors are in the records, where ReadAheadAllChunkRuns looks for
// them.
int CSfileMultiBlkRdr::PopulateSfileRunInfo(mapChunkBlks& batch) {
    static char const tag[] = "PopulateSfileRunInfo";
    for (auto& [chunkId, sfiles] : batch) {
        for (auto& [sfileNum, sfile] : sfiles) {
            SFileInfoCached& r = *sfile.m_pCachedInfo;
            if (!ShouldReadCompactionMap(r.m_FSInitParams)) {
                // A cloud SFile whose map is not read is read at the offsets the links give.
                for (SSfileBlock const* b : sfile.m_lstBlks) AddRun(sfile.m_Runs, b->m_ullLogicalOffset, b->m_uBlockLen);
                continue;
            }
            // The map failed earlier, perhaps in a previous batch. No runs are added, as the
            // blocks' physical places are unknown.
            if (r.m_uCmpctMapState == 3) {
                if (r.m_iError != LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP)
                    zqassert("pInfo->m_iError == LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP", __FILE__, __func__, __LINE__);
                continue;
            }
            if (r.m_uCmpctMapState == 1) {
                int const rc = GetCompactionMap(sfile);
                if (rc != 0) {
                    SFRLOG(1, "%s: Failed to get compaction map for Sfile %u, chunk [%u, %u, %llu]. iRet [%d]", tag,
                          static_cast<unsigned>(r.m_nSfileNum), r.m_uMountPathId, r.m_uVolumeId,
                          llu(r.m_ullChunkId), rc);
                    continue;
                }
                // The loaded map stays in the record, so a later batch for the same SFile
                // translates its blocks without another read.
                r.m_uCmpctMapState = 2;
            }
            for (SSfileBlock* b : sfile.m_lstBlks) {
                // States 1 and 3 have been dealt with above, so this is state 0: no map was
                // requested, as for inline records, and the physical offset the block already
                // carries is used.
                if (r.m_uCmpctMapState != 2) {
                    AddRun(sfile.m_Runs, b->m_ullPhysicalOffset, b->m_uBlockLen);
                    continue;
                }
                uint64_t const phys = r.m_CompactionMap.GetPhysicalOffset(b->m_ullLogicalOffset, false);
                // The map must know the offset, and the result must not lie below the smallest
                // valid one. The last comparison is written as a subtraction so that it cannot
                // overflow; it keeps the end of the block from passing kInvalidOffset.
                if (phys != kInvalidOffset && phys >= kMinPhysicalOffset && phys <= kInvalidOffset - b->m_uBlockLen) {
                    b->m_ullPhysicalOffset = phys;
                    AddRun(sfile.m_Runs, phys, b->m_uBlockLen);
                    continue;
                }
                std::string const metaFile = MoverMetaDataFileName();
                SFRLOG(1, "%s: Error: Invalid Sfile offset [%llu/%llu] requested by chunk [%s] from Sfile %u, chunk [%u, %u, %llu].",
                      tag, llu(b->m_ullLogicalOffset), llu(phys), metaFile.c_str(),
                      static_cast<unsigned>(r.m_nSfileNum), r.m_uMountPathId, r.m_uVolumeId,
                      llu(r.m_ullChunkId));
                // A single bad block fails the whole record, so the runs already added for its
                // other blocks are not read. The loop still goes on, which logs the remaining bad
                // blocks too.
                r.m_iError = LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET;
                r.m_iMMError = static_cast<int>(MMErr::kInvalidSFileOffset);
            }
        }
    }
    return 0;
}

// Reads ahead the SFiles whose records carry no error. A failure in one of them is logged and the
// loop moves on, so the others still get their data. PopulateSfileRunInfo must have run first,
// because the runs come from there.
int CSfileMultiBlkRdr::ReadAheadAllChunkRuns(mapChunkBlks& batch) {
    static char const tag[] = "ReadAheadAllRuns";
    int result = 0;
    for (auto& [chunkId, sfiles] : batch) {
        for (auto& [sfileNum, sfile] : sfiles) {
            SFileInfoCached* r = sfile.m_pCachedInfo;
            if (!r) {
                zqassert("pCachedInfo", __FILE__, __func__, __LINE__);
                continue;
            }
            // Either code alone marks a failed record, so both must be zero.
            if (r->m_iError == 0 && r->m_iMMError == 0) {
                result = ReadAheadSfileRuns(sfile);
                // The count is kept in the cached record and shared with the branch below, so one
                // bad SFile writes at most two of these lines however often it is asked for.
                if (result != 0 && r->m_uIgnoredLogCount < 2) {
                    SFRLOG(1, "%s: Ignoring read for Sfile %d [%u, %u, %llu] as ReadAheadSfileRuns failed. iRet=%d", tag,
                          r->m_nSfileNum, r->m_uMountPathId, r->m_uVolumeId, llu(r->m_ullChunkId), result);
                    ++r->m_uIgnoredLogCount;
                }
            } else if (r->m_uIgnoredLogCount < 2) {
                SFRLOG(1, "%s: Ignoring read for Sfile %d [%u, %u, %llu] due to Err=%d, MMErr=%d", tag, r->m_nSfileNum,
                      r->m_uMountPathId, r->m_uVolumeId, llu(r->m_ullChunkId), r->m_iError, r->m_iMMError);
                ++r->m_uIgnoredLogCount;
            }
        }
    }
    return result;
}

// Allocates the slots for the runs first and submits them together afterwards, so that the
// non-overlapped manager gets them as one list. An SFile without runs is no error and returns 0.
int CSfileMultiBlkRdr::ReadAheadSfileRuns(SFileInfo& sfile) {
    static char const tag[] = "ReadAheadSfileRuns";
    SFileInfoCached* r = sfile.m_pCachedInfo;
    if (sfile.m_Runs.empty()) {
        if (!r) {
            zqassert("pCachedInfo", __FILE__, __func__, __LINE__);
            return 0;
        }
        SFRLOG(2, "%s: Empty Sfile runInfo Sfile %d [%u, %u, %llu]", tag, r->m_nSfileNum, r->m_uMountPathId,
              r->m_uVolumeId, llu(r->m_ullChunkId));
        return 0;
    }
    // Puts the block position back to the start of the list. AssignSlotToBlock only moves it
    // forward, and a position left over from an earlier pass would miss blocks.
    sfile.ResetBlockPos();
    std::vector<IoSlot*> slots;
    slots.reserve(4);
    int result = 0;
    int const runs = static_cast<int>(boost::icl::interval_count(sfile.m_Runs));
    // The interval set is walked in ascending order, which is the order the block position needs.
    for (auto const& run : sfile.m_Runs) {
        uint64_t const first = boost::icl::first(run);
        // Both ends are inclusive, hence the added one: a run from 4096 to 8191 is 4096 bytes
        // long.
        uint64_t const length = boost::icl::last(run) - first + 1;
        if (length <= kShortRunLength)
            SFRLOG(1, "%s: Warning: Run length is [%llu]. Runs [%d], Sfile %d [%u, %u, %llu]", tag,
                  llu(length), runs, r->m_nSfileNum, r->m_uMountPathId, r->m_uVolumeId,
                  llu(r->m_ullChunkId));
        result = AssignSlotsToSfileRun(sfile, first, static_cast<int>(length), slots);
        if (result != 0) {
            SFRLOG(1, "%s: AssignSlotsToSfileRun returned error for [%s], iRet=%d", tag, r->m_strPath.c_str(), result);
            // The slots gathered so far are kept. Blocks already hold references to them, so they
            // are still submitted below.
            break;
        }
    }
    // This is also the way out for inline records, whose runs were counted without taking slots.
    if (slots.empty()) return result;
    // The slots all come from the manager of this one record, so the first one speaks for the
    // list.
    if (slots.front()->pIoMgr->GetIoMgrType() == IO_MGR_SIMULATED_NON_OVL)
        result = ReadAheadRunsNonOverlapped(slots, sfile);
    else
        result = ReadAheadRunsOverlapped(slots, sfile);
    // A slot that fell to no block is held by nothing: it goes back once its read is over.
    for (IoSlot* slot : slots)
        if (slot->m_nRefCountIoSlot.load() == 0) slot->pIoMgr->FreeSlot(slot);
    return result;
}

// Counts the run for the statistics and cuts it into slots, handing each to the blocks it covers.
// Nothing is submitted here; the slots are appended to the caller's list. It returns -1 when the
// manager has no slot to give, and the slots appended before that remain in the list.
int CSfileMultiBlkRdr::AssignSlotsToSfileRun(SFileInfo& sfile, uint64_t offset, int length,
                                             std::vector<IoSlot*>& slots) {
    static char const tag[] = "AssignSlotsToRun";
    SFileInfoCached& r = *sfile.m_pCachedInfo;
    uint64_t const blocks = sfile.m_lstBlks.size();
    m_ullBlksRead += blocks;
    AddMPBlks(r.m_uMountPathId, blocks);
    ++m_ullRuns;
    m_ullRunLen += static_cast<uint64_t>(length);
    // A run is sequential only if it starts exactly where the previous one ended, in the same
    // SFile and chunk. After a run of 8192 bytes at 4096, one at 12288 adds nothing here, while
    // one at 20000 adds its length.
    if (r.m_ullChunkId != m_ullLastChunkId || r.m_nSfileNum != m_nLastSfileNum || offset != m_ullLastRunEnd)
        m_ullRandomLen += static_cast<uint64_t>(length);
    m_ullLastChunkId = r.m_ullChunkId;
    m_nLastSfileNum = r.m_nSfileNum;
    m_ullLastRunEnd = offset + static_cast<uint64_t>(length);

    // Inline records are read by the restore itself; the run only counts.
    if (!r.m_bUseAIO) return 0;

    int const type = r.m_pIoMgr->GetIoMgrType();
    RunWindows const w = WindowsOf(offset, static_cast<uint32_t>(m_nSlotSize), type);
    uint64_t start = w.start;
    // The widened front has to be read too. With slots of 65536 bytes, a run of 100000 at 200000
    // starts at 196608 with 103392 bytes to go, which takes two slots, at 196608 and 262144.
    int64_t remaining = static_cast<int64_t>(length) + static_cast<int64_t>(w.delta);
    int const delta = static_cast<int>(w.delta);
    SFRLOG(3, "%s: Reading run for Sfile %d [%u, %u, %llu], Offset=%llu (%llu), Len=%d (Delta=%d)", tag, r.m_nSfileNum,
          r.m_uMountPathId, r.m_uVolumeId, llu(r.m_ullChunkId), llu(offset),
          llu(start), static_cast<int>(remaining), delta);
    while (remaining > 0) {
        IoSlot* slot = r.m_pIoMgr->AllocateSlot(r.m_uMountPathId);
        if (!slot) return -1;
        // The blocks were translated by the map of the file the record has open; a compactor
        // may have switched another file in at the path since. The overlapped manager reads
        // by path only when the record opened nothing (a cloud SFile whose map is not read).
        slot->pFileIfc = r.m_pFileIfc;
        if (type == IO_MGR_SIMULATED_OVL) {
            slot->pszPath = r.m_strPath.c_str();
            ++m_uOvlSlots;
        } else if (slot->fd != INVALID_AIO_FD) {
            // These reads go through the file interface, so a fresh slot is expected to carry no
            // descriptor of its own.
            zqassert("pSlot->fd == INVALID_AIO_FD", __FILE__, __func__, __LINE__);
        }
        // Must be set before AssignSlotToBlock, which works out the covered bytes from it.
        slot->uOffset = start;
        slots.push_back(slot);
        start += static_cast<uint64_t>(m_nSlotSize);
        // The last slot usually takes this below zero, which ends the loop; the type is signed for
        // that reason.
        remaining -= m_nSlotSize;
        int const given = sfile.AssignSlotToBlock(slot);
        // Not an error: the slot is still read, and ReadAheadSfileRuns gives it back since no
        // block refers to it. The logged start and remaining length are already those of the next
        // slot.
        if (given == 0)
            SFRLOG(1, "%s: Warning: Failed to assign slot for Sfile %u [%u, %u, %llu], Offset=%llu (%llu), Len=%d (Delta=%d), Slots#=%d, Blk#=%d",
                  tag, static_cast<unsigned>(r.m_nSfileNum), r.m_uMountPathId, r.m_uVolumeId,
                  llu(r.m_ullChunkId), llu(offset), llu(start),
                  static_cast<int>(remaining), delta, static_cast<int>(slots.size()),
                  static_cast<int>(r.m_lstCachedBlks.size()));
        else
            SFRLOG(4, "%s: Assigned slot to [%d] Blks. Sfile %u [%u, %u, %llu], Offset=%llu (%llu), Len=%d (Delta=%d), Slots#=%d, Blk#=%d",
                  tag, given, static_cast<unsigned>(r.m_nSfileNum), r.m_uMountPathId, r.m_uVolumeId,
                  llu(r.m_ullChunkId), llu(offset), llu(start),
                  static_cast<int>(remaining), delta, static_cast<int>(slots.size()),
                  static_cast<int>(r.m_lstCachedBlks.size()));
    }
    return 0;
}

// Submits the slots one by one and stops at the first failure. Reads submitted before it go on and
// finish by themselves. The list must not be empty, as the manager is taken from its first slot.
int CSfileMultiBlkRdr::ReadAheadRunsOverlapped(std::vector<IoSlot*>& slots, SFileInfo const& sfile) {
    static char const tag[] = "ReadAheadRunsOvl";
    CAsyncIoManager2* mgr = slots.front()->pIoMgr;
    for (size_t i = 0; i < slots.size(); ++i) {
        // Counted before the outcome is known, so a failed submission is included.
        ++m_ullAsyncReads;
        int const rc = mgr->SubmitRead(slots[i], 0, false, nullptr);
        if (rc == 0) continue;
        SFRLOG(1, "%s: AsyncMgr SubmitRead failed with Err [%d] for [%s]", tag, rc, sfile.m_pCachedInfo->m_strPath.c_str());
        // Begins with the slot that failed. Blocks already refer to it and to those behind it, so
        // they need an outcome that shows there is no data.
        MarkNotSubmitted(slots, i, rc);
        return rc;
    }
    return 0;
}

// Hands the whole list to the manager in one call, together with the chunk's identity and the
// scale-out flag.
int CSfileMultiBlkRdr::ReadAheadRunsNonOverlapped(std::vector<IoSlot*>& slots, SFileInfo const& sfile) {
    static char const tag[] = "ReadAheadRunsNonOvl";
    SFileInfoCached const& r = *sfile.m_pCachedInfo;
    CAsyncIoManager2::_SChunkInfo info;
    InitChunkInfo(info, sfile);
    // The submission of a list is called on the concrete manager class. If the cast fails, the -1
    // is treated like a refused submission.
    auto* mgr = dynamic_cast<CSimulatedIoNonOvlMgr*>(slots.front()->pIoMgr);
    int const rc = mgr ? mgr->SubmitRead(slots, r.m_bScaleOut, &info) : -1;
    if (rc != 0) {
        SFRLOG(1, "%s: AsyncMgr SubmitRead failed with Err [%d] for [%s]", tag, rc, r.m_strPath.c_str());
        // The single return code does not tell which slots were taken, so the whole list is gone
        // through; slots still being read or already in error are left alone.
        MarkNotSubmitted(slots, 0, rc);
    }
    return rc;
}
