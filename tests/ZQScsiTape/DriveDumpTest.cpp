// ZQScsiTapeDriveDump: the option file, a listed write failure closing the drive and taking a dump, the dumper's runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ZQScsiTape/ZQScsiTapeDriveDump.h"
#include "platform/base/YjError.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/control/ZqControl.h"
#include "platform/threads/ZqProcess.h"
#include "tests/ZQScsiTape/DriveOpsSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/FileBytes.h"

namespace {

namespace zd = zqdrivedump;
namespace zt = zqcontrol::threads;
using Kind = zd::OptionLine::Kind;

// Checks when a failed write leads to a drive dump and what happens if the dump itself goes wrong.
// A test writes the option file, gets a loaded drive whose block 0 is bad from FailingDrive, and
// calls Write. The option file must be there before the write, since the failure is compared with
// it at that moment. The outcome is read from the recorded process starts, the log lines, the dump
// file and the state of the drive afterwards.
class DriveDumpTest : public TapeLabTest {
protected:
    void SetUp() override {
        TapeLabTest::SetUp();
        // Each test works on its own copy of the program, placed under the name the drive code
        // starts. One test overwrites that copy with a script, which must not touch the built
        // program.
        std::filesystem::copy_file(ZQ_UNITDUMPER, Dumper());
    }
    std::string Dumper() const { return PathIn(zd::kDumpProgram); }
    // The temporary stream is closed at the end of the statement, so the text is on disk when this
    // returns. A second call replaces the earlier options.
    void Options(std::string const& text) const { std::ofstream(PathIn(zd::kOptionFileName)) << text; }
    // A drive with the medium loaded whose first block write meets a medium error (843).
    std::unique_ptr<ZQScsiTapeDrive> FailingDrive(ZqTapeDriveConfig const& drive) {
        SetUpDrive(drive);
        auto d = NewDrive(drive.device);
        d->checkStatus();
        EXPECT_EQ(d->load(), 0);
        // The error is armed only after the load has succeeded, so the first write is what runs
        // into it.
        ZqTapeLab::MediaErrorAt(drive.name, 0);
        return d;
    }
    static int Write(ZQScsiTapeDrive& d) {
        auto const b = Bytes(4096, 5);
        unsigned long put = 0;
        return d.write(b.data(), b.size(), put);
    }
    static int Read(ZQScsiTapeDrive& d) {
        std::vector<unsigned char> b(4096);
        unsigned long got = 0;
        return d.read(b.data(), b.size(), got);
    }
    static std::vector<zqcontrol::Call> Starts() { return zqcontrol::Recorder::Calls(zt::kOpStartProcess); }
};

TEST(DriveDumpOptions, OptionLines) {
    // An empty `kind` means the line lists nothing. A sense line is two hex numbers, 0x optional,
    // each at most FFFFFFFF and not both zero; leading blanks and trailing words are allowed, so
    // "add 5" is the pair 0xADD and 5. An MMError line must start in the first column with that
    // exact case, and its decimal number must fit a signed 32-bit int.
    struct Case {
        char const* line;
        std::optional<Kind> kind;
        unsigned asc = 0, ascq = 0;
        int mm = 0;
    } const cases[] = {
        {"3 0\n", Kind::Sense, 3, 0},
        {"   0x0C 0x00 write error\n", Kind::Sense, 0x0C, 0},
        {"0X0c\t0\n", Kind::Sense, 0x0C, 0},
        {"10C 0\n", Kind::Sense, 0x10C, 0},
        {"add 5\n", Kind::Sense, 0xADD, 5},
        {"FFFFFFFF 1\n", Kind::Sense, 0xFFFFFFFF, 1},
        {"100000000 1\n", std::nullopt},
        {"1 100000000\n", std::nullopt},
        {"add\n", std::nullopt},
        {"3\n", std::nullopt},
        {"0 0\n", std::nullopt},
        {"0x0 0x00\n", std::nullopt},
        {"MMError 764\n", Kind::MMError, 0, 0, 764},
        {"MMError764\n", Kind::MMError, 0, 0, 764},
        {"MMError \t -5 remark\n", Kind::MMError, 0, 0, -5},
        {"MMError 2147483647\n", Kind::MMError, 0, 0, 2147483647},
        {"MMError 2147483648\n", std::nullopt},
        {"MMError 99999999999999999999\n", std::nullopt},
        {"  MMError 764\n", std::nullopt},
        {"mmerror 764\n", std::nullopt},
        {"MMError\n", std::nullopt},
        {"# 3 0\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const got = zd::ParseOptionLine(c.line);
        ASSERT_EQ(got.has_value(), c.kind.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind);
        // The kind decides which fields count: asc and ascq for a sense line, mmError for the
        // other.
        if (got->kind == Kind::Sense) {
            EXPECT_EQ(got->asc, c.asc);
            EXPECT_EQ(got->ascq, c.ascq);
        } else {
            EXPECT_EQ(got->mmError, c.mm);
        }
    }
}

TEST_F(DriveDumpTest, OptionFileListsTheChosenErrors) {
    // The expected results fit a file read in pieces of at most 511 characters. The 511 blanks
    // fill one piece, so the next starts with "MMError 999" in its first column and is listed. The
    // 500 filler characters leave MMError 998 in the middle of a piece, where it doesn't count.
    std::string const blanks(511, ' ');
    std::string const filler(500, 'x');
    Options("# drive dumps\n"
            "0x0C 0x00\n"
            "10C 1\n"
            "MMError 764\n"
            "  MMError 700\n"
            "0 0\n"
            "add 5\n" +
            blanks + "MMError 999\n" + filler + " MMError 998\n");
    // No lab drive is set up, because the option check needs only the error code stored in the
    // object.
    auto const dOwner = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    ZQScsiTapeDrive& d = *dOwner;
    // Only the low byte of the listed ASC goes into the conversion: 0x10C becomes 0x0C, and 0xADD
    // in the next line becomes 0xDD. The log line checked further down still shows the full 0x10c.
    int const fromSense10C1 = MMS2BaseError::ConvertSCSIErrorToMMError(0, 0x0C, 0x01);
    int const fromAdd5 = MMS2BaseError::ConvertSCSIErrorToMMError(0, 0xDD, 0x05);
    // 843 is listed through "0x0C 0x00", while 764 and 999 are listed by number. 700 is not,
    // because its line starts with blanks, and code 0 stays unlisted even though the file has a "0
    // 0" line.
    struct Case {
        int code;
        int want;
    } const cases[] = {{843, 1}, {fromSense10C1, 1}, {fromAdd5, 1}, {764, 1}, {999, 1},
                       {700, 0}, {998, 0},          {785, 0},        {0, 0}};
    for (auto const& c : cases) {
        d.SetErrorCode(c.code, "x");
        EXPECT_EQ(d.isOptionToGetDriveDumpSet(10), c.want) << c.code;
    }
    d.SetErrorCode(764, "x");
    // The same listed error gives 0 for argument 11 and 1 for argument 10, so the argument matters
    // as well as the code.
    EXPECT_EQ(d.isOptionToGetDriveDumpSet(11), 0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d.isOptionToGetDriveDumpSet(10), 1);
    EXPECT_TRUE(LoggedLineEnding("User has set option to get Drive Dump on Write Failure with sense keys ASC = 0x10c, "
                                 "ASCQ = 0x01 which translate to MM Error " + std::to_string(fromSense10C1) + "."));
    EXPECT_TRUE(LoggedLineEnding("User has set option to get Drive Dump on Write Failure for MM Error 764."));
    EXPECT_TRUE(LoggedLineEnding("Error code is 764. So get drive dump for this error code as per user selection"));
    // The check must leave the stored error alone, since that is what the caller of the failed
    // write goes on to ask for.
    EXPECT_EQ(DriveError(d), 764);

    // The same object answers 0 once the file is gone, so the options are read on each call and
    // not kept from an earlier one.
    std::filesystem::remove(PathIn(zd::kOptionFileName));
    EXPECT_EQ(d.isOptionToGetDriveDumpSet(10), 0);
}

TEST_F(DriveDumpTest, ListedWriteFailureClosesTheDriveAndTakesADump) {
    Options("0C 00\n");
    auto d = FailingDrive(Drive());
    // The number after -j is the wall clock in seconds at the time of the dump. It can't be known
    // in advance, so it is bracketed by the times before and after the write.
    int64_t const before = ZqTime::WallSeconds();
    EvDebug::ClearRecentLines();
    std::string text;
    EXPECT_EQ(Write(*d), 1);
    int64_t const after = ZqTime::WallSeconds();
    // The caller still sees the medium error of the write, although closing the drive and running
    // the dump came in between.
    EXPECT_EQ(DriveError(*d, &text), MMErr::kTapeMediumError);
    auto const starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    std::string const prefix = Dumper() + "|unitdumper -a /dev/nst0 -j ";
    ASSERT_EQ(starts[0].detail.substr(0, prefix.size()), prefix);
    std::string const seconds = starts[0].detail.substr(prefix.size());
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_LE(std::stoll(seconds), after);
    // The dump file carries the same seconds as the command line, which ties it to this particular
    // run.
    EXPECT_TRUE(std::filesystem::exists(PathIn("dumps/" + seconds + ".txt")));
    EXPECT_TRUE(LoggedLineEnding("Starting new Process to get Drive Dump: " + Dumper() +
                                 " unitdumper -a /dev/nst0 -j " + seconds + "."));
    EXPECT_TRUE(LoggedLineEnding("Successfully generated Drive Dump..."));
    // The drive stays closed after the dump, so the next operation fails for lack of a device
    // until someone calls open again.
    EXPECT_EQ(Read(*d), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kNoMediaObject);
}

// The write fails with 843 while only 764 is listed. No process may start, and the drive must
// remain usable, as the rewind shows.
TEST_F(DriveDumpTest, UnlistedFailureLeavesTheDriveOpen) {
    Options("MMError 764\n");
    auto d = FailingDrive(Drive());
    EXPECT_EQ(Write(*d), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kTapeMediumError);
    EXPECT_TRUE(Starts().empty());
    EXPECT_TRUE(d->isValid());
    EXPECT_EQ(d->rewind(), 0);
}

TEST_F(DriveDumpTest, DumpProgramFailuresAreLogged) {
    // The first two rows inject a failure into starting or waiting for the process. The third
    // swaps in a script that exits with 3. It comes last because the replaced program is not put
    // back.
    struct Case {
        char const* name;
        char const* script;  // replaces the dump program; null: keep it
        char const* failOp;
        char const* begin;  // of the line, after the device prefix
        char const* end;
    } const cases[] = {
        {"start fails", nullptr, zt::kOpStartProcess, "] - Failed to Start Process: ",
         " to get Drive Dump. Error- injected failure: Input/output error"},
        {"wait fails", nullptr, zt::kOpWaitForProcessToEnd, "] - Failed to Wait for Command Completion: ",
         " to get Drive Dump. Error- injected failure: Input/output error"},
        {"exit status 3", "#!/bin/sh\nexit 3\n", nullptr, "] - Failed to Wait for process ",
         " Completion. Status code: 3"},
    };
    Options("MMError 843\n");
    auto d = FailingDrive(Drive());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script) {
            std::filesystem::remove(Dumper());
            std::ofstream(Dumper()) << c.script;
            ::chmod(Dumper().c_str(), 0700);
        }
        if (c.failOp) zqcontrol::Faults::FailNth(c.failOp, 1, FXErrorUtil::kFamilyErrNo, EIO);
        // One drive serves all rows. The dump attempt of the previous row closed it, so it has to
        // be opened and loaded again before it can write.
        d->open();
        d->checkStatus();
        ASSERT_EQ(d->load(), 0);
        EvDebug::ClearRecentLines();
        EXPECT_EQ(Write(*d), 1);
        // A dump that fails is only logged; the write still reports its own error.
        EXPECT_EQ(DriveError(*d), MMErr::kTapeMediumError);
        std::string const both = Dumper() + " unitdumper -a /dev/nst0 -j ";
        bool found = false;
        // The line is matched by its beginning and its end because the seconds between them vary.
        for (auto const& l : EvDebug::RecentLines())
            found = found || (l.find(c.begin + both) != std::string::npos && l.find(c.end) != std::string::npos);
        EXPECT_TRUE(found);
        EXPECT_FALSE(LoggedLineEnding("Successfully generated Drive Dump..."));
    }
}

TEST_F(DriveDumpTest, DevicePathWithWhiteSpaceIsNeverSplitIntoArguments) {
    Options("MMError 843\n");
    ZqTapeDriveConfig drive = Drive();
    // The arguments are passed to the program as one string, so this path would read as a second
    // -a option. The drive code must refuse the dump and leave the write's error as it is.
    drive.device = "/dev/nst0 -a /dev/other";
    auto d = FailingDrive(drive);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(Write(*d), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kTapeMediumError);
    EXPECT_TRUE(Starts().empty());
    EXPECT_TRUE(LoggedLineEnding("Device path holds white space or a control character: no drive dump taken."));
}

TEST_F(DriveDumpTest, DumperFindsTheDriveByItsDevicePath) {
    SetUpDrive();
    {
        // A raw command of this process: the dump program, a process of its own, shows it.
        auto d = NewDrive(kDevice);
        d->checkStatus();
        bool supported = false;
        ASSERT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    }
    struct Case {
        std::string args;
        // 0 is expected for the path of the lab drive, 2 for a path that belongs to no drive.
        int status;
    } const cases[] = {{"unitdumper -a /dev/nst0 -j 1234", 0}, {"unitdumper -a /dev/none -j 1234", 2}};
    for (auto const& c : cases) {
        ZqProcess p;
        std::string err;
        // The argument string begins with the program's own name, as the first argument of a
        // process does by convention.
        ASSERT_TRUE(p.StartProcess(Dumper().c_str(), c.args.c_str(), &err, 0)) << err;
        int status = -1;
        ASSERT_TRUE(p.WaitForProcessToEnd(&status, &err, -1)) << err;
        EXPECT_EQ(status, c.status) << c.args;
    }
    std::string const all = zqtest::FileText(PathIn("dumps/1234.txt"));
    EXPECT_NE(all.find(kSerial), std::string::npos);
    // These are the leading bytes of the raw command sent by the encryption query above. Finding
    // them proves that the dump program sees commands issued by another process.
    EXPECT_NE(all.find("cdb=A2200001"), std::string::npos) << all;
}

}  // namespace
