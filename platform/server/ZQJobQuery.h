#pragma once
// Job-query client of the job manager: what the job manager knows of a job. The stand-in
// answers from a table that tests fill (SetOpTypeForJob); every call is recorded under
// its name and fails when a fault is planned for it.
#include <cstdint>

namespace zqcontrol::server {
inline constexpr char kOpZQJobQueryInit[] = "ZQJobQuery::init";
inline constexpr char kOpZQJobQueryGetOpTypeForJob[] = "ZQJobQuery::getOpTypeForJob";
}  // namespace zqcontrol::server

class ZQJobQuery {
public:
    void setPlatformType(int platformType) { m_iPlatformType = platformType; }
    // Non-zero on success; a null or empty server name fails.
    int init(char const* serverName);
    // Non-zero on success, with the job's operation type in opType; a job the job manager
    // does not know fails and leaves opType alone.
    int getOpTypeForJob(int64_t jobId, int& opType);

    // Stand-in: the operation type the job manager answers for the job.
    static void SetOpTypeForJob(int64_t jobId, int opType);
    static void ClearJobs();

private:
    int m_iPlatformType = 0;
    bool m_bInit = false;
};
