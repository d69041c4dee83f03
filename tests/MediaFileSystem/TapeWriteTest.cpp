// Tape write side: the chunk layout on tape, write positioning, block-write outcomes,
// durable chunk marks, repositioning after a failed write, and the NDMP differences.
#include <gtest/gtest.h>

#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "tests/MediaFileSystem/TapeWriteFixture.h"

using tapewrite::Block;
using tapewrite::Mark;
using tapewrite::Record;

TEST_F(TapeWriteTest, ChunksLieAsDataMarkTrailerMarkAndTheSecondNeedsNoSpacing) {
    auto fs = Tape();
    std::string const first = Data(2 * kBlock + 100, 'A');
    std::string const second = Data(kBlock, 'K');
    uint64_t const spacings = Spacings();
    ASSERT_EQ(WriteChunk(*fs, first), 0);
    EXPECT_EQ(fs->GetFileNumber(), 3);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).numFiles, 2);
    uint64_t const afterFirst = Spacings();
    EXPECT_EQ(afterFirst - spacings, 1u);  // to the end of the label
    ASSERT_EQ(WriteChunk(*fs, second), 0);
    EXPECT_EQ(Spacings(), afterFirst);
    EXPECT_EQ(fs->GetFileNumber(), 5);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).numFiles, 4);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).writeFileMarker, 5);

    auto const records = Records();
    std::vector<Record> want;
    want.push_back(records.at(0));
    want.push_back(Mark());
    auto a = ChunkRecords(first, 2);
    auto b = ChunkRecords(second, 4);
    want.insert(want.end(), a.begin(), a.end());
    want.insert(want.end(), b.begin(), b.end());
    ASSERT_EQ(records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(records[i] == want[i]) << "record " << i;
    // The last data block is '0'-padded by Close.
    EXPECT_EQ(records[4].bytes.substr(100), std::string(kBlock - 100, '0'));

    // Each file counts its blocks and its mark; only data files report drive statistics.
    long long const mark = fs->GetFileMarkerSize();
    EXPECT_EQ(ZQMMStandin::Volume(kVol).physicalBytes, (3 * kBlock + mark) + (kBlock + mark) + 2 * (kBlock + mark));
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMdriveInfoUpdateDataTransferInfo), 2u);
    fs->SetCMTDriveHistorySkipCheck(true);
    ASSERT_EQ(WriteChunk(*fs, second), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMdriveInfoUpdateDataTransferInfo), 4u);
}

TEST_F(TapeWriteTest, AnUnconfirmedPositionIsSpacedFromTheStartOfTheTape) {
    struct Case {
        char const* name;
        long long cachedMark;
        std::string trailer;  // replaces file 2 when not empty
        long long cachedAfter;
    } const cases[] = {
        {"no cached mark", -1, "", -1},
        {"another cached mark", 2, "", 2},
        {"a foreign trailer at the cached mark", 3, TrailerText(2, "OTHER-MEDIUM"), -1},
        {"a trailer of another file at the cached mark", 3, TrailerText(1), -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        AppendFiles(2);  // files 1 and 2: a chunk written before; the head stays at the end of data
        if (!c.trailer.empty()) {
            auto d = RawDrive();
            ASSERT_TRUE(d->SetBlockSize(kBlock));
            d->rewind();
            ASSERT_EQ(d->forwardFileMark(2), 0);
            unsigned long put = 0;
            d->write(reinterpret_cast<unsigned char const*>(c.trailer.data()), kBlock, put);
            d->writeFileMark(1);
        }
        SetCachedMark(c.cachedMark, 3);
        auto fs = Tape();
        uint64_t const rewinds = Rewinds();
        MediaFSArchiveFileId_t id = Chunk();
        ASSERT_EQ(fs->Create(&id, 0), 0) << fs->MediaFSGetLastError() << " " << fs->m_sErrorString;
        EXPECT_EQ(fs->GetFileNumber(), 3);
        EXPECT_EQ(fs->m_nWriteCachedFileMark, c.cachedAfter);
        EXPECT_GE(Rewinds() - rewinds, 1u);
        std::string const block(kBlock, 'z');
        bool eom = false;
        ASSERT_EQ(fs->Write2(block.data(), kBlock, eom), kBlock);
        ASSERT_EQ(fs->Close(), 0);
        auto const records = Records();
        // label, mark, file 1, mark, file 2, mark, the new file, mark
        ASSERT_EQ(records.size(), 8u);
        EXPECT_EQ(records[6].bytes, block);
        EXPECT_TRUE(records[7].mark);
    }
}

TEST_F(TapeWriteTest, AConfirmedCachedPositionMovesNothing) {
    auto fs = Tape();
    ASSERT_EQ(WriteChunk(*fs, Data(kBlock, 'A')), 0);
    fs.reset();
    SetCachedMark(3, 3);
    fs = Tape();
    uint64_t const spacings = Spacings(), rewinds = Rewinds(), back = BackSpacings(), reads = Reads();
    MediaFSArchiveFileId_t id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    // The check: back two marks, forward one, one trailer block read, forward one.
    EXPECT_EQ(BackSpacings() - back, 1u);
    EXPECT_EQ(Spacings() - spacings, 2u);
    EXPECT_EQ(Reads() - reads, 1u);
    EXPECT_EQ(Rewinds(), rewinds);
    EXPECT_EQ(fs->m_nWriteCachedFileMark, 3);
    EXPECT_EQ(fs->GetFileNumber(), 3);
    std::string const block(kBlock, 'n');
    bool eom = false;
    ASSERT_EQ(fs->Write2(block.data(), kBlock, eom), kBlock);
    ASSERT_EQ(fs->Close(), 0);
    auto const records = Records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[6].bytes, block);
}

TEST_F(TapeWriteTest, CreateSpecificCases) {
    constexpr int kLtoMediaType = 141;
    struct Case {
        char const* name;
        long long numFiles;
        long long cachedMark;
        int appended;     // files after the label
        bool worm;        // cartridge is WORM and detection is on
        int result;
        long long lastError;
        long long fileNumber;
        uint64_t spacings;  // at least
        int increment;
    } const cases[] = {
        {"file count 0", 0, -1, 0, false, -1, DmErr::kFileNumberAfterCreate, -1, 0, 1},
        {"count 5, no cached mark", 5, -1, 4, false, 0, 0, 5, 1, 1},
        {"cached mark 1 still spaces", 1, 1, 0, false, 0, 0, 1, 1, 1},
        {"WORM end of data after the count", 7, -1, 8, true, 0, 0, 9, 1, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.worm) {
            ZqTapeLab::Eject(kDriveName);
            ZqTapeCartridgeConfig w;
            w.barcode = "WORM01";
            w.mediaType = kMediaType;
            w.worm = true;
            w.wormValue = 1;
            ZqTapeLab::AddCartridge(w);
            ZqTapeLab::Insert(kDriveName, "WORM01");
            Label();
            auto r = reservation.Reservation();
            r.driveDetails.m_nOptions |= 8;
            reservation.SetReservation(r);
        }
        AppendFiles(c.appended);
        SetCachedMark(c.cachedMark, c.numFiles);
        // Only the drive models of media families with WORM cartridges can tell one.
        int const mediaType = c.worm ? kLtoMediaType : kMediaType;
        auto fs = std::make_unique<NtTapePeer>(&ctx, mediaType, kDevice, false);
        ASSERT_EQ(fs->Init(TapeParams(), false), 0);
        uint64_t const spacings = Spacings();
        MediaFSArchiveFileId_t id = Chunk();
        EXPECT_EQ(fs->Create(&id, 0), c.result);
        if (c.result != 0) {
            EXPECT_EQ(fs->MediaFSGetLastError(), c.lastError);
            EXPECT_EQ(fs->m_sErrorString, "Failed to determine the last write position on the media to continue the backup");
            unsigned long put = 0;
            char b[8] = {};
            EXPECT_NE(fs->m_pDrive->write(reinterpret_cast<unsigned char*>(b), 8, put), 0);  // closed
            continue;
        }
        EXPECT_EQ(fs->GetFileNumber(), c.fileNumber);
        EXPECT_GE(Spacings() - spacings, c.spacings);
        EXPECT_EQ(fs->m_nFileMarkIncrement, c.increment);
        ASSERT_EQ(fs->Close(), 0);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).numFiles, c.increment);
    }
}

TEST_F(TapeWriteTest, APositionThatWentBackFailsWith972) {
    auto fs = Tape();
    fs->m_bVerifyTapePosition = true;
    MediaFSArchiveFileId_t id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    EXPECT_GE(fs->m_nLastTapePosition, 0);
    std::string const block(kBlock, 'p');
    bool eom = false;
    ASSERT_EQ(fs->Write2(block.data(), kBlock, eom), kBlock);
    zqcontrol::Script::Push(zqcontrol::scsi::kScriptReadPosition, "0");
    EXPECT_EQ(fs->Close(), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kTapePositionBackwards);
}

// A drive that refuses the compression setting is reported, never fatal: the chunk is
// written whole. The setting is made before positioning and again after it.
TEST_F(TapeWriteTest, ARefusedCompressionSettingLeavesTheChunkWhole) {
    struct Case {
        char const* name;
        bool compression;
        uint64_t count;      // 1: the first call alone; 0: every call
        bool secondRefused;  // the setting after positioning failed too
        char const* message;
    } const cases[] = {
        {"first call, compression on", true, 1, false,
         "Error in setting tape drive compression for the tape drive path=/dev/nst0 - Tape VolId=7 "},
        {"every call, compression off", false, 0, true,
         "Error in resetting tape drive compression for the tape drive path=/dev/nst0 - Tape VolId=7 "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto fs = Tape();
        fs->SetHardwareComp(c.compression);
        EvDebug::ClearRecentLines();
        ZqTapeLab::FailNth(zqcontrol::scsi::kOpSetCompression, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0,
                           ZqScsiException::kStatusSense, c.count);
        std::string const data = Data(kBlock + 10, 'C');
        ASSERT_EQ(WriteChunk(*fs, data), 0);
        zqcontrol::Faults::Clear();
        EXPECT_TRUE(LoggedLineEnding("while setting compression on the drive"));
        EXPECT_EQ(LoggedLineEnding("while setting the compression on the drive "), c.secondRefused);
        EXPECT_TRUE(LoggedLineEnding(c.message));
        auto const records = Records();
        auto const want = ChunkRecords(data, 2);
        ASSERT_EQ(records.size(), 2 + want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(records[2 + i] == want[i]) << "record " << i;
    }
}

// The chunk's closing mark reaches the medium before Close answers, whatever the setting of
// synchronous marks: a power loss right after the chunk keeps it whole.
TEST_F(TapeWriteTest, ACommittedChunkSurvivesAPowerLoss) {
    namespace fsctl = zqcontrol::fs;
    ZQScsiTapeDrive::m_giFlag = 0;
    auto fs = Tape();
    std::string const data = Data(kBlock + 7, 'C');
    fsctl::PowerLoss::Track(ZqTapeLab::Folder());
    ASSERT_EQ(WriteChunk(*fs, data), 0);
    fsctl::PowerLoss::Cut();
    fsctl::PowerLoss::Stop();
    fs.reset();
    auto const records = Records();
    auto const chunk = ChunkRecords(data, 2);
    ASSERT_EQ(records.size(), 2 + chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) EXPECT_TRUE(records[2 + i] == chunk[i]) << "record " << 2 + i;
}

namespace {

struct Outcome {
    char const* name;
    std::function<void()> arm;  // faults, after the data file was created
    long result;
    int eom;
    bool closeChunk;
    long long transferred;
    long long lastError;  // 0: left as it was
    int fullReason;       // 0: not full
    int64_t volumeSoftErrors;
    int64_t driveSoftErrors;
    bool cleaning;
};

using zqcontrol::scsi::kOpWrite;
constexpr long kB = TapeWriteTest::kBlockKB * 1024;

void Fail(ZqTapeRaise raise, uint64_t nth = 1, int key = 0, int asc = 0, int ascq = 0, int status = 0) {
    ZqTapeLab::FailNth(kOpWrite, nth, raise, key, asc, ascq, status);
}

}  // namespace

class TapeWriteOutcomeTest : public TapeWriteTest {
protected:
    template <class Fs>
    void Check(Outcome const& c, Fs& fs) {
        MediaFSArchiveFileId_t id = Chunk();
        ASSERT_EQ(fs.Create(&id, 0), 0);
        // Device blocks smaller than the volume block, so that the logical end of tape can
        // fall inside one.
        ASSERT_TRUE(fs.m_pDrive->SetBlockSize(kB / 4));
        fs.MediaFSSetLastError(0);
        c.arm();
        uint64_t const writes = zqcontrol::Faults::CallCount(kOpWrite);
        std::string const block(kB, 'w');
        int eom = -7;
        EXPECT_EQ(fs.WriteToMedia(block.data(), c.name == std::string("zero length") ? 0 : kB, &eom), c.result);
        EXPECT_EQ(eom, c.eom);
        EXPECT_EQ(fs.GetCloseChunkFlag(), c.closeChunk);
        EXPECT_EQ(fs.GetCurrentTransferCount(), c.transferred);
        EXPECT_EQ(fs.MediaFSGetLastError(), c.lastError);
        auto const v = ZQMMStandin::Volume(kVol);
        EXPECT_EQ(v.full, c.fullReason != 0);
        if (c.fullReason != 0) {
            EXPECT_EQ(v.fullReason, c.fullReason);
        }
        EXPECT_EQ(v.softErrors, c.volumeSoftErrors);
        auto const d = ZQMMStandin::Drive(kDrive);
        EXPECT_EQ(d.softErrors, c.driveSoftErrors);
        EXPECT_EQ(d.needsCleaning, c.cleaning);
        if (c.result == -1) {
            EXPECT_EQ(fs.m_nWriteCachedFileMark, -1);
        }
        if (c.transferred == 0 && c.result == 0) {
            EXPECT_EQ(zqcontrol::Faults::CallCount(kOpWrite), writes);
        }
    }
};

TEST_F(TapeWriteOutcomeTest, DirectlyAttached) {
    auto const short2 = [] { zqcontrol::Faults::ShortIo(kOpWrite, kB / 2); };
    Outcome const cases[] = {
        {"whole block", [] {}, kB, 0, false, kB, 0, 0, 0, 0, false},
        {"zero length", [] {}, 0, 0, false, 0, 0, 0, 0, 0, false},
        {"end of tape mid-block, rest written", short2, -1, 1, true, kB, 0, 42001, 0, 0, false},
        {"end of tape mid-block twice", [] { zqcontrol::Faults::ShortIo(kOpWrite, kB / 4); }, -1, 1, false, kB / 2, 0,
         42001, 0, 0, false},
        {"other error on the retry pass", [&] {
             Fail(ZqTapeRaise::NoMedia, 2);  // before the short count: the first plan that fits a call answers it
             short2();
         }, -1, 1, false, kB / 2,
         MMErr::kNoDevice, 42001, 0, 0, false},
        {"physical end", [] { Fail(ZqTapeRaise::EOT); }, -1, 0, false, 0, MMErr::kEndOfTape, 42001, 0, 0, false},
        {"write protected", [] { Fail(ZqTapeRaise::WriteProtect); }, -1, 0, false, 0, MMErr::kWriteProtected, 42008,
         0, 0, false},
        {"CRC error", [] { Fail(ZqTapeRaise::TapeException, 1, 4, 0x10, 0, ZqScsiException::kStatusSense); }, -1, 0,
         false, 0, MMErr::kTapeCrcError, 0, 1, 1, false},
        {"hardware error", [] { Fail(ZqTapeRaise::HardwareError); }, -1, 0, false, 0, MMErr::kTapeHardwareError, 0, 1,
         1, false},
        {"tape error", [] { Fail(ZqTapeRaise::TapeException); }, -1, 0, false, 0, MMErr::kTapeError, 0, 1, 1, false},
        {"needs cleaning", [] { Fail(ZqTapeRaise::NeedCleaning); }, -1, 0, false, 0, MMErr::kDriveNeedsCleaning, 0, 1,
         1, true},
        {"medium error", [] { Fail(ZqTapeRaise::MediumError); }, -1, 0, false, 0, MMErr::kTapeMediumError, 0, 6, 0,
         false},
        {"other error", [] { Fail(ZqTapeRaise::NoMedia); }, -1, 0, false, 0, MMErr::kNoDevice, 0, 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto fs = Tape();
        Check(c, *fs);
    }
    // A CRC error marks the drive for cleaning when the label asks for it.
    TearDown();
    SetUp();
    auto fs = Tape();
    fs->m_bCleaningOnCrcError = true;
    Check({"CRC error, cleaning on", [] { Fail(ZqTapeRaise::TapeException, 1, 4, 0x10, 0, ZqScsiException::kStatusSense); },
           -1, 0, false, 0, MMErr::kTapeCrcError, 0, 1, 1, true},
          *fs);
}

TEST_F(TapeWriteOutcomeTest, WholeBlockInTheEarlyWarningZoneClosesTheChunk) {
    ZqTapeLab::Eject(kDriveName);
    ZqTapeCartridgeConfig c;
    c.barcode = "EW0001";
    c.mediaType = kMediaType;
    c.capacity = 1 << 20;
    c.earlyWarning = 1 << 20;  // the whole tape is in the zone
    ZqTapeLab::AddCartridge(c);
    ZqTapeLab::Insert(kDriveName, "EW0001");
    Label();
    auto fs = Tape();
    Check({"whole block at the logical end", [] {}, -1, 1, true, kB, 0, 42001, 0, 0, false}, *fs);
    EXPECT_TRUE(fs->m_bSpanning);
    // The base counts the block as written and reports the end of media.
    TearDown();
    SetUp();
    ZqTapeLab::Eject(kDriveName);
    ZqTapeLab::AddCartridge(c);
    ZqTapeLab::Insert(kDriveName, "EW0001");
    Label();
    fs = Tape();
    MediaFSArchiveFileId_t id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    std::string const block(kB, 'e');
    bool eom = false;
    EXPECT_EQ(fs->Write2(block.data(), kB, eom), kB);
    EXPECT_TRUE(eom);
    // The mark at the logical end: the close goes on, the tape spans.
    fs->m_bSpanning = false;
    EXPECT_EQ(fs->Close(), 0);
    EXPECT_TRUE(fs->m_bSpanning);
    EXPECT_EQ(fs->m_nFreeKB, 0);
}

TEST_F(TapeWriteOutcomeTest, Ndmp) {
    Outcome const cases[] = {
        {"end of tape, whole block", [] { zqcontrol::Faults::ShortIo(kOpWrite, kB / 2); }, -1, 1, true, kB,
         MMErr::kLogicalEndOfTape, 0, 0, 0, false},
        {"CRC error", [] { Fail(ZqTapeRaise::TapeException, 1, 4, 0x10, 0, ZqScsiException::kStatusSense); }, -1, 0,
         false, 0, MMErr::kTapeCrcError, 0, 1, 1, false},
        {"hardware error", [] { Fail(ZqTapeRaise::HardwareError); }, -1, 0, false, 0, MMErr::kTapeHardwareError, 0, 1,
         1, false},
        {"tape error", [] { Fail(ZqTapeRaise::TapeException); }, -1, 0, false, 0, MMErr::kTapeError, 0, 0, 0, false},
        // Counted nowhere; the display of the error marks the drive.
        {"needs cleaning", [] { Fail(ZqTapeRaise::NeedCleaning); }, -1, 0, false, 0, MMErr::kDriveNeedsCleaning, 0, 0,
         0, true},
        {"medium error", [] { Fail(ZqTapeRaise::MediumError); }, -1, 0, false, 0, MMErr::kTapeMediumError, 0, 0, 0,
         false},
        {"other error on the retry pass",
         [] {
             Fail(ZqTapeRaise::NoMedia, 2);
             zqcontrol::Faults::ShortIo(kOpWrite, kB / 2);
         },
         -1, 1, false, kB / 2, MMErr::kNoDevice, 0, 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
        fs.InstallLabDrive(kMediaType, kDevice);
        ASSERT_EQ(fs.Init(TapeParams(), false), 0);
        Check(c, fs);
    }
}

namespace {
constexpr unsigned char kKeyByte = 0x5A;
}  // namespace

// A failed block write with write retry on: the drive object is made again, the tape
// positioned from the start, the part of the file already on tape read back and the block
// written again; the tape ends up as a run without the fault left it.
class TapeRepositionTest : public TapeWriteTest {
protected:
    // Writes one chunk of four blocks and a tail on a fresh cartridge, the third block
    // failing once when fault is set; the cartridge's records.
    std::vector<Record> Run(std::string const& barcode, bool fault, bool encrypt, int* loadsSeen = nullptr) {
        ZqTapeLab::Eject(kDriveName);
        ZqTapeCartridgeConfig c;
        c.barcode = barcode;
        c.mediaType = kMediaType;
        ZqTapeLab::AddCartridge(c);
        ZqTapeLab::Insert(kDriveName, barcode);
        Label();
        auto fs = Tape();
        fs->SetWriteRetryOptions(true, 3);
        std::string const data = Data(4 * kBlock + 50, 'R');
        MediaFSArchiveFileId_t id = Chunk();
        EXPECT_EQ(fs->Create(&id, 0), 0);
        std::vector<unsigned char> key(32, kKeyByte);
        if (encrypt) {
            EXPECT_EQ(fs->enableHardwareEncryption(32, key.data()), 1);
        }
        ZqTapeLab::ClearLastCommands();
        if (fault) ZqTapeLab::FailNth(zqcontrol::scsi::kOpWrite, 3, ZqTapeRaise::HardwareError);
        for (size_t at = 0; at + kBlock <= data.size(); at += kBlock) {
            bool eom = false;
            EXPECT_EQ(fs->Write2(data.data() + at, kBlock, eom), kBlock) << "block at " << at;
        }
        EXPECT_EQ(fs->Write(data.data() + 4 * kBlock, 50), 50);
        if (loadsSeen) {
            *loadsSeen = 0;
            for (auto const& r : ZqTapeLab::LastCommands())
                if (!r.cdb.empty() && r.cdb[0] == 0xB5 && !r.keyDigest.empty()) ++*loadsSeen;
        }
        EXPECT_EQ(fs->Close(), 0);
        if (encrypt) {
            EXPECT_EQ(fs->disableHardwareEncryption(), 1);
        }
        EXPECT_EQ(WriteFile(*fs, TrailerText(fs->GetFileNumber()), MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER), 0);
        fs.reset();
        return Records(barcode);
    }

    // Blocks of the tape read back through the drive, with the key loaded when given.
    std::vector<std::string> ReadBack(bool withKey) {
        auto d = RawDrive();
        EXPECT_TRUE(d->SetBlockSize(kBlock));
        std::vector<unsigned char> key(32, kKeyByte);
        if (withKey) {
            EXPECT_EQ(d->SetDataEncrypt(32, key.data()), 0);
        }
        d->rewind();
        std::vector<std::string> out;
        std::string buf(kBlock, '\0');
        for (int i = 0; i < 64; ++i) {
            unsigned long got = 0;
            int const r = d->read(reinterpret_cast<unsigned char*>(buf.data()), kBlock, got);
            if (r == ZQScsiTapeDrive::kResultFileMark) {
                out.push_back("<mark>");
                continue;
            }
            if (r != 0) break;
            out.push_back(buf.substr(0, got));
        }
        if (withKey) d->DisableDataEncrypt();
        return out;
    }
};

TEST_F(TapeRepositionTest, AFailedWriteIsRetriedToTheSameTape) {
    auto const clean = Run("CLEAN1", false, false);
    auto const retried = Run("RETRY1", true, false);
    ASSERT_EQ(clean.size(), 10u);  // label, mark, five data blocks, mark, trailer, mark
    ASSERT_EQ(retried.size(), clean.size());
    for (size_t i = 0; i < clean.size(); ++i) EXPECT_TRUE(retried[i] == clean[i]) << "record " << i;
    EXPECT_EQ(ZQMMStandin::Volume(kVol).numFiles, 2 * 2);  // both runs: one chunk each
}

TEST_F(TapeRepositionTest, TheRecreatedDriveGetsTheKeyOfAnEncryptedChunk) {
    auto const cleanRecords = Run("CLEAN2", false, true);
    auto const cleanBlocks = ReadBack(true);
    int loads = 0;
    auto const retriedRecords = Run("RETRY2", true, true, &loads);
    auto const retriedBlocks = ReadBack(true);
    EXPECT_GE(loads, 1);  // the key went to the new drive
    ASSERT_EQ(retriedRecords.size(), cleanRecords.size());
    // Every data block is on tape encrypted; label and trailer are not.
    for (size_t i = 2; i < 7; ++i) EXPECT_TRUE(retriedRecords[i].encrypted) << "record " << i;
    EXPECT_FALSE(retriedRecords[8].encrypted);
    ASSERT_EQ(retriedBlocks.size(), cleanBlocks.size());
    EXPECT_EQ(retriedBlocks, cleanBlocks);
}

TEST_F(TapeRepositionTest, RefusedInReadModeAndWithoutTheKey) {
    {
        auto fs = Tape();
        bool canRetry = true;
        EXPECT_EQ(fs->RepositionMediaForWrite(canRetry), -1);
        EXPECT_FALSE(canRetry);
    }
    auto fs = Tape();
    MediaFSArchiveFileId_t id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    std::vector<unsigned char> key(32, kKeyByte);
    ASSERT_EQ(fs->enableHardwareEncryption(32, key.data()), 1);
    // The new drive refuses the key.
    ZqTapeLab::FailNth(zqcontrol::scsi::kOpSendSCSI, 1, ZqTapeRaise::HardwareError, 0, 0, 0, 0, 0);
    bool canRetry = true;
    EXPECT_EQ(fs->RepositionMediaForWrite(canRetry), -1);
    EXPECT_FALSE(canRetry);
}
