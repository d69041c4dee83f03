#pragma once
// Assertion report of the platform: writes the broken condition to stderr and records it
// (tests read zqcontrol::Recorder under "zqassert"). It never stops the program. The
// answer tells the caller whether it may go on past the broken condition; it is always
// false, and callers whose contract says they go on anyway ignore it.
bool zqassert(char const* expression, char const* file, char const* function, int line);

namespace zqcontrol::base {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZqassert[] = "zqassert";
}  // namespace zqcontrol::base
