#include "platform/control/ZqFaultError.h"

#include "platform/control/ZqControl.h"

namespace zqcontrol {

std::optional<CYjError> InjectedError(char const* op, std::string const& what, uint32_t defaultFamily) {
    auto f = Faults::Check(op);
    // A Short fault uses up a counted call here but gives no error.
    if (!f || !f->Fails()) return std::nullopt;
    std::string text = std::string("Injected failure of ") + op;
    if (!what.empty()) text += " on [" + what + "]";
    return FXErrorUtil::Make(FXCODELOCATION, f->family ? f->family : defaultFamily, f->code, std::move(text));
}

std::optional<CYjError> RecordedCall(char const* op, std::string detail, uint32_t defaultFamily) {
    Recorder::Record(op, detail);
    return InjectedError(op, {}, defaultFamily);
}

}  // namespace zqcontrol
