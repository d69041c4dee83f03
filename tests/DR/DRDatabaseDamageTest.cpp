// CDRDatabase over damaged catalogue files: codes and the stored records, never a crash or a wrong record.
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/DR/DRDatabaseFixture.h"

namespace drdbtest {
namespace {

namespace fs = std::filesystem;

enum class Damage { TruncateEmpty, TruncateHalf, Garbage, ForeignIndex, GarbageIndex, StaleJournal };

// `ext` is appended to the database's base path to pick the file that gets damaged.
struct DamageCase {
    char const* what;
    char const* ext;
    Damage damage;
    bool opens;  // a stale journal is no damage: the database opens with every record
};

// Creates the file when it does not exist, which the journal case relies on, and otherwise
// replaces its whole content.
void Overwrite(std::string const& path, std::vector<char> const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The seed is fixed, so a failing case repeats with the same bytes. The top byte of the state is
// taken because the low bits of such a generator repeat after short periods.
std::vector<char> Garbage(size_t n) {
    std::vector<char> bytes(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Call this while the database is closed: it changes the files directly, behind the back of any
// open connection.
void Apply(std::string const& base, DamageCase const& c) {
    std::string const path = base + c.ext;
    switch (c.damage) {
        case Damage::TruncateEmpty:
            fs::resize_file(path, 0);
            break;
        case Damage::TruncateHalf:
            fs::resize_file(path, fs::file_size(path) / 2);
            break;
        case Damage::Garbage:
            // The size is read while building the argument, before Overwrite truncates the file,
            // so the garbage is exactly as long as the data it replaces.
            Overwrite(path, Garbage(fs::file_size(path)));
            break;
        case Damage::ForeignIndex:
            // The index file of another table in place of this one's.
            fs::copy_file(base + ".cdx", path, fs::copy_options::overwrite_existing);
            break;
        case Damage::GarbageIndex:
            Overwrite(path, Garbage(fs::file_size(path)));
            break;
        case Damage::StaleJournal:
            // SQLite looks for its rollback journal under this name. Noise without a valid journal
            // header has nothing to roll back, so the data file, untouched here, must still read
            // in full.
            Overwrite(path + "-journal", Garbage(4096));
            break;
    }
}

class DRDatabaseDamageTest : public DRDatabaseTest {
protected:
    // Writes archive files 1 to 3 with one chunk map each and keeps copies as the expected bytes;
    // id 2 gives the name "file2" and the numbers 42 and 12. A failed ASSERT leaves this helper
    // but does not stop the test that called it.
    void Fill() {
        for (uint32_t id = 1; id <= 3; ++id) {
            m_afiles.push_back(AFile(id, 2, 40 + id, ("file" + std::to_string(id)).c_str(), true));
            ASSERT_EQ(m_db.AddAFileMetaData(m_afiles.back().get()), 0);
            m_maps.push_back(ChunkMap(id, 0, 10 + id, 1));
            ASSERT_EQ(m_db.AddChunkMapRecord(&m_maps.back()), 0);
        }
    }
    // Every stored record reads back whole or with a code; when `whole`, every one reads back.
    void ExpectNoWrongRecord(bool whole) {
        for (auto const& stored : m_afiles) {
            auto rec = AFile(0);
            int const rc = m_db.GetAFileMetaDataInfo(stored->aFileId, rec.get());
            EXPECT_TRUE(rc == 0 || !whole) << rc;
            // A code is acceptable for a damaged file, but a 0 is a promise: the record must then
            // match byte for byte.
            if (rc == 0) {
                EXPECT_EQ(std::memcmp(rec.get(), stored.get(), sizeof(*rec)), 0) << stored->aFileId;
            }
        }
        for (auto const& stored : m_maps) {
            std::list<AFileChunkMapRec> chunks;
            int const rc = m_db.GetChunksToRestore(stored.aFileId, &chunks);
            EXPECT_TRUE(rc == 0 || !whole) << rc;
            if (rc != 0) continue;
            // Fill stored one map per archive file, so a second entry would belong to another file
            // or be a duplicate.
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(std::memcmp(&chunks.front(), &stored, sizeof(stored)), 0) << stored.aFileId;
        }
        // The walk and the two calls after it have no expected result; they just have to return.
        // Three records are stored, so the limit of 10 is reached only if a damaged index leads
        // round in circles.
        auto rec = AFile(0);
        bool found = false;
        int rc = m_db.GetFirstAFileMetaDataRecord(rec.get(), found);
        for (int n = 0; rc == 0 && found && n < 10; ++n) rc = m_db.GetNextAFileMetaDataRecord(rec.get(), found);
        (void)m_db.GetJobList(0u);
        (void)m_db.isAFileCatalogged(1);
    }

    std::vector<std::unique_ptr<AFileMetaDataRec>> m_afiles;
    std::vector<AFileChunkMapRec> m_maps;
};

TEST_F(DRDatabaseDamageTest, DamagedFilesGiveCodes) {
    DamageCase const cases[] = {
        {"empty archive-file data", ".mdb", Damage::TruncateEmpty, false},
        {"half archive-file data", ".mdb", Damage::TruncateHalf, false},
        {"garbage chunk-map data", ".dat", Damage::Garbage, false},
        {"foreign chunk-map index", ".idx", Damage::ForeignIndex, false},
        {"garbage archive-file index", ".mdx", Damage::GarbageIndex, false},
        {"stale archive-file journal", ".mdb", Damage::StaleJournal, true},
        {"stale chunk-map journal", ".dat", Damage::StaleJournal, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from new files: the previous database is closed, its damaged files are
        // deleted, and the expected records are dropped too, since Fill appends to them.
        m_db.Done();
        m_afiles.clear();
        m_maps.clear();
        EXPECT_EQ(m_db.DeleteDatabaseFiles(), 0);
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(Base()));
        Fill();
        // Closing first puts the records into the files, so the damage hits finished content and
        // the reopening below has to read it from disk.
        m_db.Done();
        Apply(Base(), c);

        ASSERT_TRUE(m_db.Init());
        bool const opened = m_db.OpenDb(Base());
        EXPECT_EQ(opened, c.opens);
        // This runs even when OpenDb returned false, so it also checks that reads on a database
        // that did not open give codes and do not crash.
        ExpectNoWrongRecord(c.opens);
        m_db.Done();
    }
}

// An index file that describes another table is refused: the pair is not this table's.
TEST_F(DRDatabaseDamageTest, ForeignIndexIsRefused) {
    // Unlike the table above, this case adds no records, so the refusal must come from what the
    // index file describes and not from entries that fail to match.
    m_db.Done();
    fs::copy_file(Base() + ".cdx", Base() + ".idx", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(m_db.Init());
    EXPECT_FALSE(m_db.OpenDb(Base()));
    // A refused open must not leave a chunk table behind that later calls could take for a usable
    // one.
    EXPECT_EQ(m_db.m_pChunkTable, nullptr);
}

}  // namespace
}  // namespace drdbtest
