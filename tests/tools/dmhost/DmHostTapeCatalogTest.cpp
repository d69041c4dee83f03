// The tape catalogue as a catalogue job runs it: two cartridges and a disk mount path written by
// dmhost backup are catalogued as three jobs into one catalogue, without the central server,
// and exported; the rows agree with what the central server had recorded, and the same
// catalogue restores every archive file byte for byte, but the one a medium error damaged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "tape_catalog/TapeCatRecords.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LabDrive.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::kLabDrive;
// The folder below the mount path that the disk backup takes as its volume; the catalogue job is
// given only the mount path above it.
constexpr char kMagnetic[] = "ZQ_MAGNETIC";

// What the central server recorded of one chunk of an archive file.
struct CentralChunk {
    // The start and size fields belong to the mapping of the chunk to one archive file, the
    // ardmesh, copy and volume to the chunk itself; ReadCentral joins the two tables to fill them.
    uint64_t chunkId = 0;
    int64_t ardmesh = 0, copyId = 0, volumeId = 0, seq = 0;
    int64_t physStart = 0, logStart = 0, physSize = 0, logSize = 0;
};
struct CentralAFile {
    int64_t afId = 0, copyId = 0, aGroupId = 0, appId = 0, fileType = 0, backupTime = 0, createJob = 0,
            backupLevel = 0;
    std::string name;
    std::vector<CentralChunk> chunks;  // in sequence order
};

// The rows the central database holds for the archive files, read before it goes.
std::map<int64_t, CentralAFile> ReadCentral() {
    // Runs two queries, archive files first and then their chunks, and gathers both under the
    // archive file id. The result is a copy, so it outlives the database that the test deletes.
    std::map<int64_t, CentralAFile> out;
    sqlite3* db = nullptr;
    // Opened read-only, a missing database is an error here instead of being created empty.
    EXPECT_EQ(sqlite3_open_v2(centraldb::DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Runs one statement and hands each row to the callback. A failed ASSERT leaves only this
    // lambda, so ReadCentral goes on and returns what it has, with the failure recorded.
    auto each = [db](char const* sql, auto&& row) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
    };
    // The column numbers read below follow the order of this list, so a column added in the middle
    // shifts all those after it.
    each("SELECT afid, copyid, agid, app_id, file_type, backup_time, create_job, backup_level, name FROM afile",
         [&](sqlite3_stmt* st) {
             CentralAFile a;
             a.afId = sqlite3_column_int64(st, 0);
             a.copyId = sqlite3_column_int64(st, 1);
             a.aGroupId = sqlite3_column_int64(st, 2);
             a.appId = sqlite3_column_int64(st, 3);
             a.fileType = sqlite3_column_int64(st, 4);
             a.backupTime = sqlite3_column_int64(st, 5);
             a.createJob = sqlite3_column_int64(st, 6);
             a.backupLevel = sqlite3_column_int64(st, 7);
             // SQLite's text pointer holds only until the next step; the assignment copies the
             // text into the string.
             a.name = reinterpret_cast<char const*>(sqlite3_column_text(st, 8));
             out[a.afId] = a;
         });
    // The order by sequence within an archive file is what lets push_back build the chunk list in
    // order, and the row comparison in the test relies on it.
    each("SELECT m.afid, m.chunk_id, c.ardmesh, c.copyid, c.volume_id, m.seq, m.phys_start, m.log_start,"
         " m.phys_size, m.log_size FROM chunk_afile m JOIN chunk c ON c.chunk_id = m.chunk_id"
         " ORDER BY m.afid, m.seq",
         [&](sqlite3_stmt* st) {
             CentralChunk c;
             c.chunkId = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
             c.ardmesh = sqlite3_column_int64(st, 2);
             c.copyId = sqlite3_column_int64(st, 3);
             c.volumeId = sqlite3_column_int64(st, 4);
             c.seq = sqlite3_column_int64(st, 5);
             c.physStart = sqlite3_column_int64(st, 6);
             c.logStart = sqlite3_column_int64(st, 7);
             c.physSize = sqlite3_column_int64(st, 8);
             c.logSize = sqlite3_column_int64(st, 9);
             // A mapping to an archive file that has no afile row would add an entry of its own,
             // which the test's count of archive files then shows.
             out[sqlite3_column_int64(st, 0)].chunks.push_back(c);
         });
    // Each statement was finalized by then; sqlite3_close refuses to close a connection that still
    // has open ones.
    sqlite3_close(db);
    return out;
}

// A row file's rows, each as its bytes.
std::vector<std::string> Rows(fs::path const& file, size_t size) {
    // Bytes after the last whole row are reported but not returned: 250 bytes with a row size of
    // 100 give two rows and a failed expectation.
    std::string const bytes = zqtest::FileText(file);
    EXPECT_EQ(bytes.size() % size, 0u) << file;
    std::vector<std::string> rows;
    for (size_t at = 0; at + size <= bytes.size(); at += size) rows.push_back(bytes.substr(at, size));
    return rows;
}

// A row laid out by hand: host-order words at their offsets, zero elsewhere.
class Golden {
public:
    // Starts as zeros, so each byte that no setter touches is expected to be zero in the row too.
    // Callers keep offset plus length within the size.
    explicit Golden(size_t size) : m_bytes(size, '\0') {}
    // Takes the 64-bit value read from SQLite and keeps its low 32 bits, so a negative number
    // keeps its two's complement form: -1 becomes four bytes of 0xff.
    Golden& U32(size_t at, int64_t v) {
        uint32_t const w = static_cast<uint32_t>(v);
        std::memcpy(&m_bytes[at], &w, 4);
        return *this;
    }
    Golden& U64(size_t at, uint64_t v) {
        std::memcpy(&m_bytes[at], &v, 8);
        return *this;
    }
    // Copies no terminator; the zeros already there end the text.
    Golden& Text(size_t at, std::string const& s) {
        std::memcpy(&m_bytes[at], s.data(), s.size());
        return *this;
    }
    // Bytes the central server does not know, taken from the row under test.
    Golden& From(std::string const& row, size_t at, size_t n) {
        // Makes these bytes equal by construction, which takes them out of the comparison while
        // the rest of the row is still checked.
        std::memcpy(&m_bytes[at], row.data() + at, n);
        return *this;
    }
    std::string const& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// The last eight lines, for a failure message. The size test keeps the unsigned subtraction from
// wrapping: 20 lines start at index 12, 5 lines at 0.
std::string LastLogLines() {
    std::string out;
    std::vector<std::string> const lines = EvDebug::RecentLines();
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// Reads a signed word in host order, the counterpart of Golden::U32; memcpy is used because row
// bytes in a string have no promised alignment.
int32_t Word(std::string const& row, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, row.data() + at, 4);
    return v;
}

class DmHostTapeCatalogTest : public dmhosttest::LabHostTest {
protected:
    // Uses EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a value;
    // the test goes on with the id it got.
    static int BackUpToTapeOk(std::vector<std::string> barcodes, fs::path const& src) {
        int const af = BackUpToTape(std::move(barcodes), src);
        EXPECT_GT(af, 0);
        return af;
    }
    static void AddCartridge(std::string const& barcode) { LabHostTest::AddCartridge(barcode, 1u << 20, 256u << 10); }
    // Restores from the catalogue folder the test's jobs filled. The tape drive is named only for
    // archive files on cartridges; for the disk one the option keeps its default. The caller gets
    // the result code and the error, while the summary is dropped.
    int Restore(uint32_t afId, bool tape, std::string const& to, dmhost::HostError& error) const {
        dmhost::DrRestoreOptions o;
        o.db = Dir("cat").string();
        o.afId = afId;
        if (tape) o.tapeDrive = kLabDrive;
        o.to = Dir(to).string();
        dmhost::StreamSummary summary;
        return dmhost::DrRestore(o, summary, error);
    }
};

// The order matters: the backups run first, the central rows are read and their database deleted,
// then three jobs fill the catalogue, the last one exports it, and only then are rows compared and
// archive files restored.
TEST_F(DmHostTapeCatalogTest, TwoCartridgesAndAMountPathExportTheRowsTheCentralServerHad) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    AddCartridge("S1");
    AddCartridge("S2");
    // A small archive file ahead of the spanning one on the first cartridge, which a medium
    // error damages.
    fs::path const damagedSrc = Source("damaged", 20, 200000);
    int const damagedAf = BackUpToTapeOk({"S1"}, damagedSrc);
    fs::path const spanning = Source("spanning", 1, 900000);
    int const spanningAf = BackUpToTapeOk({"S1", "S2"}, spanning);
    dmhost::BackupOptions disk;
    disk.volume = (Dir("mp") / kMagnetic).string();
    fs::path const onDisk = Source("ondisk", 9, 150000);
    int const diskAf = BackUp(disk, onDisk);
    ASSERT_GT(diskAf, 0);
    std::map<int64_t, CentralAFile> const central = ReadCentral();
    ASSERT_EQ(central.size(), 3u);

    tapetest::Cartridge const s1 = tapetest::ReadCartridge("S1");
    // Finds the tape record by content, with 16 bytes from the middle of the noise in the damaged
    // tree. A result of 0 is taken as not found, so the length and seed here must match what
    // Source wrote.
    uint64_t const damagedRecord =
        tapetest::MiddleRecordOfFileHolding(s1, hostkit::Noise(200000, 21).substr(100000, 16));
    ASSERT_NE(damagedRecord, 0u);
    fs::remove(centraldb::DatabasePath());

    // Three jobs on one catalogue: each cartridge, then the mount path.
    std::string const dbName = (Dir("cat") / "DrCatalog").string();
    // The jobs are given the path of the catalogue file, the Restore helper only its folder, so
    // the name DrCatalog has to be the one that DrRestore looks for there.
    fs::create_directories(Dir("cat"));
    // The job number serves as the media id too: 1 for S1, 2 for S2, and 3 for the mount path
    // below.
    for (auto const& [job, barcode] : std::vector<std::pair<unsigned long, std::string>>{{1, "S1"}, {2, "S2"}}) {
        SCOPED_TRACE(barcode);
        ASSERT_NO_FATAL_FAILURE(Load(barcode));
        // The error is set on the drive by record number, not on a cartridge, so it is set only
        // while S1 is the one loaded.
        if (barcode == "S1") ZqTapeLab::MediaErrorAt(kLabDrive, damagedRecord);
        // Each cartridge gets a fresh object, so what one job leaves for the next goes through the
        // catalogue file.
        ZqTapeCatalog job1(hostkit::kLabTapeMediaType, job);
        job1.m_catalogDbName = dbName;
        job1.m_mediaId = static_cast<int32_t>(job);
        _TapeCatTapeInp in;
        in.accessPath = ZqTapeLab::DriveFolder(kLabDrive);
        // Cataloguing has to succeed on S1 as well, although one of its records cannot be read.
        ASSERT_TRUE(job1.CatalogTape(in)) << job1.m_errorCode;
    }
    ZqTapeCatalog mag(kDrDiskMediaType, 3);
    mag.m_catalogDbName = dbName;
    mag.m_mediaId = 3;
    _TapeCatMagInp mp;
    mp.mountPath = Dir("mp").string();
    mp.mediaId = 3;
    ASSERT_TRUE(mag.CatalogMag(mp)) << mag.m_errorCode;
    fs::create_directories(Dir("capture"));
    // This object catalogued only the mount path; the rows of both cartridges reach the export
    // through the shared catalogue.
    ASSERT_TRUE(mag.CreateMetaData(Dir("capture").string())) << LastLogLines();

    fs::path const cap = Dir("capture");
    // In the order the export is expected to list them, since the vectors are compared element by
    // element. TapeCatMediaInfo must stay last: the loop over empty companions stops before it,
    // and back() picks it as the one with content.
    std::vector<std::string> const names = {"APP_Ardmesh", "APP_Client",  "APP_Application", "archFile",
                                            "archChunkMapping", "archChunk", "MMVolume", "MMMedia",
                                            "JMBkpStats", "archFileCopy", "TapeCatMediaInfo"};
    std::vector<std::string> listed(mag.m_metadataFiles.begin(), mag.m_metadataFiles.end());
    std::vector<std::string> companions;
    for (auto const& n : names) companions.push_back((cap / (n + ".txt")).string());
    EXPECT_EQ(listed, companions);
    for (size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(fs::file_size(companions[i]), 0u) << names[i];
    std::string const info = zqtest::FileText(companions.back());
    // Without this check a shorter text would make size() - 4 wrap, and substr would throw.
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(info.substr(info.size() - 4), "\r\n\r\n");
    for (auto const& [af, a] : central) EXPECT_NE(info.find(a.name), std::string::npos) << a.name;

    // One row per client, application, volume and medium; one per archive file or chunk map.
    std::set<int64_t> apps, volumes, jobs;
    std::set<uint64_t> chunks;
    size_t maps = 0;
    // The sets count an id once however many archive files share it, while maps counts each
    // pairing of a chunk with an archive file.
    for (auto const& [af, a] : central) {
        apps.insert(a.appId);
        jobs.insert(a.createJob);
        for (auto const& c : a.chunks) volumes.insert(c.volumeId), chunks.insert(c.chunkId), ++maps;
    }
    EXPECT_EQ(Rows(cap / "APP_Client", sizeof(APP_Client_t)).size(), 1u);
    EXPECT_EQ(Rows(cap / "APP_Ardmesh", sizeof(APP_Ardmesh_t)).size(), 1u);
    EXPECT_EQ(Rows(cap / "APP_Application", sizeof(APP_Application_t)).size(), apps.size());
    EXPECT_EQ(Rows(cap / "archChunk", sizeof(ArchChunk_t)).size(), chunks.size());
    std::vector<std::string> const volumeRows = Rows(cap / "MMVolume", sizeof(MMVolume_t));
    std::set<int64_t> volumeIds;
    for (auto const& r : volumeRows) volumeIds.insert(Word(r, 0));
    EXPECT_EQ(volumeIds, volumes);
    // Each volume here is expected to have a medium row of its own, so the volume count serves for
    // both.
    EXPECT_EQ(Rows(cap / "MMMedia", sizeof(MMMedia_t)).size(), volumes.size());
    EXPECT_EQ(Rows(cap / "JMBkpStats", sizeof(JMBkpStats_t)).size(), jobs.size());

    // Archive-file and chunk-map rows, laid out by hand from what the central server recorded.
    std::vector<std::string> const afRows = Rows(cap / "archFile", sizeof(ArchFile_t));
    std::vector<std::string> const mapRows = Rows(cap / "archChunkMapping", sizeof(ArchChunkMapping_t));
    std::vector<std::string> const copyRows = Rows(cap / "archFileCopy", sizeof(ArchFileCopy_t));
    ASSERT_EQ(afRows.size(), 3u);
    ASSERT_EQ(copyRows.size(), 3u);
    ASSERT_EQ(mapRows.size(), maps);
    for (auto const& row : afRows) {
        // The first word of the row is the archive file id, which leads to the central server's
        // record whatever order the rows are exported in.
        auto const it = central.find(Word(row, 0));
        ASSERT_NE(it, central.end());
        CentralAFile const& a = it->second;
        SCOPED_TRACE(a.name);
        Golden g(sizeof(ArchFile_t));
        // The fixed offsets pin the layout of the exported struct, gaps included. For example, the
        // range taken from the row ends at 8208 + 2048 = 10256 and the next field starts at 10264,
        // so the eight bytes between must be zero.
        g.U32(0, a.afId).Text(4, a.name).U32(8200, 2).U32(8204, a.aGroupId).From(row, 8208, 2048);
        g.U32(10264, a.appId).U32(10268, a.fileType).U32(10272, a.backupTime).U32(10276, a.createJob);
        g.U32(10280, a.backupLevel);
        EXPECT_EQ(row, g.Bytes());

        size_t seen = 0;
        uint64_t phys = 0, logical = 0;
        for (auto const& m : mapRows) {
            // Mappings of all archive files share one row file. Those of this one are picked by
            // the id at offset 8 and matched to the central chunks by position, so they must come
            // in sequence order.
            if (Word(m, 8) != a.afId) continue;
            // Stops the test on a surplus mapping before it would index past the recorded chunks;
            // a missing one shows in the count after the loop.
            ASSERT_LT(seen, a.chunks.size());
            CentralChunk const& c = a.chunks[seen++];
            Golden gm(sizeof(ArchChunkMapping_t));
            gm.U64(0, c.chunkId).U32(8, a.afId).U32(12, c.ardmesh).U32(16, a.copyId).U32(20, c.seq);
            gm.U64(24, static_cast<uint64_t>(c.physStart)).U64(32, static_cast<uint64_t>(c.logStart));
            gm.U64(40, static_cast<uint64_t>(c.physSize)).U64(48, static_cast<uint64_t>(c.logSize));
            gm.From(m, 56, 4).U32(88, c.ardmesh).U32(92, a.createJob);
            EXPECT_EQ(m, gm.Bytes()) << "chunk " << c.chunkId;
            // The sums over the chunks are the sizes expected in the archive file's copy row, so
            // that row is checked against its mappings too.
            phys += static_cast<uint64_t>(c.physSize);
            logical += static_cast<uint64_t>(c.logSize);
        }
        EXPECT_EQ(seen, a.chunks.size());
        auto const copy = std::find_if(copyRows.begin(), copyRows.end(), [&](auto const& r) { return Word(r, 0) == a.afId; });
        ASSERT_NE(copy, copyRows.end());
        Golden gc(sizeof(ArchFileCopy_t));
        // Offset 24 holds the number of chunks, 32 and 40 the summed sizes. Bytes 20 to 23 and 52
        // to 59 are taken from the row, while 48 to 51 are left as zeros and so are checked.
        gc.U32(0, a.afId).U32(4, 2).U32(8, a.copyId).U32(16, 1).From(*copy, 20, 4).U32(24, a.chunks.size());
        gc.U64(32, phys).U64(40, logical).From(*copy, 52, 8);
        EXPECT_EQ(*copy, gc.Bytes());
    }
    // The row count was compared with the number of distinct chunks above; here each row must name
    // a chunk and a volume that the central server knew.
    for (auto const& r : Rows(cap / "archChunk", sizeof(ArchChunk_t))) {
        uint64_t id = 0;
        std::memcpy(&id, r.data(), 8);
        EXPECT_TRUE(chunks.count(id)) << id;
        EXPECT_EQ(Word(r, 24), 3);
        EXPECT_EQ(Word(r, 304), 10);
        EXPECT_TRUE(volumes.count(Word(r, 12))) << Word(r, 12);
    }

    // The same catalogue restores each archive file, but the damaged one fails with its code.
    dmhost::HostError error;
    // S2 was the last cartridge loaded for cataloguing, and the spanning archive file begins on
    // S1. The test loads no second cartridge, so the change to S2 has to happen during the
    // restore.
    ASSERT_NO_FATAL_FAILURE(Load("S1"));
    // Takes back the error set for cataloguing, so that this restore reads without it.
    ZqTapeLab::MediaErrorAt(kLabDrive, std::nullopt);
    ASSERT_EQ(Restore(static_cast<uint32_t>(spanningAf), true, "out-spanning", error), 0) << error.code << " " << error.text;
    EXPECT_EQ(Tree(Dir("out-spanning") / "spanning"), Tree(spanning));
    // Without a tape drive named, this one can come only from the disk volume.
    ASSERT_EQ(Restore(static_cast<uint32_t>(diskAf), false, "out-disk", error), 0) << error.code << " " << error.text;
    EXPECT_EQ(Tree(Dir("out-disk") / "ondisk"), Tree(onDisk));
    // The spanning restore may have left the other cartridge in the drive, and the record number
    // has its meaning on S1 alone.
    ASSERT_NO_FATAL_FAILURE(Load("S1"));
    ZqTapeLab::MediaErrorAt(kLabDrive, damagedRecord);
    EXPECT_NE(Restore(static_cast<uint32_t>(damagedAf), true, "out-damaged", error), 0);
    EXPECT_EQ(error.code, MMErr::kTapeMediumError) << error.text;
    // The file that the error falls in must not appear under its own name, not even in part.
    EXPECT_FALSE(fs::exists(Dir("out-damaged") / "damaged" / "a" / "large.bin"));
}

}  // namespace
