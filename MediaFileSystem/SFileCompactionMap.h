#pragma once
// Compaction map of an SFile: logical offsets (those links and indexes keep) translated to
// physical offsets of the compacted file. The loaders read it from an open SFile or from
// the first asynchronous read of one; the merge works out a compaction for the compactor.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/YjError.h"
#include "platform/log/EvDebug.h"

class CFileInterface;
struct IoSlot;

// First data byte of an SFile: everything before it is the SFile header.
inline constexpr uint64_t SFILE_HEADER_SIZE = sifs::kSFileFirstBlockOffset;
// Where the entries of a map begin: behind the SFile header and the map header.
inline constexpr uint64_t COMPACTION_MAP_ENTRIES_OFFSET = SFILE_HEADER_SIZE + sizeof(SCompactionMapHeader);
inline constexpr char g_szCompactionMapMagic[] = "10PMOC";

// One byte range of a merge. Only the offset and the length take part in it; the other
// fields are carried for the compactor with their defaults.
struct SSFileRange {
    uint64_t ullValue;
    uint64_t ullOffset;
    uint64_t ullLength;
    int64_t llValue1;
    int64_t llValue2;
    bool bFlag1;
    bool bFlag2;

    SSFileRange() { Reset(); }
    void Reset();
    uint64_t End() const { return ullOffset + ullLength; }
};

class CSFileCompactionMap {
public:
    CSFileCompactionMap();
    CSFileCompactionMap(EvDebug* debug, unsigned long long logTag);
    CSFileCompactionMap(CSFileCompactionMap const& other);
    CSFileCompactionMap& operator=(CSFileCompactionMap const& other);
    ~CSFileCompactionMap();

    void Init(EvDebug* debug, unsigned long long logTag);
    void Reset();
    bool Empty() const { return m_MapHdr.uEntryCount == 0; }
    // Takes a host-order header and its entries in stored (big-endian) form.
    void Unserialize(SCompactionMapEntry const* entries, SCompactionMapHeader const& header);
    // Writes the entries in stored form to room for uEntryCount of them.
    void Serialize(SCompactionMapEntry* entries) const;

    // Physical offset of a logical one; all ones when it has no physical place. In pruner
    // mode an offset in a dropped range gives the start of the next kept range.
    uint64_t GetPhysicalOffset(unsigned long logical, bool prunerMode);

    void Dump(unsigned int level, char const* title) const;
    void Dump(char const* title) const { Dump(3, title); }

    void UpdateMapReadTime(float seconds) { m_fMapReadTime += seconds; }
    void SetMapReadTime(float seconds) { m_fMapReadTime = seconds; }
    void SetSFilePath(char const* path) { m_sSFilePath = path ? path : "NULL"; }
    void UpdateAddrTransTime(float seconds);

    // Merge of newly dropped logical ranges (the compactor's side): -1 for a null list and
    // for holes or a map outside what the merge accepts (the map then stays as it was).
    int Merge(std::vector<SSFileRange>* holes, unsigned long long fileOffset, unsigned long long physicalEnd,
              std::vector<SSFileRange>& vValidRanges, uint64_t& keptBytes, uint64_t& droppedBytes);
    static void MergeValidRange(std::vector<SSFileRange>& ranges, SSFileRange& range);
    int Compare(SCompactionMapEntry const* entries, unsigned int count) const;
    void DumpValidRanges(unsigned int level, std::vector<SSFileRange> const& ranges) const;
    void DumpValidRanges(std::vector<SSFileRange> const& ranges) const { DumpValidRanges(3, ranges); }

    SCompactionMapHeader const& Header() const { return m_MapHdr; }
    SCompactionMapEntry const* Entries() const { return m_pMap.get(); }
    std::string const& SFilePath() const { return m_sSFilePath; }
    float MapReadTime() const { return m_fMapReadTime; }
    float AvgAddrTransTime() const { return m_fAvgAddrTransTime; }
    uint32_t AddrTransCount() const { return m_uAddrTransCount; }
    EvDebug* Logger() const { return m_pDebug; }

private:
    void TakeEntries(std::vector<SCompactionMapEntry> const& hostEntries);
    bool MergeDomainHolds(std::vector<SSFileRange> const& holes, uint64_t physicalEnd) const;
    // Last step of Merge: the kept ranges (in the file's order, with their new logical
    // offsets) become the map, unless they are the map it holds already: then the merge
    // reports nothing kept or dropped.
    void InstallMergedMap(std::vector<SSFileRange>& vValidRanges, std::vector<uint64_t> const& newLogical,
                          uint64_t physicalEnd, uint64_t& keptBytes, uint64_t& droppedBytes);

    std::unique_ptr<SCompactionMapEntry[]> m_pMap;
    SCompactionMapHeader m_MapHdr;
    EvDebug* m_pDebug = nullptr;
    EvDebug m_Debug;
    unsigned long long m_ullLogTag = ~0ull;
    float m_fMapReadTime = 0;
    float m_fAvgAddrTransTime = 0;
    uint32_t m_uAddrTransCount = 0;
    std::string m_sSFilePath;
};

// The store's static map loaders; SingleInstancer_FS forwards its members of the same
// names here.
namespace sifs {

CYjError GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map);
// The slot's read must have started at offset 0 of the SFile. 1210 with the size needed
// when the read was too short for the map.
CYjError GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& requiredSize);
CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, bool prunerMode, unsigned long& physical);
CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, unsigned long& physical);

}  // namespace sifs
