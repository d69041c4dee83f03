#pragma once
// The platform's process-wide table of hybrid volumes: which cache mount path fronts
// each volume of a cloud store. Filled on demand from the media manager by its users and
// answered from memory afterwards.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

// One volume's record, in the platform's layout (host byte order).
struct SHybridVolumeRecord {
    uint64_t ullVolumeId = 0;
    uint64_t ullCacheMountPathId = 0;
    uint64_t ullReserved[2] = {};
    uint32_t uReserved[4] = {};
};
static_assert(sizeof(SHybridVolumeRecord) == 48);
static_assert(offsetof(SHybridVolumeRecord, ullCacheMountPathId) == 8);
static_assert(offsetof(SHybridVolumeRecord, uReserved) == 32);

class CHybridVolumesIndexFile {
public:
    static CHybridVolumesIndexFile* GetInstance();

    // 0 when the table can be used. The option asks the platform to create the table when
    // it has none; it has no other effect here.
    int Open(bool create);
    // The cache mount path id of the volume; -1 when the volume is not in the table.
    int GetCacheMPId(uint64_t volumeId);
    // Keeps the record for the volume, replacing an earlier one; the reason is for logs.
    void Cache(uint64_t volumeId, SHybridVolumeRecord const& record, char const* reason);
    // One fill from the media manager: volumes cached and the seconds it took.
    void UpdateStats(uint64_t volumes, double seconds);

    CHybridVolumesIndexFile(CHybridVolumesIndexFile const&) = delete;
    CHybridVolumesIndexFile& operator=(CHybridVolumesIndexFile const&) = delete;

private:
    CHybridVolumesIndexFile() = default;
    std::mutex m_mu;
    std::map<uint64_t, SHybridVolumeRecord> m_records;
    friend struct HybridVolumesControl;
};

namespace zqcontrol::fs {
// Operation names of the table for Faults (Open fails with the fault's code) and Recorder
// (Open, Cache with "volume cacheMountPath", UpdateStats with the volume count).
inline constexpr char kOpHybridOpen[] = "CHybridVolumesIndexFile::Open";
inline constexpr char kOpHybridGetCacheMPId[] = "CHybridVolumesIndexFile::GetCacheMPId";
inline constexpr char kOpHybridCache[] = "CHybridVolumesIndexFile::Cache";
inline constexpr char kOpHybridUpdateStats[] = "CHybridVolumesIndexFile::UpdateStats";
// Empties the process-wide table.
void ResetHybridVolumes();
}  // namespace zqcontrol::fs
