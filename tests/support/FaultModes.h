#pragma once
// The two plans of a fault loop: every call from the Nth on failing, and the Nth alone (a
// transient fault).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"

namespace zqtest {

struct FaultMode {
    char const* name;
    void (*plan)(std::vector<std::string> const& ops, uint64_t nth, uint32_t family, int64_t code,
                 std::optional<uint64_t> tornBytes);
};

inline constexpr FaultMode kFaultModes[] = {{"every call from n on", &zqcontrol::Faults::FailEveryFrom},
                                            {"call n alone", &zqcontrol::Faults::FailOnlyNth}};

}  // namespace zqtest
