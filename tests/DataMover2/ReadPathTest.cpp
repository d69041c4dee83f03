// DataMoverBaseRead, the read path's own state: the chunk response cache, the record a
// chunk-wise reader holds when a chunk ends inside it, and the block size a read falls back
// to on media a filer wrote.
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/FsControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/DataMover2/MoverFixture.h"
#include "tests/host/DmHost.h"

namespace {

class ReadStateMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::AssignLoneArchFileId;
    using DataMoverBaseTapeCat::m_bHeldStartsWithHeader;
    using DataMoverBaseTapeCat::m_bPartialHeaderOnly;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_lastHandedTagHeaderNBO;
    using DataMoverBaseTapeCat::m_llIndexFreeRecordOffset;
    using DataMoverBaseTapeCat::m_partialBytesIndex;
    using DataMoverBaseTapeCat::m_partialBytesRead;
    using DataMoverBaseTapeCat::m_residualBytesToRead;
    using DataMoverBaseTapeCat::m_ullIndexFreeArchFileId;
};

struct Part {
    uint64_t afId, physStart, physSize, logStart, logSize;
};

std::unique_ptr<GetChunkRetDS_t> Reply(uint64_t chunkId, std::vector<Part> const& parts) {
    auto r = std::make_unique<GetChunkRetDS_t>();
    r->ullChunkId = chunkId;
    for (Part const& p : parts) {
        MMChunkArchFileMsg_t m;
        m.ullArchFileId = p.afId;
        m.ullPhysStartOffset = p.physStart;
        m.ullPhysSize = p.physSize;
        m.ullLogicalStartOffset = p.logStart;
        m.ullLogicalSize = p.logSize;
        r->vecArchFiles.push_back(m);
    }
    return r;
}

struct Request {
    uint64_t afId = 5;
    uint64_t offset = 0;
    bool logical = false;
    uint64_t ardmesh = 2;
    uint64_t copy = 1;
};

// The request and the archive-file id it points at live together.
struct Args {
    explicit Args(Request const& q) : afId(q.afId) {
        a.pArchFileIds = &afId;
        a.ullNumArchFileIds = 1;
        a.ullArdmeshId = q.ardmesh;
        a.ullCopyId = q.copy;
        a.ullOffsetIsLogical = q.logical ? 1 : 0;
        (q.logical ? a.ullLogicalOffset : a.ullPhysOffset) = q.offset;
    }
    uint64_t afId;
    GetChunkArgsDS_t a;
};

int64_t CachedChunk(ReadStateMover& dm, Request const& q) {
    Args args(q);
    GetChunkRetDS_t const* r = dm.FindInChunkResponseCache(&args.a);
    return r ? static_cast<int64_t>(r->ullChunkId) : -1;
}

bool Add(ReadStateMover& dm, Request const& q, std::unique_ptr<GetChunkRetDS_t> reply) {
    Args args(q);
    if (!dm.AddToChunkResponseCache(&args.a, reply.get())) return false;
    reply.release();
    return true;
}

_PIPE_LINE_TAG_HEADER NetworkHeader(uint32_t afId, uint32_t dataSize) {
    return MakeTagHeader(PL_DATA, dataSize, afId);
}

class ReadPathTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        ASSERT_EQ(dm.Init(Params(false, 0, 77), nullptr), 0);
    }
    ReadStateMover dm;
};

// A cached reply answers a by-offset lookup for any archive file it lists whose range holds
// the offset, on the same Ardmesh and copy.
TEST_F(ReadPathTest, TheCacheAnswersLookupsInsideACachedChunk) {
    ASSERT_TRUE(Add(dm, {}, Reply(10, {{5, 0, 1000, 0, 900}, {6, 500, 200, 400, 100}})));
    struct Case {
        char const* name;
        Request q;
        int64_t chunk;
    };
    Case const cases[] = {
        {"start of the range", {5, 0}, 10},
        {"last byte", {5, 999}, 10},
        {"just past the range", {5, 1000}, -1},
        {"logical offset inside", {5, 899, true}, 10},
        {"logical offset past", {5, 900, true}, -1},
        {"the other archive file of the chunk", {6, 600}, 10},
        {"before the other archive file's range", {6, 499}, -1},
        {"another Ardmesh", {5, 10, false, 3}, -1},
        {"another copy", {5, 10, false, 2, 2}, -1},
        {"an archive file not in the chunk", {7, 10}, -1},
    };
    for (Case const& c : cases) EXPECT_EQ(CachedChunk(dm, c.q), c.chunk) << c.name;
}

// The least recently used reply goes first; the one just added always stays.
TEST_F(ReadPathTest, TheCacheEvictsTheLeastRecentlyUsedReply) {
    dm.m_iChunkResponseCacheSize = 2;
    ASSERT_TRUE(Add(dm, {}, Reply(1, {{5, 0, 1000, 0, 1000}})));
    ASSERT_TRUE(Add(dm, {}, Reply(2, {{5, 1000, 1000, 1000, 1000}})));
    EXPECT_EQ(CachedChunk(dm, {5, 10}), 1);
    ASSERT_TRUE(Add(dm, {}, Reply(3, {{5, 2000, 1000, 2000, 1000}})));
    EXPECT_EQ(CachedChunk(dm, {5, 1010}), -1);
    EXPECT_EQ(CachedChunk(dm, {5, 10}), 1);
    EXPECT_EQ(CachedChunk(dm, {5, 2010}), 3);
}

// Caching off, or a size that could keep no reply: the caller keeps its reply.
TEST_F(ReadPathTest, AnOffOrEmptyCacheKeepsNothing) {
    for (auto [on, size] : {std::pair{false, 10}, std::pair{true, 0}, std::pair{true, -3}}) {
        SCOPED_TRACE(size);
        dm.m_bChunkResponseCacheOn = on;
        dm.m_iChunkResponseCacheSize = size;
        EXPECT_FALSE(Add(dm, {}, Reply(1, {{5, 0, 1000, 0, 1000}})));
        EXPECT_EQ(CachedChunk(dm, {5, 10}), -1);
    }
}

// A record cut at a chunk's end is completed from the mover's own bytes: data held without
// its header belongs to the header handed out last, and a held header names its own
// archive file and offset. Nothing in front of the caller's buffer is read.
TEST_F(ReadPathTest, AHeldRecordIsCompletedFromTheMoversOwnBytes) {
    dm.m_chunkInfo.addArchFileInfoToMap(5);
    dm.m_chunkInfo.addArchFileInfoToMap(8);
    struct Case {
        char const* name;
        bool headerOnly;
        int held, residual;
        uint32_t headerAf;
        unsigned long long offset;  // record offset the call reports
        int64_t position;           // the archive file's physical offset afterwards
    };
    Case const cases[] = {
        // 500 data bytes held, 300 from the next chunk, which starts at 1500 for the file.
        {"data of the header handed out last", false, 500, 300, 5, 904, 1800},
        // 40 header bytes held, 56 from the next chunk, which starts at 1540 for the file.
        {"a cut header", true, 40, 56, 8, 1500, 1596},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        _PIPE_LINE_TAG_HEADER const hdr = NetworkHeader(c.headerAf, 800);
        CDMArchFileInfo* record = dm.m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(c.headerAf));
        ASSERT_NE(record, nullptr);
        record->m_currentPhysicalOffset = c.headerOnly ? 1500 + c.held : 1500;
        std::vector<char> bytes(static_cast<size_t>(c.held + c.residual));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        if (c.headerOnly) std::memcpy(bytes.data(), &hdr, sizeof hdr);
        std::memcpy(dm.m_pReadDiscardBuffer.get(), bytes.data(), bytes.size());
        dm.m_lastHandedTagHeaderNBO = NetworkHeader(5, 800);
        dm.m_ullIndexFreeArchFileId = 5;
        dm.m_llIndexFreeRecordOffset = 904;
        dm.m_partialBytesRead = c.held;
        dm.m_residualBytesToRead = c.residual;
        dm.m_partialBytesIndex = 0;
        dm.m_bHeldStartsWithHeader = c.headerOnly;
        dm.m_bPartialHeaderOnly = c.headerOnly;

        // The caller's buffer starts its allocation: a read in front of it is caught.
        auto buffer = std::make_unique<char[]>(bytes.size());
        DMReadParams rp;
        rp.readTagHeader = c.headerOnly;
        rp.physicalBytesToBeRead = c.held + c.residual;
        bool end = false;
        unsigned long long offset = 0;
        ASSERT_EQ(dm.ProcessPartialBytes(buffer.get(), rp, end, offset), 0) << dm.m_szErrorString;
        EXPECT_EQ(std::memcmp(buffer.get(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(rp.archFileId, static_cast<int>(c.headerAf));
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(dm.m_ullIndexFreeArchFileId, c.headerAf);
        EXPECT_EQ(record->m_currentPhysicalOffset, c.position);
        EXPECT_EQ(dm.m_partialBytesRead, -1);
    }
}

// Held bytes never run past the read discard buffer, nor does a header pushed back in
// front of them; a piece larger than what is held is refused.
TEST_F(ReadPathTest, HeldBytesStayInsideTheReadBuffer) {
    _PIPE_LINE_TAG_HEADER hdr = NetworkHeader(5, 100);
    dm.m_partialBytesRead = ProbeMover::kReadBufferSize - 50;
    dm.m_partialBytesIndex = 0;
    dm.m_residualBytesToRead = 0;
    EXPECT_EQ(dm.UndoReadTagHeader(&hdr), -1);
    EXPECT_EQ(dm.m_partialBytesRead, ProbeMover::kReadBufferSize - 50);

    dm.m_partialBytesRead = 100;
    dm.m_residualBytesToRead = 20;
    std::vector<char> buffer(ProbeMover::kReadBufferSize);
    DMReadParams rp;
    rp.physicalBytesToBeRead = 121;
    bool end = false;
    unsigned long long offset = 0;
    EXPECT_EQ(dm.ProcessPartialBytes(buffer.data(), rp, end, offset), -1);

    dm.m_partialBytesRead = -1;
    EXPECT_EQ(dm.ProcessPartialBytes(buffer.data(), rp, end, offset), -1);
    EXPECT_STREQ(dm.m_szErrorString, "**ERROR** Invalide function call: ProcessPartialBytes(). ");
}

// A record of archive-file id 0 comes from a client that did not multiplex: it takes the
// chunk's lone archive file, in its header too. In a multiplexed chunk it is refused.
class LoneArchiveFileTest : public ZqTestEnv {};

TEST_F(LoneArchiveFileTest, ARecordOfArchiveFileZeroTakesTheChunksLoneArchiveFile) {
    struct Case {
        char const* name;
        std::vector<int> files;
        uint32_t headerAf;
        bool ok;
        int afId;         // afterwards
        uint32_t stamped;  // the header's id afterwards
    };
    Case const cases[] = {
        {"a record's own id stays", {5, 8}, 8, true, 8, 8},
        {"id 0 in a chunk of one archive file", {7}, 0, true, 7, 7},
        {"id 0 in a multiplexed chunk", {5, 8}, 0, false, 0, 0},
    };
    char const kRefusal[] = "refused: id 0 in a multiplexed chunk";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadStateMover dm;
        for (int f : c.files) dm.m_chunkInfo.addArchFileInfoToMap(f);
        _PIPE_LINE_TAG_HEADER h = NetworkHeader(c.headerAf, 100);
        int afId = static_cast<int>(c.headerAf);
        EXPECT_EQ(dm.AssignLoneArchFileId(&h, afId, kRefusal), c.ok);
        EXPECT_EQ(afId, c.afId);
        EXPECT_EQ(zqbe::FromBE(h.afile_id), c.stamped);
        EXPECT_STREQ(dm.m_szErrorString, c.ok ? "" : kRefusal);
    }
}


// ---- A volume a filer wrote, read on this host.

// The filer wrote 64 KiB blocks; the media manager knows the volume by a larger block.
constexpr int kFilerBlockKB = 64;
constexpr char kManagerBlockKB[] = "256";

class RetryingReader : public dmhost::HostMover {
public:
    using DataMoverBaseTapeCat::m_iMaxReadRetry;
};

class NasMovedVolumeTest : public dmhost::DmTapeHostTest {
protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << zqtest::FileText("DrReader.log");
        zqcontrol::Script::Clear();
        zqcontrol::Faults::Clear();
        DmTapeHostTest::TearDown();
    }
    int TapeBlockKB() const override { return kFilerBlockKB; }
    // The disk volumes of the host's group have blocks above 64 KiB.
    int BlockKB() const override { return kDiskBlockKB; }
    static constexpr int kDiskBlockKB = 256;
};

// A read at the block size the media manager gives fails on the filer's smaller blocks
// (763). When the host marks its media as moved from a filer, the read falls back to 64 KiB
// blocks, the media is positioned again and the archive file comes back whole; otherwise the
// restore fails with the media's error.
TEST_F(NasMovedVolumeTest, AReadFailingOnTheFilersBlocksIsRetriedAt64KiB) {
    constexpr int kAf = 61;
    AddArchiveFile(kAf);
    std::vector<std::vector<char>> records;
    unsigned seed = 1;
    for (size_t n : {5000u, 40000u, 65000u, 30000u, 777u}) records.push_back(dmhost::Record(PL_DATA, 0, n, seed++));
    {
        dmhost::HostMover dm;
        ASSERT_NO_FATAL_FAILURE(BackUpOnTape(dm, kAf, records));
        dm.Destroy(nullptr);
    }
    // A retry limit of 3: two repositionings at most. Unmarked, every read fails as the first
    // did and the chunk header is never read.
    struct Case {
        char const* name;
        unsigned long moved;  // nMarkMediaAsNasToChMoved
        int result;
        size_t repositionings;
    } const cases[] = {{"media moved from a filer", 1, 0, 1}, {"media not marked as moved", 0, -1, 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber("nMarkMediaAsNasToChMoved", c.moved);
        zqcontrol::Script::Clear();
        zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, kManagerBlockKB);
        RetryingReader reader;
        ASSERT_EQ(reader.Init(dmhost::ReadParams(800, kTapeGroup), nullptr), 0) << reader.m_szErrorString;
        reader.m_iMaxReadRetry = 3;
        ASSERT_EQ(reader.Open(dmhost::OpenParams(kAf)), 0) << reader.m_szErrorString;
        std::string const logBefore = zqtest::FileText("DrReader.log");
        std::vector<std::vector<char>> restored;
        EXPECT_EQ(dmhost::RestoreAll(reader, restored), c.result) << reader.m_szErrorString;
        std::string const log = zqtest::FileText("DrReader.log").substr(logBefore.size());
        EXPECT_NE(log.find("recorded block of 65536 bytes, fixed size 262144"), std::string::npos) << log;
        size_t repositionings = 0;
        for (size_t at = log.find("Successfully positioned the media"); at != std::string::npos;
             at = log.find("Successfully positioned the media", at + 1))
            ++repositionings;
        EXPECT_EQ(repositionings, c.repositionings);
        ASSERT_NE(reader.m_MediaObject, nullptr);
        if (c.result == 0) {
            EXPECT_EQ(dmhost::Masked(restored), dmhost::Masked(records));
            EXPECT_EQ(reader.m_MediaObject->GetVolBlockSize(), kFilerBlockKB * 1024);
            EXPECT_NE(log.find("nMarkMediaAsNasToChMoved registry key is set to [true]"), std::string::npos);
        } else {
            EXPECT_TRUE(restored.empty());
            EXPECT_EQ(reader.m_MediaObject->GetVolBlockSize(), 262144);
            // The media's error is in the log; the restore fails as a chunk that cannot be read.
            EXPECT_EQ(reader.m_iErrorCode, DmErr::kChunkRead);
            EXPECT_NE(log.find("Failed to read chunk header ChunkId="), std::string::npos);
        }
        reader.Destroy(nullptr);
    }
}

// A disk chunk keeps the block it was written with: a read failing in the middle of it, with
// media error 5 on a host that reads filers' media as with any other error, is positioned
// again at the volume's block and the rest comes back exactly. (At 64 KiB the chunk would no
// longer match its size and be reported as bad data.)
TEST_F(NasMovedVolumeTest, AMidChunkReadFailingOnADiskKeepsItsBlockAndIsReadAgain) {
    constexpr int kAf = 62;
    AddArchiveFile(kAf);
    std::vector<std::vector<char>> records;
    unsigned seed = 1;
    for (int i = 0; i < 12; ++i) records.push_back(dmhost::Record(PL_DATA, 0, 50000u + static_cast<unsigned>(i), seed++));
    {
        dmhost::HostMover dm;
        _JobContext ctx;
        ASSERT_EQ(dmhost::Start(dm, 710, kAf, ctx), 0) << dm.m_szErrorString;
        for (auto& r : records) ASSERT_EQ(dmhost::WriteOne(dm, kAf, r, &ctx), 0) << dm.m_szErrorString;
        ASSERT_EQ(hostkit::Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    }
    struct Case {
        char const* name;
        unsigned long moved;
        int64_t error;
    } const cases[] = {{"moved, error 5", 1, 5}, {"not marked as moved, error 5", 0, 5},
                       {"moved, another error", 1, MMErr::kIoError}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber("nMarkMediaAsNasToChMoved", c.moved);
        RetryingReader reader;
        ASSERT_EQ(reader.Init(dmhost::ReadParams(810), nullptr), 0) << reader.m_szErrorString;
        reader.m_iMaxReadRetry = 3;
        ASSERT_EQ(reader.Open(dmhost::OpenParams(kAf)), 0) << reader.m_szErrorString;
        std::vector<std::vector<char>> restored(1, std::vector<char>(kMaxTagRecordBytes));
        ASSERT_EQ(reader.ReadOneTagHeaderAndData(restored[0].data()), static_cast<int>(records[0].size()));
        restored[0].resize(records[0].size());
        std::string const logBefore = zqtest::FileText("DrReader.log");
        // The next refill of the read buffer, once.
        zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyMM, c.error);
        EXPECT_EQ(dmhost::RestoreAll(reader, restored), 0) << reader.m_szErrorString;
        zqcontrol::Faults::Clear();
        std::string const log = zqtest::FileText("DrReader.log").substr(logBefore.size());
        EXPECT_NE(log.find("Successfully positioned the media"), std::string::npos);
        EXPECT_EQ(dmhost::Masked(restored), dmhost::Masked(records));
        EXPECT_FALSE(reader.isDataBadOnMedia());
        ASSERT_NE(reader.m_MediaObject, nullptr);
        EXPECT_EQ(reader.m_MediaObject->GetVolBlockSize(), kDiskBlockKB * 1024);
        reader.Destroy(nullptr);
    }
}

}  // namespace
