#pragma once
// Job-manager client stand-in. Arguments gathered on the client (it is an event) travel
// with the next pending cause; every call is kept in memory for tests and recorded
// through platform/control, where it can also be failed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/log/EvEvent.h"

enum EvMessageType : int {
    EV_MSG_TYPE_100 = 100,
    EV_MSG_TYPE_200 = 200,
    EV_MSG_TYPE_300 = 300,
    EV_MSG_TYPE_500 = 500,
};

// Job states of setJobState.
inline constexpr int kJobStateRunning = 1;
inline constexpr int kJobStateWaiting = 3;

// Platform type a media host gives the job manager's clients.
inline constexpr int kJobPlatformMediaHost = 2;

enum JMGUIAlertColorLevel : int { JM_ALERT_COLOR_NONE = 0 };
enum JMPendingCauseFlags : int { JM_PENDING_CAUSE_FLAGS_NONE = 0 };

// One call of the job client as the stand-in keeps it.
struct ZQJobClientCall {
    std::string op;
    int64_t jobId = 0;  // job set on the client at the time of the call
    int32_t cause = 0;
    int32_t severity = 0;
    int32_t messageType = 0;
    uint32_t eventCode = 0;
    std::vector<int64_t> jobs;
    int32_t reservationId = 0;
    int32_t status = 0;
    std::vector<EvArgument> args;
};

class ZQJobClient : public EvEvent {
public:
    ZQJobClient() = default;
    ~ZQJobClient() override = default;

    // Connects to the job manager of the central server; false without a server name.
    bool init(char const* serverName, int platformType, int64_t jobId);
    bool setJobID(int64_t jobId);
    bool setJobState(int state, std::vector<int64_t> const& jobs, bool flag);
    // jobs may be null: the cause is for the client's own job.
    bool setPendingCause(int cause, std::vector<int64_t> const* jobs, EvMessageType type, bool b1 = false,
                         bool b2 = false, int i1 = 0);
    bool setPendingCauseAndEvent(int cause, int severity, int64_t jobId, bool b1, EvMessageType type, bool b2,
                                 JMGUIAlertColorLevel color, JMPendingCauseFlags flags, int i1,
                                 uint32_t eventCode);
    bool streamComplete(int32_t reservationId, int status, bool flag);

    bool IsInitialized() const { return m_bInit; }

    static std::vector<ZQJobClientCall> Calls();
    static void ClearCalls();

    // The job manager's console: shown every job state the job manager took from a client of
    // this process, on the caller's thread. A host that runs without a central server shows
    // it itself. An empty console stops the showing.
    using Console = std::function<void(int jobState)>;
    static void SetConsole(Console console);

private:
    bool Keep(ZQJobClientCall call, bool sendsArguments);

    bool m_bInit = false;
    std::string m_sServer;
    int64_t m_nJobId = 0;
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults and Recorder: "ZQJobClient::"
// and the call's name.
inline constexpr char kOpZQJobClientInit[] = "ZQJobClient::init";
inline constexpr char kOpZQJobClientSetJobState[] = "ZQJobClient::setJobState";
inline constexpr char kOpZQJobClientSetPendingCause[] = "ZQJobClient::setPendingCause";
inline constexpr char kOpZQJobClientSetPendingCauseAndEvent[] = "ZQJobClient::setPendingCauseAndEvent";
inline constexpr char kOpZQJobClientStreamComplete[] = "ZQJobClient::streamComplete";
}  // namespace zqcontrol::server
