#pragma once
// Job-query client of the job manager: what the job manager knows of a job. The stand-in
// answers from a table that tests fill (SetOpTypeForJob); every call is recorded under
// its name and fails when a fault is planned for it.
#include <cstdint>

namespace zqcontrol::server {
inline constexpr char kOpZQJobQueryInit[] = "ZQJobQuery::init";
inline constexpr char kOpZQJobQueryGetOpTypeForJob[] = "ZQJobQuery::getOpTypeForJob";
inline constexpr char kOpZQJobQueryGetJobStatus[] = "ZQJobQuery::GetJobStatus";
}  // namespace zqcontrol::server

class ZQJobQuery {
public:
    void setPlatformType(int platformType) { m_iPlatformType = platformType; }
    // States GetJobStatus answers.
    static constexpr int kJobRunning = 1;
    static constexpr int kJobSuspended = 5;

    // Non-zero on success. A null server name means this host's own job manager; an empty
    // one fails.
    int init(char const* serverName);
    // Non-zero on success, with the job's operation type in opType; a job the job manager
    // does not know fails and leaves opType alone.
    int getOpTypeForJob(int64_t jobId, int& opType);

    // The job's state (kJobRunning, kJobSuspended, ...); -1 when not initialised or the
    // call fails.
    int GetJobStatus(int64_t jobId);

    // Stand-in: the operation type the job manager answers for the job.
    static void SetOpTypeForJob(int64_t jobId, int opType);
    // Stand-in: GetJobStatus of the job answers kJobRunning to its first fromCall - 1 calls
    // (counted from now), then state from call fromCall on ("5 from the 4th call").
    static void SetJobStatusFrom(int64_t jobId, int state, uint64_t fromCall = 1);
    static void ClearJobs();

private:
    int m_iPlatformType = 0;
    bool m_bInit = false;
};
