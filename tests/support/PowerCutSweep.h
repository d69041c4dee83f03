#pragma once
// A crash sweep: steps run one by one in a child process under a fault plan, the power cut
// once the child has died. The child reports bit i of its exit status when step i returned 0.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "tests/support/InChild.h"

namespace zqtest {

// A few N spread over a run of `calls` counted calls: the first, the middle and the last
// ones, not every N (the sweep must stay quick).
inline std::vector<uint64_t> SpreadNths(uint64_t calls) {
    return {1, 2, calls / 3, calls / 2, calls - 3, calls};
}

// Runs `body` in a child process while `folder` is tracked, then drops what the child never
// made durable: its exit status (255 when it crashed).
inline int InChildThenCut(std::string const& folder, std::function<int()> const& body) {
    zqcontrol::fs::PowerLoss::Track(folder);
    int const status = InChild(body);
    zqcontrol::fs::PowerLoss::Cut();
    zqcontrol::fs::PowerLoss::Stop();
    return status;
}

// The step in flight when the run met its fault: the first of `steps` that did not return 0.
// What a cut leaves is every step that returned 0 and perhaps this one whole; no other
// failed step.
inline std::optional<int> InFlightStep(int done, int steps) {
    for (int i = 0; i < steps; ++i)
        if (!(done & (1 << i))) return i;
    return std::nullopt;
}

}  // namespace zqtest
