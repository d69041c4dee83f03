// Tape direct drive access over the tape lab: create, positioning by file marks, one block per transfer at the set block size, failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DR/DrMedia.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

namespace op = zqcontrol::scsi;

constexpr int kFiles = 5;
constexpr int kBlocksPerFile = 2;
constexpr int kBlock = 4096;

std::vector<unsigned char> Block(int file, int block) { return Bytes(kBlock, static_cast<unsigned>(file * 10 + block)); }

class DrTapeTest : public TapeLabTest {
protected:
    void SetUp() override {
        TapeLabTest::SetUp();
        SetUpDrive();
        // The cartridge as an earlier user left it: kFiles files of kBlock-byte blocks, the
        // insert's unit attention taken, the drive at leftBlockSize.
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(0, kDevice, 11, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        d->checkStatus();
        ASSERT_EQ(d->load(), 0);
        ASSERT_TRUE(d->SetBlockSize(0));
        for (int f = 0; f < kFiles; ++f) {
            for (int b = 0; b < kBlocksPerFile; ++b) {
                unsigned long put = 0;
                ASSERT_EQ(d->write(Block(f, b).data(), kBlock, put), 0);
            }
            ASSERT_EQ(d->writeFileMark(1), 0);
        }
        ASSERT_EQ(d->rewind(), 0);
        d.reset();
        LeaveDriveAt(kLeftBlockSize);
    }

    // The drive keeps the block size its last user set, as a real one does.
    static void LeaveDriveAt(unsigned long blockSize) {
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(0, kDevice, 11, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        ASSERT_TRUE(d->SetBlockSize(blockSize));
    }

    // A tape with its drive and the block size, loaded and at the beginning.
    void Ready(Tape& t) {
        ASSERT_TRUE(t.setTapeParameters(kBlock));
        ASSERT_TRUE(t.create(kDevice, 0)) << t.m_nErrorCode << " " << t.m_sErrorText;
        ASSERT_TRUE(t.prepareTape()) << t.m_nErrorCode << " " << t.m_sErrorText;
    }
    // Reads one block; "" when it is the file's block.
    static std::string ReadIs(Tape& t, int file, int block) {
        std::vector<char> buf(kBlock);
        unsigned long done = 0;
        if (!t.read(buf.data(), kBlock, &done))
            return "read failed, result " + std::to_string(t.m_nLastResult) + " " + t.m_sErrorText;
        if (done != kBlock) return "read " + std::to_string(done) + " bytes";
        std::vector<unsigned char> const want = Block(file, block);
        return std::equal(want.begin(), want.end(), reinterpret_cast<unsigned char*>(buf.data())) ? ""
                                                                                                   : "other bytes";
    }

    static constexpr int kLeftBlockSize = 512;
};

TEST_F(DrTapeTest, CreateKeepsAValidDriveAndRefreshesItsMarkFields) {
    Tape t;
    ASSERT_TRUE(t.create(kDevice, 0));
    ZQScsiTapeDrive* const held = t.m_pDrive;
    t.m_nMarkType = -1;
    t.m_nMarkSize = -1;
    EXPECT_TRUE(t.create("/dev/not-this-one", 77));
    EXPECT_EQ(t.m_pDrive, held);
    EXPECT_EQ(t.m_nMarkType, held->markType());
    EXPECT_EQ(t.m_nMarkSize, held->markSize());
    t.close();
    EXPECT_EQ(t.m_pDrive, nullptr);
}

TEST_F(DrTapeTest, CreateWithoutAUsableDriveFails) {
    Tape absent;
    EXPECT_FALSE(absent.create("/dev/nst9", 0));
    EXPECT_NE(absent.m_nErrorCode, 0);
    EXPECT_FALSE(absent.m_sErrorText.empty());

    // Through NDMP without the third connection string: no drive call, the error untouched.
    Tape ndmp;
    ndmp.m_bNDMP = true;
    ndmp.m_sNdmpServer = "filer";
    ndmp.m_nErrorCode = 7;
    EXPECT_FALSE(ndmp.create(kDevice, 0));
    EXPECT_EQ(ndmp.m_pDrive, nullptr);
    EXPECT_EQ(ndmp.m_nErrorCode, 7);
}

TEST_F(DrTapeTest, SeekSpacesOverFileMarksBothWays) {
    Tape t;
    Ready(t);
    ASSERT_TRUE(t.seekToFileMarker(3));
    EXPECT_EQ(ReadIs(t, 3, 0), "");
    // Back over the marks before file 3 and file 2: the head ends behind file 1.
    ASSERT_TRUE(t.seekToFileMarker(-2));
    unsigned long done = 1;
    std::vector<char> buf(kBlock);
    EXPECT_FALSE(t.read(buf.data(), kBlock, &done));
    EXPECT_EQ(t.m_nLastResult, ZQScsiTapeDrive::kResultFileMark);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(ReadIs(t, 2, 0), "");
}

TEST_F(DrTapeTest, EveryTransferIsOneBlockOfTheBlockSize) {
    Tape t;
    Ready(t);
    uint64_t const reads = zqcontrol::Faults::CallCount(op::kOpRead);
    std::vector<char> buf(3 * kBlock);
    unsigned long done = 0;
    struct Case {
        char const* name;
        int length;
        bool withDone;
    };
    // A buffer too short for the block, or nowhere to count: refused before the drive.
    Case const refused[] = {{"length 10", 10, true}, {"one short", kBlock - 1, true}, {"no count", kBlock, false}};
    for (auto const& c : refused) {
        t.m_nErrorCode = 0;
        EXPECT_FALSE(t.read(buf.data(), c.length, c.withDone ? &done : nullptr)) << c.name;
        EXPECT_EQ(t.m_nErrorCode, MMErr::kInvalidBufferLength) << c.name;
        t.m_nErrorCode = 0;
        EXPECT_FALSE(t.write(buf.data(), c.length, c.withDone ? &done : nullptr)) << c.name;
        EXPECT_EQ(t.m_nErrorCode, MMErr::kInvalidBufferLength) << c.name;
    }
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpRead), reads);
    // A longer buffer still takes one block.
    ASSERT_TRUE(t.read(buf.data(), static_cast<int>(buf.size()), &done));
    EXPECT_EQ(done, static_cast<unsigned long>(kBlock));
    EXPECT_EQ(ReadIs(t, 0, 1), "");
}

TEST_F(DrTapeTest, TransfersRunAtTheSetBlockSizeWhateverTheDriveWasLeftAt) {
    for (bool beforeCreate : {true, false}) {
        LeaveDriveAt(kLeftBlockSize);
        Tape t;
        if (beforeCreate) {
            ASSERT_TRUE(t.setTapeParameters(kBlock));
        }
        ASSERT_TRUE(t.create(kDevice, 0));
        if (!beforeCreate) {
            ASSERT_TRUE(t.setTapeParameters(kBlock));
        }
        ASSERT_TRUE(t.prepareTape());
        EXPECT_EQ(ReadIs(t, 0, 0), "") << "before create " << beforeCreate;
        EXPECT_EQ(ReadIs(t, 0, 1), "") << "before create " << beforeCreate;
        // A new size reaches the drive too: the recorded blocks no longer fit it.
        ASSERT_TRUE(t.setTapeParameters(2 * kBlock));
        ASSERT_TRUE(t.rewindTape());
        std::vector<char> buf(2 * kBlock);
        unsigned long done = 0;
        EXPECT_FALSE(t.read(buf.data(), 2 * kBlock, &done));
        EXPECT_EQ(t.m_nLastResult, ZQScsiTapeDrive::kResultInvalidBlockSize);
    }
}

TEST_F(DrTapeTest, CreateWithABlockSizeSetSucceedsOnAFreshlyInsertedCartridge) {
    // Create sends the drive no command of its own, so a pending unit attention is left for
    // the load to meet.
    ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    ZqTapeLab::Insert(kDrive, "VOL001");
    Tape t;
    ASSERT_TRUE(t.setTapeParameters(kBlock));
    EXPECT_TRUE(t.create(kDevice, 0)) << t.m_sErrorText;
}

TEST_F(DrTapeTest, ABlockSizeTheDriveRefusesFailsTheTransfer) {
    Tape t;
    ASSERT_TRUE(t.setTapeParameters(2 << 20));  // above the lab drive's largest block
    ASSERT_TRUE(t.create(kDevice, 0));
    ASSERT_TRUE(t.prepareTape());
    std::vector<char> buf(2 << 20);
    unsigned long done = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        t.m_nErrorCode = 0;
        EXPECT_FALSE(t.read(buf.data(), static_cast<int>(buf.size()), &done)) << attempt;
        EXPECT_NE(t.m_nErrorCode, 0);
        EXPECT_NE(t.m_nLastResult, ZQScsiTapeDrive::kResultOk);
        EXPECT_FALSE(t.write(buf.data(), static_cast<int>(buf.size()), &done)) << attempt;
    }
    ASSERT_TRUE(t.setTapeParameters(kBlock));
    EXPECT_EQ(ReadIs(t, 0, 0), "");
}

TEST_F(DrTapeTest, WrittenBlocksAndMarkReadBack) {
    Tape t;
    Ready(t);
    std::vector<unsigned char> const b = Bytes(kBlock, 77);
    unsigned long done = 0;
    ASSERT_TRUE(t.write(reinterpret_cast<char const*>(b.data()), kBlock, &done));
    EXPECT_EQ(done, static_cast<unsigned long>(kBlock));
    ASSERT_TRUE(t.writeFileMark());
    ASSERT_TRUE(t.setDriveHarwareCompression(true));
    ASSERT_TRUE(t.rewindTape());
    std::vector<char> buf(kBlock);
    ASSERT_TRUE(t.read(buf.data(), kBlock, &done));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), reinterpret_cast<unsigned char*>(buf.data())));
    EXPECT_FALSE(t.read(buf.data(), kBlock, &done));
    EXPECT_EQ(t.m_nLastResult, ZQScsiTapeDrive::kResultFileMark);
    ASSERT_TRUE(t.unloadTape());
    EXPECT_FALSE(t.read(buf.data(), kBlock, &done));
    EXPECT_NE(t.m_nErrorCode, 0);
}

TEST_F(DrTapeTest, PrepareStopsAfterAFailedLoad) {
    Tape t;
    ASSERT_TRUE(t.setTapeParameters(kBlock));
    ASSERT_TRUE(t.create(kDevice, 0));
    uint64_t const rewinds = zqcontrol::Faults::CallCount(op::kOpRewind);
    ZqTapeLab::FailNth(op::kOpLoad, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0);
    EXPECT_FALSE(t.prepareTape());
    EXPECT_EQ(t.m_nLastResult, ZQScsiTapeDrive::kResultError);
    std::string text;
    EXPECT_EQ(t.m_nErrorCode, t.m_pDrive->getLastError(text));
    EXPECT_EQ(t.m_sErrorText, text);
    EXPECT_NE(t.m_nErrorCode, 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpRewind), rewinds);
    // The fault was transient: the next prepare loads and rewinds.
    EXPECT_TRUE(t.prepareTape());
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpRewind), rewinds + 1);
    EXPECT_EQ(ReadIs(t, 0, 0), "");
}

}  // namespace
