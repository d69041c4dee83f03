// dmhost backup's SOURCEs: each one named is backed up whole (a link followed, under the
// link's name) or refused before an archive file is made, an empty path is usage and never an
// abort, and a volume folder inside a SOURCE is found by the folder, not by its name: refused
// up front, or left out with a line when the walk meets it through a mount; a folder of the
// volume folder that is no volume backs up as any other. A volume folder that is a volume's
// own, or lies inside one, is refused. A restore writes nothing into a volume of this home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Ran;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

class DmHostSourceTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    Ran Dmhost(std::vector<std::string> const& args) const { return dmhosttest::RunDmhostApart(Dir("."), args); }

    // The archive file a backup's output names; 0 when it names none.
    static int ArchiveFileOf(std::string const& out) {
        std::string const head = "archive file ";
        return out.rfind(head, 0) == 0 ? std::atoi(out.c_str() + head.size()) : 0;
    }

    // dmhost run beside the fifo: a run that opens it to read waits for a writer, for good; the
    // test finds it waiting (a writer's open succeeds), fails, and lets it go on with an end
    // of file.
    Ran RunBesideFifo(std::vector<std::string> const& args, fs::path const& fifo) const {
        dmhosttest::DmhostChild child(Dir("."), args);
        bool opened = false;
        child.Until(
            [&] {
                int const fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) return false;
                opened = true;
                ::close(fd);
                return true;
            },
            dmhosttest::kRunBoundSeconds);
        EXPECT_FALSE(opened) << "dmhost opened " << fifo << " to read it";
        Ran r;
        r.status = child.Wait(dmhosttest::kRunBoundSeconds);
        r.out = child.Out();
        r.err = child.Err();
        return r;
    }

    size_t ArchiveFiles() const {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        return dmhost::List(all, error) == 0 ? all.size() : 0;
    }

    std::string const badArgument = std::to_string(MMErr::kBadParameter);
};

// The user asked for what the link leads to: it comes back whole under the link's name,
// however the link is written; a plain folder beside it as ever.
TEST_F(DmHostSourceTest, ALinkNamedAsSourceIsFollowedAndRestoredUnderItsName) {
    WriteFile(Dir("a/f1"), "one");
    WriteFile(Dir("a/sub/f2"), std::string(70000, 'y'));
    WriteFile(Dir("file.txt"), "text");
    fs::create_directory_symlink(Dir("a"), Dir("linkA"));
    fs::create_symlink(Dir("file.txt"), Dir("linkF"));
    struct Case {
        std::string source, name;
    } const cases[] = {{"a", "a"}, {"linkA/.", "linkA"}, {"linkA", "linkA"}, {"linkA/", "linkA"}, {"linkF", "linkF"}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source);
        Ran const b = Dmhost({"backup", "--volume", Dir("volume").string(), c.source});
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        EXPECT_EQ(b.out.find("skipped"), std::string::npos) << b.out;
        fs::path const out = Dir("out" + std::to_string(++n));
        Ran const r = Dmhost({"restore", "--archive-file", std::to_string(ArchiveFileOf(b.out)), "--to", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.name == "linkF")
            EXPECT_EQ(zqtest::FileText(out / c.name), "text");
        else
            EXPECT_EQ(Tree(out / c.name), Tree(Dir("a")));
        EXPECT_FALSE(fs::is_symlink(out / c.name));
    }
}

// A SOURCE that is no file or folder, even through a link, or a link that leads nowhere, is
// refused with its line before an archive file is made; links and special files below a
// SOURCE are left out and counted, as ever.
TEST_F(DmHostSourceTest, ASourceNeitherFileNorFolderIsRefusedUpFront) {
    WriteFile(Dir("data/f"), "f");
    ASSERT_EQ(::mkfifo(Dir("data/pipe").c_str(), 0600), 0);
    fs::create_symlink(Dir("data/f"), Dir("data/link"));
    fs::create_symlink(Dir("data/pipe"), Dir("pipeLink"));
    fs::create_symlink(Dir("gone"), Dir("dangling"));
    struct Case {
        std::string source, line;
    } const cases[] = {
        {Dir("data/pipe").string(),
         "error " + badArgument + ": Cannot back up " + Dir("data/pipe").string() + ": it is neither a file nor a folder"},
        {Dir("pipeLink").string(),
         "error " + badArgument + ": Cannot back up " + Dir("pipeLink").string() + ": it is neither a file nor a folder"},
        {Dir("dangling").string(), "error 993: Cannot back up " + Dir("dangling").string() + ": No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source);
        Ran const r = RunBesideFifo({"backup", "--volume", Dir("volume").string(), Dir("data").string(), c.source},
                                    Dir("data/pipe"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dmhost: " + c.line + "\n");
        EXPECT_EQ(ArchiveFiles(), 0u);
    }
    Ran const r = RunBesideFifo({"backup", "--volume", Dir("volume").string(), Dir("data").string()}, Dir("data/pipe"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 files, 1 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 skipped"), std::string::npos) << r.out;
}

// An empty value or SOURCE is usage, never an uncaught exception; the library refuses them too.
TEST_F(DmHostSourceTest, AnEmptyPathIsUsageNeverAnAbort) {
    WriteFile(Dir("data/f"), "f");
    std::string const volume = Dir("volume").string(), data = Dir("data").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"backup", "--volume", volume, ""}, "backup takes no empty operand"},
        {{"backup", "--volume", volume, data, ""}, "backup takes no empty operand"},
        {{"backup", "--volume", "", data}, "--volume needs a value"},
        {{"backup", "--volume", volume, "--pass-phrase-file", "", data}, "--pass-phrase-file needs a value"},
        {{"restore", "--archive-file", "1", "--to", ""}, "--to needs a value"},
        {{"rebuild-ddb", "--volume", ""}, "--volume needs a value"},
        {{"dr", "catalog", "--volume", "", "--db", Dir("cat").string()}, "--volume needs a value"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dmhost: " + c.line + "\nusage: dmhost ", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(Dir("volume")));
    }
    dmhost::BackupOptions o;
    o.volume = volume;
    o.sources = {data, ""};
    dmhost::StreamSummary s;
    dmhost::HostError error;
    EXPECT_NE(dmhost::Backup(o, s, error), 0);
    EXPECT_EQ(error.code, MMErr::kBadParameter) << error.text;
    EXPECT_NE(dmhost::Restore(1, "", s, error), 0);
    EXPECT_EQ(error.code, MMErr::kBadParameter) << error.text;

    Ran const r = Dmhost({"backup", "--volume", volume, data});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The volume folder named through a link into the SOURCE is the SOURCE's folder all the same:
// refused before anything is written. A volume beside the SOURCE backs up.
TEST_F(DmHostSourceTest, AVolumeReachedThroughALinkIntoTheSourceIsRefused) {
    WriteFile(Dir("src/f"), "f");
    fs::create_directory_symlink(Dir("src"), Dir("via"));
    Ran const r = Dmhost({"backup", "--volume", Dir("via/vol").string(), Dir("src").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dmhost: error " + badArgument + ": The volume folder " + Dir("via/vol").string() +
                         " lies inside the source " + Dir("src").string() +
                         ": the backup would read the chunks it writes\n");
    EXPECT_FALSE(fs::exists(Dir("src/vol")));
    Ran const beside = Dmhost({"backup", "--volume", Dir("vol").string(), Dir("src").string()});
    EXPECT_EQ(beside.status, 0) << beside.err;
}

// A mount namespace may be refused, or a bind mount inside one: the tests that need one then
// cannot run, and say why.
std::string NoBindMountHere(fs::path const& from, fs::path const& onto) {
    auto const [status, out] = dmhosttest::RunCommand("unshare -m mount --bind " + from.string() + " " + onto.string());
    return status == 0 ? std::string()
                       : "skipped: no bind mount can be made in a mount namespace of its own here (" + out + ")";
}

// A second mount of the SOURCE (a bind mount, in a mount namespace of its own) names the same
// folder by another path that holds no link: the folders are compared, not their names.
TEST_F(DmHostSourceTest, AVolumeOnABindMountOfTheSourceIsRefused) {
    WriteFile(Dir("src/f"), "f");
    fs::create_directories(Dir("bm"));
    if (std::string const why = NoBindMountHere(Dir("src"), Dir("bm")); !why.empty()) GTEST_SKIP() << why;
    auto const [status, out] = dmhosttest::RunCommand(
        "unshare -m sh -c 'mount --bind " + Dir("src").string() + " " + Dir("bm").string() + " && exec " +
        DMHOST_BINARY + " backup --volume " + Dir("bm/vol3").string() + " " + Dir("src").string() + "'");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("The volume folder " + Dir("bm/vol3").string() + " lies inside the source " +
                       Dir("src").string()),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(Dir("src/vol3")));
    EXPECT_EQ(ArchiveFiles(), 0u);
}

// A mount shows the volume folder, a volume, or a chunk folder of a dedup store inside the
// SOURCE, where no walk up from the volume's path finds it: the walk meets it and leaves it out
// with a line (exit 3); the rest restores whole, inside the mount namespace that holds the
// volume. A volume beside the SOURCE backs it up whole.
TEST_F(DmHostSourceTest, AVolumeFolderMetThroughAMountInsideTheSourceIsLeftOut) {
    WriteFile(Dir("src/T/f"), std::string(200000, 'f'));
    WriteFile(Dir("src/T/sub/g"), "g");
    fs::create_directories(Dir("src/T/x"));
    fs::create_directories(Dir("mnt"));
    if (std::string const why = NoBindMountHere(Dir("src/T/sub"), Dir("mnt")); !why.empty()) GTEST_SKIP() << why;
    std::string const T = Dir("src/T").string(), dmhost = DMHOST_BINARY;
    // Earlier backups leave volumes and chunks to be shown in the SOURCE.
    Ran const plain = Dmhost({"backup", "--volume", Dir("mp").string(), Dir("src/T/sub").string()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Ran const dedup = Dmhost({"backup", "--dedup", "--volume", Dir("mpd").string(), Dir("src/T/sub").string()});
    ASSERT_EQ(dedup.status, 0) << dedup.err;
    std::string chunk;
    for (auto const& e : fs::directory_iterator(Dir("mpd/V_2")))
        if (e.is_directory() && e.path().filename().string().rfind("CHUNK_", 0) == 0) chunk = e.path().string();
    ASSERT_FALSE(chunk.empty());
    struct Case {
        std::string name, mount, volume, dedup, leftOut, line;
    } const cases[] = {
        {"the volume reached through a mount of a folder of the source", "src/T/sub mnt", "mnt/vol", "",
         "src/T/sub/vol", "the volume folder " + Dir("mnt/vol").string()},
        {"the volume folder mounted into the source", "mp src/T/x", "mp", "", "src/T/x",
         "the volume folder " + Dir("mp").string()},
        {"a volume mounted into the source", "mp/V_1 src/T/x", "mp", "", "src/T/x",
         Dir("mp/V_1").string() + " in the volume folder " + Dir("mp").string()},
        {"a dedup chunk folder mounted into the source", chunk + " src/T/x", "mpd", "--dedup", "src/T/x",
         chunk + " in the volume folder " + Dir("mpd").string()},
    };
    int n = 2;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> const whole = Tree(Dir("src/T"));
        std::string const from = Dir(c.mount.substr(0, c.mount.find(' '))).string();
        std::string const onto = Dir(c.mount.substr(c.mount.find(' ') + 1)).string();
        std::string const out = Dir("out" + std::to_string(++n)).string();
        auto const [status, said] = dmhosttest::RunCommand(
            "unshare -m sh -c 'mount --bind " + from + " " + onto + " && " + dmhost + " backup " + c.dedup +
            " --volume " + Dir(c.volume).string() + " " + T + "; echo backup $?; " + dmhost +
            " restore --archive-file " + std::to_string(n) + " --to " + out + "; echo restore $?'");
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find("dmhost: not backed up: " + Dir(c.leftOut).string() + ": it is " + c.line +
                            ", which this backup writes to\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("\nbackup 3\n"), std::string::npos) << said;
        EXPECT_NE(said.find("restore 0\n"), std::string::npos) << said;
        std::map<std::string, std::string> const back = Tree(fs::path(out) / "T");
        std::map<std::string, std::string> expected;
        for (auto const& [path, digest] : whole)
            if (path.rfind(c.leftOut.substr(std::string("src/T/").size()), 0) != 0) expected[path] = digest;
        EXPECT_EQ(back, expected);
        // The volume the mount put inside the SOURCE is there without it too.
        fs::remove_all(Dir("src/T/sub/vol"));
    }
    Ran const beside = Dmhost({"backup", "--volume", Dir("mp").string(), T});
    ASSERT_EQ(beside.status, 0) << beside.err;
    Ran const r = Dmhost({"restore", "--archive-file", std::to_string(ArchiveFileOf(beside.out)), "--to",
                          Dir("outBeside").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tree(Dir("outBeside/T")), Tree(Dir("src/T")));
}

// A volume's own folder (as rebuild-ddb and dr catalog take it), or a folder inside one, is
// refused before anything is written, naming the folder to give; that folder backs up, and so
// does a folder named as a volume is that holds none.
TEST_F(DmHostSourceTest, AVolumeFolderThatIsAVolumeOrLiesInsideOneIsRefused) {
    WriteFile(Dir("src/f"), std::string(100000, 's'));
    Ran const first = Dmhost({"backup", "--volume", Dir("vol1").string(), Dir("src").string()});
    ASSERT_EQ(first.status, 0) << first.err;
    Ran const dedup = Dmhost({"backup", "--dedup", "--volume", Dir("vold").string(), Dir("src").string()});
    ASSERT_EQ(dedup.status, 0) << dedup.err;
    std::string const vol1 = Dir("vol1").string(), v1 = Dir("vol1/V_1").string(), v2 = Dir("vold/V_2").string();
    struct Case {
        std::string volume, dedup, line;
    } const cases[] = {
        {v1, "", "names the volume " + v1 + " itself: give the folder that holds it, --volume " + vol1},
        {v1 + "/", "", "names the volume " + v1 + " itself: give the folder that holds it, --volume " + vol1},
        {v1 + "/sub/x", "", "names a folder inside the volume " + v1 + ": give the folder that holds it, --volume " + vol1},
        {v2, "--dedup", "names the volume " + v2 + " itself: give the folder that holds it, --volume " + Dir("vold").string()},
        {v2 + "/CHUNK_2", "--dedup",
         "names a folder inside the volume " + v2 + ": give the folder that holds it, --volume " + Dir("vold").string()},
    };
    size_t const before = ArchiveFiles();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.volume);
        std::vector<std::string> args{"backup", "--volume", c.volume, Dir("src").string()};
        if (!c.dedup.empty()) args.insert(args.begin() + 1, c.dedup);
        Ran const r = Dmhost(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dmhost: error " + badArgument + ": --volume " + c.volume + " " + c.line + "\n");
    }
    EXPECT_EQ(ArchiveFiles(), before);
    EXPECT_FALSE(fs::exists(Dir("vol1/V_1/sub")));
    for (auto const& e : fs::directory_iterator(Dir("vol1/V_1"))) EXPECT_EQ(e.path().filename().string().rfind("V_", 0), std::string::npos);

    for (std::string const& volume : {vol1, Dir("data/V_7").string()}) {
        SCOPED_TRACE(volume);
        Ran const b = Dmhost({"backup", "--volume", volume, Dir("src").string()});
        ASSERT_EQ(b.status, 0) << b.err;
        fs::path const out = Dir("out" + std::to_string(ArchiveFileOf(b.out)));
        Ran const r = Dmhost({"restore", "--archive-file", std::to_string(ArchiveFileOf(b.out)), "--to", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Tree(out / "src"), Tree(Dir("src")));
    }
}

// The volume folder holds the user's folders beside the volumes: only the folder, its volumes
// and their chunk folders are what the backup writes. Each other folder backs up whole, also
// one named as a volume is that holds none, and also two levels down.
TEST_F(DmHostSourceTest, AFolderOfTheVolumeFolderThatIsNoVolumeBacksUpWhole) {
    WriteFile(Dir("v1/disk/projects/sub/deep/f"), std::string(70000, 'p'));
    WriteFile(Dir("v1/disk/projects/g"), "g");
    WriteFile(Dir("v1/disk/V_9/h"), "h");
    std::string const disk = Dir("v1/disk").string();
    Ran const first = Dmhost({"backup", "--volume", disk, Dir("v1/disk/projects").string()});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(Dir("v1/disk/V_1")));
    for (std::string const source : {"projects", "projects/sub", "V_9"}) {
        SCOPED_TRACE(source);
        Ran const b = Dmhost({"backup", "--volume", disk, Dir("v1/disk/" + source).string()});
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.err.find("not backed up"), std::string::npos) << b.err;
        fs::path const out = Dir("out" + std::to_string(ArchiveFileOf(b.out)));
        Ran const r = Dmhost({"restore", "--archive-file", std::to_string(ArchiveFileOf(b.out)), "--to", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Tree(out / fs::path(source).filename()), Tree(Dir("v1/disk/" + source)));
    }
}

// A restore refuses a folder that is a volume of this platform home or lies inside one,
// however it is named, and a file whose place lies inside one (an archive file that holds
// another home's volume, restored into this home's volume folder), on the dr road too: nothing
// of the volume changes, its archive files verify. The volume folder beside the volumes, and any other
// folder, take the restore.
TEST_F(DmHostSourceTest, ARestoreWritesNothingIntoAVolumeOfThisHome) {
    WriteFile(Dir("src/f"), std::string(100000, 's'));
    WriteFile(Dir("othervol/V_1/MEDIA_LABEL"), "their label");
    WriteFile(Dir("theirchunk/CHUNK_1"), "their chunk");
    std::string const vol = Dir("rt/vol").string(), v1 = vol + "/V_1";
    Ran const mine = Dmhost({"backup", "--volume", vol, Dir("src").string()});
    ASSERT_EQ(mine.status, 0) << mine.err;
    Ran const theirs = Dmhost({"backup", "--volume", vol, Dir("othervol/V_1").string()});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    Ran const chunk = Dmhost({"backup", "--volume", vol, Dir("theirchunk/CHUNK_1").string()});
    ASSERT_EQ(chunk.status, 0) << chunk.err;
    Ran const dedup = Dmhost({"backup", "--dedup", "--volume", Dir("rt/vold").string(), Dir("src").string()});
    ASSERT_EQ(dedup.status, 0) << dedup.err;
    std::string const v2 = Dir("rt/vold/V_2").string();
    std::string chunkFolder;
    for (auto const& e : fs::directory_iterator(v2))
        if (e.is_directory() && e.path().filename().string().rfind("CHUNK_", 0) == 0) chunkFolder = e.path().string();
    ASSERT_FALSE(chunkFolder.empty());
    fs::create_directory_symlink(v1, Dir("toV1"));
    Ran const catalogued = Dmhost({"dr", "catalog", "--volume", v1, "--db", Dir("cat").string()});
    ASSERT_EQ(catalogued.status, 0) << catalogued.err;
    std::map<std::string, std::string> const before = Tree(Dir("rt"));
    std::string const refused = "dmhost: error " + std::to_string(dmhost::kRefused) + ": Refusing to restore ";
    std::string const why = " of this platform home (a restore writes nothing there: it would replace what backups wrote)\n";
    struct Case {
        Ran const& backup;
        std::string to, line;
        bool dr = false;
    } const cases[] = {
        {theirs, vol, refused + v1 + "/MEDIA_LABEL: " + v1 + " is the volume " + v1 + why},
        {chunk, v1, refused + "into " + v1 + ": it is the volume " + v1 + why},
        {chunk, v1 + "/sub/x", refused + "into " + v1 + "/sub/x: it lies inside the volume " + v1 + why},
        {chunk, Dir("toV1").string(), refused + "into " + Dir("toV1").string() + ": it is the volume " + v1 + why},
        {chunk, chunkFolder, refused + "into " + chunkFolder + ": it lies inside the volume " + v2 + why},
        {theirs, vol, refused + v1 + "/MEDIA_LABEL: " + v1 + " is the volume " + v1 + why, true},
        {chunk, v1, refused + "into " + v1 + ": it is the volume " + v1 + why, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.dr ? "dr restore " : "restore ") + c.to);
        std::string const af = std::to_string(ArchiveFileOf(c.backup.out));
        Ran const r = Dmhost(c.dr ? std::vector<std::string>{"dr", "restore", "--db", Dir("cat").string(), "--archive-file",
                                                             af, "--to", c.to}
                                  : std::vector<std::string>{"restore", "--archive-file", af, "--to", c.to});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(Tree(Dir("rt")), before);
    }
    for (Ran const* b : {&mine, &theirs, &chunk, &dedup}) {
        std::string const af = std::to_string(ArchiveFileOf(b->out));
        SCOPED_TRACE(af);
        Ran const v = Dmhost({"verify", "--archive-file", af});
        EXPECT_EQ(v.status, 0) << v.err;
        Ran const r = Dmhost({"restore", "--archive-file", af, "--to", Dir("out" + af).string()});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(Tree(Dir("out1/src")), Tree(Dir("src")));
    EXPECT_EQ(Tree(Dir("out2/V_1")), Tree(Dir("othervol/V_1")));
    Ran const beside = Dmhost({"restore", "--archive-file", std::to_string(ArchiveFileOf(mine.out)), "--to", vol});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(Tree(Dir("rt/vol/src")), Tree(Dir("src")));
}

}  // namespace
