// DataMoverSingleInstancer index-free restore of a dedup chunk, and the zero-filled records that
// stand in for a damaged range of it up to the next file header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/AuxCopyCorruptedChunkInfo.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/control/FsControl.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

namespace fs = std::filesystem;

// ---- Index-free restore through the host's calls.

class ChunkOpeningSiMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverSingleInstancer::CloseChunkSpecific;
    using DataMoverSingleInstancer::OpenChunkSpecific;
};

// One record handed out by the index-free read, with the offset it came with.
struct Got {
    std::vector<char> record;
    unsigned long long offset;
};

class DedupCorruptTest : public DmHostTest {
protected:
    static constexpr int kAfId = 1;

    void SetUp() override {
        DmHostTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
    }
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        DmHostTest::TearDown();
    }

    // Three files, each a file header and its content (in deduplication units, or kept in
    // the chunk metadata file when dedup is off).
    std::vector<std::vector<char>> Backup(bool dedup = true, size_t firstFileBytes = 300u << 10) {
        AddArchiveFile(kAfId);
        ChunkOpeningSiMover dm;
        _JobContext ctx{};
        StartSignedJob(dm, ctx, 901, kAfId);
        hostkit::RecordChain chain(dm, kCopy, kAfId, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
        struct File {
            char const* name;
            size_t bytes;
            unsigned seed;
        } const files[] = {{"docs/a", firstFileBytes, 11}, {"docs/b", 100u << 10, 12}, {"docs/c", 3000, 13}};
        for (File const& f : files) AddFile(chain, kAfId, f.name, f.bytes, f.seed);
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, kAfId, &ctx), 0) << dm.m_szErrorString;
        return dm.records;
    }

    void StartRestore(ChunkOpeningSiMover& dm) {
        ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.Seek(0, false), 0) << dm.m_szErrorString;
    }

    // One header call and, for a header, its data call: 1 a record, 0 the chunk's end, -1
    // the header call failed, -2 the data call failed.
    static int ReadOne(ChunkOpeningSiMover& dm, std::vector<Got>& out) {
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        DMReadParams hp;
        hp.readTagHeader = true;
        hp.physicalBytesToBeRead = kTagBytes;
        bool end = false;
        unsigned long long offset = 0;
        if (dm.ReadChunkForIndexFreeRestore(buf.data(), hp, end, offset) != 0) return -1;
        if (end) return 0;
        EXPECT_EQ(hp.physicalBytesRead, kTagBytes);
        EXPECT_EQ(hp.archFileId, kAfId);
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data());
        uint32_t const len = TagDataLengthNBO(h);
        DMReadParams dp;
        dp.readTagHeader = false;
        dp.physicalBytesToBeRead = static_cast<int32_t>(len);
        unsigned long long dataOffset = 0;
        if (dm.ReadChunkForIndexFreeRestore(buf.data() + kTagBytes, dp, end, dataOffset) != 0) return -2;
        EXPECT_EQ(dp.physicalBytesRead, static_cast<int32_t>(len));
        EXPECT_EQ(dataOffset, offset);
        out.push_back({std::vector<char>(buf.begin(), buf.begin() + kTagBytes + len), offset});
        return 1;
    }

    std::vector<std::string> Files(char const* prefix) const {
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(m_mountPath)) {
            std::string const name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.find(".idx") == std::string::npos) out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Breaks the magic of the first data record's header stored in an SFile (or in the
    // chunk metadata file).
    void CorruptFirstStoredRecord(char const* prefix = "SFILE_CONTAINER_") {
        std::vector<std::string> const sfiles = Files(prefix);
        ASSERT_FALSE(sfiles.empty());
        std::vector<char> b = zqtest::FileBytes(sfiles.front());
        std::string const text(b.begin(), b.end());
        for (size_t p = text.find("TAGHD01"); p != std::string::npos; p = text.find("TAGHD01", p + 1)) {
            if (p + kTagBytes > b.size()) break;
            if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + p)->buf_type) != PL_DATA)
                continue;
            b[p] = 'X';
            std::ofstream(sfiles.front(), std::ios::binary | std::ios::trunc)
                .write(b.data(), static_cast<std::streamsize>(b.size()));
            return;
        }
        FAIL() << "no stored data record";
    }

    // The physical offset of each restorable record, as the index-free read reports it.
    static std::vector<unsigned long long> Offsets(std::vector<std::vector<char>> const& records) {
        std::vector<unsigned long long> out;
        unsigned long long at = 0;
        for (auto const& r : records) {
            out.push_back(at);
            at += r.size();
        }
        return out;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
};

TEST_F(DedupCorruptTest, AnUndamagedChunkGivesEveryRecordBackWithItsOffset) {
    std::vector<std::vector<char>> const expected = Restorable(Backup());
    ChunkOpeningSiMover dm;
    StartRestore(dm);
    std::vector<Got> got;
    int r = 0;
    while ((r = ReadOne(dm, got)) == 1) {
    }
    ASSERT_EQ(r, 0) << dm.m_szErrorString << Log();
    ASSERT_EQ(got.size(), expected.size());
    auto const offsets = Offsets(expected);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(Rewritable(got[i].record), expected[i]) << i;
        EXPECT_EQ(got[i].offset, offsets[i]) << i;
    }
}

// Reads to the damage, starts a substitution and reads on: the records handed out, and the
// index in the expected records of the first one after the damaged range.
class SubstitutionTest : public DedupCorruptTest {
protected:
    void ReadToTheDamage(ChunkOpeningSiMover& dm, std::vector<Got>& got, bool dedup = true) {
        // Without deduplication the range outgrows the metadata reader's window, so that
        // repositioning seeks the file.
        // With deduplication the first file spans several links, so that the reader does
        // not stand at the next file header by chance when the range ends.
        expected = Restorable(dedup ? Backup(true, 5u << 19) : Backup(false, 700u << 10));
        CorruptFirstStoredRecord(dedup ? "SFILE_CONTAINER_" : "CHUNK_META_DATA_");
        StartRestore(dm);
        int r = 0;
        while ((r = ReadOne(dm, got)) == 1) {
        }
        ASSERT_EQ(r, -1) << "the damaged header is handed out";
        failedAt = got.size();
        EXPECT_TRUE(dm.IsChunkCorrupted()) << dm.ErrorCode();
        EXPECT_EQ(dm.GetOrigChunkId(), dm.GetChunkId());
        ASSERT_EQ(dm.InitAuxCopyCorruptedChunkInfo(true), 1) << Log();
        // The range ends at the second file's header.
        size_t headers = 0;
        for (resumeAt = 0; resumeAt < expected.size(); ++resumeAt)
            if (TypeOf(expected[resumeAt]) == PL_FS_HDR && ++headers == 2) break;
        ASSERT_LT(resumeAt, expected.size());
        ASSERT_GT(resumeAt, failedAt);
    }
    std::vector<std::vector<char>> expected;
    size_t failedAt = 0;
    size_t resumeAt = 0;
};

TEST_F(SubstitutionTest, ZeroRecordsStandInForTheRangeAndReadingResumesAtTheNextFileHeader) {
    ChunkOpeningSiMover dm;
    std::vector<Got> got;
    ReadToTheDamage(dm, got);
    int r = 0;
    while ((r = ReadOne(dm, got)) == 1) {
    }
    ASSERT_EQ(r, 0) << dm.m_szErrorString << Log();

    auto const offsets = Offsets(expected);
    for (size_t i = 0; i < failedAt; ++i) EXPECT_EQ(Rewritable(got[i].record), expected[i]) << i;
    // The substitute: a 0x86 header, then zero-filled data records, covering the range exactly.
    ASSERT_GT(got.size(), failedAt);
    EXPECT_EQ(TypeOf(got[failedAt].record), 0x86u);
    EXPECT_EQ(got[failedAt].record.size(), size_t{kTagBytes});
    EXPECT_EQ(got[failedAt].offset, offsets[failedAt]);
    size_t i = failedAt + 1;
    for (; i < got.size() && TypeOf(got[i].record) == PL_DATA &&
           zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(got[i].record.data())->flags) == TAG_FLAG_SUBSTITUTE;
         ++i)
        EXPECT_TRUE(std::all_of(got[i].record.begin() + kTagBytes, got[i].record.end(), [](char c) { return c == 0; }));
    EXPECT_GT(i, failedAt + 1);
    ASSERT_LT(i, got.size());
    EXPECT_EQ(got[i].offset, offsets[resumeAt]);
    std::vector<std::vector<char>> rest;
    for (size_t k = i; k < got.size(); ++k) rest.push_back(Rewritable(got[k].record));
    EXPECT_TRUE(rest == std::vector<std::vector<char>>(expected.begin() + static_cast<long>(resumeAt), expected.end()));
    for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k].offset, got[k - 1].offset + got[k - 1].record.size()) << k;
    EXPECT_NE(Log().find("Successfully seeked to offset"), std::string::npos);
}

// The seek behind the substitute fails once, or from then on: either way the read fails
// rather than hand out what follows wherever the reader stands.
TEST_F(SubstitutionTest, AFailedRepositioningAtTheRangesEndFailsTheRead) {
    for (bool transient : {true, false}) {
        SCOPED_TRACE(transient ? "the seek fails once" : "every seek fails");
        TearDown();
        SetUp();
        ChunkOpeningSiMover dm;
        std::vector<Got> got;
        ReadToTheDamage(dm, got, false);
        if (transient)
            zqcontrol::Faults::FailOnlyNth({zqcontrol::fs::kOpSeek}, 1, FXErrorUtil::kFamilyErrNo, EIO);
        else
            zqcontrol::Faults::FailEveryFrom({zqcontrol::fs::kOpSeek}, 1, FXErrorUtil::kFamilyErrNo, EIO);
        int r = 0;
        while ((r = ReadOne(dm, got)) == 1) {
        }
        // The data call that completes the range fails.
        EXPECT_EQ(r, -2) << "reading went on behind the substitute";
        EXPECT_NE(Log().find("Failed to seek to offset"), std::string::npos);
        // Nothing but the substitute went out after the damage.
        ASSERT_GT(got.size(), failedAt);
        EXPECT_EQ(TypeOf(got[failedAt].record), 0x86u);
        for (size_t k = failedAt + 1; k < got.size(); ++k) {
            EXPECT_EQ(TypeOf(got[k].record), uint32_t{PL_DATA}) << k;
            EXPECT_TRUE(std::all_of(got[k].record.begin() + kTagBytes, got[k].record.end(), [](char c) { return c == 0; }));
        }
        EXPECT_LT(got.back().offset + got.back().record.size(), Offsets(expected)[resumeAt]);
    }
}

TEST_F(SubstitutionTest, WhileASubstitutionIsUnderWayTheChunkIsNeitherOpenedNorClosed) {
    ChunkOpeningSiMover dm;
    std::vector<Got> got;
    ReadToTheDamage(dm, got);
    EXPECT_EQ(dm.OpenChunkSpecific(), -1);
    EXPECT_NE(Log().find("OpenChunkSpecific: Found partial corrupted bytes buffer at end of chunk."), std::string::npos);
    EXPECT_EQ(dm.CloseChunkSpecific(), 0);
    EXPECT_NE(Log().find("CloseChunkSpecific(): Found partial corrupted bytes buffer at end of chunk."),
              std::string::npos);
    // A second range is refused while the first is open.
    EXPECT_EQ(dm.InitAuxCopyCorruptedChunkInfo(true), 0);
    // A data call of a negative size is refused, not filled.
    std::vector<char> buf(kMaxTagRecordBytes);
    DMReadParams dp;
    dp.readTagHeader = false;
    dp.physicalBytesToBeRead = -1;
    bool end = false;
    unsigned long long offset = 0;
    EXPECT_EQ(dm.ReadChunkForIndexFreeRestore(buf.data(), dp, end, offset), -1);
}

TEST_F(DedupCorruptTest, OnlyDamageCodesCountAsACorruptedChunk) {
    struct Case {
        int code;
        bool corrupted;
    } const cases[] = {{30017, true}, {30074, true}, {1204, true}, {30001, false}, {104, false}, {0, false}};
    for (Case const& c : cases) {
        ChunkOpeningSiMover dm;
        dm.setErrorCode(c.code);
        EXPECT_EQ(dm.IsChunkCorrupted(), c.corrupted) << c.code;
    }
}

// ---- The range generator alone.

struct RangeCase {
    char const* name;
    uint64_t size;
    // Data sizes of the type-2 records after the 0x86 header.
    std::vector<uint32_t> data;
    // The header call after them fails (fewer bytes than a header left).
    bool endsInFailure;
};

TEST_F(DedupCorruptTest, SubstituteRecordsCoverTheRangeAsTheGeneratorSizesThem) {
    constexpr uint64_t kFull = 96 + 63392;
    std::vector<RangeCase> const cases = {
        {"header only", 96, {}, false},
        {"one short record", 96 + 96 + 1000, {1000}, false},
        {"one full record", 96 + kFull, {63392}, false},
        {"full record and a small tail record", 96 + kFull + 100, {63392, 4}, false},
        {"tail below a header joins the last record", 96 + kFull + 50, {63392 + 50}, false},
        {"three records", 96 + 2 * kFull + 200, {63392, 63392, 104}, false},
        {"remainder below a header", 96 + 50, {}, true},
        {"range below a header", 60, {}, true},
    };
    for (RangeCase const& c : cases) {
        SCOPED_TRACE(c.name);
        AuxCopyCorruptedChunkInfo info(nullptr);
        ChunkMetaDataIndexEntry next;
        next.AOffset = 5000 + c.size;
        next.MOffset = 777;
        ASSERT_TRUE(info.Initialize(9, 5000, 5000 + c.size + 4096, next));
        EXPECT_EQ(info.GetBytesRemianing(), static_cast<int64_t>(c.size));
        _PIPE_LINE_TAG_HEADER h;
        ASSERT_TRUE(info.GetNextTagHdr(&h));
        EXPECT_EQ(zqbe::FromBE(h.buf_type), 0x86u);
        EXPECT_EQ(zqbe::FromBE(h.data_size), 0u);
        std::vector<uint32_t> sizes;
        std::vector<char> data(kFull + 96, 'x');
        while (info.GetBytesRemianing() >= 96) {
            ASSERT_TRUE(info.GetNextTagHdr(&h));
            EXPECT_EQ(zqbe::FromBE(h.buf_type), uint32_t{PL_DATA});
            uint32_t const d = zqbe::FromBE(h.data_size);
            EXPECT_EQ(zqbe::FromBE(h.stored_size), d);
            ASSERT_TRUE(info.GetNextTagData(data.data(), d));
            EXPECT_TRUE(std::all_of(data.begin(), data.begin() + d, [](char b) { return b == 0; }));
            sizes.push_back(d);
        }
        EXPECT_EQ(sizes, c.data);
        if (c.endsInFailure) {
            std::memset(&h, 0x55, sizeof h);
            EXPECT_FALSE(info.GetNextTagHdr(&h));
            EXPECT_EQ(static_cast<unsigned char>(h.magic[0]), 0x55u);
            EXPECT_NE(info.GetBytesRemianing(), 0);
        } else {
            EXPECT_EQ(info.GetBytesRemianing(), 0);
        }
    }
}

TEST_F(DedupCorruptTest, TheGeneratedHeaderIsLaidOutByteForByte) {
    AuxCopyCorruptedChunkInfo info(nullptr);
    ChunkMetaDataIndexEntry next;
    next.AOffset = 96 + 96 + 300;
    next.MOffset = 40;
    next.ThirdValue = 50;
    ASSERT_TRUE(info.Initialize(0x1234, 0, 10000, next));
    EXPECT_EQ(info.GetAfId(), 0x1234);
    EXPECT_EQ(info.GetNextMetaOffset(), 40u);
    EXPECT_EQ(info.GetNextNonSIDataOffset(), 50u);
    _PIPE_LINE_TAG_HEADER first, second;
    ASSERT_TRUE(info.GetNextTagHdr(&first));
    ASSERT_TRUE(info.GetNextTagHdr(&second));
    auto expected = [](uint32_t type, uint32_t size) {
        std::vector<unsigned char> b(96, 0);
        std::memcpy(b.data(), "TAGHD01", 8);
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        };
        put(0x20, type);
        put(0x24, size);
        put(0x28, size);
        put(0x2c, 0x1234);
        put(0x3c, 7);
        put(0x48, 0x80);
        put(0x50, 0x1234);
        return b;
    };
    auto bytes = [](_PIPE_LINE_TAG_HEADER const& h) {
        auto const* p = reinterpret_cast<unsigned char const*>(&h);
        return std::vector<unsigned char>(p, p + sizeof h);
    };
    EXPECT_EQ(bytes(first), expected(0x86, 0));
    EXPECT_EQ(bytes(second), expected(PL_DATA, 300));
}

TEST_F(DedupCorruptTest, ARangeThatDoesNotEndAtAKnownFileHeaderIsRefused) {
    struct Case {
        char const* name;
        uint64_t next, meta, nonSI, end;
        bool valid;
    } const cases[] = {
        {"ends at the chunk end", 2000, 0, 0, 2000, true},
        {"ends at an indexed header", 1500, 10, 0, 2000, true},
        {"ends at a header with non-dedup data only", 1500, 0, 10, 2000, true},
        {"ends nowhere known", 1500, 0, 0, 2000, false},
        {"empty", 1000, 10, 0, 2000, false},
        {"past the chunk end", 2100, 10, 0, 2000, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        AuxCopyCorruptedChunkInfo info(nullptr);
        ChunkMetaDataIndexEntry next;
        next.AOffset = c.next;
        next.MOffset = c.meta;
        next.ThirdValue = c.nonSI;
        EXPECT_EQ(info.Initialize(3, 1000, c.end, next), c.valid);
    }
}

}  // namespace
}  // namespace dmhost
