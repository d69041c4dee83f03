// DataMoverSingleInstancer auxiliary-copy reading: packed and single-record reads of dedup chunks hand out every record with its sequence number, feed a copy writer, resume at a read-start offset, and refuse what cannot work; the writer's start-offset query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

// Backs up generated files through a deduplicating mover, lists the chunks that were committed,
// and reads them again with a second mover set up as an auxiliary-copy reader. The fixture's
// helpers form that path: Backup stores, Chunks lists, StartReader and Open prepare, and
// PackedChunk or SingleChunk drains one chunk, optionally passing what it read to a writer for
// copy 2. Expected values come from the records the storing mover kept or from an earlier full
// read, so few sizes are written out by hand. Faults, scripted answers and recorded calls live in
// process-wide zqcontrol state, which TearDown clears so that no test inherits them.
constexpr int kAuxCopy = 2;

// The deduplicating mover as a host holds it, keeping the records it was asked to store.
class SiMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_bErrorOccured;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_pArchMgr;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::m_userApplicationType;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;

};

// The sequence number is stored big-endian in the tag header at the front of the record, so the
// vector must hold at least a whole header.
uint64_t SeqOf(std::vector<char> const& r) {
    return zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->seq_no);
}

// Hands a whole run of records to the writer in one call and keeps only the result code; the
// closed flag and the two counts are required outputs that no caller here needs. The size must
// cover complete records.
int WriteBatch(DataMoverBaseTapeCat& dm, char const* buffer, int size, _JobContext* ctx) {
    bool closed = false;
    unsigned long long unused = 0;
    int records = 0;
    return dm.WritePipeLineBuffer(0, 0, buffer, size, closed, unused, records, ctx);
}

// PrepareDedup is separate from SetUp because a test that moves to a new home directory has to
// build the store again. Most helpers are static and take their mover from the caller, so a test
// can run several readers and writers side by side.
class DedupAuxCopyTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        PrepareDedup();
    }
    // The active volume a dedup store of the backup copy, its mount path known to the host.
    void PrepareDedup() {
        // An auxiliary-copy reader looks mount paths up in the media host's own domain (1)
        // unless its reservation names another.
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh, 1}));
    }
    // The control state is cleared before the base class tears down, so a fault still planned by a
    // test cannot strike during the host's own cleanup.
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        DmHostTest::TearDown();
    }

    // One job of one archive file on the dedup copy: per file a file header and its content
    // in deduplication units. Answers the records as the mover stored them.
    std::vector<std::vector<char>> Backup(int afId, std::vector<std::pair<size_t, unsigned>> const& files,
                                          uint64_t maxChunkBytes = 0) {
        // The archive file has to be known before the mover writes for it. The mover is local to
        // this call, so it is already destroyed when the caller goes on to list the committed
        // chunks, and the records are returned as a copy.
        AddArchiveFile(afId);
        SiMover dm;
        BackUpFiles(dm, afId, files, maxChunkBytes);
        return dm.records;
    }

    // A failed query is recorded as a non-fatal failure and the list is returned as it stands, so
    // callers that index into it should first assert its size.
    static std::vector<CommittedChunk> Chunks(int copyId) {
        std::vector<CommittedChunk> out;
        CYjError const e = CommittedChunks(copyId, out);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return out;
    }

    // Returns void because the ASSERT macros need it. A failure here leaves only this helper, and
    // the calling test runs on unless it checks for fatal failures itself.
    static void StartReader(SiMover& reader, long long jobId = 700) {
        DMInitParams p = ReadParams(jobId);
        p.bAuxCopy = true;
        ASSERT_EQ(reader.Init(p, nullptr), 0) << reader.m_szErrorString;
    }

    // A plain writer of the auxiliary copy, ready for records.
    static void StartWriter(HostMover& w, _JobContext& ctx, long long jobId = 900) {
        // The same parameters go first to Init and then to SetDmAsAuxCopyWriter, which makes the
        // mover a copy writer. The context is handed over by pointer and used again for each
        // write, so the caller keeps it alive as long as the writer.
        ctx.jobId = jobId;
        DMInitParams p = Params(jobId);
        p.iCopyId = kAuxCopy;
        p.bAuxCopy = true;
        p.bPadHeader = true;
        ASSERT_EQ(w.Init(p, &ctx), 0) << w.m_szErrorString;
        ASSERT_EQ(w.SetDmAsAuxCopyWriter(p, &ctx), 0) << w.m_szErrorString;
    }

    // Packed batches of batchBytes of one opened chunk until its end; each batch goes to the
    // writer when there is one. The first failing read's result.
    static int PackedChunk(SiMover& reader, int batchBytes, std::vector<std::vector<char>>& handed,
                           HostMover* writer = nullptr, _JobContext* wctx = nullptr) {
        // The saved header and the read parameters are declared outside the loop on purpose: a
        // header that was read but whose record did not fit is carried over to the next call
        // through them. Resetting them for each batch would lose that record's header.
        std::vector<char> buffer(static_cast<size_t>(batchBytes));
        _PIPE_LINE_TAG_HEADER saved{};
        DMReadParams rp;
        rp.readTagHeader = true;
        // The bound turns a reader that never reports the end into a test failure instead of a
        // hang.
        for (int batch = 0; batch < 100000; ++batch) {
            bool end = false;
            int const r = reader.ReadForAuxCopy(buffer.data(), batchBytes, saved, rp, end, false, nullptr, nullptr);
            if (r != 0) return r;
            // The last batch can carry records and the end flag together, so the contents are
            // unpacked and written before the flag is looked at. An empty batch is accepted only
            // at the end or when readTagHeader is false, meaning that a header is waiting in
            // saved.
            if (rp.physicalBytesRead > 0) {
                Unpack(buffer, handed);
                if (writer) {
                    EXPECT_EQ(WriteBatch(*writer, buffer.data(), rp.physicalBytesToBeRead, wctx), 0);
                }
            } else {
                EXPECT_TRUE(end || !rp.readTagHeader) << "an empty batch that is neither the end nor saved";
            }
            if (end) return 0;
        }
        ADD_FAILURE() << "the chunk never ends";
        return -1;
    }

    // Single-record reads of one opened chunk until its end.
    static int SingleChunk(SiMover& reader, std::vector<std::vector<char>>& handed, HostMover* writer = nullptr,
                           _JobContext* wctx = nullptr) {
        // This overload is given no buffer size, so the buffer must hold the largest record
        // together with its header.
        std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
        for (int i = 0; i < 1000000; ++i) {
            DMReadParams rp;
            bool end = false;
            if (int const r = reader.ReadForAuxCopy(buffer.data(), rp, end, false); r != 0) return r;
            // Here the end comes with no record, unlike a packed read, so the loop returns before
            // it looks at the buffer.
            if (end) return 0;
            EXPECT_GT(rp.physicalBytesRead, 0);
            EXPECT_EQ(rp.physicalBytesRead, rp.logicalBytesRead);
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
            // A record handed out alone must not point to a successor, or a writer that follows
            // the chain would run past the bytes it was given. Its length is worked out from its
            // own header, as header size plus data length, and must match the count the reader
            // reports.
            EXPECT_EQ(h->next_hdr_offset, 0u);
            EXPECT_EQ(rp.archFileId, static_cast<int>(zqbe::FromBE(h->afile_id)));
            size_t const len = kTagBytes + TagDataLengthNBO(h);
            EXPECT_EQ(static_cast<size_t>(rp.physicalBytesRead), len);
            handed.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(len));
            if (writer) {
                EXPECT_EQ(WriteBatch(*writer, buffer.data(), static_cast<int>(len), wctx), 0);
            }
        }
        ADD_FAILURE() << "the chunk never ends";
        return -1;
    }

    static std::vector<std::vector<char>> RestoreFrom(int copyId, int afId) {
        // Restores with a plain mover, not a deduplicating one. The copy id is set both for Init
        // and for Open, replacing what the parameter helpers filled in. Failures are non-fatal, so
        // a broken restore also shows up as a difference in the caller's comparison.
        HostMover dm;
        DMInitParams p = ReadParams(3000 + afId);
        p.iCopyId = copyId;
        std::vector<std::vector<char>> out;
        EXPECT_EQ(dm.Init(p, nullptr), 0);
        DMOpenArchiveParams o = OpenParams(afId);
        o.copyId = copyId;
        EXPECT_EQ(dm.Open(o), 0) << dm.m_szErrorString;
        EXPECT_EQ(RestoreAll(dm, out), 0) << dm.m_szErrorString;
        return out;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }

    // The backup of the files in one chunk, and its records as one packed read hands them out.
    void BackUpOneChunk(std::vector<CommittedChunk>& chunks, std::vector<std::vector<char>>& whole,
                        std::vector<std::pair<size_t, unsigned>> const& files = kFiles) {
        Backup(1, files);
        chunks = Chunks(kCopy);
        // The tests built on this treat positions in the full read as positions in the chunk,
        // which holds only if everything landed in a single chunk.
        ASSERT_EQ(chunks.size(), 1u);
        SiMover reader;
        StartReader(reader);
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
        ASSERT_EQ(PackedChunk(reader, 1 << 20, whole), 0) << reader.m_szErrorString;
    }
};

// ---- Whole copies.

TEST_F(DedupAuxCopyTest, BothReadsCopyEveryRecordLinksFollowedAndTheCopyRestoresAsBackedUp) {
    // The sizes cover three ways of filling a buffer. A full 64 KiB data record takes 65536 + 96 =
    // 65632 bytes, so 70000 has room for one and 4368 bytes of a second, which forces a header to
    // be carried between calls again and again, while 1 MiB holds many records.
    struct Case {
        char const* name;
        int batchBytes;  // 0: single-record reads
    } const cases[] = {{"large packed batches", 1 << 20}, {"packed batches of about one record", 70000},
                       {"single records", 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing: control state reset, a home directory named after its
        // batch size, and a new store. The batch sizes must therefore stay distinct.
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/" + std::to_string(c.batchBytes));
        PrepareDedup();
        // A fatal failure inside PrepareDedup ends only that helper, so it has to be checked here
        // to stop the test.
        if (HasFatalFailure()) return;
        std::vector<std::vector<char>> const first = Backup(1, kFiles);
        // The second backup repeats the same files, so its content can be stored as links to the
        // first. The 1 MiB chunk limit splits it, and the assertion below makes sure that it
        // really spans two chunks or more; otherwise nothing would test a reader and writer that
        // go on from one chunk to the next.
        std::vector<std::vector<char>> const second = Backup(2, kFiles, uint64_t{1} << 20);
        std::vector<CommittedChunk> chunks = Chunks(kCopy);
        size_t chunksOf2 = 0;
        for (auto const& ch : chunks) chunksOf2 += ch.files.front().llArchFileId == 2 ? 1 : 0;
        ASSERT_GE(chunksOf2, 2u);

        for (int af : {1, 2}) {
            SCOPED_TRACE("archive file " + std::to_string(af));
            // One reader and one writer serve all chunks of an archive file. The reader is opened
            // and closed for each chunk, while the writer is closed once after the last, and only
            // then is the copy restored.
            SiMover reader;
            StartReader(reader, 700 + af);
            HostMover writer;
            _JobContext wctx;
            StartWriter(writer, wctx, 900 + af);
            std::vector<std::vector<char>> handed;
            for (CommittedChunk& ch : chunks) {
                if (ch.files.front().llArchFileId != af) continue;
                ASSERT_EQ(reader.Open(ch.args, ch.files), 0) << reader.m_szErrorString;
                size_t const before = handed.size();
                int const r = c.batchBytes ? PackedChunk(reader, c.batchBytes, handed, &writer, &wctx)
                                           : SingleChunk(reader, handed, &writer, &wctx);
                ASSERT_EQ(r, 0) << reader.m_szErrorString << Log();
                // Numbered from each chunk's open.
                for (size_t i = before; i < handed.size(); ++i) EXPECT_EQ(SeqOf(handed[i]), i - before);
                ASSERT_EQ(reader.CloseForAuxCopy(af), 0);
            }
            ASSERT_EQ(writer.CloseAuxCopyWriter(af), 0) << writer.m_szErrorString;
            std::vector<std::vector<char>> const& stored = af == 1 ? first : second;
            // A link record is of no use on the copy, which does not share the store, so the
            // reader must hand out the data it points to instead.
            for (auto const& r : handed) EXPECT_NE(TypeOf(r), static_cast<uint32_t>(PL_DM_SI_LINK));
            std::vector<std::vector<char>> got;
            // Both sides are brought into a comparable form first. The records handed out and
            // those restored from the copy are each held against what the backup stored, so an
            // error in reading can be told from one in writing.
            for (auto const& r : handed) got.push_back(Comparable(r));
            EXPECT_EQ(Difference(got, AuxReadable(stored)), "");
            EXPECT_EQ(Difference(AuxReadable(RestoreFrom(kAuxCopy, af)), AuxReadable(stored)), "");
        }
    }
}

// ---- Resuming at a read-start offset.

TEST_F(DedupAuxCopyTest, AReadStartOffsetResumesMidChunkWithTheSkippedRecordsCounted) {
    std::vector<CommittedChunk> chunks;
    std::vector<std::vector<char>> whole;
    ASSERT_NO_FATAL_FAILURE(BackUpOneChunk(chunks, whole));
    // The deepest case skips nine records and reaches into the tenth, so the chunk must hold at
    // least that many.
    ASSERT_GT(whole.size(), 10u);
    struct Case {
        char const* name;
        size_t skipped;  // records ending at or before the read-start offset
        int64_t past;    // bytes of the next record also before it: it is still handed out
        int batchBytes;  // 0: single-record reads
    } const cases[] = {{"at the start, packed", 0, 0, 1 << 20},
                       {"a record ending exactly there, packed", 7, 0, 1 << 20},
                       {"inside a record, packed", 7, 1, 1 << 20},
                       {"a record ending exactly there, single", 7, 0, 0},
                       {"inside a record, single", 9, 40, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the list for each case keeps one case's offset from leaking into the
        // next.
        std::list<AuxCopyDataInfo> files = chunks[0].files;
        int64_t offset = files.front().llPhysicalStartOffset;
        // The offset is the chunk position of the archive file plus the sizes of the skipped
        // records. With 7 skipped and 1 byte past, it lies one byte inside record 7. What counts
        // is where a record ends: records 0 to 6 end at or before the offset and are dropped,
        // while record 7 ends after it and is handed out whole.
        for (size_t i = 0; i < c.skipped; ++i) offset += static_cast<int64_t>(whole[i].size());
        files.front().llReadStartOffset = offset + c.past;
        SiMover reader;
        StartReader(reader);
        ASSERT_EQ(reader.Open(chunks[0].args, files), 0) << reader.m_szErrorString;
        std::vector<std::vector<char>> handed;
        ASSERT_EQ(c.batchBytes ? PackedChunk(reader, c.batchBytes, handed) : SingleChunk(reader, handed), 0)
            << reader.m_szErrorString;
        size_t const first = c.skipped;
        ASSERT_EQ(handed.size(), whole.size() - first);
        for (size_t i = 0; i < handed.size(); ++i) {
            // Skipped records still count, so the first record after seven skipped ones carries
            // number 7, not 0.
            EXPECT_EQ(SeqOf(handed[i]), first + i);
            EXPECT_EQ(Comparable(handed[i]), Comparable(whole[first + i])) << i;
        }
        // The log line is looked for only in the case where single-record reading skips records
        // and one ends exactly at the offset.
        if (c.batchBytes == 0 && c.past == 0 && c.skipped) {
            EXPECT_NE(Log().find("Reached the AuxCopy Read Start Physical Offset for archiveFileId [1]"),
                      std::string::npos);
        }
    }
}

TEST_F(DedupAuxCopyTest, ABatchNeverClaimsBytesPastTheCallersBuffer) {
    std::vector<CommittedChunk> chunks;
    std::vector<std::vector<char>> whole;
    // A file whose content is one record of 3,097 bytes, after its header (a skipped record
    // is read into the batch too, so none before it may be larger).
    ASSERT_NO_FATAL_FAILURE(BackUpOneChunk(chunks, whole, {{3001, 22}}));
    // A batch exactly one record long, whose pad would reach past it.
    auto const odd = std::find_if(whole.begin(), whole.end(), [](auto const& r) { return r.size() % 8 != 0; });
    // The content record is 3001 + 96 = 3097 bytes, and 3097 leaves 1 when divided by 8. Padding
    // it to the next multiple would need 3104 bytes, seven more than a buffer of exactly that size
    // has.
    ASSERT_NE(odd, whole.end());
    size_t const k = static_cast<size_t>(odd - whole.begin());
    int const size = static_cast<int>(odd->size());
    std::list<AuxCopyDataInfo> files = chunks[0].files;
    for (size_t i = 0; i < k; ++i) files.front().llReadStartOffset += static_cast<int64_t>(whole[i].size());
    SiMover reader;
    StartReader(reader);
    ASSERT_EQ(reader.Open(chunks[0].args, files), 0) << reader.m_szErrorString;
    // The vector is eight bytes longer than the size told to the reader, so a pad of up to seven
    // bytes would still fall inside the allocation, and the reported counts show whether it was
    // claimed.
    std::vector<char> buffer(static_cast<size_t>(size) + 8, '\x55');
    _PIPE_LINE_TAG_HEADER saved{};
    DMReadParams rp;
    rp.readTagHeader = true;
    bool end = false;
    ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), size, saved, rp, end, false, nullptr, nullptr), 0)
        << reader.m_szErrorString;
    EXPECT_EQ(rp.physicalBytesRead, size);
    EXPECT_EQ(rp.physicalBytesToBeRead, size);
    EXPECT_FALSE(end);
    buffer.resize(static_cast<size_t>(size));
    EXPECT_EQ(Comparable(buffer), Comparable(whole[k]));
    EXPECT_EQ(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data())->next_hdr_offset, 0u);
    // The next batch goes on with the next record.
    std::vector<std::vector<char>> rest;
    // A new saved header and new parameters are used from here on, which works because the batch
    // before ended on a record boundary.
    ASSERT_EQ(PackedChunk(reader, 1 << 20, rest), 0) << reader.m_szErrorString;
    ASSERT_EQ(rest.size(), whole.size() - k - 1);
    for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(SeqOf(rest[i]), k + 1 + i);
        EXPECT_EQ(Comparable(rest[i]), Comparable(whole[k + 1 + i])) << i;
    }
}

// ---- Refusals.

TEST_F(DedupAuxCopyTest, TinyPackedBuffersFailInsteadOfHandingOutNothingForEver) {
    // The file header comes first, then data records of up to 64 KiB.
    Backup(1, {{1u << 20, 5}});
    std::vector<CommittedChunk> chunks = Chunks(kCopy);
    ASSERT_EQ(chunks.size(), 1u);
    // The buffer must hold the largest record the chunk contains, not just the next one. With 4096
    // bytes a data record of up to 65632 cannot fit, however often the call is repeated, so the
    // read has to fail instead of returning empty batches. The last case shows the size that is
    // enough.
    struct Case {
        char const* name;
        int batchBytes;
        int result;
        int64_t code;  // 0: not looked at
    } const cases[] = {{"no buffer room", 0, -1, 0},
                       {"below one tag header", 95, -1, 0},
                       {"one tag header", 96, -1, DmErr::kTagBufferSize},
                       {"room for small records only", 4096, -1, DmErr::kTagBufferSize},
                       {"room for the largest record", kMaxTagRecordBytes + kTagBytes, 0, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SiMover reader;
        StartReader(reader);
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
        std::vector<std::vector<char>> handed;
        EXPECT_EQ(PackedChunk(reader, c.batchBytes, handed), c.result);
        if (c.code) {
            EXPECT_EQ(reader.ErrorCode(), c.code);
        }
    }
}

TEST_F(DedupAuxCopyTest, TheSingleRecordReadRefusesAFailedMoverAndTouchesNothing) {
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks(kCopy);
    SiMover reader;
    StartReader(reader);
    ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
    std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
    DMReadParams rp;
    bool end = false;
    // The error flag is set by hand to stand for an earlier failure. After it is reset, the same
    // reader must deliver record 0, the file header, which proves that the refused call did not
    // move the read position.
    reader.m_bErrorOccured = true;
    EXPECT_EQ(reader.ReadForAuxCopy(buffer.data(), rp, end, false), -1);
    reader.resetErrorOccuredFlag();
    ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), rp, end, false), 0) << reader.m_szErrorString;
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
    EXPECT_EQ(zqbe::FromBE(h->seq_no), 0u) << "the refused call read nothing";
    EXPECT_EQ(zqbe::FromBE(h->buf_type), static_cast<uint32_t>(PL_FS_HDR));
}

// ---- A copy writer whose archive file cannot be created.

// The first record of an archive file makes the copy writer create it; when the archive
// manager cannot give the archive file, the record fails with 30022 naming the archive file,
// the creation's pending reason stays, the writer refuses all that follows and nothing
// reaches the copy.
TEST_F(DedupAuxCopyTest, ACopyWriterThatCannotCreateTheArchiveFileFailsWithNothingCommitted) {
    class PlainWriter : public HostMover {
    public:
        using DataMoverBaseTapeCat::m_iPendingReason;
    };
    // The last field is the function name expected in the log. Both deduplicating variants name
    // the same function, because single records and pipeline buffers meet there, while the plain
    // writer reports from its two separate entry points.
    struct Writer {
        char const* name;
        bool dedup;
        bool chain;  // WritePipeLineBuffer, else Write
        char const* where;
    } const writers[] = {
        {"plain, one record", false, false, "DataMoverBase::Write()"},
        {"plain, pipeline buffer", false, true, "DataMoverBase::WritePipeLineBuffer"},
        {"dedup, one record", true, false, "DataMoverSingleInstancer::WriteATagHdrDataPair"},
        {"dedup, pipeline buffer", true, true, "DataMoverSingleInstancer::WriteATagHdrDataPair"},
    };
    struct Cause {
        char const* name;
        int afId;
        bool known;  // the archive manager holds the archive file; its answer then fails
    } const causes[] = {{"unknown to the archive manager", 31, false}, {"the archive manager fails", 32, true}};
    // Only 32 is registered. Archive file 31 fails because nobody knows it, and 32 needs the
    // planned fault further down to fail.
    AddArchiveFile(32);
    long long jobId = 950;
    for (Cause const& cause : causes) {
        for (Writer const& w : writers) {
            SCOPED_TRACE(std::string(cause.name) + ", " + w.name);
            zqcontrol::Faults::Clear();
            zqcontrol::Recorder::Clear();
            PlainWriter plain;
            SiMover dedup;
            // The two movers have different types, so one side is cast to the common base to give
            // the conditional expression a single type. Both are built each time, but only the
            // chosen one is initialised.
            DataMoverBaseTapeCat& dm = w.dedup ? static_cast<DataMoverBaseTapeCat&>(dedup) : plain;
            _JobContext ctx;
            ctx.jobId = ++jobId;
            DMInitParams p = Params(jobId);
            // The dedup writer writes into the one store there is, that of the backup copy.
            p.iCopyId = w.dedup ? kCopy : kAuxCopy;
            p.bAuxCopy = true;
            p.bPadHeader = true;
            p.llSignatureMode = w.dedup ? 1 : 0;
            ASSERT_EQ(dm.Init(p, &ctx), 0);
            ASSERT_EQ(dm.SetDmAsAuxCopyWriter(p, &ctx), 0);
            if (cause.known)
                zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSGetAfileInfo, 1,
                                           FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrBadRequest);
            // The log keeps growing over all eight combinations, so only the text added after this
            // point may count; otherwise a message from an earlier combination could satisfy the
            // check.
            std::string const logBefore = Log();
            std::vector<char> record = Record(PL_DATA, static_cast<uint32_t>(cause.afId), 3000, 1);
            auto write = [&] {
                return w.chain ? WriteChain(dm, 0, record, &ctx) : WriteOne(dm, cause.afId, record, &ctx);
            };
            EXPECT_EQ(write(), -1);
            EXPECT_EQ(w.dedup ? dedup.ErrorCode() : plain.m_iErrorCode, DmErr::kAuxLazyCreate);
            EXPECT_EQ(w.dedup ? dedup.m_iPendingReason : plain.m_iPendingReason, DmEvent::kArchFileInfo);
            std::string const said = "**ERROR** " + std::string(w.where) + ": Failed to create archive file " +
                                     std::to_string(cause.afId) + " for Aux Copy Write";
            EXPECT_NE(Log().substr(logBefore.size()).find(said), std::string::npos) << said;
            // Failed for good: nothing later is taken or closed.
            zqcontrol::Faults::Clear();
            // The planned fault is gone by now, so for archive file 32 this second refusal comes
            // from the writer's own failed state and not from the archive manager.
            EXPECT_EQ(write(), -1);
            EXPECT_EQ(dm.CloseAuxCopyWriter(cause.afId), -1);
            CDMArchFileInfo info;
            EXPECT_FALSE(dm.getArchFileInfo(cause.afId, info));
            // The recorder was cleared at the start of this combination, so zero means that this
            // writer neither asked for a chunk nor closed one.
            EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 0u);
            EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSCloseChunk), 0u);
        }
    }
    EXPECT_TRUE(CommittedParts().empty());
}

// ---- The writer's start offset of a copied archive file.

TEST_F(DedupAuxCopyTest, TheStartOffsetComesFromTheArchiveManagerOrFailsWithItsCode) {
    Backup(1, {{3000, 3}});
    int64_t physSize = 0;
    // The expected offset is the sum of the physical sizes of archive file 1 in all committed
    // parts, taken from the store and not written out as a number.
    for (CommittedPart const& p : CommittedParts()) physSize += p.afId == 1 ? p.physSize : 0;
    ASSERT_GT(physSize, 0);
    ArchiveManagerDS am(1);
    // Makes the next question for close-chunk information fail. In the case that is not an
    // auxiliary copy the result is still 0 without an error, which shows that the mover never
    // asked.
    auto const failAsk = [] {
        zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSGetCloseChunkInfo, 1, FXErrorUtil::kFamilyMM,
                                   0x1234);
    };
    struct Case {
        char const* name;
        int appType;
        std::vector<int> afIds;
        std::function<void()> plan;
        long long result;
        int code;
        int reason;
    } const cases[] = {
        // Asking would fail.
        {"not an auxiliary copy", DM_USER_APPLN_DEFAULT, {1}, failAsk, 0, 0, 0},
        // Where the copy's committed chunks leave archive file 1.
        {"the only archive file", DM_USER_APPLN_AUX_COPY, {1}, nullptr, physSize, 0, 0},
        {"no archive file", DM_USER_APPLN_AUX_COPY, {}, nullptr, -1, 30024, DmEvent::kDedupAuxCopyStartOffset},
        {"two archive files", DM_USER_APPLN_AUX_COPY, {1, 2}, nullptr, -1, 30064, DmEvent::kDedupAuxCopyArchFiles},
        {"the archive manager fails", DM_USER_APPLN_AUX_COPY, {1}, failAsk, -1, 30065,
         DmEvent::kDedupAuxCopyStartOffset},
        {"the archive manager answers no entry", DM_USER_APPLN_AUX_COPY, {1},
         [] { zqcontrol::Script::Push(zqcontrol::server::kOpArchiveManagerDSGetCloseChunkInfo, "empty"); }, -1,
         30065, DmEvent::kDedupAuxCopyStartOffset},
    };
    // The mover is never initialised here; each case sets just the fields the query reads. An
    // empty archive-file map and one with two entries are both refused, since the offset is
    // defined for exactly one archive file. An answer without entries gives the same code, 30065,
    // as a failed call.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        SiMover dm;
        dm.m_userApplicationType = static_cast<DataMoverUserAppln>(c.appType);
        dm.m_pArchMgr = &am;
        dm.m_chunkInfo.setChunkId(500);
        dm.m_chunkInfo.setCopyId(kCopy);
        for (int af : c.afIds) {
            CDMArchFileInfo info;
            info.m_archFileId = af;
            ASSERT_TRUE(dm.m_chunkInfo.addArchFileInfoToMap(info));
        }
        if (c.plan) c.plan();
        EXPECT_EQ(dm.getPhysicalStartOffsetforCurrChunkForAuxCopy(), c.result);
        if (c.code) {
            EXPECT_EQ(dm.ErrorCode(), c.code);
            EXPECT_EQ(dm.m_iPendingReason, c.reason);
        }
        // The archive manager object belongs to the test and is shared by all cases, so the
        // pointer is taken back before the mover is destroyed.
        dm.m_pArchMgr = nullptr;
    }
}

}  // namespace
}  // namespace dmhost
