// dmhost dr catalog, dr list and dr restore on a deduplicated volume that lost part of what a
// restore needs: a chunk gone, a killed backup's chunks, records swapped inside a linked block.
// What is lost is named up front, a restore that needs it puts nothing in place, and the rest
// of the volume comes back whole, through the volume's folder and through its mount path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/TagHeader.h"
#include "hostkit/Noise.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

class DmHostDrLostChunkTest : public dmhosttest::LabHostTest {
protected:
    std::string MountPath() const { return Dir("mp").string(); }
    fs::path Volume() const { return fs::path(MountPath()) / sifs::kLibraryFolder / sifs::GetVolumeDirName(1); }

    // A dedup backup of src into the mount path; the chunk ids it wrote.
    std::set<uint64_t> BackUpDedup(fs::path const& src) const {
        std::set<uint64_t> const before = ChunkIds();
        auto const [status, out] = RunDmhost("backup --volume " + MountPath() + "/" + sifs::kLibraryFolder +
                                             " --dedup --chunk-mb 1 " + src.string());
        EXPECT_EQ(status, 0) << out;
        std::set<uint64_t> added;
        for (uint64_t const id : ChunkIds())
            if (before.count(id) == 0) added.insert(id);
        return added;
    }

    std::set<uint64_t> ChunkIds() const {
        std::set<uint64_t> ids;
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(Volume(), ec))
            for (uint64_t id = 1; id < 64; ++id)
                if (e.path().filename() == sifs::GetChunkDirName(id)) ids.insert(id);
        return ids;
    }

    // The two ways dr catalog reads the volume.
    struct Way {
        char const* name;
        std::string source;
    };
    std::vector<Way> Ways() const {
        return {{"by-volume", "--volume " + Volume().string()},
                {"by-mount-path", "--mount-path " + MountPath() + " --media-id 3"}};
    }

    // The archive file restored into a new folder: the run's status and output, and the folder.
    std::pair<int, std::string> DrRestore(int af, std::string const& db, fs::path const& to) const {
        return RunDmhost("dr restore --archive-file " + std::to_string(af) + " --to " + to.string() + " --db " + db);
    }

    // Nothing of the archive file was put in place: no file, whole or part.
    static void NothingInPlace(fs::path const& to) {
        std::error_code ec;
        if (!fs::exists(to, ec)) return;
        for (auto const& e : fs::recursive_directory_iterator(to)) EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
};

// Two backups of a tree whose second one's data are all links to the first one's blocks; then
// the first one's second chunk, which holds the large file's last block, is removed. dr catalog and dr list name it as gone (and the
// second archive file's links as possibly leading to it), exit 3; dr restore of the first is
// refused, writing nothing, and a restore of the second never ends on a line naming no chunk.
// With the chunk in place both restore whole.
TEST_F(DmHostDrLostChunkTest, AChunkGoneFromADedupVolumeIsNamedAndItsRestoreRefusedUpFront) {
    fs::path const src = Dir("tree");
    WriteFile(src / "a-small.txt", "small");
    WriteFile(src / "b/large.bin", hostkit::Noise(9000000, 51));
    std::set<uint64_t> const first = BackUpDedup(src);
    ASSERT_GE(first.size(), 2u);
    ASSERT_FALSE(BackUpDedup(src).empty());
    fs::remove(centraldb::DatabasePath());
    uint64_t const lost = *std::next(first.begin());
    fs::path const chunk = Volume() / sifs::GetChunkDirName(lost);
    fs::path const metadata = chunk / sifs::GetChunkMetadataName(lost);
    std::string const gone = "is gone from volume " + Volume().string() + " (no " + metadata.string() + ")";
    fs::path const aside = Dir("aside");
    int n = 0;
    for (bool const remove : {false, true}) {
        SCOPED_TRACE(remove ? "the first backup's second chunk removed" : "the volume whole");
        if (remove) fs::rename(chunk, aside);
        for (auto const& way : Ways()) {
            SCOPED_TRACE(way.name);
            std::string const db = Dir("cat" + std::to_string(++n)).string();
            auto const [cstatus, cout] = RunDmhost("dr catalog " + way.source + " --db " + db);
            auto const [lstatus, lout] = RunDmhost("dr list --db " + db);
            fs::path const to1 = Dir("out1-" + std::to_string(n));
            fs::path const to2 = Dir("out2-" + std::to_string(n));
            auto const [r1, out1] = DrRestore(1, db, to1);
            auto const [r2, out2] = DrRestore(2, db, to2);
            if (!remove) {
                EXPECT_EQ(cstatus, 0) << cout;
                EXPECT_EQ(lstatus, 0) << lout;
                EXPECT_EQ(r1, 0) << out1;
                EXPECT_EQ(r2, 0) << out2;
                EXPECT_EQ(Tree(to1 / "tree"), Tree(src));
                EXPECT_EQ(Tree(to2 / "tree"), Tree(src));
                continue;
            }
            for (auto const& [status, out] : {std::pair(cstatus, cout), std::pair(lstatus, lout)}) {
                EXPECT_EQ(status, 3) << out;
                EXPECT_NE(out.find("archive file 1 cannot be restored whole: chunk 2 of "), std::string::npos) << out;
                EXPECT_NE(out.find(gone), std::string::npos) << out;
                EXPECT_NE(out.find("its links may lead to blocks of chunk 2 of archive file 1, which " + gone),
                          std::string::npos)
                    << out;
            }
            EXPECT_NE(r1, 0) << out1;
            EXPECT_NE(out1.find("error 30030: archive file 1 cannot be restored whole: chunk 2 of "),
                      std::string::npos)
                << out1;
            NothingInPlace(to1);
            // The second archive file's links do lead there: its line names the lost chunk's
            // folder, and what it put in place is whole.
            EXPECT_NE(r2, 0) << out2;
            EXPECT_NE(out2.find(chunk.string()), std::string::npos) << out2;
            auto const whole = Tree(src);
            for (auto const& [name, bytes] : Tree(to2 / "tree")) EXPECT_EQ(bytes, whole.at(name)) << name;
        }
    }
    fs::rename(aside, chunk);
}

// Two backups of a tree of several chunks, the second one's data all links to the first one's
// blocks; then a chunk of the first one is removed with its chunk map, so that nothing on the
// volume names it any more. Between two chunks of the volume read whole it is named gone from
// the volume (exit 3) and the second archive file's links as possibly leading to it; removed
// last, the catalogue cannot tell it from a stopped backup and says both. The second one's
// restore then fails naming the chunk's folder. With the volume whole both restore.
TEST_F(DmHostDrLostChunkTest, AChunkRemovedWithItsChunkMapIsNamedGoneFromItsVolume) {
    fs::path const src = Dir("tree");
    WriteFile(src / "a-small.txt", "small");
    WriteFile(src / "b/large.bin", hostkit::Noise(20000000, 71));
    std::set<uint64_t> const first = BackUpDedup(src);
    ASSERT_GE(first.size(), 3u);
    ASSERT_FALSE(BackUpDedup(src).empty());
    fs::remove(centraldb::DatabasePath());
    std::string const chunks = std::to_string(first.size());
    struct Case {
        char const* name;
        uint64_t removed;  // 0: none
        std::string says;  // under archive file 1; empty: held whole
        bool lost;
    } const cases[] = {
        {"whole", 0, "", false},
        {"the second chunk", *std::next(first.begin()),
         "archive file 1 cannot be restored whole: chunk 2 of " + chunks + " is gone from volume %v\n", true},
        {"the last chunk", *first.rbegin(),
         "archive file 1 is not wholly catalogued: its end is missing after chunk " + std::to_string(first.size() - 1) +
             " (on %v/): it stops unfinished on volume %v, where archive file 2 follows it (its backup was stopped "
             "or killed, or its later chunks are gone from the volume)\n",
         false},
    };
    fs::path const volume = Volume();
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The links find their blocks through the volume's own mount path: the chunk and its map
        // are moved aside, and back afterwards.
        fs::path const chunk = volume / sifs::GetChunkDirName(c.removed);
        fs::path const map = sifs::BuildChunkPaths(volume.string(), c.removed).strChunkMapTrailer;
        fs::path const aside = Dir("aside" + std::to_string(n));
        if (c.removed != 0) {
            fs::create_directories(aside);
            fs::rename(chunk, aside / "chunk");
            fs::rename(map, aside / "map");
        }
        std::string says = c.says;
        for (size_t at = says.find("%v"); at != std::string::npos; at = says.find("%v"))
            says.replace(at, 2, volume.string());
        std::string const db = Dir("cat" + std::to_string(n)).string();
        auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + volume.string() + " --db " + db);
        auto const [lstatus, lout] = RunDmhost("dr list --db " + db);
        for (auto const& [status, out] : {std::pair(cstatus, cout), std::pair(lstatus, lout)}) {
            EXPECT_EQ(status, c.lost ? 3 : 0) << out;
            EXPECT_TRUE(says.empty() || out.find(says) != std::string::npos) << out;
            EXPECT_EQ(out.find("its links may lead to blocks of chunk 2 of archive file 1, which is gone from volume " +
                               volume.string() + "\n") != std::string::npos,
                      c.lost)
                << out;
        }
        fs::path const to1 = Dir("out1-" + std::to_string(n));
        fs::path const to2 = Dir("out2-" + std::to_string(n));
        auto const [r1, out1] = DrRestore(1, db, to1);
        auto const [r2, out2] = DrRestore(2, db, to2);
        if (says.empty()) {
            EXPECT_EQ(r1, 0) << out1;
            EXPECT_EQ(Tree(to1 / "tree"), Tree(src));
        } else {
            EXPECT_EQ(out1, "dmhost: error 30030: " + says) << out1;
            NothingInPlace(to1);
        }
        // The second archive file's links lead into the removed chunk wherever it stood: the
        // restore fails naming its folder.
        if (c.removed == 0) {
            EXPECT_EQ(r2, 0) << out2;
            EXPECT_EQ(Tree(to2 / "tree"), Tree(src));
        } else {
            EXPECT_NE(r2, 0) << out2;
            EXPECT_NE(out2.find(chunk.string()), std::string::npos) << out2;
        }
        if (c.removed != 0) {
            fs::rename(aside / "chunk", chunk);
            fs::rename(aside / "map", map);
        }
    }
}

// A dedup backup killed after some of its chunks, with a later backup behind it on the volume:
// its last chunk holds metadata but no chunk map names it (the map is written as a chunk
// closes). dr catalog names that chunk, exit 3, and says the archive file stops unfinished on
// the volume where the later one follows; the backups before and after it restore whole.
TEST_F(DmHostDrLostChunkTest, AKilledDedupBackupsUnmappedChunkIsNamedAndItsArchiveFileStopsUnfinished) {
    fs::path const before = Dir("before");
    WriteFile(before / "one.bin", hostkit::Noise(300000, 61));
    fs::path const killed = Dir("killed");
    WriteFile(killed / "big.bin", hostkit::Noise(9000000, 62));
    fs::path const after = Dir("after");
    WriteFile(after / "two.bin", hostkit::Noise(300000, 63));
    ASSERT_FALSE(BackUpDedup(before).empty());
    std::set<uint64_t> const stopped = BackUpDedup(killed);
    ASSERT_GE(stopped.size(), 2u);
    ASSERT_FALSE(BackUpDedup(after).empty());
    fs::remove(centraldb::DatabasePath());
    // What the kill left: the chunk it was writing has no chunk map, nor any chunk behind it.
    uint64_t const open = *stopped.rbegin();
    ASSERT_TRUE(fs::remove(sifs::BuildChunkPaths(Volume().string(), open).strChunkMapTrailer));
    std::string const unmapped = sifs::BuildChunkPaths(Volume().string(), open).strMetaDataFile;
    int n = 0;
    for (auto const& way : Ways()) {
        SCOPED_TRACE(way.name);
        std::string const db = Dir("cat" + std::to_string(++n)).string();
        auto const [cstatus, cout] = RunDmhost("dr catalog " + way.source + " --db " + db);
        EXPECT_EQ(cstatus, 3) << cout;
        EXPECT_NE(cout.find("dmhost: left out " + unmapped +
                            ": no chunk map names its chunk, as a job stopped before it closed the chunk leaves it "
                            "(not catalogued)"),
                  std::string::npos)
            << cout;
        std::string const stops = "it stops unfinished on volume " + Volume().string() +
                                  ", where archive file 3 follows it (its backup was stopped or killed, or its later chunks are "
                                  "gone from the volume)";
        EXPECT_NE(cout.find(stops), std::string::npos) << cout;
        auto const [lstatus, lout] = RunDmhost("dr list --db " + db);
        EXPECT_NE(lout.find(stops), std::string::npos) << lout;
        auto const [r2, out2] = DrRestore(2, db, Dir("out2-" + std::to_string(n)));
        EXPECT_NE(r2, 0) << out2;
        EXPECT_NE(out2.find(stops), std::string::npos) << out2;
        NothingInPlace(Dir("out2-" + std::to_string(n)));
        for (auto const& [af, src] : {std::pair(1, before), std::pair(3, after)}) {
            fs::path const to = Dir("out" + std::to_string(af) + "-" + std::to_string(n));
            auto const [status, out] = DrRestore(af, db, to);
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(Tree(to / src.filename()), Tree(src)) << "archive file " << af;
        }
    }
}

// Three dedup backups, the second one's chunk map cut short and the third one's metadata file
// cut to nothing: dr catalog passes over both, naming them, and catalogues the rest; dr catalog
// and dr list name the second and third archive files as ones that cannot be restored whole,
// with the chunk and the file at fault (exit 3); a restore of either is refused naming them;
// the first restores byte-identically.
TEST_F(DmHostDrLostChunkTest, ADamagedChunkMapOrMetadataFileCostsOnlyItsOwnArchiveFile) {
    std::vector<fs::path> sources;
    std::vector<std::set<uint64_t>> written;
    for (int i = 1; i <= 3; ++i) {
        fs::path const src = Dir("src" + std::to_string(i));
        WriteFile(src / "f.bin", hostkit::Noise(400000, 80 + static_cast<uint64_t>(i)));
        sources.push_back(src);
        written.push_back(BackUpDedup(src));
        ASSERT_EQ(written.back().size(), 1u);
    }
    fs::remove(centraldb::DatabasePath());
    sifs::SChunkPaths const mapCut = sifs::BuildChunkPaths(Volume().string(), *written[1].begin());
    fs::resize_file(mapCut.strChunkMapTrailer, 32768);
    sifs::SChunkPaths const metadataCut = sifs::BuildChunkPaths(Volume().string(), *written[2].begin());
    fs::resize_file(metadataCut.strMetaDataFile, 0);
    std::string const second = "archive file 2 cannot be restored whole: chunk 1 lies in " + mapCut.strMetaDataFile +
                               ", but its chunk map " + mapCut.strChunkMapTrailer +
                               " is cut short: 32768 of its 65536 bytes";
    std::string const third = "archive file 3 cannot be restored whole: chunk 1 of 1 lies in " +
                              metadataCut.strChunkDir + ", but its metadata file " + metadataCut.strMetaDataFile +
                              " is cut short: 0 bytes, shorter than its chunk header";
    int n = 0;
    for (auto const& way : Ways()) {
        SCOPED_TRACE(way.name);
        std::string const db = Dir("cat" + std::to_string(++n)).string();
        auto const [cstatus, cout] = RunDmhost("dr catalog " + way.source + " --db " + db);
        EXPECT_NE(cout.find("dmhost: left out " + mapCut.strChunkMapTrailer +
                            ": a damaged chunk map (it is cut short: 32768 of its 65536 bytes): the chunk it names is "
                            "not catalogued\n"),
                  std::string::npos)
            << cout;
        auto const [lstatus, lout] = RunDmhost("dr list --db " + db);
        for (auto const& [status, out] : {std::pair(cstatus, cout), std::pair(lstatus, lout)}) {
            EXPECT_EQ(status, 3) << out;
            EXPECT_NE(out.find("\n1          closed  yes"), std::string::npos) << out;
            EXPECT_NE(out.find("\n2          open    none"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string(11, ' ') + second + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\n3          closed  1 "), std::string::npos) << out;
            EXPECT_NE(out.find(std::string(11, ' ') + third + "\n"), std::string::npos) << out;
        }
        fs::path const to1 = Dir("out1-" + std::to_string(n));
        auto const [r1, out1] = DrRestore(1, db, to1);
        EXPECT_EQ(r1, 0) << out1;
        EXPECT_EQ(Tree(to1 / sources[0].filename()), Tree(sources[0]));
        for (auto const& [af, line] : {std::pair(2, second), std::pair(3, third)}) {
            fs::path const to = Dir("out" + std::to_string(af) + "-" + std::to_string(n));
            auto const [status, out] = DrRestore(af, db, to);
            EXPECT_EQ(out, "dmhost: error 30030: " + line + "\n");
            NothingInPlace(to);
        }
    }
}

// Two whole records of a stored block lie in each other's place (each CRC right): a restore of
// the second backup, whose data are links to that block, fails naming the block's record and
// puts nothing in place; before the swap it restores whole.
TEST_F(DmHostDrLostChunkTest, RecordsSwappedInsideALinkedBlockFailTheRestoreWithNothingInPlace) {
    fs::path const src = Dir("tree");
    WriteFile(src / "large.bin", hostkit::Noise(1500000, 71));
    std::set<uint64_t> const first = BackUpDedup(src);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(BackUpDedup(src).empty());
    fs::remove(centraldb::DatabasePath());
    fs::path const sfile =
        sifs::GetSFilePath(sifs::BuildChunkPaths(Volume().string(), *first.begin()).strChunkDir, 1);
    std::string const db = Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + Volume().string() + " --db " + db);
    ASSERT_EQ(cstatus, 0) << cout;
    auto const [wstatus, wout] = DrRestore(2, db, Dir("whole"));
    EXPECT_EQ(wstatus, 0) << wout;
    EXPECT_EQ(Tree(Dir("whole") / "tree"), Tree(src));

    std::string bytes = zqtest::FileText(sfile);
    constexpr size_t kRecord = 65536;
    size_t const first64k = [&] {
        for (size_t at = bytes.find(kTagHeaderMagic); at != std::string::npos; at = bytes.find(kTagHeaderMagic, at + 1))
            if (bytes.compare(at + kRecord, 7, kTagHeaderMagic, 7) == 0 &&
                bytes.compare(at + 2 * kRecord, 7, kTagHeaderMagic, 7) == 0)
                return at;
        return std::string::npos;
    }();
    ASSERT_NE(first64k, std::string::npos);
    std::swap_ranges(bytes.begin() + static_cast<long>(first64k), bytes.begin() + static_cast<long>(first64k + kRecord),
                     bytes.begin() + static_cast<long>(first64k + kRecord));
    WriteFile(sfile, bytes);
    fs::path const to = Dir("out");
    auto const [status, out] = DrRestore(2, db, to);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("of a stored block archive file 2 refers to comes where record "), std::string::npos) << out;
    NothingInPlace(to);
}

}  // namespace
