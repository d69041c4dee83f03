#pragma once
// Events for the central server: an event carries typed arguments and is raised with an
// id. Raised events are kept in memory so that tests can read them.
#include <cstdint>
#include <string>
#include <vector>

enum EvArgumentKind : int {
    EV_ARG_INT32_LE = 5,
    EV_ARG_UINT32 = 6,
    EV_ARG_INT64_LE = 9,
    EV_ARG_TEXT = 11,
};

struct EvArgument {
    int kind = 0;
    std::vector<uint8_t> bytes;
    // The text of a kind-11 argument, or the number of an integer argument as text.
    std::string AsText() const;
};

uint32_t littleEndianInt(int32_t value);
uint64_t littleEndianLongLong(int64_t value);

class ArgumentInfo {
public:
    ArgumentInfo() = default;
    void AddArgument(int kind, void const* data, size_t length);
    ArgumentInfo& operator<<(char const* text);
    std::vector<EvArgument> const& Arguments() const { return m_args; }
    void Clear() { m_args.clear(); }

private:
    std::vector<EvArgument> m_args;
};

struct EvRaisedEvent {
    int32_t eventId;
    int64_t jobId;
    int32_t extra;
    std::vector<EvArgument> args;
};

class EvEvent {
public:
    EvEvent() = default;
    virtual ~EvEvent() = default;

    void addArgument(int kind, void const* data, size_t length);
    EvEvent& operator<<(int value);
    EvEvent& operator<<(unsigned int value);
    EvEvent& operator<<(long long value);
    EvEvent& operator<<(char const* text);
    void AppendArguments(ArgumentInfo const& args);
    std::vector<EvArgument> const& Arguments() const { return m_args; }
    void ClearArguments() { m_args.clear(); }

    // Raises the event with its arguments; the arguments are then cleared.
    void MajorEvent(int32_t eventId, int64_t jobId, int32_t extra);

    static std::vector<EvRaisedEvent> Raised();
    static void ClearRaised();

private:
    std::vector<EvArgument> m_args;
};

namespace zqcontrol::log {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpEvEventMajorEvent[] = "EvEvent::MajorEvent";
}  // namespace zqcontrol::log
