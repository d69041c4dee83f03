#pragma once
// Backup-job client of the job manager, through which an inline auxiliary copy reports
// its progress. The stand-in records its calls under their names and fails them when a
// fault is planned.
#include <cstdint>
#include <string>

namespace zqcontrol::server {
inline constexpr char kOpZQBkpJobClientInit[] = "ZQBkpJobClient::init";
inline constexpr char kOpZQBkpJobClientSetChunkCommitted[] = "ZQBkpJobClient::setChunkCommitted";
inline constexpr char kOpZQBkpJobClientUpdateInfo[] = "ZQBkpJobClient::updateInfo";
}  // namespace zqcontrol::server

class ZQBkpJobClient {
public:
    // True on success; a null or empty server name fails.
    bool init(char const* serverName, int64_t jobId, int32_t reservationId, int platformType, bool flag,
              std::string const& jobToken);
    bool setChunkCommitted();
    // changed, when given, tells whether the job manager took new information.
    bool updateInfo(bool force, bool* changed = nullptr);

    bool IsInitialized() const { return m_bInit; }
    int64_t JobId() const { return m_llJobId; }
    int32_t ReservationId() const { return m_iReservationId; }

private:
    bool m_bInit = false;
    int64_t m_llJobId = 0;
    int32_t m_iReservationId = 0;
};
