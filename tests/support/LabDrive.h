#pragma once
// A tape lab in a test's platform home: one drive with one cartridge in it.
#include <cstdlib>
#include <string>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/scsi/ZqTapeLab.h"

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

}  // namespace zqtest
