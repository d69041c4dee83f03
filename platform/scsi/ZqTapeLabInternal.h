#pragma once
// What the tape library shares between its files and the lab knobs.
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeLab.h"

namespace zqtapelab {

// Throws the failure a planned fault of the operation stands for.
[[noreturn]] void RaisePlanned(char const* op, zqcontrol::Fault const& fault);
// Keeps a raw command among the last ones of this process.
void RecordCommand(ZqScsiCommandRecord record);
// Text of a TapeAlert flag.
std::string AlertText(int flag);
void SetInitiatorOverride(std::string const& initiator);

}  // namespace zqtapelab
