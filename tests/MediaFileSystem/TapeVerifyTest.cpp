// Tape position verification: the cached write position against the last chunk's trailer,
// and the end-of-data check after spacing.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/server/MMS2BaseError.h"
#include "tests/MediaFileSystem/TapeWriteFixture.h"

// Checks how a tape file system object confirms that the head stands where its cached position
// says. Chunks lays out a known tape through a raw drive, then the tests open the file system,
// place the head with StandAt, set the file number and cached mark by hand and run the check. They
// judge the outcome by the state left behind and by how many drive operations were spent. Table
// cases call TearDown and SetUp themselves, so each one starts from a newly labelled tape.
class TapeVerifyTest : public TapeWriteTest {
protected:
    // Tape: label, then files 1 .. 2n as n chunks of one block each, the trailer of the
    // last one replaced by lastTrailer when that is not empty.
    void Chunks(int n, std::string const& lastTrailer = "") {
        auto d = RawDrive();
        ASSERT_TRUE(d->SetBlockSize(kBlock));
        d->rewind();
        // Passing the label's mark puts the first write at tape file 1 and keeps the label.
        ASSERT_EQ(d->forwardFileMark(1), 0);
        for (int i = 0; i < n; ++i) {
            std::string const data(kBlock, static_cast<char>('a' + i));
            // Trailers take the even file numbers: with n = 2 they are files 2 and 4, and data
            // ends at the start of file 5.
            std::string const trailer = i == n - 1 && !lastTrailer.empty() ? lastTrailer : TrailerText(2 * i + 2);
            unsigned long put = 0;
            d->write(reinterpret_cast<unsigned char const*>(data.data()), kBlock, put);
            d->writeFileMark(1);
            d->write(reinterpret_cast<unsigned char const*>(trailer.data()), kBlock, put);
            d->writeFileMark(1);
        }
    }
    // The tape stands at the start of tape file k.
    static void StandAt(ZQScsiTapeDrive& d, int k) {
        // Marks are counted from the start of the tape, so k marks lead past files 0 to k - 1. A
        // failed ASSERT here leaves only this helper, and the calling test runs on.
        d.rewind();
        if (k > 0) {
            ASSERT_EQ(d.forwardFileMark(static_cast<unsigned long>(k)), 0);
        }
    }
    static int Position(ZQScsiTapeDrive& d) {
        int p = -1;
        EXPECT_EQ(d.ReadTapePosition(p), 0);
        return p;
    }
};

// The return value is 0 in every case. The verdict is the cached mark, which is kept when the
// trailer agrees and set to -1 when it does not. A trailer is read only where the cached mark
// equals a file number above 1.
TEST_F(TapeVerifyTest, TheTrailerConfirmsOrRefusesTheCachedPosition) {
    struct Case {
        char const* name;
        long long fileNumber;
        long long cached;
        std::string lastTrailer;
        long long cachedAfter;
        bool moves;
    } const cases[] = {
        {"file 1 is never checked", 1, 1, "", 1, false},
        {"another cached mark", 5, 4, "", 4, false},
        {"confirmed", 5, 5, "", 5, true},
        {"another medium", 5, 5, TrailerText(4, "MEDIA-OTHER"), -1, true},
        {"another file mark number", 5, 5, TrailerText(2), -1, true},
        {"a damaged trailer", 5, 5, std::string(kBlock, '\x7f'), -1, true},
        {"a trailer without its end", 5, 5, "CHUNK_MAP_TRAILER_VERSION 5\nFileMarkNumber 4\nuniqueMediaIdString " +
                                               std::string(kBlock, 'M'), -1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Chunks writes kBlock bytes from the trailer, so a shorter text must be padded. The last
        // case is longer and is cut instead, which leaves its media id running to the end of the
        // block without a newline.
        Chunks(2, c.lastTrailer.empty() ? "" : [&] {
            std::string t = c.lastTrailer;
            t.resize(kBlock, '0');
            return t;
        }());
        auto fs = Tape();
        StandAt(*fs->m_pDrive, static_cast<int>(c.fileNumber));
        int const before = Position(*fs->m_pDrive);
        fs->m_nFileNumber = c.fileNumber;
        fs->m_nWriteCachedFileMark = c.cached;
        uint64_t const moves = Spacings() + BackSpacings() + Reads();
        EXPECT_EQ(fs->IsMediaAndPositionValid(), 0);
        EXPECT_EQ(fs->m_nWriteCachedFileMark, c.cachedAfter);
        EXPECT_EQ(fs->GetFileNumber(), c.fileNumber);
        EXPECT_EQ(Spacings() + BackSpacings() + Reads() != moves, c.moves);
        // Only the confirmed case passes both conditions; file 1 keeps its mark too, but without
        // touching the tape.
        if (c.cachedAfter == c.fileNumber && c.moves) {
            EXPECT_EQ(Position(*fs->m_pDrive), before);  // back at the start of the file
            // From file 5: one call back over two marks, one mark forward to the start of file 4,
            // one block read, one mark forward to file 5.
            EXPECT_EQ(Spacings() + BackSpacings() + Reads() - moves, 4u);
        }
    }
}

// When the key cannot be loaded the trailer is unreadable, so the check must drop the cached mark
// without moving the tape and report the failure as an event.
TEST_F(TapeVerifyTest, EncryptedTrailersWithAKeyTheDriveRefuses) {
    Chunks(2);
    auto r = reservation.Reservation();
    r.hardwareEncryptedTrailers = true;
    reservation.SetReservation(r);
    auto fs = Tape();
    StandAt(*fs->m_pDrive, 5);
    fs->m_nFileNumber = 5;
    fs->m_nWriteCachedFileMark = 5;
    std::vector<unsigned char> key(32, 3);
    fs->setHardwareEncryptionKey(ZqcBucket(key.data(), 32));
    fs->setFlagForTrailerValidation(tapefs::kTrailerKeyLoaded);
    // Armed last, so that the refused command is the one that loads the key during the check.
    ZqTapeLab::FailNth(zqcontrol::scsi::kOpSendSCSI, 1, ZqTapeRaise::HardwareError, 0, 0, 0, 0, 0);
    ZQJobClient::ClearCalls();
    uint64_t const moves = Spacings() + BackSpacings() + Reads() + Rewinds();
    EXPECT_EQ(fs->IsMediaAndPositionValid(), 0);
    EXPECT_EQ(fs->getFlagForTrailerValidation(), tapefs::kTrailerKeyMissing);
    EXPECT_EQ(fs->m_nWriteCachedFileMark, -1);
    EXPECT_EQ(Spacings() + BackSpacings() + Reads() + Rewinds(), moves);
    bool displayed = false;
    for (auto const& call : ZQJobClient::Calls()) {
        displayed = displayed || (call.op == "setPendingCauseAndEvent" &&
                                  call.eventCode == static_cast<uint32_t>(MMS2BaseError::getEvEventErrorCodeID(
                                                        MMErr::kHwEncryptionEnable)));
    }
    EXPECT_TRUE(displayed);
}

TEST_F(TapeVerifyTest, EndOfValidData) {
    struct Case {
        char const* name;
        int standAt;
        bool failSpacing;
        bool result;
        bool anotherMark;
    } const cases[] = {
        {"at the end of data", 5, false, true, false},
        {"another mark ahead", 3, false, false, true},
        {"a drive error", 5, true, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Chunks(2);
        auto fs = Tape();
        StandAt(*fs->m_pDrive, c.standAt);
        int const before = Position(*fs->m_pDrive);
        // Armed after StandAt, which spaces over marks itself and would otherwise use up the
        // fault.
        if (c.failSpacing) ZqTapeLab::FailNth(zqcontrol::scsi::kOpForwardFileMarks, 1, ZqTapeRaise::HardwareError);
        // Starts as the opposite of the expected value, so a check that leaves it unset fails the
        // test.
        bool another = !c.anotherMark;
        EXPECT_EQ(fs->IsCurrentPositionEndOfValidData(another), c.result);
        EXPECT_EQ(another, c.anotherMark);
        if (c.result) {
            EXPECT_EQ(Position(*fs->m_pDrive), before);  // right after the last mark
        }
    }
}

// The NDMP class checks after spacing that nothing follows the position, and marks the
// volume full when something does or the check fails.
TEST_F(TapeVerifyTest, NdmpEndOfDataCheckAfterSpacing) {
    struct Case {
        char const* name;
        long long numFiles;
        bool failCheck;
        int result;
        int fullReason;
    } const cases[] = {
        {"count at the end of data", 5, false, 0, 0},
        {"another mark after the count", 3, false, -1, 42009},
        {"the check meets a hardware error", 5, true, -1, 42033},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Chunks(2);
        SetCachedMark(-1, c.numFiles);
        NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
        fs.InstallLabDrive(kMediaType, kDevice);
        ASSERT_EQ(fs.Init(TapeParams(), false), 0);
        // The first space reaches the count, the second is the check.
        if (c.failCheck) ZqTapeLab::FailNth(zqcontrol::scsi::kOpForwardFileMarks, 2, ZqTapeRaise::HardwareError);
        MediaFSArchiveFileId_t id = Chunk();
        EXPECT_EQ(fs.Create(&id, 0), c.result);
        auto const v = ZQMMStandin::Volume(kVol);
        EXPECT_EQ(v.full, c.fullReason != 0);
        if (c.fullReason) {
            EXPECT_EQ(v.fullReason, c.fullReason);
        }
        if (c.result == 0) {
            EXPECT_EQ(fs.GetFileNumber(), c.numFiles);
            std::string const block(kBlock, 'n');
            bool eom = false;
            ASSERT_EQ(fs.Write2(block.data(), kBlock, eom), kBlock);
            ASSERT_EQ(fs.Close(), 0);
            auto const records = Records();
            // Label and mark make 2 records, two chunks add 4 each, and the new block and its mark
            // are records 10 and 11.
            ASSERT_EQ(records.size(), 12u);
            EXPECT_EQ(records[10].bytes, block);
        }
    }
}
