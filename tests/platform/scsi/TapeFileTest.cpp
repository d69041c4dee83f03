// ZqTapeFile: the cartridge file byte by byte, damaged cartridges and unreadable drive
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/YjCRC.h"
#include "platform/control/FsControl.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeFile.h"
#include "tests/platform/scsi/TapeLabFixture.h"

using namespace tapetest;

namespace {

// Returns the checksum as four raw bytes, most significant first, so 0x12345678 comes back as 12
// 34 56 78. The shifts fix the order whatever the byte order of the machine, and the result can be
// compared directly with bytes cut from a tape file.
std::string Crc32BE(std::string const& bytes) {
    CYjCRC32 crc;
    crc.UpdateCRC32(bytes.data(), bytes.size());
    uint32_t v = crc.GetCRC32();
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Takes ints so that values above 127, such as the stored length 128, need no cast at the call.
// Zero bytes are kept, as the string grows one char at a time and never passes through a C string.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The 64-byte header of the cartridge below, written out field by field.
std::string ExpectedHeader() {
    // The fields fill bytes 0 to 59 and the CRC over them fills 60 to 63. Numbers are big-endian:
    // the version is bytes 8 and 9, the barcode starts at 40. The explicit lengths matter: 8 takes
    // in the NUL that ends the seven letters of the magic, and 16 keeps the NULs that pad the
    // barcode.
    std::string h = std::string("ZQVTAPE", 8)                        // magic
                    + Bytes({0x00, 0x01})                            // version
                    + Bytes({0x00, 0x0B})                            // WORM, write-protected, convertible
                    + Bytes({0x00, 0x00, 0x00, 0xCB})                // media type 203
                    + Bytes({0x00, 0x00, 0x01, 0x02})                // WORM value
                    + Bytes({0x00, 0x00, 0x00, 0x05})                // cleaning uses
                    + Bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})  // capacity 4 GiB
                    + Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00})  // early warning 1 MiB
                    + std::string("BAR01\0\0\0\0\0\0\0\0\0\0\0", 16)  // barcode
                    + Bytes({0, 0, 0, 0});                           // reserved
    return h + Crc32BE(h);
}

// Returns once a change of the file gets another time stamp than its last change had, as
// it does on any kernel after a tick of the coarse file clock.
void PastTheFileClock(std::string const& path) {
    // Uses the change time, not the modification time, because utimensat can put the latter back
    // but not the former. A failed ASSERT in here leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timespec now{};
    // Loops until the clock is strictly later than the stamp; an equal one could still be given to
    // the next change. Nanoseconds count only within the same second: a stamp of 10 s 900 ns is
    // past at 11 s 100 ns, though 100 is less than 900.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

}  // namespace

// Adds nothing to the lab fixture but a suite name of its own.
class TapeFileTest : public TapeLabTest {};

// The drive keeps a cartridge's record index between commands; a file changed behind it is
// scanned again, also when the change keeps its size and its last record: the block of 40
// and a mark below take the bytes of the lab's blocks of 10 and 14 and its mark.
TEST_F(TapeFileTest, AChangedTapeFileIsScannedAgain) {
    // With a record header of 16 bytes, both layouts take 72 bytes: 16 + 40 + 16 for the block of
    // 40 and a mark, 16 + 10 + 16 + 14 + 16 for the two blocks and a mark. Change one length and
    // the others must follow, or the size alone would give the change away.
    std::string const a(40, 'a'), c(10, 'c'), d(14, 'd');
    // Encodes a list of kind and data pairs into the bytes they take after the file header. Stored
    // and plain length are the same here, as nothing is encrypted.
    auto records = [](std::vector<std::pair<uint8_t, std::string>> const& list) {
        std::string bytes;
        for (auto const& [kind, data] : list) {
            auto const r = zqtapelab::EncodeRecord(kind, 0, static_cast<uint32_t>(data.size()),
                                                   reinterpret_cast<unsigned char const*>(data.data()),
                                                   static_cast<uint32_t>(data.size()));
            bytes.append(r.begin(), r.end());
        }
        return bytes;
    };
    std::string const other = records({{zqtapelab::kRecordBlock, a}, {zqtapelab::kRecordMark, ""}});
    // Guards the premise of the cases below: both record lists must come to the same size.
    ASSERT_EQ(other.size(), records({{zqtapelab::kRecordBlock, c}, {zqtapelab::kRecordBlock, d},
                                     {zqtapelab::kRecordMark, ""}})
                                .size());
    std::vector<std::string> const changed = {a, kMark};
    // The lambdas below hold this by reference, so each case works on the path that the loop has
    // set by the time it runs.
    std::string path;
    // Keeps the cartridge's own 64 bytes, whose barcode differs from case to case. It is read
    // while WriteFile's argument is being built, so before the file is overwritten.
    auto header = [&] { return FileText(path).substr(0, 64); };
    // A null `before` means the tape is still blank when the lab writes its records. `after` is
    // what the drive must report once `change` has run, with a file mark counted as a record.
    struct Case {
        char const* name;
        std::function<void(ZqTapePT&)> before;  // before the lab writes its records
        std::function<void()> change;
        std::vector<std::string> after;
    } const cases[] = {
        {"rewritten in place", nullptr, [&] { WriteFile(path, header() + other); }, changed},
        {"replaced by a copy that keeps the old times", nullptr,
         [&] {
             // The times are read before the copy exists and set on it before the rename. The file
             // then has the old size and the old modification time, and only its identity and
             // change time tell it from the one the drive knew.
             struct stat st{};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             WriteFile(path + ".new", header() + other);
             timespec const times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         changed},
        {"written by another process", nullptr,
         [&] {
             // The child rewinds first, so its block and mark replace the lab's three records
             // instead of following them. The result is as long as before, though this process's
             // drive object took no part in the writing.
             EXPECT_EQ(InChild([&] {
                           auto tape = OpenTape();
                           tape->rewind();
                           Write(*tape, a);
                           tape->writeFileMark();
                           return 0;
                       }),
                       0);
         },
         changed},
        {"a power cut dropped what overwrote it",
         [&](ZqTapePT& tape) {
             // These records are written before tracking begins, so they are what the cut goes
             // back to. The rewind then makes the lab's own records overwrite them, and those are
             // the writes that get lost.
             Write(tape, a);
             tape.writeFileMark();
             zqcontrol::fs::PowerLoss::Track(ZqTapeLab::Folder());
             tape.rewind();
         },
         [] {
             // The cut must come while tracking is still on; Stop then ends it, so that later
             // cases run without it.
             zqcontrol::fs::PowerLoss::Cut();
             zqcontrol::fs::PowerLoss::Stop();
         },
         changed},
        {"truncated in its last block", nullptr,
         [&] { ASSERT_EQ(::truncate(path.c_str(), 64 + 16 + 10 + 16 + 5), 0); }, {c}},
    };
    int n = 0;
    // Each case gets a new cartridge with its own barcode, IX0, IX1 and so on, so no records or
    // index carry over from the case before.
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        ZqTapeLab::Eject(kDrive);
        std::string const barcode = "IX" + std::to_string(n++);
        Insert(ZqTapeCartridgeConfig{barcode});
        path = TapePath(barcode);
        auto tape = OpenTape();
        unsigned char sense[64];
        // Takes the unit attention of the cartridge change, which would otherwise meet the first
        // command that follows.
        tape->testUnitReady(sense, sizeof sense);
        if (k.before) k.before(*tape);
        Write(*tape, c);
        Write(*tape, d);
        tape->writeFileMark();
        // Reads the whole tape before the change, so the drive has an index of the old records
        // that could go stale.
        ASSERT_EQ(RecordsOnTape(*tape), (std::vector<std::string>{c, d, kMark}));
        // The change must get a later stamp than the lab's last write. The wrapper is needed for
        // both calls, as an ASSERT that fails inside a helper or lambda does not end the test by
        // itself.
        ASSERT_NO_FATAL_FAILURE(PastTheFileClock(path));
        ASSERT_NO_FATAL_FAILURE(k.change());
        tape->testUnitReady(sense, sizeof sense);  // a tape file of another size: a power loss, heard
        tape->positionToEOD();
        // Spacing to the end shows the record count without reading any data. A stale index would
        // give 3, where the changed tape has 2 and the truncated one 1: cut at byte 111, it keeps
        // the first block, which ends at 90, and only 5 of the second block's 14 bytes.
        EXPECT_EQ(Position(*tape), static_cast<int>(k.after.size()));
        EXPECT_EQ(RecordsOnTape(*tape), k.after);
    }
}

// The index goes to the shelf with an ejected cartridge and comes back with it; a cartridge
// changed on the shelf is scanned again when it goes back in, and an untouched one reads as
// it was left.
TEST_F(TapeFileTest, ACartridgeChangedOnTheShelfIsScannedAgain) {
    // The same lengths as in the test above: 72 bytes of records either way, so a rewrite leaves
    // the size of the file as it was.
    std::string const a(40, 'a'), c(10, 'c'), d(14, 'd');
    auto const block = zqtapelab::EncodeRecord(zqtapelab::kRecordBlock, 0, static_cast<uint32_t>(a.size()),
                                               reinterpret_cast<unsigned char const*>(a.data()),
                                               static_cast<uint32_t>(a.size()));
    auto const mark = zqtapelab::EncodeRecord(zqtapelab::kRecordMark, 0, 0, nullptr, 0);
    std::string const other = std::string(block.begin(), block.end()) + std::string(mark.begin(), mark.end());
    std::string shelf;
    // Runs one way of replacing the shelf file and then restores its access and modification
    // times. The times are taken first, and are put back by path, so after a rename they land on
    // the new file. The change time cannot be restored this way, and still moves.
    auto keepTimes = [&](std::function<void(std::string const&)> const& write) {
        struct stat st{};
        ASSERT_EQ(::stat(shelf.c_str(), &st), 0);
        write(FileText(shelf).substr(0, 64) + other);
        timespec const times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, shelf.c_str(), times, 0), 0);
    };
    // `after` lists the records expected once the cartridge is back in the drive. The untouched
    // case is the control: its three records must survive the trip to the shelf.
    struct Case {
        char const* name;
        std::function<void()> change;
        std::vector<std::string> after;
    } const cases[] = {
        {"left alone", [] {}, {c, d, kMark}},
        {"rewritten in place, its times put back", [&] { keepTimes([&](std::string const& b) { WriteFile(shelf, b); }); },
         {a, kMark}},
        {"replaced by a copy, its times put back",
         [&] {
             keepTimes([&](std::string const& b) {
                 WriteFile(shelf + ".new", b);
                 ASSERT_EQ(std::rename((shelf + ".new").c_str(), shelf.c_str()), 0);
             });
         },
         {a, kMark}},
        {"cut in its last block", [&] { ASSERT_EQ(::truncate(shelf.c_str(), 64 + 16 + 10 + 16 + 5), 0); }, {c}},
    };
    int n = 0;
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        ZqTapeLab::Eject(kDrive);
        std::string const barcode = "SH" + std::to_string(n++);
        Insert(ZqTapeCartridgeConfig{barcode});
        // Only the path is worked out here; the file is looked up there after the eject below.
        shelf = ZqTapeLab::ShelfPath(barcode);
        {
            // The inner scope destroys this tape object before the cartridge is ejected, so the
            // check further down goes through a newly opened one.
            auto tape = OpenTape();
            unsigned char sense[64];
            tape->testUnitReady(sense, sizeof sense);
            Write(*tape, c);
            Write(*tape, d);
            tape->writeFileMark();
            tape->positionToEOD();
            ASSERT_EQ(Position(*tape), 3);
        }
        // The order matters: the eject puts the file on the shelf, the wait lets its last stamp
        // pass, and only then does the change run. Inserting earlier would make this a change
        // behind a loaded drive, which is the test above.
        ZqTapeLab::Eject(kDrive);
        ASSERT_NO_FATAL_FAILURE(PastTheFileClock(shelf));
        ASSERT_NO_FATAL_FAILURE(k.change());
        ZqTapeLab::Insert(kDrive, barcode);
        auto tape = OpenTape();
        unsigned char sense[64];
        tape->testUnitReady(sense, sizeof sense);
        tape->positionToEOD();
        // The position comes from the index alone and the next line reads the data, so a wrong
        // count and wrong contents show up separately.
        EXPECT_EQ(Position(*tape), static_cast<int>(k.after.size()));
        EXPECT_EQ(RecordsOnTape(*tape), k.after);
    }
}

// A scan finds every record whatever their sizes: small ones past the end of a read chunk,
// large ones it steps over, small ones again after them.
TEST_F(TapeFileTest, AScanFindsRecordsOfEverySize) {
    // 341 records of 3059 bytes and their headers end a byte before a read chunk does.
    constexpr int kSmall = 3059, kSmallCount = 360;
    std::string smalls;
    // Neighbouring blocks hold different letters, so a block that is skipped, repeated or shifted
    // shows up when the data is compared.
    for (int i = 0; i < kSmallCount; ++i) smalls += std::string(kSmall, static_cast<char>('A' + i % 26));
    std::vector<std::string> const after = {std::string(9000, 'x'), "tiny", std::string(10, 'y'),
                                            std::string(200000, 'z'), "1"};
    Insert();
    auto tape = OpenTape();
    unsigned char sense[64];
    tape->testUnitReady(sense, sizeof sense);
    // With a fixed block size, the one large write below is split into 360 records. Size 0 goes
    // back to one record per write, which the records of mixed length need.
    tape->setBlockSize(kSmall);
    ASSERT_EQ(Write(*tape, smalls), static_cast<int>(smalls.size()));
    tape->setBlockSize(0);
    for (auto const& r : after) ASSERT_EQ(Write(*tape, r), static_cast<int>(r.size()));
    tape->writeFileMark();
    ASSERT_NO_FATAL_FAILURE(PastTheFileClock(TapePath()));
    // Null times mean now for both stamps. The bytes stay the same, so the scan must find exactly
    // what was written.
    ASSERT_EQ(::utimensat(AT_FDCWD, TapePath().c_str(), nullptr, 0), 0);  // the kept index no longer fits

    tape->testUnitReady(sense, sizeof sense);
    tape->positionToEOD();
    // 360 small records, 5 others and the mark make 366.
    EXPECT_EQ(Position(*tape), kSmallCount + static_cast<int>(after.size()) + 1);
    tape->rewind();
    tape->setBlockSize(kSmall);
    std::string back(smalls.size(), '\0');
    EXPECT_EQ(tape->read(reinterpret_cast<unsigned char*>(back.data()), static_cast<int>(back.size())),
              static_cast<int>(back.size()));
    // A plain truth check keeps a failure from printing two strings of more than a megabyte each.
    EXPECT_TRUE(back == smalls);
    tape->setBlockSize(0);
    for (auto const& r : after) {
        // The buffer is one byte longer than the record, so a read that returned too much would
        // fail the comparison. A negative result is clamped to 0, since as a size_t it would
        // become a huge length.
        std::string buf(r.size() + 1, '\0');
        int const n = tape->read(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()));
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(std::max(n, 0))), r);
    }
    // An empty read alone could also mean end of data; isEOF shows that it was the file mark.
    EXPECT_EQ(Read(*tape), "");
    EXPECT_TRUE(tape->isEOF());
}

TEST_F(TapeFileTest, HeaderAndRecordsByteExact) {
    ZqTapeCartridgeConfig c;
    c.barcode = "BAR01";
    c.mediaType = 203;
    c.capacity = 4ull << 30;
    c.earlyWarning = 1 << 20;
    c.worm = true;
    c.writeProtected = true;
    c.convertible = true;
    c.wormValue = 0x102;
    c.cleaningUses = 5;
    ZqTapeLab::AddCartridge(c);
    // Compared while the cartridge has no records, so the whole file must be the 64-byte header.
    EXPECT_EQ(FileText(ZqTapeLab::ShelfPath("BAR01")), ExpectedHeader());

    Insert();
    auto tape = OpenTape();
    ASSERT_EQ(Write(*tape, "abc"), 3);
    tape->writeFileMark();
    ASSERT_EQ(Write(*tape, ""), 0) << "a zero-length write records nothing";
    std::string const file = FileText(TapePath());
    // Header, block header, three data bytes and mark header: 99 bytes. An empty write that left
    // even a bare record header would make it 115.
    ASSERT_EQ(file.size(), 64u + 16 + 3 + 16);
    // The twelve bytes ahead of the CRC are the kind, a byte that is 1 for an encrypted block, two
    // zeros, then the stored and the plain length, each four bytes big-endian. The CRC follows
    // them but covers the data too: 15 bytes for this block, 12 for a mark.
    std::string const block = Bytes({0x01, 0x00, 0x00, 0x00, 0, 0, 0, 3, 0, 0, 0, 3});
    std::string const mark = Bytes({0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(file.substr(64), block + Crc32BE(block + "abc") + "abc" + mark + Crc32BE(mark));
}

TEST_F(TapeFileTest, EncryptedBlockStoresIvCipherTextAndTag) {
    Insert();
    auto tape = OpenTape();
    // Set Data Encryption with a key of 32 bytes 0x5A.
    unsigned char cdb[12] = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 52, 0, 0};
    // The page is 52 bytes, the length given in the CDB. Its own length field, 0x30, counts the 48
    // after the first four. The key length goes into byte 19 and the key fills bytes 20 to 51.
    unsigned char page[52] = {0x00, 0x10, 0x00, 0x30, 0x21, 0x04, 0x02, 0x03, 0x01, 0x00};
    page[19] = 32;
    std::fill(page + 20, page + 52, 0x5A);
    unsigned char sense[64];
    ASSERT_EQ(tape->sendSCSI(cdb, 12, page, 52, true, false, sense, 64, 10000), 0);
    std::string const plain(100, 'p');
    ASSERT_EQ(Write(*tape, plain), 100);
    std::string const file = FileText(TapePath());
    // An encrypted block grows by 28 bytes: 12 for the IV ahead of the cipher text and 16 for the
    // tag behind it.
    ASSERT_EQ(file.size(), 64u + 16 + 12 + 100 + 16);
    std::string const head = file.substr(64, 12);
    // Here the two lengths differ: 128 bytes are stored, for 100 bytes of plain data.
    EXPECT_EQ(head, Bytes({0x01, 0x01, 0x00, 0x00, 0, 0, 0, 128, 0, 0, 0, 100}));
    // The CRC sits at bytes 76 to 79 and covers the record header and everything from byte 80, so
    // IV, cipher text and tag as stored. It can be checked without the key.
    EXPECT_EQ(file.substr(76, 4), Crc32BE(head + file.substr(80)));
    EXPECT_EQ(file.find(plain.substr(0, 16)), std::string::npos);
}

// Damaged headers: the load refuses the cartridge with a clear error, never a crash.
// A change no stamp showed (two within one tick of a coarse file clock) is still caught: a
// read finds its record header elsewhere and the index is built again; a cut before the
// end of data is refused, as the position asked for was taken from the old index.
TEST_F(TapeFileTest, AReadOrACutThroughAStaleIndexFindsTheChange) {
    Insert();
    {
        auto tape = OpenTape();
        Write(*tape, std::string(10, 'c'));
        Write(*tape, std::string(14, 'd'));
        tape->writeFileMark();
    }
    // Kept both as the source of the unchanged header and to put the first contents back later.
    std::string const lab = FileText(TapePath());
    std::string const a(40, 'a');
    auto const block = zqtapelab::EncodeRecord(zqtapelab::kRecordBlock, 0, 40,
                                               reinterpret_cast<unsigned char const*>(a.data()), 40);
    auto const mark = zqtapelab::EncodeRecord(zqtapelab::kRecordMark, 0, 0, nullptr, 0);
    std::string const other = lab.substr(0, 64) + std::string(block.begin(), block.end()) +
                              std::string(mark.begin(), mark.end());
    ASSERT_EQ(other.size(), lab.size());

    // Works on the file class directly, without a drive, so that nothing looks at the file between
    // the change and the read. No wait for the file clock either: the read has to notice by
    // itself.
    zqtapelab::TapeFile file(TapePath(), true);
    ASSERT_EQ(file.Records().size(), 3u);
    WriteFile(TapePath(), other);
    std::vector<unsigned char> stored;
    // The old index places the second record at byte 64 + 16 + 10 = 90. In the new file that is
    // ten bytes into the data of the block of 40, so no record header is found there.
    EXPECT_EQ(file.ReadRecord(file.Records()[1], stored), zqtapelab::TapeFile::Stored::kMoved);
    ASSERT_EQ(file.Records().size(), 2u);
    // The record is taken from Records() again, since the index it belongs to has just been
    // rebuilt.
    EXPECT_EQ(file.ReadRecord(file.Records()[0], stored), zqtapelab::TapeFile::Stored::kGood);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), a);

    WriteFile(TapePath(), lab);
    // The index now describes two records while the file again holds three. The refusal must
    // rebuild the index but leave the file alone, or records the caller never knew of would be
    // lost.
    Outcome const o = Try([&] { file.Truncate(0); });
    EXPECT_EQ(o.what, Name<ZqTapeHardwareError>());
    EXPECT_NE(o.message.find("changed behind the drive"), std::string::npos) << o.message;
    EXPECT_EQ(file.Records().size(), 3u);
    EXPECT_EQ(FileText(TapePath()), lab) << "nothing cut";
}

TEST_F(TapeFileTest, DamagedHeadersAreRefusedAtLoad) {
    std::string const good = ExpectedHeader();
    std::string badVersion = good;
    // The low byte of the big-endian version. The CRC is not recomputed here or for the magic, so
    // both must be reported ahead of the CRC mismatch they also cause.
    badVersion[9] = 2;
    std::string badMagic = good;
    badMagic[0] = 'X';
    std::string badCrc = good;
    // Byte 45 is the first padding byte after the five letters of the barcode at 40. Magic and
    // version stay valid, so only the checksum can show this flip.
    badCrc[45] ^= 1;
    // `says` is a part of the error message, which ties each kind of damage to its own check.
    struct Case {
        char const* name;
        std::string bytes;
        char const* says;
    } const cases[] = {
        {"empty", "", "short header"},
        {"short header", good.substr(0, 40), "short header"},
        {"bad magic", badMagic, "bad magic"},
        {"newer version", badVersion, "version 2"},
        {"header CRC", badCrc, "CRC"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "D" + std::to_string(n++);
        // Writes the shelf file directly, as a cartridge made by the lab would get a valid header.
        WriteFile(ZqTapeLab::ShelfPath(barcode), c.bytes);
        ZqTapeLab::Insert(kDrive, barcode);
        auto tape = OpenTape();
        unsigned char sense[64];
        tape->testUnitReady(sense, 64);  // the cartridge change
        Outcome const o = Try([&] { tape->load(); });
        EXPECT_EQ(o.what, Name<ZqTapeIncompatibleMedium>());
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        // A failed load must not leave the tape half usable: a later read is refused with the same
        // error.
        EXPECT_EQ(Try([&] { Read(*tape); }).what, Name<ZqTapeIncompatibleMedium>());
        // A refused cartridge must still come out, which also frees the drive for the next case.
        ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    }
}

TEST_F(TapeFileTest, DamagedRecordsReadAsMediumErrorsAndTornTailsAsEndOfData) {
    Insert();
    {
        auto tape = OpenTape();
        for (auto const* s : {"first", "second", "third"}) Write(*tape, s);
    }
    std::string const intact = FileText(TapePath());
    size_t const second = 64 + 16 + 5;  // header of "second"
    // Puts the given bytes in place of the cartridge's contents and returns a newly opened tape at
    // its start, so each kind of damage begins from the same intact file.
    auto reopen = [&](std::string const& bytes) {
        WriteFile(TapePath(), bytes);
        auto tape = OpenTape();
        // A tape file of another size than the drive left is a power loss: heard first.
        unsigned char sense[64];
        tape->testUnitReady(sense, 64);
        tape->rewind();
        return tape;
    };

    // A bad CRC: that block is a medium error, the head passes it, the next reads fine.
    std::string flipped = intact;
    // The third data byte of the second block: the header and its lengths stay intact, so the scan
    // can still step over the block to the third one.
    flipped[second + 16 + 2] ^= 0x40;
    auto tape = reopen(flipped);
    EXPECT_EQ(Read(*tape), "first");
    Outcome o = Try([&] { Read(*tape); });
    EXPECT_EQ(o.what, Name<ZqTapeMediumError>());
    EXPECT_EQ(std::make_tuple(o.key, o.asc, o.ascq), std::make_tuple(3, 0x11, 0x00));
    EXPECT_EQ(Read(*tape), "third");

    // An impossible length ends the records: reading or spacing into it is a medium error.
    std::string oversized = intact;
    // The top byte of the stored length turns 6 into 0x7F000006, more than two billion bytes. The
    // file ends long before that, yet this must not pass for a torn tail.
    oversized[second + 4] = '\x7F';
    tape = reopen(oversized);
    EXPECT_EQ(Read(*tape), "first");
    o = Try([&] { Read(*tape); });
    EXPECT_EQ(o.what, Name<ZqTapeMediumError>());
    EXPECT_EQ(o.key, 3);
    EXPECT_EQ(Try([&] { tape->forwardFileMarks(1); }).what, Name<ZqTapeMediumError>());

    // A torn tail is end of data, and the next write cuts it.
    for (size_t cut : {second + 7, second + 16 + 3}) {
        // The first cut, at byte 92, leaves 7 bytes of the second record's header; the other, at
        // 104, leaves the full header and 3 of its 6 data bytes.
        SCOPED_TRACE(cut);
        tape = reopen(intact.substr(0, cut));
        EXPECT_EQ(Read(*tape), "first");
        EXPECT_EQ(Read(*tape), "");
        EXPECT_TRUE(tape->isEOD());
        EXPECT_EQ(Write(*tape, "new"), 3);
        // The new record starts where the torn one did, so the file ends at 85 + 16 + 3 = 104 for
        // both cuts. The second cut had that very size already, so it takes the reads below to
        // show that the record was replaced.
        EXPECT_EQ(FileText(TapePath()).size(), second + 16 + 3);
        tape->rewind();
        EXPECT_EQ(Read(*tape), "first");
        EXPECT_EQ(Read(*tape), "new");
    }
}

TEST_F(TapeFileTest, GarbageDriveFilesGiveClearErrors) {
    std::string const folder = ZqTapeLab::DriveFolder(kDrive);
    std::string const conf = FileText(folder + "/drive.conf");
    std::string const state = FileText(folder + "/state");
    ASSERT_NE(conf.find("model = VIRTUAL TAPE    \n"), std::string::npos) << "blanks of the model are kept";

    // Each case damages one of the two files and leaves the other good, so the error has one
    // possible source. The binary settings text contains an '=', which gets it past the check for
    // a missing one and on to the unknown name. The unregistered holder is one that no pr_key line
    // mentions.
    struct Case {
        char const* name;
        std::string confText;
        std::string stateText;
        bool noDevice;  // else a hardware error from the state
        char const* says;
    } const cases[] = {
        {"conf line without =", conf + "garbage\n", state, true, "no '='"},
        {"conf unknown setting", conf + "colour = red\n", state, true, "unknown setting"},
        {"conf newer version", "version = 2\ndevice = /dev/nst0\n", state, true, "version 2"},
        {"conf bad number", conf + "lun = many\n", state, true, "lun"},
        {"conf no device", "version = 1\n", state, true, "no device"},
        {"conf binary", std::string("\x01\x02\xff=\0", 5), state, true, "unknown setting"},
        {"state line without =", conf, state + "???\n", false, "no '='"},
        {"state bad position", conf, state + "position = -3\n", false, "position"},
        {"state bad key", conf, state + "pr_key = h1 XYZ\n", false, "bad key"},
        {"state holder unregistered", conf, state + "pr_holder = h9\n", false, "not registered"},
        {"state no version", conf, "cartridge = \n", false, "no version"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written for every case, which also repairs what the case before damaged.
        WriteFile(folder + "/drive.conf", c.confText);
        WriteFile(folder + "/state", c.stateText);
        // Built outside Try: the target itself has to accept the folder, and the error is expected
        // from opening the tape on it.
        UXScsiTarget target(folder, false);
        Outcome const o = Try([&] { ZqTapePT tape(target, 0); });
        EXPECT_EQ(o.what, c.noDevice ? Name<ZqScsiNoDevice>() : Name<ZqTapeHardwareError>());
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_NE(o.message.find(c.noDevice ? "drive.conf" : "state"), std::string::npos) << o.message;
        if (c.noDevice) {
            // Finding the drive by its device name reads the settings too, so it must give the
            // reason and not just report that no device was found.
            Outcome const byName = Try([&] { OpenTape(); });
            EXPECT_EQ(byName.what, Name<ZqScsiNoDevice>());
            EXPECT_NE(byName.message.find(c.says), std::string::npos) << byName.message;
        }
    }
}

TEST_F(TapeFileTest, APositionRecordThatNoLongerFitsTheDriveIsAPowerLoss) {
    Insert();
    std::string const path = ZqTapeLab::DriveFolder(kDrive) + "/position";
    // Splits the record into its words: the head's position, the barcode, the size of the tape
    // file and the boot it was written in.
    auto words = [&] {
        std::istringstream in(FileText(path));
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    // Needs at least four words; the size check in the loop makes sure of that before it is
    // called.
    auto join = [](std::vector<std::string> const& w) { return w[0] + " " + w[1] + " " + w[2] + " " + w[3] + "\n"; };
    // A null `edit` stands for removing the file altogether. The size case writes 64, the length
    // of a cartridge without records, while the real file has 64 + 17 + 17 = 98 bytes.
    struct Case {
        char const* name;
        std::function<void(std::vector<std::string>&)> edit;  // of the four words
        bool lost;
    } const cases[] = {
        {"as the drive left it", [](std::vector<std::string>&) {}, false},
        {"another boot", [](std::vector<std::string>& w) { w[3] = "00000000-0000-0000-0000-000000000000"; }, true},
        {"another cartridge", [](std::vector<std::string>& w) { w[1] = "OTHER"; }, true},
        {"a tape file of another size", [](std::vector<std::string>& w) { w[2] = "00000000000000000064"; }, true},
        {"unreadable", [](std::vector<std::string>& w) { w[0] = "two"; }, true},
        {"missing", nullptr, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto tape = OpenTape();
        unsigned char sense[64];
        // Takes any unit attention still waiting, so that the one heard later can only come from
        // the edit. The rewind then makes each case write its two blocks from the start of the
        // same cartridge.
        tape->testUnitReady(sense, 64);
        tape->rewind();
        Write(*tape, "a");
        Write(*tape, "b");
        auto w = words();
        ASSERT_EQ(w.size(), 4u) << FileText(path);
        EXPECT_EQ(std::stoll(w[0]), 2);
        EXPECT_EQ(w[1], kBarcode);
        EXPECT_EQ(std::stoull(w[2]), FileText(TapePath()).size());
        if (c.edit) {
            c.edit(w);
            WriteFile(path, join(w));
        } else {
            std::remove(path.c_str());
        }
        // The tape object stays open across the edit, so this command must compare the file again
        // and not rely on what the object remembers.
        Outcome const o = Try([&] { Position(*tape); });
        if (c.lost) {
            // Sense 6/29/00 is the unit attention for a power-on or reset. It is reported once;
            // the next command succeeds and finds the head at the beginning, as the old position
            // no longer counts.
            EXPECT_EQ(std::make_tuple(o.key, o.asc, o.ascq), std::make_tuple(6, 0x29, 0x00));
            EXPECT_EQ(Position(*tape), 0);
        } else {
            EXPECT_EQ(o.what, "");
            EXPECT_EQ(Position(*tape), 2);
        }
    }
}

// The drive's settings and state files, line by line: a set field, an empty one ("name = "),
// an empty list ("alerts =") and the repeated lines, as a lab written earlier has them.
TEST(TapeDriveFilesTest, SettingsAndStateKeepTheirLinesAndReadBack) {
    // Needs no lab folder, as the functions under test turn structures into text and back. The
    // vendor, model and encryption lines come from defaults, which are not set here.
    ZqTapeDriveConfig c;
    c.device = "/dev/nst7";
    c.serial = "SN 42";
    c.lun = 3;
    c.mediaTypes = {5, 17};
    c.minBlock = 512;
    c.maxBlock = 65536;
    c.tapeAlert = false;
    c.cleaningCycle = 90;
    c.cleaningEndAscq = 4;
    std::string const conf = zqtapelab::FormatConf(c);
    EXPECT_EQ(conf,
              "version = 1\ndevice = /dev/nst7\nserial = SN 42\nvendor = ZQLAB   \nmodel = VIRTUAL TAPE    \n"
              "lun = 3\nmedia_types = 5 17\nmin_block = 512\nmax_block = 65536\ntape_alert = 0\nencryption = 1\n"
              "cleaning_cycle = 90\ncleaning_end_ascq = 4\n");
    ZqTapeDriveConfig const back = zqtapelab::ParseConf(conf, "drive.conf");
    EXPECT_EQ(back.device, c.device);
    EXPECT_EQ(back.serial, c.serial);
    EXPECT_EQ(back.vendor, c.vendor);
    EXPECT_EQ(back.model, c.model);
    EXPECT_EQ(back.mediaTypes, c.mediaTypes);
    EXPECT_EQ(std::tie(back.lun, back.minBlock, back.maxBlock, back.tapeAlert, back.cleaningCycle, back.cleaningEndAscq),
              std::tie(c.lun, c.minBlock, c.maxBlock, c.tapeAlert, c.cleaningCycle, c.cleaningEndAscq));

    // A default state pins what empty looks like: -1 for the two fields where 0 would be a real
    // value, an alerts line that stays without entries, and no line at all for keys, initiators
    // and unit attentions, which get one line per entry.
    EXPECT_EQ(zqtapelab::FormatState(zqtapelab::DriveState{}),
              "version = 1\ncartridge = \nloaded = 0\nblock_size = 0\ncompression = 1\npower_off = 0\n"
              "needs_cleaning = 0\nmedia_error_at = -1\nalerts =\nreserved_by = \npr_generation = 0\npr_holder = \n"
              "pr_type = 0\ncleaning_since = -1\nempty_ascq = 0\nlast_sense = \nkey_id = \nkey_clear_on_demount = 0\n");
    zqtapelab::DriveState s;
    s.cartridge = "BC0001";
    s.loaded = true;
    s.blockSize = 32768;
    s.compression = false;
    s.needsCleaning = true;
    s.mediaErrorAt = 12;
    s.alerts = {3, 20};
    s.reservedBy = "host-a";
    s.prGeneration = 7;
    s.prKeys = {{"host-a", "00000000000000AB"}, {"host-b", "00000000000000CD"}};
    s.prHolder = "host-a";
    s.prType = 3;
    s.initiators = {"host-a", "host-b"};
    // Written in decimal in the file: 0x29 becomes 41.
    s.unitAttention = {{"host-b", 0x29}};
    s.cleaningSince = 1000;
    s.emptyAscq = 4;
    s.lastSense = "3/11/0";
    s.keyId = "0123456789ABCDEF";
    s.keyClearOnDemount = true;
    std::string const state = zqtapelab::FormatState(s);
    EXPECT_EQ(state,
              "version = 1\ncartridge = BC0001\nloaded = 1\nblock_size = 32768\ncompression = 0\npower_off = 0\n"
              "needs_cleaning = 1\nmedia_error_at = 12\nalerts = 3 20\nreserved_by = host-a\npr_generation = 7\n"
              "pr_holder = host-a\npr_type = 3\npr_key = host-a 00000000000000AB\npr_key = host-b 00000000000000CD\n"
              "initiator = host-a\ninitiator = host-b\nunit_attention = host-b 41\ncleaning_since = 1000\n"
              "empty_ascq = 4\nlast_sense = 3/11/0\nkey_id = 0123456789ABCDEF\nkey_clear_on_demount = 1\n");
    // Comparing the text covers every field that is written out. The values set above differ from
    // the defaults, so a line that the parser dropped would change the result.
    EXPECT_EQ(zqtapelab::FormatState(zqtapelab::ParseState(state, "state")), state);
}
