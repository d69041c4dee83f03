// CLiveBrowseCache: absent by default, answering from the installed set, failing on
// request, and gone again after a reset.
#include <gtest/gtest.h>

#include "platform/control/ZqControl.h"
#include "platform/fs/LiveBrowseCache.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

class LiveBrowseCacheTest : public ZqTestEnv {};

TEST_F(LiveBrowseCacheTest, NoCacheUnlessInstalledAndNoneAfterReset) {
    EXPECT_EQ(CLiveBrowseCache::GetInstance(), nullptr);
    // An empty set still counts as installed: GetInstance then returns an object, so callers can
    // tell "no cache" from "a cache holding nothing".
    fsctl::InstallLiveBrowseCache({});
    EXPECT_NE(CLiveBrowseCache::GetInstance(), nullptr);
    zqcontrol::ResetAll();
    EXPECT_EQ(CLiveBrowseCache::GetInstance(), nullptr);
}

TEST_F(LiveBrowseCacheTest, AnswersWhetherTheExactExtentIsCached) {
    fsctl::InstallLiveBrowseCache({{7, 4096, 2, 1}, {7, 8192, 2, 1}});
    CLiveBrowseCache* cache = CLiveBrowseCache::GetInstance();
    ASSERT_NE(cache, nullptr);
    struct Case {
        uint64_t archFile, offset, ardmesh;
        int copy;
        bool cached;
    };
    // Every row expected to miss differs from an installed extent in a single field: another file,
    // another offset, another ardmesh or another copy. Offset 4095 is one short of 4096, so a
    // lookup that rounded offsets or matched a range would fail here.
    Case const cases[] = {
        {7, 4096, 2, 1, true},  {7, 8192, 2, 1, true},  {7, 4095, 2, 1, false}, {8, 4096, 2, 1, false},
        {7, 4096, 3, 1, false}, {7, 4096, 2, 2, false}, {7, 12288, 2, 1, false},
    };
    for (auto const& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the output
        // unwritten fails the row.
        bool cached = !c.cached;
        CYjError e = cache->IsExtentInCache(c.archFile, c.offset, c.ardmesh, c.copy, &cached);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        EXPECT_EQ(cached, c.cached) << c.archFile << "/" << c.offset << "/" << c.ardmesh << "/" << c.copy;
    }
    // The first recorded call belongs to the first row; its detail is the four arguments in call
    // order, separated by spaces.
    EXPECT_EQ(zqcontrol::Recorder::Calls(fsctl::kOpLiveBrowseIsExtentInCache).front().detail, "7 4096 2 1");

    // A new set replaces the old one.
    fsctl::InstallLiveBrowseCache({{9, 0, 1, 1}});
    // The pointer from before the second install is still used, so replacing the set must keep
    // that object valid.
    bool cached = true;
    ASSERT_FALSE(cache->IsExtentInCache(7, 4096, 2, 1, &cached).IsError());
    EXPECT_FALSE(cached);
    ASSERT_FALSE(cache->IsExtentInCache(9, 0, 1, 1, &cached).IsError());
    EXPECT_TRUE(cached);
}

TEST_F(LiveBrowseCacheTest, AnInjectedFailureIsAnErrorAndNotCached) {
    fsctl::InstallLiveBrowseCache({{7, 4096, 2, 1}});
    zqcontrol::Faults::FailNth(fsctl::kOpLiveBrowseIsExtentInCache, 1, FXErrorUtil::kFamilyErrNo, 5);
    // The extent is installed and the flag starts true, so it can only end up false if the failing
    // call writes it.
    bool cached = true;
    CYjError e = CLiveBrowseCache::GetInstance()->IsExtentInCache(7, 4096, 2, 1, &cached);
    EXPECT_TRUE(e.IsError());
    EXPECT_FALSE(cached);
}

}  // namespace
