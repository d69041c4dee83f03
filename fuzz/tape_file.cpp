// A cartridge file as a crash, a disk fault or another program left it: load it, read and
// space through every record, then write at the end of its data.
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {
constexpr char kDevice[] = "/dev/nst-fuzz";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    ZqTapeDriveConfig drive;
    drive.name = "fuzz";
    drive.device = kDevice;
    drive.serial = "FUZZ";
    ZqTapeLab::AddDrive(drive);
    ZqTapeLab::AddCartridge(ZqTapeCartridgeConfig{"FUZZ01"});
    ZqTapeLab::Insert("fuzz", "FUZZ01");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    // Built once, on the first input, when the drive has already been added by the initializer.
    static std::string const tapeFile = ZqTapeLab::DriveFolder("fuzz") + "/FUZZ01.zqtape";
    // Replaces the inserted cartridge's file before the target is opened, so the load below meets
    // the input's bytes.
    zqfuzz::WriteWhole(tapeFile, data, size);
    std::string path;
    UXScsi::convertToLegato(kDevice, path);
    UXScsiTarget target(path, false);
    ZqTapePT tape(target, 0);
    std::vector<unsigned char> buffer(1 << 16);
    try {
        tape.load();
    } catch (ZqException const&) {
        return 0;
    }
    // The try sits inside the loop, so a read that throws costs one turn and the next read still
    // runs; 64 turns bound a tape that never reports end of data.
    for (int i = 0; i < 64; ++i) {
        try {
            tape.read(buffer.data(), static_cast<int>(buffer.size()));
            if (tape.isEOD()) break;
        } catch (ZqException const&) {
        }
    }
    try {
        tape.rewind();
        tape.forwardFileMarks(3);
    } catch (ZqException const&) {
    }
    // A block of its own, so a throw while spacing forward does not skip the write. A throw from
    // either positioning call here does, and nothing is then written at an unknown place.
    try {
        tape.backwardFileMarks(2);
        tape.positionToEOD();
        tape.write(buffer.data(), 10);
        tape.writeFileMark();
    } catch (ZqException const&) {
    }
    return 0;
}
