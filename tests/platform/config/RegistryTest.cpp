// ZqRegistry and ZQPlatformInfo: the registry file's values, layout, damage, power loss and writers in two processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/ZqException.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/config/ZqRegKey.h"
#include "platform/config/ZqRegistry.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Tests the registry file from both ends: through ZQPlatformInfo, ZqRegKey and the focus classes,
// and as plain text on disk. The fixture supplies the outside view, with ReadFile for the exact
// bytes, WriteFile to swap in another file, and Spawn and Wait to run a function in a second
// process. Calls of ZQPlatformInfo return 0 on failure and leave the reason in getLastError, so
// most tests check both. Other processes may replace the file at any time, and readers must
// notice.
class RegistryTest : public ZqTestEnv {
protected:
    std::string File() const { return PathIn("registry.ini"); }
    std::string ReadFile() const { return zqtest::FileText(File()); }
    // Replaces the file the way an editor or another tool would: new inode, same path.
    void WriteFile(std::string const& text) const {
        std::string tmp = PathIn("edit.tmp");
        {
            // The inner block closes the stream, and so flushes it, before the rename puts the
            // file in place.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::rename(tmp.c_str(), File().c_str()), 0);
    }
    // Runs fn in a child process; the child's exit status is fn's result.
    static pid_t Spawn(int (*fn)(int), int arg) {
        pid_t pid = ::fork();
        // The child leaves at once, so it never runs the rest of the test. Checks that fail inside
        // it would not reach the parent, so the exit status has to carry the result.
        if (pid == 0) ::_exit(fn(arg));
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        // -1 cannot be an exit status, so a child killed by a signal is not taken for a result of
        // fn.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

TEST_F(RegistryTest, NumbersRoundTripAndAbsentValueKeepsTheDefault) {
    ZQPlatformInfo info;
    unsigned int small = 77;
    unsigned long wide = 77;
    // A missing value leaves the output untouched, so callers can load their default first and
    // ignore the result.
    EXPECT_EQ(info.getNumber("Cargohost", "Missing", &small), 0);
    EXPECT_EQ(info.getNumber("Cargohost", "Missing", &wide), 0);
    EXPECT_EQ(small, 77u);
    EXPECT_EQ(wide, 77u);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOENT));

    // This value needs 33 bits. The unsigned long overload returns it whole; the unsigned int
    // overload still reports it as found but cuts it.
    ASSERT_NE(info.setNumber("Cargohost", "Big", 0x100000005ul), 0);
    EXPECT_NE(info.getNumber("Cargohost", "Big", &wide), 0);
    EXPECT_EQ(wide, 0x100000005ul);
    EXPECT_NE(info.getNumber("Cargohost", "Big", &small), 0);
    EXPECT_EQ(small, 5u);  // low 32 bits only
    // A successful call sets the last error back to 0, which clears the ENOENT from above.
    EXPECT_EQ(info.getLastError(), 0u);

    // A present 0 is found and stored.
    ASSERT_NE(info.setNumber("Cargohost", "Zero", 0), 0);
    small = 9;
    EXPECT_NE(info.getNumber("Cargohost", "Zero", &small), 0);
    EXPECT_EQ(small, 0u);
}

TEST_F(RegistryTest, NumberTextsAreReadStrictly) {
    struct Case {
        char const* text;
        bool found;
        unsigned long value;
    } const cases[] = {
        {"42", true, 42},    {"0x1F", true, 31},
        {"-1", true, ~0ul},  {"+7", true, 7},
        {"12abc", false, 0}, {"", false, 0},
        {"abc", false, 0},   {"99999999999999999999", false, 0},
        {"- 1", false, 0},   {"--1", false, 0},
    };
    ZQPlatformInfo info;
    // The whole text must be one number: "12abc" is refused and not read as 12, and twenty nines
    // exceed 64 bits and are refused, not clamped. A single sign is allowed, and "-1" wraps to the
    // largest unsigned long.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_NE(info.setString("Cargohost", "N", c.text), 0);
        unsigned long v = 123;
        EXPECT_EQ(info.getNumber("Cargohost", "N", &v) != 0, c.found);
        EXPECT_EQ(v, c.found ? c.value : 123ul);
        // EINVAL tells a value that is present but no number from a missing one, which gives
        // ENOENT.
        if (!c.found) {
            EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EINVAL));
        }
    }
}

TEST_F(RegistryTest, StringsKeepTheirExactText) {
    char const* const values[] = {"plain", " leading",       "trailing ",   "\"quoted\"", "\"", "",
                                  "a = b", "#not a comment", "tab\tinside", "[x]",        "ünï"};
    ZQPlatformInfo info;
    // These texts would change if the reader trimmed blanks, stripped quotes, split at a later '='
    // or took '#' or '[' in a value for a comment or header.
    for (char const* v : values) {
        SCOPED_TRACE(v);
        ASSERT_NE(info.setString("S", "Text", v), 0);
        std::string got;
        ASSERT_NE(info.getString("S", "Text", got), 0);
        EXPECT_EQ(got, v);
    }
}

TEST_F(RegistryTest, StringBufferMustHoldTheWholeText) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setString("", "sProductVersion", "11.0.0"), 0);
    // "11.0.0" has 6 characters, so 7 bytes just hold it with its NUL; the 6-byte buffer below is
    // refused with ERANGE.
    char buf[7];
    EXPECT_NE(info.getString("", "sProductVersion", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "11.0.0");
    char small[6] = "keep";
    EXPECT_EQ(info.getString("", "sProductVersion", small, sizeof small), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ERANGE));
}

TEST_F(RegistryTest, LayoutOfTheFileAndItsMode) {
    WriteFile("# settings\nsTop = 1\n\n[Cargohost]\nA = 1\n\n[Other]\nB = 2\n");
    ZQPlatformInfo info;
    ASSERT_NE(info.setNumber("Cargohost", "C", 3), 0);
    ASSERT_NE(info.setNumber("", "sTop2", 4), 0);
    ASSERT_NE(info.setNumber("New", "D", 5), 0);
    ASSERT_NE(info.setNumber("cargohost", "a", 6), 0);  // names match without case; kept as written
    // A new value goes to the end of its section, before the blank line that parts it from the
    // next; the empty section is the part above the first header. A new section is added at the
    // end after a blank line. Setting "a" in "cargohost" changed the existing A in place.
    EXPECT_EQ(ReadFile(),
              "# settings\nsTop = 1\nsTop2 = 4\n\n[Cargohost]\nA = 6\nC = 3\n\n[Other]\nB = 2\n"
              "\n[New]\nD = 5\n");
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    // WriteFile made the file with default permissions, so the rewrite sets 0600 itself and does
    // not carry the old mode over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_NE(info.deleteValue("Other", "B"), 0);
    // Deleting a value that is already gone counts as a failure, with ENOENT as the reason.
    EXPECT_EQ(info.deleteValue("Other", "B"), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOENT));
    unsigned long v = 0;
    EXPECT_EQ(info.getNumber("Other", "B", &v), 0);
}

TEST_F(RegistryTest, NamesAndValuesCannotInjectLines) {
    struct Case {
        char const* section;
        char const* name;
        char const* value;
    } const cases[] = {
        {"A]\n[B", "x", "1"}, {"A", "x\ny", "1"}, {"A", "x=y", "1"}, {"A", "[x", "1"},
        {"A", "#x", "1"},     {"A", ";x", "1"},   {"A", "", "1"},    {"A", " x", "1"},
        {"A", "x", "1\nB=2"}, {"A", "x", "1\r"},  {"A\r", "x", "1"}, {"[A]", "x", "1"},
    };
    WriteFile("[A]\nx = 0\n");
    std::string const before = ReadFile();
    ZQPlatformInfo info;
    // Each text would be read back as something else if it were written: "1\nB=2" would add a
    // value B, "A]\n[B" would open a second section, and a name starting with '#' would become a
    // comment.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.name);
        EXPECT_EQ(info.setString(c.section, c.name, c.value), 0);
        EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EINVAL));
    }
    // A refused name or value must not cause even a partial rewrite.
    EXPECT_EQ(ReadFile(), before);
}

TEST_F(RegistryTest, DamagedFileKeepsDefaultsAndGoodLinesStillRead) {
    std::string const huge(ZqRegistry::kMaxLineBytes + 10, 'x');
    // The text holds a NUL byte, so the case below passes its size; building the string from the
    // pointer alone would stop before the good lines.
    static char const kJunk[] = "\x01\x02\xff\x00garbage\n[Cargohost]\nGood = 5\n";
    struct Case {
        char const* what;
        std::string text;
    } const cases[] = {
        {"binary junk", std::string(kJunk, sizeof kJunk - 1)},
        {"line without '='", "just words\n[Cargohost]\nGood = 5\n"},
        {"huge line", huge + "\n[Cargohost]\nGood = 5\n"},
        {"truncated header", "[Cargoh\nGood = 9\n[Cargohost]\nGood = 5\n"},
        {"truncated last line", "[Cargohost]\nGood = 5\nBad = 1\n[Cargo"},
        {"CRLF lines and junk", "[Cargohost]\r\nGood = 5\r\n\x7f\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(c.text);
        ZQPlatformInfo info;
        unsigned int good = 0;
        EXPECT_NE(info.getNumber("Cargohost", "Good", &good), 0);
        EXPECT_EQ(good, 5u);
        unsigned int absent = 11;
        EXPECT_EQ(info.getNumber("Cargohost", "Absent", &absent), 0);
        EXPECT_EQ(absent, 11u);
        // In a damaged file a missing value gives EBADMSG and not ENOENT, because the unreadable
        // line may have been the one that held it. Values that can be read, such as Good, are
        // still found.
        EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EBADMSG));
        EXPECT_NE(std::string(info.getLastErrorText()).find("malformed"), std::string::npos);
    }
    // A value under a damaged header is not placed in any section.
    WriteFile("[Cargohost\nGood = 9\n");
    ZQPlatformInfo info;
    unsigned int good = 0;
    EXPECT_EQ(info.getNumber("Cargohost", "Good", &good), 0);
    EXPECT_EQ(info.getNumber("", "Good", &good), 0);
}

TEST_F(RegistryTest, RewritingKeepsLinesItCannotRead) {
    WriteFile("junk line\n[Cargohost]\nA = 1\n\x01\x02\n");
    ZQPlatformInfo info;
    ASSERT_NE(info.setNumber("Cargohost", "B", 2), 0);
    // Unreadable lines stay where they are, byte for byte, and B goes after the last line of the
    // section, junk included.
    EXPECT_EQ(ReadFile(), "junk line\n[Cargohost]\nA = 1\n\x01\x02\nB = 2\n");
}

TEST_F(RegistryTest, UnreadableFileIsNeverOverwritten) {
    {
        std::ofstream out(File(), std::ios::binary);
        // The comment filler alone is as long as the limit, so the lines before it push the file
        // over, although A itself is well formed.
        out << "[Cargohost]\nA = 1\n" << std::string(ZqRegistry::kMaxFileBytes, '#');
    }
    ZQPlatformInfo info;
    unsigned int a = 0;
    EXPECT_EQ(info.getNumber("Cargohost", "A", &a), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EFBIG));
    // A rewrite starts from the contents read, so writing after a refused read would wipe out what
    // is there. The set fails with the reader's error instead.
    EXPECT_EQ(info.setNumber("Cargohost", "B", 2), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EFBIG));
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_GT(static_cast<size_t>(st.st_size), ZqRegistry::kMaxFileBytes);

    ASSERT_EQ(::unlink(File().c_str()), 0);
    // A directory in the file's place is another case that cannot be read; both reading and
    // writing must fail.
    ASSERT_EQ(::mkdir(File().c_str(), 0700), 0);
    EXPECT_EQ(info.getNumber("Cargohost", "A", &a), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EINVAL));
    EXPECT_EQ(info.setNumber("Cargohost", "B", 2), 0);
}

TEST_F(RegistryTest, SeesEveryReplacementOfTheFile) {
    ZQPlatformInfo info;
    // Same size each time, in quick succession: only the identity of the file changes.
    for (int i = 0; i < 20; ++i) {
        // i % 10 keeps the text at one digit, so a cache that compared only size and a coarse time
        // stamp would go on giving the old digit.
        WriteFile("[S]\nV = " + std::to_string(i % 10) + "\n");
        unsigned int v = 99;
        ASSERT_NE(info.getNumber("S", "V", &v), 0);
        ASSERT_EQ(v, static_cast<unsigned>(i % 10));
    }
}

// A value set again as it stands leaves the file, and the syncs of a rewrite, alone.
TEST_F(RegistryTest, SettingTheValueHeldKeepsTheFile) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setString("Cargohost", "Host", "a"), 0);
    auto inode = [&] {
        struct stat st {};
        // EXPECT and not ASSERT, because ASSERT can only be used where the function returns
        // nothing.
        EXPECT_EQ(::stat(File().c_str(), &st), 0);
        return st.st_ino;
    };
    ino_t const first = inode();
    ASSERT_NE(info.setString("Cargohost", "Host", "a"), 0);
    // A rewrite puts a new file in place, as the check after setting "b" shows, so an equal inode
    // means that no rewrite took place.
    EXPECT_EQ(inode(), first);
    ASSERT_NE(info.setString("Cargohost", "Host", "b"), 0);
    EXPECT_NE(inode(), first);
    EXPECT_EQ(ReadFile(), "[Cargohost]\nHost = b\n");
}

TEST_F(RegistryTest, InjectedWriteFailureIsReported) {
    // The plan fails the first registry write as if the disk were full. The same call made again
    // succeeds, so a failed write leaves nothing behind that blocks the next one.
    zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, 1, 0, ENOSPC);
    ZQPlatformInfo info;
    EXPECT_EQ(info.setNumber("Cargohost", "SILookAheadAsyncIOBlockSizeKB", 256), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOSPC));
    EXPECT_NE(info.setNumber("Cargohost", "SILookAheadAsyncIOBlockSizeKB", 256), 0);
}

TEST_F(RegistryTest, AcknowledgedChangesSurviveAPowerLoss) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setNumber("Cargohost", "Kept", 1), 0);
    ASSERT_NE(info.setNumber("Cargohost", "Gone", 1), 0);
    // The values set before this point are the starting state. The two sets and the delete that
    // follow must each be durable by the time they return, because Cut drops whatever was not
    // synced.
    zqcontrol::fs::PowerLoss::Track(Home());
    ASSERT_NE(info.setNumber("Cargohost", "Kept", 2), 0);
    ASSERT_NE(info.setNumber("Cargohost", "Added", 3), 0);
    ZqRegStatus status;
    ASSERT_TRUE(ZqRegistry::Delete("Cargohost", "Gone", status)) << status.text;
    zqcontrol::fs::PowerLoss::Cut();

    unsigned int v = 0;
    ASSERT_NE(info.getNumber("Cargohost", "Kept", &v), 0);
    EXPECT_EQ(v, 2u);
    ASSERT_NE(info.getNumber("Cargohost", "Added", &v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(info.getNumber("Cargohost", "Gone", &v), 0);
}

int ChildWrites(int value) {
    ZQPlatformInfo info;
    // setNumber returns nonzero on success while an exit status of 0 means success, so the result
    // is turned round.
    return info.setNumber("Cargohost", "FromChild", static_cast<unsigned long>(value)) ? 0 : 1;
}

int ChildReads(int expected) {
    ZQPlatformInfo info;
    unsigned int v = 0;
    return info.getNumber("Cargohost", "FromParent", &v) && v == static_cast<unsigned>(expected)
               ? 0
               : 1;
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setNumber("Cargohost", "FromChild", 1), 0);
    unsigned int v = 0;
    ASSERT_NE(info.getNumber("Cargohost", "FromChild", &v), 0);  // cached here now
    // Waiting for the child before reading makes sure its write is done. The parent must then give
    // 42 and not the 1 it has already read.
    ASSERT_EQ(Wait(Spawn(ChildWrites, 42)), 0);
    ASSERT_NE(info.getNumber("Cargohost", "FromChild", &v), 0);
    EXPECT_EQ(v, 42u);

    ASSERT_NE(info.setNumber("Cargohost", "FromParent", 7), 0);
    EXPECT_EQ(Wait(Spawn(ChildReads, 7)), 0);
}

constexpr int kValuesPerWriter = 40;

int ChildWritesMany(int writer) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
        ZQPlatformInfo info;
        std::string name = "W" + std::to_string(writer) + "_" + std::to_string(i);
        // A set reads the file, changes one value and writes the whole file back. Without a lock
        // around all of that, one writer would undo what another had just added.
        if (!info.setNumber("Race", name.c_str(), static_cast<unsigned long>(i))) return 1;
    }
    return 0;
}

TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNoValue) {
    pid_t a = Spawn(ChildWritesMany, 1);
    pid_t b = Spawn(ChildWritesMany, 2);
    // The parent writes as well while both children run, so three processes compete for the file.
    int parent = ChildWritesMany(3);
    ASSERT_EQ(Wait(a), 0);
    ASSERT_EQ(Wait(b), 0);
    ASSERT_EQ(parent, 0);
    ZQPlatformInfo info;
    // Names hold the writer and the index, as in W2_17, so no value can hide the loss of another;
    // all 3 times 40 must be there.
    for (int w = 1; w <= 3; ++w) {
        for (int i = 0; i < kValuesPerWriter; ++i) {
            std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
            unsigned int v = 999;
            ASSERT_NE(info.getNumber("Race", name.c_str(), &v), 0) << name;
            EXPECT_EQ(v, static_cast<unsigned>(i));
        }
    }
    // The temporary file of a rewrite must not stay behind after the last writer is done.
    EXPECT_EQ(::access(PathIn("registry.ini.tmp").c_str(), F_OK), -1);
}

TEST_F(RegistryTest, CargohostSettingsNeedTheFocus) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setNumber("Cargohost", ZqRegNames::kDMMaxReadRetry, 4), 0);
    // Set as text because setNumber takes an unsigned value; the getter below reads it back as
    // signed.
    ASSERT_NE(info.setString("Cargohost", ZqRegNames::kDMWaitTimeBeforeChunkClose, "-5"), 0);
    ASSERT_NE(info.setString("Cargohost", ZqRegNames::kArdhiverHostName, "server1"), 0);

    ZQPI_Cargohost ch;
    EXPECT_EQ(ch.getDMMaxReadRetry(), 0);  // default until focused
    EXPECT_EQ(ch.getArdhiverHostName(), nullptr);
    // An instance that is not configured is refused, so the object stays without a focus and goes
    // on giving defaults.
    EXPECT_EQ(ch.setFocus("Instance999"), 0);

    ZQPI_Focus focus;
    // With no instance name stored, the focus falls back to the default one.
    EXPECT_STREQ(focus.getFocus(), ZqRegNames::kDefaultInstance);
    ASSERT_NE(ch.setFocus(focus.getFocus()), 0);
    EXPECT_EQ(ch.getDMMaxReadRetry(), 4);
    EXPECT_EQ(ch.getDMWaitTimeBeforeChunkClose(), -5);
    EXPECT_STREQ(ch.getArdhiverHostName(), "server1");
    // Nothing is stored for this setting, so the argument decides what a missing value gives: the
    // built-in default for true, 0 for false.
    EXPECT_EQ(ch.getDMMaxMountRetry(true), ZQPI_Cargohost::kDefaultMaxMountRetry);
    EXPECT_EQ(ch.getDMMaxMountRetry(false), 0);
    EXPECT_FALSE(ch.getDMCloseChunkImmediately());
    EXPECT_FALSE(ch.IsFileMarkCachingDisabled(true));

    zqcontrol::Faults::FailNth(zqcontrol::config::kOpZQPIPlatformBaseSetFocus, 1, 0, EIO);
    EXPECT_EQ(ch.setFocus(focus.getFocus()), 0);
    // A failed setFocus also drops the focus held before, so the stored 4 is no longer given and
    // the default 0 returns.
    EXPECT_EQ(ch.getDMMaxReadRetry(), 0);

    ASSERT_NE(info.setString("", ZqRegNames::kInstance, "Instance002"), 0);
    ZQPI_Focus other;
    EXPECT_STREQ(other.getFocus(), "Instance002");
    EXPECT_NE(ch.setFocus("Instance002"), 0);
}

TEST_F(RegistryTest, HostNames) {
    ZQPlatformInfo info;
    char buf[1024];
    char host[256] = {};
    // The array starts zeroed and its last byte is kept out of the call, so the name ends in a NUL
    // even if it is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // A null client name asks for this machine; with no client name configured, that is the
    // system's host name.
    ASSERT_NE(info.getClientHostName(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, host);
    EXPECT_STREQ(info.getPhysicalMachine(), host);

    ASSERT_NE(info.setString("Cargohost", ZqRegNames::kClientName, "mediaclient"), 0);
    ASSERT_NE(info.setString("Cargohost", ZqRegNames::kHostName, "media.example"), 0);
    ASSERT_NE(info.setString("ClientHosts", "laptop7", "laptop7.example"), 0);
    EXPECT_STREQ(info.getPhysicalMachine(), "mediaclient");
    // The lookup depends on the name: this machine's own client name gives its configured host
    // name, another client is looked up in ClientHosts, and an unknown name comes back unchanged.
    ASSERT_NE(info.getClientHostName("mediaclient", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "media.example");
    ASSERT_NE(info.getClientHostName("laptop7", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "laptop7.example");
    ASSERT_NE(info.getClientHostName("unknown", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "unknown");
    char tiny[4];
    EXPECT_EQ(info.getClientHostName("laptop7", tiny, sizeof tiny), 0);
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ERANGE));

    EXPECT_EQ(info.IsCloudLaptopClient(), 0);
    ASSERT_NE(info.setNumber("Cargohost", ZqRegNames::kCloudLaptopClient, 1), 0);
    EXPECT_EQ(info.IsCloudLaptopClient(), 1);
}

TEST_F(RegistryTest, RegistryKeyReadsAndWritesOneSection) {
    {
        // The constructor's flag chooses how failures are reported: true throws ZqException, false
        // gives a plain false or null.
        ZqRegKey key(true);
        // The second argument says whether the section must already exist. With false a missing
        // section is accepted, and the first setValue creates it.
        key.open("DR", false);
        // A missing value gives null even on a key that throws, so absence is not treated as an
        // error.
        EXPECT_EQ(key.getValue("sDatabaseLocation"), nullptr);
        EXPECT_TRUE(key.setValue("sDatabaseLocation", "/var/dr/db"));
        EXPECT_STREQ(key.getValue("sDatabaseLocation"), "/var/dr/db");
        EXPECT_THROW(key.setValue("bad\nname", "x"), ZqException);
        EXPECT_THROW(key.setValue("sAccessPath", "two\nlines"), ZqException);
    }
    ZQPlatformInfo info;
    std::string v;
    // Read back through ZQPlatformInfo to show that a key is a view of one section in the same
    // file, not a store of its own.
    ASSERT_NE(info.getString("DR", "sDatabaseLocation", v), 0);
    EXPECT_EQ(v, "/var/dr/db");

    ZqRegKey quiet(false);
    EXPECT_FALSE(quiet.open("NoSuchKey", true));
    EXPECT_EQ(quiet.getValue("x"), nullptr);
    ZqRegKey loud(true);
    EXPECT_THROW(loud.open("NoSuchKey", true), ZqException);
}

}  // namespace
