// CDRDatabase under a power cut: a catalogue written record by record while SQLite's file calls fail reopens holding exactly what was written, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DR/DRDatabase.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/PowerCutSweep.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Bytes of a record's own in every field, so a torn or swapped record shows.
template <typename R>
std::unique_ptr<R> Filled(uint8_t seed) {
    auto rec = std::make_unique<R>();
    auto* bytes = reinterpret_cast<unsigned char*>(rec.get());
    for (size_t i = 0; i < sizeof(R); ++i) bytes[i] = static_cast<unsigned char>(seed * 37 + i * 11 + (i >> 8));
    return rec;
}

std::unique_ptr<AFileMetaDataRec> CrashAFile(uint32_t id, uint8_t seed) {
    auto rec = Filled<AFileMetaDataRec>(seed);
    rec->aFileId = id;
    rec->isAFileClosed = 0;
    return rec;
}

std::unique_ptr<ChunkInfoRec> Chunk(uint32_t high, uint32_t low, uint32_t aFileId, uint8_t seed) {
    auto rec = Filled<ChunkInfoRec>(seed);
    rec->chunkIdHigh = high;
    rec->chunkIdLow = low;
    rec->aFileId = aFileId;
    rec->chunkSeqNo = 0;
    return rec;
}

std::unique_ptr<AFileChunkMapRec> ChunkMap(uint32_t aFileId, uint32_t high, uint32_t low, uint32_t seqNo,
                                           uint8_t seed) {
    auto rec = Filled<AFileChunkMapRec>(seed);
    rec->aFileId = aFileId;
    rec->chunkIdHigh = high;
    rec->chunkIdLow = low;
    rec->seqNo = seqNo;
    return rec;
}

// A record as the catalogue holds it: its table's letter, then its bytes.
template <typename R>
std::string Entry(char table, R const& rec) {
    return table + std::string(reinterpret_cast<char const*>(&rec), sizeof rec);
}

// The catalogue pass of one archive file in two chunks, the second above 2^32, and a label:
// a step per record, the archive file closed by a rewrite once its chunks are known.
struct Catalogue {
    std::unique_ptr<AFileMetaDataRec> aFile = CrashAFile(7, 1);
    std::unique_ptr<AFileMetaDataRec> aFileClosed = [this] {
        auto rec = std::make_unique<AFileMetaDataRec>(*aFile);
        rec->isAFileClosed = 1;
        std::strcpy(rec->clientName, "closed");
        return rec;
    }();
    std::unique_ptr<ChunkInfoRec> chunk1 = Chunk(0, 3, 7, 2);
    std::unique_ptr<AFileChunkMapRec> map1 = ChunkMap(7, 0, 3, 1, 3);
    std::unique_ptr<OMLDataRec> label = Filled<OMLDataRec>(4);
    std::unique_ptr<ChunkInfoRec> chunk2 = Chunk(1, 5, 7, 5);
    std::unique_ptr<AFileChunkMapRec> map2 = ChunkMap(7, 1, 5, 2, 6);
};

struct CrashStep {
    char const* name;
    int slot;  // the rewrite replaces what the archive file's add wrote
};
constexpr CrashStep kSteps[] = {{"add archive file", 0},  {"add chunk 1", 1}, {"add chunk map 1", 2},
                           {"add label", 3},         {"add chunk 2", 4}, {"add chunk map 2", 5},
                           {"rewrite archive file", 0}};
constexpr int kStepCount = static_cast<int>(std::size(kSteps));
// The child's exit status: bit i when step i returned 0; this bit when the database did not open.
constexpr int kNotOpened = 1 << kStepCount;
static_assert(kNotOpened < 255);

int RunStep(CDRDatabase& db, Catalogue& c, int step) {
    switch (step) {
        case 0: return db.AddAFileMetaData(c.aFile.get());
        case 1: return db.AddChunkData(c.chunk1.get());
        case 2: return db.AddChunkMapRecord(c.map1.get());
        case 3: return db.AddOMLData(c.label.get());
        case 4: return db.AddChunkData(c.chunk2.get());
        case 5: return db.AddChunkMapRecord(c.map2.get());
        default: {
            // A rewrite goes to the record last read.
            auto read = std::make_unique<AFileMetaDataRec>();
            int const rc = db.GetAFileMetaDataInfo(c.aFile->aFileId, read.get());
            return rc != 0 ? rc : db.UpdateAFileMetaData(c.aFileClosed.get());
        }
    }
}

std::string EntryOf(Catalogue const& c, int step) {
    switch (step) {
        case 0: return Entry('m', *c.aFile);
        case 1: return Entry('c', *c.chunk1);
        case 2: return Entry('d', *c.map1);
        case 3: return Entry('o', *c.label);
        case 4: return Entry('c', *c.chunk2);
        case 5: return Entry('d', *c.map2);
        default: return Entry('m', *c.aFileClosed);
    }
}

// Opens the database, arms the plan (none without a mode) and runs the steps, the process
// dying right after, as a crash would.
int WriteCatalogue(std::string const& base, zqtest::FaultMode const* mode, uint64_t nth) {
    CDRDatabase db;
    if (!db.Init(base)) return kNotOpened;
    Catalogue c;
    // Calls are counted from the first step on, not with those of the open.
    zqcontrol::Faults::Clear();
    if (mode) mode->plan(fsctl::SqliteFileOps(), nth, 0, 5, std::nullopt);
    int done = 0;
    for (int i = 0; i < kStepCount; ++i)
        if (RunStep(db, c, i) == 0) done |= 1 << i;
    return done;
}

// Every record of a table in the order of its first index; the code when a read failed.
template <typename R>
int16_t ReadAll(IFIL const& table, char letter, std::vector<std::string>& out) {
    auto rec = std::make_unique<R>();
    int16_t const keyno = static_cast<int16_t>(table.dataFileNo + 1);
    int16_t rc = FRSREC(keyno, rec.get());
    for (; rc == 0; rc = NXTREC(keyno, rec.get())) out.push_back(Entry(letter, *rec));
    return rc == kIsamNotFound ? int16_t{0} : rc;
}

// The records a run may leave: those of the steps that returned 0, and with `inFlight` that
// step's too, in step order.
std::vector<std::string> Expected(Catalogue const& c, int done, std::optional<int> inFlight) {
    std::map<int, std::string> slots;
    for (int i = 0; i < kStepCount; ++i)
        if ((done & (1 << i)) || i == inFlight) slots[kSteps[i].slot] = EntryOf(c, i);
    std::vector<std::string> out;
    for (auto const& [slot, entry] : slots) out.push_back(entry);
    std::sort(out.begin(), out.end());
    return out;
}

// The records by the steps that wrote them, for a failure's message.
std::string Describe(Catalogue const& c, std::vector<std::string> const& entries) {
    std::string text;
    for (auto const& e : entries) {
        char const* name = "a record no step wrote";
        for (int i = 0; i < kStepCount; ++i)
            if (EntryOf(c, i) == e) name = kSteps[i].name;
        text += std::string(text.empty() ? "" : ", ") + name;
    }
    return "{" + text + "}";
}

class DRDatabaseCrashTest : public ZqTestEnv {
protected:
    // A fresh, closed database in a folder of its own.
    std::string NewDatabase(std::string const& folder) {
        ::mkdir(folder.c_str(), 0700);
        std::string const base = folder + "/catalog";
        CDRDatabase db;
        EXPECT_TRUE(db.Init());
        EXPECT_TRUE(db.CreateDb(base));
        db.Done();
        return base;
    }
};

TEST_F(DRDatabaseCrashTest, AfterAPowerCutTheCatalogueHoldsWhatWasWritten) {
    uint64_t calls = 0;
    std::string const clean = NewDatabase(PathIn("clean"));
    ASSERT_EQ(zqtest::CountCallsInChild(fsctl::SqliteFileOps(), [&] { return WriteCatalogue(clean, nullptr, 0); },
                                        calls),
              kNotOpened - 1);
    ASSERT_GT(calls, uint64_t{kStepCount});
    Catalogue const c;
    int run = 0;
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t nth : zqtest::SpreadNths(calls)) {
            SCOPED_TRACE(std::string(mode.name) + ", n " + std::to_string(nth) + " of " + std::to_string(calls));
            std::string const folder = PathIn("run" + std::to_string(run++));
            std::string const base = NewDatabase(folder);
            int const done = zqtest::InChildThenCut(folder, [&] { return WriteCatalogue(base, &mode, nth); });
            ASSERT_NE(done, 255) << "the writer crashed";
            ASSERT_EQ(done & kNotOpened, 0);
            EXPECT_NE(done, kNotOpened - 1) << "no step met the fault";

            CDRDatabase db;
            ASSERT_TRUE(db.Init());
            ASSERT_TRUE(db.OpenDb(base));
            std::vector<std::string> held;
            EXPECT_EQ(ReadAll<AFileMetaDataRec>(AFileMetaData, 'm', held), 0);
            EXPECT_EQ(ReadAll<ChunkInfoRec>(Chunks, 'c', held), 0);
            EXPECT_EQ(ReadAll<AFileChunkMapRec>(AFileChunkMap, 'd', held), 0);
            EXPECT_EQ(ReadAll<OMLDataRec>(OMLData, 'o', held), 0);
            std::sort(held.begin(), held.end());
            std::vector<std::string> const settled = Expected(c, done, std::nullopt);
            std::vector<std::string> const landed = Expected(c, done, zqtest::InFlightStep(done, kStepCount));
            EXPECT_TRUE(held == settled || held == landed)
                << "held " << Describe(c, held) << ", steps that returned 0 " << Describe(c, settled);

            // Still a working catalogue.
            auto more = CrashAFile(1000, 9);
            EXPECT_EQ(db.AddAFileMetaData(more.get()), 0);
            db.Done();
        }
    }
}

}  // namespace
