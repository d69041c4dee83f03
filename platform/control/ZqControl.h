#pragma once
// Test-control API of the platform stand-ins: the test clock, injected faults, recorded
// calls and scripted answers. Stand-ins consult it; the data-path library never does.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ZqTime.h"

namespace zqcontrol {

class Clock {
public:
    static void SetReal();
    // The platform clock runs `factor` times faster than real time.
    static void SetScaled(double factor);
    // The platform clock stands still until Advance; sleeps advance it and return at once.
    static void SetManual();
    // SetManual, and the wall clock (ZqTime::WallSeconds) stands still as well until
    // Advance, so that a test can count seconds of it exactly.
    static void SetManualFrozenWall();
    static void Advance(uint64_t ms);
    static ZqTime::Mode CurrentMode();
    // The real clock as it stands, forgetting whatever the test clock ran ahead, so the
    // next test reads the true time.
    static void Reset();
};

// One injected fault, as a stand-in reads it.
struct Fault {
    // Torn: a write stores at most maxBytes, then the call fails as Fail would; any other
    // call fails outright.
    enum class Kind { Fail, Short, Torn };
    Kind kind = Kind::Fail;
    uint32_t family = 0;  // FXErrorUtil family of the error to return (Fail, Torn)
    int64_t code = 0;     // errno or media-manager number (Fail, Torn)
    uint64_t maxBytes = 0;  // Short: at most this many bytes per call; Torn: before failing
    bool Fails() const { return kind != Kind::Short; }
};

class Faults {
public:
    // Calls nth .. nth+count-1 (1-based, counted from now) of the operation fail with the
    // code; count 0 means every call from nth on.
    static void FailNth(std::string const& op, uint64_t nth, uint32_t family, int64_t code,
                        uint64_t count = 1);
    // One plan over several operations, their calls counted together from now: call nth
    // (1-based) and every later one fail with the code, as a dying disk or process would.
    // With tornBytes, the nth call, when it writes, first stores at most that many bytes.
    static void FailEveryFrom(std::vector<std::string> const& ops, uint64_t nth, uint32_t family,
                              int64_t code, std::optional<uint64_t> tornBytes = std::nullopt);
    // The same plan for one transient fault: call nth (1-based) alone fails, every later
    // call goes through.
    static void FailOnlyNth(std::vector<std::string> const& ops, uint64_t nth, uint32_t family, int64_t code,
                            std::optional<uint64_t> tornBytes = std::nullopt);
    // Every call of the operation moves at most maxBytes.
    static void ShortIo(std::string const& op, uint64_t maxBytes);
    // Counts one call of the operation and returns the fault it must show, if any. With no
    // fault armed it takes no lock and allocates nothing: every file call of the stand-ins
    // passes here.
    static std::optional<Fault> Check(std::string_view op);
    // Calls of the operation seen since the last Clear.
    static uint64_t CallCount(std::string const& op);
    static void Clear();
};

// Named numeric settings of the stand-ins (a free-space override, a byte budget, ...).
class Knobs {
public:
    static void Set(std::string const& key, int64_t value);
    // Get and Take take no lock while no knob is set.
    static std::optional<int64_t> Get(std::string_view key);
    static void Erase(std::string const& key);
    // Subtracts up to `want` from a budget knob and returns what was granted; no knob
    // means no limit.
    static uint64_t Take(std::string_view key, uint64_t want);
    static void Clear();
};

struct Call {
    std::string op;
    std::string detail;
};

class Recorder {
public:
    static void Record(std::string const& op, std::string detail = {});
    // Calls of one operation, or of all when op is empty, oldest first.
    static std::vector<Call> Calls(std::string const& op = {});
    static size_t Count(std::string const& op);
    static void Clear();
};

// Scripted answers: a queue of texts per key, taken oldest first.
class Script {
public:
    static void Push(std::string const& key, std::string value);
    static std::optional<std::string> Pop(std::string const& key);
    static bool Has(std::string const& key);
    static void Clear();
};

// Points where a stand-in lets a test act: at each it runs the hook installed for the
// point, on the stand-in's own thread and with none of its locks held, so that a hook may
// signal the test and block until the test lets it go on. Point names are constants
// declared beside their stand-in; each says what `object` and `detail` are.
class Hooks {
public:
    using Hook = std::function<void(void const* object, std::string_view detail)>;
    static void Set(std::string const& point, Hook hook);
    static void Erase(std::string const& point);
    // Whether any hook is installed; takes no lock.
    static bool Any();
    // With no hook installed it takes no lock.
    static void Run(std::string_view point, void const* object, std::string_view detail = {});
    static void Clear();
};

// Back to a clean state: real clock, no faults, knobs, hooks, records or scripts, no power-loss
// tracking, an empty hybrid-volumes table.
void ResetAll();

}  // namespace zqcontrol
