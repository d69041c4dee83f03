#pragma once
// A deduplicating mover on the write side over a real dedup store (volume 7, chunk 20) and
// a real engine (engine 77 serving copy 11): blocks are made from records, asked of the
// engine as the query-and-insert pipeline asks them, and handed to the mover's store path.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/TagHeader.h"
#include "platform/control/ZqControl.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/DataMover2/SfileMultiBlkRdrFixture.h"

class StoreMover : public DataMoverSingleInstancer {
public:
    StoreMover(bool cloud, _JobContext const& ctx, bool device = true) : DataMoverSingleInstancer(device, cloud) {
        m_jobContext = ctx;
        m_iMode = 1;
        m_iVolumeId = 7;
        m_ullMarkInaccessibleBad = 1;
    }
    // The store belongs to the test.
    ~StoreMover() override { m_MediaObject = nullptr; }

    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_iMode;
    using DataMoverBaseTapeCat::m_LastTagheaderHBO;
    using DataMoverBaseTapeCat::m_stagingBufferSize;
    using DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad;
    using DataMoverSingleInstancer::CreateChunkSpecific;
    using DataMoverSingleInstancer::FlushDataBuffer;
    using DataMoverSingleInstancer::MarkChunkBadSpecific;
    using DataMoverSingleInstancer::MarkSfileChunkBad;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_nObjectNumber;
    using DataMoverSingleInstancer::m_pPrimaryFile;
    using DataMoverSingleInstancer::WriteChunkHeader;
    using DataMoverSingleInstancer::FlushMetaDataBuffer;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bReadlessSuspended;
    using DataMoverSingleInstancer::m_iCurReadAfId;
    using DataMoverSingleInstancer::m_nMetaBufUsed;
    using DataMoverSingleInstancer::m_nMetaBufWritten;
    using DataMoverSingleInstancer::m_nReadlessAfId;
    using DataMoverSingleInstancer::m_ullMetaOffset;
    using DataMoverSingleInstancer::WriteToMetaDataStaging;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_pSidbApi;
    using DataMoverSingleInstancer::CloseChunkSpecific;
    using DataMoverSingleInstancer::FlushAndUpdateDDB;
    using DataMoverSingleInstancer::GetRemainingSpaceInChunk;
    using DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded;
    using DataMoverSingleInstancer::m_BytesInMetadataBuf;
    using DataMoverSingleInstancer::m_bThresholdFromSource;
    using DataMoverSingleInstancer::m_llNewBytesSinceCommit;
    using DataMoverSingleInstancer::m_nCurAfId;
    using DataMoverSingleInstancer::m_nCurSFileNumber;
    using DataMoverSingleInstancer::m_nSignaturesSinceCommit;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::m_uCurEngineId;
    using DataMoverSingleInstancer::m_ullCommitThreshold;
    using DataMoverSingleInstancer::m_ullCurSFileOffset;
    using DataMoverSingleInstancer::m_ullMarkInaccessibleBad;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;
    using DataMoverSingleInstancer::m_vCommitPrimaryData;
    using DataMoverSingleInstancer::OnDedupBlockComplete;
    using DataMoverSingleInstancer::WriteDedupBlock;
    using DataMoverSingleInstancer::WriteLinkTag;
    int ErrorCode() { return getErrorCode(); }

    // The bad-chunk reports, as they reach the mover's hook.
    int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumes, std::vector<unsigned long long>* chunks,
                              std::vector<unsigned long long>* primaries) override {
        ++badReports;
        if (volumes) badVolumes.insert(badVolumes.end(), volumes->begin(), volumes->end());
        if (chunks) badChunks.insert(badChunks.end(), chunks->begin(), chunks->end());
        if (primaries) badPrimaries.insert(badPrimaries.end(), primaries->begin(), primaries->end());
        return DataMoverSingleInstancer::StoreBadChunkInfoInDB(volumes, chunks, primaries);
    }
    void ClearReports() {
        badReports = 0;
        badVolumes.clear();
        badChunks.clear();
        badPrimaries.clear();
    }
    int badReports = 0;
    std::vector<unsigned int> badVolumes;
    std::vector<unsigned long long> badChunks;
    std::vector<unsigned long long> badPrimaries;
};

class DedupWriteTest : public SfileRdrTest {
protected:
    static constexpr uint32_t kEngineId = 77;
    static constexpr int kAf = 21;
    static constexpr int64_t kChunk = 20;

    void SetUp() override {
        SfileRdrTest::SetUp();
        zqcontrol::Clock::SetScaled(1000);
    }
    void TearDown() override {
        mover.reset();
        store.reset();
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        SfileRdrTest::TearDown();
    }

    // The engine, the store with chunk 20 created, and a connected mover writing archive
    // file 21 into it.
    void Start(bool cloud = false) {
        ASSERT_EQ(DefineTheEngine(), 0);
        store = Store(true, 1, cloud ? TestMover::kWebDeviceType : 0);
        ASSERT_EQ(Create(*store, ChunkId(kChunk)), 0) << store->ErrorText();
        mover = std::make_unique<StoreMover>(cloud, ctx);
        auto api = JobClient();
        ASSERT_TRUE(api);
        ASSERT_TRUE(Wire(*mover, std::move(api), cloud));
    }

    // Engine 77 serving copy 11. No test assertion in these set-up steps: a crash test's
    // child runs them under faults.
    static int DefineTheEngine() {
        sidbengine::EngineConfig cfg;
        cfg.engineId = kEngineId;
        cfg.copyIds = {11};
        return sidbengine::DefineEngine(cfg);
    }

    // The store on volume 7 with chunk 20 created; false when it fails.
    bool CreateChunk(bool cloud) {
        store = std::make_unique<TestStore>(&ctx, fsParams, true, cloud ? TestMover::kWebDeviceType : 0);
        MediaFsInitParams p = Params(1);
        p.m_sAccessPath = volume;
        return store->Init(p, false) == 0 && Create(*store, ChunkId(kChunk)) == 0;
    }

    // The job's client of copy 11's engine; none when it does not connect.
    static std::unique_ptr<CSIDBClientApi> JobClient() {
        auto api = std::make_unique<CSIDBClientApi>();
        api->SetJobId(70);
        if (api->ConnectByCopyId(11) != 0) return nullptr;
        return api;
    }

    // The mover on the engine client and the store, writing archive file 21 into chunk 20 as
    // the media object sets it up; false when the chunk refuses the archive file.
    bool Wire(StoreMover& m, std::unique_ptr<CSIDBClientApi> api, bool cloud, int appId = 0) {
        m.m_pSidbApi = std::move(api);
        m.m_pSIFS = store.get();
        m.m_MediaObject = store.get();
        m.m_uCurEngineId = kEngineId;
        m.m_nCurAfId = kAf;
        m.m_ullCommitThreshold = cloud ? 0 : 16384;
        CDMArchFileInfo af;
        af.m_archFileId = kAf;
        af.m_appId = appId;
        if (!m.m_chunkInfo.addArchFileInfoToMap(af)) return false;
        m.m_chunkInfo.setChunkId(kChunk);
        m.m_chunkInfo.setMaxChunkSize(int64_t{1} << 40);
        m.m_chunkInfo.setChunkInfoState(ChunkInfo::kCreated);
        return true;
    }

    CDMArchFileInfo& Af() { return *mover->m_chunkInfo.getArchFilePtrFromMap(kAf); }

    // A deduplication unit of `records` data records of `each` bytes, its primary filled as
    // the mover fills it; not yet asked of the engine.
    SDataBlock Unit(int sig, int records = 2, uint32_t each = 500) {
        SDataBlock b;
        std::vector<char> bytes;
        for (int r = 0; r < records; ++r) {
            _PIPE_LINE_TAG_HEADER h = MakeTagHeader(PL_DATA, each, kAf);
            h.flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
            char const* p = reinterpret_cast<char const*>(&h);
            bytes.insert(bytes.end(), p, p + sizeof h);
            for (uint32_t i = 0; i < each; ++i) bytes.push_back(static_cast<char>((i * 7 + r * 13 + sig * 31) & 0xff));
        }
        b.Buffer.Allocate(bytes.size());
        std::memcpy(b.Buffer.Ptr(), bytes.data(), bytes.size());
        b.BytesUsed = static_cast<uint32_t>(bytes.size());
        b.Type = 1;
        b.State = DATA_BLOCK_STATE_COMPLETE;
        b.ItemAfOffset = 4096u * static_cast<unsigned>(sig);
        CPrimaryRecord& p = b.Primary;
        for (size_t i = 0; i < sizeof p.signature; ++i) p.signature[i] = static_cast<uint8_t>(sig * 31 + i * 7);
        p.flags = kPrimaryFlagInSFile | 1;
        p.size = uint64_t{each} * static_cast<unsigned>(records);
        p.tagHeaderCount = static_cast<uint32_t>(records);
        p.chunkId = kChunk;
        p.volumeId = 7;
        p.mountPathId = 5;
        p.archiveFileId = kAf;
        p.objectNumber = static_cast<uint32_t>(++objects);
        b.Secondary.archiveFileId = kAf;
        b.Secondary.archiveFileOffset = b.ItemAfOffset;
        return b;
    }

    // Asks the engine, as the pipeline does: the answer fills the records and bIsNew.
    void Ask(SDataBlock& b) {
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &b.Primary;
        msg.pSecondary = &b.Secondary;
        ASSERT_EQ(msg.Submit(mover->m_pSidbApi.get()), 0);
        ASSERT_EQ(msg.Receive(mover->m_pSidbApi.get(), 3600), 0);
        b.bIsNew = msg.bInsertedNew;
    }

    // One unit through the store path: asked (its link counted in the metadata buffer, as
    // submission counts it), stored when new, then leaving the ring.
    int Pass(SDataBlock& b) {
        Ask(b);
        mover->m_BytesInMetadataBuf += static_cast<int32_t>(sizeof(SILinkHdrWithTagHdr));
        if (b.bIsNew && mover->WriteDedupBlock(&b) != 0) return -1;
        return mover->OnDedupBlockComplete(&b, true);
    }
    int Pass(int sig) {
        SDataBlock b = Unit(sig);
        return Pass(b);
    }

    std::vector<zqcontrol::sidb::PrimaryRow> Committed() {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(kEngineId, rows), 0);
        return rows;
    }

    // The last lines of the program log, for failure messages.
    static std::string LogTail(size_t n = 25) {
        auto const lines = LogLines();
        std::string out;
        for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

    std::string MetaFile() const { return ChunkDir(kChunk) + "/CHUNK_META_DATA_20"; }

    // Volume 7's mount path in the store's list for the mover's media agent, with the token of
    // its user, as on a media host: opens impersonate it. 0, or the step that failed (no
    // test assertion: a crash test's child runs it under faults).
    int AddMountPathAsUser(StoreMover& m) {
        SMountInfo mp = DiskMountPath();
        mp.iAMId = static_cast<int32_t>(m.GetAMIdToUse());
        if (!user.Init("backup", nullptr, true)) return 1;
        mp.hLogonToken = reinterpret_cast<uintptr_t>(user.GetToken());
        return store->AddMPInfoToList(mp) ? 0 : 2;
    }

    std::unique_ptr<TestStore> store;
    std::unique_ptr<StoreMover> mover;
    CLoggedOnUser user;
    int objects = 0;
};
