// Compaction map merge: which byte ranges of an SFile stay when more logical ranges are
// dropped, where they go in the compacted file, and the map of that file.
#include <algorithm>
#include <optional>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"

namespace {
using ull = unsigned long long;

// The walk of a merge over the holes (in their order) and the map's entries at once.
struct MergeWalk {
    SCompactionMapEntry const* map;
    size_t n;
    uint64_t E;  // the file's physical end
    std::vector<SSFileRange>& list;
    std::vector<SSFileRange>& ranges;  // kept, in the file's order
    uint64_t& dropped;
    std::vector<uint64_t> newLogical{};  // of each kept range
    size_t i = 0;                      // first entry behind the hole
    size_t hi = 0;                     // hole at hand
    uint64_t prevEnd = SFILE_HEADER_SIZE;
    SSFileRange prev{};

    uint64_t L(size_t k) const { return map[k].uLogicalOff; }
    uint64_t P(size_t k) const { return map[k].uPhysicalOff; }
    void Keep(uint64_t physical, uint64_t length, uint64_t logical) {
        SSFileRange r;
        r.ullOffset = physical;
        r.ullLength = length;
        ranges.push_back(r);
        newLogical.push_back(logical);
    }
    void KeepWhole(size_t j) {
        uint64_t const end = std::min<uint64_t>(j + 1 < n ? P(j + 1) : E, E);
        if (end > P(j)) Keep(P(j), end - P(j), L(j));
    }
};

// What one hole drops: cur, the start of the gap in front of entry i (g), and whether
// the walk went on to the next hole.
struct HoleStep {
    SSFileRange cur;
    bool advance = true;
    bool lastHole = false;
    std::optional<uint64_t> g;
};

void DropHoleAtEntry(MergeWalk& w, SSFileRange const& h, HoleStep& s) {
    size_t const i = w.i;
    std::vector<SSFileRange>& list = w.list;
    s.g = i == 0 ? SFILE_HEADER_SIZE : w.L(i - 1) + (w.P(i) - w.P(i - 1));
    if (h.ullOffset < *s.g) {
        // The hole starts inside kept data; its part beyond the gap is dealt with
        // once the walk reaches the next entry.
        if (h.End() > *s.g) {
            s.cur.ullLength = *s.g - h.ullOffset;
            if (h.End() > w.L(i)) {
                list[w.hi].ullLength = h.End() - w.L(i);
                list[w.hi].ullOffset = w.L(i);
                s.advance = false;
            }
        }
        w.dropped += s.cur.ullLength;
    } else {
        // The hole lies in a gap dropped before: the whole gap goes, and so do
        // the holes that fall into it; nothing new is dropped.
        s.cur.ullOffset = *s.g;
        s.cur.ullLength = w.L(i) - *s.g;
        size_t j = w.hi;
        while (j + 1 < list.size() && list[j + 1].ullOffset < w.L(i)) ++j;
        w.hi = j;
        if (list[j].End() > w.L(i)) {
            uint64_t const end = list[j].End();
            list[j].ullOffset = w.L(i);
            list[j].ullLength = end - w.L(i);
            s.advance = false;
        }
    }
}

HoleStep TakeHole(MergeWalk& w) {
    SSFileRange const h = w.list[w.hi];
    HoleStep s;
    s.cur.ullOffset = h.ullOffset;
    s.cur.ullLength = h.ullLength;
    if (w.n == 0) {
        w.dropped += s.cur.ullLength;
    } else {
        for (bool first = true; w.i < w.n && w.L(w.i) <= h.ullOffset; first = false) {
            if (!first) w.KeepWhole(w.i - 1);
            ++w.i;
        }
        if (w.i < w.n)
            DropHoleAtEntry(w, h, s);
        else
            w.dropped += s.cur.ullLength;
    }
    s.lastHole = s.advance && w.hi + 1 == w.list.size();
    if (s.advance) ++w.hi;
    return s;
}

// The kept range in front of the hole.
void KeepInFront(MergeWalk& w, HoleStep const& s, uint64_t& start, uint64_t& length) {
    SSFileRange const& cur = s.cur;
    uint64_t logical = 0;
    if (w.i == 0) {
        start = w.prevEnd;
        length = cur.ullOffset > w.prevEnd ? cur.ullOffset - w.prevEnd : 0;
        logical = start;
        w.prevEnd = cur.End();
    } else {
        size_t const i = w.i;
        uint64_t from = w.L(i - 1);
        if (w.prev.ullOffset >= w.L(i - 1) && w.prev.End() > from) from = w.prev.End();
        start = w.P(i - 1) + (from - w.L(i - 1));
        uint64_t const to = w.P(i - 1) + (cur.ullOffset > w.L(i - 1) ? cur.ullOffset - w.L(i - 1) : 0);
        length = to > start ? to - start : 0;
        logical = from;
    }
    bool const same = !w.ranges.empty() && w.ranges.back().ullOffset == start && w.ranges.back().ullLength == length;
    if (length != 0 && !same) w.Keep(start, length, logical);
}

// The kept range behind the hole, up to the end of the file or of the valid range.
void KeepBehind(MergeWalk& w, HoleStep const& s, uint64_t start, uint64_t length) {
    SSFileRange const& cur = s.cur;
    size_t const i = w.i;
    bool const eofBoundary = s.lastHole && (!s.g || w.E <= w.P(i));
    bool const holeBoundary =
        !eofBoundary && s.g && *s.g > cur.End() && (w.hi >= w.list.size() || w.list[w.hi].ullOffset > *s.g);
    if (!(eofBoundary || holeBoundary) || (w.n != 0 && i == 0)) return;
    uint64_t const behind = start + length + cur.ullLength;
    uint64_t tailLength = 0;
    if (eofBoundary)
        tailLength = behind < w.E ? w.E - behind : 0;
    else
        tailLength = *s.g - cur.End();
    uint64_t const tailLogical = w.n == 0 ? behind : w.L(i - 1) + (behind - w.P(i - 1));
    if (tailLength != 0) w.Keep(behind, tailLength, tailLogical);
}
}  // namespace

void CSFileCompactionMap::MergeValidRange(std::vector<SSFileRange>& ranges, SSFileRange& range) {
    if (!ranges.empty() && ranges.back().End() == range.ullOffset) {
        ranges.back().ullLength += range.ullLength;
        return;
    }
    ranges.push_back(range);
}

int CSFileCompactionMap::Compare(SCompactionMapEntry const* entries, unsigned int count) const {
    if (count != m_MapHdr.uEntryCount) return 0;
    for (unsigned int i = 0; i < count; ++i)
        if (entries[i].uLogicalOff != m_pMap[i].uLogicalOff || entries[i].uPhysicalOff != m_pMap[i].uPhysicalOff)
            return 0;
    return 1;
}

void CSFileCompactionMap::DumpValidRanges(unsigned int level, std::vector<SSFileRange> const& ranges) const {
    static char const fn[] = "DumpValidRanges";
    long long const tag = static_cast<long long>(m_ullLogTag);
    if (ranges.empty()) {
        m_pDebug->DebugLvl(fn, static_cast<int>(level), tag, "No valid ranges to dump.");
        return;
    }
    for (size_t i = 0; i < ranges.size(); ++i)
        m_pDebug->DebugLvl(fn, static_cast<int>(level), tag, "Valid range no [%u]. Offset [%llu]. Length [%llu].",
                           static_cast<unsigned>(i), static_cast<ull>(ranges[i].ullOffset),
                           static_cast<ull>(ranges[i].ullLength));
}

void CSFileCompactionMap::TakeEntries(std::vector<SCompactionMapEntry> const& hostEntries) {
    auto const n = static_cast<uint32_t>(hostEntries.size());
    std::vector<SCompactionMapEntry> stored(hostEntries);
    for (auto& e : stored) e.ConvertToNBO();
    m_pMap.reset(new SCompactionMapEntry[n]);
    for (uint32_t i = 0; i < n; ++i) m_pMap[i] = hostEntries[i];
    m_MapHdr.uEntryCount = n;
    m_MapHdr.uSizeOnMedia = n * COMPACTION_MAP_ENTRY_SIZE;
    m_MapHdr.uCrc32 = idxfile::Crc32(stored.data(), stored.size() * sizeof(SCompactionMapEntry));
}

// The merge's arithmetic holds only for a well-formed map and holes inside the file: the
// map ascending in both offsets with no range longer than the logical distance to the next
// entry, the file ending behind its first range, and the holes ascending, not empty, not
// overlapping, at or after the first data byte and before the file's logical end.
bool CSFileCompactionMap::MergeDomainHolds(std::vector<SSFileRange> const& holes, uint64_t E) const {
    uint32_t const n = m_MapHdr.uEntryCount;
    uint64_t logicalEnd = E;
    if (n == 0) {
        if (E <= SFILE_HEADER_SIZE) return holes.empty();
    } else {
        if (m_pMap[0].uLogicalOff < SFILE_HEADER_SIZE || m_pMap[0].uPhysicalOff < SFILE_HEADER_SIZE) return false;
        for (uint32_t i = 1; i < n; ++i) {
            SCompactionMapEntry const& a = m_pMap[i - 1];
            SCompactionMapEntry const& b = m_pMap[i];
            if (b.uLogicalOff <= a.uLogicalOff || b.uPhysicalOff <= a.uPhysicalOff) return false;
            if (b.uPhysicalOff - a.uPhysicalOff > b.uLogicalOff - a.uLogicalOff) return false;
        }
        if (E <= m_pMap[0].uPhysicalOff) return holes.empty();
        uint32_t k = 0;
        while (k + 1 < n && m_pMap[k + 1].uPhysicalOff < E) ++k;
        logicalEnd = m_pMap[k].uLogicalOff + (E - m_pMap[k].uPhysicalOff);
        if (logicalEnd < m_pMap[k].uLogicalOff) return false;
    }
    uint64_t prevEnd = SFILE_HEADER_SIZE;
    for (SSFileRange const& h : holes) {
        if (h.ullLength == 0 || h.ullOffset < prevEnd || h.End() < h.ullOffset || h.End() > logicalEnd) return false;
        prevEnd = h.End();
    }
    return true;
}

int CSFileCompactionMap::Merge(std::vector<SSFileRange>* holes, unsigned long long /*fileOffset*/,
                               unsigned long long physicalEnd, std::vector<SSFileRange>& vValidRanges,
                               uint64_t& keptBytes, uint64_t& droppedBytes) {
    static char const fn[] = "Merge";
    if (!holes) return -1;
    vValidRanges.clear();
    keptBytes = 0;
    droppedBytes = 0;
    uint64_t const E = physicalEnd;
    if (!MergeDomainHolds(*holes, E)) {
        m_pDebug->DebugLvl(fn, 1, static_cast<long long>(m_ullLogTag),
                           "Holes or map outside what a merge accepts. Holes [%zu], Map entries [%u], End [%llu].",
                           holes->size(), m_MapHdr.uEntryCount, static_cast<ull>(E));
        return -1;
    }

    MergeWalk w{m_pMap.get(), m_MapHdr.uEntryCount, E, *holes, vValidRanges, droppedBytes};
    while (w.hi < w.list.size()) {
        HoleStep const step = TakeHole(w);
        uint64_t start = 0;
        uint64_t length = 0;
        KeepInFront(w, step, start, length);
        KeepBehind(w, step, start, length);
        w.prev = step.cur;
    }
    if (w.i > 0) {
        for (; w.i < w.n && w.P(w.i) < E; ++w.i) w.KeepWhole(w.i);
    }

    Dump(3, "Before Merge");
    if (!vValidRanges.empty()) InstallMergedMap(vValidRanges, w.newLogical, E, keptBytes, droppedBytes);
    Dump(3, "After Merge");
    return 0;
}

void CSFileCompactionMap::InstallMergedMap(std::vector<SSFileRange>& vValidRanges,
                                           std::vector<uint64_t> const& newLogical, uint64_t physicalEnd,
                                           uint64_t& keptBytes, uint64_t& droppedBytes) {
    auto const count = static_cast<uint64_t>(vValidRanges.size());
    uint64_t physical = COMPACTION_MAP_ENTRIES_OFFSET + COMPACTION_MAP_ENTRY_SIZE * count;
    std::vector<SCompactionMapEntry> entries(vValidRanges.size());
    std::vector<SSFileRange> coalesced;
    for (size_t k = 0; k < vValidRanges.size(); ++k) {
        entries[k].uLogicalOff = newLogical[k];
        entries[k].uPhysicalOff = physical;
        physical += vValidRanges[k].ullLength;
        keptBytes += vValidRanges[k].ullLength;
        MergeValidRange(coalesced, vValidRanges[k]);
    }
    if (Compare(entries.data(), static_cast<unsigned>(entries.size())) == 1 && physical == physicalEnd) {
        vValidRanges.clear();
        keptBytes = 0;
        droppedBytes = 0;
        return;
    }
    vValidRanges = std::move(coalesced);
    DumpValidRanges(3, vValidRanges);
    TakeEntries(entries);
}
