#pragma once
// Fragmentation and read statistics of one mount path, gathered while verification reads
// the primary data of deduplicated chunks. The host owns one record per mount path and
// hands it to the mover; nothing here locks, so one mover updates it at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct _ZqLogDef;
class EvDebug;

struct _SDDBMntPathInfo {
    // Fragmentation thresholds in percent, ascending; index i is threshold i.
    static const int32_t FRAG_PERCENTAGE[4];
    // The text operations are given no buffer size: they write at most this many bytes
    // (terminator included), the size of LogMPInfo's own buffer, and cut a longer line.
    static constexpr size_t kInfoTextBytes = 128;

    struct _SBlksInfo {
        uint64_t m_ullTotal = 0;
        uint64_t m_ullValid = 0;
        uint64_t m_ullIdle = 0;
        uint64_t m_ullPhyRemoved = 0;
        uint64_t m_ullSpare = 0;
        uint64_t m_ullTotalSize = 0;
        uint64_t m_ullValidSize = 0;
        uint64_t m_ullIdleSize = 0;
        uint64_t m_ullPhyRemovedSize = 0;
        uint64_t m_ullSpareSize = 0;

        _SBlksInfo& operator+=(const _SBlksInfo& o) {
            m_ullTotal += o.m_ullTotal;
            m_ullValid += o.m_ullValid;
            m_ullIdle += o.m_ullIdle;
            m_ullPhyRemoved += o.m_ullPhyRemoved;
            m_ullSpare += o.m_ullSpare;
            m_ullTotalSize += o.m_ullTotalSize;
            m_ullValidSize += o.m_ullValidSize;
            m_ullIdleSize += o.m_ullIdleSize;
            m_ullPhyRemovedSize += o.m_ullPhyRemovedSize;
            m_ullSpareSize += o.m_ullSpareSize;
            return *this;
        }
    };

    uint32_t m_uChnkKey1 = 0;
    std::string m_strMountPath;
    uint32_t m_uTotalChunks = 0;
    uint64_t m_ullTotalSfiles = 0;
    uint32_t m_uFragChunks[4] = {};
    uint64_t m_ullFragSfiles[4] = {};
    uint64_t m_ullReclaimableSize[4] = {};
    uint64_t m_ullReclaimableBlks[4] = {};
    _SBlksInfo blksInfoMPBased;
    _SBlksInfo blksInfoSfileBased;
    double m_dReadSecs = 0.0;
    uint64_t m_ullReadBytes = 0;
    bool m_bSfileDeleted = false;
    int32_t m_iCurSfile = -1;
    uint32_t m_uChnkKey2 = 0;
    uint64_t m_ullChnkKey3 = 0;
    _ZqLogDef* m_pLogDef = nullptr;
    bool m_bIsCloud = false;
    bool m_bIsCloudAccurate = false;
    std::unordered_map<int32_t, uint64_t> m_SfileSizes;

    void SetIsCloud(bool isCloud) { m_bIsCloud = isCloud; }
    bool IsCloudAccurate() { return m_bIsCloudAccurate; }
    std::unordered_map<int32_t, uint64_t>& GetSfileSizes() { return m_SfileSizes; }
    void InitLogging(_ZqLogDef* pLogDef) { m_pLogDef = pLogDef; }

    // Counts one SFile-container index entry.
    void UpdateCounters(uint32_t flags, uint64_t size, uint32_t sfileNumber);
    void UpdateCountersCloud(uint32_t flags, uint64_t size, uint32_t sfileNumber);
    // Finishes the SFile being walked into the mount-path sums.
    void UpdateSfileFragInfo();
    void UpdateReadSpeed(double seconds, uint64_t bytes);

    // Report text of thresholds first and first + 1 (first 0 to 2; above 2 leaves text alone).
    void GetChunksFragInfo(char* text, int first) const;
    void GetSfileCntrFragInfo(char* text, int first) const;
    void GetReclaimableBlksInfo(char* text, int first) const;
    void GetReclaimableSizeInfo(char* text, int first) const;

    void LogReadSpeed(EvDebug* log) const;
    void LogMPInfo(EvDebug* log) const;

    static int GetIndexFromFragPercentage(int percent);

private:
    // A new SFile number finishes the one being walked and starts fresh counts.
    void SwitchSfile(uint32_t sfileNumber);
    void CountValid(uint64_t size);
    void CountIdle(uint64_t size);
    void CountRemoved(uint64_t size);
};
