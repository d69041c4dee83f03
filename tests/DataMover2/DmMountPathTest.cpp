// DataMoverBaseMountPath: mount-path validity per storage copy, administrative-domain ids
// and numbers, the reservation's media type and the report of a chunk that could not be
// read back.
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/DataMover2/MoverFixture.h"

namespace {

namespace op = zqcontrol::server;

// Widens access to the chunk record and copy id, so a test can set them directly instead of
// running a job, and replaces the bad-chunk store with one that only records what it was given.
class PathMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iCopyId;

    // A mover of a copy with a medium whose registry lookups are the host's.
    explicit PathMover(int copyId, bool withMedium = true) {
        // The copy id selects which mount path list the mover asks for, so it has to be the id the
        // test passed to SetMountPathsForCopy.
        m_iCopyId = copyId;
        if (withMedium) m_MediaObject = new ScriptedMedium(&m_jobContext);
    }

    // Notes whether the volume and value lists were passed at all, and copies the chunk ids
    // because the vector belongs to the caller. The return value is whatever the test put in
    // storeResult, so a refused report can be played through.
    int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumes, std::vector<unsigned long long>* chunks,
                              std::vector<unsigned long long>* values) override {
        ++storeCalls;
        storedVolumes = volumes != nullptr;
        storedValues = values != nullptr;
        if (chunks) storedChunks = *chunks;
        return storeResult;
    }

    int storeResult = 0;
    int storeCalls = 0;
    bool storedVolumes = false;
    bool storedValues = false;
    std::vector<unsigned long long> storedChunks;
};

// The mount paths are registered under this domain in SetUp and looked up under it in the tests;
// both sides must use the same id.
constexpr long kAMId = 5;

// Builds one list entry. Bit 0 of the flags marks a path offline: 1 is offline, while 6 (binary
// 110) leaves that bit clear and the path usable.
MMMountPathIdStatusInfo Listed(uint32_t mpId, uint32_t flags = 0) {
    MMMountPathIdStatusInfo e;
    e.uMountPathId = mpId;
    e.uFlags = flags;
    return e;
}

}  // namespace

class MountPathValidityTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        // This host's registry knows mount paths 31 and 32 of domain 5.
        ZQPI_FileSystemAgent agent;
        // The two setters report success differently: setMagneticMountPath returns 1, the count
        // setter 0. The first argument is the slot, so slots 0 and 1 go with a count of 2. A
        // failed assertion here keeps the test body from running.
        ASSERT_EQ(agent.setMagneticMountPath(0, 31, kAMId, "/mnt/a", "u", "", 0, 0, 1, 0), 1);
        ASSERT_EQ(agent.setMagneticMountPath(1, 32, kAMId, "/mnt/b", "u", "", 0, 0, 1, 0), 1);
        ASSERT_EQ(agent.setMagneticMountPathCount(2), 0);
    }

    // The list is kept for the life of the process: every test uses copies of its own.
    static int NextCopy() {
        // The increment comes first, so ids start at 601, and the one counter serves the whole
        // fixture. No test can then meet a list kept for another test's copy, whatever order they
        // run in.
        static int copy = 600;
        return ++copy;
    }
};

TEST_F(MountPathValidityTest, CodesPerCopy) {
    struct Case {
        char const* name;
        std::vector<MMMountPathIdStatusInfo> list;
        unsigned mpId;
        bool withMedium;
        bool valid;
        int64_t code;
        char const* logged;
    };
    // Some outcomes share an error code and differ only in the log. Path 31 against a list holding
    // just 40 and path 77 against the same list both give kMountPathNotInList, but only 31 is
    // found in the registry. Without a media object the list still arrives, yet the result is
    // kMountPathListUnavailable, as for an empty list.
    Case const cases[] = {
        {"listed online and in the registry", {Listed(31)}, 31, true, true, 0, "Got mount path list from MM."},
        {"offline in the list", {Listed(31, 1)}, 31, true, false, DmErr::kMountPathOffline,
         "MPId [31] is marked offline in AH. Flg [1]"},
        {"other flag bits are not offline", {Listed(31, 6)}, 31, true, true, 0, "Got mount path list"},
        {"in the registry only", {Listed(40)}, 31, true, false, DmErr::kMountPathNotInList,
         "Warning: MPId [31] is present in CH reg. but not in AH."},
        {"in neither", {Listed(40)}, 77, true, false, DmErr::kMountPathNotInList, "Cannot get MP info from reg."},
        {"in the list only", {Listed(77)}, 77, true, false, DmErr::kMountPathNotInRegistry,
         "MPId [77] is present in AH DB but not in registry."},
        {"empty list", {}, 31, true, false, DmErr::kMountPathListUnavailable, "Error: MP list is empty for copy"},
        {"no media object", {Listed(31)}, 31, false, false, DmErr::kMountPathListUnavailable, "Got mount path list"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case is essential: with a shared one, the list kept from the first case
        // would answer the later ones.
        int const copy = NextCopy();
        ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copy), c.list);
        PathMover dm(copy, c.withMedium);
        dm.m_iErrorCode = 0;
        SMountInfo info;
        EXPECT_EQ(dm.IsMPIdValid(c.mpId, kAMId, info), c.valid);
        EXPECT_EQ(dm.m_iErrorCode, c.code);
        // The path is compared only on success. Each valid case asks for path 31, which SetUp
        // registered as /mnt/a.
        if (c.valid) {
            EXPECT_EQ(info.sMountPath, "/mnt/a");
        }
        EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
}

// The same path id is online for copy A and offline for copy B, so a list shared between copies
// would give one of them the wrong answer.
TEST_F(MountPathValidityTest, ListIsKeptPerCopy) {
    int const copyA = NextCopy();
    int const copyB = NextCopy();
    ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copyA), {Listed(31)});
    ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copyB), {Listed(31, 1)});
    SMountInfo info;
    PathMover a(copyA);
    PathMover b(copyB);
    EXPECT_TRUE(a.IsMPIdValid(31, kAMId, info));
    EXPECT_FALSE(b.IsMPIdValid(31, kAMId, info));
    EXPECT_EQ(b.m_iErrorCode, DmErr::kMountPathOffline);
    // A second mover of copy A is answered from the kept list.
    ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copyA), {});
    PathMover a2(copyA);
    EXPECT_TRUE(a2.IsMPIdValid(31, kAMId, info));
    // One fetch for A and one for B. The second mover of A adds none; had it fetched, the list
    // emptied above would have made its check fail.
    EXPECT_EQ(zqcontrol::Recorder::Count(op::kOpZQMMmountPathGetMountPathListForCopy), 2u);
}

// Only a usable list may be kept. If a failure or an empty answer were remembered, the copy would
// stay unusable for the life of the process.
TEST_F(MountPathValidityTest, FailedOrEmptyFetchIsRetriedByTheNextCheck) {
    struct Case {
        char const* name;
        bool failFirst;  // else the first answer is empty
    };
    Case const cases[] = {{"failed fetch", true}, {"empty list", false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the call count, so that the total of 2 below holds for each case separately.
        zqcontrol::Recorder::Clear();
        int const copy = NextCopy();
        // In the failing case a good list is already in place, so the injected fault alone can
        // cause the failure. In the other case nothing has been set for this new copy, and the
        // first answer is empty.
        if (c.failFirst) {
            ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copy), {Listed(31)});
            zqcontrol::Faults::FailNth(op::kOpZQMMmountPathGetMountPathListForCopy, 1, FXErrorUtil::kFamilyMM, 104);
        }
        PathMover dm(copy);
        SMountInfo info;
        EXPECT_FALSE(dm.IsMPIdValid(31, kAMId, info));
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kMountPathListUnavailable);
        ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(copy), {Listed(31)});
        // This check fetches again and succeeds, and the one after it uses the kept list. Three
        // checks therefore make two fetches.
        EXPECT_TRUE(dm.IsMPIdValid(31, kAMId, info));
        EXPECT_TRUE(dm.IsMPIdValid(31, kAMId, info));
        EXPECT_EQ(zqcontrol::Recorder::Count(op::kOpZQMMmountPathGetMountPathListForCopy), 2u);
        // Removes the fault rule before the next case, which expects an ordinary empty answer.
        zqcontrol::Faults::Clear();
    }
}

using MoverDomainTest = MoverTest;

// The media's domain id wins unless it is 0, which counts as unset and falls back to the chunk's.
// A negative id is not treated as unset: -3 with chunk domain 2 gives -3.
TEST_F(MoverDomainTest, AMIdToUse) {
    struct Case {
        int mediaAMId;
        long chunkAMId;
        long long expect;
    } const cases[] = {{0, 2, 2}, {2, 2, 2}, {7, 2, 7}, {-3, 2, -3}};
    for (Case const& c : cases) {
        PathMover dm(1, false);
        dm.m_iMediaAMId = c.mediaAMId;
        dm.m_chunkInfo.setArdmeshId(c.chunkAMId);
        EXPECT_EQ(dm.GetAMIdToUse(), c.expect) << c.mediaAMId;
    }
}

TEST_F(MoverDomainTest, ArdmeshNumberIsAskedOncePerIdAndAFailureAgain) {
    ASSERT_FALSE(centraladmin::SetArdmeshNumber(2, 900001).IsError());
    PathMover dm(1, false);
    dm.m_chunkInfo.setArdmeshId(2);
    zqcontrol::Recorder::Clear();
    // Without an argument the domain comes from the chunk, here 2. The explicit request for 2 that
    // follows hits the same cache entry, so a single call is recorded.
    EXPECT_EQ(dm.GetArdmeshNumber(), 900001u);
    EXPECT_EQ(dm.GetArdmeshNumber(2), 900001u);
    EXPECT_EQ(zqcontrol::Recorder::Count(op::kOpZQArdmeshGetArdmeshNumber), 1u);
    // Domain 3 has no number yet, and 0 reports that. The 0 must not be cached, or the number 17
    // set next would never be seen; asking again brings the calls to three.
    EXPECT_EQ(dm.GetArdmeshNumber(3), 0u);
    ASSERT_FALSE(centraladmin::SetArdmeshNumber(3, 17).IsError());
    EXPECT_EQ(dm.GetArdmeshNumber(3), 17u);
    EXPECT_EQ(zqcontrol::Recorder::Count(op::kOpZQArdmeshGetArdmeshNumber), 3u);
    // Each mover has its own cache.
    PathMover other(1, false);
    EXPECT_EQ(other.GetArdmeshNumber(2), 900001u);
    EXPECT_EQ(zqcontrol::Recorder::Count(op::kOpZQArdmeshGetArdmeshNumber), 4u);
}

TEST_F(MoverDomainTest, MediaTypeOfTheReservation) {
    PathMover dm(1, false);
    // Before a reservation client exists the answer is -1; afterwards it is the media type held in
    // that client's reservation.
    EXPECT_EQ(dm.GetMediaType(), -1);
    dm.m_zqmmReserveMount = new ZQMMreserveMount();
    ZQMMReservation r;
    r.mediaType = 10001;
    dm.m_zqmmReserveMount->SetReservation(r);
    EXPECT_EQ(dm.GetMediaType(), 10001);
}

// The verdict depends on the mover's current error code: 30017 and 30074 mean a corrupted chunk,
// while 30032 and 0 do not.
TEST_F(MoverDomainTest, CorruptedChunkCodes) {
    struct Case {
        int code;
        bool corrupted;
    } const cases[] = {{30017, true}, {30074, true}, {30032, false}, {0, false}};
    for (Case const& c : cases) {
        PathMover dm(1, false);
        dm.m_chunkInfo.setChunkId(44);
        dm.m_iErrorCode = c.code;
        EXPECT_EQ(dm.IsChunkCorrupted(), c.corrupted) << c.code;
    }
    // Checked once after the loop, so it shows that at least one of the corrupted cases named
    // chunk 44 in the log.
    EXPECT_NE(Log().find("Chunk [44] is corrupted"), std::string::npos);
}

// Chunk id 0 means there is no chunk, so the call succeeds without storing anything. With a chunk,
// a nonzero store result such as 1 is turned into -1 for the caller.
TEST_F(MoverDomainTest, VerificationFailureReportsTheChunk) {
    struct Case {
        char const* name;
        long long chunkId;
        int storeResult;
        int expect;
        int storeCalls;
    } const cases[] = {
        {"no chunk: nothing reported", 0, 0, 0, 0},
        {"chunk reported", 44, 0, 0, 1},
        {"report refused", 44, 1, -1, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        PathMover dm(1, false);
        dm.m_chunkInfo.setChunkId(c.chunkId);
        dm.storeResult = c.storeResult;
        EXPECT_EQ(dm.MarkJobAsVerificationFailed(), c.expect);
        EXPECT_EQ(dm.storeCalls, c.storeCalls);
        if (c.storeCalls) {
            // The report carries the chunk id alone; the volume and value lists are passed as
            // null.
            EXPECT_EQ(dm.storedChunks, std::vector<unsigned long long>{44});
            EXPECT_FALSE(dm.storedVolumes);
            EXPECT_FALSE(dm.storedValues);
        }
    }
    // The base class records nothing and succeeds.
    ProbeMover base;
    EXPECT_EQ(base.StoreBadChunkInfoInDB(nullptr, nullptr, nullptr), 0);
}
