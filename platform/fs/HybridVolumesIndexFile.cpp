/*
 * Keeps hybrid volume records in one in-memory map, shared by the whole process and guarded by
 * m_mu. Cache fills it, GetCacheMPId answers from it, and Open and UpdateStats leave it untouched.
 * Calls are recorded before the lock is taken.
 */
#include "platform/fs/HybridVolumesIndexFile.h"

#include <string>

#include "platform/control/ZqControl.h"

namespace fsctl = zqcontrol::fs;

CHybridVolumesIndexFile* CHybridVolumesIndexFile::GetInstance() {
    static auto* instance = new CHybridVolumesIndexFile;  // reached from static destructors of other units
    return instance;
}

int CHybridVolumesIndexFile::Open(bool create) {
    zqcontrol::Recorder::Record(fsctl::kOpHybridOpen, create ? "1" : "0");
    // A fault with code 0 becomes -1, since 0 would tell the caller that the table can be used.
    if (auto fault = zqcontrol::Faults::Check(fsctl::kOpHybridOpen); fault && fault->Fails())
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    return 0;
}

int CHybridVolumesIndexFile::GetCacheMPId(uint64_t volumeId) {
    zqcontrol::Recorder::Record(fsctl::kOpHybridGetCacheMPId, std::to_string(volumeId));
    std::lock_guard g(m_mu);
    // find leaves the map unchanged on a miss, where operator[] would insert an empty record.
    auto it = m_records.find(volumeId);
    return it == m_records.end() ? -1 : static_cast<int>(it->second.ullCacheMountPathId);
}

void CHybridVolumesIndexFile::Cache(uint64_t volumeId, SHybridVolumeRecord const& record, char const* /*reason*/) {
    zqcontrol::Recorder::Record(fsctl::kOpHybridCache,
                                std::to_string(volumeId) + " " + std::to_string(record.ullCacheMountPathId));
    std::lock_guard g(m_mu);
    m_records[volumeId] = record;
}

void CHybridVolumesIndexFile::UpdateStats(uint64_t volumes, double /*seconds*/) {
    zqcontrol::Recorder::Record(fsctl::kOpHybridUpdateStats, std::to_string(volumes));
}

// A friend of the table, so it can empty the private map; the instance itself stays, and pointers
// to it remain valid.
struct HybridVolumesControl {
    static void Reset() {
        CHybridVolumesIndexFile* table = CHybridVolumesIndexFile::GetInstance();
        std::lock_guard g(table->m_mu);
        table->m_records.clear();
    }
};

void zqcontrol::fs::ResetHybridVolumes() { HybridVolumesControl::Reset(); }
