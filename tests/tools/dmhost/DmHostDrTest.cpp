// dmhost dr: volumes written by dmhost backup are catalogued and restored without the central
// server, byte for byte, across cartridges; a damaged chunk fails its archive file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LabDrive.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::kLabDrive;
constexpr char kMoved[] = "Cartridge ";

class DmHostDrTest : public dmhosttest::LabHostTest {
protected:
    // The central database gone and nothing recorded: what follows must not reach the server.
    static void ForgetTheCentralServer() {
        fs::remove(centraldb::DatabasePath());
        zqcontrol::Recorder::Clear();
    }
    static void ExpectNoCentralServerCall() {
        for (auto const& call : zqcontrol::Recorder::Calls())
            // The catalogue engine and this host's job manager are the tool's own.
            if (call.op.rfind("CLoggedOnUser::", 0) != 0 && call.op.rfind("CImpersonator::", 0) != 0 &&
                call.op.rfind("ISAM::", 0) != 0 && call.op.rfind("ZQJobQuery::", 0) != 0)
                ADD_FAILURE() << "central-server call " << call.op << " " << call.detail;
        EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
    }

    void Catalog(dmhost::DrCatalogOptions o, std::vector<dmhost::DrArchiveFile>& found) const {
        o.db = Dir("cat").string();
        dmhost::HostError error;
        ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.code << " " << error.text;
    }

    // The restore's result, and the cartridges it moved into the drive.
    struct Restored {
        int result = 0;
        dmhost::HostError error;
        std::vector<std::string> moved;
    };
    Restored Restore(dmhost::DrRestoreOptions o) const {
        Restored r;
        if (o.db.empty() && !o.byFileMarks) o.db = Dir("cat").string();
        o.show = [&r](std::string const& text, int kind) {
            if (kind == 1 && text.rfind(kMoved, 0) == 0)
                r.moved.push_back(text.substr(sizeof kMoved - 1, text.find(' ', sizeof kMoved - 1) - (sizeof kMoved - 1)));
        };
        dmhost::StreamSummary summary;
        r.result = dmhost::DrRestore(o, summary, r.error);
        return r;
    }
};

TEST_F(DmHostDrTest, TapesAndAVolumeCatalogueIntoOneCatalogueAndRestoreByteIdentically) {
    AddCartridge("S1", 1u << 20, 256u << 10);
    AddCartridge("S2", 1u << 20, 256u << 10);
    fs::path const spanning = Source("spanning", 1, 1300000);
    int const spanningAf = BackUpToTape({"S1", "S2"}, spanning);
    dmhost::BackupOptions disk;
    disk.volume = Dir("disk").string();
    fs::path const onDisk = Source("ondisk", 9, 150000);
    int const diskAf = BackUp(disk, onDisk);
    ASSERT_GT(spanningAf, 0);
    ASSERT_GT(diskAf, 0);
    fs::path volumeFolder;
    for (auto const& e : fs::directory_iterator(disk.volume)) volumeFolder = e.path();
    ForgetTheCentralServer();

    std::vector<dmhost::DrArchiveFile> found;
    for (char const* barcode : {"S1", "S2"}) {
        SCOPED_TRACE(barcode);
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        dmhost::DrCatalogOptions o;
        o.tapeDrive = kLabDrive;
        ASSERT_NO_FATAL_FAILURE(Catalog(o, found));
    }
    dmhost::DrCatalogOptions o;
    o.volume = volumeFolder.string();
    ASSERT_NO_FATAL_FAILURE(Catalog(o, found));
    std::map<uint32_t, dmhost::DrArchiveFile> byId;
    for (auto const& a : found) byId[a.afId] = a;
    for (int af : {spanningAf, diskAf}) {
        SCOPED_TRACE(af);
        ASSERT_EQ(byId.count(static_cast<uint32_t>(af)), 1u);
        EXPECT_TRUE(byId[af].closed);
        EXPECT_TRUE(byId[af].catalogued);
    }

    // The spanning archive file from its first cartridge on: one move, at the barcode change.
    ASSERT_NO_FATAL_FAILURE(Load("S1"));
    dmhost::DrRestoreOptions r;
    r.afId = static_cast<uint32_t>(spanningAf);
    r.tapeDrive = kLabDrive;
    r.to = Dir("out-spanning").string();
    Restored const tape = Restore(r);
    ASSERT_EQ(tape.result, 0) << tape.error.code << " " << tape.error.text;
    EXPECT_EQ(tape.moved, std::vector<std::string>{"S2"});
    EXPECT_EQ(Tree(Dir("out-spanning") / "spanning"), Tree(spanning));

    dmhost::DrRestoreOptions byName;
    byName.name = byId[diskAf].name;
    byName.to = Dir("out-disk").string();
    Restored const fromDisk = Restore(byName);
    ASSERT_EQ(fromDisk.result, 0) << fromDisk.error.code << " " << fromDisk.error.text;
    EXPECT_TRUE(fromDisk.moved.empty());
    EXPECT_EQ(Tree(Dir("out-disk") / "ondisk"), Tree(onDisk));

    // One byte of the disk archive file's data changed on the volume: its record's CRC fails
    // the restore, and the file it belongs to is not left looking whole.
    std::string const probe = hostkit::Noise(150000, 10).substr(75000, 16);
    bool damaged = false;
    for (auto const& e : fs::directory_iterator(volumeFolder)) {
        if (e.path().filename().string().rfind("CHUNK_", 0) != 0) continue;
        std::string bytes = zqtest::FileText(e.path());
        size_t const at = bytes.find(probe);
        if (at == std::string::npos) continue;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        WriteFile(e.path(), bytes);
        damaged = true;
    }
    ASSERT_TRUE(damaged);
    byName.to = Dir("out-damaged").string();
    Restored const bad = Restore(byName);
    EXPECT_NE(bad.result, 0);
    EXPECT_EQ(bad.error.code, DmErr::kDataCrcMismatch) << bad.error.text;
    // The DR read keeps no position in the archive file: the record's place is given in its chunk.
    EXPECT_NE(bad.error.text.find(" of the chunk's records"), std::string::npos) << bad.error.text;
    EXPECT_EQ(bad.error.text.find("offset -"), std::string::npos) << bad.error.text;
    EXPECT_FALSE(fs::exists(Dir("out-damaged") / "ondisk" / "a" / "large.bin"));

    ExpectNoCentralServerCall();
}

// A disk volume's label fills one block of the size that wrote it: the volume catalogues
// and restores whatever that size, read by its folder or through its mount path, plain or
// deduplicated.
TEST_F(DmHostDrTest, ADiskVolumeCataloguesAndRestoresWhateverBlockSizeWroteIt) {
    struct Case {
        int blockKB;
        bool dedup;
        bool byMountPath;  // also through the tape catalogue job over its mount path
    } const cases[] = {{2, false, false}, {64, false, false}, {128, false, true}, {1024, false, true}, {1024, true, false}};
    fs::path const src = Source("tree", 60, 100000);
    for (Case const& c : cases) {
        std::string const name = std::to_string(c.blockKB) + (c.dedup ? "-dedup" : "");
        SCOPED_TRACE(name);
        fs::path const mountPath = Dir("mp-" + name);
        dmhost::BackupOptions b;
        b.volume = (mountPath / "ZQ_MAGNETIC").string();
        b.blockKB = c.blockKB;
        b.dedup = c.dedup;
        b.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::Backup(b, summary, error), 0) << error.text;
        fs::path volumeFolder;
        for (auto const& e : fs::directory_iterator(b.volume)) volumeFolder = e.path();
        fs::remove(centraldb::DatabasePath());

        std::vector<dmhost::DrCatalogOptions> ways(1);
        ways[0].volume = volumeFolder.string();
        if (c.byMountPath) {
            ways.emplace_back();
            ways[1].mountPath = mountPath.string();
            ways[1].mediaId = 3;
        }
        for (dmhost::DrCatalogOptions& o : ways) {
            std::string const how = o.volume.empty() ? "mount-path" : "folder";
            SCOPED_TRACE(how);
            o.db = Dir("cat-" + name + "-" + how).string();
            std::vector<dmhost::DrArchiveFile> found;
            ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.code << " " << error.text;
            ASSERT_EQ(found.size(), 1u);
            dmhost::DrRestoreOptions r;
            r.db = o.db;
            r.afId = found[0].afId;
            r.to = Dir("out-" + name + "-" + how).string();
            Restored const got = Restore(r);
            ASSERT_EQ(got.result, 0) << got.error.code << " " << got.error.text;
            EXPECT_EQ(Tree(fs::path(r.to) / "tree"), Tree(src));
            EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
        }
    }
}

// A medium whose label cannot be read fails its catalogue and a restore by file marks with the
// medium's own cause on the error's line, not only in the log: the label file a volume folder
// lacks, a drive that holds no cartridge.
TEST_F(DmHostDrTest, AMediumWhoseLabelCannotBeReadSaysWhyOnTheLine) {
    fs::path const unlabelled = Dir("mp/ZQ_MAGNETIC/V_7");
    fs::create_directories(unlabelled);
    ZqTapeDriveConfig drive;
    drive.name = kLabDrive;
    drive.device = "/dev/zqlab-empty";
    drive.serial = "EMPTY1";
    ZqTapeLab::AddDrive(drive);

    struct Case {
        char const* name;
        bool tape;
        bool byFileMarks;
        std::string said;
    } const cases[] = {
        {"volume folder", false, false,
         (unlabelled / zqlabel::kDiskLabelFile).string() + "]: " + std::strerror(ENOENT)},
        {"empty drive", true, false, "no cartridge in the drive"},
        {"empty drive, by file marks", true, true, "no cartridge in the drive"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        dmhost::HostError error;
        if (c.byFileMarks) {
            dmhost::DrRestoreOptions r;
            r.byFileMarks = true;
            r.tapeDrive = kLabDrive;
            r.to = Dir("out").string();
            Restored const got = Restore(r);
            EXPECT_NE(got.result, 0);
            error = got.error;
        } else {
            dmhost::DrCatalogOptions o;
            (c.tape ? o.tapeDrive : o.volume) = c.tape ? std::string(kLabDrive) : unlabelled.string();
            o.db = Dir(std::string("cat-") + (c.tape ? "tape" : "disk")).string();
            std::vector<dmhost::DrArchiveFile> found;
            EXPECT_NE(dmhost::DrCatalog(o, found, error), 0);
        }
        EXPECT_NE(error.text.find(c.said), std::string::npos) << error.text;
        // The drive's words without the operation that raised them.
        EXPECT_EQ(error.text.find("ZqTape"), std::string::npos) << error.text;
    }
}

// A volume another platform home wrote numbers its archive file and chunks from 1 as the
// first home's does: cataloguing it into the same catalogue is refused, naming the id and
// both volumes, and archive file 1 still restores the first home's tree.
TEST_F(DmHostDrTest, AVolumeOfAnotherHomeWhoseIdsAreTakenIsRefusedNotMerged) {
    auto const backUp = [&](std::string const& name, uint64_t seed) {
        dmhost::BackupOptions o;
        o.volume = Dir("vol-" + name).string();
        EXPECT_EQ(BackUp(o, Source(name, seed, 50000)), 1);
        fs::path folder;
        for (auto const& e : fs::directory_iterator(o.volume)) folder = e.path();
        return folder;
    };
    fs::path const first = backUp("first", 30);
    ::setenv("ZQ_PLATFORM_HOME", Dir("other-home").c_str(), 1);
    fs::path const second = backUp("second", 40);
    ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
    ForgetTheCentralServer();

    std::vector<dmhost::DrArchiveFile> found;
    dmhost::DrCatalogOptions o;
    o.volume = first.string();
    ASSERT_NO_FATAL_FAILURE(Catalog(o, found));
    o.volume = second.string();
    o.db = Dir("cat").string();
    dmhost::HostError error;
    EXPECT_NE(dmhost::DrCatalog(o, found, error), 0);
    EXPECT_EQ(error.code, DrUtilErr::kArchiveFileIdTaken) << error.text;
    for (std::string const& named : {std::string("archive file 1 "), first.string(), second.string()})
        EXPECT_NE(error.text.find(named), std::string::npos) << named << " in " << error.text;

    ASSERT_EQ(dmhost::DrList(Dir("cat").string(), found, error), 0) << error.text;
    ASSERT_EQ(found.size(), 1u);
    dmhost::DrRestoreOptions r;
    r.afId = 1;
    r.to = Dir("out").string();
    Restored const got = Restore(r);
    ASSERT_EQ(got.result, 0) << got.error.code << " " << got.error.text;
    EXPECT_EQ(Tree(Dir("out") / "first"), Tree(Dir("first")));
    EXPECT_FALSE(fs::exists(Dir("out") / "second"));
}

// Two platform homes each back up a tree of the same names onto their own cartridges S1, S2;
// home B's S2 then stands in for home A's. Its chunks carry the ids of A's archive file and
// chunks that come next, only their job tells them apart: cataloguing it after A's S1 is
// refused naming both cartridges, and nothing of B's joins A's archive file.
TEST_F(DmHostDrTest, AnotherHomesCartridgeNeverJoinsAnArchiveFileOfTheSameId) {
    auto const backUp = [&](fs::path const& src, uint64_t seed) {
        AddCartridge("S1", 1u << 20, 256u << 10);
        AddCartridge("S2", 1u << 20, 256u << 10);
        WriteFile(src / "small.txt", "small");
        WriteFile(src / "large.bin", hostkit::Noise(1300000, seed));
        EXPECT_EQ(BackUpToTape({"S1", "S2"}, src), 1);
    };
    backUp(Dir("data"), 50);
    fs::path const homeB = Dir("homeB");
    ::setenv("ZQ_PLATFORM_HOME", homeB.c_str(), 1);
    backUp(homeB / "data", 60);
    ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
    auto const cartridgeIn = [](fs::path const& home) {
        for (auto const& e : fs::recursive_directory_iterator(home / "tapelab"))
            if (e.path().filename() == std::string("S2") + zqtapelab::kTapeSuffix) return e.path();
        return fs::path();
    };
    fs::path const theirs = cartridgeIn(homeB);
    fs::path const ours = cartridgeIn(Home());
    ASSERT_FALSE(theirs.empty() || ours.empty());
    fs::copy_file(theirs, ours, fs::copy_options::overwrite_existing);
    ForgetTheCentralServer();

    std::vector<dmhost::DrArchiveFile> found;
    dmhost::DrCatalogOptions o;
    o.tapeDrive = kLabDrive;
    ASSERT_NO_FATAL_FAILURE(Load("S1"));
    ASSERT_NO_FATAL_FAILURE(Catalog(o, found));
    ASSERT_NO_FATAL_FAILURE(Load("S2"));
    o.db = Dir("cat").string();
    dmhost::HostError error;
    EXPECT_NE(dmhost::DrCatalog(o, found, error), 0);
    EXPECT_EQ(error.code, DrUtilErr::kArchiveFileIdTaken) << error.text;
    for (char const* named : {"archive file 1 ", "(barcode S1)", "(barcode S2)"})
        EXPECT_NE(error.text.find(named), std::string::npos) << named << " in " << error.text;

    dmhost::DrRestoreOptions r;
    r.afId = 1;
    r.tapeDrive = kLabDrive;
    r.to = Dir("out").string();
    Restored const got = Restore(r);
    EXPECT_EQ(got.error.code, DmErr::kNoChunkDetails) << got.error.text;
    EXPECT_FALSE(fs::exists(Dir("out")));
}

// Home A catalogues its cartridges X1, X2; then home B's cartridge of one of those barcodes
// (same names and sizes of files) stands in for A's. dr restore reads nothing of it: loaded, it
// is refused naming its barcode, the media id the catalogue holds and the one its label
// carries, and nothing under --to is B's or a part of a file.
TEST_F(DmHostDrTest, AnotherHomesCartridgeUnderACataloguedBarcodeIsRefusedBeforeItIsRead) {
    auto const mediaIdOf = [](std::string const& barcode) {
        tapetest::Cartridge const c = tapetest::ReadCartridge(barcode);
        zqlabel::Label label;
        if (c.files.empty() || c.files[0].blocks.empty()) return std::string();
        std::vector<char> const& block = c.files[0].blocks[0].bytes;
        if (zqlabel::Parse(block.data(), block.size(), label) != zqlabel::Fault::None) return std::string();
        return label.Get(zqlabel::Field::MediaID);
    };
    fs::path const homeB = Dir("homeB");
    struct Case {
        char const* prefix;
        int foreign;  // which cartridge of the two is B's
        bool emptyTheirs;  // B backed up no file: its cartridge holds fewer file marks than A's
    } const cases[] = {{"F", 1, false}, {"G", 2, false}, {"H", 1, true}};
    for (Case const& c : cases) {
        std::string const x1 = std::string(c.prefix) + "1", x2 = std::string(c.prefix) + "2";
        std::string const barcode = c.foreign == 1 ? x1 : x2;
        SCOPED_TRACE(barcode);
        auto const backUp = [&](fs::path const& src, uint64_t seed, bool empty = false) {
            AddCartridge(x1, 1u << 20, 256u << 10);
            AddCartridge(x2, 1u << 20, 256u << 10);
            fs::create_directories(src);
            if (!empty) {
                WriteFile(src / "small.txt", "small");
                WriteFile(src / "large.bin", hostkit::Noise(1300000, seed));
            }
            return BackUpToTape({x1, x2}, src);
        };
        fs::path const ours = Dir("data-" + barcode);
        int const afId = backUp(ours, 50);
        std::string const catalogued = mediaIdOf(barcode);
        ::setenv("ZQ_PLATFORM_HOME", homeB.c_str(), 1);
        ASSERT_GT(backUp(homeB / ("data-" + barcode), 60, c.emptyTheirs), 0);
        std::string const carried = mediaIdOf(barcode);
        fs::path const theirs = tapetest::CartridgePath(barcode);
        ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        ASSERT_GT(afId, 0);
        ASSERT_FALSE(catalogued.empty() || carried.empty() || catalogued == carried);
        ForgetTheCentralServer();

        std::vector<dmhost::DrArchiveFile> found;
        dmhost::DrCatalogOptions o;
        o.tapeDrive = kLabDrive;
        o.db = Dir("cat-" + barcode).string();
        for (std::string const& x : {x1, x2}) {
            ASSERT_NO_FATAL_FAILURE(Load(x));
            dmhost::HostError error;
            ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.code << " " << error.text;
        }
        ZqTapeLab::Eject(kLabDrive);
        fs::copy_file(theirs, tapetest::CartridgePath(barcode), fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(Load(x1));

        dmhost::DrRestoreOptions r;
        r.db = o.db;
        r.afId = static_cast<uint32_t>(afId);
        r.tapeDrive = kLabDrive;
        r.to = Dir("out-" + barcode).string();
        Restored const got = Restore(r);
        EXPECT_NE(got.result, 0);
        EXPECT_EQ(got.error.code, MMErr::kWrongMediaMounted) << got.error.text;
        EXPECT_NE(got.error.text.find("cartridge " + barcode + " is refused as the one the catalogue holds under that "
                                      "barcode: the label carries media id " + carried + ", not " + catalogued),
                  std::string::npos)
            << got.error.text;
        // Whatever stands under --to is a whole file of A's, under its own name.
        std::error_code ec;
        for (auto const& e : fs::recursive_directory_iterator(r.to, ec)) {
            if (!e.is_regular_file()) continue;
            fs::path const own = ours / fs::relative(e.path(), fs::path(r.to) / ours.filename());
            EXPECT_TRUE(fs::exists(own) && zqtest::FileText(e.path()) == zqtest::FileText(own)) << e.path();
        }
        EXPECT_FALSE(fs::exists(fs::path(r.to) / ours.filename() / "large.bin"));
        // Refused at its first cartridge, the archive file leaves not even a folder; the
        // program says why and fails.
        if (c.foreign == 1) {
            EXPECT_FALSE(fs::exists(fs::path(r.to) / ours.filename()));
            fs::path const to = Dir("out-run-" + barcode);
            auto const [status, out] = RunDmhost("dr restore --db " + o.db + " --archive-file " + std::to_string(afId) +
                                                 " --tape " + kLabDrive + " --to " + to.string());
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("913"), std::string::npos) << out;
            EXPECT_NE(out.find("the label carries media id " + carried + ", not " + catalogued), std::string::npos)
                << out;
            EXPECT_FALSE(fs::exists(to / ours.filename()));
        }
    }
}

// A catalogue that holds part of an archive file: dr catalog and dr list show the numbers of
// the chunks it holds and, under the row, what is missing in the words dr restore uses.
TEST_F(DmHostDrTest, TheListNamesTheChunksACatalogueHoldsAndWhatIsMissing) {
    AddCartridge("S1", 1u << 20, 256u << 10);
    AddCartridge("S2", 1u << 20, 256u << 10);
    ASSERT_EQ(BackUpToTape({"S1", "S2"}, Source("tree", 70, 1300000)), 1);
    ForgetTheCentralServer();
    std::string const head = "archive    state   chunks     encrypted   name\n";
    struct Case {
        std::vector<std::string> barcodes;
        std::string row;
        std::string missing;  // empty: held whole
    } const cases[] = {
        {{"S2"}, "1          closed  2          no          dmhost1\n",
         "archive file 1 is not wholly catalogued: chunk 1 of 2 missing; catalogue the media before cartridge S2"},
        {{"S1"}, "1          open    1          no          dmhost1\n",
         "archive file 1 is not wholly catalogued: its end is missing after chunk 1 (on S1); catalogue the cartridge "
         "that follows S1 if its backup went on to one; else it stops unfinished on cartridge S1 (the cartridge cut "
         "behind it, or its backup stopped or killed)"},
        {{"S1", "S2"}, "1          closed  yes        no          dmhost1\n", ""},
    };
    int n = 0;
    for (Case const& c : cases) {
        std::string const db = " --db " + Dir("cat" + std::to_string(++n)).string();
        SCOPED_TRACE(db);
        std::string shown;
        for (std::string const& barcode : c.barcodes) {
            ASSERT_NO_FATAL_FAILURE(Load(barcode));
            auto const [status, out] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
            ASSERT_EQ(status, 0) << out;
            shown = out;
        }
        std::string const listed = head + c.row + (c.missing.empty() ? "" : std::string(11, ' ') + c.missing + "\n");
        EXPECT_EQ(shown, listed);
        auto const [lstatus, list] = RunDmhost("dr list" + db);
        EXPECT_EQ(lstatus, 0);
        EXPECT_EQ(list, listed);
        if (c.missing.empty()) continue;
        auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --tape " + std::string(kLabDrive) +
                                               " --to " + Dir("out").string() + db);
        EXPECT_EQ(rstatus, 1);
        EXPECT_EQ(rout, "dmhost: error " + std::to_string(DmErr::kNoChunkDetails) + ": " + c.missing + "\n");
    }
}

// A disk volume names each chunk in a chunk-map trailer beside the chunk's own file: with that
// file gone, or no chunk in it, the catalogue holds the chunk no more than a cartridge never
// catalogued, whether the volume is catalogued alone or with its mount path; the catalogue,
// the list (exit 3) and the restore name it as gone from that volume, and without its last
// chunk's file the archive file stays open.
TEST_F(DmHostDrTest, AVolumeChunkWhoseFileIsGoneIsNotCatalogued) {
    fs::path const src = Source("tree", 80, 2500000);
    auto const [bstatus, bout] =
        RunDmhost("backup --volume " + (Dir("mp") / "ZQ_MAGNETIC").string() + " --chunk-mb 1 " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    fs::path written;
    for (auto const& e : fs::directory_iterator(Dir("mp") / "ZQ_MAGNETIC")) written = e.path();
    ASSERT_TRUE(fs::exists(written / "CHUNK_3") && !fs::exists(written / "CHUNK_4")) << written;
    ForgetTheCentralServer();
    std::string const head = "archive    state   chunks     encrypted   name\n";
    auto const remove = [](std::vector<int> chunks) {
        return [chunks](fs::path const& volume) {
            for (int n : chunks) ASSERT_TRUE(fs::remove(volume / ("CHUNK_" + std::to_string(n))));
        };
    };
    auto const cutMap = [](int n, uintmax_t size) {
        return [n, size](fs::path const& volume) { fs::resize_file(volume / ("CHUNKMAP_TRAILER_" + std::to_string(n)), size); };
    };
    // The volume read names each chunk gone from it: its chunk-map trailer is still there. A
    // chunk map cut anywhere or damaged is passed over and named, the rest of the volume read.
    struct Case {
        std::string name;
        std::function<void(fs::path const& volume)> spoil;
        std::string row;
        std::string missing;  // with the volume's folder for %s, %v without its last separator; empty: held whole
        int status;           // of dr catalog and dr list
        std::string leftOut = {};  // what dr catalog leaves out, as %s names it; empty: nothing
    } const cases[] = {
        {"map-1-cut", cutMap(1, 4096), "1          closed  2-3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 1 of 3 lies in %sCHUNK_1, but its chunk map "
         "%sCHUNKMAP_TRAILER_1 is cut short: 4096 of its 65536 bytes",
         3, "%sCHUNKMAP_TRAILER_1: a damaged chunk map (it is cut short: 4096 of its 65536 bytes): the chunk it names "
            "is not catalogued"},
        {"map-2-cut", cutMap(2, 32768), "1          closed  1,3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 2 of 3 lies in %sCHUNK_2, but its chunk map "
         "%sCHUNKMAP_TRAILER_2 is cut short: 32768 of its 65536 bytes",
         3, "%sCHUNKMAP_TRAILER_2: a damaged chunk map (it is cut short: 32768 of its 65536 bytes): the chunk it names "
            "is not catalogued"},
        {"map-3-cut", cutMap(3, 65535), "1          open    1-2        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 3 lies in %sCHUNK_3, but its chunk map %sCHUNKMAP_TRAILER_3 "
         "is cut short: 65535 of its 65536 bytes",
         3, "%sCHUNKMAP_TRAILER_3: a damaged chunk map (it is cut short: 65535 of its 65536 bytes): the chunk it names "
            "is not catalogued"},
        {"map-2-zeroed",
         [](fs::path const& volume) {
             std::string text = zqtest::FileText(volume / "CHUNKMAP_TRAILER_2");
             std::fill_n(text.begin(), 1000, '\0');
             WriteFile(volume / "CHUNKMAP_TRAILER_2", text);
         },
         "1          closed  1,3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 2 of 3 lies in %sCHUNK_2, but its chunk map "
         "%sCHUNKMAP_TRAILER_2 is damaged: it does not begin as a chunk map",
         3, "%sCHUNKMAP_TRAILER_2: a damaged chunk map (it is damaged: it does not begin as a chunk map): the chunk it "
            "names is not catalogued"},
        // What a backup stopped in its last chunk leaves, too.
        {"map-3-gone", [](fs::path const& volume) { ASSERT_TRUE(fs::remove(volume / "CHUNKMAP_TRAILER_3")); },
         "1          open    1-2        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 3 lies in %sCHUNK_3, but its chunk map %sCHUNKMAP_TRAILER_3 "
         "is gone; its end is missing after chunk 2 (on %v/); catalogue the volume that follows %v/ if its backup went "
         "on to one; else it stops unfinished on volume %v/ (its backup was stopped or killed, or its later chunks are "
         "gone from the volume)",
         3, ""},
        {"without-1", remove({1}), "1          closed  2-3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 1 of 3 is gone from volume %v (no %sCHUNK_1)", 3},
        {"without-2", remove({2}), "1          closed  1,3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 2 of 3 is gone from volume %v (no %sCHUNK_2)", 3},
        {"without-3", remove({3}), "1          open    1-2        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 3 is gone from volume %v (no %sCHUNK_3)", 3},
        {"without-any", remove({1, 2, 3}), "1          open    none       no          dmhost1\n",
         "archive file 1 is not wholly catalogued: none of its chunks is; catalogue the media that hold it", 0},
        {"2-not-a-chunk",
         [](fs::path const& volume) { WriteFile(volume / "CHUNK_2", std::string(1024, 'x')); },
         "1          closed  1,3        no          dmhost1\n",
         "archive file 1 cannot be restored whole: chunk 2 of 3 is gone from volume %v (%sCHUNK_2 is no chunk of it)",
         3},
        {"whole", [](fs::path const&) {}, "1          closed  yes        no          dmhost1\n", "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const mountPath = Dir("mp-" + c.name);
        fs::path const volume = mountPath / "ZQ_MAGNETIC" / written.filename();
        fs::create_directories(volume.parent_path());
        fs::copy(written, volume, fs::copy_options::recursive);
        ASSERT_NO_FATAL_FAILURE(c.spoil(volume));
        std::string const folder = fs::absolute(volume).lexically_normal().string() + "/";
        auto const named = [&folder](std::string text) {
            for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + folder.size()))
                text.replace(at, 2, folder);
            for (size_t at = text.find("%v"); at != std::string::npos; at = text.find("%v", at))
                text.replace(at, 2, folder.substr(0, folder.size() - 1));
            return text;
        };
        std::string const missing = named(c.missing);
        std::string const leftOut = c.leftOut.empty() ? "" : "dmhost: left out " + named(c.leftOut) + "\n";
        std::string const listed = head + c.row + (missing.empty() ? "" : std::string(11, ' ') + missing + "\n");
        std::string const ways[] = {"--volume " + volume.string(),
                                    "--mount-path " + mountPath.string() + " --media-id 3"};
        for (std::string const& how : ways) {
            SCOPED_TRACE(how);
            std::string const db = " --db " + Dir("cat-" + c.name + "-" + how.substr(2, 5)).string();
            auto const [cstatus, cout] = RunDmhost("dr catalog " + how + db);
            EXPECT_EQ(cstatus, c.status);
            // The left-out line comes on the error stream once the table is shown.
            EXPECT_EQ(cout, listed + leftOut);
            auto const [lstatus, list] = RunDmhost("dr list" + db);
            EXPECT_EQ(lstatus, c.status);
            EXPECT_EQ(list, listed);
            fs::path const out = Dir("out-" + c.name + "-" + how.substr(2, 5));
            auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --to " + out.string() + db);
            if (missing.empty()) {
                ASSERT_EQ(rstatus, 0) << rout;
                EXPECT_EQ(Tree(out / "tree"), Tree(src));
                continue;
            }
            EXPECT_EQ(rstatus, 1);
            EXPECT_EQ(rout, "dmhost: error " + std::to_string(DmErr::kNoChunkDetails) + ": " + missing + "\n");
            EXPECT_FALSE(fs::exists(out / "tree"));
        }
    }
}

// Three archive files on one cartridge, a medium error in the middle of the second one's data:
// the catalogue pass completes, the other two come back whole, the second fails with the
// medium error and leaves no file that looks complete.
TEST_F(DmHostDrTest, AMediumErrorInAChunkFailsOnlyItsArchiveFile) {
    std::vector<fs::path> sources;
    std::vector<int> afs;
    for (int i = 0; i < 3; ++i) {
        fs::path const src = Dir("src" + std::to_string(i));
        WriteFile(src / "first.txt", "first " + std::to_string(i));
        WriteFile(src / "body.bin", hostkit::Noise(200000, 10 + static_cast<uint64_t>(i)));
        sources.push_back(src);
        afs.push_back(BackUpToTape({"M1"}, src));
        ASSERT_GT(afs.back(), 0);
    }
    tapetest::Cartridge const tape = tapetest::ReadCartridge("M1");
    ASSERT_TRUE(tape.found);
    std::string const probe = hostkit::Noise(200000, 11).substr(100000, 16);
    uint64_t const damaged = tapetest::MiddleRecordOfFileHolding(tape, probe);
    ASSERT_NE(damaged, 0u);
    ForgetTheCentralServer();
    ASSERT_NO_FATAL_FAILURE(Load("M1"));
    ZqTapeLab::MediaErrorAt(kLabDrive, damaged);
    std::vector<dmhost::DrArchiveFile> found;
    dmhost::DrCatalogOptions o;
    o.tapeDrive = kLabDrive;
    ASSERT_NO_FATAL_FAILURE(Catalog(o, found));
    EXPECT_EQ(found.size(), 3u);

    for (size_t i = 0; i < afs.size(); ++i) {
        SCOPED_TRACE(i);
        dmhost::DrRestoreOptions r;
        r.afId = static_cast<uint32_t>(afs[i]);
        r.tapeDrive = kLabDrive;
        r.to = Dir("out" + std::to_string(i)).string();
        Restored const got = Restore(r);
        fs::path const restored = Dir("out" + std::to_string(i)) / sources[i].filename();
        if (i != 1) {
            EXPECT_EQ(got.result, 0) << got.error.code << " " << got.error.text;
            EXPECT_EQ(Tree(restored), Tree(sources[i]));
            continue;
        }
        EXPECT_NE(got.result, 0);
        EXPECT_EQ(got.error.code, MMErr::kTapeMediumError) << got.error.text;
        EXPECT_NE(got.error.text.find("media error " + std::to_string(MMErr::kTapeMediumError)), std::string::npos)
            << got.error.text;
        // The drive's own words, which the log holds too.
        EXPECT_NE(got.error.text.find("read error at record " + std::to_string(damaged)), std::string::npos)
            << got.error.text;
        EXPECT_EQ(got.error.text.find("the log says why"), std::string::npos) << got.error.text;
        EXPECT_FALSE(fs::exists(restored / "body.bin"));
        auto const whole = Tree(sources[i]);
        for (auto const& [name, bytes] : Tree(Dir("out1"))) {
            auto const it = whole.find(fs::path(name).lexically_relative(sources[i].filename()).generic_string());
            EXPECT_TRUE(it != whole.end() && it->second == bytes) << name;
        }
    }
    ExpectNoCentralServerCall();
}

// A volume chunk cut inside a record fails the restore of its archive file with a line naming
// that archive file, whether the cut falls in a record's header or in its data; the archive
// file written before it restores whole.
TEST_F(DmHostDrTest, AChunkCutInsideARecordNamesTheArchiveFileBeingRestored) {
    fs::path const before = Source("before", 40, 40000);
    fs::path const cut = Source("cut", 41, 2500000);
    std::string const volume = " --volume " + Dir("vol").string() + " --chunk-mb 1 ";
    auto chunkFiles = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (auto const& e : fs::recursive_directory_iterator(Dir("vol"), ec))
            if (e.path().filename().string().rfind("CHUNK_", 0) == 0) names.insert(e.path().string());
        return names;
    };
    auto const [s1, o1] = RunDmhost("backup" + volume + before.string());
    ASSERT_EQ(s1, 0) << o1;
    std::set<std::string> const first = chunkFiles();
    auto const [s2, o2] = RunDmhost("backup" + volume + cut.string());
    ASSERT_EQ(s2, 0) << o2;
    // The cut archive file's chunks, in the order they were written.
    std::vector<fs::path> chunks;
    for (std::string const& f : chunkFiles())
        if (first.count(f) == 0) chunks.push_back(f);
    std::sort(chunks.begin(), chunks.end(), [](fs::path const& a, fs::path const& b) {
        return std::stoull(a.filename().string().substr(6)) < std::stoull(b.filename().string().substr(6));
    });
    ASSERT_GE(chunks.size(), 2u);
    fs::path const volumeFolder = chunks[1].parent_path();
    ForgetTheCentralServer();
    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + volumeFolder.string() + db);
    ASSERT_EQ(cstatus, 0) << cout;

    std::vector<char> const whole = zqtest::FileBytes(chunks[1].string());
    // The chunk's records begin behind its header; the first record's own header, then its data.
    constexpr size_t kChunkHeader = ChunkInfo::kDefaultHeaderSize;
    struct Case {
        char const* name;
        size_t keep;
    } const cases[] = {
        {"header", kChunkHeader + 40},
        {"data", kChunkHeader + kTagHeaderSize + 100},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string("cut inside a record's ") + c.name);
        fs::resize_file(chunks[1], c.keep);
        fs::path const out = Dir(std::string("out-") + c.name);
        auto const [status, text] = RunDmhost("dr restore --archive-file 2 --to " + out.string() + db);
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find("Reading archive file 2 from the volume failed"), std::string::npos) << text;
        EXPECT_NE(text.find("for the Archive File=2"), std::string::npos) << text;
        EXPECT_EQ(text.find("for the Archive File=0"), std::string::npos) << text;
        EXPECT_NE(text.find("; " + chunks[1].string() + " is cut short: " + std::to_string(c.keep) + " bytes"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(out / "cut" / "a" / "large.bin"));
        auto const [bstatus, btext] = RunDmhost("dr restore --archive-file 1 --to " + out.string() + "-before" + db);
        EXPECT_EQ(bstatus, 0) << btext;
        EXPECT_EQ(Tree(fs::path(out.string() + "-before") / "before"), Tree(before));
        std::ofstream(chunks[1], std::ios::binary | std::ios::trunc)
            .write(whole.data(), static_cast<std::streamsize>(whole.size()));
    }
    auto const [rstatus, rtext] = RunDmhost("dr restore --archive-file 2 --to " + Dir("out-whole").string() + db);
    ASSERT_EQ(rstatus, 0) << rtext;
    EXPECT_EQ(Tree(Dir("out-whole") / "cut"), Tree(cut));
    ExpectNoCentralServerCall();
}

// As a user runs it: the program catalogues a volume folder, lists it and restores from it;
// wrong command lines are refused with the usage status.
TEST_F(DmHostDrTest, TheProgramCataloguesListsAndRestoresAVolume) {
    fs::path const src = Source("tree", 20, 40000);
    auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("vol").string() + " --block-kb 32 " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    fs::path volumeFolder;
    for (auto const& e : fs::directory_iterator(Dir("vol"))) volumeFolder = e.path();
    fs::remove(centraldb::DatabasePath());

    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --volume " + volumeFolder.string() + db);
    ASSERT_EQ(cstatus, 0) << cout;
    EXPECT_TRUE(fs::exists(Dir("cat") / "DrRestore.log"));
    auto const [lstatus, list] = RunDmhost("dr list" + db);
    ASSERT_EQ(lstatus, 0) << list;
    EXPECT_NE(list.find("1          closed  yes"), std::string::npos) << list;
    auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --to " + Dir("out").string() + db);
    ASSERT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / "tree"), Tree(src));

    struct Case {
        std::string args;
        int status;
    } const cases[] = {
        {"dr restore --archive-file 7 --to " + Dir("none").string() + db, 1},
        {"dr restore --name nosuch --to " + Dir("none").string() + db, 1},
        {"dr restore --archive-file 1 --to " + Dir("none").string(), 2},
        {"dr restore --archive-file 1 --name dmhost1 --to " + Dir("none").string() + db, 2},
        {"dr restore --by-file-marks --to " + Dir("none").string(), 2},
        {"dr catalog --volume " + volumeFolder.string(), 2},
        {"dr catalog --tape " + std::string(kLabDrive) + " --volume " + volumeFolder.string() + db, 2},
        {"dr list" + std::string(" --db ") + Dir("nocat").string(), 1},
        {"dr frobnicate", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [status, out] = RunDmhost(c.args);
        EXPECT_EQ(status, c.status) << out;
    }
    EXPECT_FALSE(fs::exists(Dir("none") / "tree"));
    EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
}

// What a catalogue lacks is said in one line: a labelled blank cartridge holds no archive
// file (and leaves no catalogue), a catalogue run that fails leaves none that export could
// take, an id the catalogue lacks is named, and export lists the files it wrote.
TEST_F(DmHostDrTest, TheProgramSaysWhatACatalogueLacksAndListsWhatItExports) {
    fs::path const src = Source("tree", 50, 20000);
    ASSERT_EQ(BackUpToTape({"FULL01"}, src), 1);
    ForgetTheCentralServer();
    AddCartridge("BLANK1", 1u << 20, 256u << 10);
    ASSERT_NO_FATAL_FAILURE(Load("BLANK1"));
    {
        zqlabel::Label label;
        ASSERT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic) && label.Set(zqlabel::Field::BarCode, "BLANK1") &&
                    label.Set(zqlabel::Field::MediaID, "MEDIA-BLANK1") && label.Set(zqlabel::Field::MMSArdmeshId, "2"));
        bool ok = false;
        ZqTapeOMLLib lib(hostkit::kLabTapeMediaType, ZqTapeLab::DriveFolder(kLabDrive), 0, false, nullptr, ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(lib.OpenMedia(32768, ZqTapeLab::DriveFolder(kLabDrive), -1, -1), 0);
        ASSERT_EQ(lib.WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), 32768), 0);
    }
    std::string const db = " --db " + Dir("cat").string();
    auto const noCatalogue = [&](std::string const& folder) {
        EXPECT_FALSE(fs::exists(Dir(folder) / "DrCatalog.dat")) << folder;
        auto const [status, out] = RunDmhost("dr export --db " + Dir(folder).string() + " --to " + Dir("cap").string());
        EXPECT_EQ(status, 1) << out;
    };
    auto const [bstatus, bout] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
    EXPECT_EQ(bstatus, 0) << bout;
    EXPECT_EQ(bout, "dr catalog: the medium holds no archive file\n");
    noCatalogue("cat");

    fs::create_directories(Dir("no-volume"));
    auto const [fstatus, fout] = RunDmhost("dr catalog --volume " + Dir("no-volume").string() + " --db " +
                                           Dir("cat2").string());
    EXPECT_EQ(fstatus, 1) << fout;
    noCatalogue("cat2");

    ASSERT_NO_FATAL_FAILURE(Load("FULL01"));
    auto const [cstatus, cout] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
    ASSERT_EQ(cstatus, 0) << cout;
    auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 7 --to " + Dir("out").string() + db);
    EXPECT_EQ(rstatus, 1) << rout;
    EXPECT_NE(rout.find("No archive file 7 in the catalogue"), std::string::npos)
        << rout;
    EXPECT_FALSE(fs::exists(Dir("out") / "tree"));

    auto const [estatus, eout] = RunDmhost("dr export" + db + " --to " + Dir("cap").string());
    ASSERT_EQ(estatus, 0) << eout;
    std::vector<std::string> listed;
    std::istringstream lines(eout);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "dr export: " + std::to_string(listed.size() - 1) + " files");
    listed.pop_back();
    for (char const* rows : {"archFile", "archChunk", "MMMedia", "MMVolume"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), (Dir("cap") / rows).string()), listed.end()) << rows;
    for (std::string const& f : listed) {
        EXPECT_GT(fs::file_size(f), 0u) << f;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), f), 1) << f;
    }

    // An export that fails names its cause and leaves no file that could pass for an export.
    fs::path const blocked = Dir("blocked");
    fs::create_directories(blocked / "archFile.txt");
    auto const [xstatus, xout] = RunDmhost("dr export" + db + " --to " + blocked.string());
    EXPECT_EQ(xstatus, 1) << xout;
    EXPECT_NE(xout.find("error 1000: Exporting the catalogue in " + Dir("cat").string() + " to " + blocked.string() +
                        " failed: Failed to create file archFile.txt, error="),
              std::string::npos)
        << xout;
    EXPECT_NE(xout.find("EvDebug.log says more)"), std::string::npos) << xout;
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(blocked)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"archFile.txt"});
}

}  // namespace
