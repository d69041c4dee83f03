// DataMoverBaseRead, whole restores through the harness: archive files backed up by a
// writer mover and read back by a reader mover, across chunks and volumes, with seeks,
// damaged chunks and the index-free reader.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <iostream>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/host/DmHost.h"
#include "tests/support/FileBytes.h"

using namespace dmhost;
using zqcontrol::Recorder;

namespace {

// Byte offsets of the archive file's records, each record's first byte.
std::vector<int64_t> Offsets(std::vector<std::vector<char>> const& records) {
    std::vector<int64_t> out;
    int64_t at = 0;
    for (auto const& r : records) {
        out.push_back(at);
        at += static_cast<int64_t>(r.size());
    }
    return out;
}

void Patch(std::string const& path, long at, std::string const& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void FlipBit(std::string const& path, long at, unsigned char mask) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ mask);
    f.seekp(at);
    f.write(&c, 1);
}

// A disk that notes where the mover asks it to seek.
inline std::vector<long long> g_seekOffsets;

class SeekNotingDisk : public RealMagneticFS {
public:
    SeekNotingDisk(_JobContext* ctx, CFSInitParams& params) : RealMagneticFS(ctx, params, 0) {}
    int SetSeekOffset(long long offset) override {
        g_seekOffsets.push_back(offset);
        return RealMagneticFS::SetSeekOffset(offset);
    }
};

class SeekNotingMover : public HostMover {
public:
    int CreateMediaObjectSpecific(int) override {
        CFSInitParams params;
        params.iType = 0;
        m_MediaObject = new SeekNotingDisk(&m_jobContext, params);
        return 0;
    }
};

// A tape-like disk: every read meets a file mark, and the chunk is found again by its
// trailer up to ten times.
inline int g_locateCalls = 0;

class FileMarkDisk : public RealMagneticFS {
public:
    FileMarkDisk(_JobContext* ctx, CFSInitParams& params) : RealMagneticFS(ctx, params, 0) {}
    long ReadFromMedia(char*, long) override {
        MediaFSSetLastError(MMErr::kFileMark);
        return -1;
    }
    int LocateChunk(long long) override { return ++g_locateCalls <= 10 ? 0 : 1; }
};

class FileMarkMover : public HostMover {
public:
    int CreateMediaObjectSpecific(int) override {
        CFSInitParams params;
        params.iType = 0;
        m_MediaObject = new FileMarkDisk(&m_jobContext, params);
        return 0;
    }
};

class DomainMover : public HostMover {
public:
    using DataMoverBaseTapeCat::m_iMaxReadRetry;
    using DataMoverBaseTapeCat::m_iMediaAMId;
};

}  // namespace

class RestoreStreamTest : public DmHostTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            std::ifstream in("DrReader.log");
            std::cerr << in.rdbuf();
        }
        zqcontrol::Faults::Clear();
        DmHostTest::TearDown();
    }

    // Backs the records up as one job's archive file; they hold the writer's header edits
    // afterwards, which is what the chunk keeps.
    void Backup(DataMoverBaseTapeCat& dm, int afId, std::vector<std::vector<char>>& records, bool crc = false) {
        AddArchiveFile(afId);
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 1000 + afId, afId, ctx), 0);
        if (crc) static_cast<HostMover&>(dm).m_bCrcOnMedia = true;
        for (auto& r : records) ASSERT_EQ(WriteOne(dm, afId, r, &ctx), 0);
        ASSERT_EQ(Finish(dm, afId, &ctx), 0);
    }

    void Backup(int afId, std::vector<std::vector<char>>& records, bool crc = false) {
        HostMover dm;
        Backup(dm, afId, records, crc);
    }

    static void StartRestore(HostMover& dm, int afId, bool crc = false) {
        ASSERT_EQ(dm.Init(ReadParams(2000 + afId), nullptr), 0);
        dm.m_bCrcOnMedia = crc;
        ASSERT_EQ(dm.Open(OpenParams(afId)), 0);
    }

    static std::vector<std::vector<char>> Records(int afId, std::vector<size_t> const& dataBytes) {
        std::vector<std::vector<char>> out;
        unsigned seed = 1;
        for (size_t n : dataBytes) out.push_back(Record(2, static_cast<uint32_t>(afId), n, seed++));
        return out;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
};

// Records of every size, over several chunks: each comes back as written, its header
// naming the chunk it came from, and a Read after the last gives 0 bytes.
TEST_F(RestoreStreamTest, AnArchiveFileOverSeveralChunksComesBackAsWritten) {
    SetCargohostNumber("DMMBCHUNKSIZE", 1);
    std::vector<size_t> sizes{0, 1, 65440, 100, 4000};
    for (int i = 0; i < 40; ++i) sizes.push_back(60000 + static_cast<size_t>(i));
    auto records = Records(31, sizes);
    Backup(31, records);
    ASSERT_GE(CommittedParts().size(), 3u);

    HostMover dm;
    StartRestore(dm, 31);
    std::vector<std::vector<char>> restored;
    ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(records));
    std::set<int64_t> chunks;
    for (auto& r : restored) {
        _PIPE_LINE_TAG_HEADER const* h = Header(r);
        EXPECT_NE(zqbe::FromBE(h->flags) & TAG_FLAG_CHUNKID_VALID, 0u);
        EXPECT_EQ(zqbe::FromBE(h->flags) & TAG_FLAG_CRC_PRESENT, 0u);
        EXPECT_EQ(h->next_hdr_offset, 0u);
        chunks.insert(static_cast<int64_t>(zqbe::FromBE(h->chunk_id)));
    }
    std::set<int64_t> committed;
    for (auto const& p : CommittedParts()) committed.insert(p.chunkId);
    EXPECT_EQ(chunks, committed);

    std::vector<char> buffer(kMaxTagRecordBytes);
    DMReadParams rp;
    rp.readTagHeader = true;
    EXPECT_EQ(dm.Read(buffer.data(), rp, true), 0);
    EXPECT_EQ(rp.physicalBytesRead, 0);
    EXPECT_EQ(rp.logicalBytesRead, 0);
}

// Two archive files multiplexed into one chunk: each restore returns only its own records,
// and one mover restores both in turn. The chunk's read count grows by every byte passed
// over as well, records of the other archive file included.
TEST_F(RestoreStreamTest, MultiplexedArchiveFilesComeBackApart) {
    AddArchiveFile(41);
    AddArchiveFile(42);
    std::vector<std::vector<char>> a, b;
    {
        HostMover dm;
        _JobContext ca, cb;
        ASSERT_EQ(Start(dm, 701, 41, ca), 0);
        ASSERT_EQ(Start(dm, 702, 42, cb), 0);
        for (unsigned i = 0; i < 12; ++i) {
            a.push_back(Record(2, 41, 3000 + i, i));
            ASSERT_EQ(WriteOne(dm, 41, a.back(), &ca), 0);
            b.push_back(Record(2, 0, 5000 + i, 100 + i));
            ASSERT_EQ(WriteOne(dm, 42, b.back(), &cb), 0);
        }
        ASSERT_EQ(Finish(dm, 41, &ca), 0);
        ASSERT_EQ(Finish(dm, 42, &cb), 0);
    }
    ASSERT_EQ(CommittedParts().size(), 2u);
    EXPECT_EQ(CommittedParts()[0].chunkId, CommittedParts()[1].chunkId);

    HostMover dm;
    ASSERT_EQ(dm.Init(ReadParams(801), nullptr), 0);
    for (auto* expected : {&a, &b}) {
        int const af = expected == &a ? 41 : 42;
        SCOPED_TRACE(af);
        auto const& other = expected == &a ? b : a;
        ASSERT_EQ(dm.Open(OpenParams(af)), 0);
        std::vector<std::vector<char>> restored;
        std::vector<char> buffer(kMaxTagRecordBytes);
        int64_t counted = 0;
        for (size_t k = 0; k < expected->size(); ++k) {
            DMReadParams rp;
            rp.readTagHeader = true;
            ASSERT_EQ(dm.Read(buffer.data(), rp, true), 0) << dm.m_szErrorString;
            restored.emplace_back(buffer.begin(), buffer.begin() + rp.physicalBytesRead);
            int64_t const now = dm.m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
            // a's records come first in each pair: a's k-th record follows b's (k-1)-th.
            size_t const passed = af == 41 ? (k ? other[k - 1].size() : 0) : other[k].size();
            if (k) {
                EXPECT_EQ(now - counted, static_cast<int64_t>(passed + (*expected)[k].size())) << k;
            }
            counted = now;
        }
        EXPECT_EQ(dm.IsEndOfChunkReached(), af == 42);
        ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
        EXPECT_EQ(Masked(restored), Masked(*expected));
        ASSERT_EQ(dm.Close(af, nullptr), 0);
    }
}

// The records of the other archive file in a multiplexed chunk are dropped unread, unless
// the mover has that archive file open too: with CRCs on, those are checked as they pass, so
// damage there fails the restore as it would when restoring that archive file itself.
TEST_F(RestoreStreamTest, AnotherArchiveFilesRecordsAreCheckedOnlyWhenItIsOpen) {
    AddArchiveFile(43);
    AddArchiveFile(44);
    std::vector<std::vector<char>> mine;
    long damaged = -1;  // offset of the data of the other archive file's second record
    {
        HostMover dm;
        _JobContext ca, cb;
        ASSERT_EQ(Start(dm, 703, 43, ca), 0);
        ASSERT_EQ(Start(dm, 704, 44, cb), 0);
        dm.m_bCrcOnMedia = true;
        long at = kHeaderBytes;
        for (unsigned i = 0; i < 4; ++i) {
            auto other = Record(2, 43, 3000 + i, i);
            if (i == 1) damaged = at + kTagBytes;
            at += static_cast<long>(other.size());
            ASSERT_EQ(WriteOne(dm, 43, other, &ca), 0);
            mine.push_back(Record(2, 44, 2000 + i, 50 + i));
            at += static_cast<long>(mine.back().size());
            ASSERT_EQ(WriteOne(dm, 44, mine.back(), &cb), 0);
        }
        ASSERT_EQ(Finish(dm, 43, &ca), 0);
        ASSERT_EQ(Finish(dm, 44, &cb), 0);
    }
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(parts[0].chunkId, parts[1].chunkId);
    Patch(ChunkPath(kVolume, parts[0].chunkId), damaged + 10, "\x5a");

    for (bool otherOpen : {false, true}) {
        SCOPED_TRACE(otherOpen ? "other archive file open" : "only this archive file open");
        HostMover dm;
        ASSERT_EQ(dm.Init(ReadParams(803), nullptr), 0);
        dm.m_bCrcOnMedia = true;
        if (otherOpen) {
            ASSERT_EQ(dm.Open(OpenParams(43)), 0);
        }
        ASSERT_EQ(dm.Open(OpenParams(44)), 0);
        std::vector<std::vector<char>> restored;
        if (!otherOpen) {
            ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
            EXPECT_EQ(Masked(restored), Masked(mine));
        } else {
            EXPECT_EQ(RestoreAll(dm, restored), -1);
            EXPECT_EQ(dm.m_iErrorCode, DmErr::kDataCrcMismatch) << dm.m_szErrorString;
            EXPECT_EQ(Masked(restored), Masked(std::vector<std::vector<char>>(mine.begin(), mine.begin() + 1)));
        }
    }
}

// Damage in a record of the other archive file of a multiplexed chunk fails the restore
// there, though that record is only passed over: the records before it come back, no byte
// after it. The read buffer is large enough to hold the bytes a damaged length claims, and
// the failure names that length.
TEST_F(RestoreStreamTest, DamageInAnotherArchiveFilesRecordFailsTheRestoreThere) {
    SetCargohostNumber("dwReadBufferKB", 1024);
    struct Case {
        char const* name;
        long offset;  // into the damaged record's header
        std::string bytes;
        char const* error;
    };
    uint32_t const claim = zqbe::ToBE(uint32_t{70000});
    Case const cases[] = {
        {"garbage header", 0, "GARBAGE!GARBAGE!", "No record header in chunk 1 where the next record belongs"},
        {"header claiming 70,000 bytes", 0x24, std::string(reinterpret_cast<char const*>(&claim), 4),
         "claims a record of 70096 bytes"},
    };
    int af = 44;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int const other = ++af, own = ++af;
        AddArchiveFile(other);
        AddArchiveFile(own);
        std::vector<std::vector<char>> mine;
        long damaged = -1;  // the other archive file's third record
        {
            HostMover dm;
            _JobContext co, cm;
            ASSERT_EQ(Start(dm, 710 + other, other, co), 0);
            ASSERT_EQ(Start(dm, 710 + own, own, cm), 0);
            long at = kHeaderBytes;
            // Over 1 MiB in all, so that the first refill fills the read buffer.
            for (unsigned i = 0; i < 30; ++i) {
                auto record = Record(2, static_cast<uint32_t>(other), 20000 + i, i);
                if (i == 2) damaged = at;
                at += static_cast<long>(record.size());
                ASSERT_EQ(WriteOne(dm, other, record, &co), 0);
                mine.push_back(Record(2, static_cast<uint32_t>(own), 21000 + i, 50 + i));
                at += static_cast<long>(mine.back().size());
                ASSERT_EQ(WriteOne(dm, own, mine.back(), &cm), 0);
            }
            ASSERT_EQ(Finish(dm, other, &co), 0);
            ASSERT_EQ(Finish(dm, own, &cm), 0);
        }
        auto const parts = CommittedParts();
        ASSERT_GE(parts.size(), 2u);
        ASSERT_EQ(parts[parts.size() - 2].chunkId, parts.back().chunkId);
        Patch(ChunkPath(kVolume, parts.back().chunkId), damaged + c.offset, c.bytes);

        HostMover dm;
        StartRestore(dm, own);
        std::vector<std::vector<char>> restored;
        EXPECT_EQ(RestoreAll(dm, restored), -1);
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kTagHeaderConvert) << dm.m_szErrorString;
        EXPECT_NE(std::string(dm.m_szErrorString).find(c.error), std::string::npos) << dm.m_szErrorString;
        EXPECT_EQ(Masked(restored), Masked(std::vector<std::vector<char>>(mine.begin(), mine.begin() + 2)));
        EXPECT_TRUE(dm.isDataBadOnMedia());
    }
}

// A read that fails while another archive file's record is passed over is handled as any
// failed media read: with read retries the restore comes back whole, without them it fails
// with that read's error, never with the damage that skipping on past it would meet.
TEST_F(RestoreStreamTest, AReadFailureWhilePassingOverAnotherArchiveFilesRecordIsHandled) {
    int const other = 61, own = 62;
    AddArchiveFile(other);
    AddArchiveFile(own);
    std::vector<std::vector<char>> mine;
    {
        HostMover dm;
        _JobContext co, cm;
        ASSERT_EQ(Start(dm, 760, other, co), 0);
        ASSERT_EQ(Start(dm, 761, own, cm), 0);
        for (unsigned i = 0; i < 4; ++i) {
            auto record = Record(2, static_cast<uint32_t>(other), 20000, i);
            ASSERT_EQ(WriteOne(dm, other, record, &co), 0);
            mine.push_back(Record(2, static_cast<uint32_t>(own), 100, 10 + i));
            ASSERT_EQ(WriteOne(dm, own, mine.back(), &cm), 0);
        }
        ASSERT_EQ(Finish(dm, other, &co), 0);
        ASSERT_EQ(Finish(dm, own, &cm), 0);
    }
    // The other archive file's second record runs over the end of the first block.
    long const second = kHeaderBytes + static_cast<long>(kTagBytes + 20000 + mine[0].size());
    ASSERT_LT(second, kBlockKB * 1024);
    ASSERT_GT(second + static_cast<long>(kTagBytes) + 20000, kBlockKB * 1024);

    for (int retries : {0, 3}) {
        SCOPED_TRACE(retries);
        DomainMover dm;
        StartRestore(dm, own);
        dm.m_iMaxReadRetry = retries;
        std::vector<std::vector<char>> restored(1, std::vector<char>(kMaxTagRecordBytes));
        ASSERT_EQ(dm.ReadOneTagHeaderAndData(restored[0].data()), static_cast<int>(mine[0].size()));
        restored[0].resize(mine[0].size());
        // The refill of the read buffer, halfway through that record.
        zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO, 1);
        int const result = RestoreAll(dm, restored);
        zqcontrol::Faults::Clear();
        if (retries == 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(dm.m_iErrorCode, MMErr::kIoError) << dm.m_szErrorString;
            EXPECT_FALSE(dm.isDataBadOnMedia());
            EXPECT_EQ(restored.size(), 1u);
        } else {
            ASSERT_EQ(result, 0) << dm.m_szErrorString;
            EXPECT_EQ(Masked(restored), Masked(mine));
        }
    }
}

// An archive file that spanned to the spare volume: the restore follows it there.
TEST_F(RestoreStreamTest, ARestoreFollowsTheArchiveFileToTheNextVolume) {
    g_firstVolumeNearlyFull = false;
    AddArchiveFile(71);
    std::vector<std::vector<char>> records;
    {
        NearlyFullMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 901, 71, ctx), 0);
        records.push_back(Record(2, 71, 5000, 1));
        ASSERT_EQ(WriteOne(dm, 71, records.back(), &ctx), 0);
        g_firstVolumeNearlyFull = true;
        records.push_back(Record(2, 71, 6000, 2));
        ASSERT_EQ(WriteOne(dm, 71, records.back(), &ctx), 0);
        records.push_back(Record(2, 71, 7000, 3));
        ASSERT_EQ(WriteOne(dm, 71, records.back(), &ctx), 0);
        ASSERT_EQ(Finish(dm, 71, &ctx), 0);
        g_firstVolumeNearlyFull = false;
    }
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(parts[0].volumeId, kVolume);
    ASSERT_EQ(parts[1].volumeId, kSpareVolume);

    HostMover dm;
    StartRestore(dm, 71);
    std::vector<std::vector<char>> restored;
    ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(records));
    EXPECT_EQ(dm.m_iVolumeId, kSpareVolume);
}

// Ten records of 7,000 bytes on 64 KiB blocks.
class SeekTest : public RestoreStreamTest {
protected:
    int BlockKB() const override { return 64; }
    void SetUp() override {
        RestoreStreamTest::SetUp();
        records = Records(51, std::vector<size_t>(20, 7000 - kTagBytes));
        Backup(51, records);
        g_seekOffsets.clear();
    }
    std::vector<std::vector<char>> records;
};

// A physical seek lands on a record boundary: directly (the media seeks to the block
// boundary 65,536 and 5,488 bytes are read and dropped), or by reading records forward.
TEST_F(SeekTest, APhysicalSeekPositionsAtTheRecordThere) {
    struct Case {
        char const* name;
        bool direct;
        long long offset;
        int result;
        std::vector<long long> mediaSeeks;
        size_t next;  // record the next Read returns
    };
    Case const cases[] = {
        {"direct seek", true, 70000, 0, {65536}, 10},
        {"within the first block reads forward", true, 21000, 0, {}, 3},
        {"read forward", false, 70000, 0, {}, 10},
        {"start of the chunk", true, 0, 0, {}, 0},
        {"not a record boundary", false, 70001, -1, {}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber("DMEnableDirectSeek", c.direct ? 1 : 0);
        g_seekOffsets.clear();
        SeekNotingMover dm;
        StartRestore(dm, 51);
        ASSERT_EQ(dm.Seek(c.offset, false), c.result) << dm.m_szErrorString;
        EXPECT_EQ(g_seekOffsets, c.mediaSeeks);
        if (c.result != 0) {
            EXPECT_EQ(dm.m_iErrorCode, DmErr::kSeekFailed);
            continue;
        }
        EXPECT_EQ(dm.GetCurrentArchiveFileOffset(false), c.offset);
        std::vector<std::vector<char>> rest;
        ASSERT_EQ(RestoreAll(dm, rest), 0) << dm.m_szErrorString;
        EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + static_cast<long>(c.next),
                                                                      records.end())));
    }
}

// A logical seek into a record's data: the next Read returns that whole record, the seek
// tells how many of its data bytes lie before the offset, and the replayed header counts
// once in the archive file's position.
TEST_F(SeekTest, ALogicalSeekIntoARecordReturnsTheWholeRecord) {
    int64_t const data = 7000 - kTagBytes;
    HostMover dm;
    StartRestore(dm, 51);
    ASSERT_EQ(dm.Seek(3 * data + 100, true), 0) << dm.m_szErrorString;
    EXPECT_EQ(dm.m_iSeekDiscardCount, 100);
    std::vector<std::vector<char>> rest;
    ASSERT_EQ(RestoreAll(dm, rest), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + 3, records.end())));

    HostMover again;
    StartRestore(again, 51);
    ASSERT_EQ(again.Seek(3 * data + 100, true), 0);
    std::vector<char> buffer(kMaxTagRecordBytes);
    EXPECT_EQ(again.ReadOneTagHeaderAndData(buffer.data()), 7000);
    EXPECT_EQ(again.GetCurrentArchiveFileOffset(false), 4 * 7000);
    EXPECT_EQ(again.GetCurrentArchiveFileOffset(true), 4 * data);
}

// After a logical seek the read buffer holds the replayed record's data, not a header. Data
// that opens with what looks like another archive file's record (a backup of a backup
// stream) comes back whole, and the records after it too.
TEST_F(SeekTest, AfterALogicalSeekDataShapedLikeARecordIsNotPassedOver) {
    std::vector<char> const inner = Record(2, 52, 100, 9);
    std::vector<char> data(7000 - kTagBytes);
    std::memcpy(data.data(), inner.data(), inner.size());
    std::vector<std::vector<char>> nested = Records(53, std::vector<size_t>(6, 7000 - kTagBytes));
    nested[3] = Record(2, 53, data, 4);
    Backup(53, nested);

    HostMover dm;
    StartRestore(dm, 53);
    ASSERT_EQ(dm.Seek(3 * static_cast<int64_t>(data.size()) + 10, true), 0) << dm.m_szErrorString;
    std::vector<std::vector<char>> rest;
    ASSERT_EQ(RestoreAll(dm, rest), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(nested.begin() + 3, nested.end())));
}

// Seeks back and forth in one chunk ask the archive manager for it once, unless the
// chunk response cache is off.
TEST_F(SeekTest, RepeatedSeeksInOneChunkAskForItOnce) {
    for (bool cacheOff : {false, true}) {
        SCOPED_TRACE(cacheOff ? "cache off" : "cache on");
        SetCargohostNumber("DISABLE_CHUNK_RESP_CACHE", cacheOff ? 1 : 0);
        Recorder::Clear();
        HostMover dm;
        StartRestore(dm, 51);
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (long long offset : {70000LL, 7000LL, 35000LL, 14000LL}) {
            ASSERT_EQ(dm.Seek(offset, false), 0) << dm.m_szErrorString;
            ASSERT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), 7000);
            EXPECT_EQ(Masked(std::vector<char>(buffer.begin(), buffer.begin() + 7000)),
                      Masked(records[static_cast<size_t>(offset / 7000)]));
        }
        EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetChunk), cacheOff ? 3u : 1u);
    }
}

// The bytes a direct seek skips count as read from the chunk: a failed read after it is
// repositioned where the reading stood, and every record after the seek comes back once.
TEST_F(SeekTest, AFailedReadAfterADirectSeekIsRepositionedWhereTheReadingStood) {
    DomainMover dm;
    StartRestore(dm, 51);
    dm.m_iMaxReadRetry = 3;
    std::string const logBefore = Log();
    ASSERT_EQ(dm.Seek(70000, false), 0) << dm.m_szErrorString;
    ASSERT_NE(Log().substr(logBefore.size()).find("Absolute seek was successful"), std::string::npos);
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO, 1);
    std::vector<std::vector<char>> rest;
    ASSERT_EQ(RestoreAll(dm, rest), 0) << dm.m_szErrorString;
    zqcontrol::Faults::Clear();
    EXPECT_NE(Log().substr(logBefore.size()).find("Successfully positioned the media"), std::string::npos);
    EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + 10, records.end())));
}

// A direct physical seek passes records unread, so it cannot know the logical offset: it
// says so (-1) rather than guess, and a logical seek after it finds its record from the
// chunk's start, with the right count of bytes to discard.
TEST_F(SeekTest, ALogicalSeekAfterADirectPhysicalSeekFindsItsRecord) {
    int64_t const data = 7000 - kTagBytes;
    HostMover dm;
    StartRestore(dm, 51);
    ASSERT_EQ(dm.Seek(70000, false), 0) << dm.m_szErrorString;
    EXPECT_EQ(dm.GetCurrentArchiveFileOffset(false), 70000);
    EXPECT_EQ(dm.GetCurrentArchiveFileOffset(true), -1);
    ASSERT_EQ(dm.Seek(12 * data + 100, true), 0) << dm.m_szErrorString;
    EXPECT_EQ(dm.m_iSeekDiscardCount, 100);
    EXPECT_EQ(dm.GetCurrentArchiveFileOffset(true), 12 * data);
    std::vector<std::vector<char>> rest;
    ASSERT_EQ(RestoreAll(dm, rest), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + 12, records.end())));
}

// A seek, or opening the archive file again, sets where the record check stands: the
// records after it come back as written whatever was read before, and two records swapped
// further on still fail the restore where they lie.
TEST_F(SeekTest, ASeekPositionsTheRecordCheck) {
    int64_t const data = 7000 - kTagBytes;
    struct Case {
        char const* name;
        size_t readFirst;  // records read before the repositioning
        bool direct;
        std::function<int(HostMover&)> reposition;
        size_t next;  // record the next Read returns
    };
    Case const cases[] = {
        {"direct seek", 1, true, [](HostMover& dm) { return dm.Seek(70000, false); }, 10},
        {"seek reading forward", 1, false, [](HostMover& dm) { return dm.Seek(70000, false); }, 10},
        {"logical seek into a record", 1, false, [&](HostMover& dm) { return dm.Seek(10 * data + 100, true); }, 10},
        {"back to the chunk's start", 3, true, [](HostMover& dm) { return dm.Seek(0, false); }, 0},
        {"opened again", 3, true, [](HostMover& dm) { return dm.Open(OpenParams(51)); }, 0},
    };
    auto run = [&](Case const& c, bool swapped) {
        SCOPED_TRACE(std::string(c.name) + (swapped ? ", records 15 and 16 swapped" : ""));
        SetCargohostNumber("DMEnableDirectSeek", c.direct ? 1 : 0);
        HostMover dm;
        StartRestore(dm, 51);
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (size_t i = 0; i < c.readFirst; ++i) ASSERT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), 7000);
        ASSERT_EQ(c.reposition(dm), 0) << dm.m_szErrorString;
        std::vector<std::vector<char>> rest;
        size_t const end = swapped ? 14 : records.size();
        EXPECT_EQ(RestoreAll(dm, rest), swapped ? -1 : 0) << dm.m_szErrorString;
        EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + static_cast<long>(c.next),
                                                                      records.begin() + static_cast<long>(end))));
        if (swapped) {
            EXPECT_EQ(dm.m_iErrorCode, DmErr::kTagHeaderConvert);
            EXPECT_NE(std::string(dm.m_szErrorString).find("Record 16 of archive file 51 comes where record 15 "
                                                           "belongs"),
                      std::string::npos)
                << dm.m_szErrorString;
        }
    };
    for (Case const& c : cases) run(c, false);
    std::string const chunk = ChunkPath(kVolume, CommittedParts().front().chunkId);
    std::string const bytes = zqtest::FileText(chunk);
    Patch(chunk, kHeaderBytes + 14 * 7000, bytes.substr(kHeaderBytes + 15 * 7000, 7000));
    Patch(chunk, kHeaderBytes + 15 * 7000, bytes.substr(kHeaderBytes + 14 * 7000, 7000));
    for (Case const& c : cases) run(c, true);
}

// A damaged chunk fails the restore with its error, marks the job's verification failed
// and hands out nothing wrong: the records before the damage come back as written and
// the mover refuses to read on.
TEST_F(RestoreStreamTest, ADamagedChunkFailsTheRestoreWithItsErrorAndNeverWrongData) {
    struct Case {
        char const* name;
        bool crc;
        int64_t code;
        // Damages the chunk file; the third record's header starts at `third`.
        void (*damage)(std::string const& path, long third);
        size_t good;  // records returned before the failure
    };
    Case const cases[] = {
        {"flipped data byte with CRC on", true, DmErr::kDataCrcMismatch,
         [](std::string const& p, long third) { Patch(p, third + kTagBytes + 10, "\x5a"); }, 2},
        {"header claiming 70,000 bytes", false, DmErr::kTagHeaderConvert,
         [](std::string const& p, long third) {
             uint32_t const size = zqbe::ToBE(uint32_t{70000});
             Patch(p, third + 0x24, std::string(reinterpret_cast<char const*>(&size), 4));
         },
         2},
        {"garbage header", false, DmErr::kTagHeaderConvert,
         [](std::string const& p, long third) { Patch(p, third, "GARBAGE!GARBAGE!"); }, 2},
        {"flipped bit in the header's archive-file id", false, DmErr::kTagHeaderConvert,
         [](std::string const& p, long third) { FlipBit(p, third + 0x2c + 2, 0x01); }, 2},
        {"garbage chunk header", false, DmErr::kChunkRead,
         [](std::string const& p, long) { Patch(p, 0, "CHUNK_HEADER_VERSION 9"); }, 0},
        {"truncated chunk file", false, MMErr::kChunkSizeMismatch,
         [](std::string const& p, long third) { std::filesystem::resize_file(p, static_cast<uintmax_t>(third + 50)); },
         0},
    };
    int af = 60;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++af;
        auto records = Records(af, {2000, 3000, 4000, 5000});
        Backup(af, records, c.crc);
        auto const parts = CommittedParts();
        ASSERT_FALSE(parts.empty());
        c.damage(ChunkPath(kVolume, parts.back().chunkId),
                 kHeaderBytes + static_cast<long>(records[0].size() + records[1].size()));
        std::string const logBefore = Log();

        HostMover dm;
        StartRestore(dm, af, c.crc);
        std::vector<std::vector<char>> restored;
        EXPECT_EQ(RestoreAll(dm, restored), -1);
        EXPECT_EQ(dm.m_iErrorCode, c.code) << dm.m_szErrorString;
        EXPECT_EQ(Masked(restored),
                  Masked(std::vector<std::vector<char>>(records.begin(), records.begin() + static_cast<long>(c.good))));
        EXPECT_NE(Log().substr(logBefore.size()).find("Marked Job as verification Failed."), std::string::npos);
        EXPECT_TRUE(dm.isDataBadOnMedia());
        std::vector<char> buffer(kMaxTagRecordBytes);
        DMReadParams rp;
        rp.readTagHeader = true;
        EXPECT_EQ(dm.Read(buffer.data(), rp, true), -1);
        // Close clears the failure; the mover opens the archive file again.
        EXPECT_EQ(dm.Close(af, nullptr), 0);
        EXPECT_EQ(dm.Open(OpenParams(af)), 0);
    }
}

// A chunk whose media runs dry before the archive file's recorded size is a failure, not
// the end of the archive file.
TEST_F(RestoreStreamTest, AChunkEndingBeforeTheRecordedSizeFailsTheRestore) {
    // Records that fill the first block exactly, then more.
    int const firstBlock = kBlockKB * 1024 - kHeaderBytes;
    auto records = Records(91, {static_cast<size_t>(firstBlock / 2 - kTagBytes),
                                static_cast<size_t>(firstBlock / 2 - kTagBytes), 3000, 3000});
    Backup(91, records);

    HostMover dm;
    StartRestore(dm, 91);
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (int i = 0; i < 2; ++i) ASSERT_GT(dm.ReadOneTagHeaderAndData(buffer.data()), 0) << dm.m_szErrorString;
    zqcontrol::Faults::ShortIo(zqcontrol::fs::kOpRead, 0);
    EXPECT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), -1);
    EXPECT_EQ(dm.m_iErrorCode, DmErr::kChunkRead);
    EXPECT_NE(Log().find("Marked Job as verification Failed."), std::string::npos);
}

// An archive file of whole-size records: one in a chunk on the first volume, then, on the
// spare volume, a full chunk and a chunk of one record, as large as the first.
class ContinuityTest : public RestoreStreamTest {
protected:
    static constexpr int kAf = 81;
    static constexpr long kRecordBytes = static_cast<long>(kMaxTagRecordBytes);

    void SetUp() override {
        RestoreStreamTest::SetUp();
        SetCargohostNumber("DMMBCHUNKSIZE", 1);
        AddArchiveFile(kAf);
        g_firstVolumeNearlyFull = false;
        NearlyFullMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 1000 + kAf, kAf, ctx), 0);
        for (unsigned seq = 1; CommittedParts().size() < 2; ++seq) {
            records.push_back(Record(2, kAf, kMaxTagRecordBytes - kTagBytes, seq));
            ASSERT_EQ(WriteOne(dm, kAf, records.back(), &ctx), 0) << dm.m_szErrorString;
            g_firstVolumeNearlyFull = true;
        }
        ASSERT_EQ(Finish(dm, kAf, &ctx), 0);
        g_firstVolumeNearlyFull = false;
        parts = CommittedParts();
        ASSERT_EQ(parts.size(), 3u);
        ASSERT_EQ(parts[0].volumeId, kVolume);
        ASSERT_EQ(parts[1].volumeId, kSpareVolume);
        ASSERT_EQ(parts[2].volumeId, kSpareVolume);
        ASSERT_EQ(parts[2].physSize, kRecordBytes);
        perChunk = static_cast<size_t>(parts[1].physSize / kRecordBytes);
        ASSERT_EQ(records.size(), perChunk + 2);
    }

    std::string Chunk(size_t i) const { return ChunkPath(static_cast<int>(parts[i].volumeId), parts[i].chunkId); }
    static long At(size_t record) { return kHeaderBytes + static_cast<long>(record) * kRecordBytes; }
    static std::string RecordIn(std::string const& path, size_t record) {
        return zqtest::FileText(path).substr(static_cast<size_t>(At(record)), static_cast<size_t>(kRecordBytes));
    }

    std::vector<std::vector<char>> records;
    std::vector<CommittedPart> parts;
    size_t perChunk = 0;
};

// Each record handed out continues the one before it, in its number and its place in the
// archive file, across chunks and volumes: at the first that does not, the restore fails
// there with the place named, the job's verification marked failed, and nothing of that
// record or after it handed out. Records that carry no number (0) are held to their place.
TEST_F(ContinuityTest, ARecordThatDoesNotContinueTheOneBeforeFailsTheRestoreThere) {
    struct Case {
        char const* name;
        std::function<void()> damage;
        size_t good;  // records handed out before the failure
        int64_t code;
        std::string said;
        bool unnumbered = false;
    };
    Case const cases[] = {
        {"two records of one length swapped",
         [&] {
             std::string const second = RecordIn(Chunk(1), 1), third = RecordIn(Chunk(1), 2);
             Patch(Chunk(1), At(1), third);
             Patch(Chunk(1), At(2), second);
         },
         2, DmErr::kTagHeaderConvert, "Record 4 of archive file 81 comes where record 3 belongs, in chunk "},
        {"a record missing, the next one in its place", [&] { Patch(Chunk(1), At(1), RecordIn(Chunk(1), 2)); }, 2,
         DmErr::kTagHeaderConvert, "Record 4 of archive file 81 comes where record 3 belongs"},
        {"a chunk replaced by another chunk of the archive file",
         [&] { std::filesystem::copy_file(Chunk(0), Chunk(2), std::filesystem::copy_options::overwrite_existing); },
         1 + perChunk, DmErr::kTagHeaderConvert,
         "Record 1 of archive file 81 comes where record " + std::to_string(perChunk + 2) + " belongs, in chunk " +
             std::to_string(parts[2].chunkId) + " at offset " + std::to_string((1 + perChunk) * kRecordBytes) +
             " of the archive file"},
        {"the first record on the next volume replaced by the last on the first",
         [&] { Patch(Chunk(1), At(0), RecordIn(Chunk(0), 0)); }, 1, DmErr::kTagHeaderConvert,
         "Record 1 of archive file 81 comes where record 2 belongs, in chunk " + std::to_string(parts[1].chunkId)},
        {"the bytes where a record belongs no record header",
         [&] { Patch(Chunk(1), At(1), std::string(kTagHeaderSize, '\0')); }, 2, DmErr::kTagHeaderConvert,
         "No record header in chunk " + std::to_string(parts[1].chunkId) +
             " where the next record belongs, reading archive file 81 at offset " + std::to_string(2 * kRecordBytes)},
        {"a record running past the archive file's bytes in its chunk",
         [&] {
             centraldb::Connection db;
             ASSERT_FALSE(db.Exec("UPDATE chunk_afile SET phys_size = phys_size - 1 WHERE chunk_id = ?1",
                                  {parts[1].chunkId})
                              .IsError());
         },
         perChunk, DmErr::kTagHeaderConvert,
         "Record " + std::to_string(perChunk + 1) + " of archive file 81, 65536 bytes at offset " +
             std::to_string(perChunk * kRecordBytes) +
             " of the archive file, runs past the end of its bytes in chunk " + std::to_string(parts[1].chunkId)},
        {"unnumbered records, a chunk left out by the archive manager",
         [&] {
             for (size_t c = 0; c < parts.size(); ++c)
                 for (size_t r = 0; r < static_cast<size_t>(parts[c].physSize / kRecordBytes); ++r)
                     Patch(Chunk(c), At(r) + static_cast<long>(offsetof(_PIPE_LINE_TAG_HEADER, seq_no)),
                           std::string(sizeof(uint64_t), '\0'));
             centraldb::Connection db;
             ASSERT_FALSE(db.Exec("UPDATE chunk SET committed = 0 WHERE chunk_id = ?1", {parts[1].chunkId}).IsError());
         },
         1, DmErr::kChunkRead,
         "Chunk " + std::to_string(parts[2].chunkId) + " holds archive file 81 from offset " +
             std::to_string((1 + perChunk) * kRecordBytes) + ", where its reading stood at offset " +
             std::to_string(kRecordBytes),
         true},
    };
    std::vector<std::string> kept;
    for (size_t c = 0; c < parts.size(); ++c) kept.push_back(zqtest::FileText(Chunk(c)));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        std::string const logBefore = Log();
        HostMover dm;
        StartRestore(dm, kAf);
        std::vector<std::vector<char>> restored;
        EXPECT_EQ(RestoreAll(dm, restored), -1);
        EXPECT_EQ(dm.m_iErrorCode, c.code) << dm.m_szErrorString;
        EXPECT_NE(std::string(dm.m_szErrorString).find(c.said), std::string::npos) << dm.m_szErrorString;
        auto expected =
            Masked(std::vector<std::vector<char>>(records.begin(), records.begin() + static_cast<long>(c.good)));
        if (c.unnumbered)
            for (auto& r : expected) Header(r)->seq_no = 0;
        EXPECT_EQ(Masked(restored), expected);
        EXPECT_NE(Log().substr(logBefore.size()).find("Marked Job as verification Failed."), std::string::npos);
        EXPECT_TRUE(dm.isDataBadOnMedia());

        for (size_t i = 0; i < parts.size(); ++i) Patch(Chunk(i), 0, kept[i]);
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("UPDATE chunk SET committed = 1 WHERE chunk_id = ?1", {parts[1].chunkId}).IsError());
        for (CommittedPart const& p : parts)
            ASSERT_FALSE(db.Exec("UPDATE chunk_afile SET phys_size = ?2 WHERE chunk_id = ?1", {p.chunkId, p.physSize})
                             .IsError());
    }
    HostMover dm;
    StartRestore(dm, kAf);
    std::vector<std::vector<char>> restored;
    ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(records));
}

// Index-free restore of a chunk holding two archive files with one of them opened: its
// headers and data come in separate calls, each with the record's offset in its archive
// file; a header pushed back comes again, and its data after it from the media.
TEST_F(RestoreStreamTest, IndexFreeRestoreReturnsTheOpenedArchiveFilesRecords) {
    AddArchiveFile(43);
    AddArchiveFile(44);
    std::vector<std::vector<char>> a;
    {
        HostMover dm;
        _JobContext ca, cb;
        ASSERT_EQ(Start(dm, 703, 43, ca), 0);
        ASSERT_EQ(Start(dm, 704, 44, cb), 0);
        for (unsigned i = 0; i < 6; ++i) {
            a.push_back(Record(2, 43, 1000 + 100 * i, i));
            ASSERT_EQ(WriteOne(dm, 43, a.back(), &ca), 0);
            auto other = Record(2, 44, 2500, 50 + i);
            ASSERT_EQ(WriteOne(dm, 44, other, &cb), 0);
        }
        ASSERT_EQ(Finish(dm, 43, &ca), 0);
        ASSERT_EQ(Finish(dm, 44, &cb), 0);
    }
    auto const offsets = Offsets(a);

    HostMover dm;
    StartRestore(dm, 43);
    ASSERT_EQ(dm.Seek(0, false), 0) << dm.m_szErrorString;
    std::vector<char> buffer(kMaxTagRecordBytes);
    std::vector<std::vector<char>> restored;
    bool end = false;
    for (size_t i = 0;; ++i) {
        DMReadParams header;
        header.readTagHeader = true;
        header.physicalBytesToBeRead = kTagBytes;
        unsigned long long offset = 0;
        ASSERT_EQ(dm.ReadChunkForIndexFreeRestore(buffer.data(), header, end, offset), 0) << dm.m_szErrorString;
        if (end) break;
        ASSERT_LT(i, a.size());
        EXPECT_EQ(header.archFileId, 43);
        EXPECT_EQ(header.physicalBytesRead, kTagBytes);
        EXPECT_EQ(offset, static_cast<unsigned long long>(offsets[i]));
        if (i == 2) {
            std::vector<char> const first(buffer.begin(), buffer.begin() + kTagBytes);
            ASSERT_EQ(dm.UndoReadTagHeader(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer.data())), 0);
            std::fill(buffer.begin(), buffer.end(), 0);
            ASSERT_EQ(dm.ReadChunkForIndexFreeRestore(buffer.data(), header, end, offset), 0);
            EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + kTagBytes), first);
            EXPECT_EQ(offset, static_cast<unsigned long long>(offsets[i]));
            EXPECT_EQ(header.archFileId, 43);
        }
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = static_cast<int>(a[i].size()) - kTagBytes;
        ASSERT_EQ(dm.ReadChunkForIndexFreeRestore(buffer.data() + kTagBytes, data, end, offset), 0)
            << dm.m_szErrorString;
        EXPECT_EQ(data.physicalBytesRead, data.physicalBytesToBeRead);
        EXPECT_EQ(offset, static_cast<unsigned long long>(offsets[i]));
        restored.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(a[i].size()));
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(Masked(restored), Masked(a));
}

// A file mark where the chunk header should be: with nLOCATECHUNKFM set the chunk is looked
// for again, a bounded number of times; either way the open fails with 30032.
TEST_F(RestoreStreamTest, AFileMarkInPlaceOfTheChunkHeaderIsRelocatedABoundedNumberOfTimes) {
    auto records = Records(93, {1000});
    Backup(93, records);
    for (int locate : {0, 1}) {
        SCOPED_TRACE(locate);
        SetCargohostNumber("nLOCATECHUNKFM", static_cast<unsigned long>(locate));
        g_locateCalls = 0;
        FileMarkMover dm;
        StartRestore(dm, 93);
        std::vector<char> buffer(kMaxTagRecordBytes);
        EXPECT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), -1);
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kChunkRead);
        EXPECT_EQ(g_locateCalls, locate ? DataMoverBaseTapeCat::kMaxChunkRelocations : 0);
    }
}

// The media record of a chunk reply: its two numbers decide whether the next volume is
// reserved, and its attribute text, read within its 64 bytes, names the media's domain.
TEST_F(RestoreStreamTest, TheChunkRepliesMediaRecordSteersTheNextVolumeAndTheMediaDomain) {
    auto records = Records(95, {1000});
    Backup(95, records);
    struct Case {
        char const* name;
        int32_t flag, mode;
        std::string attributes;  // exactly the 64 bytes of the field when that long
        char const* following;   // the bytes after the field
        bool reserveNext;
        int domain;
    };
    std::string const cut = std::string(48, 'x') + ",MEDIAARDMESHID=";
    Case const cases[] = {
        {"flag 0", 0, 0, "", "", true, 0},
        {"mode 3", 1, 3, "", "", true, 0},
        {"mode 4 with a domain", 1, 4, "A=1,MEDIAARDMESHID=9,B=2", "", false, 9},
        {"a text that fills its field", 1, 7, cut, "77,", false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.attributes.size() <= sizeof(REL100MMMediaInfoForDM::szMediaAttributes), true);
        DomainMover dm;
        StartRestore(dm, 95);
        auto reply = std::make_unique<GetChunkRetDS_t>();
        uint64_t af = 95;
        GetChunkArgsDS_t args;
        args.pArchFileIds = &af;
        args.ullNumArchFileIds = 1;
        args.ullArdmeshId = kArdmesh;
        args.ullCopyId = kCopy;
        ASSERT_FALSE(ArchiveManagerDS().getChunk(args, *reply).IsError());
        reply->MediaInfo.iNextVolFlag = c.flag;
        reply->MediaInfo.iNextVolMode = c.mode;
        std::memset(reply->MediaInfo.szMediaAttributes, 0, sizeof reply->MediaInfo.szMediaAttributes);
        std::memcpy(reply->MediaInfo.szMediaAttributes, c.attributes.data(), c.attributes.size());
        std::memcpy(&reply->DriveInfo, c.following, std::strlen(c.following));
        ASSERT_TRUE(dm.AddToChunkResponseCache(&args, reply.get()));
        reply.release();
        Recorder::Clear();
        ASSERT_EQ(dm.Seek(0, false), 0) << dm.m_szErrorString;
        EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReserveNextVolume), c.reserveNext ? 1u : 0u);
        EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpZQMMreserveMountDoNotReserveNextVolume),
                  c.reserveNext ? 0u : 1u);
        EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetChunk), 0u);
        EXPECT_EQ(dm.m_iMediaAMId, c.domain);
        std::vector<std::vector<char>> restored;
        ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
        EXPECT_EQ(Masked(restored), Masked(records));
    }
}

// Byte counts a host passes are bounded by one record: larger ones are refused before
// anything is read.
TEST_F(RestoreStreamTest, HostByteCountsBeyondOneRecordAreRefused) {
    auto records = Records(97, {1000, 2000});
    Backup(97, records);
    HostMover dm;
    StartRestore(dm, 97);
    ASSERT_EQ(dm.Seek(0, false), 0);
    std::vector<char> buffer(2 * kMaxTagRecordBytes);
    for (int n : {-1, static_cast<int>(kMaxTagRecordBytes) + 1, 70000}) {
        SCOPED_TRACE(n);
        DMReadParams raw;
        raw.readTagHeader = false;
        raw.physicalBytesToBeRead = n;
        EXPECT_EQ(dm.Read(buffer.data(), raw, true), -1);
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = n;
        bool end = false;
        unsigned long long offset = 0;
        EXPECT_EQ(dm.ReadChunkForIndexFreeRestore(buffer.data(), data, end, offset), -1);
    }
    std::vector<std::vector<char>> restored;
    ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(records));
}

// A failed media read: with read retries the chunk is opened again, the bytes already read
// are skipped and the read is repeated, so a passing fault leaves the restore whole; a
// lasting one fails it with the media's error.
TEST_F(RestoreStreamTest, AFailedMediaReadIsRepositionedAndReadAgain) {
    auto records = Records(98, std::vector<size_t>(10, 10000));
    Backup(98, records);
    for (bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "lasting" : "passing");
        DomainMover dm;
        StartRestore(dm, 98);
        dm.m_iMaxReadRetry = 3;
        std::vector<char> buffer(kMaxTagRecordBytes);
        ASSERT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), static_cast<int>(records[0].size()));
        std::string const logBefore = Log();
        zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO, lasting ? 0 : 1);
        std::vector<std::vector<char>> rest;
        EXPECT_EQ(RestoreAll(dm, rest), lasting ? -1 : 0) << dm.m_szErrorString;
        zqcontrol::Faults::Clear();
        if (lasting) {
            EXPECT_EQ(dm.m_iErrorCode, MMErr::kIoError);
            ASSERT_LT(rest.size(), records.size() - 1);
            EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(
                                        records.begin() + 1, records.begin() + 1 + static_cast<long>(rest.size()))));
        } else {
            EXPECT_EQ(Masked(rest), Masked(std::vector<std::vector<char>>(records.begin() + 1, records.end())));
            EXPECT_NE(Log().substr(logBefore.size()).find("Successfully positioned the media"), std::string::npos);
        }
    }
}

// Open needs an initialised reader; Read and Seek need an opened archive file.
TEST_F(RestoreStreamTest, RestoreEntryPointsRefuseAMoverNotSetUpForThem) {
    {
        HostMover dm;
        EXPECT_EQ(dm.Open(OpenParams(11)), DmErr::kDmInvalidOperation);
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kRestoreCreate);
    }
    {
        AddArchiveFile(12);
        HostMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 1201, 12, ctx), 0);
        EXPECT_EQ(dm.Open(OpenParams(12)), DmErr::kDmInvalidOperation);
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kRestoreCreate);
    }
    {
        HostMover dm;
        ASSERT_EQ(dm.Init(ReadParams(1301), nullptr), 0);
        std::vector<char> buffer(kMaxTagRecordBytes);
        DMReadParams rp;
        rp.readTagHeader = true;
        EXPECT_EQ(dm.Read(buffer.data(), rp, true), -1);
        EXPECT_EQ(dm.m_iErrorCode, DmErr::kArchFileNotInMap);
        EXPECT_EQ(rp.physicalBytesRead, -1);
        EXPECT_EQ(dm.Seek(100, false), -1);
    }
}

// A version-2 chunk header naming a tag-header offset: the bytes before the first record are
// read and dropped, and counted in the archive file's position.
TEST_F(RestoreStreamTest, TheBytesBeforeTheFirstRecordOfAVersion2ChunkAreSkipped) {
    auto records = Records(33, {1000, 2000, 3000});
    Backup(33, records);
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 1u);
    int64_t const chunk = parts[0].chunkId;
    int64_t const skip = 100;

    std::string header = "CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 33 FileSeqNo 1 ChunkSeqNo 1 ChunkVol 7 "
                         "ChunkVolFM 0 TagHeaderOffset 100 CHUNK_HEADER_END 2";
    header.push_back('\0');
    header.resize(kHeaderBytes, ' ');
    std::vector<char> file(header.begin(), header.end());
    file.insert(file.end(), static_cast<size_t>(skip), 'j');
    for (auto const& r : records) file.insert(file.end(), r.begin(), r.end());
    size_t const block = static_cast<size_t>(kBlockKB) * 1024;
    file.resize((file.size() + block - 1) / block * block, '0');
    {
        std::ofstream out(ChunkPath(kVolume, chunk), std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    centraldb::Connection db;
    ASSERT_FALSE(db.Exec("UPDATE chunk SET header_version = 2, phys_size = phys_size + ?2 WHERE chunk_id = ?1",
                         {chunk, skip})
                     .IsError());
    ASSERT_FALSE(db.Exec("UPDATE chunk_afile SET phys_size = phys_size + ?2 WHERE chunk_id = ?1", {chunk, skip})
                     .IsError());

    HostMover dm;
    StartRestore(dm, 33);
    std::vector<char> buffer(kMaxTagRecordBytes);
    ASSERT_EQ(dm.ReadOneTagHeaderAndData(buffer.data()), static_cast<int>(records[0].size())) << dm.m_szErrorString;
    EXPECT_EQ(dm.GetCurrentArchiveFileOffset(false), skip + static_cast<int64_t>(records[0].size()));
    std::vector<std::vector<char>> restored{std::vector<char>(buffer.begin(), buffer.begin() + static_cast<long>(records[0].size()))};
    ASSERT_EQ(RestoreAll(dm, restored), 0) << dm.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(records));
}
