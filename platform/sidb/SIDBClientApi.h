#pragma once
// Deduplication-database client: the store's configuration so far (its splits). The
// connection and message calls come with the deduplicating mover.
#include <cstddef>
#include <cstdint>
#include <vector>

class EvDebug;

// Configuration of a deduplication store: one sub-store id per split, in split order.
class CDBConfig {
public:
    CDBConfig() = default;
    explicit CDBConfig(std::vector<uint32_t> splitIds) : m_vSplitIds(std::move(splitIds)) {}

    int GetNumSplits() const { return static_cast<int>(m_vSplitIds.size()); }
    // Sub-store id of split i; 0 for a split the store does not have.
    uint32_t GetSplitId(int i) const {
        return i >= 0 && i < GetNumSplits() ? m_vSplitIds[static_cast<size_t>(i)] : 0;
    }

private:
    std::vector<uint32_t> m_vSplitIds;
};

class CSIDBClientApi {
public:
    explicit CSIDBClientApi(EvDebug* log = nullptr) : m_pLog(log) {}

    // Null while the client holds no configuration (not connected, or a planned fault on
    // "CSIDBClientApi::GetConfig").
    CDBConfig const* GetConfig() const;
    // Set by the connection to the store.
    void SetConfig(CDBConfig config) {
        m_config = std::move(config);
        m_bHasConfig = true;
    }

private:
    EvDebug* m_pLog;
    CDBConfig m_config;
    bool m_bHasConfig = false;
};
