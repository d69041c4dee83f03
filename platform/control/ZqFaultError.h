#pragma once
// How a stand-in turns an armed Fail fault into the error its operation returns.
#include <optional>
#include <string>

#include "platform/base/YjError.h"

namespace zqcontrol {

// Counts one call of the operation; when a Fail fault is armed for it, the error to
// return: the fault's family (defaultFamily when the fault names none) and number, with
// a text naming the operation and, when given, what it worked on.
std::optional<CYjError> InjectedError(char const* op, std::string const& what = {}, uint32_t defaultFamily = 0);

// Records the call with its detail, then as InjectedError (media-manager family by default).
std::optional<CYjError> RecordedCall(char const* op, std::string detail,
                                     uint32_t defaultFamily = FXErrorUtil::kFamilyMM);

// RecordedCall for callers that return the error: true (and err set) when the call fails.
inline bool PlannedFailure(char const* op, std::string detail, CYjError& err) {
    std::optional<CYjError> e = RecordedCall(op, std::move(detail));
    if (!e) return false;
    err = *e;
    return true;
}

}  // namespace zqcontrol
