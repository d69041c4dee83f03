// ZQMediaManager and ZQJobPerfManager: media-manager and job-manager calls of the
// deduplicated store.
#include <cstring>
#include <map>

#include "platform/control/ZqControl.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQJobPerfManager.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace srv = zqcontrol::server;

class DedupStoreClientTest : public ZqTestEnv {
protected:
    MLMMessageInstance instance{1};
};

TEST_F(DedupStoreClientTest, CacheMountPathsComeForTheWholeStore) {
    ZQMMStandin::SetCacheMountPaths(9, {{11, 3}, {12, 4}});
    ZQMMStandin::SetCacheMountPaths(8, {{20, 5}});
    ZQMMvolInfo vol(0, &instance);
    // Starts with a stale entry, so the comparison below also proves that the call replaces the
    // map instead of adding to it.
    std::map<uint64_t, uint64_t> got{{99, 99}};
    // Store 9 is asked for with 12, yet the entry for 11 comes back too, while store 8's entry
    // stays out.
    ASSERT_EQ(vol.getCacheMPIdForVolume(9, 12, got), 0);
    EXPECT_EQ(got, (std::map<uint64_t, uint64_t>{{11, 3}, {12, 4}}));
    // A store with no paths set is a success with an empty map, not an error; the entries from the
    // call before must go.
    ASSERT_EQ(vol.getCacheMPIdForVolume(7, 1, got), 0);
    EXPECT_TRUE(got.empty());
    // The 1 counts from here, not from the start of the test: the next call fails although two
    // were made already. The failed call is recorded as well, hence 3.
    zqcontrol::Faults::FailNth(srv::kOpZQMMvolInfoGetCacheMPIdForVolume, 1, 0, 1);
    EXPECT_NE(vol.getCacheMPIdForVolume(9, 12, got), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(srv::kOpZQMMvolInfoGetCacheMPIdForVolume), 3u);
}

TEST_F(DedupStoreClientTest, SiloVolumeQueryAllocatesTheVolumeArray) {
    ZQMMIdxSIDBStoreInfo info(&instance);
    MMGetSiloVolInfoReq req;
    req.uVolumeId = 17;
    req.iArdmeshId = 2;
    req.uMountPathId = 5;
    MMGetSiloVolInfoResp resp;
    ASSERT_EQ(info.getSiloVolInfoReq(req, resp), 0);
    ASSERT_NE(resp.pVolumes, nullptr);  // the caller's to free; LeakSanitizer holds it to that
    EXPECT_EQ(resp.pVolumes[0], 17u);
    delete[] resp.pVolumes;
    auto calls = zqcontrol::Recorder::Calls(srv::kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq);
    ASSERT_EQ(calls.size(), 1u);
    // The journal holds the volume, ardmesh and mount path ids in that order.
    EXPECT_EQ(calls[0].detail, "17 2 5");

    zqcontrol::Faults::FailNth(srv::kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq, 1, 0, 1);
    MMGetSiloVolInfoResp failed;
    EXPECT_NE(info.getSiloVolInfoReq(req, failed), 0);
    // On failure no array is handed over, so the caller has nothing to free.
    EXPECT_EQ(failed.pVolumes, nullptr);
}

TEST_F(DedupStoreClientTest, PerfCounterRecordGoesOutInNetworkOrder) {
    _JobPerfCounter fresh;
    EXPECT_EQ(fresh.uCounterIndex, 10000u);
    EXPECT_EQ(fresh.uCounterId, 0u);

    _JobPerfCounter c;
    // Zeroes the whole record, including fields not set below, so the byte comparisons work on
    // known contents.
    std::memset(static_cast<void*>(&c), 0, sizeof c);
    c.uCounterId = 6014;
    c.uCounterIndex = 3;
    c.uTime = 0x01020304;
    c.uValue = 7;
    c.ullBytes = 0x0102030405060708ull;
    ZQJobPerfManager::ConvertToNBO(&c);
    // 6014 is 0x177e, so its four bytes read 00 00 17 7e; index, time and value follow, four bytes
    // each.
    unsigned char const expectHead[16] = {0, 0, 0x17, 0x7e, 0, 0, 0, 3, 1, 2, 3, 4, 0, 0, 0, 7};
    unsigned char const expectBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto const* raw = reinterpret_cast<unsigned char const*>(&c);
    EXPECT_EQ(std::memcmp(raw, expectHead, 16), 0);
    // Ties the 64-bit byte count to offset 96 of the record; moving fields breaks this.
    EXPECT_EQ(std::memcmp(raw + 96, expectBytes, 8), 0);

    _JobPerfCounterCollection collection;
    // The record is already in network order and must be stored byte for byte, while the journal
    // still shows the id as 6014.
    ASSERT_EQ(ZQJobPerfManager::UpdateCounter(&collection, &c), 0);
    ASSERT_EQ(collection.counters.size(), 1u);
    EXPECT_EQ(std::memcmp(&collection.counters[0], &c, sizeof c), 0);
    EXPECT_EQ(zqcontrol::Recorder::Calls(srv::kOpZQJobPerfManagerUpdateCounter)[0].detail, "6014");
}

TEST_F(DedupStoreClientTest, TextCounterKeepsItsTextBesideItsRecordInNetworkOrder) {
    _JobPerfCounterCollection collection;
    ASSERT_EQ(ZQJobPerfManager::AddPerfCounter(&collection, 3, 10002, 1, 2, 0x0102030405060708ull, "copy: x"), 0);
    ASSERT_EQ(collection.textCounters.size(), 1u);
    EXPECT_TRUE(collection.counters.empty());
    _JobPerfTextCounter const& t = collection.textCounters[0];
    EXPECT_EQ(t.text, "copy: x");
    auto const* raw = reinterpret_cast<unsigned char const*>(&t.counter);
    // 10002 is 0x2712; the id comes first in the record although the call takes the index 3 before
    // it.
    unsigned char const expectHead[8] = {0, 0, 0x27, 0x12, 0, 0, 0, 3};
    unsigned char const expectThird[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(raw, expectHead, 8), 0);
    EXPECT_EQ(std::memcmp(raw + 32 + 16, expectThird, 8), 0);
    EXPECT_EQ(zqcontrol::Recorder::Calls(srv::kOpZQJobPerfManagerAddPerfCounter)[0].detail, "10002 copy: x");

    zqcontrol::Faults::FailNth(srv::kOpZQJobPerfManagerAddPerfCounter, 1, 0, 1);
    EXPECT_NE(ZQJobPerfManager::AddPerfCounter(&collection, 3, 10002, 0, 0, 0, "y"), 0);
    // The failed call added nothing: the one entry is from the first call.
    EXPECT_EQ(collection.textCounters.size(), 1u);
    EXPECT_NE(ZQJobPerfManager::AddPerfCounter(nullptr, 3, 10002, 0, 0, 0, "y"), 0);
}

TEST_F(DedupStoreClientTest, KeyCloneIsJournalledAndMayBeFailed) {
    ZQMMIdxSIDBStoreInfo info(&instance);
    EXPECT_EQ(info.cloneSIDBKey(4, 10, 2), 0);
    zqcontrol::Faults::FailNth(srv::kOpZQMMIdxSIDBStoreInfoCloneSIDBKey, 1, 0, 1);
    EXPECT_NE(info.cloneSIDBKey(4, 11, 2), 0);
    auto calls = zqcontrol::Recorder::Calls(srv::kOpZQMMIdxSIDBStoreInfoCloneSIDBKey);
    // The failed clone is journalled like the successful one, with its own arguments.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].detail, "4 10 2");
    EXPECT_EQ(calls[1].detail, "4 11 2");
}

}  // namespace
