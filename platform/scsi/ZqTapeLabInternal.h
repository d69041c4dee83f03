#pragma once
// What the tape library shares between its files and the lab knobs.
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeLab.h"

namespace zqtapelab {

// Throws the failure a planned fault of the operation stands for.
[[noreturn]] void RaisePlanned(char const* op, zqcontrol::Fault const& fault);
// Logs the failure of the drive's own files and throws ZqTapeHardwareError 4/44h/00h.
[[noreturn]] void RaiseHardware(char const* place, std::string const& text);
// Logs the failure and throws the exception.
template <class E>
[[noreturn]] void RaiseLogged(E e) {
    UXScsi::log(1, e.getMessage());
    throw e;
}
// Text of a TapeAlert flag.
std::string AlertText(int flag);
void SetInitiatorOverride(std::string const& initiator);

}  // namespace zqtapelab
