// dmhost dr catalog and dr restore --by-file-marks on a cartridge cut short, or holding a backup
// that stopped before its end with later backups behind it: what was read is catalogued or
// restored, and what the cartridge holds only part of is named, never passed for a blank medium.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::kLabDrive;
using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

class DmHostDrCutTest : public dmhosttest::LabHostTest {
protected:
    static void AddCartridge(std::string const& barcode) { LabHostTest::AddCartridge(barcode, 16u << 20, 1u << 20); }

    // The cartridge in the drive, rewound, with the central database gone.
    static void Reload(std::string const& barcode) {
        fs::remove(centraldb::DatabasePath());
        Load(barcode);
    }

    // The archive file whose chunk data tape file holds the record; 0 when none does. Each
    // backup here is one chunk, its archive file numbered by its order on the cartridge.
    static int ArchiveFileAt(tapetest::Cartridge const& tape, uint64_t record) {
        std::vector<size_t> const chunks = ChunkFiles(tape);
        for (size_t i = 0; i < chunks.size(); ++i) {
            auto const& blocks = tape.files[chunks[i]].blocks;
            if (record >= blocks.front().record && record <= blocks.back().record + 1) return static_cast<int>(i + 1);
        }
        return 0;
    }

    std::pair<int, std::string> Catalog(std::string const& db, std::string const& range = "") const {
        return RunDmhost(std::string("dr catalog --tape ") + kLabDrive + " --db " + Dir(db).string() + range);
    }
    std::pair<int, std::string> ByFileMarks(std::string const& to) const {
        return RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive + " --to " + Dir(to).string());
    }
};

// Two backups on a cartridge cut at a fifth, three fifths and nine tenths of its records, and
// just before the file mark behind the first backup's data: the catalogue holds what was read
// whole and names the chunk the cartridge ends inside as cut; the restore by file marks puts
// back what the cartridge holds whole and leaves the cut file out. Both exit 3.
TEST_F(DmHostDrCutTest, ACutCartridgeIsCataloguedAndRestoredAsFarAsItGoesAndTheCutIsNamed) {
    struct Case {
        char const* name;
        int percent;  // of the cartridge's records kept; 0: up to the first backup's data file mark
    } const cases[] = {
        {"cut at 20 %", 20},
        {"cut at 60 %", 60},
        {"cut at 90 %", 90},
        {"cut just before a file mark", 0},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "C" + std::to_string(++n);
        AddCartridge(barcode);
        fs::path const first = Source("first" + barcode, 1, 1500000);
        fs::path const second = Source("second" + barcode, 5, 800000);
        ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, first, 4), 1);
        ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, second, 4), 2);
        tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
        std::vector<size_t> const chunks = ChunkFiles(tape);
        ASSERT_EQ(chunks.size(), 2u);
        uint64_t const records = tape.files.back().blocks.back().record + (tape.files.back().markAfter ? 2 : 1);
        uint64_t const cut =
            c.percent != 0 ? records * static_cast<uint64_t>(c.percent) / 100 : tape.files[chunks[0]].blocks.back().record + 1;
        int const af = ArchiveFileAt(tape, cut);
        ASSERT_NE(af, 0) << "the cut must fall inside a chunk's data";
        ASSERT_NO_FATAL_FAILURE(ReplaceRecords(barcode, cut, records));
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));

        std::string const cutLine =
            "left out chunk 1 of archive file " + std::to_string(af) + ", from file mark " +
            std::to_string(chunks[static_cast<size_t>(af - 1)] + 1) + ": cartridge " + barcode +
            " ends inside it, before its chunk map (the cartridge cut inside it, or its backup stopped or killed)";
        auto const [cstatus, cout] = Catalog("cat" + barcode);
        EXPECT_EQ(cstatus, 3) << cout;
        EXPECT_EQ(cout.find("holds no archive file"), std::string::npos) << cout;
        EXPECT_NE(cout.find("dmhost: " + cutLine + "\n"), std::string::npos) << cout;
        if (af == 2) {
            EXPECT_NE(cout.find("1          closed  yes"), std::string::npos) << cout;
        } else {
            EXPECT_EQ(cout.find("state"), std::string::npos) << cout;
            // Nothing catalogued: of what the run made only its log stays.
            std::vector<std::string> left;
            for (auto const& e : fs::directory_iterator(Dir("cat" + barcode))) left.push_back(e.path().filename());
            EXPECT_EQ(left, std::vector<std::string>{"DrRestore.log"});
        }

        ASSERT_NO_FATAL_FAILURE(Reload(barcode));
        auto const [rstatus, rout] = ByFileMarks("out" + barcode);
        EXPECT_EQ(rstatus, 3) << rout;
        EXPECT_NE(rout.find("dmhost: left out "), std::string::npos) << rout;
        EXPECT_NE(rout.find("archive file " + std::to_string(af) + " (tape file " +
                            std::to_string(chunks[static_cast<size_t>(af - 1)]) + ")"),
                  std::string::npos)
            << rout;
        EXPECT_NE(rout.find("ends inside"), std::string::npos) << rout;
        EXPECT_EQ(rout.find("the log says why"), std::string::npos) << rout;
        if (af == 2) {
            EXPECT_EQ(Tree(Dir("out" + barcode) / first.filename()), Tree(first));
        }
        // What is put in place of the cut archive file is whole; the file it ends inside is not.
        fs::path const src = af == 1 ? first : second;
        auto const whole = Tree(src);
        auto const back = Tree(Dir("out" + barcode) / src.filename());
        EXPECT_LT(back.size(), whole.size());
        for (auto const& [name, bytes] : back) {
            auto const it = whole.find(name);
            EXPECT_TRUE(it != whole.end() && it->second == bytes) << name << " is not what was backed up";
        }
    }
}

// A backup that stopped after its first chunk, with two later backups written behind it on the
// same cartridge: the catalogue and the list say it stops unfinished there, where the nearer
// one follows it, not that its end lies on another cartridge; the restore by file marks says
// the same of its last file.
TEST_F(DmHostDrCutTest, ABackupThatStoppedWithALaterOneBehindItIsSaidToStopOnTheCartridge) {
    std::string const barcode = "K1";
    AddCartridge(barcode);
    fs::path const first = Source("first", 1, 1500000);
    fs::path const second = Source("second", 5, 300000);
    fs::path const third = Source("third", 9, 200000);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, first, 1), 1);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, second, 4), 2);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, third, 4), 3);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
    std::vector<size_t> const chunks = ChunkFiles(tape);
    ASSERT_EQ(chunks.size(), 4u);
    // The first backup's second chunk and its chunk map never written: it stopped there.
    auto const& data = tape.files[chunks[1]];
    auto const& map = tape.files[chunks[1] + 1];
    ASSERT_NO_FATAL_FAILURE(ReplaceRecords(barcode, data.blocks.front().record, map.blocks.back().record + 2));
    ASSERT_NO_FATAL_FAILURE(Reload(barcode));

    std::string const says = "archive file 1 is not wholly catalogued: its end is missing after chunk 1 (on " + barcode +
                             "): it stops unfinished on cartridge " + barcode + ", where archive file 2 follows it";
    auto const [cstatus, cout] = Catalog("cat");
    EXPECT_EQ(cstatus, 0) << cout;
    EXPECT_NE(cout.find(says), std::string::npos) << cout;
    EXPECT_EQ(cout.find("that follows " + barcode), std::string::npos) << cout;
    auto const [lstatus, lout] = RunDmhost("dr list --db " + Dir("cat").string());
    EXPECT_EQ(lstatus, 0) << lout;
    EXPECT_NE(lout.find(says), std::string::npos) << lout;

    ASSERT_NO_FATAL_FAILURE(Reload(barcode));
    auto const [rstatus, rout] = ByFileMarks("out");
    EXPECT_EQ(rstatus, 3) << rout;
    EXPECT_NE(rout.find("archive file 1 stops unfinished on this cartridge, where archive file 2 follows it"),
              std::string::npos)
        << rout;
    EXPECT_EQ(rout.find("goes on past the end of this cartridge"), std::string::npos) << rout;
    EXPECT_EQ(Tree(Dir("out") / second.filename()), Tree(second));
    EXPECT_EQ(Tree(Dir("out") / third.filename()), Tree(third));
}

// A cartridge catalogued with three backups, then put back to its copy from before the third:
// the restore of the third says the cartridge holds fewer file marks than the catalogue
// recorded on it, as the plain restore says; the second still restores whole.
TEST_F(DmHostDrCutTest, ACartridgePutBackToAnOlderCopyIsSaidToEndEarly) {
    std::string const barcode = "O1";
    AddCartridge(barcode);
    std::vector<fs::path> sources;
    for (int i = 1; i <= 3; ++i) {
        sources.push_back(Source("src" + std::to_string(i), static_cast<uint64_t>(i), 200000));
        if (i == 3) fs::copy_file(tapetest::CartridgePath(barcode), Dir("older.zqtape"));
        ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, sources.back()), i);
    }
    ASSERT_NO_FATAL_FAILURE(Reload(barcode));
    auto const [cstatus, cout] = Catalog("cat");
    ASSERT_EQ(cstatus, 0) << cout;
    fs::copy_file(Dir("older.zqtape"), tapetest::CartridgePath(barcode), fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(Reload(barcode));
    auto const restore = [&](int af) {
        return RunDmhost("dr restore --archive-file " + std::to_string(af) + " --tape " + kLabDrive + " --db " +
                         Dir("cat").string() + " --to " + Dir("out" + std::to_string(af)).string());
    };
    auto const [status, out] = restore(3);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Reading archive file 3: Cartridge O1 holds 5 file marks where 7 were recorded: it ends "
                       "early, cut at a file mark or put back to an older copy\n"),
              std::string::npos)
        << out;
    auto const [wstatus, wout] = restore(2);
    EXPECT_EQ(wstatus, 0) << wout;
    EXPECT_EQ(Tree(Dir("out2") / sources[1].filename()), Tree(sources[1]));
}

// A catalogue of part of a cartridge points at the rest of that cartridge, not at another one,
// and so do the list and the restore run on it later (the catalogue keeps what each pass read),
// also for a pass that began on a chunk's map or ended before one; a chunk missing between two
// catalogued cartridges is named as lying between them.
TEST_F(DmHostDrCutTest, TheHintsPointWhereTheRestLies) {
    std::string const barcode = "R1";
    AddCartridge(barcode);
    fs::path const src = Source("src", 1, 1500000);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, src, 1), 1);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, Source("small", 3, 20000), 1), 2);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
    std::vector<size_t> const chunks = ChunkFiles(tape);
    ASSERT_EQ(chunks.size(), 3u);
    // Tape file N stands at file mark N + 1; a chunk's map is the tape file behind its data.
    std::string const firstData = std::to_string(chunks[0] + 1);
    std::string const firstMap = std::to_string(chunks[0] + 2);
    std::string const secondData = std::to_string(chunks[1] + 1);
    std::string const secondMap = std::to_string(chunks[1] + 2);
    std::string const afterFirstMap = std::to_string(chunks[0] + 3);
    std::string const thirdData = std::to_string(chunks[2] + 1);
    std::string const thirdMap = std::to_string(chunks[2] + 2);
    auto const mapUnread = [&](int af, std::string const& data, std::string const& map) {
        return "archive file " + std::to_string(af) + " is not wholly catalogued: a pass read chunk 1 of it, at file mark " +
               data + " of cartridge R1, and stopped before its chunk map; catalogue the rest of cartridge R1, from "
               "file mark " + map;
    };
    struct Case {
        std::string range;
        std::string says;
        std::string kept;  // the pass as the catalogue's folder keeps it
        int af = 1;  // the archive file the line is about
        bool holdsNone = false;  // the catalogue holds no archive file: none to export
    } const cases[] = {
        {" --end-fm " + firstMap,
         "its end is missing after chunk 1 (on R1); catalogue the rest of cartridge R1, from file mark " +
             afterFirstMap,
         "2 " + afterFirstMap + " 0 0 0 R1\n"},
        {" --start-fm " + secondData,
         "chunk 1 of 2 missing; catalogue the start of cartridge R1, before file mark " + secondData,
         secondData + " 0 0 0 0 R1\n"},
        // Begun on the second chunk's map: it read that chunk, not what lies before its data.
        {" --start-fm " + secondMap + " --end-fm " + secondMap,
         "chunk 1 of 2 missing; catalogue the start of cartridge R1, before file mark " + secondMap,
         secondMap + " " + thirdData + " 0 0 0 R1\n"},
        // Ended on a chunk's data: its archive file is named, though the catalogue holds none of it.
        {" --end-fm " + firstData, mapUnread(1, firstData, firstMap), "2 " + firstMap + " 1 1 " + firstData + " R1\n", 1,
         true},
        {" --end-fm " + thirdData, mapUnread(2, thirdData, thirdMap), "2 " + thirdMap + " 2 1 " + thirdData + " R1\n",
         2},
        {" --start-fm 4 --end-fm 2", "--end-fm 2 comes before --start-fm 4: the range holds no file mark", ""},
        {" --end-fm 1", "--end-fm 1 comes before file mark 2, the first past the label", ""},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.range);
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));
        std::string const cat = "cat" + std::to_string(++n);
        auto const [status, out] = Catalog(cat, c.range);
        bool const usage = c.says.starts_with("--end-fm");
        EXPECT_EQ(status, usage ? 2 : 0) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("holds no archive file"), std::string::npos) << out;
        if (usage) continue;
        EXPECT_EQ(zqtest::FileText(Dir(cat) / "DrCatalogPasses"), c.kept);
        auto const [lstatus, lout] = RunDmhost("dr list --db " + Dir(cat).string());
        EXPECT_NE(lout.find(c.says), std::string::npos) << lout;
        auto const [rstatus, rout] =
            RunDmhost("dr restore --archive-file " + std::to_string(c.af) + " --tape " + std::string(kLabDrive) +
                      " --db " + Dir(cat).string() + " --to " + Dir("out" + cat).string());
        EXPECT_EQ(rstatus, 1) << rout;
        EXPECT_NE(rout.find(c.says), std::string::npos) << rout;
        if (c.holdsNone) {
            auto const [xstatus, xout] =
                RunDmhost("dr export --db " + Dir(cat).string() + " --to " + Dir("capture" + cat).string());
            EXPECT_EQ(xstatus, 1) << xout;
            EXPECT_NE(xout.find("holds no archive file to export"), std::string::npos) << xout;
        }
    }
    // The rest read by a second pass into the first catalogue: it holds the archive file whole.
    ASSERT_NO_FATAL_FAILURE(Reload(barcode));
    auto const [rest, restOut] = Catalog("cat1", " --start-fm " + afterFirstMap);
    EXPECT_EQ(rest, 0) << restOut;
    EXPECT_NE(restOut.find("1          closed  yes"), std::string::npos) << restOut;
    // A backup over three cartridges or more, the second one not catalogued.
    std::vector<std::string> const span{"S1", "S2", "S3", "S4"};
    for (auto const& b : span) LabHostTest::AddCartridge(b, 1u << 20, 256u << 10);
    int const spanning = LabHostTest::BackUpToTape(span, Source("span", 7, 1900000));
    ASSERT_GT(spanning, 0);
    for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(ChunkFiles(tapetest::ReadCartridge(span[i])).empty()) << span[i];
    for (auto const& b : {span[0], span[2]}) {
        ASSERT_NO_FATAL_FAILURE(Reload(b));
        auto const [status, out] = Catalog("span");
        EXPECT_EQ(status, 0) << out;
    }
    auto const [lstatus, lout] = RunDmhost("dr list --db " + Dir("span").string());
    EXPECT_NE(lout.find("missing; catalogue the media between cartridge S1 and cartridge S3"), std::string::npos)
        << lout;
    // The second cartridge cut inside a chunk of the backup and catalogued: the line names the
    // cut, not the media between its neighbours.
    std::vector<std::string> const cutSpan{"T1", "T2", "T3"};
    for (auto const& b : cutSpan) LabHostTest::AddCartridge(b, 1u << 20, 256u << 10);
    int const cutSpanning = LabHostTest::BackUpToTape(cutSpan, Source("cutspan", 9, 1900000));
    ASSERT_GT(cutSpanning, 0);
    tapetest::Cartridge const middle = tapetest::ReadCartridge(cutSpan[1]);
    std::vector<size_t> const middleChunks = ChunkFiles(middle);
    ASSERT_FALSE(middleChunks.empty());
    auto const& cutData = middle.files[middleChunks.front()].blocks;
    uint64_t const middleRecords = middle.files.back().blocks.back().record + (middle.files.back().markAfter ? 2 : 1);
    ASSERT_NO_FATAL_FAILURE(ReplaceRecords(cutSpan[1], cutData[cutData.size() / 2].record, middleRecords));
    for (auto const& b : cutSpan) {
        ASSERT_NO_FATAL_FAILURE(Reload(b));
        auto const [status, out] = Catalog("cutspan");
        EXPECT_EQ(status, b == cutSpan[1] ? 3 : 0) << out;
    }
    auto const [cstatus, cout] = RunDmhost("dr list --db " + Dir("cutspan").string());
    EXPECT_NE(cout.find(" missing: cartridge T2 ends inside chunk "), std::string::npos) << cout;
    EXPECT_EQ(cout.find("between"), std::string::npos) << cout;
    // The rest catalogued, the cartridge the restore asks for next stands in another drive:
    // the restore names that drive.
    for (auto const& b : {span[1], span[3]}) {
        ASSERT_NO_FATAL_FAILURE(Reload(b));
        Catalog("span");
    }
    ZqTapeDriveConfig other;
    other.name = "lab1";
    other.device = "/dev/zqlab-other";
    other.serial = "OTHER1";
    ZqTapeLab::AddDrive(other);
    ZqTapeLab::Insert("lab1", span[1]);
    auto const [rstatus, rout] = RunDmhost("dr restore --db " + Dir("span").string() + " --archive-file " +
                                           std::to_string(spanning) + " --tape " + kLabDrive + " --to " +
                                           Dir("spanout").string());
    EXPECT_EQ(rstatus, 1) << rout;
    EXPECT_NE(rout.find("Cannot put cartridge S2 into lab0: S2 is in drive lab1"), std::string::npos) << rout;
    EXPECT_EQ(rout.find("No such file or directory"), std::string::npos) << rout;

    dmhost::DrCatalogOptions o;
    o.tapeDrive = kLabDrive;
    o.db = Dir("lib").string();
    o.startFileMark = 4;
    o.endFileMark = 2;
    std::vector<dmhost::DrArchiveFile> found;
    dmhost::HostError error;
    EXPECT_NE(dmhost::DrCatalog(o, found, error), 0);
    EXPECT_NE(error.text.find("the range holds no file mark"), std::string::npos) << error.text;
}

// The passes kept beside a catalogue are read as they were written, and what cannot be read or
// kept is named: a line that cannot be read (the advice still takes in the others), a last line
// left without its end (the next pass starts on a line of its own), and a folder or a fifo under
// the file's name (never waited on; the next pass fails, saying it cannot keep itself).
TEST_F(DmHostDrCutTest, WhatThePassesFileCannotTellIsNamed) {
    std::string const barcode = "P1";
    AddCartridge(barcode);
    ASSERT_EQ(LabHostTest::BackUpToTape({barcode}, Source("src", 1, 1500000), 1), 1);
    std::vector<size_t> const chunks = ChunkFiles(tapetest::ReadCartridge(barcode));
    ASSERT_EQ(chunks.size(), 2u);
    std::string const firstMap = std::to_string(chunks[0] + 2);
    std::string const afterFirstMap = std::to_string(chunks[0] + 3);
    std::string const kept = "2 " + afterFirstMap + " 0 0 0 P1\n";
    std::string const second = afterFirstMap + " 0 0 0 0 P1\n";
    std::string const rest = "catalogue the rest of cartridge P1, from file mark " + afterFirstMap;
    std::string const unknown = ": the advice below does not know what it read";
    using Damage = std::function<void(fs::path const&)>;
    struct Case {
        char const* name;
        Damage damage;
        std::string says;     // what dr list and dr restore say of the file ("" nothing)
        bool advised;         // the advice still points at the rest of the cartridge
        std::string keeping;  // what the next pass says when it cannot keep itself ("" it can)
        std::string after;    // the file after the next pass, when it could keep itself
    };
    auto const file = [&](std::string const& db) { return (Dir(db) / "DrCatalogPasses").string(); };
    int n = 0;
    for (auto const& c : std::vector<Case>{
             {"as written", [](fs::path const&) {}, "", true, "", kept + second},
             {"a line it cannot read before the pass",
              [&](fs::path const& f) { WriteFile(f, "2 x 0 0 0 P1\n" + kept); },
              "cannot read line 1 of FILE (\"2 x 0 0 0 P1\"), a pass the catalogue was made of" + unknown, true, "",
              "2 x 0 0 0 P1\n" + kept + second},
             {"a last line without its end",
              [&](fs::path const& f) { WriteFile(f, kept + "2 9"); },
              "cannot read line 2 of FILE (\"2 9\"), a pass the catalogue was made of" + unknown, true, "",
              kept + "2 9\n" + second},
             {"a folder",
              [](fs::path const& f) {
                  fs::remove(f);
                  fs::create_directory(f);
              },
              "FILE is no regular file, so the passes the catalogue was made of are not read" + unknown, false,
              "Cannot keep the pass in FILE beside the catalogue that holds what it read (dr list and dr restore "
              "will not know what it left unread): Is a directory",
              ""},
             {"a fifo",
              [](fs::path const& f) {
                  fs::remove(f);
                  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
              },
              "FILE is no regular file, so the passes the catalogue was made of are not read" + unknown, false,
              "Cannot keep the pass in FILE beside the catalogue that holds what it read (dr list and dr restore "
              "will not know what it left unread): it is no regular file",
              ""},
         }) {
        SCOPED_TRACE(c.name);
        std::string const db = "passes" + std::to_string(++n);
        auto const named = [&](std::string text) {
            if (size_t const at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, file(db));
            return text;
        };
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));
        auto const [status, out] = Catalog(db, " --end-fm " + firstMap);
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(zqtest::FileText(file(db)), kept);
        ASSERT_NO_FATAL_FAILURE(c.damage(file(db)));
        auto const [lstatus, lout] = RunDmhost("dr list --db " + Dir(db).string());
        auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --tape " + std::string(kLabDrive) +
                                               " --db " + Dir(db).string() + " --to " + Dir("out" + db).string());
        EXPECT_EQ(lstatus, 0) << lout;
        EXPECT_EQ(rstatus, 1) << rout;
        for (std::string const& text : {lout, rout}) {
            if (c.says.empty()) {
                EXPECT_EQ(text.find("dmhost: cannot read"), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find("dmhost: " + named(c.says) + "\n"), std::string::npos) << text;
            }
            if (c.advised) {
                EXPECT_NE(text.find(rest), std::string::npos) << text;
            }
        }
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));
        auto const [pstatus, pout] = Catalog(db, " --start-fm " + afterFirstMap);
        if (!c.keeping.empty()) {
            EXPECT_EQ(pstatus, 1) << pout;
            EXPECT_NE(pout.find(named(c.keeping)), std::string::npos) << pout;
            continue;
        }
        EXPECT_EQ(pstatus, 0) << pout;
        EXPECT_NE(pout.find("1          closed  yes"), std::string::npos) << pout;
        EXPECT_EQ(zqtest::FileText(file(db)), c.after);
    }
}

}  // namespace
