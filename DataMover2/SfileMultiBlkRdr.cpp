// SFile multi-block reader: configuration, the look-up of a link's SFile record, the block
// cache with its reference counts and purge limit, delayed close, teardown and counters.
#include "DataMover2/SfileMultiBlkRdr.h"

#include <cstring>
#include <new>
#include <string>

#include "common/ZQlog.h"
#include "formats/SIRecords.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/zqcast.h"
#include "platform/config/ZQPlatformInfo.h"

// Expands to a use of m_pLogDef, so it works only where a member of that name is in scope. The
// level test comes first, so the arguments are not evaluated for a message that is filtered out.
#define SFRLOG(lvl, ...)                                                            \
    do {                                                                            \
        if (CSfileMultiBlkRdr::LogOn(lvl)) ZQlog(m_pLogDef, 1, __VA_ARGS__);        \
    } while (0)

// Reports a failed condition and then carries on with the next statement as far as this macro
// goes; code after it still has to cope with the bad state.
#define SFRASSERT(cond)                                                             \
    do {                                                                            \
        if (!(cond)) zqassert(#cond, __FILE__, __func__, __LINE__);                 \
    } while (0)

namespace {

// Takes the tag bytewise from the reserved area of the log definition, which avoids any alignment
// or aliasing demand on that field. Without a log definition the tag is all ones.
unsigned long long LogTagOf(_ZqLogDef const* log) {
    unsigned long long tag = ~0ull;
    if (log) std::memcpy(&tag, log->reserved, sizeof tag);
    return tag;
}

// A link packs its position into one 64-bit value: SFile number in the upper half, offset in the
// lower. For example 0x0000000500000400 gives SFile 5 and offset 1024.
uint32_t SfileNumberOf(CPrimaryRecord const& p) { return static_cast<uint32_t>(p.objMetaOffset >> 32); }
uint32_t SfileOffsetOf(CPrimaryRecord const& p) { return static_cast<uint32_t>(p.objMetaOffset); }

}  // namespace

// ---- SSfileBlock -----------------------------------------------------------------------

void SSfileBlock::_Init() {
    // Resets the scalar fields and pointers only. m_vecSlots is left as it is, so slot references
    // have to be given back before a block is reset.
    m_ullPrimaryId = m_ullLogicalOffset = m_ullPhysicalOffset = 0;
    m_uDataSize = m_uBlockLen = 0;
    m_nRefCount = 0;
    m_pSFileInfo = nullptr;
    m_pLogDef = nullptr;
}

// This and the two accessors below go through the owning record without a null check, so they may
// be called only once m_pSFileInfo is set, as AddRequiredBlockInCache does on registration.
uint64_t SSfileBlock::GetChunkId() const { return m_pSFileInfo->m_ullChunkId; }
bool SSfileBlock::UseAIO() const { return m_pSFileInfo->m_bUseAIO; }
CSIFile& SSfileBlock::GetSIFile() const { return m_pSFileInfo->m_SIFile; }

// ---- SFileInfoCached -------------------------------------------------------------------

SFileInfoCached::SFileInfoCached(_ZqLogDef* logDef)
    : m_SIFile(logDef), m_CompactionMap(nullptr, LogTagOf(logDef)), m_pLogDef(logDef) {
    _Init();
}

// Covers only part of the record; the reference count, delayed-close count, error codes and map
// slot get their start values from the in-class initializers, not from here.
void SFileInfoCached::_Init() {
    m_nSfileNum = -1;
    m_pFileIfc = nullptr;
    m_pIoMgr = nullptr;
    m_uCmpctMapState = 0;
    m_bUseAIO = true;
    m_bScaleOut = false;
}

// Finds or creates the block at the link's offset and takes one reference on it. The caller gives
// that reference back through ReleaseBlock. A refused link yields null and changes no count.
SSfileBlock* SFileInfoCached::AddRequiredBlockInCache(CPrimaryRecord const& primary, bool& found) {
    found = false;
    if (!CSfileMultiBlkRdr::IsValidLink(primary)) return nullptr;
    uint64_t const offset = SfileOffsetOf(primary);
    // The list is kept sorted by logical offset, so the scan stops at the first block at or past
    // the wanted one. With blocks at 1000 and 3000, a link to 2000 stops at 3000, which is also
    // the place where the new block goes in.
    auto it = m_lstCachedBlks.begin();
    while (it != m_lstCachedBlks.end() && (*it)->m_ullLogicalOffset < offset) ++it;
    if (it != m_lstCachedBlks.end() && (*it)->m_ullLogicalOffset == offset) {
        SSfileBlock* block = *it;
        found = true;
        // The record counts blocks in use, not links. Only a block going from 0 to 1 adds to the
        // record: two links to one block and one link to another give block counts 2 and 1, and a
        // record count of 2.
        if (block->AddRefBlk() == 1) AddRefInfo();
        // An implausible physical offset is only logged. The block is still returned as found,
        // with its reference taken.
        if ((block->m_ullPhysicalOffset == CSfileMultiBlkRdr::kInvalidOffset ||
             block->m_ullPhysicalOffset < CSfileMultiBlkRdr::kMinPhysicalOffset) &&
            CSfileMultiBlkRdr::LogOn(1))
            ZQlog(m_pLogDef, 1,
                  "%s: Warning: Invalid PhyOffset found in cache. Sfile %d [%u, %u, %llu], Offset=%u, PrimId=%llu",
                  "AddReqBlkInCache", m_nSfileNum, m_uMountPathId, m_uVolumeId, zqcast::llu(m_ullChunkId),
                  static_cast<unsigned>(offset), zqcast::llu(primary.id));
        return block;
    }
    SSfileBlock* block = new SSfileBlock(m_pLogDef);
    block->m_ullPrimaryId = primary.id;
    // The physical offset starts out equal to the logical one.
    block->m_ullLogicalOffset = block->m_ullPhysicalOffset = offset;
    // These narrowing casts lose nothing, because IsValidLink has already bounded the block
    // length, which includes the data size, to 64 MiB.
    block->m_uDataSize = static_cast<uint32_t>(primary.size);
    block->m_uBlockLen = static_cast<uint32_t>(CSfileMultiBlkRdr::GetBlockLen(primary));
    block->m_pSFileInfo = this;
    block->AddRefBlk();
    AddRefInfo();
    m_lstCachedBlks.insert(it, block);
    return block;
}

SSfileBlock* SFileInfoCached::AddRequiredBlockInCache(SILinkHdr* link, bool& found) {
    return AddRequiredBlockInCache(link->Primary, found);
}

// Drops the blocks no link wants, whatever their number, and returns how many went. The record's
// own count needs no change, since an unreferenced block no longer contributes to it.
int SFileInfoCached::PurgeUnusedBlocks() {
    int purged = 0;
    for (auto it = m_lstCachedBlks.begin(); it != m_lstCachedBlks.end();) {
        SSfileBlock* block = *it;
        if (block->m_nRefCount != 0) {
            ++it;
            continue;
        }
        // Slots are reference counted on their own, so one goes back to its manager only when the
        // last holder lets go.
        for (IoSlot* slot : block->m_vecSlots)
            if (slot->ReleaseRefSlot() == 0) slot->pIoMgr->FreeSlot(slot);
        delete block;
        it = m_lstCachedBlks.erase(it);
        ++purged;
    }
    return purged;
}

// ---- CSfileMultiBlkRdr: configuration --------------------------------------------------

CSfileMultiBlkRdr::CSfileMultiBlkRdr() : m_OpenTimeAvg(100) {}

// Frees no records or blocks: the lists hold plain pointers, and DeInit is what releases them.
CSfileMultiBlkRdr::~CSfileMultiBlkRdr() = default;

bool CSfileMultiBlkRdr::IsValidLink(CPrimaryRecord const& primary) {
    uint32_t const sfile = SfileNumberOf(primary);
    // The data size is tested before the block length, so the sum in GetBlockLen is computed only
    // for a size already in range.
    return sfile >= kMinSfileNumber && sfile <= kMaxSfileNumber && SfileOffsetOf(primary) <= kMaxSfileOffset &&
           primary.size <= kMaxLinkDataSize && GetBlockLen(primary) <= kMaxBlockLen;
}

uint64_t CSfileMultiBlkRdr::GetBlockLen(CPrimaryRecord const& primary) {
    // Data, one tag header per count, and the frame of two more. A block of 65536 bytes with 2 tag
    // headers takes 65536 + 192 + 192 = 65920 bytes. The cast keeps the product in 64 bits.
    return primary.size + kTagHeaderSize * static_cast<uint64_t>(primary.tagHeaderCount) + kBlockFrameLen;
}

int CSfileMultiBlkRdr::Init(_ZqLogDef* log, DataMoverSingleInstancer* dataMover) {
    static char const tag[] = "Init";
    m_pLogDef = log;
    m_pDataMover = dataMover;
    ZQPlatformInfo reg;
    unsigned long value = 0;

    // A registry value wins over the cloud rule, which wins over the default. A cloud mover with a
    // media size of 512 KB gets slots of 1024 KB.
    uint64_t slotKB = kDefaultSlotSizeKB;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegSlotSizeKB, &value) != 0)
        slotKB = value;
    else if (MoverIsCloud())
        slotKB = 2 * MoverMediaSizeKB();
    // A slot must hold something and its size must fit m_nSlotSize.
    if (slotKB == 0 || slotKB > static_cast<uint64_t>(INT32_MAX) / 1024) {
        SFRLOG(1, "%s: Error: Invalid slot size [%llu] KB.", tag, zqcast::llu(slotKB));
        return -1;
    }
    m_nSlotSize = static_cast<int32_t>(slotKB * 1024);

    // Compared in KB: a size past 4 GiB must not wrap into one that fits.
    uint64_t mapKB = kDefaultCompactMapSizeKB;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegCompactMapSizeKB, &value) != 0) mapKB = value;
    // The map must fit into one slot. The default map size is 128 KB, so a registry slot size of
    // 64 KB fails here unless the map size is lowered as well.
    if (mapKB > slotKB) {
        SFRLOG(1, "%s: Error: Compac Map Size cannot be greater than slot size. [%u, %u]", tag,
               static_cast<unsigned>(mapKB * 1024), static_cast<unsigned>(m_nSlotSize));
        return -1;
    }
    m_uCompactMapReadSize = static_cast<uint32_t>(mapKB * 1024);

    m_nDelayedCloseCount = kDefaultDelayedCloseCount;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegDelayedCloseCount, &value) != 0)
        m_nDelayedCloseCount = static_cast<int32_t>(value);
    // No count at or below 0 is ever reached: released records would pile up until DeInit.
    if (m_nDelayedCloseCount <= 0) m_nDelayedCloseCount = kDefaultDelayedCloseCount;
    // No default is set here: without a registry value the limit keeps its present value,
    // initially 0, which turns purging off.
    if (reg.getNumber(ZqRegNames::kCargohost, kRegPurgeLimit, &value) != 0)
        m_nPurgeLimit = static_cast<int32_t>(value);
    m_uAIoMode = 0;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegIoMode, &value) != 0) m_uAIoMode = static_cast<int32_t>(value);
    m_ullOvlThreadLimit = kDefaultOvlThreadLimit;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegOvlThreadLimit, &value) != 0) m_ullOvlThreadLimit = value;
    m_ullNonOvlThreadLimit = kDefaultNonOvlThreadLimit;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegNonOvlThreadLimit, &value) != 0) m_ullNonOvlThreadLimit = value;
    m_ullGlusterThreadLimit = kDefaultGlusterThreadLimit;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegGlusterThreadLimit, &value) != 0)
        m_ullGlusterThreadLimit = value;

    SFRLOG(1, "%s: AIoMode [0x%x], Slot size [%d] KB, PurgeLimit [%d], Delay Count [%d]; Thds Ovl:%u, NonOvl:%u, Glus:%u",
           tag, static_cast<unsigned>(m_uAIoMode), m_nSlotSize / 1024, m_nPurgeLimit, m_nDelayedCloseCount,
           static_cast<unsigned>(m_ullOvlThreadLimit), static_cast<unsigned>(m_ullNonOvlThreadLimit),
           static_cast<unsigned>(m_ullGlusterThreadLimit));

    // The open-time counters are shared with the logging of other threads, so even their setup
    // takes the counter lock.
    ZqCriticalSectionLock guard(&m_csCounters);
    m_OpenTimeAvg.SetConfig(1000, "Open File");
    m_OpenRecoveryCtr.Init("Avg Open File Recvry", MoverJobId());
    m_OpenRecoveryCtr.EnableLogging(true);
    return 0;
}

// ---- look-up and registration ----------------------------------------------------------

SSfileBlock* CSfileMultiBlkRdr::AddBlockLocked(SFileInfoCached* record, CPrimaryRecord const& primary, bool& found) {
    return record->AddRequiredBlockInCache(primary, found);
}

// Looks among the records in use, then among those waiting for close, and only then creates and
// opens a new one. On success the block carries one reference for the caller.
int CSfileMultiBlkRdr::GetSfileHandleInfo(CPrimaryRecord const& primary, SFileInfoCached*& record,
                                          SSfileBlock*& block, bool& found) {
    static char const tag[] = "GetSfileInfo";
    record = nullptr;
    block = nullptr;
    found = false;
    if (!IsValidLink(primary)) {
        SFRLOG(1, "%s: Error: Invalid link. Sfile %u, Offset=%u, Size=%llu, TagHdrs=%u, Chunk [%u, %u, %llu], PrimId=%llu",
               tag, SfileNumberOf(primary), SfileOffsetOf(primary), zqcast::llu(primary.size),
               primary.tagHeaderCount, primary.mountPathId, primary.volumeId, zqcast::llu(primary.chunkId),
               zqcast::llu(primary.id));
        return kInvalidLink;
    }
    uint64_t const chunkId = primary.chunkId;
    int32_t const sfile = static_cast<int32_t>(SfileNumberOf(primary));
    {
        ZqCriticalSectionLock guard(&m_csLock);
        SFileInfoCached* hit = nullptr;
        for (SFileInfoCached* info : m_lstSfileInfo)
            if (info->m_ullChunkId == chunkId && info->m_nSfileNum == sfile) {
                // A record in use must have its waiting count at 0; it is cleared when the record
                // leaves the delayed-close list.
                SFRASSERT(info->m_uDelayedCloseCount == 0);
                hit = info;
                break;
            }
        if (!hit) {
            for (auto it = m_lstDelayedClose.begin(); it != m_lstDelayedClose.end(); ++it) {
                SFileInfoCached* info = *it;
                if (info->m_ullChunkId != chunkId || info->m_nSfileNum != sfile) continue;
                // The erase invalidates the iterator, which is harmless only because the loop is
                // left below. The record returns with its cached blocks and whatever file it has
                // open.
                m_lstDelayedClose.erase(it);
                info->m_uDelayedCloseCount = 0;
                if (info->ResetRefInfo() != 0) zqassert("0 == pInfoDelayed->ResetRefInfo()", __FILE__, __func__, __LINE__);
                m_lstSfileInfo.push_back(info);
                hit = info;
                break;
            }
        }
        if (hit) {
            // A hit returns 0 without looking at the record's state. If its earlier open failed,
            // only the error stored in the record tells.
            ++m_uHits;
            record = hit;
            block = AddBlockLocked(hit, primary, found);
            return 0;
        }
    }

    auto* info = new SFileInfoCached(m_pLogDef);
    info->m_uMountPathId = primary.mountPathId;
    info->m_uVolumeId = primary.volumeId;
    info->m_ullChunkId = chunkId;
    info->m_nSfileNum = sfile;
    record = info;
    {
        // The block is added before the record is listed, so a listed record already has a
        // reference. The open itself then runs outside this lock.
        ZqCriticalSectionLock guard(&m_csLock);
        block = AddBlockLocked(info, primary, found);
        m_lstSfileInfo.push_back(info);
    }
    // After a failed open the record and block stay registered and are still handed out with their
    // reference, so the block must be released just as after success.
    return OpenSfileRecord(*info) != 0 ? -1 : 0;
}

int CSfileMultiBlkRdr::GetSfileHandleInfo(SILinkHdr* link, SFileInfoCached*& record, SSfileBlock*& block,
                                          bool& found) {
    return GetSfileHandleInfo(link->Primary, record, block, found);
}

SSfileBlock* CSfileMultiBlkRdr::AddBlockInCache(SFileInfoCached* record, SILinkHdr* link, bool& found) {
    return AddBlockInCache(record, link->Primary, found);
}

// For a caller that already has the record. A reference must be keeping that record alive, since
// an unreferenced one may be deleted by ProcessDelayedCloseQueue. This path does not count as a
// hit.
SSfileBlock* CSfileMultiBlkRdr::AddBlockInCache(SFileInfoCached* record, CPrimaryRecord const& primary,
                                                bool& found) {
    ZqCriticalSectionLock guard(&m_csLock);
    return AddBlockLocked(record, primary, found);
}

void CSfileMultiBlkRdr::ReleaseBlock(SSfileBlock* block) {
    static char const tag[] = "ReleaseBlk";
    if (!block) return;
    ZqCriticalSectionLock guard(&m_csLock);
    // The block stays cached when its count reaches 0; it goes away later through a purge or with
    // its record.
    int32_t const left = block->ReleaseRefBlk();
    if (left > 0) return;
    if (left < 0) {
        // A second release of the same reference must not age the record again.
        zqassert("pSFileBlk->m_nRefCount >= 0", __FILE__, __func__, __LINE__);
        block->m_nRefCount = 0;
        return;
    }
    SFileInfoCached* info = block->m_pSFileInfo;
    // Reached only on the step from 1 to 0, matching the AddRefInfo made on the step from 0 to 1.
    // When the last used block goes idle, the record changes lists and keeps its blocks and file
    // for the next batches.
    if (info->ReleaseRefInfo() == 0) {
        m_lstSfileInfo.remove(info);
        if (info->m_uDelayedCloseCount != 0) {
            zqassert("pInfo->m_uDelayedCloseCount == 0", __FILE__, __func__, __LINE__);
            SFRLOG(1, "%s Warning: DelayedCloseCount = %d, Chunk=%llu, Sfile=%d", tag,
                   static_cast<int>(info->m_uDelayedCloseCount), zqcast::llu(info->m_ullChunkId), info->m_nSfileNum);
        }
        m_lstDelayedClose.push_back(info);
        return;
    }
    if (m_nPurgeLimit == 0) return;
    int const cached = static_cast<int>(info->m_lstCachedBlks.size());
    // The record count equals the number of blocks in use, so the difference is the idle ones.
    // With 60 cached, 8 in use and a limit of 50, 52 are idle and all 52 are purged, not just the
    // excess 2.
    int const unused = cached - info->m_nRefInfo;
    SFRASSERT(unused >= 0);
    if (unused > m_nPurgeLimit) {
        int const purged = info->PurgeUnusedBlocks();
        SFRLOG(3, "%s Purged %d blocks from Sfile %d, Chunk [%u, %u, %llu], SfileRef#=%d, SfileBlks=%d, UnusedBlks=%d",
               tag, purged, info->m_nSfileNum, info->m_uMountPathId, info->m_uVolumeId,
               zqcast::llu(info->m_ullChunkId), info->m_nRefInfo, static_cast<int>(info->m_lstCachedBlks.size()),
               unused);
    }
}

// ---- delayed close and teardown --------------------------------------------------------

int CSfileMultiBlkRdr::ProcessDelayedCloseQueue() {
    ZqCriticalSectionLock guard(&m_csLock);
    for (auto it = m_lstDelayedClose.begin(); it != m_lstDelayedClose.end();) {
        SFileInfoCached* info = *it;
        // Each call ages every waiting record by one. With a limit of 3, a record is freed on the
        // third call after its release, unless a look-up takes it back first and resets the count.
        ++info->m_uDelayedCloseCount;
        if (static_cast<int64_t>(info->m_uDelayedCloseCount) >= m_nDelayedCloseCount) {
            // The record is deleted before its list node is erased. That works because the node
            // holds only a pointer, which erase does not follow.
            FreeSFileInfo(info, true, false);
            it = m_lstDelayedClose.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

// Deletes the record with everything it holds, but does not take it off any list; the caller does
// that. The callers here hold m_csLock.
void CSfileMultiBlkRdr::FreeSFileInfo(SFileInfoCached* record, bool checkRefs, bool cancelReads) {
    if (!record) return;
    for (SSfileBlock* block : record->m_lstCachedBlks) {
        if (checkRefs && block->m_nRefCount != 0) zqassert("0 == pSFileBlk->m_nRefCount", __FILE__, __func__, __LINE__);
        for (IoSlot* slot : block->m_vecSlots) {
            // A slot still referenced elsewhere is left alone, neither cancelled nor freed.
            if (slot->ReleaseRefSlot() != 0) continue;
            if (cancelReads) slot->CancelIO();
            slot->pIoMgr->FreeSlot(slot);
        }
        delete block;
    }
    record->m_lstCachedBlks.clear();
    // A map read still pending (teardown in the middle of a batch) holds a slot too.
    if (IoSlot* slot = record->m_pCmpctMapSlot) {
        if (cancelReads) slot->CancelIO();
        slot->pFileIfc = nullptr;
        slot->pIoMgr->FreeSlot(slot);
        record->m_pCmpctMapSlot = nullptr;
    }
    // Files opened through an I/O manager are closed here, after the slots have been dealt with.
    // m_SIFile is a member and is destroyed with the record.
    if (record->m_bUseAIO && record->m_pFileIfc) {
        CAsyncIoManager2::Close(record->m_pFileIfc);
        record->m_pFileIfc = nullptr;
    }
    delete record;
}

int CSfileMultiBlkRdr::DeInit() {
    ZqCriticalSectionLock guard(&m_csLock);
    SFRLOG(1, "%s: Sfile Cached Info size is [%u + %u]", "CSfileRdr::DeInit",
           static_cast<unsigned>(m_lstSfileInfo.size()), static_cast<unsigned>(m_lstDelayedClose.size()));
    // Records in use may still have referenced blocks at teardown, so only the delayed ones are
    // checked for leftover references. Block pointers held by callers are invalid after this.
    for (SFileInfoCached* info : m_lstSfileInfo) FreeSFileInfo(info, false, true);
    for (SFileInfoCached* info : m_lstDelayedClose) FreeSFileInfo(info, true, true);
    m_lstSfileInfo.clear();
    m_lstDelayedClose.clear();
    // The managers go last, because freeing the records hands slots back to them.
    DeInitializeIoMgr();
    // Takes m_csCounters while m_csLock is held. Code that needs both locks has to keep this
    // order, or two threads could block each other.
    PrintMountPathBlocksInfo(true);
    return 0;
}

// ---- counters --------------------------------------------------------------------------

void CSfileMultiBlkRdr::AddMPBlks(uint32_t mountPathId, uint64_t blocks) {
    ZqCriticalSectionLock guard(&m_csCounters);
    // The first use of a mount path creates its entry at 0.
    m_mMPBlks[mountPathId] += blocks;
}

void CSfileMultiBlkRdr::LogCounters() {
    static char const tag[] = "SfileRdrCtrs";
    // Each counter is loaded separately, so the line is not one consistent snapshot. Values used
    // more than once are loaded once, which keeps the total of opens equal to its printed parts.
    uint64_t const runLen = m_ullRunLen.load();
    uint64_t const randomLen = m_ullRandomLen.load();
    uint32_t const nonOvl = m_uNonOvlOpens.load(), ovl = m_uOvlSlots.load(), inl = m_uInlineOpens.load();
    size_t mountPaths = 0;
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        mountPaths = m_mMPBlks.size();
    }
    SFRLOG(1,
           "%s: Blks read [%llu], Runs [%llu], Run Len [%.2f] KB (%.2f MB), Random Pcnt [%.2f%%], Async Reads [%llu], "
           "MPIds [%d], Files: Hits/Opened [%u/%u (W:%u+NO:%u+O:%u+I:%u)]",
           tag, zqcast::llu(m_ullBlksRead.load()), zqcast::llu(m_ullRuns.load()), runLen / 1024.0,
           runLen / 1048576.0, runLen == 0 ? 0.0 : 100.0 * static_cast<double>(randomLen) / static_cast<double>(runLen),
           zqcast::llu(m_ullAsyncReads.load()), static_cast<int>(mountPaths), m_uHits.load(), nonOvl + ovl + inl, 0u,
           nonOvl, ovl, inl);
    LogOpenTimes(tag);
    PrintMountPathBlocksInfo(false);
}

void CSfileMultiBlkRdr::PrintMountPathBlocksInfo(bool force) {
    // The forced call from DeInit skips this level 2 test, though the output still has to pass
    // level 1 below.
    if (!force && !LogOn(2)) return;
    std::string text = "MPId:Blks {";
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        int listed = 0;
        for (auto const& [mp, blocks] : m_mMPBlks) {
            // Stops after 51 entries, so the list may be cut short without a mark.
            if (listed++ == kMaxMPBlksListed) break;
            // Large enough for the longest item: 11 characters for the number, 20 for the count, 3
            // for punctuation and the terminator make 35.
            char item[48];
            std::snprintf(item, sizeof item, "%d:%llu, ", static_cast<int>(mp), zqcast::llu(blocks));
            text += item;
        }
    }
    text += "}";
    SFRLOG(1, "Lookahead %s %s", "MPBlkInfo", text.c_str());
}
