// Drive encryption of nt_fs_tapeTapeCat: the three switching operations, the stored key and the key kept for a re-created drive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "tests/MediaFileSystem/TapeFsFixture.h"

namespace {

namespace op = zqcontrol::scsi;

// The pattern is seed + 7 * i, so Key(9) runs 9, 16, 23 up to 226. The same seed gives the same 32
// bytes again, which lets a test rebuild the expected key after its own buffer has been wiped.
std::vector<unsigned char> Key(unsigned char seed) {
    std::vector<unsigned char> k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i * 7);
    return k;
}

// An empty bucket becomes an empty vector without its data pointer being read.
std::vector<unsigned char> Bytes(ZqcBucket const& b) {
    return b.getSize() ? std::vector<unsigned char>(b.getData(), b.getData() + b.getSize())
                       : std::vector<unsigned char>();
}

// The count is cumulative, so a test takes it before and after and compares the two values.
uint64_t Sent() { return zqcontrol::Faults::CallCount(op::kOpSendSCSI); }

}  // namespace

TEST_F(TapeFsTest, EncryptionWithoutDriveObjectAnswersNo) {
    auto fs = Tape();
    // The pointer has to be nulled along with the delete: the three operations test it, and the
    // destructor would otherwise work on a freed drive.
    delete fs->m_pDrive;
    fs->m_pDrive = nullptr;
    auto key = Key(1);
    fs->MediaFSSetLastError(0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(fs->isHardWareEncryptionSupported(), 0);
    EXPECT_EQ(fs->enableHardwareEncryption(static_cast<unsigned>(key.size()), key.data()), 0);
    EXPECT_EQ(fs->disableHardwareEncryption(), 0);
    // A missing drive is reported by the answer 0 and a log line; the last error stays at the 0
    // set above.
    EXPECT_EQ(fs->MediaFSGetLastError(), 0);
    for (char const* f : {"isHardWareEncryptionSupported", "enableHardwareEncryption", "disableHardwareEncryption"}) {
        EXPECT_TRUE(LoggedLineEnding(std::string("[nt_fs_tape::") + f + "]: Tape Drive handle is invalid.")) << f;
    }
    // The arguments are checked before the drive.
    EvDebug::ClearRecentLines();
    // Both conditions are wrong here, length 0 and no drive. The log line about the key length
    // shows which check comes first.
    EXPECT_EQ(fs->enableHardwareEncryption(0, key.data()), 0);
    EXPECT_TRUE(LoggedLineEnding(
        "[nt_fs_tape::enableHardwareEncryption]: Key Length passed in invalid or Key value is null. iKeyLength = [0]"));
    EXPECT_EQ(fs->m_activeDriveKey.getSize(), 0u);
}

TEST_F(TapeFsTest, EncryptionOnAndOffKeepsTheKeyWhileOn) {
    auto fs = Tape();
    ASSERT_EQ(fs->isHardWareEncryptionSupported(), 1);
    auto key = Key(9);

    // Nothing to send: no key, or none of it.
    uint64_t const before = Sent();
    // Each call spoils one half of the pair: length 0 with a valid pointer, then length 32 with a
    // null pointer. Neither sends a command or sets an error.
    EXPECT_EQ(fs->enableHardwareEncryption(0, key.data()), 0);
    EXPECT_EQ(fs->enableHardwareEncryption(static_cast<unsigned>(key.size()), nullptr), 0);
    EXPECT_EQ(Sent(), before);
    EXPECT_EQ(fs->MediaFSGetLastError(), 0);

    ASSERT_EQ(fs->enableHardwareEncryption(static_cast<unsigned>(key.size()), key.data()), 1);
    EXPECT_EQ(Bytes(fs->m_activeDriveKey), key);
    // The caller's buffer is its own: the kept key does not follow it.
    std::memset(key.data(), 0, key.size());
    EXPECT_EQ(Bytes(fs->m_activeDriveKey), Key(9));

    ASSERT_EQ(fs->disableHardwareEncryption(), 1);
    // Switching off empties the kept key, so none is left over from the time encryption was on.
    EXPECT_EQ(fs->m_activeDriveKey.getSize(), 0u);
}

TEST_F(TapeFsTest, RefusedEncryptionRecordsTheDriveError) {
    struct Case {
        char const* name;
        bool enable;
        char const* encountered;
        char const* failed;
    } const cases[] = {
        {"enable", true, " while setting Data Encryption key on Tape Drive",
         "Failed to set Data Encryption Key on the tape drive"},
        {"disable", false, " while disabling Data Encryption on Tape Drive",
         "Failed to disable Data Encryption on the tape drive"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = Tape();
        auto key = Key(3);
        ASSERT_EQ(fs->isHardWareEncryptionSupported(), 1);
        // Switching off needs a key in place first. This runs before the fault is armed, because
        // the fault would refuse the enabling command too.
        if (!c.enable) {
            ASSERT_EQ(fs->enableHardwareEncryption(static_cast<unsigned>(key.size()), key.data()), 1);
        }
        fs->MediaFSSetLastError(0);
        // The final 0 makes every send fail from the first one on, so a repeated attempt inside
        // the call could not succeed either.
        ZqTapeLab::FailNth(op::kOpSendSCSI, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0,
                           ZqScsiException::kStatusSense, 0);
        EvDebug::ClearRecentLines();
        int const result = c.enable ? fs->enableHardwareEncryption(static_cast<unsigned>(key.size()), key.data())
                                    : fs->disableHardwareEncryption();
        zqcontrol::Faults::Clear();
        EXPECT_EQ(result, 0);
        EXPECT_NE(fs->MediaFSGetLastError(), 0);
        // The drive's text lands in two members and in the first log line; the second line names
        // the operation that failed.
        EXPECT_FALSE(fs->m_sDriveError.empty());
        EXPECT_EQ(fs->m_sErrorString, fs->m_sDriveError);
        EXPECT_TRUE(LoggedLineEnding("Encountered the error " + fs->m_sDriveError + c.encountered));
        EXPECT_TRUE(LoggedLineEnding(c.failed));
        // A refused key is not kept for a re-created drive; a refused switch-off keeps it.
        EXPECT_EQ(fs->m_activeDriveKey.getSize(), c.enable ? 0u : key.size());
    }
}

TEST_F(TapeFsTest, StoredKeyIsACopyOfTheBucket) {
    NtTapePeer fs(&ctx, kMediaType, kDevice, false);
    auto const key = Key(5);
    ZqcBucket bucket(key.data(), static_cast<uint32_t>(key.size()));
    fs.setHardwareEncryptionKey(bucket);
    // The bucket is changed in two ways after it was handed over: one byte flipped in place, which
    // would show through a shared buffer, and then its whole content replaced.
    bucket.getData()[0] ^= 0xFF;
    bucket.setData("other", 5);
    EXPECT_EQ(Bytes(fs.getHardwareEncryptionKey()), key);

    fs.setFlagForTrailerValidation(tapefs::kTrailerKeyLoaded);
    EXPECT_EQ(fs.getFlagForTrailerValidation(), tapefs::kTrailerKeyLoaded);
}

TEST_F(TapeFsTest, NdmpKeepsTheBaseEncryptionAnswers) {
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    // With a drive installed, the answer 0 below cannot come from a missing drive object. The
    // unchanged send count shows that the drive is not asked.
    fs.InstallLabDrive(kMediaType, kDevice);
    auto key = Key(2);
    media_fsTapeCat& base = fs;
    uint64_t const before = Sent();
    EXPECT_EQ(base.isHardWareEncryptionSupported(), 0);
    EXPECT_EQ(base.enableHardwareEncryption(static_cast<unsigned>(key.size()), key.data()), 0);
    EXPECT_EQ(base.disableHardwareEncryption(), 0);
    EXPECT_EQ(Sent(), before);
}
