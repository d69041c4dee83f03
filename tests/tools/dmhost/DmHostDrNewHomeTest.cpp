// dmhost dr restore of encrypted archive files on a new platform home: a cartridge or volume
// brought over from a home that lost its disk restores whole with the pass phrase alone, as on
// the home that wrote it; a key that stays shut is named with its cause and no prompt is shown;
// a record found in clear inside an encrypted archive file is refused as damage on every road.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <string>

#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostKeys.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::ArchiveFileOf;
using dmhosttest::Holds;
using dmhosttest::kLabDrive;
using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

constexpr char kNewHomeBarcode[] = "N1";
using dmhosttest::kPassPhrase;
// What a new home, which holds no key-wrap secret, says to a wrong pass phrase: that first, then
// what older texts need besides.
constexpr char kShutCause[] =
    "no pass phrase in %F opens its key: the pass phrase is wrong: it does not open the key texts (texts written "
    "before pass phrases alone opened them also need the key-wrap secret of the home that wrote them, and this "
    "home holds none)";

class DmHostDrNewHomeTest : public dmhosttest::LabHostTest {
protected:
    void SetUp() override {
        LabTestEnv::SetUp();
        m_src = Source("tree", 11, 600000);
        WriteFile(Dir("keys/right"), std::string(kPassPhrase) + "\n");
        WriteFile(Dir("keys/wrong"), "correct horse 7\n");
    }

    std::string Phrases(char const* which) const { return " --pass-phrase-file " + Dir("keys").string() + "/" + which; }

    // dmhost on the new home, which holds nothing of the first one but what was copied in.
    std::pair<int, std::string> OnNewHome(std::string const& args) const {
        return RunDmhost(args, "ZQ_PLATFORM_HOME=" + Dir("new").string());
    }

    // The operator puts the cartridge into the new home's drive.
    void LoadOnNewHome() const {
        ::setenv("ZQ_TAPE_LAB", (Dir("new") / "tapelab").c_str(), 1);
        Load(kNewHomeBarcode);
        ::unsetenv("ZQ_TAPE_LAB");
    }

    // A right pass phrase gives the tree back; a wrong one fails naming why the key texts stay
    // shut, asks for nothing and puts nothing in place.
    void RestoresWithThePassPhraseAlone(std::string const& command, std::function<void()> const& before = {}) {
        if (before) before();
        auto const [status, out] = OnNewHome(command + " --to " + Dir("out-right").string() + Phrases("right"));
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(Tree(Dir("out-right") / m_src.filename()), Tree(m_src));
        if (before) before();
        auto const [wstatus, wout] = OnNewHome(command + " --to " + Dir("out-wrong").string() + Phrases("wrong"));
        EXPECT_EQ(wstatus, 1) << wout;
        std::string cause = kShutCause;
        cause.replace(cause.find("%F"), 2, Dir("keys/wrong").string());
        EXPECT_TRUE(Holds(wout, cause)) << wout;
        EXPECT_FALSE(Holds(wout, "Enter Pass Phrase")) << wout;
        EXPECT_TRUE(Tree(Dir("out-wrong")).empty()) << wout;
        fs::remove_all(Dir("out-right"));
        fs::remove_all(Dir("out-wrong"));
    }

    fs::path m_src;
};

// An encrypted cartridge: dr restore by file marks and from a catalogue on the writing home,
// then on a new home that holds only the lab, with the pass phrase alone.
TEST_F(DmHostDrNewHomeTest, AnEncryptedCartridgeRestoresOnANewHomeWithThePassPhraseAlone) {
    AddCartridge(kNewHomeBarcode, 8u << 20, 2u << 20);
    auto const [bstatus, bout] = RunDmhost(std::string("backup --tape ") + kLabDrive + " --barcode " + kNewHomeBarcode +
                                           " --block-kb 32 --chunk-mb 1" + Phrases("right") + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    auto const [lstatus, list] = RunDmhost("list");
    EXPECT_TRUE(Holds(list, " encrypted ") && Holds(list, " yes ")) << list;

    // The everyday case, on the home that wrote it.
    ASSERT_NO_FATAL_FAILURE(Load(kNewHomeBarcode));
    auto const [sstatus, sout] = RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive + " --to " +
                                           Dir("out-same").string() + Phrases("right"));
    ASSERT_EQ(sstatus, 0) << sout;
    EXPECT_EQ(Tree(Dir("out-same") / m_src.filename()), Tree(m_src));

    fs::create_directories(Dir("new"));
    fs::copy(Dir("tapelab"), Dir("new") / "tapelab", fs::copy_options::recursive);
    RestoresWithThePassPhraseAlone(std::string("dr restore --by-file-marks --tape ") + kLabDrive,
                                   [this] { ASSERT_NO_FATAL_FAILURE(LoadOnNewHome()); });
    LoadOnNewHome();
    std::string const db = " --db " + Dir("new/cat").string();
    auto const [cstatus, cout] = OnNewHome(std::string("dr catalog --tape ") + kLabDrive + db);
    ASSERT_EQ(cstatus, 0) << cout;
    RestoresWithThePassPhraseAlone("dr restore --archive-file " + std::to_string(afId) + " --tape " + kLabDrive + db,
                                   [this] { ASSERT_NO_FATAL_FAILURE(LoadOnNewHome()); });
}

// An encrypted disk volume: restore on the writing home, then the volume folder brought to a
// new home, catalogued and restored there with the pass phrase alone.
TEST_F(DmHostDrNewHomeTest, AnEncryptedVolumeRestoresOnANewHomeWithThePassPhraseAlone) {
    auto const [bstatus, bout] =
        RunDmhost("backup --volume " + Dir("vol").string() + Phrases("right") + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    ASSERT_GT(afId, 0) << bout;
    auto const [rstatus, rout] = RunDmhost("restore --archive-file " + std::to_string(afId) + " --to " +
                                           Dir("out-same").string() + Phrases("right"));
    ASSERT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out-same") / m_src.filename()), Tree(m_src));

    fs::create_directories(Dir("new"));
    fs::copy(Dir("vol"), Dir("new/vol"), fs::copy_options::recursive);
    fs::path volumeFolder;
    for (auto const& e : fs::directory_iterator(Dir("new/vol"))) volumeFolder = e.path();
    std::string const db = " --db " + Dir("new/cat").string();
    auto const [cstatus, cout] = OnNewHome("dr catalog --volume " + volumeFolder.string() + db);
    ASSERT_EQ(cstatus, 0) << cout;
    RestoresWithThePassPhraseAlone("dr restore --archive-file " + std::to_string(afId) + db);
}

// A data record of an encrypted archive file put in clear under a recomputed CRC: restore and
// dr restore refuse it as damage and put nothing of it in place; before the change both restore.
TEST_F(DmHostDrNewHomeTest, ARecordInClearInsideAnEncryptedArchiveFileIsRefused) {
    auto const [bstatus, bout] =
        RunDmhost("backup --volume " + Dir("vol").string() + Phrases("right") + " " + m_src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    int const afId = ArchiveFileOf(bout);
    std::string const restore = "restore --archive-file " + std::to_string(afId) + Phrases("right") + " --to ";
    fs::path volumeFolder;
    for (auto const& e : fs::directory_iterator(Dir("vol"))) volumeFolder = e.path();
    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + volumeFolder.string() + db);
    ASSERT_EQ(cstatus, 0) << cout;
    std::string const drRestore = "dr restore --archive-file " + std::to_string(afId) + db + Phrases("right") + " --to ";
    for (std::string const& road : {restore, drRestore}) {
        auto const [status, out] = RunDmhost(road + Dir("out-before").string());
        EXPECT_EQ(status, 0) << out;
        fs::remove_all(Dir("out-before"));
    }

    // The first encrypted data record of the volume's files, its data replaced by clear text.
    bool patched = false;
    for (auto const& e : fs::recursive_directory_iterator(Dir("vol"))) {
        if (patched || !e.is_regular_file()) continue;
        std::string bytes = zqtest::FileText(e.path());
        for (size_t at = bytes.find("TAGHD01"); !patched && at != std::string::npos; at = bytes.find("TAGHD01", at + 1)) {
            if (at + kTagHeaderSize > bytes.size()) break;
            auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + at);
            uint32_t const length = TagDataLengthNBO(h);
            if (zqbe::FromBE(h->buf_type) != PL_DATA || (zqbe::FromBE(h->enc_word) >> 16) == 0 || length < 16 ||
                at + kTagHeaderSize + length > bytes.size())
                continue;
            h->enc_word = 0;
            std::memset(bytes.data() + at + kTagHeaderSize, 'P', length);
            ASSERT_EQ(CalcAndStoreCrc32(h), 0);
            WriteFile(e.path(), bytes);
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    for (std::string const& road : {restore, drRestore}) {
        SCOPED_TRACE(road);
        auto const [status, out] = RunDmhost(road + Dir("out").string());
        EXPECT_EQ(status, 1) << out;
        EXPECT_TRUE(Holds(out, dmhost::ClearRecordRefusal(static_cast<uint32_t>(afId)))) << out;
        for (auto const& [name, sum] : Tree(Dir("out"))) {
            auto const whole = Tree(m_src);
            auto const it = whole.find(fs::path(name).lexically_relative(m_src.filename()).generic_string());
            EXPECT_TRUE(it != whole.end() && it->second == sum) << name;
        }
        fs::remove_all(Dir("out"));
    }
}

// The pass-phrase file is read no further than its bound; the usage names the option for a
// restore by file marks.
TEST_F(DmHostDrNewHomeTest, APassPhraseFileOverItsBoundIsRefusedUnread) {
    WriteFile(Dir("keys/long"), std::string(dmhost::kMaxPassPhraseFileBytes, 'x') + "\n");
    WriteFile(Dir("keys/edge"), std::string(dmhost::kMaxPassPhraseFileBytes - 1, 'x') + "\n");
    dmhost::HostError error;
    std::list<std::string> phrases;
    EXPECT_EQ(dmhost::ReadPassPhraseFile(Dir("keys/edge").string(), phrases, error), 0) << error.text;
    EXPECT_EQ(phrases.size(), 1u);
    EXPECT_NE(dmhost::ReadPassPhraseFile(Dir("keys/long").string(), phrases, error), 0);
    EXPECT_TRUE(Holds(error.text, "is longer than 64 KiB")) << error.text;
    auto const [status, out] = RunDmhost("backup --volume " + Dir("vol").string() + Phrases("long") + " " + m_src.string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Holds(out, "is longer than 64 KiB")) << out;
    auto const [hstatus, help] = RunDmhost("--help");
    EXPECT_TRUE(Holds(help, "dr restore --by-file-marks --tape DRIVE --to DIR [--db DIR] [--pass-phrase-file F]"))
        << help;
}

}  // namespace
