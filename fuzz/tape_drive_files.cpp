// A drive's drive.conf and state as a person or a dying process left them (the input holds
// both, split at the first NUL): open the drive and ask it something.
#include <algorithm>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    ZqTapeDriveConfig drive;
    drive.name = "fuzz";
    drive.device = "/dev/nst-fuzz";
    ZqTapeLab::AddDrive(drive);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    static std::string const folder = ZqTapeLab::DriveFolder("fuzz");
    uint8_t const* split = std::find(data, data + size, uint8_t{0});
    zqfuzz::WriteWhole(folder + "/drive.conf", data, static_cast<size_t>(split - data));
    uint8_t const* state = split == data + size ? split : split + 1;
    zqfuzz::WriteWhole(folder + "/state", state, static_cast<size_t>(data + size - state));
    try {
        UXScsiTarget target(folder, false);
        ZqTapePT tape(target, 0);
        unsigned char sense[64];
        tape.testUnitReady(sense, 64);
        unsigned long long generation = 0;
        std::vector<std::string> keys;
        std::vector<unsigned char> types;
        tape.persistReserveIn(false, generation, keys, types);
        tape.rewind();
    } catch (ZqException const&) {
    }
    return 0;
}
