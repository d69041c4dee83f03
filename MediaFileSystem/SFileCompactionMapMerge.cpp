// Compaction map merge: which byte ranges of an SFile stay when more logical ranges are
// dropped, where they go in the compacted file, and the map of that file.
#include <algorithm>
#include <optional>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"

namespace {
using ull = unsigned long long;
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

    size_t const n = m_MapHdr.uEntryCount;
    auto L = [&](size_t i) { return m_pMap[i].uLogicalOff; };
    auto P = [&](size_t i) { return m_pMap[i].uPhysicalOff; };
    std::vector<uint64_t> newLogical;
    auto keep = [&](uint64_t physical, uint64_t length, uint64_t logical) {
        SSFileRange r;
        r.ullOffset = physical;
        r.ullLength = length;
        vValidRanges.push_back(r);
        newLogical.push_back(logical);
    };
    auto keepWhole = [&](size_t j) {
        uint64_t const end = std::min<uint64_t>(j + 1 < n ? P(j + 1) : E, E);
        if (end > P(j)) keep(P(j), end - P(j), L(j));
    };

    std::vector<SSFileRange>& list = *holes;
    size_t i = 0;
    uint64_t prevEnd = SFILE_HEADER_SIZE;
    SSFileRange prev;
    size_t hi = 0;
    while (hi < list.size()) {
        SSFileRange const h = list[hi];
        SSFileRange cur;
        cur.ullOffset = h.ullOffset;
        cur.ullLength = h.ullLength;
        bool advance = true;
        std::optional<uint64_t> g;

        if (n == 0) {
            droppedBytes += cur.ullLength;
        } else {
            for (bool first = true; i < n && L(i) <= h.ullOffset; first = false) {
                if (!first) keepWhole(i - 1);
                ++i;
            }
            if (i < n) {
                g = i == 0 ? SFILE_HEADER_SIZE : L(i - 1) + (P(i) - P(i - 1));
                if (h.ullOffset < *g) {
                    // The hole starts inside kept data; its part beyond the gap is dealt with
                    // once the walk reaches the next entry.
                    if (h.End() > *g) {
                        cur.ullLength = *g - h.ullOffset;
                        if (h.End() > L(i)) {
                            list[hi].ullLength = h.End() - L(i);
                            list[hi].ullOffset = L(i);
                            advance = false;
                        }
                    }
                    droppedBytes += cur.ullLength;
                } else {
                    // The hole lies in a gap dropped before: the whole gap goes, and so do
                    // the holes that fall into it; nothing new is dropped.
                    cur.ullOffset = *g;
                    cur.ullLength = L(i) - *g;
                    size_t j = hi;
                    while (j + 1 < list.size() && list[j + 1].ullOffset < L(i)) ++j;
                    hi = j;
                    if (list[j].End() > L(i)) {
                        uint64_t const end = list[j].End();
                        list[j].ullOffset = L(i);
                        list[j].ullLength = end - L(i);
                        advance = false;
                    }
                }
            } else {
                droppedBytes += cur.ullLength;
            }
        }
        bool const lastHole = advance && hi + 1 == list.size();
        if (advance) ++hi;

        // The kept range in front of the hole.
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t logical = 0;
        if (i == 0) {
            start = prevEnd;
            length = cur.ullOffset > prevEnd ? cur.ullOffset - prevEnd : 0;
            logical = start;
            prevEnd = cur.End();
        } else {
            uint64_t from = L(i - 1);
            if (prev.ullOffset >= L(i - 1) && prev.End() > from) from = prev.End();
            start = P(i - 1) + (from - L(i - 1));
            uint64_t const to = P(i - 1) + (cur.ullOffset > L(i - 1) ? cur.ullOffset - L(i - 1) : 0);
            length = to > start ? to - start : 0;
            logical = from;
        }
        bool const same = !vValidRanges.empty() && vValidRanges.back().ullOffset == start &&
                          vValidRanges.back().ullLength == length;
        if (length != 0 && !same) keep(start, length, logical);

        // The kept range behind the hole, up to the end of the file or of the valid range.
        bool const eofBoundary = lastHole && (!g || E <= P(i));
        bool const holeBoundary =
            !eofBoundary && g && *g > cur.End() && (hi >= list.size() || list[hi].ullOffset > *g);
        if ((eofBoundary || holeBoundary) && (n == 0 || i > 0)) {
            uint64_t const behind = start + length + cur.ullLength;
            uint64_t tailLength = 0;
            if (eofBoundary)
                tailLength = behind < E ? E - behind : 0;
            else
                tailLength = *g - cur.End();
            uint64_t const tailLogical = n == 0 ? behind : L(i - 1) + (behind - P(i - 1));
            if (tailLength != 0) keep(behind, tailLength, tailLogical);
        }
        prev = cur;
    }
    if (i > 0) {
        for (; i < n && P(i) < E; ++i) keepWhole(i);
    }

    Dump(3, "Before Merge");
    if (!vValidRanges.empty()) InstallMergedMap(vValidRanges, newLogical, E, keptBytes, droppedBytes);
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
