/*
 * Collects typed arguments as raw bytes and files raised events in a process-wide list. The stream
 * operators encode a value and tag it with its kind, and AsText decodes by that kind, so the two
 * must change together. MajorEvent copies the arguments into the list under the mutex that Raised
 * and ClearRaised also take, then empties the event for reuse.
 */
#include "platform/log/EvEvent.h"

#include <cstring>
#include <mutex>

#include "platform/control/ZqControl.h"

namespace {

std::mutex g_eventMu;
std::vector<EvRaisedEvent>& RaisedList() {
    static auto* v = new std::vector<EvRaisedEvent>;
    return *v;
}

// Null data or a zero length gives an argument with no bytes.
EvArgument MakeArgument(int kind, void const* data, size_t length) {
    EvArgument a;
    a.kind = kind;
    if (data && length) {
        auto const* p = static_cast<uint8_t const*>(data);
        a.bytes.assign(p, p + length);
    }
    return a;
}

}  // namespace

// Returns a value whose bytes in memory are little-endian on any host: 0x01020304 is laid out as
// 04 03 02 01. It is meant for its bytes, not as a number.
uint32_t littleEndianInt(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}

uint64_t littleEndianLongLong(int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    uint64_t out;
    std::memcpy(&out, b, 8);
    return out;
}

// A number whose byte count does not match its kind, or an unknown kind, gives an empty string.
std::string EvArgument::AsText() const {
    switch (kind) {
    case EV_ARG_TEXT: {
        std::string s(bytes.begin(), bytes.end());
        auto nul = s.find('\0');
        if (nul != std::string::npos) s.resize(nul);
        return s;
    }
    case EV_ARG_INT32_LE:
        if (bytes.size() == 4) {
            // The bytes FE FF FF FF give 0xFFFFFFFE, which reads as -2. The top byte is cast
            // before the shift so that it does not overflow a signed int.
            uint32_t v = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
            return std::to_string(static_cast<int32_t>(v));
        }
        break;
    case EV_ARG_UINT32:
        if (bytes.size() == 4) {
            uint32_t v;
            // This kind is stored in the host's own byte order, so it is copied back, not
            // assembled.
            std::memcpy(&v, bytes.data(), 4);
            return std::to_string(v);
        }
        break;
    case EV_ARG_INT64_LE:
        if (bytes.size() == 8) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<size_t>(i)];
            return std::to_string(static_cast<int64_t>(v));
        }
        break;
    default: break;
    }
    return {};
}

void ArgumentInfo::AddArgument(int kind, void const* data, size_t length) {
    m_args.push_back(MakeArgument(kind, data, length));
}

ArgumentInfo& ArgumentInfo::operator<<(char const* text) {
    char const* t = text ? text : "";
    // The NUL is stored too, so "abc" takes 4 bytes; AsText cuts it off again.
    AddArgument(EV_ARG_TEXT, t, std::strlen(t) + 1);
    return *this;
}

void EvEvent::addArgument(int kind, void const* data, size_t length) {
    m_args.push_back(MakeArgument(kind, data, length));
}

EvEvent& EvEvent::operator<<(int value) {
    uint32_t le = littleEndianInt(value);
    addArgument(EV_ARG_INT32_LE, &le, sizeof le);
    return *this;
}

EvEvent& EvEvent::operator<<(unsigned int value) {
    addArgument(EV_ARG_UINT32, &value, sizeof value);
    return *this;
}

EvEvent& EvEvent::operator<<(long long value) {
    uint64_t le = littleEndianLongLong(value);
    addArgument(EV_ARG_INT64_LE, &le, sizeof le);
    return *this;
}

EvEvent& EvEvent::operator<<(char const* text) {
    char const* t = text ? text : "";
    addArgument(EV_ARG_TEXT, t, std::strlen(t) + 1);
    return *this;
}

void EvEvent::AppendArguments(ArgumentInfo const& args) {
    m_args.insert(m_args.end(), args.Arguments().begin(), args.Arguments().end());
}

void EvEvent::MajorEvent(int32_t eventId, int64_t jobId, int32_t extra) {
    {
        std::lock_guard g(g_eventMu);
        RaisedList().push_back({eventId, jobId, extra, m_args});
    }
    // Recorded after the mutex is released, so the recorder does not run under it.
    zqcontrol::Recorder::Record(zqcontrol::log::kOpEvEventMajorEvent, std::to_string(eventId));
    m_args.clear();
}

std::vector<EvRaisedEvent> EvEvent::Raised() {
    std::lock_guard g(g_eventMu);
    return RaisedList();
}

void EvEvent::ClearRaised() {
    std::lock_guard g(g_eventMu);
    RaisedList().clear();
}
