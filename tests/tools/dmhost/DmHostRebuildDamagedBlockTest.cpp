// dmhost rebuild-ddb over a store with a block a read found damaged: whether the engine was
// lost or is replaced for a damaged row, the rebuilt engine never makes that block a primary
// again, and the next backup references the sound copy and restores whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::kTag;
using dmhosttest::kUnit;
// A byte of the first record's data of the SFile's first stored block, behind the SFile's
// own header and the block's start tag and record header.
constexpr size_t kDataByte = 128 + 2 * kTag + 100;

class DmHostRebuildDamagedBlockTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        WriteFile(Dir("data") / "a.bin", hostkit::Noise(3 * kUnit + 4321, 7));
        WriteFile(Dir("data") / "b.bin", hostkit::Noise(kUnit + 99, 8));
    }

    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    // A dedup backup of the data onto the volume, which must end well: its output.
    std::string Backup(fs::path const& volume) {
        auto const [s, o] = RunDmhost("backup --dedup --volume " + volume.string() + " " + Dir("data").string());
        EXPECT_EQ(s, 0) << o;
        return o;
    }

    static int LastArchiveFile() {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::List(all, error), 0) << error.text;
        return all.empty() ? 0 : static_cast<int>(all.back().afId);
    }

    static uint32_t EngineId() {
        auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(dmhost::kMediaGroup));
        EXPECT_TRUE(v);
        sidbengine::EngineConfig engine;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v ? v->volumeId : 0), engine), 0);
        return engine.engineId;
    }

    // The first SFile on the volume, and its chunk's id.
    static fs::path FirstSFile(fs::path const& volume, uint64_t& chunkId) {
        std::vector<fs::path> sfiles;
        for (auto const& e : fs::recursive_directory_iterator(volume))
            if (e.path().filename() == "SFILE_CONTAINER_001") sfiles.push_back(e.path());
        std::sort(sfiles.begin(), sfiles.end());
        if (sfiles.empty()) return {};
        chunkId = std::stoull(sfiles.front().parent_path().filename().string().substr(6));
        return sfiles.front();
    }

    static void Flip(fs::path const& file, size_t at) {
        std::vector<char> b = zqtest::FileBytes(file);
        ASSERT_LT(at, b.size());
        b[at] = static_cast<char>(b[at] ^ 0x5a);
        WriteFile(file, std::string(b.begin(), b.end()));
    }

    static std::vector<uint64_t> BadChunks(uint32_t engine) {
        std::vector<uint64_t> chunks, primaries;
        EXPECT_EQ(zqcontrol::sidb::ReadBadMarks(engine, chunks, primaries), 0);
        return chunks;
    }
};

// A byte of a stored block changed: verify fails and marks its chunk, the next backup stores
// those bytes anew, and the store holds two copies of each of its blocks. The engine is then
// lost, or replaced for a row that holds another primary's record: the rebuilt engine holds
// the chunk as damaged (found by its own read of the block, and carried over from the engine
// it replaces), so the backup after it references the sound copies and restores whole. A
// block found damaged and since put right stays marked where the replaced engine held it.
// Nothing damaged: the backup after the rebuild is all references.
TEST_F(DmHostRebuildDamagedBlockTest, ARebuiltEngineNeverTakesABlockAReadFoundDamaged) {
    enum class Damage { kNone, kChanged, kPutRight };
    struct Case {
        char const* name;
        bool lost;  // else a row is damaged and the engine replaced
        Damage damage;
    } const cases[] = {
        {"lost, nothing damaged", true, Damage::kNone},
        {"lost, a changed byte", true, Damage::kChanged},
        {"replaced, nothing damaged", false, Damage::kNone},
        {"replaced, a changed byte", false, Damage::kChanged},
        {"replaced, a changed byte since put right", false, Damage::kPutRight},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("vol" + std::to_string(++n));
        Backup(volume);
        int const first = LastArchiveFile();
        uint32_t const engine = EngineId();
        uint64_t chunk = 0;
        fs::path const sfile = FirstSFile(volume, chunk);
        ASSERT_FALSE(sfile.empty());
        if (c.damage != Damage::kNone) {
            ASSERT_NO_FATAL_FAILURE(Flip(sfile, kDataByte));
            auto const [vs, vo] = RunDmhost("verify --archive-file " + std::to_string(first));
            EXPECT_EQ(vs, 1) << vo;
            EXPECT_EQ(BadChunks(engine), std::vector<uint64_t>{chunk});
            if (c.damage == Damage::kPutRight) {
                ASSERT_NO_FATAL_FAILURE(Flip(sfile, kDataByte));
            }
        }
        std::string out = Backup(volume);
        EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, c.damage == Damage::kNone) << out;

        if (c.lost) {
            for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
        } else {
            ASSERT_EQ(dmhosttest::SwapEngineRow(engine, 0), "");
        }
        auto const [rs, ro] = RunDmhost("rebuild-ddb --volume " + volume.string());
        EXPECT_EQ(rs, 0) << ro;
        EXPECT_NE(ro.find(": the rebuilt one now serves the store\n"), std::string::npos) << ro;
        EXPECT_EQ(ro.find("rebuild-ddb: damaged block: chunk " + std::to_string(chunk) + ": the stored block of primary ") !=
                      std::string::npos,
                  c.damage == Damage::kChanged)
            << ro;
        bool const held = c.damage == Damage::kChanged || (c.damage == Damage::kPutRight && !c.lost);
        EXPECT_EQ(BadChunks(engine), held ? std::vector<uint64_t>{chunk} : std::vector<uint64_t>{});
        EXPECT_EQ(ro.find("rebuild-ddb: the rebuilt engine holds as damaged what reads found so (later backups store "
                          "those blocks anew): chunks " +
                          std::to_string(chunk) + "\n") != std::string::npos,
                  held)
            << ro;

        out = Backup(volume);
        EXPECT_NE(out.find("\ndedup: new 0 "), std::string::npos) << out;
        int const after = LastArchiveFile();
        auto const [ts, to] = RunDmhost("restore --archive-file " + std::to_string(after) + " --to " +
                                        Dir("out" + std::to_string(n)).string());
        ASSERT_EQ(ts, 0) << to;
        EXPECT_EQ(Tree(Dir("out" + std::to_string(n)) / "data"), Tree(Dir("data")));
        auto const [fs_, fo] = RunDmhost("verify --archive-file " + std::to_string(after));
        EXPECT_EQ(fs_, 0) << fo;
    }
}

}  // namespace
