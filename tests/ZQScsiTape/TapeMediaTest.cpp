// ZQUnixTapeImpl media: WORM writes only at end of data, the walk there, WORM tests, encrypted blocks and their key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/FileBytes.h"

namespace {

namespace op = zqcontrol::scsi;

// The match is contiguous and may start at any offset. An empty needle is found in any non-empty
// hay, so callers must pass real bytes for a false result to mean absence.
bool Contains(std::vector<unsigned char> const& hay, std::vector<unsigned char> const& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Each test puts a cartridge into the lab's drive, works on it through ZQUnixTapeImpl, and judges
// the outcome in up to three places: the return value with the stored error, the recent log lines,
// and the bytes of the files under the lab directory. WriteFiles supplies the tape layouts, and
// Worm supplies the write-once cartridge most tests use.
class TapeMediaTest : public TapeLabTest {
protected:
    // The path holds both drive and barcode, so it is valid only for the cartridge now in kDrive;
    // pass the barcode when that is not VOL001.
    std::string TapeInDrive(std::string const& barcode = "VOL001") const {
        return m_lab + "/drives/" + kDrive + "/" + barcode + ".zqtape";
    }
    static ZqTapeCartridgeConfig Worm() {
        ZqTapeCartridgeConfig c = Cartridge("WORM01");
        c.worm = true;
        // The WORM queries hand this value back through their int argument; WormTestsAndConversion
        // expects the same 7.
        c.wormValue = 7;
        return c;
    }
    // One block per file, each closed by a mark (the last only when closeLast).
    static void WriteFiles(ZQUnixTapeImpl& impl, int files, bool closeLast) {
        // With files = 3 and closeLast false the tape gets block, mark, block, mark, block: two
        // marks and an open third file. With closeLast true it gets three marks. The helper must
        // return void because ASSERT_TRUE returns from it on failure, and such a return does not
        // stop the calling test.
        unsigned long done = 0;
        for (int i = 0; i < files; ++i) {
            auto const b = Bytes(2048, static_cast<unsigned>(i));
            ASSERT_TRUE(impl.DoWrite(b.data(), b.size(), done, 0));
            if (i + 1 < files || closeLast) {
                ASSERT_TRUE(impl.DoWriteFileMark(1, 0, false));
            }
        }
    }
};

TEST_F(TapeMediaTest, WormTakesDataOnlyAtEndOfData) {
    SetUpDrive(Drive(), Worm());
    auto impl = Loaded();
    WriteFiles(*impl, 2, true);
    // Snapshot of the cartridge file after the permitted appends; the last check compares against
    // it to show that none of the refused commands changed a byte.
    auto const before = zqtest::FileBytes<unsigned char>(TapeInDrive("WORM01"));
    ASSERT_FALSE(before.empty());

    // Rewinding moves the position away from end of data, which is what turns the same write and
    // mark calls that just succeeded into refused ones.
    ASSERT_TRUE(impl->DoRewind(0));
    auto const b = Bytes(2048, 9);
    unsigned long done = 0;
    EXPECT_FALSE(impl->DoWrite(b.data(), b.size(), done, 0));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kWriteProtected));
    EXPECT_FALSE(impl->DoWriteFileMark(1, 0, false));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kWriteProtected));

    unsigned char erase[6] = {0x19, 0x01, 0, 0, 0, 0};  // ERASE(6), long
    unsigned char key = 0, asc = 0, ascq = 0;
    // SendSCSICommand returns true although the drive refuses the erase: the return value covers
    // the exchange, and the refusal is in the sense data, here 7/30/0C (data protect, WORM medium
    // overwrite attempted).
    EXPECT_TRUE(impl->SendSCSICommand(1, 60000, erase, sizeof erase, nullptr, 0, key, asc, ascq));
    EXPECT_EQ(key, 7);
    EXPECT_EQ(asc, 0x30);
    EXPECT_EQ(ascq, 0x0C);
    EXPECT_EQ(zqtest::FileBytes<unsigned char>(TapeInDrive("WORM01")), before);
}

TEST_F(TapeMediaTest, ForwardToEndOfDataOnWorm) {
    // start is the file mark the walk spaces to first, last the mark number it must report. In
    // "partial file" two marks close three files, so the walk writes the missing one and reports
    // 3. In the failing case start 5 lies beyond the two marks on tape, so spacing runs into end
    // of data, giving 773 and last = 0. Its line is nullptr because the loop moves on before using
    // it.
    struct Case {
        char const* name;
        int files;
        bool closed;
        int start;
        bool ok;
        int last;
        unsigned long code;
        char const* line;
    } const cases[] = {
        {"ends on a mark", 3, true, 0, true, 3, 0, "ForwardToEODForWorm: actualLastFM = 3."},
        {"ends on a mark, start 1", 3, true, 1, true, 3, 0, "ForwardToEODForWorm: actualLastFM = 3."},
        {"blank after the start", 2, true, 2, true, 2, 0, "ForwardToEODForWorm: actualLastFM = 2."},
        {"partial file", 3, false, 1, true, 3, 0, "ForwardToEODForWorm: Wrote a new FM. actualLastFM = 3."},
        {"end of data while spacing", 2, true, 5, false, 0, 773, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZqTapeLab::AddDrive(Drive());
        ZqTapeCartridgeConfig worm = Worm();
        // The array index makes the barcodes W0 to W4, so every case starts on a blank cartridge
        // of its own; a WORM tape written by an earlier case could not be reset. c must stay a
        // reference for this pointer subtraction to work.
        worm.barcode = "W" + std::to_string(&c - cases);
        ZqTapeLab::AddCartridge(worm);
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, worm.barcode);
        auto impl = Loaded();
        WriteFiles(*impl, c.files, c.closed);
        ASSERT_TRUE(impl->DoRewind(0));
        EvDebug::ClearRecentLines();
        // A value no walk returns, so an untouched output shows up, also in the failing case,
        // where 0 must be stored.
        int last = -5;
        EXPECT_EQ(impl->ForwardToEODForWorm(c.start, last), c.ok);
        EXPECT_EQ(last, c.last);
        if (!c.ok) {
            EXPECT_EQ(Error(*impl), c.code);
            continue;
        }
        EXPECT_TRUE(LoggedLineEnding(c.line));
        // Data goes on at the end: a second walk finds the tape ending on the same mark.
        ASSERT_TRUE(impl->DoRewind(0));
        // For the partial file the first walk supplied mark 3, so this one must stop there again
        // and not add a fourth.
        int again = -5;
        EXPECT_TRUE(impl->ForwardToEODForWorm(0, again));
        EXPECT_EQ(again, c.last);
    }
}

TEST_F(TapeMediaTest, WalkThatNeverMeetsEndOfDataFails) {
    SetUpDrive(Drive(), Worm());
    auto impl = Loaded();
    WriteFiles(*impl, 1, true);
    // Set after the file is written, so that only the walk meets it. The walk has to end by its
    // own limit on file marks, with an error and last = 0, instead of spacing on without end.
    zqcontrol::Knobs::Set(op::kSpaceNeverMeetsEOD, 1);
    int last = -5;
    EXPECT_FALSE(impl->ForwardToEODForWorm(0, last));
    EXPECT_EQ(last, 0);
    std::string text;
    EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kTapeError));
    EXPECT_EQ(text, "end of data not found within 524286 file marks");
}

TEST_F(TapeMediaTest, WormTestsAndConversion) {
    ZqTapeCartridgeConfig convertible = Cartridge("CONV01");
    convertible.convertible = true;
    convertible.mediaType = 203;
    SetUpDrive(Drive(), Worm());
    ZqTapeLab::AddCartridge(convertible);
    auto impl = Loaded();
    using Test = bool (ZQUnixTapeImpl::*)(int&);
    struct Case {
        char const* name;
        Test test;
    } const tests[] = {
        {"isAITWormCartridge", &ZQUnixTapeImpl::isAITWormCartridge},
        {"is3592WormCartridge", &ZQUnixTapeImpl::is3592WormCartridge},
        {"isSTKVolSafeWormCartridge", &ZQUnixTapeImpl::isSTKVolSafeWormCartridge},
        {"isDLTWormCartridge", &ZQUnixTapeImpl::isDLTWormCartridge},
        {"isLTOWormCartridge", &ZQUnixTapeImpl::isLTOWormCartridge},
    };
    for (auto const& t : tests) {
        EvDebug::ClearRecentLines();
        int worm = 0;
        EXPECT_TRUE(((*impl).*t.test)(worm)) << t.name;
        EXPECT_EQ(worm, 7) << t.name;
        EXPECT_EQ(CountLoggedLinesEnding("WORM MEDIA DETECTED"), 1u) << t.name;
        EXPECT_TRUE(LoggedLineEnding(std::string("call ZQUnixTapeImpl::") + t.name + "().")) << t.name;
    }

    ZqTapeLab::Eject(kDrive);
    ZqTapeLab::Insert(kDrive, "CONV01");
    // The result is left unchecked: the first status check after an insert reports the changed
    // medium as a failure, and this call takes that report before the load.
    impl->DoCheckStatus(0);
    ASSERT_TRUE(impl->DoLoad(0));
    EvDebug::ClearRecentLines();
    int worm = 0;
    EXPECT_FALSE(impl->isDLTWormCartridge(worm));
    EXPECT_EQ(CountLoggedLinesEnding("WORM MEDIA DETECTED"), 0u);

    // The count proves where 204 is turned down: it stays the same, so the conversion operation
    // was never reached. 203, the type given to this cartridge, goes through, and the query that
    // said false above then says true.
    uint64_t const calls = zqcontrol::Faults::CallCount(op::kOpConvertToWorm);
    EXPECT_FALSE(impl->convertToWormCartridge(204));
    EXPECT_TRUE(LoggedLineEnding("convertToWormCartridge: Operation not supported for mediaType 204."));
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpConvertToWorm), calls);
    EXPECT_TRUE(impl->convertToWormCartridge(203));
    EXPECT_TRUE(LoggedLineEnding("convertToWormCartridge: Converted media to WORM for MediaType 203."));
    EXPECT_TRUE(impl->isDLTWormCartridge(worm));
}

// SECURITY PROTOCOL OUT, tape data encryption, Set Data Encryption page.
void SetEncryption(ZQUnixTapeImpl& impl, std::vector<unsigned char> const* key) {
    // The lengths must agree: the CDB announces 52 bytes, the page length field holds 48 because
    // it leaves out its own 4-byte header, and a 32-byte key from offset 20 ends exactly at 52. A
    // longer key would run past the page. With a null key the mode bytes stay 0, which turns
    // encryption and decryption off.
    unsigned char cdb[12] = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 52, 0, 0};
    std::vector<unsigned char> page(52, 0);
    page[1] = 0x10;
    page[3] = 48;
    page[4] = 0x40;  // scope: all I_T nexus
    if (key) {
        page[6] = 2;  // encrypt
        page[7] = 3;  // mixed: read encrypted and plain blocks
        page[8] = 1;  // algorithm index
        page[19] = 32;
        std::copy(key->begin(), key->end(), page.begin() + 20);
    }
    unsigned char k = 0, asc = 0, ascq = 0;
    ASSERT_TRUE(impl.SendSCSICommand(2, 30000, cdb, sizeof cdb, page.data(), static_cast<unsigned>(page.size()), k,
                                     asc, ascq));
    // Needed besides the return value, which is true for rejected commands as well.
    ASSERT_EQ(k, 0);
    // The page held the key, so it is overwritten before its memory is released.
    std::fill(page.begin(), page.end(), 0);
}

std::vector<unsigned char> AllLabAndHomeBytes(std::string const& home) {
    std::vector<unsigned char> all;
    // Takes in every regular file below home, joined without separators in whatever order the
    // iterator gives, so the result suits only a search for byte runs. The iterator throws if home
    // does not exist.
    for (auto const& e : std::filesystem::recursive_directory_iterator(home)) {
        if (!e.is_regular_file()) continue;
        auto const b = zqtest::FileBytes<unsigned char>(e.path());
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

TEST_F(TapeMediaTest, EncryptedBlocksReadBackOnlyWithTheirKey) {
    SetUpDrive();
    std::vector<unsigned char> const k = Bytes(32, 77);
    std::vector<unsigned char> const other = Bytes(32, 78);
    auto const plain = Bytes(8192, 5);
    unsigned long done = 0;
    {
        // impl lives in this inner scope so that it is destroyed before the files are searched.
        auto impl = Loaded();
        SetEncryption(*impl, &k);
        ASSERT_TRUE(impl->DoWrite(plain.data(), plain.size(), done, 0));
        ASSERT_TRUE(impl->DoWrite(plain.data(), plain.size(), done, 0));
        ASSERT_TRUE(impl->DoWriteFileMark(1, 0, true));
        ASSERT_TRUE(impl->DoRewind(0));
        std::vector<unsigned char> in(plain.size());
        ASSERT_TRUE(impl->DoRead(in.data(), in.size(), done, 0));
        EXPECT_EQ(in, plain);

        SetEncryption(*impl, nullptr);
        // Each attempt starts again from the first block, so all three reads meet the same
        // encrypted data and differ only in the key set.
        ASSERT_TRUE(impl->DoRewind(0));
        std::string text;
        EXPECT_FALSE(impl->DoRead(in.data(), in.size(), done, 0));
        EXPECT_EQ(Error(*impl, &text),
                  static_cast<unsigned long>(MMS2BaseError::ConvertSCSIErrorToMMError(7, 0x74, 0x01)));
        // Kept because the next Error call overwrites text; the two refusals, no decryption
        // (74/01) and wrong key (74/03), must also differ in wording.
        std::string const noDecryption = text;

        SetEncryption(*impl, &other);
        ASSERT_TRUE(impl->DoRewind(0));
        EXPECT_FALSE(impl->DoRead(in.data(), in.size(), done, 0));
        EXPECT_EQ(Error(*impl, &text),
                  static_cast<unsigned long>(MMS2BaseError::ConvertSCSIErrorToMMError(7, 0x74, 0x03)));
        EXPECT_NE(text, noDecryption);
    }
    // Neither the plaintext nor the key is anywhere in the lab, the logs or the capture.
    auto const everything = AllLabAndHomeBytes(Home());
    EXPECT_FALSE(Contains(everything, std::vector<unsigned char>(plain.begin(), plain.begin() + 64)));
    EXPECT_FALSE(Contains(everything, k));
    // SetEncryption did send k to the drive as data, so the recorded commands must hold it back.
    for (auto const& c : ZqTapeLab::LastCommands()) EXPECT_FALSE(Contains(c.dataOut, k));
}

}  // namespace
