// Tape file systems, read side: restore positioning by file marks, block reads, chunk location by trailer.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobClient.h"
#include "tests/MediaFileSystem/TapeReadFixture.h"

namespace ops = zqcontrol::scsi;

namespace {
// Counts drive commands, not file marks: spacing over two marks in one command adds 1 to forwards.
// The field order matters, because Now, Since and the tables of expected moves fill the struct by
// position.
struct Moves {
    uint64_t loads, rewinds, forwards, backwards;
    bool operator==(Moves const&) const = default;
};
// Lets a failed EXPECT_EQ on two Moves print the four counts by name.
std::ostream& operator<<(std::ostream& o, Moves const& m) {
    return o << "load " << m.loads << " rewind " << m.rewinds << " forward " << m.forwards << " backward "
             << m.backwards;
}
// The counters run on from one test step to the next, so a single reading says nothing by itself;
// take one before the step and pass it to Since.
Moves Now() {
    return {zqcontrol::Faults::CallCount(ops::kOpLoad), zqcontrol::Faults::CallCount(ops::kOpRewind),
            zqcontrol::Faults::CallCount(ops::kOpForwardFileMarks),
            zqcontrol::Faults::CallCount(ops::kOpBackwardFileMarks)};
}
// The differences are unsigned: a counter reset between the two readings would make them wrap to
// huge values instead of going negative.
Moves Since(Moves const& before) {
    Moves const now = Now();
    return {now.loads - before.loads, now.rewinds - before.rewinds, now.forwards - before.forwards,
            now.backwards - before.backwards};
}
}  // namespace

// Tape file k holds one block of Block(k); the identity of N reads tape file N - 1.
TEST_F(TapeReadTest, OpenSpacesFromTheCurrentTapeFile) {
    // There is no label or trailer on this tape. WriteTape closes each file with one mark, so the
    // start of tape file k lies just behind the k-th mark, and the block read there tells which
    // file the tape stands in.
    std::vector<TapeFile> files;
    for (unsigned k = 0; k < 12; ++k) files.push_back({Block(k)});
    WriteTape(files);
    auto fs = Reader();
    // Only N and the size matter here. The data is filler that makes Identity report one block,
    // and the chunk id stays 0.
    auto open = [&](long long n) {
        LabChunk c;
        c.fileNumber = n;
        c.data.assign(static_cast<size_t>(kBlock), '\0');
        MediaFSArchiveFileId_t id = Identity(c);
        return fs->Open(&id, false);
    };

    // n is the identity's N, moves the commands that Open may send, and landing the seed of the
    // block expected at the target, which is n - 1.
    struct Case {
        long long n;
        Moves moves;
        unsigned landing;
    };
    // From the start of tape file 6.
    Case const cases[] = {
        {9, {0, 0, 1, 0}, 8},  // forward 2
        {7, {0, 0, 1, 1}, 6},  // back 1, forward 1
        {4, {0, 0, 1, 1}, 3},  // back 4, forward 1
        {1, {0, 1, 0, 0}, 0},  // rewind
    };
    // Going back ends with one mark forward, because spacing back stops on the near side of a
    // mark. For N = 4, from the start of file 6, four marks back cross those closing files 5, 4, 3
    // and 2; one forward crosses the mark of file 2 again and stands at the start of file 3. N = 7
    // takes the same route although the tape is already in file 6.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_EQ(open(7), 0);
        ASSERT_EQ(fs->GetFileNumber(), 6);
        // Taken after open(7), so that the moves needed to get back to tape file 6 are not charged
        // to the case.
        Moves const before = Now();
        ASSERT_EQ(open(c.n), 0) << fs->MediaFSGetLastError();
        EXPECT_EQ(Since(before), c.moves);
        EXPECT_EQ(fs->GetFileNumber(), c.n - 1);
        EXPECT_EQ(ReadBytes(*fs, kBlock), Block(c.landing));
        // The cached mark holds the identity's N, so it is one more than GetFileNumber; the
        // drive-side field and the volume's record must agree on it.
        EXPECT_EQ(fs->m_nReadCachedFileMark, c.n);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, c.n);
    }

    // N = 0 rewinds too, and leaves the position unknown: the next open prepares the drive.
    ASSERT_EQ(open(7), 0);
    Moves before = Now();
    ASSERT_EQ(open(0), 0);
    EXPECT_EQ(Since(before), (Moves{0, 1, 0, 0}));
    EXPECT_EQ(fs->GetFileNumber(), -1);
    before = Now();
    // With the position at -1 there is no distance to compute from, so the target is counted from
    // the beginning of the tape: N = 3 means two marks, sent as one command.
    ASSERT_EQ(open(3), 0);
    EXPECT_EQ(Since(before), (Moves{1, 1, 1, 0}));  // load, rewind, forward 2
    EXPECT_EQ(ReadBytes(*fs, kBlock), Block(2));
}

TEST_F(TapeReadTest, UnknownPositionStartsFromTheBeginningAndDiscardsACachedMark) {
    for (long long cached : {-1LL, 5LL}) {
        SCOPED_TRACE(cached);
        // The second chunk has N = 4, so its data is tape file 3: past the label, the first data
        // file and the first trailer. All three marks are crossed by a single forward command.
        auto chunks = WriteChunks({2, 2, 2});
        auto r = reservation.Reservation();
        r.cachedFileMark = cached;
        r.cachedFileMarkKind = 2;
        // The reservation has to be set before Reader() is called, since the file system already
        // holds the cached mark when it is returned.
        reservation.SetReservation(r);
        auto fs = Reader();
        ASSERT_EQ(fs->m_nReadCachedFileMark, cached);
        MediaFSArchiveFileId_t id = Identity(chunks[1]);
        Moves const before = Now();
        ASSERT_EQ(fs->Open(&id, false), 0) << fs->MediaFSGetLastError();
        // The same moves are expected with no cached mark and with 5, which shows that the cached
        // value does not shorten the way or change the target.
        EXPECT_EQ(Since(before), (Moves{1, 1, 1, 0}));
        EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
        EXPECT_EQ(fs->m_nReadCachedFileMark, chunks[1].fileNumber);
        EXPECT_EQ(fs->m_nTrailerValidationFlag, tapefs::kTrailerNoKey);
    }
}

// With a cached mark, trailers under drive encryption and a key in the identity, the key is
// loaded before the tape is prepared; a refused key is displayed and leaves no usable key.
TEST_F(TapeReadTest, CachedMarkWithEncryptedTrailersLoadsTheKeyFirst) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        auto chunks = WriteChunks({1, 1});
        auto r = reservation.Reservation();
        r.cachedFileMark = 5;
        r.cachedFileMarkKind = 2;
        r.hardwareEncryptedTrailers = true;
        reservation.SetReservation(r);
        auto fs = Reader();
        std::string const key(32, '\x5A');
        MediaFSArchiveFileId_t id = Identity(chunks[1]);
        id.m_HardwareKey = ZqcBucket(key.data(), static_cast<uint32_t>(key.size()));
        id.m_nHardwareKeyState = tapefs::kTrailerKeyLoaded;
        // Dropped so that the search for the displayed event below sees calls of this pass only.
        ZQJobClient::ClearCalls();
        if (refused) {
            // Fails the first SCSI command sent from here on, which is the one loading the key. It
            // is planted after Reader() so that the set-up of the file system cannot use it up.
            ZqTapeLab::FailNth(ops::kOpSendSCSI, 1, ZqTapeRaise::HardwareError, ScsiSense::kKeyHardwareError,
                               ScsiSense::kAscInternalTargetFailure, 0, ZqScsiException::kStatusSense, 0);
        }
        // Open succeeds even when the key is refused; the refusal shows only in the validation
        // flag, the drive's state and the displayed event. The data can still be read because
        // WriteChunks wrote it without a key.
        ASSERT_EQ(fs->Open(&id, false), 0) << fs->MediaFSGetLastError();
        zqcontrol::Faults::Clear();
        EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
        EXPECT_EQ(fs->m_nTrailerValidationFlag, refused ? tapefs::kTrailerKeyMissing : tapefs::kTrailerKeyLoaded);
        // An empty key_id line in the drive's state means that no key is loaded, so the text must
        // be absent after a successful load and present after a refusal.
        EXPECT_EQ(ZqTapeLab::StateText(kDriveName).find("key_id = \n") == std::string::npos, !refused);
        bool displayed = false;
        for (auto const& call : ZQJobClient::Calls())
            displayed = displayed || call.eventCode == static_cast<uint32_t>(MMS2BaseError::getEvEventErrorCodeID(
                                                           MMErr::kHwEncryptionEnable));
        EXPECT_EQ(displayed, refused);
        // The first pass leaves a key loaded, while the second writes a new tape through the same
        // drive and expects to find no key at its end.
        fs->disableHardwareEncryption();
    }
}

TEST_F(TapeReadTest, ReadMeetingTheMarkReturnsTheBytesBeforeItAndClosesTheFile) {
    auto chunks = WriteChunks({3, 1});
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[0]);
    ASSERT_EQ(fs->Open(&id, false), 0);
    ASSERT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, chunks[0].fileNumber);
    // One block more than the chunk holds: 65536 bytes are asked for and 49152 come back, so the
    // mark is met inside a single call.
    std::string buffer(static_cast<size_t>(4 * kBlock), '\0');
    long const got = fs->ReadFromMedia(buffer.data(), 4 * kBlock);
    ASSERT_EQ(got, 3 * kBlock);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(got)), chunks[0].data);
    // Crossing the mark moves the count from data tape file 1 to trailer file 2, which equals the
    // chunk's N.
    EXPECT_EQ(fs->GetFileNumber(), chunks[0].fileNumber);
    EXPECT_TRUE(fs->m_bFileClosed);
    // The mark is recorded as the last error although the call returned a positive count, so the
    // error code alone does not tell that a read failed.
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kFileMark);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, -1);
    EXPECT_EQ(fs->ReadFromMedia(buffer.data(), kBlock), -1);
    EXPECT_STREQ(fs->GetErrorString(), "Read occuring on file which is already closed or end of file marker detected");
    // The next chunk is reached from there.
    MediaFSArchiveFileId_t next = Identity(chunks[1]);
    // This relies on the crossed mark having been counted. From file 2 the next data file, 3, is
    // one mark ahead; with the count still at 1, the tape would be spaced two marks and land in
    // the trailer file 4.
    ASSERT_EQ(fs->Open(&next, false), 0);
    EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
}

TEST_F(TapeReadTest, ReadErrorsCountSoftErrorsAsTheReadSideDoes) {
    struct Case {
        char const* what;
        ZqTapeRaise raise;
        int key, asc;
        int64_t code;
        // A medium error weighs 6 on the volume and nothing on the drive; the other errors here
        // count 1 on both.
        int64_t volumeErrors, driveErrors;
        // Whether the drive gets marked for cleaning with m_bCleaningOnCrcError off and on. Only
        // the CRC case depends on the option.
        bool cleanWithoutOption, cleanWithOption;
    };
    using namespace ScsiSense;
    Case const cases[] = {
        {"crc", ZqTapeRaise::HardwareError, kKeyHardwareError, kAscCrcError, MMErr::kTapeCrcError, 1, 1, false, true},
        {"hardware", ZqTapeRaise::HardwareError, kKeyHardwareError, kAscInternalTargetFailure,
         MMErr::kTapeHardwareError, 1, 1, false, false},
        {"tape", ZqTapeRaise::ZqException, 0, 0, MMErr::kTapeError, 1, 1, false, false},
        {"cleaning", ZqTapeRaise::NeedCleaning, 0, 0, MMErr::kDriveNeedsCleaning, 1, 1, true, true},
        {"medium", ZqTapeRaise::MediumError, kKeyMediumError, kAscReadError, MMErr::kTapeMediumError, 6, 0, false,
         false},
    };
    auto chunks = WriteChunks({2});
    for (Case const& c : cases) {
        for (int variant = 0; variant < 3; ++variant) {  // option off, option on, DR reader
            SCOPED_TRACE(std::string(c.what) + " variant " + std::to_string(variant));
            // Clears the counts and the cleaning mark of the previous variant, since the
            // expectations below are absolute values and not differences.
            ZQMMStandin::Reset();
            auto fs = Reader();
            fs->m_bCleaningOnCrcError = variant == 1;
            MediaFSArchiveFileId_t id = Identity(chunks[0]);
            ASSERT_EQ(fs->Open(&id, false), 0);
            // Set only after Open, so the volume already has a cached mark of 2 from ordinary
            // positioning, and the check at the end can tell a mark left alone from one that was
            // forgotten.
            if (variant == 2) fs->m_nMediaOpType = DM_USER_APPLN_DR_READER;
            ZqTapeLab::FailNth(ops::kOpRead, 1, c.raise, c.key, c.asc, 0);
            long result = 0;
            ReadBytes(*fs, static_cast<size_t>(kBlock), &result);
            zqcontrol::Faults::Clear();
            EXPECT_EQ(result, -1);
            EXPECT_EQ(fs->MediaFSGetLastError(), c.code);
            bool const counted = variant != 2;
            EXPECT_EQ(ZQMMStandin::Volume(kVol).softErrors, counted ? c.volumeErrors : 0);
            EXPECT_EQ(ZQMMStandin::Drive(kDrive).softErrors, counted ? c.driveErrors : 0);
            // The DR reader falls through to false, so it does not mark the drive even for the
            // cleaning error itself.
            bool const clean = variant == 0 ? c.cleanWithoutOption : variant == 1 && c.cleanWithOption;
            EXPECT_EQ(ZQMMStandin::Drive(kDrive).needsCleaning, clean);
            // A DR reader leaves the cached mark alone.
            EXPECT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, counted ? -1 : chunks[0].fileNumber);
        }
    }
}

TEST_F(TapeReadTest, NdmpCountsOnlyCrcAndHardwareErrors) {
    struct Case {
        ZqTapeRaise raise;
        int key, asc;
        int64_t code;
        // One expected value serves both the volume and the drive. Medium errors count 0 here,
        // unlike the 6 on the volume for a directly attached drive.
        int64_t counted;
    };
    using namespace ScsiSense;
    Case const cases[] = {
        {ZqTapeRaise::HardwareError, kKeyHardwareError, kAscCrcError, MMErr::kTapeCrcError, 1},
        {ZqTapeRaise::HardwareError, kKeyHardwareError, kAscInternalTargetFailure, MMErr::kTapeHardwareError, 1},
        {ZqTapeRaise::ZqException, 0, 0, MMErr::kTapeError, 0},
        {ZqTapeRaise::MediumError, kKeyMediumError, kAscReadError, MMErr::kTapeMediumError, 0},
    };
    auto chunks = WriteChunks({2});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        ZQMMStandin::Reset();
        NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
        // The drive has to be installed before Init; the next test leaves this step out and gets
        // kNoMediaObject from Open and from reads.
        fs.InstallLabDrive(kMediaType, kDevice);
        ASSERT_EQ(fs.Init(TapeParams(2), false), 0);
        MediaFSArchiveFileId_t id = Identity(chunks[0]);
        ASSERT_EQ(fs.Open(&id, false), 0);
        ZqTapeLab::FailNth(ops::kOpRead, 1, c.raise, c.key, c.asc, 0);
        long result = 0;
        ReadBytes(fs, static_cast<size_t>(kBlock), &result);
        zqcontrol::Faults::Clear();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fs.MediaFSGetLastError(), c.code);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).softErrors, c.counted);
        EXPECT_EQ(ZQMMStandin::Drive(kDrive).softErrors, c.counted);
    }
}

TEST_F(TapeReadTest, NdmpWithoutADriveRefusesToPositionAndRead) {
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    // The drive's part of the initialisation refuses as well; the buffers are set up by then.
    fs.Init(TapeParams(2), false);
    // An ordinary identity, with N = 2 and one block, so that the refusal can only come from the
    // missing drive.
    LabChunk c;
    c.fileNumber = 2;
    c.data.assign(static_cast<size_t>(kBlock), '\0');
    MediaFSArchiveFileId_t id = Identity(c);
    EXPECT_EQ(fs.Open(&id, false), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), MMErr::kNoMediaObject);
    char block[16];
    EXPECT_EQ(fs.ReadFromMedia(block, sizeof block), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), MMErr::kNoMediaObject);
}

// A chunk whose data tape file is shorter than its identity says: the read stops at the
// mark and never hands out bytes of the trailer file behind it.
TEST_F(TapeReadTest, TruncatedDataTapeFileStopsAtItsMark) {
    auto chunks = WriteChunks({2, 1});
    LabChunk claimed = chunks[0];
    // The identity now claims four blocks while the tape file has two. The trailer behind the mark
    // is also exactly one block long, so its size would not give it away if a read ran on past the
    // mark.
    claimed.data += Block(99) + Block(98);
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(claimed);
    ASSERT_EQ(fs->Open(&id, false), 0);
    long result = 0;
    std::string const got = ReadBytes(*fs, claimed.data.size(), &result);
    // A short count, 32768 of the 65536 bytes asked for, and not an error: the caller has to
    // compare it with the size it wanted.
    EXPECT_EQ(result, static_cast<long>(chunks[0].data.size()));
    EXPECT_EQ(got, chunks[0].data);
    // The file is closed once the mark is met, so reading on fails instead of returning 0 again.
    // The buffer is just scratch space here.
    EXPECT_EQ(fs->Read(claimed.data.data(), static_cast<unsigned long>(kBlock)), -1);
    // The next chunk is still reached exactly.
    MediaFSArchiveFileId_t next = Identity(chunks[1]);
    ASSERT_EQ(fs->Open(&next, false), 0);
    EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
}

// The last chunk lost its mark and trailer, and a record was torn half-way.
TEST_F(TapeReadTest, TornTapeTailFailsAsDamagedAndSparesTheChunksBefore) {
    // Written whole first to obtain the chunks' ids, file numbers and data; the tape is then
    // written again without the second chunk.
    auto chunks = WriteChunks({1, 2});
    std::vector<TapeFile> files{{Block(0)}, {chunks[0].data}, {Trailer(chunks[0].id, chunks[0].fileNumber)}};
    WriteTape(files);  // rewritten up to the second chunk's data
    {
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(kMediaType, kDevice, token, 0, "", "", "", -1));
        ASSERT_EQ(d->load(), 0);
        // Three marks, those of the label, the first data file and its trailer, lead to tape file
        // 3, where the second chunk's data belongs.
        ASSERT_EQ(d->forwardFileMark(3), 0);
        ASSERT_TRUE(d->SetBlockSize(kBlock));
        unsigned long put = 0;
        std::string const data = chunks[1].data.substr(0, static_cast<size_t>(kBlock));
        // One of the chunk's two blocks, with no mark after it. The inner scope then destroys the
        // drive object before the tape's file is changed from outside.
        ASSERT_EQ(d->write(reinterpret_cast<unsigned char const*>(data.data()), data.size(), put), 0);
    }
    {
        std::ofstream tape(ZqTapeLab::DriveFolder(kDriveName) + "/" + kBarcode + ".zqtape",
                           std::ios::binary | std::ios::app);
        // Appended to the file behind the drive's back, so these bytes follow the last whole block
        // as a record that was never finished.
        tape << std::string(100, '\x01');
    }
    {
        // The drive comes back as after a power-on; the first command takes its attention.
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(kMediaType, kDevice, token, 0, "", "", "", -1));
        EXPECT_NE(d->load(), 0);
    }
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[1]);
    // Open only spaces over marks, and the three it needs are intact, so the damage goes unnoticed
    // until data is read.
    ASSERT_EQ(fs->Open(&id, false), 0) << fs->GetErrorString();
    long result = 0;
    // The first block is whole, yet the call returns -1 and not one block: damage fails the entire
    // read, whereas a mark hands out the bytes before it.
    std::string const got = ReadBytes(*fs, chunks[1].data.size(), &result);
    // The torn record's header cannot be right: the drive reports the tail as damaged.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kTapeMediumError);
    MediaFSArchiveFileId_t beyond = Identity(chunks[1]);
    // N = 6 stands for tape file 5, but the tape has only three marks, so here the positioning
    // itself runs into the damaged tail.
    beyond.m_nFileNumber = 6;
    EXPECT_EQ(fs->Open(&beyond, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kTapeMediumError);
    MediaFSArchiveFileId_t first = Identity(chunks[0]);
    ASSERT_EQ(fs->Open(&first, false), 0);
    EXPECT_EQ(ReadBytes(*fs, chunks[0].data.size()), chunks[0].data);
}

TEST_F(TapeReadTest, MediumErrorFailsItsChunkWith843AndSparesTheOthers) {
    auto chunks = WriteChunks({2, 2, 2});
    // Records: label 0, mark 1, data 2-3, mark 4, trailer 5, mark 6, data 7-8: the second
    // block of the second chunk.
    ZqTapeLab::MediaErrorAt(kDriveName, 8);
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[1]);
    // The moves end at record 7, in front of the bad one, so Open succeeds and the error comes
    // with the second block of the read.
    ASSERT_EQ(fs->Open(&id, false), 0);
    long result = 0;
    ReadBytes(*fs, chunks[1].data.size(), &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kTapeMediumError);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).softErrors, 6);
    // The third chunk comes first on purpose: reaching it means spacing over the bad record, which
    // must work without reading it. The first chunk then needs the way back.
    for (size_t k : {2u, 0u}) {
        MediaFSArchiveFileId_t other = Identity(chunks[k]);
        ASSERT_EQ(fs->Open(&other, false), 0) << k;
        EXPECT_EQ(ReadBytes(*fs, chunks[k].data.size()), chunks[k].data) << k;
    }
}

// The caller met a mark where the chunk header should have been: LocateChunk finds the
// chunk by its trailer and leaves the tape at the start of its data tape file.
TEST_F(TapeReadTest, LocateChunkFindsTheChunkByItsTrailer) {
    for (bool callerCrossedTheMark : {false, true}) {
        SCOPED_TRACE(callerCrossedTheMark);
        auto chunks = WriteChunks({2, 2, 2});
        auto fs = Reader();
        MediaFSArchiveFileId_t id = Identity(chunks[1]);
        ASSERT_EQ(fs->Open(&id, false), 0);
        ASSERT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
        if (callerCrossedTheMark) {
            long result = -1;
            // Asks for a few bytes when the data is used up: the mark comes first, so the result
            // is 0 and the file is closed. Without this step the tape still stands in front of the
            // mark, and LocateChunk must cope with both places.
            ReadBytes(*fs, 16, &result);
            ASSERT_EQ(result, 0);
            ASSERT_TRUE(fs->m_bFileClosed);
        }
        ASSERT_EQ(fs->LocateChunk(chunks[1].id), 0);
        EXPECT_FALSE(fs->m_bFileClosed);
        // The tape stands at the right data, but the number of its file is not known. Reads work
        // at once without another Open, as the next lines show.
        EXPECT_EQ(fs->GetFileNumber(), -1);
        std::string block(static_cast<size_t>(kBlock), '\0');
        ASSERT_EQ(fs->ReadFromMedia(block.data(), kBlock), kBlock);
        EXPECT_EQ(block, chunks[1].data.substr(0, static_cast<size_t>(kBlock)));
        ASSERT_EQ(fs->ReadFromMedia(block.data(), kBlock), kBlock);
        // The two blocks are used up, so the third read meets the mark with nothing before it and
        // returns 0; -1 would mean that the file was already closed.
        ASSERT_EQ(fs->ReadFromMedia(block.data(), kBlock), 0);
        // The position stays unknown past the mark: the next open establishes it.
        EXPECT_EQ(fs->GetFileNumber(), -1);
        MediaFSArchiveFileId_t next = Identity(chunks[2]);
        ASSERT_EQ(fs->Open(&next, false), 0);
        EXPECT_EQ(ReadBytes(*fs, chunks[2].data.size()), chunks[2].data);
    }
}

TEST_F(TapeReadTest, LocateChunkFailsWhenTheNextBlockIsNoTrailer) {
    auto chunks = WriteChunks({2, 2});
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[1]);
    ASSERT_EQ(fs->Open(&id, false), 0);
    // Nothing has been read since Open, so the next block is data and not a trailer. No mark was
    // crossed, which is why the count of tape files survives this failure.
    EXPECT_NE(fs->LocateChunk(chunks[1].id), 0);
    EXPECT_TRUE(fs->m_bFileClosed);
    EXPECT_EQ(fs->GetFileNumber(), chunks[1].fileNumber - 1);

    // Another chunk's trailer, then data: not found either, and the marks crossed leave the
    // count of tape files unknown.
    ASSERT_EQ(fs->Open(&id, false), 0);
    // Reading all the data brings the tape to the mark before the second chunk's trailer, so the
    // search below meets a real trailer whose ChunkId is not the one wanted.
    ASSERT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
    EXPECT_NE(fs->LocateChunk(chunks[0].id), 0);
    EXPECT_TRUE(fs->m_bFileClosed);
    EXPECT_EQ(fs->GetFileNumber(), -1);
    MediaFSArchiveFileId_t first = Identity(chunks[0]);
    ASSERT_EQ(fs->Open(&first, false), 0);
    EXPECT_EQ(ReadBytes(*fs, chunks[0].data.size()), chunks[0].data);
}

// After a failed update of the cached mark the tape is rewound and counted from there.
TEST_F(TapeReadTest, ResetFileMarkerRewindsAndCountsFromTheBeginning) {
    auto chunks = WriteChunks({1, 1});
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[1]);
    ASSERT_EQ(fs->Open(&id, false), 0);
    fs->ResetFileMarkerOnMedia();
    // The count is 0, a known position, and not the -1 that a failed move leaves.
    EXPECT_EQ(fs->GetFileNumber(), 0);
    ASSERT_EQ(fs->Open(&id, false), 0);
    EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
}

// A drive object that could not be made again leaves nothing to send commands to.
TEST_F(TapeReadTest, WithoutADriveObjectNothingIsSent) {
    auto chunks = WriteChunks({1});
    auto fs = Reader();
    MediaFSArchiveFileId_t id = Identity(chunks[0]);
    ASSERT_EQ(fs->Open(&id, false), 0);
    delete fs->m_pDrive;
    // Cleared right after the delete, so that nothing that runs later, up to the destruction of
    // fs, meets the freed object.
    fs->m_pDrive = nullptr;
    char block[16];
    EXPECT_EQ(fs->ReadFromMedia(block, sizeof block), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kNoMediaObject);
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kNoMediaObject);
    EXPECT_NE(fs->LocateChunk(chunks[0].id), 0);
    fs->ResetFileMarkerOnMedia();
    // Without a drive no rewind can take place, so the position must read as unknown and not as 0.
    EXPECT_EQ(fs->GetFileNumber(), -1);
}

// A failed move is recorded with the drive's error, counted on the volume and the drive, and
// the volume's cached mark is forgotten, whichever move failed.
TEST_F(TapeReadTest, FailedPositioningIsRecordedAndCounted) {
    struct Case {
        char const* op;
        // From tape file 3, N = 6 needs two marks forward, N = 2 starts with spacing back, and N =
        // 1 is a rewind, so each row reaches the command it makes fail.
        long long n;  // from the start of tape file 3
        ZqTapeRaise raise;
        int key, asc;
        int64_t code;
        int64_t volumeErrors, driveErrors;
    };
    using namespace ScsiSense;
    Case const cases[] = {
        {ops::kOpForwardFileMarks, 6, ZqTapeRaise::HardwareError, kKeyHardwareError, kAscCrcError,
         MMErr::kTapeCrcError, 1, 1},
        {ops::kOpBackwardFileMarks, 2, ZqTapeRaise::HardwareError, kKeyHardwareError, kAscInternalTargetFailure,
         MMErr::kTapeHardwareError, 1, 1},
        {ops::kOpRewind, 1, ZqTapeRaise::MediumError, kKeyMediumError, kAscReadError, MMErr::kTapeMediumError, 6, 0},
    };
    auto chunks = WriteChunks({1, 1, 1});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.op);
        ZQMMStandin::Reset();
        auto fs = Reader();
        MediaFSArchiveFileId_t id = Identity(chunks[1]);
        ASSERT_EQ(fs->Open(&id, false), 0);
        // Makes sure that a mark is cached before the failure; otherwise the -1 expected below
        // would prove nothing.
        ASSERT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, chunks[1].fileNumber);
        // Planted after the first Open, which starts from an unknown position and so rewinds and
        // spaces forward itself; an earlier fault would hit that Open instead.
        ZqTapeLab::FailNth(c.op, 1, c.raise, c.key, c.asc, 0);
        MediaFSArchiveFileId_t target = Identity(chunks[1]);
        target.m_nFileNumber = c.n;
        EXPECT_EQ(fs->Open(&target, false), -1);
        // Removed before the tape is opened again, since that Open sends some of the same
        // commands.
        zqcontrol::Faults::Clear();
        EXPECT_EQ(fs->MediaFSGetLastError(), c.code);
        EXPECT_FALSE(fs->m_sErrorString.empty());
        EXPECT_EQ(fs->GetFileNumber(), -1);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).softErrors, c.volumeErrors);
        EXPECT_EQ(ZQMMStandin::Drive(kDrive).softErrors, c.driveErrors);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).readFileMarker, -1);
        // The next open finds the tape again.
        ASSERT_EQ(fs->Open(&id, false), 0);
        EXPECT_EQ(ReadBytes(*fs, chunks[1].data.size()), chunks[1].data);
    }
}
