// dmhost backup --pass-phrase-file: the archive file goes to the media encrypted under a key of
// its own that the pass phrase guards; every road reads it back whole with that pass phrase and,
// without it, fails on one line and leaves nothing in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "hostkit/TapeCartridge.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::ArchiveFileOf;
using dmhosttest::Holds;
using dmhosttest::kLabDrive;
using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

constexpr char kEncryptedBarcode[] = "E1";
using dmhosttest::kPassPhrase;
using namespace std::string_literals;
// A line no file of the source holds elsewhere: found on the media, it is plain data.
constexpr char kMarker[] = "PLAIN-TEXT-MARKER-7f3a9c";

// The text in UTF-16, with its byte-order mark or without.
std::string Utf16(std::string const& ascii, bool bigEndian, bool marked) {
    std::string out = marked ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char const c : ascii) out += bigEndian ? "\0"s + c : c + "\0"s;
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether the process has the fifo open for reading, or waits in its open for a writer.
bool ReadsFifo(pid_t pid, fs::path const& fifo) {
    fs::path const proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(proc / "fd", ec))
        if (fs::read_symlink(e.path(), ec) == fifo) return true;
    for (auto const& t : fs::directory_iterator(proc / "task", ec))
        if (zqtest::FileText(t.path() / "wchan") == "wait_for_partner") return true;
    return false;
}

class DmHostEncryptionTest : public dmhosttest::LabHostTest {
protected:
    void SetUp() override {
        LabTestEnv::SetUp();
        AddCartridge(kEncryptedBarcode, 8u << 20, 2u << 20);
        m_src = Dir("tree");
        std::string marked;
        for (int i = 0; i < 200; ++i) marked += std::string(kMarker) + " line " + std::to_string(i) + "\n";
        WriteFile(m_src / "marked.txt", marked);
        WriteFile(m_src / "a/large.bin", hostkit::Noise(1500000, 3));
        WriteFile(m_src / "empty", "");
        WriteFile(Dir("keys/right"), std::string(kPassPhrase) + "\n");
        WriteFile(Dir("keys/wrong"), "correct horse 7\nanother one\n");
        WriteFile(Dir("keys/empty"), "\n\n");
        WriteFile(Dir("keys/blank"), " \t \n");
        WriteFile(Dir("keys/then-blank"), std::string(kPassPhrase) + "\n \t\n");
        WriteFile(Dir("keys/leading"), " " + std::string(kPassPhrase) + "\n");
        WriteFile(Dir("keys/trailing"), std::string(kPassPhrase) + "\t\r\n");
        WriteFile(Dir("keys/marked"), "\xEF\xBB\xBF" + std::string(kPassPhrase) + "\n");
        // As builds that cut a pass phrase at its first NUL byte took it.
        WriteFile(Dir("keys/cut"), "another one\n" + std::string(kPassPhrase) + "\0 and after\r\n"s);
    }

    // The pass-phrase cases every road is tried with: the option's text, and what the line of a
    // refusal says (empty: it succeeds).
    struct Phrase {
        char const* name;
        std::string option;
        std::string says;
        std::string notes = {};  // said beside a success
    };
    std::vector<Phrase> Phrases(int afId) const {
        std::string const encrypted = "Archive file " + std::to_string(afId) + " is encrypted: ";
        return {
            {"right", " --pass-phrase-file " + Dir("keys/right").string(), ""},
            {"cut at its NUL byte", " --pass-phrase-file " + Dir("keys/cut").string(), "",
             "archive file " + std::to_string(afId) + " opened with the part before the NUL byte of a pass phrase of " +
                 Dir("keys/cut").string() + ", as builds before this one took the pass phrase"},
            {"wrong", " --pass-phrase-file " + Dir("keys/wrong").string(),
             encrypted + "no pass phrase in " + Dir("keys/wrong").string() + " opens its key"},
            {"empty", " --pass-phrase-file " + Dir("keys/empty").string(),
             encrypted + Dir("keys/empty").string() + " holds no pass phrase"},
            {"missing file", " --pass-phrase-file " + Dir("keys/gone").string(),
             "Cannot read the pass phrases of " + Dir("keys/gone").string()},
            {"no option", "", encrypted + "its key needs a pass phrase: give it with --pass-phrase-file F"},
        };
    }

    // Each road with each pass-phrase case: the right one gives the tree back byte for byte, any
    // other fails on one line with exit 1 and leaves no file.
    void TryEveryPhrase(std::string const& road, int afId, std::string const& command,
                        std::function<void()> const& before = {}) {
        for (Phrase const& p : Phrases(afId)) {
            SCOPED_TRACE(road + ", " + p.name);
            fs::path const out = Dir("out-" + road + "-" + std::to_string(m_run++));
            if (before) before();
            auto const [status, text] = RunDmhost(command + " --to " + out.string() + p.option);
            if (p.says.empty()) {
                EXPECT_EQ(status, 0) << text;
                EXPECT_EQ(Tree(out / m_src.filename()), Tree(m_src));
                EXPECT_EQ(Holds(text, "opened with the part before the NUL byte"), !p.notes.empty()) << text;
                EXPECT_TRUE(Holds(text, p.notes)) << text;
                continue;
            }
            EXPECT_EQ(status, 1) << text;
            EXPECT_TRUE(Holds(text, "dmhost: error ") && Holds(text, p.says)) << text;
            EXPECT_TRUE(Tree(out).empty()) << text;
        }
    }

    // What no file of the platform home, the cartridge included, may hold in clear.
    std::vector<std::string> Secrets(int afId) const {
        std::unique_ptr<ZqcBlockCipher> cipher;
        dmhost::HostError error;
        dmhost::InPlatformHome home;
        EXPECT_EQ(dmhost::OpenArchiveFileKey(afId, Dir("keys/right").string(), cipher, error), 0) << error.text;
        EXPECT_TRUE(cipher);
        if (!cipher) return {kPassPhrase};
        ZqcBucket const& key = cipher->key();
        std::string const hex = Zqc::bin2hex(key);
        return {kPassPhrase, std::string(reinterpret_cast<char const*>(key.getData()), key.getSize()), hex,
                Lower(hex)};
    }

    // A dmhost run whose pass-phrase file is a fifo, made here; the caller waits for it to read.
    std::unique_ptr<dmhosttest::DmhostChild> OnFifo(std::string const& name, std::vector<std::string> args,
                                                    fs::path const& fifo) const {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        args.insert(args.end(), {"--pass-phrase-file", fifo.string()});
        fs::path const scratch = Dir("child-" + name);
        fs::create_directories(scratch);
        return std::make_unique<dmhosttest::DmhostChild>(scratch, args);
    }

    fs::path m_src;
    int m_run = 0;
};

// Restore and verify through the central server, then dr restore from a catalogue and by file
// marks without it, each with the right, a wrong, an empty, a missing or no pass-phrase file.
// The cartridge holds neither the plain data nor the pass phrase nor the key.
TEST_F(DmHostEncryptionTest, AnEncryptedTapeBackupComesBackOnlyWithItsPassPhraseOnEveryRoad) {
    auto const [bstatus, bout] = RunDmhost(std::string("backup --tape ") + kLabDrive + " --barcode " + kEncryptedBarcode +
                                           " --block-kb 32 --chunk-mb 1 --pass-phrase-file " +
                                           Dir("keys/right").string() + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    std::vector<std::string> const secrets = Secrets(afId);
    std::string const cartridge = zqtest::FileText(tapetest::CartridgePath(kEncryptedBarcode));
    EXPECT_FALSE(Holds(cartridge, kMarker));
    for (size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(Holds(cartridge, secrets[i])) << i;

    std::string const id = " --archive-file " + std::to_string(afId);
    TryEveryPhrase("restore", afId, "restore" + id);
    // Verify writes nothing and takes no --to.
    for (Phrase const& p : Phrases(afId)) {
        SCOPED_TRACE(std::string("verify, ") + p.name);
        auto const [status, text] = RunDmhost("verify" + id + p.option);
        EXPECT_EQ(status, p.says.empty() ? 0 : 1) << text;
        EXPECT_TRUE(Holds(text, p.says.empty() ? p.notes : p.says)) << text;
    }

    fs::remove(centraldb::DatabasePath());
    ASSERT_NO_FATAL_FAILURE(Load(kEncryptedBarcode));
    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
    ASSERT_EQ(cstatus, 0) << cout;
    EXPECT_TRUE(Holds(cout, "closed  yes        yes         dmhost" + std::to_string(afId))) << cout;
    TryEveryPhrase("dr", afId, "dr restore" + id + " --tape " + kLabDrive + db);
    TryEveryPhrase("fm", afId, std::string("dr restore --by-file-marks --tape ") + kLabDrive,
                   [] { ASSERT_NO_FATAL_FAILURE(Load(kEncryptedBarcode)); });

    for (auto const& e : fs::recursive_directory_iterator(Home())) {
        if (!e.is_regular_file() || e.path().parent_path() == Dir("keys")) continue;
        std::string const bytes = zqtest::FileText(e.path());
        for (size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(Holds(bytes, secrets[i])) << e.path() << " " << i;
    }
}

// On a disk volume the same: the chunk holds no plain data, and the tree comes back only with
// the pass phrase.
TEST_F(DmHostEncryptionTest, AnEncryptedDiskBackupComesBackOnlyWithItsPassPhrase) {
    auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("vol").string() + " --pass-phrase-file " +
                                           Dir("keys/right").string() + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    for (auto const& e : fs::recursive_directory_iterator(Dir("vol")))
        if (e.is_regular_file()) {
            EXPECT_FALSE(Holds(zqtest::FileText(e.path()), kMarker)) << e.path();
        }
    TryEveryPhrase("disk", afId, "restore --archive-file " + std::to_string(afId));
}

// A backup takes one pass phrase, from a file it can read, as it would be typed (no blanks or
// byte-order mark around it), and never onto a dedup store: each refusal comes before an
// archive file is made.
TEST_F(DmHostEncryptionTest, ABackupRefusesAPassPhraseFileItCannotTakeBeforeAnArchiveFileIsMade) {
    std::string const tape = std::string("backup --tape ") + kLabDrive + " --barcode " + kEncryptedBarcode + " ";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } const cases[] = {
        {"backup --volume " + Dir("vol").string() + " --dedup --pass-phrase-file " + Dir("keys/right").string(), 2,
         "--dedup takes no --pass-phrase-file"},
        {tape + "--pass-phrase-file " + Dir("keys/empty").string(), 1, Dir("keys/empty").string() + " holds no pass phrase"},
        {tape + "--pass-phrase-file " + Dir("keys/wrong").string(), 1, "holds 2 pass phrases: an encrypted backup takes one"},
        {tape + "--pass-phrase-file " + Dir("keys/blank").string(), 1,
         Dir("keys/blank").string() + " holds no pass phrase"},
        {tape + "--pass-phrase-file " + Dir("keys/leading").string(), 1, "begins or ends with blanks: take them out"},
        {tape + "--pass-phrase-file " + Dir("keys/trailing").string(), 1, "begins or ends with blanks: take them out"},
        {tape + "--pass-phrase-file " + Dir("keys/marked").string(), 1,
         "begins with a byte-order mark: save the file without one"},
        {tape + "--pass-phrase-file " + Dir("keys").string(), 1, Dir("keys").string() + " is a folder"},
        {tape + "--pass-phrase-file " + Dir("keys/gone").string(), 1,
         "Cannot read the pass phrases of " + Dir("keys/gone").string()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [status, out] = RunDmhost(c.args + " " + m_src.string());
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(Holds(out, c.says)) << out;
    }
    // A file whose pass phrase typed anew would be other bytes: the backup names what it found.
    std::string const p = kPassPhrase;
    std::string const lacks = ": take it out (the pass phrase typed anew at a restore would lack it)";
    struct Odd {
        char const* name;
        std::string bytes;
        std::string says;
    } const odd[] = {
        {"utf-16", Utf16(p, false, true), "looks like UTF-16 text (it begins with a UTF-16 byte-order mark)"},
        {"utf-16 crlf", Utf16(p + "\r\n", false, true), "looks like UTF-16 text (it begins with a UTF-16 byte-order mark)"},
        {"utf-16 big-endian", Utf16(p + "\n", true, true), "looks like UTF-16 text (it begins with a UTF-16 byte-order mark)"},
        {"utf-16 unmarked", Utf16(p + "\n", false, false),
         "looks like UTF-16 text (a NUL byte stands beside every other byte): save it as UTF-8"},
        {"nul first", "\0"s + p + "\n", "holds a NUL byte (byte 1 of the file)" + lacks},
        {"nul inside", "Correct\0horse 7\n"s, "holds a NUL byte (byte 8 of the file)" + lacks},
        {"latin-1", "Correct h\xE9rse 7\n", "is not UTF-8 text (as Latin-1 and other 8-bit code pages write it)"},
        {"no-break space", p + "\xC2\xA0\n", "ends with a no-break space (U+00A0)" + lacks},
        {"zero-width space before", "\xE2\x80\x8B" + p + "\n", "begins with a zero-width space (U+200B)" + lacks},
        {"zero-width space after", p + "\xE2\x80\x8B", "ends with a zero-width space (U+200B)" + lacks},
        {"cr cr lf", p + "\r\r\n", "holds a control character (U+000D)" + lacks},
        {"vertical tab", p + "\v\n", "holds a control character (U+000B)" + lacks},
        {"form feed", p + "\f", "holds a control character (U+000C)" + lacks},
    };
    for (Odd const& o : odd) {
        SCOPED_TRACE(o.name);
        fs::path const file = Dir("keys/odd") / o.name;
        WriteFile(file, o.bytes);
        auto const [status, out] = RunDmhost("backup --volume " + Dir("odd-vol").string() + " --pass-phrase-file '" +
                                             file.string() + "' " + m_src.string());
        EXPECT_EQ(status, 1) << out;
        EXPECT_TRUE(Holds(out, "dmhost: error ") && Holds(out, file.string()) && Holds(out, o.says)) << out;
        EXPECT_FALSE(fs::exists(Dir("odd-vol"))) << out;
    }
    // The heading alone.
    auto const [lstatus, list] = RunDmhost("list");
    EXPECT_EQ(lstatus, 0) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;

    // A blank line after the pass phrase is none, and a CR at a line's end is no part of it; UTF-8
    // beyond ASCII, blanks and tabs inside are: the pass phrase typed anew opens the key.
    std::string const accented = "P\xC3\xA2te \xC3\xA0 cr\xC3\xAApes,\t3 \xC5\x93ufs";
    WriteFile(Dir("keys/accented"), accented + "\r\n");
    WriteFile(Dir("keys/accented-anew"), accented);
    struct Everyday {
        char const* file;
        char const* anew;
    } const everyday[] = {{"keys/then-blank", "keys/right"}, {"keys/accented", "keys/accented-anew"}};
    for (Everyday const& e : everyday) {
        SCOPED_TRACE(e.file);
        auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("vol").string() + " --pass-phrase-file " +
                                               Dir(e.file).string() + " " + m_src.string());
        ASSERT_EQ(bstatus, 0) << bout;
        fs::path const out = Dir(std::string("out-") + e.anew);
        auto const [rstatus, rout] = RunDmhost("restore --archive-file " + std::to_string(ArchiveFileOf(bout)) +
                                               " --to " + out.string() + " --pass-phrase-file " + Dir(e.anew).string());
        EXPECT_EQ(rstatus, 0) << rout;
        EXPECT_EQ(Tree(out / m_src.filename()), Tree(m_src));
    }
}

// A pass-phrase file that is a pipe is read as its writer gives it: a written one (the shell's
// <(...)) serves backup and restore, and one nobody writes holds backup, restore and dr restore
// only until Ctrl-C or SIGTERM ends them, before an archive file is made.
TEST_F(DmHostEncryptionTest, APassPhrasePipeIsReadAsWrittenAndOneNobodyWritesGivesWayToAStop) {
    std::string const written = " --pass-phrase-file <(printf '%s\\n' '" + std::string(kPassPhrase) + "')";
    auto const inBash = [](std::string const& args) {
        return dmhosttest::RunCommand("bash -c \"" + std::string(DMHOST_BINARY) + " " + args + "\"");
    };
    auto const [bstatus, bout] = inBash("backup --volume " + Dir("vol").string() + written + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    auto const [rstatus, rout] =
        inBash("restore --archive-file " + std::to_string(afId) + " --to " + Dir("out").string() + written);
    ASSERT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / m_src.filename()), Tree(m_src));

    struct Road {
        char const* name;
        std::vector<std::string> args;
        int signal;
    } const roads[] = {
        {"backup", {"backup", "--volume", Dir("vol").string(), m_src.string()}, SIGINT},
        {"restore", {"restore", "--archive-file", std::to_string(afId), "--to", Dir("out-restore").string()}, SIGTERM},
        {"dr restore",
         {"dr", "restore", "--archive-file", std::to_string(afId), "--db", Dir("cat").string(), "--to",
          Dir("out-dr").string()},
         SIGINT},
    };
    for (Road const& road : roads) {
        SCOPED_TRACE(road.name);
        fs::path const fifo = Dir(std::string("fifo-") + road.name);
        auto const run = OnFifo(road.name, road.args, fifo);
        dmhosttest::DmhostChild& child = *run;
        ASSERT_TRUE(child.Until([&] { return ReadsFifo(child.Pid(), fifo); }, 60)) << child.Err();
        child.Signal(road.signal);
        EXPECT_EQ(child.Wait(60), 128 + road.signal) << "still reading the fifo after the signal";
        std::string const stopped = "Reading the pass phrases of " + fifo.string() + " stopped by SIG";
        EXPECT_TRUE(Holds(child.Err(), stopped + ::sigabbrev_np(road.signal))) << child.Err();
        EXPECT_TRUE(Tree(Dir(std::string("out-") + road.name)).empty());
    }
    auto const [lstatus, list] = RunDmhost("list");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
}

// Ctrl-C or SIGTERM ends the trying of a file of pass phrases at once, on restore, verify and dr
// restore, with the stop line: the file holds far more wrong ones than the bound lets be tried.
// dr restore --ask reads its answers from the standard input, so a pass-phrase file that is it,
// however named, is refused before anything is read; without --ask it serves.
TEST_F(DmHostEncryptionTest, AStopEndsTheTryingOfPassPhrasesAndAskKeepsTheStandardInput) {
    auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("vol").string() + " --pass-phrase-file " +
                                           Dir("keys/right").string() + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    std::string const id = std::to_string(afId);
    auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + (Dir("vol") / "V_1").string() + " --db " +
                                           Dir("cat").string());
    ASSERT_EQ(cstatus, 0) << cout;

    std::string many;
    for (int i = 0; many.size() < 40000; ++i) many += "wrong " + std::to_string(i) + "\n";
    struct Road {
        char const* name;
        std::vector<std::string> args;
        int signal;
    } const roads[] = {
        {"restore", {"restore", "--archive-file", id, "--to", Dir("out-restore").string()}, SIGINT},
        {"verify", {"verify", "--archive-file", id}, SIGTERM},
        {"dr restore", {"dr", "restore", "--archive-file", id, "--db", Dir("cat").string(), "--to", Dir("out-dr").string()},
         SIGINT},
    };
    for (Road const& road : roads) {
        SCOPED_TRACE(road.name);
        // Written through a fifo: once the child has read it to its end and closed it, it tries.
        fs::path const fifo = Dir(std::string("many-") + road.name);
        auto const run = OnFifo(road.name, road.args, fifo);
        dmhosttest::DmhostChild& child = *run;
        ASSERT_TRUE(child.Until([&] { return ReadsFifo(child.Pid(), fifo); }, 60)) << child.Err();
        int const fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, many.data(), many.size()), static_cast<ssize_t>(many.size()));
        ::close(fd);
        ASSERT_TRUE(child.Until([&] { return !ReadsFifo(child.Pid(), fifo); }, 60)) << child.Err();
        child.Signal(road.signal);
        EXPECT_EQ(child.Wait(60), 128 + road.signal) << "still trying pass phrases 60 s after the signal";
        std::string const said = child.Out() + child.Err();
        EXPECT_TRUE(Holds(said, "dmhost: Trying the pass phrases of " + fifo.string() + " stopped by SIG" +
                                    ::sigabbrev_np(road.signal)))
            << said;
        EXPECT_FALSE(Holds(said, "opens its key") || Holds(said, "Data cannot be recovered")) << said;
        EXPECT_TRUE(Tree(Dir(std::string("out-") + road.name)).empty());
    }

    std::string const dr = std::string(DMHOST_BINARY) + " dr restore --archive-file " + id + " --db " +
                           Dir("cat").string() + " --pass-phrase-file ";
    std::string const right = Dir("keys/right").string();
    struct Input {
        char const* name;
        std::string line;
        bool refused;
    } const inputs[] = {
        {"--ask, /dev/stdin, a file", dr + "/dev/stdin --ask --to " + Dir("out-ask-1").string() + " < " + right, true},
        {"--ask, /proc/self/fd/0, a pipe",
         "cat " + right + " | " + dr + "/proc/self/fd/0 --ask --to " + Dir("out-ask-2").string(), true},
        {"no --ask, /dev/stdin", dr + "/dev/stdin --to " + Dir("out-ask-3").string() + " < " + right, false},
    };
    for (Input const& in : inputs) {
        SCOPED_TRACE(in.name);
        auto const [status, out] = dmhosttest::RunCommand(in.line);
        fs::path const to = Dir(std::string("out-ask-") + std::to_string(&in - inputs + 1));
        if (in.refused) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_TRUE(Holds(out, "is the standard input, from which --ask reads the answers: give the pass phrases "
                                   "in a file of their own"))
                << out;
            EXPECT_TRUE(Tree(to).empty()) << out;
        } else {
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(Tree(to / m_src.filename()), Tree(m_src));
        }
    }
}

}  // namespace
