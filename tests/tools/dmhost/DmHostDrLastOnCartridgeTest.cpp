// dmhost dr catalog, dr list, dr restore and dr restore --by-file-marks on an archive file whose
// chunks stop last on their cartridge: a span onto the next cartridge and a stop there look
// alike, so each says both, never only that the operator should look for a next cartridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::kLabDrive;
using dmhosttest::RunDmhost;
using dmhosttest::Tree;

class DmHostDrLastOnCartridgeTest : public dmhosttest::LabHostTest {};

// One backup of two chunks on a cartridge; then the cartridge ends after its first chunk (the
// backup killed as it began the second), or inside its second chunk (cut there). dr catalog
// records the first chunk (naming the cut, exit 3); after the whole first chunk a later dr list,
// dr restore and the restore by file marks name both a next cartridge and a stop there, inside
// the cut chunk they name a stop there. Untouched, it restores whole.
TEST_F(DmHostDrLastOnCartridgeTest, AnArchiveFileEndingLastOnItsCartridgeIsSaidToGoOnOrToStopThere) {
    enum class End { Whole, AfterFirstChunk, InsideSecondChunk };
    struct Case {
        char const* name;
        End end;
    } const cases[] = {
        {"whole", End::Whole},
        {"killed as it began its second chunk", End::AfterFirstChunk},
        {"cut inside its second chunk", End::InsideSecondChunk},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "L" + std::to_string(++n);
        AddCartridge(barcode, 16u << 20, 1u << 20);
        fs::path const src = Source("src" + barcode, 7, 1500000);
        ASSERT_EQ(BackUpToTape({barcode}, src, 1), 1);
        tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
        std::vector<size_t> const chunks = ChunkFiles(tape);
        ASSERT_EQ(chunks.size(), 2u);
        auto const& second = tape.files[chunks[1]].blocks;
        uint64_t const records = tape.files.back().blocks.back().record + (tape.files.back().markAfter ? 2 : 1);
        if (c.end != End::Whole) {
            uint64_t const from = c.end == End::AfterFirstChunk ? second.front().record
                                                                : second[second.size() / 2].record;
            ASSERT_NO_FATAL_FAILURE(ReplaceRecords(barcode, from, records));
        }
        fs::remove(centraldb::DatabasePath());
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        std::string const db = " --db " + Dir("cat" + barcode).string();
        auto const [cstatus, cout] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
        auto const [lstatus, lout] = RunDmhost("dr list" + db);
        fs::path const to = Dir("out" + barcode);
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        auto const [rstatus, rout] =
            RunDmhost(std::string("dr restore --archive-file 1 --tape ") + kLabDrive + " --to " + to.string() + db);
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        fs::path const fm = Dir("fm" + barcode);
        auto const [fstatus, fout] =
            RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive + " --to " + fm.string());
        if (c.end == End::Whole) {
            EXPECT_EQ(cstatus, 0) << cout;
            EXPECT_EQ(rstatus, 0) << rout;
            EXPECT_EQ(fstatus, 0) << fout;
            EXPECT_EQ(Tree(to / src.filename()), Tree(src));
            EXPECT_EQ(Tree(fm / src.filename()), Tree(src));
            continue;
        }
        EXPECT_EQ(cstatus, c.end == End::InsideSecondChunk ? 3 : 0) << cout;
        // Ending after a whole chunk, it may have gone on to another cartridge: the lines say
        // both. Inside a chunk without its chunk map it went on nowhere: a later run knows the
        // cut the catalogue pass saw, and says it stops there.
        std::string const both =
            "archive file 1 is not wholly catalogued: its end is missing after chunk 1 (on " + barcode +
            (c.end == End::AfterFirstChunk
                 ? "); catalogue the cartridge that follows " + barcode +
                       " if its backup went on to one; else it stops unfinished on cartridge " + barcode +
                       " (the cartridge cut behind it, or its backup stopped or killed)"
                 : "): it stops unfinished on cartridge " + barcode +
                       ", inside chunk 2, which ends there without its chunk map (the cartridge cut inside it, or "
                       "its backup stopped or killed)");
        EXPECT_NE(lout.find(both), std::string::npos) << lout;
        EXPECT_NE(rstatus, 0) << rout;
        EXPECT_NE(rout.find(both), std::string::npos) << rout;
        EXPECT_FALSE(fs::exists(to)) << rout;
        EXPECT_EQ(fstatus, 3) << fout;
        if (c.end == End::AfterFirstChunk) {
            EXPECT_NE(cout.find(both), std::string::npos) << cout;
            EXPECT_NE(fout.find("archive file 1 goes on past the end of this cartridge if its backup went on to "
                                "another; else it stops unfinished on this cartridge (the cartridge cut behind it, "
                                "or its backup stopped or killed)"),
                      std::string::npos)
                << fout;
        } else {
            EXPECT_NE(cout.find(both), std::string::npos) << cout;
            EXPECT_NE(fout.find("(cut)"), std::string::npos) << fout;
        }
    }
}

}  // namespace
