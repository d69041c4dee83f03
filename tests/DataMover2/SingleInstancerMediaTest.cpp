// DataMoverSingleInstancer's object and media object: its own virtual slots, construction,
// counters, the dedup store and registry settings, the database connection, its pending
// reasons and key cloning.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/DataMover2/MoverFixture.h"
#include "tests/support/VirtualSlot.h"

namespace sidbctl = zqcontrol::sidb;
using zqcontrol::Faults;
using zqcontrol::Knobs;
using zqcontrol::Recorder;

namespace {

// Opens protected state of the mover through using-declarations, so tests can put it in the
// condition a mount or job would leave and read the outcome directly.
class SIMover : public DataMoverSingleInstancer {
public:
    // These values resurface in the checks: job 1001 and stream 5 name the counter group, and mh1
    // appears as the client in the file parameters and pending reasons. They are set here, ahead
    // of any media object, because it reads them.
    SIMover(bool device = true, bool cloud = false) : DataMoverSingleInstancer(device, cloud) {
        m_jobContext.jobId = kJobId;
        m_jobContext.rcid = kStreamId;
        m_cargohostClientName = "mh1";
        m_pLogDef->nDebugLevel = 2;
    }
    // A reserved mount path as the media mounts leave it.
    void Reserve(int mode, int32_t volumeId, std::string const& mountPath, int32_t mountPathId = 4,
                 int32_t webDevice = 0) {
        // In these tests mode 1 writes and mode 2 reads.
        m_iMode = mode;
        m_iVolumeId = volumeId;
        m_mountPath = mountPath;
        // Made on the first call and kept, so calling Reserve again just replaces the reservation.
        if (!m_pMsgInstance) m_pMsgInstance = new MLMMessageInstance(kJobId);
        if (!m_zqmmReserveMount) m_zqmmReserveMount = new ZQMMreserveMount(m_pMsgInstance);
        ZQMMReservation r;
        r.reservationId = 1;
        r.volumeId = volumeId;
        r.mountPathId = mountPathId;
        r.mountPathType = 3;
        r.mountPathAttributes = 0x20;
        r.webStorageDeviceType = webDevice;
        // Has to happen before CreateMediaObjectSpecific, which refuses an ordinary mover without
        // a reserved mount.
        m_zqmmReserveMount->SetReservation(r);
    }

    static constexpr int64_t kJobId = 1001;
    static constexpr int32_t kStreamId = 5;

    using DataMoverSingleInstancer::ConnectSIDB;
    using DataMoverSingleInstancer::CreateMediaObjectSpecific;
    using DataMoverSingleInstancer::m_bCheckSkiplaneMountPath;
    using DataMoverSingleInstancer::m_bCloud;
    using DataMoverSingleInstancer::m_bCloudLaptopClient;
    using DataMoverSingleInstancer::m_bDebugTraceTag;
    using DataMoverSingleInstancer::m_bErrorOccured;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bUseCommitByRange;
    using DataMoverSingleInstancer::m_bUseLookAhead;
    using DataMoverSingleInstancer::m_bWaitForCommitResponse;
    using DataMoverSingleInstancer::m_bZQSIDevice;
    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_chunkInfo;
    using DataMoverSingleInstancer::m_dataServerMountPath;
    using DataMoverSingleInstancer::m_iMode;
    using DataMoverSingleInstancer::m_InsertQ;
    using DataMoverSingleInstancer::m_iPendingReason;
    using DataMoverSingleInstancer::m_iVolumeId;
    using DataMoverSingleInstancer::m_iWebDeviceType;
    using DataMoverSingleInstancer::m_MediaObject;
    using DataMoverSingleInstancer::m_nDedupBlockSize;
    using DataMoverSingleInstancer::m_nLookAheadLinkSlots;
    using DataMoverSingleInstancer::m_nMaxAddRefQueueLen;
    using DataMoverSingleInstancer::m_nMaxDedupBufSize;
    using DataMoverSingleInstancer::m_nNonDedupBufSize;
    using DataMoverSingleInstancer::m_pCounterGroup;
    using DataMoverSingleInstancer::m_pSidbApi;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::m_uCurEngineId;
    using DataMoverSingleInstancer::m_ullCommitThreshold;
    using DataMoverSingleInstancer::m_ullDisableMediaBasedChunkSize;
    using DataMoverSingleInstancer::m_ullLookForAltPrimary;
    using DataMoverSingleInstancer::m_ullMarkInaccessibleBad;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;
    using DataMoverSingleInstancer::m_ullScratchMemorySize;
    using DataMoverSingleInstancer::m_userApplicationType;
    using DataMoverSingleInstancer::m_vClonedKeys;
    using DataMoverSingleInstancer::m_vRateCounters;
    using DataMoverSingleInstancer::m_zqmmReserveMount;
};

// The numbers differ on purpose of reading the recorder: 11 in a recorded detail means a lookup by
// copy, 21 by volume and 7 by engine.
constexpr uint32_t kMediaCopy = 11;
constexpr int32_t kMediaVolume = 21;
constexpr uint32_t kMediaEngine = 7;
// Serves a different copy and volume, for the test that switches a mover from one engine to
// another.
constexpr uint32_t kOtherEngine = 8;

// Adds database engines and ready-made movers to the common mover fixture. Tests define the engine
// first, take a mover from Writer and then call ConnectSIDB, since Writer itself makes no
// connection.
class SingleInstancerMediaTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        zqcontrol::Clock::SetScaled(1000);
        // The job client's record of calls is static, so calls of an earlier test would otherwise
        // show up in this one.
        ZQJobClient::ClearCalls();
    }

    // An engine serving copy 11 and volume 21 (or other ones), its groups' client names.
    static void Engine(uint32_t id, std::vector<uint32_t> copies, std::vector<uint32_t> volumes,
                       std::vector<std::string> groups = {}, uint32_t version = 2) {
        // Version 2 is the default because it leaves commit by range on; version 1 stands for an
        // old database. An id may be defined again, and the latest definition is the one a
        // connection then meets.
        sidbengine::EngineConfig c;
        c.engineId = id;
        c.version = version;
        c.copyIds = std::move(copies);
        c.volumeIds = std::move(volumes);
        c.groupClients = std::move(groups);
        // A failing ASSERT leaves this helper only. The calling test goes on without its engine.
        ASSERT_EQ(sidbengine::DefineEngine(c), 0);
    }

    // A write-mode mover on the copy's volume (0: none known yet) with its media object.
    std::unique_ptr<SIMover> Writer(int32_t volumeId = kMediaVolume, int mode = 1) {
        // Passing mode 2 gives a reader in spite of the name.
        auto m = std::make_unique<SIMover>();
        m->Reserve(mode, volumeId, PathIn("mp1"));
        // Needed before ConnectSIDB: the copy id is the lookup key when the volume is 0, and it is
        // named in the line logged when a connection fails.
        m->m_chunkInfo.setCopyId(static_cast<int>(kMediaCopy));
        EXPECT_EQ(m->CreateMediaObjectSpecific(0), 0);
        return m;
    }
};

// Pins the position of each listed function in the virtual table. A virtual function added,
// removed or moved ahead of one of them shifts its number, and code calling by the old position
// would reach a different function.
TEST_F(SingleInstancerMediaTest, OwnOperationsFollowTheBasesInTheirFixedOrder) {
    using M = DataMoverSingleInstancer;
    struct Row {
        long got;
        long slot;
        char const* name;
    };
    // The last six rows run without a gap from 96 to 101, so one virtual function inserted before
    // them would fail all six together.
    Row const rows[] = {
        {zqtest::Slot(&M::UpdatePerfCounters), 9, "UpdatePerfCounters"},
        {zqtest::Slot(&M::setSIDBStoreId), 33, "setSIDBStoreId"},
        {zqtest::Slot(&M::resetErrorOccuredFlag), 67, "resetErrorOccuredFlag"},
        {zqtest::Slot(&M::SetQuitFlag), 68, "SetQuitFlag"},
        {zqtest::Slot(&M::CreateMediaObjectSpecific), 73, "CreateMediaObjectSpecific"},
        {zqtest::Slot(&M::DestroyMediaObjectSpecific), 75, "DestroyMediaObjectSpecific"},
        {zqtest::Slot(&M::ReadDataSpecific), 96, "ReadDataSpecific"},
        {zqtest::Slot(&M::getPhysicalStartOffsetforCurrChunkForAuxCopy), 97,
         "getPhysicalStartOffsetforCurrChunkForAuxCopy"},
        {zqtest::Slot(&M::ReadChunkPrimaryData), 98, "ReadChunkPrimaryData"},
        {zqtest::Slot(&M::ReadPrimaryDataIds), 99, "ReadPrimaryDataIds"},
        {zqtest::Slot(&M::InitPrimaryFile), 100, "InitPrimaryFile"},
        {zqtest::Slot(&M::DeInitPrimaryFile), 101, "DeInitPrimaryFile"},
    };
    for (Row const& r : rows) EXPECT_EQ(r.got, r.slot) << r.name;
}

// Looks at the state between construction and the first media object, before any setting has been
// read.
TEST_F(SingleInstancerMediaTest, ConstructionSetsTheDeviceAndCloudFlagsAndTheInitialState) {
    struct Case {
        bool device, cloud;
    } const cases[] = {{true, false}, {false, false}, {true, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + "," + std::to_string(c.cloud));
        SIMover m(c.device, c.cloud);
        EXPECT_EQ(m.m_bZQSIDevice, c.device);
        EXPECT_EQ(m.m_bCloud, c.cloud);
        EXPECT_TRUE(m.IsSingleInstanced());
        EXPECT_EQ(m.m_uCurEngineId, 0u);
        EXPECT_EQ(m.m_pSIFS, nullptr);
        // These are the constructor's values. The first media object replaces several of them: on
        // a local writer look-ahead goes off, the link slots go from 16 to 256 and the commit
        // threshold from 1 to 16384.
        EXPECT_TRUE(m.m_bUseLookAhead) << "until the first media object";
        EXPECT_EQ(m.m_nLookAheadLinkSlots, 16u);
        EXPECT_EQ(m.m_ullCommitThreshold, 1u);
        EXPECT_EQ(m.m_ullMaxChunkSize, uint64_t{64} << 30);
        // The ring is not allocated yet. The first media object sizes it from the registry.
        EXPECT_TRUE(m.m_BlkQ.vBlocks.empty());
        // Read-side operations answer failure until they are built.
        bool end = false;
        std::vector<uint64_t> ids;
        EXPECT_EQ(m.ReadPrimaryDataIds(ids, 0, end, false), -1);
        EXPECT_EQ(m.getPhysicalStartOffsetforCurrChunkForAuxCopy(), 0) << "not an auxiliary-copy writer";
        EXPECT_EQ(m.DeInitPrimaryFile(), 0) << "nothing bound: nothing to release";
    }
}

// An engine id set beforehand takes precedence, so no lookup by copy or volume is made even though
// both would find the same engine.
TEST_F(SingleInstancerMediaTest, StoreIdSetByTheHostIsTheEngineConnectedTo) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    auto m = Writer();
    m->setSIDBStoreId(static_cast<int>(kMediaEngine));
    EXPECT_EQ(m->m_uCurEngineId, kMediaEngine);
    ASSERT_EQ(m->ConnectSIDB(), 0);
    auto calls = Recorder::Calls(sidbctl::kOpSidbConnectByEngineId);
    ASSERT_EQ(calls.size(), 1u);
    // The detail holds the engine id followed by the second argument of ConnectByEngineId.
    EXPECT_EQ(calls[0].detail, "7 3600");
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbConnectByCopyId) + Recorder::Count(sidbctl::kOpSidbConnectByVolumeId),
              0u);
    EXPECT_NE(Log().find("Connecting using engine id [7]"), std::string::npos);
    // Connected to the same engine, the next call only compares ids.
    ASSERT_EQ(m->ConnectSIDB(), 0);
    // Still 1: the second ConnectSIDB found a connected client for the wanted engine and left it
    // in place.
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbConnectByEngineId), 1u);
}

// Raises both flags by hand, so the single reset call has to clear the two of them.
TEST_F(SingleInstancerMediaTest, ResetErrorFlagAlsoEndsTheLinkBeingRead) {
    SIMover m;
    m.m_bErrorOccured = true;
    m.m_bProcessingLink = true;
    m.resetErrorOccuredFlag();
    EXPECT_FALSE(m.m_bErrorOccured);
    EXPECT_FALSE(m.m_bProcessingLink);
    // The quit flag is a separate matter from the error flags: SetQuitFlag raises it and
    // CheckQuitFlag reports it.
    m.SetQuitFlag();
    EXPECT_TRUE(m.CheckQuitFlag());
}

// New Readless needs both flags. The new flag without the readless one still counts as Non-Kite,
// as the fourth row shows.
TEST_F(SingleInstancerMediaTest, ReadModeCountersNameTheCopyType) {
    struct Case {
        bool readless, newReadless, afterMediaObject;
        std::vector<std::string> texts;
    } const cases[] = {
        {false, false, true, {"Kite-Copy type: Non-Kite"}},
        {true, false, true, {"Kite-Copy type: Readless"}},
        {true, true, true, {"Kite-Copy type: New Readless"}},
        {false, true, true, {"Kite-Copy type: Non-Kite"}},
        {false, false, false, {"Kite-Copy type: Non-Kite", "Lookahead Links : 16"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.texts[0] + (c.afterMediaObject ? "" : " before the media object"));
        SIMover m;
        m.Reserve(2, kMediaVolume, PathIn("mp1"));
        // Before the first media object look-ahead still has its constructor state, on with 16
        // slots, so that row expects a second text. Once the object exists the copy type is the
        // only one.
        if (c.afterMediaObject) {
            ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
        }
        // Set after the media object is created, so nothing done there can change the flags of the
        // row.
        m.m_bReadlessMode = c.readless;
        m.m_bNewReadless = c.newReadless;
        _JobPerfCounterCollection collection;
        m.UpdatePerfCounters(&collection, 3);
        // Stops the row on a mismatch, because the loop below indexes the collection by the
        // expected texts.
        ASSERT_EQ(collection.textCounters.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(collection.textCounters[i].text, c.texts[i]);
            // The ids are stored in big-endian order and converted back here. Both texts share id
            // 10002 and the index passed in, so the wording alone tells them apart.
            EXPECT_EQ(zqbe::FromBE(collection.textCounters[i].counter.uCounterId), 10002u);
            EXPECT_EQ(zqbe::FromBE(collection.textCounters[i].counter.uCounterIndex), 3u);
        }
    }
}

// In write mode the counters go to the database client and none are added as texts.
TEST_F(SingleInstancerMediaTest, WriteModeCountersGoToAConnectedClientAndTheStore) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    auto m = Writer();
    _JobPerfCounterCollection collection;
    // Called before ConnectSIDB on purpose: without a client the update has to pass quietly and
    // send nothing.
    m->UpdatePerfCounters(&collection, 1);
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbUpdatePerfCounters), 0u) << "no client yet";
    ASSERT_EQ(m->ConnectSIDB(), 0);
    m->UpdatePerfCounters(&collection, 1);
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbUpdatePerfCounters), 1u);
    EXPECT_TRUE(collection.textCounters.empty());
}

// The path is built from the job id, the stream and a fixed last part. The mover and the counter
// tree must share the same objects, so pointers are compared and not just names.
TEST_F(SingleInstancerMediaTest, CountersAreBuiltInTheJobsStreamGroup) {
    auto m = Writer();
    auto group = CCounters::Root()->FindGroup("1001/5/DataMover");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group.get(), m->m_pCounterGroup.get());
    char const* const names[] = {"Raw IO", "IO", "GetLink", "SyncReadAhead", "AddRef", "QueryInsert"};
    // The loop below indexes six entries, so a shorter list has to stop the test here.
    ASSERT_EQ(m->m_vRateCounters.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m->m_vRateCounters[i]->Name(), names[i]);
        // If the mover kept counters of its own under the same names, what it measured would never
        // show in the tree.
        EXPECT_EQ(group->FindAvgRateCounter(names[i]).get(), m->m_vRateCounters[i].get());
    }
}

// Each field has a different value, so two fields printed in each other's place would be noticed.
TEST_F(SingleInstancerMediaTest, PrimaryRecordDumpIsTwoLines) {
    SIMover m;
    CPrimaryRecord p;
    p.id = 9;
    p.archiveFileId = 3;
    p.archiveFileOffset = 4096;
    p.metaOffset = 0;
    p.objectNumber = 2;
    // 2^32 + 512 is 4294967808. A 32-bit format would print 512, so this value shows that the
    // whole offset is written.
    p.objMetaOffset = (uint64_t{1} << 32) | 512;
    p.size = 1000;
    p.mountPathId = 4;
    p.volumeId = 21;
    p.chunkId = 77;
    p.tagHeaderCount = 3;
    p.flags = 0x41;
    m.DumpPrimaryRecord(&p);
    EXPECT_TRUE(Logged(
        "Id [9], AFileId [3], AFileOffset [4096], MetaOffset [0], Object [2], ObjectOffset [4294967808]"))
        << Log();
    EXPECT_TRUE(
        Logged("Size [1000], MountPathId [4], Vol [21], ChunkId [77], Tag Hdrs [3], Flags [0x00000041]"));
}

// Type and subtype follow the kind of path: local gives 0 and -1, cloud gives 1 and the web device
// type, and a data server gives 2 with 3 or 4 by protocol.
TEST_F(SingleInstancerMediaTest, MediaObjectParametersFollowThePathKind) {
    struct Case {
        char const* name;
        bool cloud;
        int32_t protocol;  // data server; -1 none
        int expectType, expectSubType;
        char const* expectPath;
    } const cases[] = {
        {"local", false, -1, 0, -1, "mp1"},
        {"cloud", true, -1, 1, 6, "mp1"},
        {"cluster data server", false, DataServerMountPathInfo::kProtocolGluster, 2, 3, "/export/ds"},
        {"ip data server", false, DataServerMountPathInfo::kProtocolIp, 2, 4, "/export/ds"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SIMover m(true, c.cloud);
        m.Reserve(1, kMediaVolume, PathIn("mp1"), 4, c.cloud ? 6 : 0);
        // A data server is described by its own structure, filled in before the media object is
        // created. The reservation made above stays as it is, and the path given here has to win
        // over the reserved one.
        if (c.protocol != -1) {
            m.m_dataServerMountPath.bIsDataServMP = true;
            m.m_dataServerMountPath.nProtocol = c.protocol;
            m.m_dataServerMountPath.sHost = "ds1";
            m.m_dataServerMountPath.sPath = "/export/ds";
            m.m_dataServerMountPath.nPort = 24007;
            m.m_dataServerMountPath.sVolume = "gv0";
        }
        ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
        ASSERT_NE(m.m_pSIFS, nullptr);
        // Both members point to one object, seen through two types. The cast is needed because a
        // base part can lie at a different address than the whole.
        EXPECT_EQ(static_cast<media_fsTapeCat*>(m.m_pSIFS), m.m_MediaObject);
        CFSInitParams const p = m.m_pSIFS->GetFileInitParams();
        EXPECT_EQ(p.iType, c.expectType);
        EXPECT_EQ(p.iSubType, c.expectSubType);
        // Local and cloud rows expect the reserved path below the test directory; the data server
        // rows expect the server's path unchanged.
        EXPECT_EQ(p.Host.sPath, c.protocol == -1 ? PathIn(c.expectPath) : std::string(c.expectPath));
        EXPECT_EQ(p.iMountPathID, 4);
        EXPECT_EQ(p.ullJobId, 1001u);
        EXPECT_EQ(p.sClientName, "mh1");
        EXPECT_EQ(m.m_iWebDeviceType, c.cloud ? 6 : 0);
        // Host, port and volume are checked for the cluster protocol; the ip row is checked on
        // type, subtype and path.
        if (c.protocol == DataServerMountPathInfo::kProtocolGluster) {
            EXPECT_EQ(p.Host.sHost, "ds1");
            EXPECT_EQ(p.Host.uPort, 24007u);
            EXPECT_EQ(p.Host.sVolume, "gv0");
        }
    }
}

// A refusal must leave no half-made object behind, so the pointers are checked along with the
// return code.
TEST_F(SingleInstancerMediaTest, MediaObjectIsRefusedForAnUnknownProtocolOrNoReservation) {
    {
        SIMover m;
        m.Reserve(1, kMediaVolume, PathIn("mp1"));
        m.m_dataServerMountPath.bIsDataServMP = true;
        // Matches neither of the protocols used in the test above. The reservation is valid, so
        // the protocol alone causes the refusal.
        m.m_dataServerMountPath.nProtocol = 5;
        EXPECT_EQ(m.CreateMediaObjectSpecific(0), -1);
        EXPECT_EQ(m.m_MediaObject, nullptr);
        EXPECT_EQ(m.m_pSIFS, nullptr);
        EXPECT_TRUE(Logged(
            "DataMoverSingleInstancer::CreateMediaObjectSpecific : Invalid  Data Server configuration type [5]."));
    }
    {
        // Reserve was never called, so there is no mount to take the parameters from.
        SIMover m;
        EXPECT_EQ(m.CreateMediaObjectSpecific(0), -1);
        EXPECT_EQ(m.m_MediaObject, nullptr);
        EXPECT_TRUE(
            Logged(" DataMoverSingleInstancer::CreateMediaObjectSpecific : Reserve Mount has not been initialized."));
    }
    {
        SIMover m;  // the DR reader has no reservation
        // This application type is the exception to the rule above: it gets a media object without
        // a reservation, with mount path id 0.
        m.m_userApplicationType = DM_USER_APPLN_DR_READER;
        EXPECT_EQ(m.CreateMediaObjectSpecific(0), 0);
        ASSERT_NE(m.m_pSIFS, nullptr);
        EXPECT_EQ(m.m_pSIFS->GetFileInitParams().iMountPathID, 0);
        EXPECT_EQ(m.DestroyMediaObjectSpecific(), 0);
        // Cleared on destruction, so the pointer cannot be used after the object is gone.
        EXPECT_EQ(m.m_pSIFS, nullptr);
    }
}

// The reserved path is registered when one of three conditions holds. The other paths of the store
// are added in the two read rows and not in the skiplane row, which writes.
TEST_F(SingleInstancerMediaTest, StoreLearnsTheStoresMountPathsOnlyWhenRegistrationIsDue) {
    // Path 4 is the one Reserve hands out and path 9 belongs to the same store without being
    // reserved, so the two lookups below tell the two kinds of registration apart.
    ZQMMStandin::SetMountPathsForStore(kMediaVolume, {{4, PathIn("mp1"), "u4", "p4", 0x20}, {9, PathIn("mp9"), "u9", "p9", 0x1}});
    struct Case {
        char const* name;
        int mode;
        bool laptop, skiplane, coreOnly;
        bool expectReserved, expectOther;
    } const cases[] = {
        {"full media host, nothing due", 2, false, false, false, false, false},
        {"cloud laptop, read", 2, true, false, false, true, true},
        {"skiplane, write", 1, false, true, false, true, false},
        {"core package only, read", 2, false, false, true, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are written for every row, as the registry keeps what the row before it
        // stored.
        SetNumber(ZqRegNames::kCoreCHInstalled, c.coreOnly ? 1 : 0);
        SetNumber(ZqRegNames::kFullCHInstalled, c.coreOnly ? 0 : 1);
        SIMover m;
        m.Reserve(c.mode, kMediaVolume, PathIn("mp1"));
        // Set before the media object is made, because registration takes place while it is being
        // created.
        m.m_bCloudLaptopClient = c.laptop;
        m.m_bCheckSkiplaneMountPath = c.skiplane;
        ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
        SMountInfo reserved, other;
        EXPECT_EQ(m.m_pSIFS->GetMountPathInfo(4, 0, reserved), c.expectReserved);
        EXPECT_EQ(m.m_pSIFS->GetMountPathInfo(9, 0, other), c.expectOther);
        if (c.expectReserved) {
            // Type and attributes here are the ones Reserve put in the reservation.
            EXPECT_EQ(reserved.iMountPathType, 3);
            EXPECT_EQ(reserved.iAttributes, 0x20);
        }
        if (c.expectOther) {
            // User and attributes come from the store's list. That list gives no type, and the
            // expected 3 equals the type of the reserved path.
            EXPECT_EQ(other.sUserName, "u9");
            EXPECT_EQ(other.iAttributes, 0x1);
            EXPECT_EQ(other.iMountPathType, 3);
        }
    }
}

// Creates the media object twice on one mover: once with default settings and once after they
// changed, to separate what is fixed by the first creation from what is read each time.
TEST_F(SingleInstancerMediaTest, RegistryDefaultsSizeTheRingOnce) {
    // Look-ahead is requested here, yet this write-mode mover must end up with it off. The number
    // of link slots is set to 256 all the same.
    SetNumber("DataMoverUseLookAheadLinkReader", 1);
    SIMover m;
    m.Reserve(1, kMediaVolume, PathIn("mp1"));
    ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
    EXPECT_EQ(m.m_ullCommitThreshold, 16384u);
    EXPECT_EQ(m.m_ullMarkInaccessibleBad, 1u);
    EXPECT_EQ(m.m_ullScratchMemorySize, 0u);
    EXPECT_EQ(m.m_ullLookForAltPrimary, 1u);
    ASSERT_EQ(m.m_BlkQ.vBlocks.size(), 8u);
    // Each block carries its own position in the ring.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.m_BlkQ.vBlocks[static_cast<size_t>(i)].Index, i);
    // The insert queue has the same capacity as the ring, both when first made and after the
    // second creation below.
    EXPECT_EQ(m.m_InsertQ.GetCapacity(), 8u);
    EXPECT_EQ(m.m_nDedupBlockSize, 1048576u);
    // 3145728 is three times the block size of 1048576.
    EXPECT_EQ(m.m_nMaxDedupBufSize, 3145728u);
    EXPECT_EQ(m.m_nNonDedupBufSize, 131072u);
    EXPECT_EQ(m.m_nMaxAddRefQueueLen, 8u);
    EXPECT_FALSE(m.m_bWaitForCommitResponse);
    EXPECT_TRUE(m.m_bUseCommitByRange);
    EXPECT_FALSE(m.m_bUseLookAhead);
    EXPECT_FALSE(m.m_bDebugTraceTag);
    EXPECT_EQ(m.m_nLookAheadLinkSlots, 256u);
    EXPECT_EQ(m.m_ullDisableMediaBasedChunkSize, 0u);
    EXPECT_EQ(m.m_ullMaxChunkSize, uint64_t{64} << 30);
    EXPECT_TRUE(Logged("Scratch mem [0], Wait for commit [0], Commit by rng [1], DV2LookAltPrim [1]; "
                                 "Lookahead - [0], # of lnks [256], DisableMediaBasedChunk [0] MaxChunkSizeGB [64]"))
        << Log();
    EXPECT_NE(Log().find("Min/Max Dedup Data Block Size [1048576 / 3145728], Non Dedup Blk Size [131072], Dedup "
                         "Buf Queue Len [8], Max Async AddRef [8]"),
              std::string::npos);

    // The ring and its sizes stay as the first media object made them.
    SetNumber("MaxAsyncDedupBufQueueLen", 4);
    SetNumber("MaxAsyncAddRefQueueLen", 2);
    SetNumber("SIDBCommitThreshold", 3);
    // The old object has to be gone before a new one is created. Ring and queues belong to the
    // mover and live through this.
    m.DestroyMediaObject();
    ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
    EXPECT_EQ(m.m_BlkQ.vBlocks.size(), 8u);
    EXPECT_EQ(m.m_InsertQ.GetCapacity(), 8u);
    EXPECT_EQ(m.m_nMaxAddRefQueueLen, 8u);
    EXPECT_EQ(m.m_ullCommitThreshold, 3u) << "re-read at every media object";
}

// Out-of-range values are replaced and logged, and creation still succeeds. A queue length is held
// between 1 and 1024, and a dedup buffer is cut to 64 MiB.
TEST_F(SingleInstancerMediaTest, RegistryValuesAndTheirBounds) {
    struct Setting {
        char const* name;
        unsigned long value;
    };
    struct Case {
        char const* name;
        bool cloud;
        // The two largest rows aim at arithmetic. 2^32 + 5 would pass as 5 if it were cut to 32
        // bits before the comparison. 2^40 GiB does not fit in 64 bits as bytes, so it is lowered
        // to 2^34 - 1 = 17179869183 GiB, the most that does.
        std::vector<Setting> settings;
        uint64_t ring, maxDedupBuf, commitThreshold, maxChunk, disable;
        char const* logged;  // a line that must be logged, or null
    };
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    Case const cases[] = {
        {"queue of 4", false, {{"MaxAsyncDedupBufQueueLen", 4}}, 4, 3145728, 16384, 64 * kGiB, 0, nullptr},
        {"cloud never reads the commit threshold", true, {{"SIDBCommitThreshold", 5}}, 8, 3145728, 0, 64 * kGiB, 0,
         nullptr},
        {"chunk size 0 keeps 64 GiB", false, {{"MaxChunkSizeGB", 0}}, 8, 3145728, 16384, 64 * kGiB, 0, nullptr},
        {"chunk size 10 GiB", false, {{"MaxChunkSizeGB", 10}}, 8, 3145728, 16384, 10737418240ull, 0, nullptr},
        {"media-based chunk size off: the chunk size is not read", false,
         {{"DisableMediaBasedChunkSize", 7}, {"MaxChunkSizeGB", 10}}, 8, 3145728, 16384, 123, 1, nullptr},
        {"larger dedup buffer", false, {{"MaxAsyncDedupBufSize", 4 << 20}}, 8, 4 << 20, 16384, 64 * kGiB, 0,
         nullptr},
        {"queue of 0 would divide by zero", false, {{"MaxAsyncDedupBufQueueLen", 0}}, 1, 3145728, 16384, 64 * kGiB,
         0, "MaxAsyncDedupBufQueueLen [0] is out of range. Using [1]"},
        {"huge queue", false, {{"MaxAsyncDedupBufQueueLen", 1ul << 40}}, 1024, 3145728, 16384, 64 * kGiB, 0,
         "MaxAsyncDedupBufQueueLen [1099511627776] is out of range. Using [1024]"},
        {"dedup buffer above 64 MiB", false, {{"MaxAsyncDedupBufSize", 128ul << 20}}, 8, 64 << 20, 16384,
         64 * kGiB, 0, "MaxAsyncDedupBufSize [134217728] is too large. Using [67108864]"},
        {"dedup buffer whose low 32 bits are small", false, {{"MaxAsyncDedupBufSize", (1ul << 32) + 5}}, 8,
         64 << 20, 16384, 64 * kGiB, 0, "MaxAsyncDedupBufSize [4294967301] is too large. Using [67108864]"},
        {"chunk size whose bytes overflow", false, {{"MaxChunkSizeGB", 1ul << 40}}, 8, 3145728, 16384,
         (~uint64_t{0} >> 30) << 30, 0, "MaxChunkSizeGB [1099511627776] is too large. Using [17179869183]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ZQPlatformInfo info;
            // Removes every setting the table uses, so a row runs with its own values plus
            // defaults and not with those of the row before.
            for (char const* n : {"MaxAsyncDedupBufQueueLen", "SIDBCommitThreshold", "MaxChunkSizeGB",
                                  "DisableMediaBasedChunkSize", "MaxAsyncDedupBufSize"})
                info.deleteValue(ZqRegNames::kCargohost, n);
        }
        for (Setting const& s : c.settings) SetNumber(s.name, static_cast<long long>(s.value));
        SIMover m(true, c.cloud);
        m.Reserve(1, kMediaVolume, PathIn("mp1"), 4, c.cloud ? 6 : 0);
        // A marker that shows whether the chunk size was written. It survives when media-based
        // chunk size is disabled, while a setting of 0 replaces it with 64 GiB.
        m.m_ullMaxChunkSize = 123;
        ASSERT_EQ(m.CreateMediaObjectSpecific(0), 0);
        EXPECT_EQ(m.m_BlkQ.vBlocks.size(), c.ring);
        EXPECT_EQ(m.m_InsertQ.GetCapacity(), c.ring);
        EXPECT_EQ(m.m_nMaxDedupBufSize, c.maxDedupBuf);
        // A cloud mover ends with 0 even though its row stores 5, because it does not read this
        // setting.
        EXPECT_EQ(m.m_ullCommitThreshold, c.commitThreshold);
        EXPECT_EQ(m.m_ullMaxChunkSize, c.maxChunk);
        // The switch is kept as 0 or 1: a stored 7 comes back as 1.
        EXPECT_EQ(m.m_ullDisableMediaBasedChunkSize, c.disable);
        if (c.logged) {
            EXPECT_TRUE(Logged(std::string("DataMoverSingleInstancer::CreateMediaObjectSpecific: ") +
                                         c.logged))
                << Log();
        }
    }
}

// Shows the order of precedence: a preset engine id first, then the volume, and the copy when the
// volume is 0.
TEST_F(SingleInstancerMediaTest, ConnectionByCopyVolumeOrEngine) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    struct Case {
        char const* name;
        int32_t volumeId;
        uint32_t presetEngine;
        char const* op;
        std::string detail;
        char const* logged;
    } const cases[] = {
        {"volume 0: by copy", 0, 0, sidbctl::kOpSidbConnectByCopyId, "11", "Connecting using copy id [11]"},
        {"by volume", kMediaVolume, 0, sidbctl::kOpSidbConnectByVolumeId, "21", "Connecting using volume id [21]"},
        {"engine set beforehand", kMediaVolume, kMediaEngine, sidbctl::kOpSidbConnectByEngineId, "7 3600",
         "Connecting using engine id [7]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below must cover this row alone.
        Recorder::Clear();
        auto m = Writer(c.volumeId);
        m->m_uCurEngineId = c.presetEngine;
        ASSERT_EQ(m->ConnectSIDB(), 0);
        auto calls = Recorder::Calls(c.op);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].detail, c.detail);
        // The three kinds add up to one, so a successful lookup is not followed or preceded by
        // another.
        EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbConnectByCopyId) + Recorder::Count(sidbctl::kOpSidbConnectByVolumeId) +
                      Recorder::Count(sidbctl::kOpSidbConnectByEngineId),
                  1u);
        EXPECT_TRUE(Logged(c.logged));
        // However the engine was found, its id is remembered, and a later reconnect goes by engine
        // id.
        EXPECT_EQ(m->m_uCurEngineId, kMediaEngine);
        EXPECT_EQ(m->m_chunkInfo.getSIDBEngineId(), kMediaEngine) << "write mode records the engine in the chunk";
        // The insert queue borrows the mover's client, so it has to be given the new one after
        // every connect.
        EXPECT_EQ(m->m_InsertQ.GetApiPtr(), m->m_pSidbApi.get());
        // Job and stream go with a connection found by copy or volume only.
        EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbSetJobId), c.presetEngine ? 0u : 1u);
    }
    // A read-mode mover leaves the chunk's engine alone.
    auto reader = Writer(kMediaVolume, 2);
    ASSERT_EQ(reader->ConnectSIDB(), 0);
    EXPECT_EQ(reader->m_chunkInfo.getSIDBEngineId(), 0u);
}

// Covers failures on each route: planned faults return their own code, and an engine that does not
// exist gives SIDB_ERR_NO_ENGINE.
TEST_F(SingleInstancerMediaTest, FailedConnectionReturnsTheClientsCode) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    struct Case {
        char const* name;
        int32_t volumeId;
        uint32_t presetEngine;
        int fault;  // 0: none planned
        int expect;
    } const cases[] = {
        {"corrupted database", kMediaVolume, 0, 53042, 53042},
        {"path not mounted", 0, 0, 53090, 53090},
        {"no engine serves the volume", 99, 0, 0, SIDB_ERR_NO_ENGINE},
        {"engine set beforehand, not mounted", kMediaVolume, kMediaEngine, 53090, 53090},
        {"unknown engine set beforehand", kMediaVolume, 42, 0, SIDB_ERR_NO_ENGINE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Faults::Clear();
        auto m = Writer(c.volumeId);
        m->m_uCurEngineId = c.presetEngine;
        // Planned for the first connect only, which lets the retry at the end of the row succeed.
        if (c.fault) Faults::FailNth(sidbctl::kOpSidbConnect, 1, FXErrorUtil::kFamilyMM, c.fault);
        EXPECT_EQ(m->ConnectSIDB(), c.expect);
        EXPECT_EQ(m->getErrorCode(), c.expect);
        // The copy id is named here even when the lookup went by volume or by engine.
        EXPECT_TRUE(Logged("Cannot get the SIDB store info for copy id [11]"));
        // A failed attempt must not change the engine id. If it was 0 it stays 0, so the next call
        // looks the engine up again.
        EXPECT_EQ(m->m_uCurEngineId, c.presetEngine);
        // The queue follows the client even after a failure; otherwise it could keep a pointer to
        // a client that has been replaced.
        EXPECT_EQ(m->m_InsertQ.GetApiPtr(), m->m_pSidbApi.get());
        // The next call tries again.
        if (c.fault) {
            // Rows without a planned fault are not retried, since their engine would still not be
            // found.
            ASSERT_EQ(m->ConnectSIDB(), 0);
            EXPECT_TRUE(m->m_pSidbApi->IsConnected());
        }
    }
}

// The setting asks for commit by range in both rounds, so the database version is what turns it
// off.
TEST_F(SingleInstancerMediaTest, OldDatabaseSwitchesCommitByRangeOff) {
    for (uint32_t version : {2u, 1u}) {  // the log keeps what the first wrote
        SCOPED_TRACE(version);
        Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)}, {}, version);
        SetNumber("SIDBUseCommitRecordByRange", 1);
        auto m = Writer();
        // Confirms that the option is on before connecting, as otherwise the check after the
        // connect would prove nothing.
        ASSERT_TRUE(m->m_bUseCommitByRange);
        ASSERT_EQ(m->ConnectSIDB(), 0);
        EXPECT_EQ(m->m_bUseCommitByRange, version >= 2);
        EXPECT_EQ(Logged("Turning off commit by range. SIDB is of old version [1]"), version == 1);
    }
}

// A client that lost its connection still names its engine; it must not pass as connected.
TEST_F(SingleInstancerMediaTest, ClientThatLostItsConnectionIsReconnected) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    auto m = Writer();
    ASSERT_EQ(m->ConnectSIDB(), 0);
    // The direct call on the client uses up this fault. It leaves the client disconnected but
    // still naming engine 7, and the ConnectSIDB that follows is free to succeed.
    Faults::FailNth(sidbctl::kOpSidbConnect, 1, FXErrorUtil::kFamilyMM, 53090);
    ASSERT_NE(m->m_pSidbApi->ConnectByEngineId(kMediaEngine, 3600), 0);
    ASSERT_FALSE(m->m_pSidbApi->IsConnected());
    ASSERT_EQ(m->m_pSidbApi->GetEngineId(), kMediaEngine);
    Recorder::Clear();
    // The wanted id and the client's id are equal here, so a comparison of ids alone would return
    // 0 with no connection behind it.
    EXPECT_EQ(m->ConnectSIDB(), 0);
    EXPECT_TRUE(m->m_pSidbApi->IsConnected());
    // The reconnect goes by the remembered engine id, although the first connection was found by
    // volume.
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbConnectByEngineId), 1u);
    EXPECT_EQ(m->m_InsertQ.GetApiPtr(), m->m_pSidbApi.get());
}

// The insert queue borrows the client: a client with requests in flight is never replaced.
TEST_F(SingleInstancerMediaTest, ClientWithRequestsInFlightIsNotReplaced) {
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)});
    Engine(kOtherEngine, {12}, {22});
    auto m = Writer();
    ASSERT_EQ(m->ConnectSIDB(), 0);
    CSIDBClientApi* const first = m->m_pSidbApi.get();
    // Holds back the answers, so the submitted request stays in flight until the knob is removed.
    Knobs::Set(sidbctl::kKnobSidbHoldAnswers, 1);
    // The message points to these two local records, so they must stay alive until the answer has
    // been fetched.
    CPrimaryRecord primary;
    primary.signature[0] = 1;
    CSecondaryRecord secondary;
    CQueryAndInsertAsyncMsg* msg = m->m_InsertQ.AllocateMsg();
    ASSERT_NE(msg, nullptr);
    msg->pPrimary = &primary;
    msg->pSecondary = &secondary;
    ASSERT_EQ(m->m_InsertQ.Submit(msg), 0);

    // Asking for another engine makes the next ConnectSIDB want a new client, which is the
    // replacement to be refused.
    m->setSIDBStoreId(static_cast<int>(kOtherEngine));
    EXPECT_EQ(m->ConnectSIDB(), SIDB_ERR_ENGINE_FAILURE);
    // After the refusal the old client is still in place and the queue still points to it, so the
    // outstanding answer can be received.
    EXPECT_EQ(m->m_pSidbApi.get(), first);
    EXPECT_EQ(m->m_InsertQ.GetApiPtr(), first);
    EXPECT_NE(Log().find("Cannot replace the SIDB client while [1] requests are in flight"), std::string::npos);

    // The request is still answered through its client; then the client may go.
    Knobs::Erase(sidbctl::kKnobSidbHoldAnswers);
    CQueryAndInsertAsyncMsg* answered = nullptr;
    // Fetching the answer brings the number of requests in flight back to 0, and the same
    // ConnectSIDB call that was refused now goes through.
    EXPECT_EQ(m->m_InsertQ.GetResponse(answered, 3600), 0);
    ASSERT_EQ(m->ConnectSIDB(), 0);
    EXPECT_EQ(m->m_pSidbApi->GetEngineId(), kOtherEngine);
    EXPECT_EQ(m->m_InsertQ.GetApiPtr(), m->m_pSidbApi.get());
}

// The corrupt database reason has the database clients as its single argument. The not-mounted and
// connect reasons add the mover's own client name, mh1.
TEST_F(SingleInstancerMediaTest, PendingReasonsNameEachGroupClientOnce) {
    struct Case {
        int code;
        int reason;
        char const* logged;
        std::vector<std::string> args;
    } const cases[] = {
        {53042, DmEvent::kDedupDbCorrupt, "Setting Pending Reason SIDB Corrupted[53042] [x, y]", {"x, y"}},
        {53090, DmEvent::kDedupDbPathNotMounted, "Setting Pending Reason DDB Path device not mounted[53090] [x, y]",
         {"x, y", "mh1"}},
        {53050, DmEvent::kDedupDbConnect, "Setting Pending Reason SIDB Connect[53050] [x, y]", {"x, y", "mh1"}},
    };
    // Fixes the numeric values, so renumbering the events would fail here even if every use of the
    // names still compiled.
    EXPECT_EQ(DmEvent::kDedupDbCorrupt, 0x28000078);
    EXPECT_EQ(DmEvent::kDedupDbPathNotMounted, 0x2800007E);
    EXPECT_EQ(DmEvent::kDedupDbConnect, 0x28000076);
    // Client x serves two groups. The expected text is x, y: a repeated name is dropped and the
    // order of first appearance is kept.
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)}, {"x", "y", "x"});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        // Each row expects exactly one reported cause, so those of the row before are removed.
        ZQJobClient::ClearCalls();
        auto m = Writer();
        ASSERT_TRUE(m->CreateJobClient());
        // The connection comes first because the client names are read from the configuration of
        // the connected database.
        ASSERT_EQ(m->ConnectSIDB(), 0);
        m->SetPendingReasonSIDBConnect(c.code);
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_EQ(m->m_iPendingReason, c.reason);
        // Setting a pending reason also makes the mover invalid, and from then on IsValid reports
        // it.
        EXPECT_FALSE(m->IsValid());
        auto causes = Causes();
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0].cause, c.reason);
        EXPECT_EQ(causes[0].messageType, EV_MSG_TYPE_300);
        ASSERT_EQ(causes[0].args.size(), c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(causes[0].args[i].AsText(), c.args[i]);
    }
}

// With no client names to report, no reason is set and the mover stays valid. The first part has
// no client at all; the second has one whose configuration cannot be read.
TEST_F(SingleInstancerMediaTest, NoPendingReasonWithoutAClientOrItsConfiguration) {
    {
        SIMover m;
        m.SetPendingReasonSIDBConnect(53042);
        EXPECT_EQ(m.m_iPendingReason, 0);
    }
    Engine(kMediaEngine, {kMediaCopy}, {static_cast<uint32_t>(kMediaVolume)}, {"x"});
    auto m = Writer();
    ASSERT_EQ(m->ConnectSIDB(), 0);
    // Planned after the connect, so it hits the configuration request made for the pending reason.
    Faults::FailNth(sidbctl::kOpSidbGetConfig, 1, 0, -1);
    m->SetPendingReasonSIDBConnect(53042);
    EXPECT_EQ(m->m_iPendingReason, 0);
    EXPECT_TRUE(m->IsValid());
}

// The store is not part of what is remembered. The second call differs from the first in the store
// alone and makes no new clone.
TEST_F(SingleInstancerMediaTest, KeyIsClonedOncePerArchiveFileAndCopy) {
    using zqcontrol::server::kOpZQMMIdxSIDBStoreInfoCloneSIDBKey;
    SIMover m;
    struct Call {
        int store, afId;
        uint32_t copy;
        // A running total over the whole table, so a repeated call is one that leaves it
        // unchanged.
        size_t expectClones;
    } const calls[] = {
        {1, 10, 2, 1}, {2, 10, 2, 1}, {1, 10, 3, 2}, {1, 11, 2, 3}, {1, 10, 2, 3},
    };
    for (Call const& c : calls) {
        SCOPED_TRACE(std::to_string(c.store) + "/" + std::to_string(c.afId) + "/" + std::to_string(c.copy));
        // A call that finds the key already cloned reports success too.
        EXPECT_TRUE(m.CloneSIDBKey(c.store, c.afId, c.copy));
        EXPECT_EQ(Recorder::Count(kOpZQMMIdxSIDBStoreInfoCloneSIDBKey), c.expectClones);
    }
    auto clones = Recorder::Calls(kOpZQMMIdxSIDBStoreInfoCloneSIDBKey);
    ASSERT_EQ(clones.size(), 3u);
    EXPECT_EQ(clones[0].detail, "1 10 2");
    // Each entry has the archive file id in the upper 32 bits and the copy id in the lower: file
    // 10 and copy 2 give 10 x 2^32 + 2 = 42949672962.
    EXPECT_EQ(m.m_vClonedKeys, (std::vector<uint64_t>{(uint64_t{10} << 32) | 2, (uint64_t{10} << 32) | 3,
                                                      (uint64_t{11} << 32) | 2}));
    // Three aborts for five calls: every clone ends its message connection, and the two skipped
    // calls open none.
    EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpMLMMessageInstanceAbort), 3u);
    EXPECT_TRUE(Logged("DataMoverSingleInstancer::CloneSIDBKey clonning SIDBKey [Store - 1] [AFileId - "
                                 "11][Copy-id - 2]"));
}

// Fails the clone request first and the connection second, then lets the third attempt through.
// The first two must leave no entry, or the third would be skipped as already done.
TEST_F(SingleInstancerMediaTest, FailedCloneIsNotRememberedAndIsTriedAgain) {
    using zqcontrol::server::kOpZQMMIdxSIDBStoreInfoCloneSIDBKey;
    SIMover m;
    Faults::FailNth(kOpZQMMIdxSIDBStoreInfoCloneSIDBKey, 1, 0, -1);
    EXPECT_FALSE(m.CloneSIDBKey(1, 10, 2));
    EXPECT_TRUE(m.m_vClonedKeys.empty());
    EXPECT_TRUE(Logged(
        "ERROR: DataMoverSingleInstancer::CloneSIDBKey cloneSIDBKey failed[Store - 1] [AFileId - 10][Copy-id - 2]"));
    // The connection is ended after a failed clone as well as after a good one.
    EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpMLMMessageInstanceAbort), 1u);

    Faults::FailNth(zqcontrol::server::kOpMLMMessageInstanceInit, 1, 0, -1);
    EXPECT_FALSE(m.CloneSIDBKey(1, 10, 2));
    EXPECT_TRUE(Logged("ERROR: DataMoverSingleInstancer::CloneSIDBKey MMConnection failed[Store - 1] "
                                 "[AFileId - 10]"));
    // Still 1: when the connection fails, the clone request is not sent.
    EXPECT_EQ(Recorder::Count(kOpZQMMIdxSIDBStoreInfoCloneSIDBKey), 1u);

    EXPECT_TRUE(m.CloneSIDBKey(1, 10, 2));
    // The failed request and the successful one; the attempt without a connection adds nothing.
    EXPECT_EQ(Recorder::Count(kOpZQMMIdxSIDBStoreInfoCloneSIDBKey), 2u);
    EXPECT_EQ(m.m_vClonedKeys.size(), 1u);
}

}  // namespace
