// SingleInstancerVolumes: hybrid volumes and the tape-backed volume query of the dedup
// store.
#include <cerrno>

#include "MediaFileSystem/SingleInstancerVolumes.h"
#include "common/ZQlog.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;
namespace srv = zqcontrol::server;

constexpr uint32_t kStore = 9;
// This is the bit in a mount path's attributes that lets FindCacheMountPath do a lookup at all.
// Find passes it by default.
constexpr uint32_t kHybrid = 0x800;

class HybridVolumesStoreTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // Each pair is a volume and its cache mount path, so volume 11 answers 3 and volume 12
        // answers 4. Volume 13 is left out on purpose for the miss cases.
        ZQMMStandin::SetCacheMountPaths(kStore, {{11, 3}, {12, 4}});
    }
    int Find(uint64_t volume, uint32_t attributes = kHybrid, bool* opened = nullptr) {
        return sifs::FindCacheMountPath(volume, kStore, index, attributes, nullptr, opened, true);
    }
    static size_t Count(char const* op) { return zqcontrol::Recorder::Count(op); }
    // The pointer refers to the one shared instance, which the fixture does not own and must not
    // delete.
    CHybridVolumesIndexFile* index = CHybridVolumesIndexFile::GetInstance();
};

TEST(HybridVolumesAttributeTest, OnlyBit0x800Counts) {
    // 0x7ff has all the bits below 0x800 set and 0x1000 is the next bit above, so a comparison by
    // size instead of by bit would fail one of the rows.
    struct Case {
        uint32_t attributes;
        bool hybrid;
    } const cases[] = {{0x800, true}, {0x7ff, false}, {0x1000, false}, {0xffffffff, true}, {0, false}};
    for (auto const& c : cases) EXPECT_EQ(sifs::CanMPHaveHybridVolumes(c.attributes), c.hybrid) << c.attributes;
}

TEST_F(HybridVolumesStoreTest, NotHybridAsksNobody) {
    // Volume 11 is known to the store, so the 0 comes from the attributes alone. It differs from
    // the -1 of a failed lookup.
    EXPECT_EQ(Find(11, 0x7ff), 0);
    EXPECT_EQ(Count(fsctl::kOpHybridOpen), 0u);
    EXPECT_EQ(Count(fsctl::kOpHybridGetCacheMPId), 0u);
    EXPECT_EQ(Count(srv::kOpZQMMvolInfoGetCacheMPIdForVolume), 0u);
}

TEST_F(HybridVolumesStoreTest, AMissFillsTheTableWithTheWholeStoreOnce) {
    EXPECT_EQ(Find(11), 3);
    EXPECT_EQ(Count(srv::kOpZQMMvolInfoGetCacheMPIdForVolume), 1u);
    // One query brings both volumes of the store into the table, which is why volume 12 is
    // answered next without a second query.
    EXPECT_EQ(Count(fsctl::kOpHybridCache), 2u);
    EXPECT_EQ(Find(12), 4);
    EXPECT_EQ(Find(11), 3);
    EXPECT_EQ(Count(srv::kOpZQMMvolInfoGetCacheMPIdForVolume), 1u);
    // Not listed by the media manager: -1, and asked again next time.
    EXPECT_EQ(Find(13), -1);
    EXPECT_EQ(Find(13), -1);
    // The count is one query for volume 11 plus one for each lookup of 13, as a miss is not
    // remembered.
    EXPECT_EQ(Count(srv::kOpZQMMvolInfoGetCacheMPIdForVolume), 3u);
}

TEST_F(HybridVolumesStoreTest, TheTableIsOpenedUnlessTheCallerSaysItIs) {
    struct Case {
        char const* what;
        bool hasFlag;
        bool flag;
        size_t opens;
    } const cases[] = {{"no flag", false, false, 1}, {"not yet open", true, false, 1}, {"open", true, true, 0}};
    for (auto const& c : cases) {
        // Calls are counted from zero in each round, since the expected opens are per case.
        zqcontrol::Recorder::Clear();
        bool flag = c.flag;
        EXPECT_EQ(Find(11, kHybrid, c.hasFlag ? &flag : nullptr), 3) << c.what;
        EXPECT_EQ(Count(fsctl::kOpHybridOpen), c.opens) << c.what;
        if (c.hasFlag) {
            // The flag is an output too: after a successful lookup it reads true, so a caller that
            // passes it again does not open the table twice.
            EXPECT_TRUE(flag) << c.what;
        }
    }
}

TEST_F(HybridVolumesStoreTest, EachFailureGivesMinusOne) {
    // The three operations are steps of one lookup: open the table, set up the message instance,
    // ask the media manager. A failure in any of them ends it with -1.
    struct Case {
        char const* op;
    } const cases[] = {{fsctl::kOpHybridOpen}, {srv::kOpMLMMessageInstanceInit}, {srv::kOpZQMMvolInfoGetCacheMPIdForVolume}};
    for (auto const& c : cases) {
        zqcontrol::Faults::FailNth(c.op, 1, 0, 5);
        EXPECT_EQ(Find(11), -1) << c.op;
        // The failed lookup must not leave a row for volume 11, or later calls would get a wrong
        // answer from the table without asking again.
        EXPECT_EQ(index->GetCacheMPId(11), -1) << c.op;
    }
    EXPECT_EQ(Find(11), 3);
}

class SiloVolumeTest : public ZqTestEnv {};

TEST_F(SiloVolumeTest, EachQueryFreesTheLastAnswer) {
    MLMMessageInstance context(1);
    _ZqLogDef log;
    // The same reply is passed to each query, which frees the array it holds before storing the
    // next. Copying the struct would leave two owners of one array.
    MMGetSiloVolInfoResp reply;
    ASSERT_TRUE(sifs::QuerySiloVolumeInfo(&context, &log, 17, 2, 5, reply));
    ASSERT_NE(reply.pVolumes, nullptr);
    // A second answer replaces the first; LeakSanitizer would report the first's array.
    ASSERT_TRUE(sifs::QuerySiloVolumeInfo(&context, &log, 18, 2, 5, reply));
    EXPECT_EQ(reply.pVolumes[0], 18u);
    // Index 1 is the second call, recorded with its volume and the two numbers after it in
    // argument order.
    EXPECT_EQ(zqcontrol::Recorder::Calls(srv::kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq)[1].detail, "18 2 5");

    zqcontrol::Faults::FailNth(srv::kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq, 1, 0, 1);
    EXPECT_FALSE(sifs::QuerySiloVolumeInfo(&context, &log, 19, 2, 5, reply));
    // A failed query has already released the old array, so the pointer must be null and not left
    // pointing at the volumes of query 18.
    EXPECT_EQ(reply.pVolumes, nullptr);
    sifs::ReleaseSiloVolumeInfo(reply);
}

}  // namespace
