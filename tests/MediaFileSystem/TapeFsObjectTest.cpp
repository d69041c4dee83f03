// nt_fs_tapeTapeCat and ndmp_fs_tape objects: construction, the drive object, space figures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "tests/MediaFileSystem/TapeFsFixture.h"

// The mark type and size of the file system are compared with those of its own drive object, which
// is where they come from.
TEST_F(TapeFsTest, ConstructsItsDriveAndInitialises) {
    auto fs = Tape();
    ASSERT_NE(fs->m_pDrive, nullptr);
    EXPECT_TRUE(fs->IsMediaTape());
    EXPECT_EQ(fs->GetMarkType(), fs->m_pDrive->markType());
    EXPECT_EQ(fs->GetFileMarkerSize(), fs->m_pDrive->markSize());
}

TEST_F(TapeFsTest, NdmpHasNoDriveObject) {
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    EXPECT_EQ(fs.m_pDrive, nullptr);
    // The error is recorded by construction itself, before any call to Init.
    EXPECT_EQ(fs.MediaFSGetLastError(), MMErr::kNoMediaObject);
}

namespace {

namespace op = zqcontrol::scsi;

// The block size the lab drive stands at.
unsigned long LabBlockSize() {
    // Finds the name, moves to the first digit after it and lets stoul stop at the first character
    // that is no digit. The separator between name and number does not matter; without the name
    // the result is 0.
    std::string const state = ZqTapeLab::StateText("d0");
    size_t at = state.find("block_size");
    if (at == std::string::npos) return 0;
    at = state.find_first_of("0123456789", at);
    return std::stoul(state.substr(at));
}

// How often the lab library's operation was called so far.
uint64_t Calls(char const* op) { return zqcontrol::Faults::CallCount(op); }

// 65536 bytes, the volume block size that the preparation must put on the drive.
constexpr unsigned long kVolumeBlock = 64 * 1024;

}  // namespace

TEST_F(TapeFsTest, DriveThatFailsToBecomeValidIsKept) {
    EvDebug::ClearRecentLines();
    NtTapePeer fs(&ctx, kMediaType, "/dev/nst7", false);
    // The object is kept although it is not valid, so a caller has to ask isValid() and not just
    // test the pointer.
    ASSERT_NE(fs.m_pDrive, nullptr);
    EXPECT_FALSE(fs.m_pDrive->isValid());
    EXPECT_NE(fs.MediaFSGetLastError(), 0);
    EXPECT_FALSE(fs.m_sErrorString.empty());
    EXPECT_EQ(fs.m_sErrorString, fs.m_sDriveError);
    EXPECT_TRUE(LoggedLineEnding("Could not instantiate a SCSITapeDrive object "));
    EXPECT_TRUE(LoggedLineEnding("Encounted the error " + fs.m_sDriveError +
                                 " while instantiating the SCSITapeDrive Object"));
    EXPECT_TRUE(fs.IsMediaTape());
}

TEST_F(TapeFsTest, MarkFiguresComeFromTheDriveModel) {
    // Media type 401 has marks of 1024 bytes and type 3 when a drive object can be asked. The NDMP
    // class with the same media type has no drive and answers 4 and 32768, the figures of the
    // generic model.
    struct Case {
        char const* name;
        int mediaType;
        bool ndmp;
        long markType;
        long long markSize;
    } const cases[] = {
        {"generic model", kMediaType, false, 4, 32768},
        {"model with marks of its own", 401, false, 3, 1024},
        {"no drive object", 401, true, 4, 32768},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<media_fsTapeCat> fs;
        if (c.ndmp) {
            fs = std::make_unique<NdmpTapePeer>(&ctx, c.mediaType, kDevice, "filer01", "user", "secret");
        } else {
            fs = std::make_unique<NtTapePeer>(&ctx, c.mediaType, kDevice, false);
        }
        EXPECT_EQ(fs->GetMarkType(), c.markType);
        EXPECT_EQ(fs->GetFileMarkerSize(), c.markSize);
    }
}

TEST_F(TapeFsTest, FreeSpaceIsNeverReportedByTheTape) {
    NtTapePeer nt(&ctx, kMediaType, kDevice, false);
    NdmpTapePeer ndmp(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    for (media_fsTapeCat* fs : {static_cast<media_fsTapeCat*>(&nt), static_cast<media_fsTapeCat*>(&ndmp)}) {
        // Asked twice, so that a first call cannot change the answer of the second. The 12345 must
        // survive: on -1 the output value is left untouched.
        for (int i = 0; i < 2; ++i) {
            unsigned long long bytes = 12345;
            EXPECT_EQ(fs->getFreeSpaceFromMedia(&bytes), -1);
            EXPECT_EQ(bytes, 12345u);
        }
    }
}

TEST_F(TapeFsTest, RemainingSpace) {
    // Calculated space is free KB * 1024 minus the physical bytes: 100 * 1024 - 40960 = 61440.
    // Zero or negative free space gives 0. Without a calculation the answer is a fixed 1 GB,
    // whatever the physical bytes are, or 0 when spanning.
    struct Case {
        char const* name;
        bool calculated;
        bool spanning;
        long long freeKB;
        long long physical;
        long long remaining;
    } const cases[] = {
        {"not calculated", false, false, 100, 5LL << 30, 1073741824},
        {"not calculated, spanning", false, true, 100, 0, 0},
        {"calculated", true, false, 100, 40960, 61440},
        {"calculated, spanning ignored", true, true, 100, 40960, 61440},
        {"no free space known", true, false, 0, 0, 0},
        {"negative free space", true, false, -4, 0, 0},
    };
    auto fs = Tape();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs->m_bCalculatedSpace = c.calculated;
        fs->m_bSpanning = c.spanning;
        fs->m_nFreeKB = c.freeKB;
        fs->m_nPhysicalBytes = c.physical;
        EXPECT_EQ(fs->GetRemainingSpace(), c.remaining);
    }
}

TEST_F(TapeFsTest, ReInitializeRefusesInWriteModeAndRemakesTheDriveWhenReading) {
    auto fs = Tape();
    // Remembered to show that a refusal keeps the very same drive object, together with the file
    // number 5.
    ZQScsiTapeDrive* const drive = fs->m_pDrive;
    fs->m_bWriteMode = true;
    fs->m_nFileNumber = 5;
    EXPECT_EQ(fs->ReInitializeMedia(), -1);
    EXPECT_EQ(fs->m_pDrive, drive);
    EXPECT_EQ(fs->m_nFileNumber, 5);

    fs->m_bWriteMode = false;
    EvDebug::ClearRecentLines();
    ASSERT_EQ(fs->ReInitializeMedia(), 0);
    ASSERT_NE(fs->m_pDrive, nullptr);
    EXPECT_TRUE(fs->m_pDrive->isValid());
    // The position known so far does not hold for a re-created drive, so the file number goes from
    // 5 to -1.
    EXPECT_EQ(fs->m_nFileNumber, -1);
    EXPECT_TRUE(LoggedLineEnding("Successfully re-initialized the scsi tape drive object "));
}

TEST_F(TapeFsTest, DestructionReleasesAHeldPersistentReservation) {
    auto fs = Tape();
    // The bit is set after Tape(), so the reservation is taken by the second initialisation below
    // and its key is stored for the destructor.
    reservation.getOmlParams()->m_nAttributes = kPersistentReservation;
    ASSERT_EQ(fs->InitSpecific(), 0);
    ASSERT_EQ(fs->m_sReservationKey, "ZQ223311");
    EvDebug::ClearRecentLines();
    fs.reset();
    EXPECT_TRUE(LoggedLineEnding("Releasing SCSI3 reservation for drive Reservation key[ZQ223311] "));
    EXPECT_TRUE(
        LoggedLineEnding("Successfully completed SCSI3 Release for drive accesspath /dev/nst0. Reservation Key:(ZQ223311)"));

    // A key without a drive object: nothing to release through.
    auto bare = Tape();
    // Deleted by hand and nulled, so the destructor finds a key but no drive, and does not delete
    // the object twice.
    delete bare->m_pDrive;
    bare->m_pDrive = nullptr;
    bare->m_sReservationKey = "ZQ223311";
    // The NDMP class reaches the same state by itself, as it is constructed without a drive.
    auto ndmp = std::make_unique<NdmpTapePeer>(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    ndmp->m_sReservationKey = "ZQ223311";
    EvDebug::ClearRecentLines();
    bare.reset();
    ndmp.reset();
    // The two classes word their release line differently, SCSI3 and SCSI, so both are checked.
    // The closing line must be missing too, since there is no drive to close.
    EXPECT_FALSE(LoggedLineEnding("Releasing SCSI3 reservation for drive Reservation key[ZQ223311] "));
    EXPECT_FALSE(LoggedLineEnding("Releasing SCSI reservation for drive Reservation key[ZQ223311] "));
    EXPECT_FALSE(LoggedLineEnding("Closing and deleting the SCSITapeDrive object "));
}

TEST_F(TapeFsTest, TrailerValidationStartsWithoutHardwareKey) {
    NtTapePeer fs(&ctx, kMediaType, kDevice, false);
    EXPECT_EQ(fs.getFlagForTrailerValidation(), tapefs::kTrailerNoKey);
    // Fixes the number behind the name, so a renumbering of the constants does not pass unnoticed.
    EXPECT_EQ(tapefs::kTrailerNoKey, 2);
}

TEST_F(TapeFsTest, ReadPreparationLoadsRewindsAndSetsTheVolumeBlockSize) {
    auto fs = Tape();
    ASSERT_EQ(fs->m_nVolBlockSize, static_cast<long long>(kVolumeBlock));
    // Puts the drive on a size other than the volume's 65536; otherwise the check of the block
    // size would pass without any change.
    ASSERT_TRUE(fs->m_pDrive->SetBlockSize(512));
    // Taken after the test's own SetBlockSize, so the single call counted below is the one made by
    // the preparation.
    uint64_t const loads = Calls(op::kOpLoad), rewinds = Calls(op::kOpRewind), sizes = Calls(op::kOpSetBlockSize);
    fs->m_nWriteCachedFileMark = 4;
    ASSERT_EQ(fs->OpenAndPrepareNtTapeFileSystem(), 0) << fs->m_sErrorString;
    EXPECT_EQ(Calls(op::kOpLoad) - loads, 1u);
    EXPECT_EQ(Calls(op::kOpRewind) - rewinds, 1u);
    EXPECT_EQ(Calls(op::kOpSetBlockSize) - sizes, 1u);
    EXPECT_EQ(LabBlockSize(), kVolumeBlock);
    // The cached file mark 4 is reset to -1, as the rewind has made the old position meaningless.
    EXPECT_EQ(fs->m_nWriteCachedFileMark, -1);
}

TEST_F(TapeFsTest, WritePreparationSetsTheVolumeBlockSizeBeforeTheFirstWrite) {
    auto fs = Tape();
    ASSERT_TRUE(fs->m_pDrive->SetBlockSize(512));
    ASSERT_EQ(LabBlockSize(), 512u);
    // Write mode is switched on directly in the member, after an initialisation that ran without
    // it.
    fs->m_bWriteMode = true;
    ASSERT_EQ(fs->OpenAndPrepareNtTapeFileSystem(), 0) << fs->m_sErrorString;
    EXPECT_EQ(LabBlockSize(), kVolumeBlock);
}

TEST_F(TapeFsTest, PreparationFailures) {
    // A failed load or rewind shows the user a composed text and logs the path and volume. A
    // failed block size leaves the plain drive error as error string, when reading and when
    // writing.
    struct Case {
        char const* name;
        bool writeMode;
        char const* failing;
        char const* line;  // besides the drive error
        bool displayed;    // the error string is the displayed text
    } const cases[] = {
        {"load", false, op::kOpLoad, "Error loading tape media path=/dev/nst0 - Tape VolId=7 ", true},
        {"rewind", false, op::kOpRewind, "Error loading tape media path=/dev/nst0 - Tape VolId=7 ", true},
        {"block size, reading", false, op::kOpSetBlockSize, nullptr, false},
        {"block size, writing", true, op::kOpSetBlockSize, nullptr, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = Tape();
        fs->m_bWriteMode = c.writeMode;
        fs->MediaFSSetLastError(0);
        // Armed after Tape() has finished, so the first matching call is the one made by the
        // preparation.
        ZqTapeLab::FailNth(c.failing, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0);
        EvDebug::ClearRecentLines();
        EXPECT_EQ(fs->OpenAndPrepareNtTapeFileSystem(), -1);
        EXPECT_NE(fs->MediaFSGetLastError(), 0);
        EXPECT_FALSE(fs->m_sDriveError.empty());
        if (c.displayed) {
            // rfind with position 0 looks at the start of the string alone, so this checks the
            // beginning of the displayed text and leaves its rest open.
            EXPECT_EQ(fs->m_sErrorString.rfind("Failed to create file", 0), 0u) << fs->m_sErrorString;
        } else {
            EXPECT_EQ(fs->m_sErrorString, fs->m_sDriveError);
        }
        if (c.line) {
            EXPECT_TRUE(LoggedLineEnding(c.line));
        }
        // Removes a fault that may still be armed before the next case builds its tape.
        zqcontrol::Faults::Clear();
    }
}
