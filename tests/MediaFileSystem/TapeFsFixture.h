#pragma once
// Fixture of the tape file-system tests: a fresh tape lab with drive "d0" at /dev/nst0 and
// cartridge "VOL001" in it, the media file-system fixture's reservation of volume 7 given
// label parameters and drive details, and peers that open the tape classes' members.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"
#include "tests/support/LabDrive.h"

// The directly attached class with its members in reach.
class NtTapePeer : public nt_fs_tapeTapeCat {
public:
    using nt_fs_tapeTapeCat::nt_fs_tapeTapeCat;
    using media_fsTapeCat::m_bCloseChunk;
    using media_fsTapeCat::m_bFileClosed;
    using media_fsTapeCat::m_bSpanning;
    using media_fsTapeCat::m_bWriteMode;
    using media_fsTapeCat::m_nArchiveFileKind;
    using media_fsTapeCat::m_nCurrentTransferCount;
    using media_fsTapeCat::m_nFileMarkIncrement;
    using media_fsTapeCat::m_nFileMarkerSize;
    using media_fsTapeCat::m_nFileNumber;
    using media_fsTapeCat::m_nFreeKB;
    using media_fsTapeCat::m_nMediaOpType;
    using media_fsTapeCat::m_nNumFiles;
    using media_fsTapeCat::m_nPhysicalBytes;
    using media_fsTapeCat::m_nReadCachedFileMark;
    using media_fsTapeCat::m_nVolBlockSize;
    using media_fsTapeCat::m_nWriteCachedFileMark;
    using media_fsTapeCat::m_bCalculatedSpace;
    using media_fsTapeCat::m_sDriveError;
    using media_fsTapeCat::m_sErrorString;
    using nt_fs_tapeTapeCat::m_activeDriveKey;
    using nt_fs_tapeTapeCat::m_bCleaningOnCrcError;
    using nt_fs_tapeTapeCat::m_bVerifyTapePosition;
    using nt_fs_tapeTapeCat::m_hwEncryptionKey;
    using nt_fs_tapeTapeCat::m_nLastTapePosition;
    using nt_fs_tapeTapeCat::m_nMarkType;
    using nt_fs_tapeTapeCat::m_nTapeResult;
    using nt_fs_tapeTapeCat::m_nTrailerValidationFlag;
    using nt_fs_tapeTapeCat::m_pDrive;
    using nt_fs_tapeTapeCat::m_sReservationKey;
};

// The NDMP class; the factory makes it no drive, so a test installs a lab drive to reach
// the paths that differ from the directly attached class.
class NdmpTapePeer : public ndmp_fs_tape {
public:
    using ndmp_fs_tape::ndmp_fs_tape;
    using media_fsTapeCat::m_bCloseChunk;
    using media_fsTapeCat::m_bFileClosed;
    using media_fsTapeCat::m_bSpanning;
    using media_fsTapeCat::m_bWriteMode;
    using media_fsTapeCat::m_nFileNumber;
    using media_fsTapeCat::m_nNumFiles;
    using media_fsTapeCat::m_nWriteCachedFileMark;
    using media_fsTapeCat::m_sErrorString;
    using ndmp_fs_tape::m_nTapeResult;
    using ndmp_fs_tape::m_pDrive;
    using ndmp_fs_tape::m_sReservationKey;

    // A lab drive at the device in place of the missing NDMP one.
    void InstallLabDrive(int mediaType, std::string const& device) {
        delete m_pDrive;
        long long const token = 4711;
        m_pDrive = ZQScsiTapeDrive::instance(mediaType, device, token, 0, "", "", "", -1);
    }
};

class TapeFsTest : public MediaFsTest {
protected:
    static constexpr char kDriveName[] = "d0";
    static constexpr char kDevice[] = "/dev/nst0";
    static constexpr char kSerial[] = "SN-D0";
    static constexpr char kBarcode[] = "VOL001";
    static constexpr char kMediaId[] = "MEDIA-7";
    static constexpr int kMediaType = 100;
    // Label attribute bits the initialisation reads.
    static constexpr uint32_t kCheckSerial = 1u << 17;
    static constexpr uint32_t kTapeAlerts = 1u << 19;
    static constexpr uint32_t kPersistentReservation = 1u << 24;
    static constexpr uint32_t kCleanOnCrc = 1u << 25;

    void SetUp() override {
        MediaFsTest::SetUp();
        zqtest::SetUpLabDrive(PathIn("lab"), kDriveName, kDevice, kSerial, kBarcode, kMediaType);

        auto r = reservation.Reservation();
        r.mediaType = kMediaType;
        r.mountPoint = kDevice;
        r.hasOmlParams = true;
        std::strncpy(r.omlParams.m_szUniqueMediaId, kMediaId, sizeof r.omlParams.m_szUniqueMediaId - 1);
        std::strncpy(r.omlParams.m_szDriveSerialNumber, kSerial, sizeof r.omlParams.m_szDriveSerialNumber - 1);
        r.omlParams.m_nReservationNumbers[0] = 11;
        r.omlParams.m_nReservationNumbers[1] = 22;
        r.omlParams.m_nReservationNumbers[2] = 33;
        r.hasDriveDetails = true;
        r.driveDetails.m_nDriveId = kDrive;
        std::strncpy(r.driveDetails.m_szDevicePath, kDevice, sizeof r.driveDetails.m_szDevicePath - 1);
        reservation.SetReservation(r);
    }
    void TearDown() override {
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTapeLab::SetInitiatorOverride("");
        ::unsetenv("ZQ_TAPE_LAB");
        MediaFsTest::TearDown();
    }

    // The parameter block of the tape: the drive's device path, the reservation's label
    // parameters and drive details.
    MediaFsInitParams TapeParams(int mode = 1) {
        MediaFsInitParams p = Params(mode);
        p.m_sAccessPath = kDevice;
        p.m_pOMLParams = reservation.getOmlParams();
        p.m_pDriveDetails = reservation.getDriveDetails();
        return p;
    }

    // A constructed and initialised directly attached tape file system.
    std::unique_ptr<NtTapePeer> Tape(int mode = 1) {
        auto fs = std::make_unique<NtTapePeer>(&ctx, kMediaType, kDevice, false);
        EXPECT_EQ(fs->Init(TapeParams(mode), false), 0) << fs->MediaFSGetLastError() << " " << fs->m_sErrorString;
        return fs;
    }
};
