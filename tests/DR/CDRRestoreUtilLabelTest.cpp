// CDRRestoreUtil on-media label: block-size probing on tape and disk, the checks of a label, the saved copy, the label record and the media-password check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "common/ZQlog.h"
#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/FaultModes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

namespace fs = std::filesystem;

namespace {

using zqlabel::Field;

// The lab drive and the utility must name the same device, or the probe would not reach the
// cartridge.
constexpr char kDevice[] = "/dev/nst0";
constexpr int kTapeType = 100;
// The test that looks up the stored label record uses this same id as its key.
constexpr char kMediaId[] = "M-7";

// The utility with its label copy and NDMP switch in reach.
class LabelUtil final : public CDRRestoreUtil {
public:
    // The base constructor takes a non-const char pointer, hence the cast.
    LabelUtil(CDRDatabase* db, std::string const& path, int mediaType)
        : CDRRestoreUtil(db, const_cast<char*>(path.c_str()), mediaType) {}
    // Inside this class the name Field means this method, so the enum has to be written with its
    // namespace.
    std::string Field(zqlabel::Field f) const { return OMLField(f); }
    // Puts a label into the utility as if it had been read, which lets the password check run
    // without any medium.
    void SetOML(zqlabel::Label const& label) { std::memcpy(m_szOML, label.Bytes(), sizeof m_szOML); }
    std::vector<std::string> shown;
};

// Keeps only the kInfo lines, among them the one shown for each block size tried, and agrees to
// everything. The context must be the LabelUtil itself, as Prepare passes it.
bool Record(std::string& text, int kind, void* context) {
    if (kind == DrDisplay::kInfo) static_cast<LabelUtil*>(context)->shown.push_back(text);
    return true;
}

// A complete label with every field the tests look at. FriendlyName gets a text that is plainly no
// number, so that its replacement by the block size in the saved copy can be seen. By default
// there is no password and the domain is 3.
zqlabel::Label MakeLabel(std::string const& password = "", std::string const& domain = "3") {
    zqlabel::Label l;
    l.Set(Field::Magic, zqlabel::kMagic);
    l.Set(Field::LabelVersion, "2");
    l.Set(Field::MMSArdmeshId, domain);
    l.Set(Field::MediaCreationTime, "1700000000");
    l.Set(Field::MediaName, "weekly");
    l.Set(Field::MediaID, kMediaId);
    l.Set(Field::BarCode, "L00001");
    l.Set(Field::FriendlyName, "written name");
    l.Set(Field::StoragePolicyId, "12");
    l.Set(Field::MediaGroupID, "41");
    l.Set(Field::DRPassword, password);
    return l;
}

// Provides a catalogue in a folder of its own, together with disk volumes and lab cartridges to
// read labels from. A test builds a LabelUtil, passes it through Prepare and then reads; the saved
// label copy appears in the catalogue folder.
class CDRRestoreUtilLabelTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        fs::create_directories(DbDir());
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(DbDir() + "/catalog"));
    }
    void TearDown() override {
        m_db.Done();
        dr_log_fname[0] = '\0';  // the program log of later tests in this process is not ours
        // Faults and knobs act on the whole process. Resetting them here also covers a test that
        // stopped before its own clean-up, and the same goes for the environment variables below.
        zqcontrol::ResetAll();
        for (char const* v : {"ZQ_TEST_MEDIA_PASSWORD", "ZQ_TEST_MEDIA_PASSWORD_FAIL", "ZQ_TEST_MEDIA_PASSWORD_NOTE"})
            ::unsetenv(v);
        ZqTestEnv::TearDown();
    }
    std::string DbDir() const { return PathIn("db"); }
    std::string LogFile() const { return PathIn("DrRestore.log"); }

    // Has to run before a label is read: the catalogue path decides where the copy is saved. The
    // utility is its own display context, so it must stay at the same address.
    void Prepare(LabelUtil& u) {
        u.SetCatalogDbPath(DbDir());
        u.SetLogFileName(LogFile().c_str());
        u.SetDisplayCB(Record, &u);
    }

    // A disk volume folder whose "MEDIA_LABEL" holds the bytes.
    std::string DiskVolume(std::vector<char> const& bytes) {
        // The same folder each time, and the file is truncated, so a call replaces the label of
        // the case before.
        std::string const dir = PathIn("V_1");
        fs::create_directories(dir);
        std::ofstream(dir + "/" + zqlabel::kDiskLabelFile, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return dir;
    }
    // Puts the label at the start of a zeroed block. A size below the label's length cuts it off,
    // which is how the 1500-byte case gets an incomplete label.
    static std::vector<char> Block(zqlabel::Label const& l, size_t size) {
        std::vector<char> b(size, '\0');
        std::memcpy(b.data(), l.Bytes(), std::min(size, zqlabel::kLabelBytes));
        return b;
    }

    // A lab cartridge whose label record is blockBytes long.
    void TapeWithLabel(int blockBytes) {
        // The drive, the cartridge in it and the label are set up in this order, since writing the
        // label needs a loaded drive.
        ZqTapeDriveConfig drive;
        drive.name = "d0";
        drive.device = kDevice;
        drive.serial = "SN-D0";
        ZqTapeLab::AddDrive(drive);
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = "L00001";
        cartridge.mediaType = kTapeType;
        ZqTapeLab::AddCartridge(cartridge);
        ZqTapeLab::Insert("d0", "L00001");
        // A size of 0 leaves the cartridge in the drive without a label record.
        if (blockBytes == 0) return;
        bool ok = false;
        ZqTapeOMLLib lib(kTapeType, kDevice, 0, false, nullptr, ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(lib.OpenMedia(blockBytes, kDevice, -1, -1), 0);
        ASSERT_EQ(lib.WriteOML(MakeLabel("tapepw").Bytes(), static_cast<int>(zqlabel::kLabelBytes), blockBytes), 0);
    }

    // Installs the media-password library where the utility looks first or second.
    void InstallPasswordLibrary(bool primary) {
        // The first place is a sibling folder, not one below: for a home of /x it is /x64, and the
        // second place is /x itself.
        std::string dir = Home();
        if (primary) dir += "64";
        fs::create_directories(dir);
        fs::copy_file(ZQ_MEDIAPW_LIB, dir + "/libZQMMclientAPI.so", fs::copy_options::overwrite_existing);
    }

    CDRDatabase m_db;
};

}  // namespace

// Sizes are tried from 32 KB upwards, doubling each time, until one reads. A 256 KB label fails at
// 32, 64 and 128 and is read at the fourth try; without any success the probe ends after 2048.
TEST_F(CDRRestoreUtilLabelTest, TapeIsProbedUpToTheSizeItsLabelWasWrittenWith) {
    struct Case {
        char const* name;
        int writtenBytes;  // 0: a blank cartridge
        int64_t failAtBytes;
        bool ndmp;
        bool ok;
        std::vector<std::string> tries;
        int blockKB;
        int code;
    };
    std::vector<std::string> const all = {"32", "64", "128", "256", "512", "1024", "2048"};
    Case const cases[] = {
        {"read at 32 KB at once", 32768, 0, false, true, {"32"}, 32, -1},
        {"256 KB after four tries", 262144, 0, false, true, {"32", "64", "128", "256"}, 256, -1},
        // The refused size leaves its code although the next size reads.
        {"a size the medium refuses", 32768, 32768, false, true, {"32", "64"}, 32, DrUtilErr::kLabelOrReaderSetUp},
        {"blank cartridge: seven tries", 0, 0, false, false, all, 32, -1},
        // No NDMP server here: every try fails to make the label object.
        {"NDMP without a server", 32768, 0, true, false, all, 32, DrUtilErr::kLabelOrReaderSetUp},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lab so that the drive and the cartridge of the case before, with its label,
        // are gone before new ones are added.
        fs::remove_all(ZqTapeLab::Folder());
        TapeWithLabel(c.writtenBytes);
        // Set only after the label is on the cartridge, so that the failure meets the reads of the
        // probe and not the write at the same size.
        if (c.failAtBytes) zqcontrol::Knobs::Set(zqcontrol::label::kFailAtBlockBytes, c.failAtBytes);
        LabelUtil u(&m_db, kDevice, kTapeType);
        Prepare(u);
        u.m_bNdmp = c.ndmp;
        EXPECT_EQ(u.readOML(), c.ok);
        std::vector<std::string> tries;
        // The number starts at character 17 of the line and ends before "KB". A change of the
        // displayed wording therefore breaks this test even if the probe is unchanged.
        for (auto const& s : u.shown) tries.push_back(s.substr(17, s.find("KB") - 17));
        EXPECT_EQ(tries, c.tries);
        // The size reported is that of the record found, not of the try that found it: in the
        // refused case the try at 64 KB reads a 32 KB record, and 32 is expected. When nothing
        // reads, the value is 32 as well.
        EXPECT_EQ(u.GetBlockSize(), c.blockKB);
        EXPECT_EQ(u.GetLastErrorCode(), c.code);
        if (c.ok) {
            EXPECT_EQ(u.Field(Field::BarCode), "L00001");
        }
        // Must happen before the next case writes its label, or that write could meet the failure
        // set for this one.
        zqcontrol::Knobs::Clear();
    }
}

// The block size is the file size divided by 1024 and rounded down: 33000 gives 32, and 1000 gives
// 0, which counts as no label.
TEST_F(CDRRestoreUtilLabelTest, DiskBlockSizeComesFromTheLabelFileSize) {
    struct Case {
        size_t fileBytes;
        bool ok;
        int blockKB;
        int code;
    };
    // The label fills one block, whatever size wrote the volume, and is read whole at it.
    Case const cases[] = {
        {2048, true, 2, -1},
        {65536, true, 64, -1},
        {33000, true, 32, -1},
        {131072, true, 128, -1},
        {1048576, true, 1024, -1},
        // Under 1 KB the volume has no block size; the read fails rather than report 0.
        {1000, false, 0, DrUtilErr::kNoLabel},
        // Larger than any block: damage, not a label, and not read into memory.
        {(size_t{16} << 20) + 1, false, 0, DrUtilErr::kNoLabel},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fileBytes);
        // At most 1 MB is built in memory. The resize then brings the file to its exact length,
        // filling with zeros, so the case above 16 MB needs no buffer of that size.
        std::string const vol = DiskVolume(Block(MakeLabel(), std::min(c.fileBytes, size_t{1} << 20)));
        fs::resize_file(vol + "/" + zqlabel::kDiskLabelFile, c.fileBytes);
        LabelUtil u(&m_db, vol, kDrDiskMediaType);
        Prepare(u);
        EXPECT_EQ(u.readOML(), c.ok);
        EXPECT_EQ(u.GetBlockSize(), c.blockKB);
        EXPECT_EQ(u.GetLastErrorCode(), c.code);
        if (c.ok) {
            EXPECT_EQ(u.Field(Field::BarCode), "L00001");
            // The copy keeps the exact length of the label file: 33000 bytes stay 33000 although
            // the block size is reported as 32 KB.
            EXPECT_EQ(fs::file_size(DbDir() + "/MEDIA_LABEL"), c.fileBytes);
        }
    }
}

TEST_F(CDRRestoreUtilLabelTest, ReadLabelIsSavedWithItsBlockSizeAndStoredOnce) {
    std::vector<char> const written = Block(MakeLabel("hush"), 65536);
    std::string const vol = DiskVolume(written);
    // The second pass finds both the saved copy and the label record already there and must still
    // succeed. The read does not ask for the password either; that check is a separate step.
    for (int pass = 0; pass < 2; ++pass) {
        LabelUtil u(&m_db, vol, kDrDiskMediaType);
        Prepare(u);
        ASSERT_TRUE(u.readOML());
    }
    // The saved copy is the block as read, its FriendlyName the block size in KB.
    std::vector<char> expected = written;
    auto const& friendly = zqlabel::Place(Field::FriendlyName);
    // The whole field is cleared first, because "64" alone would leave the tail of "written name"
    // behind it. The value is 65536 / 1024.
    std::memset(expected.data() + friendly.offset, 0, friendly.width);
    std::memcpy(expected.data() + friendly.offset, "64", 2);
    EXPECT_EQ(zqtest::FileBytes(DbDir() + "/MEDIA_LABEL"), expected);

    OMLDataRec rec{};
    char id[32] = "M-7";
    ASSERT_EQ(m_db.GetOMLDataInfo(id, &rec), kDrDbOk);
    // The label holds its values as text; the record has the group id and the creation time as
    // numbers, while the domain id remains a string.
    EXPECT_EQ(rec.mediaGroupId, 41);
    EXPECT_EQ(rec.creationTime, 1700000000);
    EXPECT_STREQ(rec.mediaName, "weekly");
    EXPECT_STREQ(rec.adminDomainId, "3");

    // The media password never reaches the log; the label's other fields do.
    std::string const log = zqtest::FileText(LogFile());
    EXPECT_EQ(log.find("hush"), std::string::npos);
    EXPECT_NE(log.find("DRPassword\t\t\t:********"), std::string::npos) << log;
    EXPECT_NE(log.find("MediaName\t\t\t:weekly"), std::string::npos);
}

// The saved copy is whole when the label was read, and a read that could not save it fails:
// a torn copy, or one left from another medium, never stands for this label.
TEST_F(CDRRestoreUtilLabelTest, ALabelWhoseCopyCannotBeSavedWholeFailsTheRead) {
    std::vector<char> const written = Block(MakeLabel(), 65536);
    std::string const vol = DiskVolume(written);
    std::string const copy = DbDir() + "/MEDIA_LABEL";
    // Gives 0 for success and the error code otherwise, with a new utility each time so that no
    // state carries over between runs.
    auto const read = [&] {
        LabelUtil u(&m_db, vol, kDrDiskMediaType);
        Prepare(u);
        return u.readOML() ? 0 : u.GetLastErrorCode();
    };
    ASSERT_EQ(read(), 0);
    std::string const whole = zqtest::FileText(copy);
    uint64_t calls = 0;
    // An undisturbed read is run in a child process to count its file operations, which sets how
    // many positions the loop below has to cover.
    ASSERT_EQ(zqtest::CountCallsInChild(zqcontrol::fs::AllFileOps(), read, calls), 0);
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string(mode.name) + ", n " + std::to_string(nth) + " of " + std::to_string(calls));
            // Puts foreign content where the copy goes, so that a read which reports success
            // without replacing it is found out.
            std::ofstream(copy, std::ios::binary | std::ios::trunc) << "another medium's label";
            mode.plan(zqcontrol::fs::AllFileOps(), nth, FXErrorUtil::kFamilyErrNo, EIO, 100);
            int const code = read();
            // The checks below read files themselves, so the plan has to be lifted first.
            zqcontrol::Faults::Clear();
            // Three outcomes are allowed: success with the complete copy, failure with no copy, or
            // failure with a file still there but a code other than kLabelRecord, the code for
            // trouble in saving.
            if (code == 0) {
                EXPECT_EQ(zqtest::FileText(copy), whole);
            } else if (fs::exists(copy)) {
                // The read failed before it came to the copy.
                EXPECT_NE(code, DrUtilErr::kLabelRecord);
            }
        }
    }
}

TEST_F(CDRRestoreUtilLabelTest, DamagedLabelsFailWithTheirCode) {
    zqlabel::Label const good = MakeLabel();
    auto bytesWith = [&](size_t at, char c) {
        std::vector<char> b = Block(good, 65536);
        b[at] = c;
        return b;
    };
    // Fills the field to its full width, leaving no NUL in it. Read as a C string, such a field
    // would continue into whatever follows.
    auto unterminated = [&](Field f) {
        std::vector<char> b = Block(good, 65536);
        auto const& p = zqlabel::Place(f);
        std::memset(b.data() + p.offset, 'x', p.width);
        return b;
    };
    struct Case {
        char const* name;
        std::vector<char> bytes;
    };
    Case const cases[] = {
        {"no magic", bytesWith(3, 'X')},
        {"NUL first byte", bytesWith(0, '\0')},
        {"shorter than a label", Block(good, 1500)},
        {"unterminated password", unterminated(Field::DRPassword)},
        {"unterminated barcode", unterminated(Field::BarCode)},
        {"unterminated magic", unterminated(Field::Magic)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const vol = DiskVolume(c.bytes);
        LabelUtil u(&m_db, vol, kDrDiskMediaType);
        Prepare(u);
        // The block size is passed in bytes here, whereas GetBlockSize answers in KB.
        EXPECT_FALSE(u.readOML(65536));
        EXPECT_EQ(u.GetLastErrorCode(), DrUtilErr::kNoLabel);
        // The catalogue folder is shared by all the cases, so a copy left by one damaged label
        // would show up here.
        EXPECT_FALSE(fs::exists(DbDir() + "/MEDIA_LABEL"));
    }
}

// The order of the checks shows in the codes. An unusable domain fails with kLabelOrReaderSetUp
// before the library is called, even though one is installed. A password of at most one character
// then passes without a library, and only a longer one is handed on for comparison.
TEST_F(CDRRestoreUtilLabelTest, MediaPasswordIsCheckedThroughTheHostLibrary) {
    struct Case {
        char const* name;
        std::string domain;
        std::string password;
        int library;  // 0 none, 1 primary place, 2 alternate place
        char const* expected;
        bool forceFail;
        bool ok;
        int code;
    };
    Case const cases[] = {
        {"domain 0", "0", "secret", 1, "secret", false, false, DrUtilErr::kLabelOrReaderSetUp},
        {"domain not a number", "3x", "secret", 1, "secret", false, false, DrUtilErr::kLabelOrReaderSetUp},
        {"one character: no library needed", "3", "s", 0, nullptr, false, true, -1},
        {"no password", "3", "", 0, nullptr, false, true, -1},
        {"no library", "3", "secret", 0, nullptr, false, false, DrUtilErr::kMediaPassword},
        {"match, primary place", "3", "secret", 1, "secret", false, true, -1},
        {"match, alternate place", "3", "secret", 2, "secret", false, true, -1},
        {"mismatch", "3", "secret", 1, "other", false, false, DrUtilErr::kMediaPassword},
        {"check fails", "3", "secret", 2, "secret", true, false, DrUtilErr::kMediaPassword},
    };
    // The library leaves its arguments in this file when it is called, so the existence of the
    // file tells whether the check got that far.
    std::string const note = PathIn("note");
    ::setenv("ZQ_TEST_MEDIA_PASSWORD_NOTE", note.c_str(), 1);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places and the note are emptied for each case; a library left in the first place
        // would be found ahead of one meant for the second.
        fs::remove_all(Home() + "64");
        fs::remove(Home() + "/libZQMMclientAPI.so");
        fs::remove(note);
        if (c.library) InstallPasswordLibrary(c.library == 1);
        if (c.expected)
            ::setenv("ZQ_TEST_MEDIA_PASSWORD", c.expected, 1);
        else
            ::unsetenv("ZQ_TEST_MEDIA_PASSWORD");
        if (c.forceFail)
            ::setenv("ZQ_TEST_MEDIA_PASSWORD_FAIL", "1", 1);
        else
            ::unsetenv("ZQ_TEST_MEDIA_PASSWORD_FAIL");
        LabelUtil u(&m_db, kDevice, kTapeType);
        Prepare(u);
        u.SetJobId(77);
        // The label is set directly, so the device given above is never opened for a read.
        u.SetOML(MakeLabel(c.password, c.domain));
        EXPECT_EQ(u.verifyMediaPassword(), c.ok);
        EXPECT_EQ(u.GetLastErrorCode(), c.code);
        if (!c.ok && c.library == 0) {
            EXPECT_NE(u.GetLastErrorMsg().find("asks for a media password, and the password library"),
                      std::string::npos)
                << u.GetLastErrorMsg();
        }
        bool const called = fs::exists(note);
        // A call is expected exactly when a library is installed and the domain is usable, also if
        // the password then turns out wrong.
        EXPECT_EQ(called, c.library != 0 && c.domain == "3");
        if (called) {
            // The 3 and the 12 are the label's domain and storage policy id, and the 77 is the job
            // id set above.
            EXPECT_EQ(zqtest::FileText(note), "2 3 12 77\n");
        }
    }
}

namespace {

// NDMP label objects need an NDMP server, which this host lacks: the probe runs over scripted
// tries instead, each answering for one block size as a label read would.
class NdmpProbe final : public CDRRestoreUtil {
public:
    // A size that is not listed here fails, as a read with the wrong block size would.
    std::vector<int> readableKB;  // sizes whose read succeeds (each reports the size tried)
    std::vector<std::string> tries;

    // The callback captures nothing and gets the utility as an argument. The cast back is valid
    // because the probe is started on an NdmpProbe.
    bool Probe() {
        m_bNdmp = true;
        return ProbeTapeLabel([](CDRRestoreUtil& self, int blockBytes) {
            auto& p = static_cast<NdmpProbe&>(self);
            int const kb = blockBytes / 1024;
            // The flag is set once the search is over, so the entry marked final is the closing
            // read and not another try.
            p.tries.push_back((p.m_bNdmpBlockSizeProbed ? "final " : "") + std::to_string(kb));
            if (std::find(p.readableKB.begin(), p.readableKB.end(), kb) == p.readableKB.end()) return false;
            p.m_nBlockSize = kb;
            return true;
        });
    }
};

}  // namespace

// A failure ends the search only after some size has been read. With just 64 KB readable, 32 fails
// and the search goes on, 64 reads, 128 fails and stops it, and 64 is read once more. If nothing
// reads, all seven sizes are tried and there is no final read.
TEST(CDRRestoreUtilNdmpProbe, LargestReadableBlockSizeGetsTheFinalRead) {
    struct Case {
        char const* name;
        std::vector<int> readableKB;
        bool ok;
        std::vector<std::string> tries;
    };
    Case const cases[] = {
        {"32 KB to 256 KB", {32, 64, 128, 256}, true, {"32", "64", "128", "256", "512", "final 256"}},
        // Every size read: the label is still read once more to be logged, saved and stored.
        {"every size",
         {32, 64, 128, 256, 512, 1024, 2048},
         true,
         {"32", "64", "128", "256", "512", "1024", "2048", "final 2048"}},
        {"only 64 KB", {64}, true, {"32", "64", "128", "final 64"}},
        {"none", {}, false, {"32", "64", "128", "256", "512", "1024", "2048"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without a catalogue, a path or a log, since the scripted tries touch none of them.
        NdmpProbe p;
        p.readableKB = c.readableKB;
        EXPECT_EQ(p.Probe(), c.ok);
        EXPECT_EQ(p.tries, c.tries);
    }
}
