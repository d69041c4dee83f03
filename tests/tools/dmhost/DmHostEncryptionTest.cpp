// dmhost backup --pass-phrase-file: the archive file goes to the media encrypted under a key of
// its own that the pass phrase guards; every road reads it back whole with that pass phrase and,
// without it, fails on one line and leaves nothing in place.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
// A line no file of the source holds elsewhere: found on the media, it is plain data.
constexpr char kMarker[] = "PLAIN-TEXT-MARKER-7f3a9c";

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
    }

    // The pass-phrase cases every road is tried with: the option's text, and what the line of a
    // refusal says (empty: it succeeds).
    struct Phrase {
        char const* name;
        std::string option;
        std::string says;
    };
    std::vector<Phrase> Phrases(int afId) const {
        std::string const encrypted = "Archive file " + std::to_string(afId) + " is encrypted: ";
        return {
            {"right", " --pass-phrase-file " + Dir("keys/right").string(), ""},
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
        if (!p.says.empty()) {
            EXPECT_TRUE(Holds(text, p.says)) << text;
        }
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
    // The heading alone.
    auto const [lstatus, list] = RunDmhost("list");
    EXPECT_EQ(lstatus, 0) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;

    // A blank line after the pass phrase is none; the pass phrase typed anew opens the key.
    auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("vol").string() + " --pass-phrase-file " +
                                           Dir("keys/then-blank").string() + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    auto const [rstatus, rout] = RunDmhost("restore --archive-file " + std::to_string(ArchiveFileOf(bout)) + " --to " +
                                           Dir("out").string() + " --pass-phrase-file " + Dir("keys/right").string());
    EXPECT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / m_src.filename()), Tree(m_src));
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
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = road.args;
        args.insert(args.end(), {"--pass-phrase-file", fifo.string()});
        fs::path const scratch = Dir(std::string("child-") + road.name);
        fs::create_directories(scratch);
        dmhosttest::DmhostChild child(scratch, args);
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

}  // namespace
