// dmhost names a volume folder one way, however it is typed: every spelling of one folder (a
// separator at its end, "." and "..", a link, relative or whole) takes the one volume there,
// plain or dedup, and rebuild-ddb finds the store by any of them; a platform home whose records
// hold the spellings older hosts recorded finds its volumes there as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Holds;
using dmhosttest::RunCommand;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

class DmHostFolderNameTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        WriteFile(Dir("data/a.bin"), hostkit::Noise(300000, 1));
        WriteFile(Dir("data/small.txt"), "small");
        fs::create_directories(Dir("work/sub"));
    }

    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }
    // The folder as the host names it: its links resolved.
    std::string Named(std::string const& name) const { return fs::weakly_canonical(Dir(name)).string(); }

    // dmhost run from the folder `in`, below the scratch folder.
    std::pair<int, std::string> Dmhost(std::string const& in, std::string const& args) const {
        return RunCommand("cd " + Dir(in).string() + " && " + DMHOST_BINARY + " " + args);
    }

    std::vector<std::string> Entries(std::string const& folder) const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(Dir(folder))) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    bool RestoresWhole(int afId) const {
        std::string const to = "out" + std::to_string(afId);
        auto const [status, out] = Dmhost(".", "restore --archive-file " + std::to_string(afId) + " --to " + to);
        return status == 0 && Tree(Dir(to) / "data") == Tree(Dir("data"));
    }

    static void Record(int volumeId, std::string const& mountPath) {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("UPDATE mm_volume SET mount_path = ? WHERE volume_id = ?",
                             {mountPath, int64_t{volumeId}})
                         .IsError());
    }
};

// Each spelling is given from the folder `in`. The link leads to the folder from another
// depth: "ln/../MP" is the folder above the link's target, as the system resolves it.
TEST_F(DmHostFolderNameTest, EverySpellingOfAFolderTakesItsOneVolume) {
    struct Spelling {
        char const* in;
        std::string volume;
    };
    for (bool const dedup : {true, false}) {
        std::string const mp = dedup ? "MPd" : "MPp";
        SCOPED_TRACE(mp);
        fs::create_directories(Dir(mp));
        fs::create_directory_symlink(Dir(mp), Dir("work/ln" + mp));
        Spelling const spellings[] = {
            {"work", "../" + mp},   {"work", "../" + mp + "/"},       {"work", "../" + mp + "/."},
            {"work", ".//../" + mp + "//"}, {"work", "sub/../../" + mp}, {"work", "ln" + mp},
            {"work", "ln" + mp + "/"},      {"work", "ln" + mp + "/../" + mp}, {mp.c_str(), "."},
            {".", Dir(mp).string() + "/"},
        };
        int last = 0;
        for (auto const& s : spellings) {
            SCOPED_TRACE(std::string(s.in) + ": " + s.volume);
            auto const [status, out] =
                Dmhost(s.in, "backup --volume " + s.volume + (dedup ? " --dedup " : " ") + Dir("data").string());
            ASSERT_EQ(status, 0) << out;
            if (dedup && last != 0) {
                EXPECT_TRUE(Holds(out, "dedup: new 0 referenced ")) << out;
                EXPECT_TRUE(Holds(out, " primaries 0 references ")) << out;
            }
            EXPECT_EQ(Entries(mp).size(), 1u) << "a second volume was made";
            last = dmhosttest::ArchiveFileOf(out);
        }
        EXPECT_TRUE(RestoresWhole(last));
    }
    std::string const store = Named("MPd") + "/V_1";
    Spelling const rebuilds[] = {
        {"work", "../MPd/V_1/"}, {"work", "lnMPd//V_1"}, {"work", "lnMPd"}, {"MPd", "."}, {"MPd/V_1", "."},
        {"MPd/V_1", "../"},
    };
    for (auto const& s : rebuilds) {
        SCOPED_TRACE(std::string(s.in) + ": " + s.volume);
        auto const [status, out] = Dmhost(s.in, "rebuild-ddb --volume " + s.volume);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(Holds(out, "rebuild-ddb: engine 1 of the store in " + store + ", ")) << out;
        EXPECT_TRUE(Holds(out, "rebuild-ddb: equal to the live engine\n")) << out;
    }
}

// The records of older hosts hold the folder as it was typed: a separator at its end, a link
// on the way, or a path relative to the platform home. Backups onto the folder take the volume
// recorded there (a dedup one is all references), and a lost engine is named by a clean path
// that rebuild-ddb takes, as is the folder itself.
TEST_F(DmHostFolderNameTest, AHomeWhoseRecordsHoldOlderSpellingsFindsItsVolumes) {
    fs::create_directory_symlink(Dir("MP"), Dir("ln"));
    fs::create_directory_symlink(Dir("MPp"), Dir("lnp"));
    std::string const data = Dir("data").string();
    uint32_t const engine = 1;
    std::string const store = Named("MP") + "/V_1";
    auto const oldSpellings = [this](std::string const& folder, std::string const& link) {
        return std::vector<std::string>{Dir(folder).string() + "/", folder, "./" + folder + "/", Dir(link).string() + "/"};
    };
    auto [status, out] = Dmhost(".", "backup --dedup --volume MP " + data);
    ASSERT_EQ(status, 0) << out;
    for (std::string const& recorded : oldSpellings("MP", "ln")) {
        SCOPED_TRACE(recorded);
        Record(1, recorded);
        auto const v = ZQMMGroups::Volume(1);
        ASSERT_TRUE(v);
        EXPECT_EQ(ZQMMGroups::VolumeFolder(*v).find("//"), std::string::npos) << ZQMMGroups::VolumeFolder(*v);

        std::tie(status, out) = Dmhost("work", "backup --dedup --volume ../MP " + data);
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(Holds(out, " primaries 0 references ")) << out;
        EXPECT_EQ(Entries("MP"), std::vector<std::string>{"V_1"});
        EXPECT_TRUE(RestoresWhole(dmhosttest::ArchiveFileOf(out)));
        std::tie(status, out) = Dmhost("work", "rebuild-ddb --volume ../MP");
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(Holds(out, "of the store in " + store + ", ")) << out;

        for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
        std::tie(status, out) = Dmhost(".", "backup --dedup --volume MP/ " + data);
        EXPECT_EQ(status, 1) << out;
        EXPECT_TRUE(Holds(out, "error 53090: The dedup database " + sidbengine::EnginePath(engine) + " of the store in " +
                                   store + " is missing while the store holds chunks; rebuild it from the store's "
                                           "chunks with: dmhost rebuild-ddb --volume " +
                                   store + "\n"))
            << out;
        std::tie(status, out) = Dmhost("work", "rebuild-ddb --volume " + store);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(Holds(out, "the live engine was missing: the rebuilt one now serves the store")) << out;
    }
    std::tie(status, out) = Dmhost(".", "backup --volume MPp " + data);
    ASSERT_EQ(status, 0) << out;
    for (std::string const& recorded : oldSpellings("MPp", "lnp")) {
        SCOPED_TRACE(recorded);
        Record(2, recorded);
        std::tie(status, out) = Dmhost("work", "backup --volume ../MPp " + data);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(Entries("MPp"), std::vector<std::string>{"V_2"});
        EXPECT_TRUE(RestoresWhole(dmhosttest::ArchiveFileOf(out)));
    }
}

}  // namespace
