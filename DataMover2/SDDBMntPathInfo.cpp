/*
 * Turns a walk over SFile index entries into fragmentation figures for a mount path. Each entry is
 * sorted into valid, idle or removed and added to the counts of the current SFile; an entry with
 * another SFile number first folds those counts into the mount-path sums and the threshold
 * buckets. Entries of one SFile must therefore arrive together, and the caller has to finish the
 * last SFile itself with UpdateSfileFragInfo. The report methods only read the sums, so they leave
 * out an SFile that is still being counted.
 */
#include "DataMover2/SDDBMntPathInfo.h"

#include <cstdio>

#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/log/EvDebug.h"

// The buckets are cumulative: an SFile at 45 percent is counted under both 20 and 40. Loops and
// report methods rely on there being four values in ascending order.
const int32_t _SDDBMntPathInfo::FRAG_PERCENTAGE[4] = {20, 40, 60, 80};

namespace {

constexpr uint32_t kFlagValid = 0x1;
constexpr uint32_t kFlagsSfileGone = 0x4 | 0x8;
constexpr uint32_t kFlagRemovedCloud = 0x20;
// Bit 0x2 alone means removed on disk only; the cloud path counts such an entry as idle unless its
// SFile is already marked deleted.
constexpr uint32_t kFlagsRemovedDisk = 0x2 | 0x20;
constexpr double kBytesPerGB = 1073741824.0;

unsigned long long AsUll(uint64_t v) { return static_cast<unsigned long long>(v); }
unsigned Pct(int j) { return static_cast<unsigned>(_SDDBMntPathInfo::FRAG_PERCENTAGE[j]); }

// Percent of what is still stored; nothing stored (a chunk whose blocks all lay elsewhere)
// is 0, not a quotient of zeros.
double Percent(uint64_t part, uint64_t stored) {
    // The caller passes total minus removed as the stored amount. With 1000 in total, 200 removed
    // and 200 reclaimable, the result is 200 of 800, or 25 percent.
    return stored == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(stored);
}

// The report prints its quotients in single precision.
float Share(uint64_t part, uint64_t total, uint64_t removed) { return static_cast<float>(Percent(part, total - removed)); }

}  // namespace

void _SDDBMntPathInfo::SwitchSfile(uint32_t sfileNumber) {
    if (static_cast<int32_t>(sfileNumber) == m_iCurSfile) return;
    // -1 means no SFile has been started, so there is nothing to fold in. The fold must come
    // before the counts are cleared and before m_iCurSfile changes, as UpdateSfileFragInfo uses
    // both.
    if (m_iCurSfile != -1) {
        UpdateSfileFragInfo();
        blksInfoSfileBased = _SBlksInfo{};
    }
    m_iCurSfile = static_cast<int32_t>(sfileNumber);
    // The deleted mark holds for one SFile only; left set, it would turn idle entries of the next
    // one into removed ones.
    m_bSfileDeleted = false;
}

void _SDDBMntPathInfo::CountValid(uint64_t size) {
    blksInfoSfileBased.m_ullValid += 1;
    blksInfoSfileBased.m_ullValidSize += size;
}

void _SDDBMntPathInfo::CountIdle(uint64_t size) {
    blksInfoSfileBased.m_ullIdle += 1;
    blksInfoSfileBased.m_ullIdleSize += size;
}

void _SDDBMntPathInfo::CountRemoved(uint64_t size) {
    blksInfoSfileBased.m_ullPhyRemoved += 1;
    blksInfoSfileBased.m_ullPhyRemovedSize += size;
}

void _SDDBMntPathInfo::UpdateCounters(uint32_t flags, uint64_t size, uint32_t sfileNumber) {
    if (m_bIsCloud) {
        UpdateCountersCloud(flags, size, sfileNumber);
        return;
    }
    // Must run before anything is counted, or this entry would land in the previous SFile's
    // figures.
    SwitchSfile(sfileNumber);
    // The valid bit wins over the others: an entry with 0x1 and 0x4 counts as valid and does not
    // mark the SFile deleted.
    if (flags & kFlagValid) {
        CountValid(size);
    } else if (flags & kFlagsSfileGone) {
        m_bSfileDeleted = true;
        // From here on, entries of this SFile that are not valid count as removed even without a
        // removal flag. Entries already counted as idle stay idle.
        CountRemoved(size);
    } else if ((flags & kFlagsRemovedDisk) || m_bSfileDeleted) {
        CountRemoved(size);
    } else {
        CountIdle(size);
    }
    // Each entry adds to the total whatever its kind, which keeps removed from exceeding total
    // when the report subtracts them.
    blksInfoSfileBased.m_ullTotal += 1;
    blksInfoSfileBased.m_ullTotalSize += size;
}

// Differs from the disk path in its removal bits and in accurate mode, where only valid and total
// are counted here and UpdateSfileFragInfo derives the idle and removed sizes.
void _SDDBMntPathInfo::UpdateCountersCloud(uint32_t flags, uint64_t size, uint32_t sfileNumber) {
    SwitchSfile(sfileNumber);
    ZQlog(m_pLogDef, 2, "Chnk [%u, %u, %llu], Sfile %d, uSize=%llu, uFlags=%u, m_bSfileDeleted=%d", m_uChnkKey1,
          m_uChnkKey2, AsUll(m_ullChnkKey3), static_cast<int>(sfileNumber), AsUll(size), flags,
          static_cast<int>(m_bSfileDeleted));
    if (flags & kFlagValid) {
        CountValid(size);
    } else if (m_bIsCloudAccurate) {
        // Idle and removed bytes come from the SFile's real size when it is finished.
    } else if (flags & kFlagsSfileGone) {
        m_bSfileDeleted = true;
        CountRemoved(size);
    } else if ((flags & kFlagRemovedCloud) || m_bSfileDeleted) {
        CountRemoved(size);
    } else {
        CountIdle(size);
    }
    blksInfoSfileBased.m_ullTotal += 1;
    blksInfoSfileBased.m_ullTotalSize += size;
}

// Call it once per SFile: it leaves the SFile's counts in place, so a second call would add them
// again. SwitchSfile clears them after its own call.
void _SDDBMntPathInfo::UpdateSfileFragInfo() {
    _SBlksInfo& s = blksInfoSfileBased;
    uint64_t frag = 0;
    // An SFile without valid blocks keeps a frag of 0 and is not counted in m_ullTotalSfiles, but
    // its counts still go into the mount-path sums.
    if (s.m_ullValid != 0) {
        if (m_bIsCloud && m_bIsCloudAccurate) {
            // In accurate mode UpdateCountersCloud counts no idle or removed entries, so both must
            // still be zero before the sizes are derived.
            if (s.m_ullPhyRemoved != 0)
                zqassert("blksInfoSfileBased.m_ullPhyRemoved == 0", __FILE__, __func__, __LINE__);
            if (s.m_ullIdleSize != 0)
                zqassert("blksInfoSfileBased.m_ullIdleSize == 0", __FILE__, __func__, __LINE__);
            auto const it = m_SfileSizes.find(m_iCurSfile);
            if (it == m_SfileSizes.end()) {
                ZQlog(m_pLogDef, 2,
                      "Chnk [%u, %u, %llu], Sfile %d : Valid [%llu:%llu], Physical [%llu], Total [%llu:%llu] -> "
                      "Idle [%llu], Removed [%llu].",
                      m_uChnkKey1, m_uChnkKey2, AsUll(m_ullChnkKey3), m_iCurSfile, AsUll(s.m_ullValid),
                      AsUll(s.m_ullValidSize), 0ull, AsUll(s.m_ullTotal), AsUll(s.m_ullTotalSize), AsUll(s.m_ullIdleSize),
                      AsUll(s.m_ullPhyRemoved));
                // Without a known physical size the split cannot be derived, so this SFile is left
                // out of the sums and buckets altogether.
                return;
            }
            uint64_t const physical = it->second;
            // With 1000 bytes in total, 300 valid and a physical size of 600, 400 are removed and
            // 300 idle. The comparisons keep the unsigned subtractions from wrapping when the
            // physical size is at least the total or no more than the valid size.
            s.m_ullPhyRemovedSize = physical < s.m_ullTotalSize ? s.m_ullTotalSize - physical : 0;
            s.m_ullIdleSize = s.m_ullValidSize < physical ? physical - s.m_ullValidSize : 0;
            ZQlog(m_pLogDef, 2,
                  "Chnk [%u, %u, %llu], Sfile %d : Valid [%llu], Physical [%llu], Total [%llu] -> Idle [%llu], "
                  "Removed [%llu].",
                  m_uChnkKey1, m_uChnkKey2, AsUll(m_ullChnkKey3), m_iCurSfile, AsUll(s.m_ullValidSize), AsUll(physical),
                  AsUll(s.m_ullTotalSize), AsUll(s.m_ullIdleSize), AsUll(s.m_ullPhyRemovedSize));
        }
        m_ullTotalSfiles += 1;
        if (s.m_ullIdleSize != 0) {
            // Whole percent, rounded down: 300 idle and 300 valid bytes give 50, while 199 idle
            // and 801 valid give 19 and reach no threshold. Idle is not zero here, so neither is
            // the divisor.
            frag = s.m_ullIdleSize * 100 / (s.m_ullIdleSize + s.m_ullValidSize);
            ZQlog(m_pLogDef, 2,
                  "Chnk [%u, %u, %llu], Sfile %d, Fr %d%%, Blks (Idl/Val/Tot = %u/%u/%u), IdleSize=%llu, ValSize=%llu",
                  m_uChnkKey1, m_uChnkKey2, AsUll(m_ullChnkKey3), m_iCurSfile, static_cast<int>(frag),
                  static_cast<unsigned>(s.m_ullIdle), static_cast<unsigned>(s.m_ullValid),
                  static_cast<unsigned>(s.m_ullTotal), AsUll(s.m_ullIdleSize), AsUll(s.m_ullValidSize));
        }
    }
    blksInfoMPBased += s;
    // Stops at the first threshold above frag, which the ascending order allows. A frag of 50 adds
    // the SFile and its idle blocks and bytes to the 20 and 40 buckets.
    for (int i = 0; i < 4 && static_cast<uint64_t>(FRAG_PERCENTAGE[i]) <= frag; ++i) {
        m_ullFragSfiles[i] += 1;
        m_ullReclaimableSize[i] += s.m_ullIdleSize;
        m_ullReclaimableBlks[i] += s.m_ullIdle;
    }
}

void _SDDBMntPathInfo::UpdateReadSpeed(double seconds, uint64_t bytes) {
    // Time and bytes are summed separately, so the average speed is weighted by time and is not a
    // mean of single speeds.
    m_dReadSecs += seconds;
    m_ullReadBytes += bytes;
}

void _SDDBMntPathInfo::GetChunksFragInfo(char* text, int first) const {
    // The text shows first and first + 1, so 2 is the highest start that stays within the four
    // thresholds.
    if (first < 0 || first > 2) return;
    int const j = first;
    std::snprintf(text, kInfoTextBytes, ">= %2u%% [%15u], >= %2u%% [%15u]", Pct(j), m_uFragChunks[j], Pct(j + 1),
                  m_uFragChunks[j + 1]);
}

void _SDDBMntPathInfo::GetSfileCntrFragInfo(char* text, int first) const {
    if (first < 0 || first > 2) return;
    int const j = first;
    std::snprintf(text, kInfoTextBytes, ">= %2u%% [%15llu], >= %2u%% [%15llu]", Pct(j), AsUll(m_ullFragSfiles[j]),
                  Pct(j + 1), AsUll(m_ullFragSfiles[j + 1]));
}

void _SDDBMntPathInfo::GetReclaimableBlksInfo(char* text, int first) const {
    if (first < 0 || first > 2) return;
    int const j = first;
    _SBlksInfo const& mp = blksInfoMPBased;
    // Shares are taken of the blocks still stored on the whole mount path, not only of those in
    // fragmented SFiles.
    std::snprintf(text, kInfoTextBytes, "@ %2u%% [%15llu, %5.2f%%],                @ %2u%% [%15llu, %5.2f%%]", Pct(j),
                  AsUll(m_ullReclaimableBlks[j]), Share(m_ullReclaimableBlks[j], mp.m_ullTotal, mp.m_ullPhyRemoved),
                  Pct(j + 1), AsUll(m_ullReclaimableBlks[j + 1]),
                  Share(m_ullReclaimableBlks[j + 1], mp.m_ullTotal, mp.m_ullPhyRemoved));
}

void _SDDBMntPathInfo::GetReclaimableSizeInfo(char* text, int first) const {
    if (first < 0 || first > 2) return;
    int const j = first;
    _SBlksInfo const& mp = blksInfoMPBased;
    auto gb = [](uint64_t v) { return static_cast<float>(static_cast<double>(v) / kBytesPerGB); };
    std::snprintf(text, kInfoTextBytes, "@ %2u%% [%15llu (%9.2f GB), %5.2f%%], @ %2u%% [%15llu (%9.2f GB), %5.2f%%]",
                  Pct(j), AsUll(m_ullReclaimableSize[j]), gb(m_ullReclaimableSize[j]),
                  Share(m_ullReclaimableSize[j], mp.m_ullTotalSize, mp.m_ullPhyRemovedSize), Pct(j + 1),
                  AsUll(m_ullReclaimableSize[j + 1]), gb(m_ullReclaimableSize[j + 1]),
                  Share(m_ullReclaimableSize[j + 1], mp.m_ullTotalSize, mp.m_ullPhyRemovedSize));
}

void _SDDBMntPathInfo::LogReadSpeed(EvDebug* log) const {
    // Without measured time the speed is 0, which avoids a division by zero. For example,
    // 209715200 bytes in 4 seconds give 50 MB/s.
    double const speed = m_dReadSecs > 0.0 ? static_cast<double>(m_ullReadBytes) / 1024 / 1024 / m_dReadSecs : 0.0;
    log->debug(1, "Total - Data Read [%llu] Bytes, Time [%.2f] secs., Avg. Speed [%.2f] MB/s.", AsUll(m_ullReadBytes),
               m_dReadSecs, speed);
}

void _SDDBMntPathInfo::LogMPInfo(EvDebug* log) const {
    char text[kInfoTextBytes];
    _SBlksInfo const& mp = blksInfoMPBased;

    log->debug(1, "Chunks - Total [%u]", m_uTotalChunks);
    // Starting at 0 and then at 2 covers the four thresholds in two lines. Both calls reuse the
    // one buffer, so each text must be logged before the next call.
    GetChunksFragInfo(text, 0);
    log->debug(1, "Fragmented: %s", text);
    GetChunksFragInfo(text, 2);
    log->debug(1, "            %s", text);

    log->debug(1, "Sfile containers - Total [%llu]", AsUll(m_ullTotalSfiles));
    GetSfileCntrFragInfo(text, 0);
    log->debug(1, "Fragmented: %s", text);
    GetSfileCntrFragInfo(text, 2);
    log->debug(1, "            %s", text);

    log->debug(1, "Blks Count - Total [%llu], Valid [%llu], PhyRemoved [%llu], Dormant [%llu, %.2f%%]",
               AsUll(mp.m_ullTotal), AsUll(mp.m_ullValid), AsUll(mp.m_ullPhyRemoved), AsUll(mp.m_ullIdle),
               Percent(mp.m_ullIdle, mp.m_ullTotal - mp.m_ullPhyRemoved));
    GetReclaimableBlksInfo(text, 0);
    log->debug(1, "Reclaimable: %s", text);
    GetReclaimableBlksInfo(text, 2);
    log->debug(1, "             %s", text);

    log->debug(1, "Blks Size (in Bytes) - Total [%llu], Valid [%llu], PhyRemoved [%llu], Dormant [%llu, %.2f%%]",
               AsUll(mp.m_ullTotalSize), AsUll(mp.m_ullValidSize), AsUll(mp.m_ullPhyRemovedSize), AsUll(mp.m_ullIdleSize),
               Percent(mp.m_ullIdleSize, mp.m_ullTotalSize - mp.m_ullPhyRemovedSize));
    GetReclaimableSizeInfo(text, 0);
    log->debug(1, "Reclaimable: %s", text);
    GetReclaimableSizeInfo(text, 2);
    log->debug(1, "             %s", text);

    LogReadSpeed(log);
}

// Rounds up to a threshold, unlike the buckets: 45 gives index 2 (60 percent), and exactly 40
// gives index 1.
int _SDDBMntPathInfo::GetIndexFromFragPercentage(int percent) {
    for (int i = 0; i < 4; ++i)
        if (percent <= FRAG_PERCENTAGE[i]) return i;
    return 0;
}
