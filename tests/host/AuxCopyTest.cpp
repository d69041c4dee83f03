// DataMoverBaseAuxCopy, auxiliary copy through the test host: a writer mover that creates
// each archive file of the copy when its first record arrives and commits the copy's last
// chunk on close.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <algorithm>
#include <fstream>
#include <list>

#include "common/DmErrorCodes.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobQuery.h"
#include "tests/host/DmHost.h"
#include "tests/support/FileBytes.h"

using namespace dmhost;

namespace {

constexpr int kAuxCopy = 2;

class AuxMover : public HostMover {
public:
    using DataMoverBaseTapeCat::m_iMediaAMId;
    using DataMoverBaseTapeCat::m_nCurrentAFileId;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
    using DataMoverBaseTapeCat::m_pAuxCopyInitParams;
    using DataMoverBaseTapeCat::m_vecRCIDs;
    using DataMoverBaseTapeCat::m_userApplicationType;
};

std::vector<CommittedPart> PartsOfCopy(int copyId) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    EXPECT_FALSE(db.Query("SELECT chunk_id FROM chunk WHERE copyid = ?1 AND committed = 1", {int64_t{copyId}}, rows)
                     .IsError());
    std::vector<CommittedPart> out;
    for (CommittedPart const& p : CommittedParts())
        for (auto const& r : rows)
            if (centraldb::AsInt(r[0]) == p.chunkId) out.push_back(p);
    return out;
}

std::vector<CommittedChunk> SourceChunks(int copyId) {
    std::vector<CommittedChunk> out;
    CYjError const e = CommittedChunks(copyId, out);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    return out;
}

uint32_t TypeOf(std::vector<char> const& record) {
    return zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(record.data())->buf_type);
}

// A record as a copy holds it: besides what any restore changes, its sequence number is
// the copy's own.
std::vector<std::vector<char>> MaskedForCopy(std::vector<std::vector<char>> records) {
    std::vector<std::vector<char>> out;
    for (auto& r : Masked(std::move(records))) {
        if (TypeOf(r) == 0x98) continue;  // the copy writer's pad records are not data
        Header(r)->seq_no = 0;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

class AuxCopyTest : public DmHostTest {
protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << LogText();
        DmHostTest::TearDown();
    }

    static DMInitParams WriterParams(long long jobId) {
        DMInitParams p = Params(jobId);
        p.iCopyId = kAuxCopy;
        p.bAuxCopy = true;
        p.bPadHeader = true;
        return p;
    }

    static std::string LogText() { return zqtest::FileText("DrReader.log"); }

    static DMInitParams ReaderParams(long long jobId) {
        DMInitParams p = Params(jobId);
        p.bWriteMode = false;
        p.bAuxCopy = true;
        return p;
    }

    // Backs the records up on the source copy as one job's archive file.
    void Backup(int afId, std::vector<std::vector<char>>& records, bool crc = false) {
        AddArchiveFile(afId);
        HostMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 1000 + afId, afId, ctx), 0) << dm.m_szErrorString;
        dm.m_bCrcOnMedia = crc;
        for (auto& r : records) ASSERT_EQ(WriteOne(dm, afId, r, &ctx), 0) << dm.m_szErrorString;
        ASSERT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
    }

    // Copies the source chunks: every batch the reader hands out goes straight to the
    // writer. The records of every batch are appended to handed.
    static void Copy(AuxMover& reader, AuxMover& writer, _JobContext& wctx, std::vector<CommittedChunk>& chunks,
                     int batchBytes, std::vector<std::vector<char>>* handed = nullptr) {
        std::vector<char> buffer(static_cast<size_t>(batchBytes));
        for (CommittedChunk& c : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(c.args.llChunkId));
            ASSERT_EQ(reader.Open(c.args, c.files), 0) << reader.m_szErrorString;
            _PIPE_LINE_TAG_HEADER saved{};
            DMReadParams rp;
            rp.readTagHeader = true;
            for (int batch = 0;; ++batch) {
                ASSERT_LT(batch, 10000);
                bool end = false;
                ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), batchBytes, saved, rp, end, false, nullptr, nullptr), 0)
                    << reader.m_szErrorString;
                if (rp.physicalBytesRead > 0) {
                    if (handed) {
                        for (uint32_t at = 0;;) {
                            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
                            size_t const len = kTagBytes + TagDataLengthNBO(h);
                            handed->emplace_back(buffer.begin() + at, buffer.begin() + static_cast<long>(at + len));
                            at = zqbe::FromBE(h->next_hdr_offset);
                            if (at == 0) break;
                        }
                    }
                    ASSERT_EQ(WriteChain(writer, 0, buffer, &wctx, rp.physicalBytesToBeRead), 0) << writer.m_szErrorString;
                }
                if (end) break;
            }
            ASSERT_EQ(reader.CloseForAuxCopy(static_cast<int>(c.files.front().llArchFileId)), 0);
        }
    }

    // The whole copy of one archive file: a new reader of job readerJob, a new writer that
    // commits afId at the end; what the reader handed out lands in handed.
    static void CopyWithNewMovers(long long readerJob, std::vector<CommittedChunk>& chunks, int batchBytes, int afId,
                                  std::vector<std::vector<char>>& handed) {
        AuxMover reader;
        ASSERT_EQ(reader.Init(ReaderParams(readerJob), nullptr), 0);
        AuxMover writer;
        _JobContext wctx;
        StartWriter(writer, wctx);
        Copy(reader, writer, wctx, chunks, batchBytes, &handed);
        ASSERT_EQ(writer.CloseAuxCopyWriter(afId), 0) << writer.m_szErrorString;
    }

    static int WriteChain(DataMoverBaseTapeCat& dm, int afId, std::vector<char>& buffer, _JobContext* ctx, int size) {
        bool closed = false;
        unsigned long long unused = 0;
        int records = 0;
        return dm.WritePipeLineBuffer(0, afId, buffer.data(), size, closed, unused, records, ctx);
    }

    // The archive file restored from a copy, record by record.
    static void RestoreFrom(int copyId, int afId, std::vector<std::vector<char>>& out) {
        HostMover dm;
        DMInitParams p = Params(3000 + afId);
        p.bWriteMode = false;
        p.iCopyId = copyId;
        ASSERT_EQ(dm.Init(p, nullptr), 0);
        DMOpenArchiveParams o = OpenParams(afId);
        o.copyId = copyId;
        ASSERT_EQ(dm.Open(o), 0) << dm.m_szErrorString;
        ASSERT_EQ(RestoreAll(dm, out), 0) << dm.m_szErrorString;
    }

    // A writer of the auxiliary copy, ready for records.
    static void StartWriter(AuxMover& w, _JobContext& ctx, long long jobId = 900) {
        ctx.jobId = jobId;
        DMInitParams const p = WriterParams(jobId);
        ASSERT_EQ(w.Init(p, &ctx), 0) << w.m_szErrorString;
        ASSERT_EQ(w.SetDmAsAuxCopyWriter(p, &ctx), 0) << w.m_szErrorString;
    }
};

TEST_F(AuxCopyTest, WriterCreatesArchiveFilesOnTheirFirstRecordAndCommitsOnClose) {
    struct Case {
        char const* name;
        bool commitFails;
        int expect;
    } const cases[] = {{"commit succeeds", false, 0}, {"commit refused reaches the host", true, -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/" + std::to_string(c.commitFails));
        for (int af : {21, 22}) AddArchiveFile(af);
        AuxMover w;
        _JobContext ctx;
        StartWriter(w, ctx);
        std::vector<std::vector<char>> handed;
        for (unsigned i = 0; i < 6; ++i) {
            auto r = Record(2, i % 2 ? 22 : 21, 500 + 900 * i, i);
            ASSERT_EQ(WriteOne(w, 0, r, &ctx), 0) << w.m_szErrorString;
            handed.push_back(r);
        }
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 1u);
        CDMArchFileInfo info;
        EXPECT_TRUE(w.getArchFileInfo(22, info));
        EXPECT_EQ(info.m_archFileId, 22);
        EXPECT_FALSE(w.getArchFileInfo(23, info));
        if (c.commitFails)
            zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSCloseChunk, 1, FXErrorUtil::kFamilyMM,
                                       ArchiveManagerDS::kErrBadRequest);
        EXPECT_EQ(w.CloseAuxCopyWriter(21), c.expect);
        auto const parts = PartsOfCopy(kAuxCopy);
        if (c.commitFails) {
            EXPECT_TRUE(parts.empty());
            continue;
        }
        ASSERT_EQ(parts.size(), 2u);
        int64_t const chunk = parts[0].chunkId;
        ChunkFile const f = ReadChunkFile(ChunkPath(kVolume, chunk));
        ASSERT_TRUE(f.exists);
        // The copy's writer pads its chunk header to the block; the records follow it.
        std::vector<std::vector<char>> records;
        for (auto const& r : f.records)
            if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->buf_type) != 0x98)
                records.push_back(r);
        ASSERT_EQ(records.size(), handed.size());
        for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(records[i], handed[i]) << i;
        // Each archive file's size counts its records in the chunk, the pad record with them.
        for (auto const& p : parts) {
            int64_t bytes = 0;
            for (auto const& r : f.records)
                if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->afile_id) == p.afId)
                    bytes += static_cast<int64_t>(r.size());
            EXPECT_EQ(p.physSize, bytes) << p.afId;
        }
    }
}

TEST_F(AuxCopyTest, WriterSetupRefusals) {
    // A reading mover cannot become a writer; no error code is set.
    AuxMover reader;
    DMInitParams rp = WriterParams(901);
    rp.bWriteMode = false;
    ASSERT_EQ(reader.Init(rp, nullptr), 0);
    EXPECT_EQ(reader.SetDmAsAuxCopyWriter(rp, nullptr), -1);
    EXPECT_STREQ(reader.m_szErrorString, "**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.");
    EXPECT_EQ(reader.m_iErrorCode, 0);
    EXPECT_EQ(reader.m_pAuxCopyInitParams, nullptr);

    // Without SetDmAsAuxCopyWriter the first record finds no parameters to create with.
    AddArchiveFile(21);
    AuxMover w;
    _JobContext ctx;
    ctx.jobId = 902;
    ASSERT_EQ(w.Init(WriterParams(902), &ctx), 0);
    EXPECT_EQ(w.LazyCreate(21, &ctx), -1);
    EXPECT_EQ(w.m_iErrorCode, MMErr::kNoMemory);
    EXPECT_NE(std::string(w.m_szErrorString).find("Init Params is NULL during Write() for AuxCopy."), std::string::npos);
}

TEST_F(AuxCopyTest, WriterParametersKeepOnlyWhatCreateNeeds) {
    AuxMover w;
    _JobContext ctx;
    StartWriter(w, ctx);
    DMInitParams p = WriterParams(903);
    p.iSourceCopyId = 9;
    p.llAppType = 13;
    std::snprintf(p.szClientName, sizeof p.szClientName, "%s", "elsewhere");
    ASSERT_EQ(w.SetDmAsAuxCopyWriter(p, &ctx), 0);
    ASSERT_NE(w.m_pAuxCopyInitParams, nullptr);
    DMInitParams const& kept = *w.m_pAuxCopyInitParams;
    EXPECT_EQ(kept.iMediaGroupId, kGroup);
    EXPECT_EQ(kept.llArdmeshId, kArdmesh);
    EXPECT_EQ(kept.llAppId, kAppId);
    EXPECT_EQ(kept.iStreamId, 5);
    EXPECT_EQ(kept.llArchGroupId, kArchGroup);
    EXPECT_EQ(kept.iCopyId, kAuxCopy);
    EXPECT_TRUE(kept.bWriteMode);
    EXPECT_EQ(kept.llJobId, 903);
    EXPECT_TRUE(kept.bPadHeader);
    EXPECT_EQ(kept.iSourceCopyId, 0);
    EXPECT_EQ(kept.llAppType, 0);
    EXPECT_STREQ(kept.szClientName, "");
    EXPECT_EQ(w.m_userApplicationType, DM_USER_APPLN_AUX_COPY);

    // The first record's job context reaches the archive file's creation.
    AddArchiveFile(21);
    std::snprintf(ctx.jobToken, sizeof ctx.jobToken, "%s", "900:2:1");
    ASSERT_EQ(w.LazyCreate(21, &ctx), 0) << w.m_szErrorString;
    EXPECT_EQ(w.m_pAuxCopyInitParams->llJobId, 900);
    EXPECT_STREQ(w.m_pAuxCopyInitParams->szJobToken, "900:2:1");
    // An archive file that has its entry is not created again.
    zqcontrol::Recorder::Clear();
    EXPECT_EQ(w.LazyCreate(21, &ctx), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetAfileInfo), 0u);
}

TEST_F(AuxCopyTest, ACopiedArchiveFileRestoresFromTheCopyAsBackedUp) {
    struct Case {
        char const* name;
        int batchBytes;
    } const cases[] = {{"large batches", 1 << 20}, {"batches of one 64 KiB record or a few small", 70000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/" + std::to_string(c.batchBytes));
        SetCargohostNumber("DMMBCHUNKSIZE", 1);
        std::vector<size_t> sizes{0, 1, 7, 65440, 100, 4000};
        for (int i = 0; i < 90; ++i) sizes.push_back(static_cast<size_t>(i % 3 ? 30000 + i : 900 + i));
        std::vector<std::vector<char>> records;
        unsigned seed = 1;
        for (size_t n : sizes) records.push_back(Record(2, 61, n, seed++));
        Backup(61, records);
        auto chunks = SourceChunks(kCopy);
        ASSERT_GE(chunks.size(), 2u);

        std::vector<std::vector<char>> handed;
        ASSERT_NO_FATAL_FAILURE(CopyWithNewMovers(700, chunks, c.batchBytes, 61, handed));

        // The reader hands every record once, numbered in order from each source chunk's open.
        ASSERT_EQ(handed.size(), records.size());
        uint64_t expect = 0;
        size_t opens = 0;
        for (size_t i = 0; i < handed.size(); ++i) {
            uint64_t const seq = zqbe::FromBE(Header(handed[i])->seq_no);
            if (seq == 0) {
                expect = 0;
                ++opens;
            }
            EXPECT_EQ(seq, expect++) << i;
        }
        EXPECT_EQ(opens, chunks.size());
        EXPECT_EQ(Difference(MaskedForCopy(handed), MaskedForCopy(records)), "");

        std::vector<std::vector<char>> restored;
        RestoreFrom(kAuxCopy, 61, restored);
        EXPECT_EQ(Difference(MaskedForCopy(restored), MaskedForCopy(records)), "");
    }
}

// A record whose data no longer matches the CRC it was stored with is not copied: the
// reader checks it as a restore does, whether or not it stores CRCs itself, and fails
// with 30074 naming the archive file, the chunk and the record's offset; the batch hands
// out nothing, so no copy writer can stamp a fresh CRC on the damage.
TEST_F(AuxCopyTest, DamagedDataIsNotCopied) {
    std::vector<std::vector<char>> records;
    for (unsigned i = 0; i < 6; ++i) records.push_back(Record(2, 81, 3000, i + 1));
    Backup(81, records, true);
    auto chunks = SourceChunks(kCopy);
    ASSERT_EQ(chunks.size(), 1u);
    long const fourth = kHeaderBytes + 3 * static_cast<long>(records[0].size());
    {
        std::fstream f(chunks[0].path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(fourth + kTagBytes + 10);
        f.write("\x5a", 1);
    }
    for (bool crcOnMedia : {false, true}) {
        SCOPED_TRACE(crcOnMedia ? "reader stores CRCs" : "reader stores no CRCs");
        AuxMover reader;
        ASSERT_EQ(reader.Init(ReaderParams(720 + (crcOnMedia ? 1 : 0)), nullptr), 0);
        reader.m_bCrcOnMedia = crcOnMedia;
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
        std::vector<char> buffer(1 << 20);
        _PIPE_LINE_TAG_HEADER saved{};
        DMReadParams rp;
        rp.readTagHeader = true;
        bool end = false;
        EXPECT_EQ(reader.ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, rp, end, false, nullptr,
                                        nullptr),
                  -1);
        EXPECT_EQ(reader.m_iErrorCode, DmErr::kDataCrcMismatch);
        std::string const text = reader.m_szErrorString;
        EXPECT_NE(text.find("archive file 81 "), std::string::npos) << text;
        EXPECT_NE(text.find("chunk " + std::to_string(chunks[0].args.llChunkId) + ","), std::string::npos) << text;
        EXPECT_NE(text.find("offset " + std::to_string(fourth - kHeaderBytes) + " "), std::string::npos) << text;
        EXPECT_TRUE(reader.isDataBadOnMedia());
    }
}

namespace {

void PatchFile(std::string const& path, long at, std::string const& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class AuxBatchTest : public AuxCopyTest {
protected:
    // Archive file 71 in one source chunk: records of 106, 200 and 3,096 bytes and a pad
    // record of 196.
    void SetUp() override {
        AuxCopyTest::SetUp();
        records = {Record(2, 71, 10, 1), Record(2, 71, 104, 2), Record(0x98, 71, 100, 3), Record(2, 71, 3000, 4)};
        Backup(71, records);
        chunks = SourceChunks(kCopy);
        ASSERT_EQ(chunks.size(), 1u);
        ASSERT_EQ(reader.Init(ReaderParams(710), nullptr), 0);
    }

    // One batch call; the records it hands out, in chain order.
    int Batch(int size, std::vector<std::vector<char>>& out, bool& end) {
        buffer.assign(static_cast<size_t>(size) + 8, '\x55');
        out.clear();
        int const r = reader.ReadForAuxCopy(buffer.data(), size, saved, rp, end, false, nullptr, nullptr);
        if (r != 0 || rp.physicalBytesRead == 0) return r;
        for (uint32_t at = 0;;) {
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
            EXPECT_EQ(at % 8, 0u);
            size_t const len = kTagBytes + TagDataLengthNBO(h);
            out.emplace_back(buffer.begin() + at, buffer.begin() + static_cast<long>(at + len));
            at = zqbe::FromBE(h->next_hdr_offset);
            if (at == 0) break;
        }
        return r;
    }

    std::vector<std::vector<char>> records;
    std::vector<CommittedChunk> chunks;
    AuxMover reader;
    std::vector<char> buffer;
    _PIPE_LINE_TAG_HEADER saved{};
    DMReadParams rp;
};

TEST_F(AuxBatchTest, BatchesChainWholeRecordsAtAlignedOffsets) {
    struct Case {
        char const* name;
        int64_t readStart;          // added to the archive file's start offset
        std::vector<size_t> first;  // records of the first batch, by index
        int toBeRead;               // of the first batch
        int read;
    };
    Case const cases[] = {
        {"all in one batch", 0, {0, 1, 2, 3}, 112 + 200 + 200 + 3096, 106 + 200 + 196 + 3096},
        {"a record ending at the read start is not handed out", 106, {1, 2, 3}, 200 + 200 + 3096, 200 + 196 + 3096},
        {"one that ends after it is", 305, {1, 2, 3}, 200 + 200 + 3096, 200 + 196 + 3096},
        {"pad records count as records", 306, {2, 3}, 200 + 3096, 196 + 3096},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CommittedChunk chunk = chunks[0];
        chunk.files.front().llReadStartOffset += c.readStart;
        ASSERT_EQ(reader.Open(chunk.args, chunk.files), 0) << reader.m_szErrorString;
        EXPECT_EQ(reader.m_nCurrentAFileId, 71);
        rp.readTagHeader = true;
        std::vector<std::vector<char>> out;
        bool end = false;
        ASSERT_EQ(Batch(1 << 20, out, end), 0) << reader.m_szErrorString;
        EXPECT_EQ(rp.physicalBytesToBeRead, c.toBeRead);
        EXPECT_EQ(rp.physicalBytesRead, c.read);
        ASSERT_EQ(out.size(), c.first.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(zqbe::FromBE(Header(out[i])->seq_no), i);
            EXPECT_EQ(Difference(MaskedForCopy({out[i]}), MaskedForCopy({records[c.first[i]]})), "") << i;
        }
        if (!end) {
            ASSERT_EQ(Batch(1 << 20, out, end), 0);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(rp.physicalBytesToBeRead, 0);
            EXPECT_EQ(Header(buffer)->next_hdr_offset, 0u);
        }
        EXPECT_TRUE(end);
        CDMArchFileInfo info;
        ASSERT_TRUE(reader.getArchFileInfo(71, info));
        // The pad record's data is not logical data.
        EXPECT_EQ(info.m_currentLogicalOffset - info.m_logicalStartOffset, 10 + 104 + 3000);
        ASSERT_EQ(reader.CloseForAuxCopy(71), 0);
    }
}

TEST_F(AuxBatchTest, ARecordThatDoesNotFitIsSavedForTheNextBatch) {
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    rp.readTagHeader = true;
    std::vector<std::vector<char>> out;
    bool end = false;
    // 3,600 bytes leave the margin after three records; the fourth's header is read and
    // saved, and the next batch starts with it.
    ASSERT_EQ(Batch(3600, out, end), 0);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(rp.readTagHeader);
    EXPECT_FALSE(end);
    ASSERT_EQ(Batch(3200, out, end), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(rp.readTagHeader);
    EXPECT_EQ(Difference(MaskedForCopy(out), MaskedForCopy({records[3]})), "");
    EXPECT_EQ(zqbe::FromBE(Header(out[0])->seq_no), 3u);
    // In 2,200 bytes the margin ends each batch after its first record; a record that no
    // such batch can hold fails instead of being saved for ever.
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    rp.readTagHeader = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Batch(2200, out, end), 0);
        EXPECT_EQ(out.size(), 1u);
    }
    EXPECT_EQ(Batch(2200, out, end), -1);
    // A record whose data fits a batch but not with its header fails too.
    AuxMover again;
    ASSERT_EQ(again.Init(ReaderParams(712), nullptr), 0);
    ASSERT_EQ(again.Open(chunks[0].args, chunks[0].files), 0);
    std::vector<char> b(3050);
    DMReadParams params;
    params.readTagHeader = true;
    ASSERT_EQ(again.ReadForAuxCopy(b.data(), 3050, saved, params, end, false, nullptr, nullptr), 0);
    EXPECT_FALSE(params.readTagHeader);
    EXPECT_EQ(again.ReadForAuxCopy(b.data(), 3050, saved, params, end, false, nullptr, nullptr), -1);
    EXPECT_EQ(again.m_iErrorCode, DmErr::kTagHeaderConvert);
    EXPECT_EQ(reader.m_iErrorCode, DmErr::kTagHeaderConvert);
}

TEST_F(AuxBatchTest, ABatchNeverClaimsBytesPastTheCallersBuffer) {
    // The first record is 106 bytes; its pad would reach 112, past a shorter buffer.
    for (int size : {106, 109, 111, 112}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
        rp.readTagHeader = true;
        std::vector<std::vector<char>> out;
        bool end = false;
        ASSERT_EQ(Batch(size, out, end), 0) << reader.m_szErrorString;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(rp.physicalBytesRead, 106);
        EXPECT_EQ(rp.physicalBytesToBeRead, size);
        EXPECT_EQ(Difference(MaskedForCopy(out), MaskedForCopy({records[0]})), "");
        // The next batch goes on with the next record.
        ASSERT_EQ(Batch(3200, out, end), 0) << reader.m_szErrorString;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(Difference(MaskedForCopy({out[0]}), MaskedForCopy({records[1]})), "");
        ASSERT_EQ(reader.CloseForAuxCopy(71), 0);
    }
}

TEST_F(AuxBatchTest, RecordsOfArchiveFilesNotAskedForAreDropped) {
    CommittedChunk chunk = chunks[0];
    chunk.files.front().llArchFileId = 72;
    ASSERT_EQ(reader.Open(chunk.args, chunk.files), 0);
    rp.readTagHeader = true;
    std::vector<std::vector<char>> out;
    bool end = false;
    ASSERT_EQ(Batch(1 << 20, out, end), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(end);
    EXPECT_EQ(rp.physicalBytesToBeRead, 0);
    EXPECT_EQ(Header(buffer)->next_hdr_offset, 0u);
}

TEST_F(AuxBatchTest, DamagedHeadersFailWithTheirCodeAndMarkVerificationFailed) {
    struct Case {
        char const* name;
        long at;  // in the first record's header
        std::string bytes;
        char const* text;
    };
    Case const cases[] = {
        {"garbage magic, shown to 9 bytes", 0, "ABCDEFGHIJKLMNOP", "Tag header got = ABCDEFGHI, ChunkId="},
        {"header claiming 70,000 bytes", 36, std::string("\x00\x01\x11\x70", 4), "a record holds at most 65536"},
    };
    std::string const path = ChunkPath(kVolume, chunks[0].args.llChunkId);
    std::vector<char> const original = FileBytes(path);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream restore(path, std::ios::binary | std::ios::trunc);
            restore.write(original.data(), static_cast<std::streamsize>(original.size()));
        }
        PatchFile(path, kHeaderBytes + c.at, c.bytes);
        AuxMover r;
        ASSERT_EQ(r.Init(ReaderParams(711), nullptr), 0);
        ASSERT_EQ(r.Open(chunks[0].args, chunks[0].files), 0);
        DMReadParams params;
        params.readTagHeader = true;
        bool end = false;
        std::vector<char> b(1 << 20);
        EXPECT_EQ(r.ReadForAuxCopy(b.data(), static_cast<int>(b.size()), saved, params, end, false, nullptr, nullptr),
                  -1);
        EXPECT_EQ(r.m_iErrorCode, DmErr::kTagHeaderConvert);
        EXPECT_NE(std::string(r.m_szErrorString).find(c.text), std::string::npos) << r.m_szErrorString;
        EXPECT_FALSE(r.IsValid());
        EXPECT_NE(LogText().find("MarkJobAsVerificationFailed: Marked Job as verification Failed."), std::string::npos);
    }
}

TEST_F(AuxBatchTest, OpenRefusalsLeaveTheChunkAndVolumeAlone) {
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    zqcontrol::Recorder::Clear();
    // Opening the next chunk on the same volume mounts nothing.
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountVol), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReserveMountVol), 0u);

    CommittedChunk other = chunks[0];
    other.args.llVolumeId = kSpareVolume;
    std::list<AuxCopyDataInfo> none;
    EXPECT_EQ(reader.Open(other.args, none), -1);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountVol), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReserveMountVol), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve), 0u);
    // The open chunk still reads.
    rp.readTagHeader = true;
    std::vector<std::vector<char>> out;
    bool end = false;
    ASSERT_EQ(Batch(1 << 20, out, end), 0) << reader.m_szErrorString;
    EXPECT_EQ(out.size(), records.size());

    AuxMover writer;
    _JobContext ctx;
    StartWriter(writer, ctx);
    EXPECT_EQ(writer.Open(chunks[0].args, chunks[0].files), DmErr::kDmInvalidOperation);
    EXPECT_EQ(writer.m_iErrorCode, DmErr::kRestoreCreate);
}

TEST_F(AuxBatchTest, AChunkOnAnotherVolumeIsExchangedForEveryRcidInTurn) {
    // The same chunk, as if it lay on the spare volume.
    std::filesystem::copy_file(ChunkPath(kVolume, chunks[0].args.llChunkId),
                               ChunkPath(kSpareVolume, chunks[0].args.llChunkId));
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    int const reservation = reader.getReservationId();
    CommittedChunk moved = chunks[0];
    moved.args.llVolumeId = kSpareVolume;
    moved.args.vecRCIds = {31, 32, 33};
    for (char const* rcid : {"41", "42", "43"})
        zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve, rcid);
    zqcontrol::Recorder::Clear();
    ASSERT_EQ(reader.Open(moved.args, moved.files), 0) << reader.m_szErrorString;
    auto const exchanges = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve);
    ASSERT_EQ(exchanges.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchanges[static_cast<size_t>(i)].detail, std::to_string(kVolume) + " " +
                                                                  std::to_string(kSpareVolume) + " " +
                                                                  std::to_string(reservation) + " " +
                                                                  std::to_string(31 + i));
    EXPECT_EQ(reader.m_vecRCIDs, (std::vector<int32_t>{41, 42, 43}));
    EXPECT_EQ(ZQMMGroups::Reservation(reservation)->volumeId, kSpareVolume);
    rp.readTagHeader = true;
    std::vector<std::vector<char>> out;
    bool end = false;
    ASSERT_EQ(Batch(1 << 20, out, end), 0) << reader.m_szErrorString;
    EXPECT_EQ(Difference(MaskedForCopy(out), MaskedForCopy(records)), "");
}

// A record cut by the end of a source chunk, its rest at the start of the next chunk: the
// reader holds the first part and hands the whole record out once the next chunk is open,
// its CRC checked over both parts, so damage in the rest fails the copy with 30074.
// A disk chunk file ends on a block, so the cut is made at a block boundary of the first
// chunk; the size of the first record places it in the cut record.
TEST_F(AuxCopyTest, ARecordSplitAcrossSourceChunksIsCopiedWhole) {
    constexpr size_t kRecord = 8192;  // four to a block
    constexpr size_t kBlock = kBlockKB * 1024;
    struct Case {
        char const* name;
        size_t cutAt;  // bytes of the cut record left in the first chunk
    } const cases[] = {{"cut inside the data", 7000}, {"cut inside the header", 40}, {"cut after the header", 96}};
    for (Case const& c : cases) {
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (damaged ? ", damaged" : ""));
            zqcontrol::ResetAll();
            PrepareHome(Home() + "/split" + std::to_string(c.cutAt) + (damaged ? "d" : ""));
            SetCargohostNumber("DMMBCHUNKSIZE", 1);
            // The records after the first start cutAt bytes after each block boundary but the
            // first: the first record fills up to that point.
            size_t const first = (2 * kRecord - kHeaderBytes - c.cutAt) % kRecord;
            std::vector<std::vector<char>> records{Record(2, 81, first - kTagBytes, 1)};
            for (unsigned i = 0; i < 140; ++i) records.push_back(Record(2, 81, kRecord - kTagBytes, i + 2));
            Backup(81, records, true);
            auto chunks = SourceChunks(kCopy);
            ASSERT_GE(chunks.size(), 2u);

            // Everything of the first chunk after its last block boundary moves to the front of
            // the second chunk's records.
            std::string const firstPath = ChunkPath(kVolume, chunks[0].args.llChunkId);
            std::string const secondPath = ChunkPath(kVolume, chunks[1].args.llChunkId);
            std::vector<char> const a = FileBytes(firstPath);
            size_t const end = kHeaderBytes + static_cast<size_t>(chunks[0].args.llChunkPhysicalSize);
            size_t const cut = end / kBlock * kBlock;
            ASSERT_GT(cut, kHeaderBytes + first);
            ASSERT_EQ((cut - kHeaderBytes - first) % kRecord, c.cutAt);
            int64_t const moved = static_cast<int64_t>(end - cut);
            std::filesystem::resize_file(firstPath, cut);
            std::vector<char> b = FileBytes(secondPath);
            b.resize(kHeaderBytes + static_cast<size_t>(chunks[1].args.llChunkPhysicalSize));
            b.insert(b.begin() + kHeaderBytes, a.begin() + static_cast<long>(cut), a.begin() + static_cast<long>(end));
            b.resize((b.size() + kBlock - 1) / kBlock * kBlock, '0');
            if (damaged) b[kHeaderBytes + kRecord - c.cutAt - 1] ^= 0x20;  // the cut record's last byte
            {
                std::ofstream out(secondPath, std::ios::binary | std::ios::trunc);
                out.write(b.data(), static_cast<std::streamsize>(b.size()));
            }
            chunks[0].args.llChunkPhysicalSize -= moved;
            chunks[0].files.front().llPhysicalSizeInChunk -= moved;
            chunks[1].args.llChunkPhysicalSize += moved;
            AuxCopyDataInfo& next = chunks[1].files.front();
            next.llPhysicalStartOffset -= moved;
            next.llReadStartOffset = next.llPhysicalStartOffset;
            next.llPhysicalSizeInChunk += moved;

            if (damaged) {
                AuxMover reader;
                ASSERT_EQ(reader.Init(ReaderParams(801), nullptr), 0);
                std::vector<char> buffer(1 << 20);
                int result = 0;
                size_t opened = 0;
                for (CommittedChunk& chunk : chunks) {
                    ASSERT_EQ(reader.Open(chunk.args, chunk.files), 0) << reader.m_szErrorString;
                    ++opened;
                    _PIPE_LINE_TAG_HEADER saved{};
                    DMReadParams rp;
                    rp.readTagHeader = true;
                    bool end = false;
                    while (!end && result == 0)
                        result = reader.ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, rp, end,
                                                       false, nullptr, nullptr);
                    if (result != 0) break;
                }
                EXPECT_EQ(result, -1);
                EXPECT_EQ(opened, 2u);
                EXPECT_EQ(reader.m_iErrorCode, DmErr::kDataCrcMismatch) << reader.m_szErrorString;
                continue;
            }
            std::vector<std::vector<char>> handed;
            ASSERT_NO_FATAL_FAILURE(CopyWithNewMovers(800, chunks, 1 << 20, 81, handed));
            EXPECT_EQ(Difference(MaskedForCopy(handed), MaskedForCopy(records)), "");

            std::vector<std::vector<char>> restored;
            RestoreFrom(kAuxCopy, 81, restored);
            EXPECT_EQ(Difference(MaskedForCopy(restored), MaskedForCopy(records)), "");
        }
    }
}

TEST_F(AuxBatchTest, MediaDomainComesFromTheReservationsMediaText) {
    struct Case {
        char const* text;
        int expect;
    } const cases[] = {
        {",MEDIAARDMESHID=9,", 9},
        {",MEDIAARDMESHID=12,OTHER=1,", 12},
        {"OTHER=1,MEDIAARDMESHID=7,", 12},  // the key must come first: the value stays
        {",MEDIAARDMESHID=99999999999,", 12},  // a number beyond an int is no domain: the value stays
        {"", 12},
    };
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
    EXPECT_EQ(reader.m_iMediaAMId, 1);  // an auxiliary-copy stream's until its media say otherwise
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ZQMMReservation r = reader.m_zqmmReserveMount->Reservation();
        r.hasMediaInfo = true;
        r.mediaInfo.m_sInfo = c.text;
        reader.m_zqmmReserveMount->SetReservation(r);
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0);
        EXPECT_EQ(reader.m_iMediaAMId, c.expect);
    }
    // The host may empty the chunk model's archive files between chunks.
    CDMArchFileInfo info;
    EXPECT_TRUE(reader.getArchFileInfo(71, info));
    reader.removeAllArchFilesMap();
    EXPECT_FALSE(reader.getArchFileInfo(71, info));
}

// After a failed first mount there is no media object to look the mount path up with, so
// a verification job's check fails with 68053 and the open with -1.
TEST_F(AuxBatchTest, AFailedMountOfAVerificationJobChecksTheMountPath) {
    struct Case {
        char const* name;
        int jobType;
        int expect;
        int64_t code;
        size_t listFetches;
    } const cases[] = {
        {"data verification: the mount-path check decides", 31, -1, DmErr::kMountPathListUnavailable, 1},
        {"other jobs: the mount's own result", 13, DmErr::kDmCannotMount, MMErr::kIoError, 0},
    };
    MMMountPathIdStatusInfo online;
    online.uMountPathId = 1;
    ZQMMStandin::SetMountPathsForCopy(kCopy, {online});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        long long const job = 720 + c.jobType;
        ZQJobQuery::SetOpTypeForJob(job, c.jobType);
        AuxMover r;
        ASSERT_EQ(r.Init(ReaderParams(job), nullptr), 0);
        zqcontrol::Recorder::Clear();
        zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountReserveMountVol, 1, FXErrorUtil::kFamilyMM,
                                   MMErr::kIoError);
        zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError, "0");
        EXPECT_EQ(r.Open(chunks[0].args, chunks[0].files), c.expect);
        EXPECT_EQ(r.m_iErrorCode, c.code);
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMmountPathGetMountPathListForCopy),
                  c.listFetches);
        zqcontrol::Faults::Clear();
        zqcontrol::Script::Clear();
    }
}

}  // namespace
