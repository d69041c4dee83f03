// dmhost dr restore brings an archive file back whole or fails: it refuses, writing nothing,
// when the catalogue lacks part of it, and it fails, leaving no cut file under its own name,
// when a record read does not continue the one before it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "hostkit/TapeCartridge.h"
#include "platform/base/ZqException.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::kLabDrive;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

class DmHostDrWholeTest : public dmhosttest::LabHostTest {
protected:
    // Each cartridge into the case's catalogue; the result of the last.
    int Catalog(std::vector<std::string> const& barcodes, std::string const& db, dmhost::HostError& error) {
        int r = 0;
        for (auto const& b : barcodes) {
            Load(b);
            dmhost::DrCatalogOptions o;
            o.tapeDrive = kLabDrive;
            o.db = db;
            std::vector<dmhost::DrArchiveFile> found;
            r = dmhost::DrCatalog(o, found, error);
        }
        return r;
    }

    // src backed up across cartridges P1 and P2, the central database gone, both catalogued
    // into db: what a DR restore of a spanning archive file starts from.
    void CatalogueASpan(fs::path const& src, std::string const& db, int& af) {
        AddCartridge("P1", 1u << 20, 256u << 10);
        AddCartridge("P2", 1u << 20, 256u << 10);
        af = BackUpToTape({"P1", "P2"}, src);
        ASSERT_GT(af, 0);
        fs::remove(centraldb::DatabasePath());
        dmhost::HostError error;
        ASSERT_EQ(Catalog({"P1", "P2"}, db, error), 0) << error.text;
    }

    // The two ways dr catalog reads a dedup volume: through its folder, and through its mount path.
    struct CatalogueWay {
        char const* name;
        std::string source;
    };
    static std::vector<CatalogueWay> CatalogueWays(fs::path const& volume, std::string const& mountPath) {
        return {{"by-volume", "--volume " + volume.string()},
                {"by-mount-path", "--mount-path " + mountPath + " --media-id 3"}};
    }

    int Restore(int af, std::string const& db, fs::path const& to, dmhost::HostError& error, bool tape = true) {
        dmhost::DrRestoreOptions o;
        o.db = db;
        o.afId = static_cast<uint32_t>(af);
        if (tape) o.tapeDrive = kLabDrive;
        o.to = to.string();
        dmhost::StreamSummary summary;
        return dmhost::DrRestore(o, summary, error);
    }
};

// The catalogue lacks part of the archive file: the restore refuses before it writes anything,
// in one line naming the chunk missing and the media to catalogue.
TEST_F(DmHostDrWholeTest, ARestoreTheCatalogueLacksAChunkOfWritesNothing) {
    enum class Damage { None, CatalogueFirstOnly, CutAChunk, MediumErrorInCatalogue, CutShort };
    struct Case {
        char const* name;
        Damage damage;
        bool spanning;
        bool catalogued;  // dr catalog succeeds
        char const* says;
    } const cases[] = {
        {"a backup spanning two cartridges, only the first catalogued", Damage::CatalogueFirstOnly, true, true,
         "archive file 1 is not wholly catalogued: its end is missing after chunk 1 (on A1); catalogue the cartridge "
         "that follows A1"},
        {"a whole chunk cut out of the cartridge", Damage::CutAChunk, false, true,
         "is not wholly catalogued: chunk 2 of 3 missing; catalogue cartridge B1"},
        {"a medium error during the catalogue pass", Damage::MediumErrorInCatalogue, false, false,
         "is not wholly catalogued: its end is missing after chunk 2 (on C1)"},
        {"the cartridge cut short inside a chunk", Damage::CutShort, false, true,
         "is not wholly catalogued: its end is missing after chunk 2 (on D1)"},
    };
    char letter = 'A';
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tag(1, letter++);
        std::vector<std::string> barcodes{tag + "1"};
        if (c.spanning) barcodes.push_back(tag + "2");
        for (auto const& b : barcodes) AddCartridge(b, c.spanning ? 1u << 20 : 16u << 20, c.spanning ? 256u << 10 : 1u << 20);
        fs::path const src = Source("src" + tag, 3, c.spanning ? 1300000 : 2300000);
        int const af = BackUpToTape(barcodes, src);
        ASSERT_GT(af, 0);
        fs::remove(centraldb::DatabasePath());
        tapetest::Cartridge const tape = tapetest::ReadCartridge(barcodes[0]);
        std::vector<size_t> const chunks = ChunkFiles(tape);
        if (!c.spanning) {
            ASSERT_EQ(chunks.size(), 3u);
        }
        if (c.damage == Damage::CutAChunk) {
            // The chunk's data tape file and its chunk-map trailer, with their file marks.
            auto const& data = tape.files[chunks[1]];
            auto const& trailer = tape.files[chunks[1] + 1];
            ASSERT_NO_FATAL_FAILURE(ReplaceRecords(barcodes[0], data.blocks.front().record, trailer.blocks.back().record + 2));
        } else if (c.damage == Damage::CutShort) {
            auto const& data = tape.files[chunks[2]];
            ASSERT_NO_FATAL_FAILURE(
                ReplaceRecords(barcodes[0], data.blocks[data.blocks.size() / 2].record, tape.files.back().blocks.back().record + 2));
        }
        if (c.damage == Damage::CatalogueFirstOnly) barcodes.pop_back();
        std::string const db = Dir("cat" + tag).string();
        dmhost::HostError error;
        if (c.damage == Damage::MediumErrorInCatalogue) {
            ASSERT_NO_FATAL_FAILURE(Load(barcodes[0]));
            // The third chunk's map, which the catalogue pass reads.
            ZqTapeLab::MediaErrorAt(kLabDrive, tape.files[chunks[2] + 1].blocks.front().record);
        }
        EXPECT_EQ(Catalog(barcodes, db, error) == 0, c.catalogued) << error.code << " " << error.text;
        ZqTapeLab::MediaErrorAt(kLabDrive, std::nullopt);

        fs::path const out = Dir("out" + tag);
        error = {};
        EXPECT_NE(Restore(af, db, out, error), 0);
        EXPECT_EQ(error.code, DmErr::kNoChunkDetails) << error.text;
        EXPECT_NE(error.text.find(c.says), std::string::npos) << error.text;
        EXPECT_EQ(error.text.find('\n'), std::string::npos) << error.text;
        EXPECT_FALSE(fs::exists(out));
    }
}

// A whole catalogue, but two records of a chunk lie in each other's place (each whole, its CRC
// right): the restore, from the catalogue and by file marks alike, fails at the first, naming
// it (and the place), and the file they belong to is not put in place; the files before it are.
TEST_F(DmHostDrWholeTest, ARecordOutOfSequenceFailsTheRestoreAndLeavesNoCutFile) {
    AddCartridge("S1", 16u << 20, 1u << 20);
    fs::path const src = Source("src", 5, 400000);
    int const af = BackUpToTape({"S1"}, src);
    ASSERT_GT(af, 0);
    fs::remove(centraldb::DatabasePath());
    tapetest::Cartridge const tape = tapetest::ReadCartridge("S1");
    std::vector<size_t> const chunks = ChunkFiles(tape);
    ASSERT_EQ(chunks.size(), 1u);
    auto const& data = tape.files[chunks[0]];
    std::vector<char> bytes = data.Bytes();
    // Two full records of the large file, one after the other.
    std::string const probe = hostkit::Noise(400000, 6).substr(200000, 16);
    size_t const inData = std::string(bytes.begin(), bytes.end()).find(probe);
    ASSERT_NE(inData, std::string::npos);
    size_t first = std::string(bytes.begin(), bytes.end()).rfind(kTagHeaderMagic, inData);
    ASSERT_NE(first, std::string::npos);
    constexpr size_t kRecord = 65536;
    ASSERT_LE(first + 2 * kRecord, bytes.size());
    ASSERT_EQ(std::string(bytes.data() + first + kRecord, 7), std::string(kTagHeaderMagic, 7));
    std::swap_ranges(bytes.begin() + static_cast<long>(first), bytes.begin() + static_cast<long>(first + kRecord),
                     bytes.begin() + static_cast<long>(first + kRecord));
    ASSERT_NO_FATAL_FAILURE(RewriteTapeFile("S1", data, bytes));

    std::string const db = Dir("cat").string();
    dmhost::HostError error;
    ASSERT_EQ(Catalog({"S1"}, db, error), 0) << error.code << " " << error.text;
    fs::path const out = Dir("out");
    EXPECT_NE(Restore(af, db, out, error), 0);
    EXPECT_EQ(error.code, DmErr::kChunkRead) << error.text;
    EXPECT_NE(error.text.find("of archive file 1 comes where record"), std::string::npos) << error.text;
    EXPECT_NE(error.text.find("chunk 1 (on S1, byte "), std::string::npos) << error.text;
    auto const whole = Tree(src);
    auto const wholeFilesOnly = [&whole](fs::path const& to) {
        auto const got = Tree(to / "src");
        EXPECT_EQ(got.count("a/large.bin"), 0u);
        for (char const* name : {"small.txt", "empty", "a/b/mid.bin"}) EXPECT_EQ(got.at(name), whole.at(name)) << name;
        for (auto const& e : fs::recursive_directory_iterator(to)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    };
    wholeFilesOnly(out);

    ASSERT_NO_FATAL_FAILURE(Load("S1"));
    dmhost::DrRestoreOptions fm;
    fm.byFileMarks = true;
    fm.tapeDrive = kLabDrive;
    fm.to = Dir("fm").string();
    dmhost::StreamSummary summary;
    error = {};
    EXPECT_NE(dmhost::DrRestore(fm, summary, error), 0);
    EXPECT_EQ(error.code, DmErr::kChunkRead) << error.text;
    EXPECT_NE(error.text.find("of archive file 1 comes where record"), std::string::npos) << error.text;
    wholeFilesOnly(Dir("fm"));
}

// A disk volume's chunk file cut at a record boundary after the catalogue pass: the chunk ends
// early without a read error, and the restore fails rather than put the last file in place short.
TEST_F(DmHostDrWholeTest, AChunkEndingBeforeTheCatalogueSaysFailsTheRestore) {
    dmhost::BackupOptions o;
    o.volume = Dir("vol").string();
    fs::path const src = Source("src", 7, 300000);
    int const af = BackUp(o, src, 4);
    ASSERT_GT(af, 0);
    fs::remove(centraldb::DatabasePath());
    fs::path volume;
    for (auto const& e : fs::directory_iterator(o.volume)) volume = e.path();
    std::string const db = Dir("cat").string();
    dmhost::DrCatalogOptions c;
    c.volume = volume.string();
    c.db = db;
    std::vector<dmhost::DrArchiveFile> found;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::DrCatalog(c, found, error), 0) << error.text;
    fs::path chunk;
    for (auto const& e : fs::directory_iterator(volume))
        if (e.path().filename().string().rfind("CHUNK_", 0) == 0) chunk = e.path();
    ASSERT_FALSE(chunk.empty());
    std::string const bytes = zqtest::FileText(chunk);
    size_t const last = bytes.rfind(kTagHeaderMagic);
    ASSERT_NE(last, std::string::npos);
    fs::resize_file(chunk, last);

    fs::path const out = Dir("out");
    EXPECT_NE(Restore(af, db, out, error, false), 0);
    EXPECT_EQ(error.code, DmErr::kChunkRead) << error.text;
    EXPECT_NE(error.text.find("the catalogue holds"), std::string::npos) << error.text;
    EXPECT_EQ(Tree(out / "src").count("a/large.bin"), 0u);
}

// As a user runs it, an archive file spanning two cartridges: without --tape the restore says
// --tape is needed; with it, the cartridges are moved without a prompt to press ENTER; with
// --ask and the wrong cartridge left in the drive, the restore names it and stops, leaving
// only whole files.
TEST_F(DmHostDrWholeTest, TheProgramSaysWhatATapeRestoreNeeds) {
    fs::path const src = Source("span", 11, 1300000);
    std::string const db = Dir("cat").string();
    int af = 0;
    ASSERT_NO_FATAL_FAILURE(CatalogueASpan(src, db, af));
    std::string const restore = "dr restore --archive-file " + std::to_string(af) + " --db " + db + " --to ";

    auto const [nstatus, nout] = dmhosttest::RunDmhost(restore + Dir("none").string());
    EXPECT_EQ(nstatus, 1) << nout;
    EXPECT_NE(nout.find("lies on cartridges P1, P2: give --tape DRIVE"), std::string::npos) << nout;
    EXPECT_FALSE(fs::exists(Dir("none")));

    auto const [tstatus, tout] = dmhosttest::RunDmhost(restore + Dir("out").string() + " --tape " + kLabDrive);
    EXPECT_EQ(tstatus, 0) << tout;
    EXPECT_EQ(tout.find("ENTER"), std::string::npos) << tout;
    EXPECT_NE(tout.find("Cartridge P2 is in "), std::string::npos) << tout;
    EXPECT_EQ(Tree(Dir("out") / "span"), Tree(src));

    ASSERT_NO_FATAL_FAILURE(Load("P1"));
    WriteFile(Dir("enter"), "\n\n\n");
    auto const [astatus, aout] = dmhosttest::RunDmhost(restore + Dir("asked").string() + " --tape " + kLabDrive +
                                                       " --ask < " + Dir("enter").string());
    EXPECT_EQ(astatus, 1) << aout;
    EXPECT_NE(aout.find("Insert volume with BarCode P2 and then press ENTER"), std::string::npos) << aout;
    EXPECT_NE(aout.find("holds cartridge P1, not P2"), std::string::npos) << aout;
    auto const whole = Tree(src);
    auto const got = Tree(Dir("asked") / "span");
    EXPECT_EQ(got.count("a/large.bin"), 0u);
    for (auto const& [name, bytes] : got) EXPECT_EQ(bytes, whole.at(name)) << name;
    for (auto const& e : fs::recursive_directory_iterator(Dir("asked"))) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Restores by file marks of each cartridge of a spanning backup, with a second backup lying
// whole on the second cartridge: what an earlier cartridge began is skipped to the next file
// header with a line saying so; the file the first cartridge ends in the middle of is not put
// in place; both fail, saying what they left out, and every file they did put in place is whole.
TEST_F(DmHostDrWholeTest, ByFileMarksEachCartridgeOfASpanningBackupGivesItsWholeFiles) {
    AddCartridge("Q1", 1u << 20, 256u << 10);
    AddCartridge("Q2", 1u << 20, 256u << 10);
    fs::path const span = Source("span", 13, 1300000);
    fs::path const small = Source("small", 17, 20000);
    ASSERT_GT(BackUpToTape({"Q1", "Q2"}, span), 0);
    ASSERT_GT(BackUpToTape({"Q2"}, small), 0);
    fs::remove(centraldb::DatabasePath());
    for (char const* barcode : {"Q1", "Q2"}) {
        SCOPED_TRACE(barcode);
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        fs::path const out = Dir(std::string("out") + barcode);
        auto const [status, text] = dmhosttest::RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive +
                                                          " --to " + out.string());
        EXPECT_EQ(status, 3) << text;
        EXPECT_NE(text.find("dr restore: by file marks, "), std::string::npos) << text;
        EXPECT_EQ(text.find("archive file 0"), std::string::npos) << text;
        auto const whole = Tree(span);
        auto const got = Tree(out / "span");
        for (auto const& [name, bytes] : got) EXPECT_EQ(bytes, whole.at(name)) << name;
        for (auto const& e : fs::recursive_directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part") << e.path();
        EXPECT_EQ(got.count("a/large.bin"), 0u);
        // The total counts what was put in place, not the file left out.
        uint64_t files = 0, bytes = 0;
        for (auto const& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) ++files, bytes += e.file_size();
        EXPECT_NE(text.find("dr restore: by file marks, " + std::to_string(files) + " files, " + std::to_string(bytes) +
                            " bytes, "),
                  std::string::npos)
            << text;
        if (barcode == std::string("Q1")) {
            EXPECT_EQ(got.size(), whole.size() - 1);
            EXPECT_NE(text.find("dmhost: left out " + (out / "span" / "a" / "large.bin").string() +
                                ": archive file 1 goes on past the end of this cartridge"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_TRUE(got.empty());
            // Said once, among what was left out.
            std::string const begun = ": begun on an earlier cartridge, skipped to its next file header";
            EXPECT_NE(text.find("dmhost: left out archive file 1 from record "), std::string::npos) << text;
            EXPECT_NE(text.find(begun), std::string::npos) << text;
            EXPECT_EQ(text.find(begun), text.rfind(begun)) << text;
            EXPECT_EQ(Tree(out / "small"), Tree(small));
        }
    }
}

// A deduplicated volume: its reader keeps each signature record to itself, so the number after
// deduplicable data may skip one; the restore still comes back whole.
TEST_F(DmHostDrWholeTest, ADeduplicatedVolumeRestoresWholeThroughTheSequenceCheck) {
    dmhost::BackupOptions o;
    o.volume = Dir("vol").string();
    o.dedup = true;
    fs::path const src = Source("src", 19, 2500000);
    int const af = BackUp(o, src, 4);
    ASSERT_GT(af, 0);
    // A plain restore first records the store's mount path for the file-system agent, which the
    // DR restore needs.
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Restore(af, Dir("plain").string(), summary, error), 0) << error.text;
    fs::remove(centraldb::DatabasePath());
    fs::path volume;
    for (auto const& e : fs::directory_iterator(o.volume)) volume = e.path();
    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = dmhosttest::RunDmhost("dr catalog --volume " + volume.string() + db);
    auto const [rstatus, rout] =
        dmhosttest::RunDmhost("dr restore --archive-file " + std::to_string(af) + " --to " + Dir("out").string() + db);
    ASSERT_EQ(cstatus, 0) << cout;
    EXPECT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / "src"), Tree(src));
}

// Two deduplicated backups of one tree, whose files repeat inside the tree and across chunks:
// the second backup's data are all links to blocks the first one stored, and some of the
// first's are links to its own earlier blocks. Catalogued from the volume alone, through its
// folder or its mount path, each archive file comes back byte-identically.
TEST_F(DmHostDrWholeTest, DeduplicatedBackupsWhoseDataAreLinksRestoreWholeFromTheCatalogueAlone) {
    fs::path const src = Dir("tree");
    std::string const large = hostkit::Noise(2600000, 31);
    std::string const mid = hostkit::Noise(100000, 32);
    WriteFile(src / "small.txt", "small");
    WriteFile(src / "a/large.bin", large);
    WriteFile(src / "b/large-again.bin", large);
    WriteFile(src / "mid.bin", mid);
    WriteFile(src / "mid-copy.bin", mid);
    std::string const mountPath = Dir("mp").string();
    for (int run = 1; run <= 2; ++run) {
        auto const [status, out] =
            dmhosttest::RunDmhost("backup --volume " + mountPath + "/ZQ_MAGNETIC --dedup --chunk-mb 1 " + src.string());
        ASSERT_EQ(status, 0) << out;
    }
    fs::remove(centraldb::DatabasePath());
    fs::path volume;
    for (auto const& e : fs::directory_iterator(fs::path(mountPath) / "ZQ_MAGNETIC"))
        if (e.path().filename().string().starts_with("V_")) volume = e.path();
    ASSERT_FALSE(volume.empty());
    auto const ways = CatalogueWays(volume, mountPath);
    for (auto const& way : ways) {
        SCOPED_TRACE(way.name);
        std::string const db = " --db " + Dir(std::string("cat-") + way.name).string();
        auto const [cstatus, cout] = dmhosttest::RunDmhost("dr catalog " + way.source + db);
        ASSERT_EQ(cstatus, 0) << cout;
        for (int af = 1; af <= 2; ++af) {
            fs::path const to = Dir(std::string("out-") + way.name + "-" + std::to_string(af));
            auto const [rstatus, rout] = dmhosttest::RunDmhost("dr restore --archive-file " + std::to_string(af) +
                                                               " --to " + to.string() + db);
            EXPECT_EQ(rstatus, 0) << rout;
            EXPECT_EQ(Tree(to / "tree"), Tree(src)) << "archive file " << af;
        }
    }
}

// A deduplicated backup killed as it began its chunk leaves the chunk's folder with an empty
// metadata file (or one cut inside its chunk header); later backups go on beside it. The
// catalogue pass names that chunk as unreadable (on the run's output, exit 3), records nothing
// of it and catalogues the rest, through the volume's folder and through its mount path.
TEST_F(DmHostDrWholeTest, AChunkAKilledDedupBackupLeftIsPassedOverAndTheRestCatalogued) {
    fs::path const first = Dir("first");
    WriteFile(first / "one.bin", hostkit::Noise(90000, 41));
    fs::path const second = Dir("second");
    WriteFile(second / "two.bin", hostkit::Noise(90000, 42));
    std::string const mountPath = Dir("mp").string();
    for (fs::path const& src : {first, second}) {
        auto const [status, out] =
            dmhosttest::RunDmhost("backup --volume " + mountPath + "/ZQ_MAGNETIC --dedup " + src.string());
        ASSERT_EQ(status, 0) << out;
    }
    fs::remove(centraldb::DatabasePath());
    fs::path const volume = fs::path(mountPath) / "ZQ_MAGNETIC" / "V_1";
    std::string const whole = zqtest::FileText(volume / "CHUNK_1" / "CHUNK_META_DATA_1");
    // The killed job's chunk comes after every chunk the backups wrote.
    int last = 0;
    for (auto const& e : fs::directory_iterator(volume))
        if (std::string const name = e.path().filename().string(); e.is_directory() && name.starts_with("CHUNK_"))
            last = std::max(last, std::stoi(name.substr(6)));
    std::string const killed = std::to_string(last + 1);
    struct Case {
        char const* name;
        size_t kept;  // bytes of a real chunk's metadata file the leftover holds
    } const cases[] = {
        {"an empty metadata file", 0},
        {"a metadata file cut inside its chunk header", 500},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tag = std::to_string(++n);
        ASSERT_GT(whole.size(), c.kept);
        // What the killed job left: its chunk's folder and the start of its metadata file, and
        // no chunk map.
        fs::path const left = volume / ("CHUNK_" + killed) / ("CHUNK_META_DATA_" + killed);
        WriteFile(left, whole.substr(0, c.kept));
        auto const ways = CatalogueWays(volume, mountPath);
        for (auto const& way : ways) {
            SCOPED_TRACE(way.name);
            fs::path const cat = Dir("cat" + tag + way.name);
            std::string const db = " --db " + cat.string();
            auto const [cstatus, cout] = dmhosttest::RunDmhost("dr catalog " + way.source + db);
            // Something was left out: the run says what, and its status says so.
            EXPECT_EQ(cstatus, 3) << cout;
            EXPECT_NE(cout.find("dmhost: left out " + left.string() +
                                ": shorter than a chunk header, as a job stopped while writing it leaves it (not "
                                "catalogued)"),
                      std::string::npos)
                << cout;
            auto const [lstatus, lout] = dmhosttest::RunDmhost("dr list" + db);
            EXPECT_EQ(lstatus, 0) << lout;
            EXPECT_NE(lout.find("\n1          closed  yes"), std::string::npos) << lout;
            EXPECT_NE(lout.find("\n2          closed  yes"), std::string::npos) << lout;
            EXPECT_EQ(lout.find("\n3 "), std::string::npos) << lout;
            if (std::string(way.name) == "by-volume") {
                std::string const log = zqtest::FileText(cat / "DrRestore.log");
                size_t const opened = log.find("Opened <" + left.string() + "> file");
                ASSERT_NE(opened, std::string::npos) << log;
                EXPECT_NE(log.find("it is unreadable and not catalogued", opened), std::string::npos);
            }
            fs::path const to = Dir("out" + tag + way.name);
            auto const [rstatus, rout] = dmhosttest::RunDmhost("dr restore --archive-file 2 --to " + to.string() + db);
            EXPECT_EQ(rstatus, 0) << rout;
            EXPECT_EQ(Tree(to / "second"), Tree(second));
        }
        fs::remove_all(left.parent_path());
    }
}

// dr restore --ask of an archive file spanning two cartridges, the drive empty: at each request
// the operator takes out what the drive holds and puts the cartridge in with the lab's tool,
// while no other process may touch the drive; the restore then reads both, whole.
TEST_F(DmHostDrWholeTest, AtEachRequestOfAnAskingRestoreTheOperatorChangesTheCartridge) {
    fs::path const src = Source("span", 11, 1300000);
    std::string const db = Dir("cat").string();
    int af = 0;
    ASSERT_NO_FATAL_FAILURE(CatalogueASpan(src, db, af));
    ZqTapeLab::Eject(kLabDrive);
    auto const labTool = [](std::string const& args) { return dmhosttest::RunCommand(ZQTAPELAB_BINARY " " + args); };
    fs::path const out = Dir("out");
    dmhosttest::DmhostChild restore(Dir("."),
                                    {"dr", "restore", "--db", db, "--archive-file", std::to_string(af), "--tape",
                                     kLabDrive, "--ask", "--to", out.string()},
                                    true);
    for (std::string const barcode : {"P1", "P2"}) {
        SCOPED_TRACE(barcode);
        std::string const request = "Insert volume with BarCode " + barcode + " and then press ENTER";
        ASSERT_TRUE(restore.Until([&] { return restore.Out().find(request) != std::string::npos; }, 60))
            << restore.Out() << restore.Err();
        // A job still may not change what the drive holds.
        std::string refused;
        try {
            ZqTapeLab::Insert(kLabDrive, barcode);
        } catch (ZqException const& e) {
            refused = e.getMessage();
        }
        EXPECT_NE(refused.find("Drive lab0 is held by "), std::string::npos) << refused;
        auto const [estatus, eout] = labTool("eject lab0");
        EXPECT_EQ(estatus, 0) << eout;
        auto const [istatus, iout] = labTool("insert lab0 " + barcode);
        EXPECT_EQ(istatus, 0) << iout;
        ASSERT_TRUE(restore.Type("\n"));
    }
    EXPECT_EQ(restore.Wait(60), 0) << restore.Out() << restore.Err();
    EXPECT_EQ(Tree(out / "span"), Tree(src));
}

}  // namespace
