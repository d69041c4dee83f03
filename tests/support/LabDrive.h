#pragma once
// A tape lab in a test's platform home: one drive with one cartridge in it.
#include <cstdlib>
#include <string>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/ZqTestEnv.h"

namespace zqtest {

inline void SetUpLabDrive(std::string const& labFolder, char const* driveName, char const* device, char const* serial,
                          char const* barcode, int mediaType) {
    ::setenv("ZQ_TAPE_LAB", labFolder.c_str(), 1);
    ZQScsiTapeDrive::m_giFlag = 0;
    ZqTapeDriveConfig drive;
    drive.name = driveName;
    drive.device = device;
    drive.serial = serial;
    ZqTapeLab::AddDrive(drive);
    ZqTapeCartridgeConfig cartridge;
    cartridge.barcode = barcode;
    cartridge.mediaType = mediaType;
    ZqTapeLab::AddCartridge(cartridge);
    ZqTapeLab::Insert(driveName, barcode);
}

// A test whose tape lab lies in its own platform home (no lab folder of the caller's) and whose
// drive objects start and end without the process-wide drive flag.
class LabTestEnv : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
        ZQScsiTapeDrive::m_giFlag = 0;
    }
    void TearDown() override {
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTestEnv::TearDown();
    }
};

}  // namespace zqtest
