// DataMoverSingleInstancer restore reading of the older reference headers (0x8b/0x8c) through ReadTagHeader: runs read from their data files, references followed into another chunk's primary, and damaged headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqControl.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/DataMover2/SfileMultiBlkRdrFixture.h"

namespace {

namespace fs = std::filesystem;

// The mover's constructor and the mount path added in OpenChunk both use this id, so the store and
// the mover agree on the media agent.
constexpr int kMediaAMId = 2;
// HeaderRecord and StartRecord::Bytes stamp this id into the headers they build, and ReadAll
// passes it with its data requests.
constexpr int kAfId = 21;
constexpr int64_t kChunk = 30;         // the chunk being read
constexpr int64_t kPrimaryChunk = 31;  // holds the primary a reference names
// WritePrimaryChunk puts this many zero bytes in front of the primary's start record, which
// therefore begins at byte 32768 of the metadata file.
constexpr uint32_t kChunkBlock = 32768;

// A record as restore hands it over: its type and its data.
struct RestoredRec {
    uint32_t type;
    std::vector<char> data;
    // Member-wise equality lets the tests compare whole vectors of records, so a wrong type,
    // length, byte or order fails the same single check.
    bool operator==(RestoredRec const&) const = default;
};

// GoogleTest picks this up for its failure messages. It prints the length instead of the bytes,
// and std::dec undoes std::hex so the size is written in decimal.
std::ostream& operator<<(std::ostream& os, RestoredRec const& r) {
    return os << "{type 0x" << std::hex << r.type << std::dec << ", " << r.data.size() << " bytes}";
}

// The mover restoring archive file 21 of chunk 30 from the store that has it open, as the
// host's initialisation for reading leaves it.
class RefHdrMover : public DataMoverSingleInstancer {
public:
    // Does by hand the setup that reading needs. The store is entered twice, as the general media
    // object and as the single-instancing store, and both pointers must name the same object.
    RefHdrMover(_JobContext const& ctx, SingleInstancer_FS* store, ZQMMreserveMount* reservation)
        : DataMoverSingleInstancer(true, false) {
        m_jobContext = ctx;
        m_iMediaAMId = kMediaAMId;
        m_cargohostClientName = "client01";
        m_iMode = 2;
        m_MediaObject = store;
        m_pSIFS = store;
        m_zqmmReserveMount = reservation;
        m_nCurrentAFileId = kAfId;
        m_pReadDiscardBuffer.reset(new char[kReadBufferSize]);
        m_chunkInfo.setChunkId(kChunk);
    }
    // The fixture owns the store and the reservation. This body runs before the base destructor,
    // which therefore finds both pointers null.
    ~RefHdrMover() override {
        m_MediaObject = nullptr;
        m_zqmmReserveMount = nullptr;
    }
    RefHdrMover(RefHdrMover const&) = delete;
    RefHdrMover& operator=(RefHdrMover const&) = delete;

    using DataMoverSingleInstancer::m_bUsingPrimaryFile;
    using DataMoverSingleInstancer::m_nSIMode;
    using DataMoverSingleInstancer::m_sPrimaryDataFile;
    using DataMoverSingleInstancer::m_RefHdrPrimary;
    using DataMoverSingleInstancer::OnPlRefHdrStart;

    // Header and data requests until the tag stream ends (0) or a request fails (its result,
    // -3 for a data request).
    int ReadAll(std::vector<RestoredRec>& out) {
        std::vector<char> buf(kTagHeaderSize + kReadBufferSize);
        // The bound turns a reader that never reaches its end into the result -4 instead of a
        // hanging test. A layout with 100 records or more would need a higher bound.
        for (int i = 0; i < 100; ++i) {
            tag_header_t hdr;
            int const r = ReadTagHeader(buf.data(), hdr, true, nullptr, nullptr);
            // Anything but a full header ends the loop, so the end of the stream (0) and an error
            // such as -1 reach the test unchanged.
            if (r != kTagHeaderSize) return r;
            auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data());
            // The length is taken from the header in `buf`, which is still in network byte order,
            // so this checks the bytes handed out and not the converted `hdr`.
            int const len = static_cast<int>(TagDataLengthNBO(nbo));
            // The data goes right behind the header in the same buffer. A record without data
            // makes no data request, and a short read counts as a failure.
            if (len != 0 && ReadDataSpecific(buf.data() + kTagHeaderSize, len, eTagData, eReadFromData, kAfId) != len)
                return -3;
            // The data is copied out because the next round overwrites `buf`. The type is
            // converted to host order so that it compares with the PL_ constants.
            out.push_back({zqbe::FromBE(nbo->buf_type),
                           std::vector<char>(buf.begin() + kTagHeaderSize, buf.begin() + kTagHeaderSize + len)});
        }
        return -4;
    }
};

// Copies the object's bytes as they lie in memory, so a structure must already be in its on-disk
// byte order when it is passed here.
void Append(std::vector<char>& to, void const* bytes, size_t n) {
    auto const* b = static_cast<char const*>(bytes);
    to.insert(to.end(), b, b + n);
}
void Append(std::vector<char>& to, std::vector<char> const& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The header alone. `dataSize` is what the header announces, and the caller decides whether that
// data follows here, lies in a data file or is missing.
std::vector<char> HeaderRecord(uint32_t type, uint32_t dataSize) {
    _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(type, dataSize, kAfId);
    std::vector<char> out;
    Append(out, &h, sizeof h);
    return out;
}

// A record whose data follows its header in the metadata file.
std::vector<char> Inline(uint32_t type, std::vector<char> const& data) {
    std::vector<char> out = HeaderRecord(type, static_cast<uint32_t>(data.size()));
    Append(out, data);
    return out;
}

// Pads the name with NULs to the full field. A name of 128 characters or more fills the field, is
// cut there and has no terminating NUL.
std::vector<char> NameField(std::string const& name) {
    std::vector<char> f(SingleInstanceReferenceHdrEx::kNameSize, '\0');
    std::memcpy(f.data(), name.data(), std::min(name.size(), f.size()));
    return f;
}

// A start record: the short body, or the extended one with the records (host order here).
struct StartRecord {
    std::vector<char> name = NameField("RUN");
    uint32_t version = 0;
    bool extended = false;
    uint32_t hasRecords = 0;
    uint32_t isPrimary = 0;
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
    uint64_t dataOffset = 0;

    // The extended start record a writer of primaries stores before a primary's own run.
    static StartRecord OfPrimary(std::string const& name, uint32_t version, uint64_t dataOffset = 0) {
        StartRecord s;
        s.name = NameField(name);
        s.version = version;
        s.extended = true;
        s.hasRecords = 1;
        s.isPrimary = 1;
        s.dataOffset = dataOffset;
        return s;
    }

    // Builds the record as it lies in the metadata file: 96 header bytes plus a body of 192 bytes
    // (288 in total) or, when extended, of 400 bytes (496 in total).
    std::vector<char> Bytes() const {
        SingleInstanceReferenceHdrEx r;
        uint32_t const body = static_cast<uint32_t>(extended ? kRefHdrExBodySize : kRefHdrShortBodySize);
        r.TagHdr = MakeTagHeader(PL_DM_SI_METADATA_REF_HDR_START, body, kAfId);
        // Copies the whole field, so `name` must hold at least that many bytes. Assign it through
        // NameField or with a vector of exactly kNameSize.
        std::memcpy(r.Name, name.data(), sizeof r.Name);
        r.Version = zqbe::ToBE(version);
        r.DataOffset = zqbe::ToBE(dataOffset);
        if (extended) {
            r.Recs.HasRecords = zqbe::ToBE(hasRecords);
            r.Recs.IsPrimary = zqbe::ToBE(isPrimary);
            r.Recs.Primary = primary;
            r.Recs.Secondary = secondary;
            // The conversion works on the copies in `r`. The members keep host order, so the
            // method can be const and be called repeatedly.
            ConvertByteOrder(&r.Recs.Primary);
            ConvertByteOrder(&r.Recs.Secondary);
        }
        std::vector<char> out;
        // Cuts the structure after the announced body. For a short record this drops the part
        // behind the first 192 body bytes.
        Append(out, &r, kTagHeaderSize + body);
        return out;
    }
};

// An end record carries the 128-byte name field followed by zeros up to the 192 bytes of the short
// body.
std::vector<char> End(std::string const& name = "RUN") {
    std::vector<char> out = HeaderRecord(PL_DM_SI_METADATA_REF_HDR_END, static_cast<uint32_t>(kRefHdrShortBodySize));
    std::vector<char> body = NameField(name);
    body.resize(kRefHdrShortBodySize, '\0');
    Append(out, body);
    return out;
}

// Test content of a given length. Callers pass different seeds where two contents must be told
// apart.
std::vector<char> Bytes(size_t n, unsigned seed) { return dmhost::dedupread::Pattern(n, seed, 7); }

// A run: its records' headers for the metadata file, their data for the data file.
struct RunLayout {
    std::vector<RestoredRec> records;
    // The headers back to back with no data between them, as the metadata file holds a run. Each
    // header tells how many bytes its record takes from the data file.
    std::vector<char> Headers() const {
        std::vector<char> out;
        for (auto const& r : records) Append(out, HeaderRecord(r.type, static_cast<uint32_t>(r.data.size())));
        return out;
    }
    // The data back to back without separators, in the order of the headers. Sizes 100, 2000 and 5
    // give 2105 bytes, and the reader can split them just by the header sizes.
    std::vector<char> Data() const {
        std::vector<char> out;
        for (auto const& r : records) Append(out, r.data);
        return out;
    }
};

// The seed goes up by one per record, so sizes {100, 2000, 5} with seed 1 use seeds 1, 2 and 3.
// Swapped or shifted records then show up as different bytes.
RunLayout MakeRun(std::vector<size_t> const& sizes, unsigned seed) {
    RunLayout run;
    for (size_t s : sizes) run.records.push_back({PL_DATA, Bytes(s, seed++)});
    return run;
}

class RefHdrReadTest : public SfileRdrTest {
protected:
    void SetUp() override {
        SfileRdrTest::SetUp();
        auto r = reservation.Reservation();
        // The same mount path id that Primary() writes into its records, so the reservation covers
        // the mount path a reference names.
        r.mountPathId = 5;
        reservation.SetReservation(r);
    }
    void TearDown() override {
        // The mover holds a plain pointer to the store, so it has to go first. The store is then
        // closed before it is destroyed, and the base fixture is taken down last.
        mover.reset();
        if (store) store->Close();
        store.reset();
        SfileRdrTest::TearDown();
    }

    // Between the cases of a table: no mover, no store, no chunk folders, the log read
    // from here on, no assertion reports.
    void Reset() {
        mover.reset();
        if (store) store->Close();
        store.reset();
        for (int64_t c : {kChunk, kPrimaryChunk, int64_t{32}}) fs::remove_all(ChunkDir(c));
        // The log is not emptied. Remembering its present length makes Logged() skip the lines of
        // earlier cases.
        m_logMark = LogLines().size();
        zqcontrol::Recorder::Clear();
    }
    // Counts lines that contain the text, from the mark onwards. A line holding the text twice
    // counts once.
    size_t Logged(std::string const& text) const {
        std::vector<std::string> const lines = LogLines();
        size_t n = 0;
        for (size_t i = m_logMark; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Gives a failing expectation some context. It ignores the mark, so the line can come from an
    // earlier case.
    std::string LastLog() const {
        std::vector<std::string> const lines = LogLines();
        return lines.empty() ? std::string() : lines.back();
    }

    // Creates missing folders and replaces an existing file. The stream is a temporary, so it is
    // flushed and closed when the statement ends and the store sees the full content.
    static void WriteFile(std::string const& path, std::vector<char> const& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string MetaFile(int64_t chunk) const {
        return ChunkDir(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk);
    }

    // Chunk 30 with this metadata, open in a reading store, and a mover over it.
    void OpenChunk(std::vector<char> const& metadata) {
        WriteFile(MetaFile(kChunk), metadata);
        store = Store(false, 2);
        SMountInfo mp = DiskMountPath();
        mp.iAMId = kMediaAMId;
        // The mount path is registered before Open, which gets just the chunk's id and no path.
        store->AddMPInfoToList(mp);
        MediaFSArchiveFileId_t id = ChunkId(kChunk);
        ASSERT_EQ(store->Open(&id, 0), 0) << store->ErrorText();
        mover = std::make_unique<RefHdrMover>(ctx, store.get(), &reservation);
    }

    // The primary of a run stored in chunk 31 in the older per-object layout; its data file
    // is an SFile of version 1 read from its start.
    CPrimaryRecord Primary(RunLayout const& run) const {
        CPrimaryRecord p;
        p.id = 555;
        p.archiveFileId = 9;
        p.archiveFileOffset = 1000;
        p.metaOffset = 2000;
        p.objectNumber = 3;
        p.objMetaOffset = 0;
        p.mountPathId = 5;
        p.volumeId = 7;
        p.chunkId = kPrimaryChunk;
        p.size = run.Data().size();
        p.tagHeaderCount = static_cast<uint32_t>(run.records.size());
        std::memset(p.signature, 0xA5, sizeof p.signature);
        return p;
    }
    static CSecondaryRecord Secondary() {
        CSecondaryRecord s;
        s.id = 777;
        // Equals the id that Primary() sets, which links the two records.
        s.primaryId = 555;
        s.archiveFileId = kAfId;
        return s;
    }

    // Chunk 31 holding the primary of `run` (whose first record's data starts with the data
    // file's SFile header) behind the given start record.
    void WritePrimaryChunk(RunLayout const& run, StartRecord const& own) {
        std::vector<char> meta(kChunkBlock, '\0');
        Append(meta, own.Bytes());
        Append(meta, run.Headers());
        Append(meta, End("PRIMARY"));
        WriteFile(MetaFile(kPrimaryChunk), meta);
        // The file name is derived from Primary(run), not from `own`. The data file is therefore
        // found even when the start record was spoiled, and a failure then comes from the
        // comparison.
        CPrimaryRecord const p = Primary(run);
        WriteFile(ChunkDir(kPrimaryChunk) + "/" +
                      SingleInstancer_FS::GetSIFileName(p.archiveFileOffset, p.metaOffset,
                                                        static_cast<int32_t>(p.objectNumber), p.objMetaOffset, true),
                  run.Data());
    }

    // A run of chunk 31 whose data file begins with its SFile header, and the primary's own
    // start record as a writer of primaries stores it.
    RunLayout PrimaryRun() const {
        RunLayout run = MakeRun({372, 1000, 7}, 40);
        std::vector<char> const h = SFileHeader();
        // The SFile header overwrites the beginning of the first record, so it comes back as part
        // of that record's data. It must fit into the record's 372 bytes.
        std::copy(h.begin(), h.end(), run.records[0].data.begin());
        return run;
    }
    StartRecord PrimaryStart(RunLayout const& run) const {
        StartRecord s = StartRecord::OfPrimary("PRIMARY", 1);
        s.primary = Primary(run);
        s.secondary = Secondary();
        return s;
    }
    // The reference in chunk 30: an extended start record naming chunk 31's primary.
    StartRecord Reference(RunLayout const& run) const {
        StartRecord s = PrimaryStart(run);
        s.isPrimary = 0;
        return s;
    }

    // Chunk 31 holding the primary of `run` behind a reference header at offset 200 of its
    // metadata file, its data in an SFile: the SFile reader takes the primary's start record.
    CPrimaryRecord WriteReferencedPrimaryChunk(RunLayout const& run) const {
        // Used both for the padding in front of the start record and for the returned
        // objMetaOffset. The two must stay equal for the reference to lead to that record.
        constexpr uint64_t kAt = 200;
        constexpr uint64_t kLogical = 1000;
        // The logical offset also goes to SFileWithObject below, so the start record points at the
        // place where the object is stored.
        StartRecord const own = StartRecord::OfPrimary("SFILE_REF", 2, kLogical);
        std::vector<char> meta(kAt, '\0');
        Append(meta, own.Bytes());
        Append(meta, run.Headers());
        Append(meta, End("SFILE_REF"));
        WriteFile(MetaFile(kPrimaryChunk), meta);
        WriteFile(ChunkDir(kPrimaryChunk) + "/SFILE_REF", SFileWithObject(kLogical, run.Data()));
        // The caller has to put this record into its reference. The start record written above
        // keeps default record copies, so the identifying values are found here alone.
        CPrimaryRecord p = Primary(run);
        p.flags = kPrimaryFlagInSFile;
        p.objectNumber = 0;
        p.objMetaOffset = kAt;
        return p;
    }

    // An SFile of version 1 whose object at `offset` is a data header and then `data`.
    std::vector<char> SFileWithObject(uint64_t offset, std::vector<char> const& data) const {
        std::vector<char> const header = SFileHeader();
        // The file is at least as long as the SFile header. The object lands at `offset` just when
        // that is not smaller than the header size; otherwise it follows the header directly.
        std::vector<char> f(std::max<size_t>(offset, header.size()), '\0');
        std::copy(header.begin(), header.end(), f.begin());
        SDataHeader const h;
        Append(f, &h, sizeof h);
        Append(f, data);
        return f;
    }

    // Declared before `mover`, because members are destroyed in reverse order and the mover points
    // into the store.
    std::unique_ptr<TestStore> store;
    std::unique_ptr<RefHdrMover> mover;
    // Index of the first log line that belongs to the current case. Zero covers the whole log,
    // which suits tests that never call Reset().
    size_t m_logMark = 0;
};

// ---- Runs of this chunk.

TEST_F(RefHdrReadTest, AStartRecordOpensTheRunsDataFileInTheChunkFolderAndItsRecordsReadBackWithTheirData) {
    struct Case {
        char const* what;
        uint32_t version;
        std::string name;
    };
    // The writer stores the full path of the data file it wrote, possibly on another host.
    Case const cases[] = {
        {"version 0 as written, a full path", 0, "/elsewhere/mp/V_7/CHUNK_30/RUN"},
        {"version 1, a bare name", 1, "RUN"},
        {"version 1, a path through another chunk's folder", 1, "../CHUNK_32/RUN"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RunLayout const run = MakeRun({100, 2000, 5}, 1);
        // The same name in another chunk holds other bytes: never read.
        WriteFile(ChunkDir(32) + "/RUN", Bytes(run.Data().size(), 99));
        WriteFile(ChunkDir(kChunk) + "/RUN", run.Data());
        RestoredRec const item{PL_FS_HDR, Bytes(64, 3)};
        // A record with inline data behind the run. Reading it correctly shows that the reader
        // went back from the data file to the metadata file at the right position.
        RestoredRec const after{kLogicalDataRecordType, Bytes(30, 4)};
        // This record is missing from `want`: the reader consumes it, with its 40 bytes, without
        // handing it out. The same holds for the start and end records.
        std::vector<char> meta = Inline(PL_DM_SI_METADATA_OFFSET_HDR, std::vector<char>(40, '\0'));
        Append(meta, Inline(item.type, item.data));
        StartRecord s;
        s.version = c.version;
        s.name = NameField(c.name);
        std::vector<char> const start = s.Bytes();
        // 96 header bytes plus the short body of 192.
        ASSERT_EQ(start.size(), 288u);
        Append(meta, start);
        Append(meta, run.Headers());
        Append(meta, End());
        Append(meta, Inline(after.type, after.data));
        ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));

        std::vector<RestoredRec> got;
        EXPECT_EQ(mover->ReadAll(got), 0) << LastLog();
        std::vector<RestoredRec> want{item};
        want.insert(want.end(), run.records.begin(), run.records.end());
        want.push_back(after);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(store->DataFileOpen()) << "the end record closes the data file";
        Reset();
    }
}

TEST_F(RefHdrReadTest, VersionTwoReadsTheRunAtItsOffsetInTheLastComponentsSFile) {
    RunLayout const run = MakeRun({300, 40}, 5);
    // Given to the start record and to the SFile alike. The run's 340 bytes begin behind the data
    // header at this offset, not at the start of the file as in versions 0 and 1.
    constexpr uint64_t kOffset = 4096;
    WriteFile(ChunkDir(kChunk) + "/SFILE_CONTAINER_002", SFileWithObject(kOffset, run.Data()));
    // The folders in this path do not exist in the test. The read succeeds because the last
    // component is looked up in the chunk's own folder.
    StartRecord const s = StartRecord::OfPrimary("/old/host/V_7/CHUNK_30/SFILE_CONTAINER_002", 2, kOffset);
    std::vector<char> meta = s.Bytes();
    Append(meta, run.Headers());
    Append(meta, End());
    ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
    std::vector<RestoredRec> got;
    EXPECT_EQ(mover->ReadAll(got), 0) << LastLog();
    EXPECT_EQ(got, run.records);
}

TEST_F(RefHdrReadTest, VersionTwoWithoutRecordsOpensNothing) {
    // A short body carries no records whatever its buffer held before.
    for (bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "400-byte body" : "192-byte body");
        StartRecord s;
        s.version = 2;
        s.extended = extended;
        s.name = NameField("RUN");
        // A file of the named data exists, so an attempt to open it would succeed and show in
        // DataFileOpen().
        WriteFile(ChunkDir(kChunk) + "/RUN", Bytes(50, 1));
        RestoredRec const next{PL_FS_HDR, Bytes(20, 2)};
        std::vector<char> meta = s.Bytes();
        Append(meta, Inline(next.type, next.data));
        ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
        tag_header_t hdr;
        std::vector<char> buf(kTagHeaderSize + 100);
        // Set beforehand so that a start record which changes the mode would be noticed below.
        mover->m_nSIMode = 3;
        // One call passes over the start record and returns the header behind it, which is why the
        // type checked next is that of `next`.
        ASSERT_EQ(mover->ReadTagHeader(buf.data(), hdr, true, nullptr, nullptr), kTagHeaderSize);
        EXPECT_EQ(hdr.buf_type, next.type);
        EXPECT_EQ(mover->m_nSIMode, 3) << "left as it was";
        EXPECT_FALSE(store->DataFileOpen());
        EXPECT_FALSE(mover->m_bUsingPrimaryFile);
        Reset();
    }
}

TEST_F(RefHdrReadTest, AnEndRecordNamesItsDataFileWithinItsNameField) {
    RunLayout const run = MakeRun({10}, 1);
    WriteFile(ChunkDir(kChunk) + "/RUN", run.Data());
    std::vector<char> meta = StartRecord().Bytes();
    Append(meta, run.Headers());
    // Every byte of the end record's body is text: only its 128-byte name field counts.
    std::vector<char> end = HeaderRecord(PL_DM_SI_METADATA_REF_HDR_END, static_cast<uint32_t>(kRefHdrShortBodySize));
    // Fills the 192 body bytes with 'N', leaving no NUL to stop at. A name read as a plain C
    // string would run past its field, while the expected result is exactly 128 characters.
    end.resize(kTagHeaderSize + kRefHdrShortBodySize, 'N');
    Append(meta, end);
    ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
    std::vector<RestoredRec> got;
    EXPECT_EQ(mover->ReadAll(got), 0) << LastLog();
    EXPECT_EQ(got, run.records);
    EXPECT_EQ(mover->m_sPrimaryDataFile, std::string(SingleInstanceReferenceHdrEx::kNameSize, 'N'));
    EXPECT_EQ(mover->m_nSIMode, 3);
}

// ---- References to a primary in another chunk.

TEST_F(RefHdrReadTest, AReferenceIsFollowedIntoThePrimaryAndItsOwnCopyOfTheRunIsSkipped) {
    RunLayout const primary = PrimaryRun();
    WritePrimaryChunk(primary, PrimaryStart(primary));
    // The reference's own headers differ from the primary's: only the primary's come back.
    RunLayout const own = MakeRun({10, 20, 30}, 70);
    RestoredRec const after{kLogicalDataRecordType, Bytes(33, 8)};
    std::vector<char> meta = Reference(primary).Bytes();
    // 96 header bytes plus the extended body of 400.
    ASSERT_EQ(meta.size(), 496u);
    Append(meta, own.Headers());
    Append(meta, End());
    Append(meta, Inline(after.type, after.data));
    ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
    // Nothing of this chunk's own is opened for the reference.
    WriteFile(ChunkDir(kChunk) + "/PRIMARY", Bytes(primary.Data().size(), 98));

    std::vector<RestoredRec> got;
    EXPECT_EQ(mover->ReadAll(got), 0) << LastLog();
    std::vector<RestoredRec> want = primary.records;
    want.push_back(after);
    EXPECT_EQ(got, want) << "the run's three headers and the end record with its 192 bytes are consumed exactly";
    EXPECT_FALSE(mover->m_bUsingPrimaryFile);
    // The record that was followed stays in the mover after the run has ended; just the flag for
    // using a primary is cleared.
    EXPECT_EQ(mover->m_RefHdrPrimary.id, 555u);
}

TEST_F(RefHdrReadTest, APrimaryWhoseStartRecordDoesNotMatchTheReferenceFailsTheRead) {
    struct Case {
        char const* what;
        // Changes the primary's own start record in chunk 31, never the reference. The lambdas
        // capture nothing, so a plain function pointer can hold them.
        void (*spoil)(StartRecord&);
        char const* log;
    };
    // The size case compares 1380 in the start record with 1379 in the reference. The signature
    // case flips one bit in the last of 64 bytes, so a comparison that stops early would miss it.
    Case const cases[] = {
        {"not a primary", [](StartRecord& s) { s.isPrimary = 0; }, "The primary records are not equal. IsPrimary [0]"},
        {"another size", [](StartRecord& s) { ++s.primary.size; }, "The primary records are not equal. IsPrimary [1]"},
        {"another signature", [](StartRecord& s) { s.primary.signature[63] ^= 1; },
         "The primary records are not equal. IsPrimary [1]"},
        {"a short body without records", [](StartRecord& s) { s.extended = false; },
         "The primary records are not equal. IsPrimary [0]"},
        {"version 2", [](StartRecord& s) { s.version = 2; }, "ntohl(SIRefHdr.Version) == 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RunLayout const primary = PrimaryRun();
        StartRecord own = PrimaryStart(primary);
        c.spoil(own);
        WritePrimaryChunk(primary, own);
        std::vector<char> meta = Reference(primary).Bytes();
        Append(meta, primary.Headers());
        Append(meta, End());
        ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
        std::vector<RestoredRec> got;
        EXPECT_EQ(mover->ReadAll(got), -1);
        // The check comes before the first header of the run is handed out, so a mismatch yields
        // no records at all.
        EXPECT_TRUE(got.empty());
        // A prefix test: rfind with position 0 can match at the beginning alone. The version case
        // expects a failed assertion, whose text starts with ntohl, and is checked through the
        // recorder instead of the log.
        if (std::string(c.log).rfind("ntohl", 0) == 0) {
            EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 1u);
        } else {
            EXPECT_EQ(Logged(c.log), 1u);
            // Both records are dumped: the start record's, then the one followed.
            EXPECT_GE(Logged("Id [555], AFileId [9]"), 1u);
        }
        Reset();
    }
}

TEST_F(RefHdrReadTest, AShortStartRecordAfterAnExtendedOneOpensItsOwnDataFileNotThePrimaryAgain) {
    // The primary's start record is taken by the SFile reader: the read buffer still holds
    // the reference's records behind the 192 bytes of the next start record.
    RunLayout const primary = MakeRun({500, 60}, 20);
    StartRecord ref = Reference(primary);
    // Replaces the record that names a per-object data file with one that names the SFile, so the
    // other reading path is taken.
    ref.primary = WriteReferencedPrimaryChunk(primary);
    RunLayout const second = MakeRun({64, 128}, 90);
    WriteFile(ChunkDir(kChunk) + "/SECOND", second.Data());
    std::vector<char> meta = ref.Bytes();
    Append(meta, primary.Headers());
    Append(meta, End());
    // A short record fills 192 of the 400 body bytes that the reference used. The 208 bytes behind
    // them must not be taken as records of this one.
    StartRecord s;
    s.version = 1;
    s.name = NameField("SECOND");
    Append(meta, s.Bytes());
    Append(meta, second.Headers());
    Append(meta, End("SECOND"));
    ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
    std::vector<RestoredRec> got;
    EXPECT_EQ(mover->ReadAll(got), 0) << LastLog();
    std::vector<RestoredRec> want = primary.records;
    want.insert(want.end(), second.records.begin(), second.records.end());
    EXPECT_EQ(got, want);
}

TEST_F(RefHdrReadTest, SkippingTheReferencesOwnHeadersFailsOnDamageWithWhatWasRead) {
    struct Case {
        char const* what;
        // Appends what follows the reference in chunk 30, in place of the intact headers and end
        // record. The primary in chunk 31 is left whole.
        void (*tail)(std::vector<char>&, RunLayout const&);
        char const* log;
    };
    Case const cases[] = {
        {"the file ends before the end record",
         [](std::vector<char>& m, RunLayout const& r) {
             Append(m, r.Headers());
         },
         "OnPlRefHdrEnd: Error while reading secondary tag headers. Expected 96. Read 0 bytes"},
        {"a header cut short",
         [](std::vector<char>& m, RunLayout const& r) {
             Append(m, r.Headers());
             // 50 of the 96 bytes of a header. A partial header is reported as -1, whereas a file
             // that ends exactly between two records is reported as 0.
             Append(m, std::vector<char>(50, 'T'));
         },
         "OnPlRefHdrEnd: Error while reading secondary tag headers. Expected 96. Read -1 bytes"},
        {"a header without its magic",
         [](std::vector<char>& m, RunLayout const& r) {
             std::vector<char> h = r.Headers();
             // The first byte of the second header. The first header is skipped normally, so the
             // magic is shown to be checked on later headers too.
             h[kTagHeaderSize] = 'X';
             Append(m, h);
             Append(m, End());
         },
         "OnPlRefHdrEnd: Error while checking the tag magic of secondary tag headers. 'XAGHD01'"},
        {"the end record's data cut short",
         [](std::vector<char>& m, RunLayout const& r) {
             Append(m, r.Headers());
             std::vector<char> e = End();
             // Leaves the header and 100 of the 192 data bytes it announces.
             e.resize(kTagHeaderSize + 100);
             Append(m, e);
         },
         "OnPlRefHdrEnd: Error while reading the data portion of PL_DM_SI_METADATA_REF_HDR_END. Expecting = 192, "
         "Read = -1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RunLayout const primary = PrimaryRun();
        WritePrimaryChunk(primary, PrimaryStart(primary));
        std::vector<char> meta = Reference(primary).Bytes();
        c.tail(meta, primary);
        ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
        std::vector<RestoredRec> got;
        EXPECT_EQ(mover->ReadAll(got), -1);
        EXPECT_EQ(got, primary.records) << "the primary reads whole before its end record";
        EXPECT_EQ(Logged(c.log), 1u);
        Reset();
    }
}

// ---- Damaged start and end records.

TEST_F(RefHdrReadTest, NamesThatLeaveTheChunkFolderOrNameNoFileFailAndNothingOutsideIsRead) {
    struct Case {
        char const* what;
        // Raw bytes instead of a string, because one case needs a field without a terminating NUL.
        std::vector<char> name;
        char const* log;
    };
    std::string const unterminated(SingleInstanceReferenceHdrEx::kNameSize, 'A');
    // Two outcomes are told apart. A path ending in x is reduced to a file that the chunk folder
    // lacks, so the open fails. The other names give no usable file name and are refused before
    // that.
    Case const cases[] = {
        {"a parent's file", NameField("../x"), "Failed to open the datafile"},
        {"the volume's file by a deeper path", NameField("CHUNK_30/../../x"), "Failed to open the datafile"},
        {"empty", NameField(""), "names no data file"},
        {"the folder itself", NameField("."), "names no data file"},
        {"the parent", NameField(".."), "names no data file"},
        {"a folder path", NameField("sub/"), "names no data file"},
        {"without its NUL", std::vector<char>(unterminated.begin(), unterminated.end()), "names no data file"},
    };
    // Version 0 reads the data file from its start and version 2 goes through an SFile offset.
    // Both have to apply the same rules to the name.
    for (uint32_t version : {0u, 2u}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            RunLayout const run = MakeRun({40}, 6);
            // Readable data files outside the chunk folder, and one named by all 128 bytes.
            std::vector<char> const file = version == 2 ? SFileWithObject(128, run.Data()) : run.Data();
            // The files outside the folder are valid for the version under test. If a name were
            // followed there, the read would succeed and the test would notice.
            WriteFile(volume + "/x", file);
            WriteFile(mountPath + "/x", file);
            // The file for the unterminated name does exist in the chunk folder, so that case
            // fails for the missing NUL and not for a missing file.
            WriteFile(ChunkDir(kChunk) + "/" + unterminated, file);
            StartRecord s;
            s.version = version;
            s.name = c.name;
            // Without records a version 2 start record opens nothing, and the name would never be
            // looked at.
            if (version == 2) {
                s.extended = true;
                s.hasRecords = 1;
                s.isPrimary = 1;
                s.dataOffset = 128;
            }
            std::vector<char> meta = s.Bytes();
            Append(meta, run.Headers());
            Append(meta, End());
            ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
            std::vector<RestoredRec> got;
            EXPECT_EQ(mover->ReadAll(got), -1);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(Logged(c.log), 1u);
            EXPECT_FALSE(store->DataFileOpen());
            Reset();
        }
    }
}

TEST_F(RefHdrReadTest, RecordsOfAnotherSizeAreRefusedBeforeTheirBodyIsUsed) {
    struct Case {
        char const* what;
        uint32_t type;
        uint32_t size;
    };
    // A start body may have 192 or 400 bytes and an end body 192. The 288 here is the length of a
    // whole short record with its header, and 400 is valid for a start record but not for an end
    // record.
    Case const cases[] = {
        {"a start record of 288 data bytes", PL_DM_SI_METADATA_REF_HDR_START, 288},
        {"a start record of 96 data bytes", PL_DM_SI_METADATA_REF_HDR_START, 96},
        {"an end record of 400 data bytes", PL_DM_SI_METADATA_REF_HDR_END, 400},
        {"an end record without data", PL_DM_SI_METADATA_REF_HDR_END, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(ChunkDir(kChunk) + "/RUN", Bytes(10, 1));
        std::vector<char> body = NameField("RUN");
        // Cuts the 128-byte name to 96 or 0 bytes or extends it with zeros. The header then
        // announces exactly what is there, so the refusal is due to the size and not to missing
        // data.
        body.resize(c.size, '\0');
        std::vector<char> meta = Inline(c.type, body);
        ASSERT_NO_FATAL_FAILURE(OpenChunk(meta));
        std::vector<RestoredRec> got;
        EXPECT_EQ(mover->ReadAll(got), -1);
        EXPECT_FALSE(store->DataFileOpen());
        Reset();
    }
    // Called with a body of another length, the handler refuses it.
    ASSERT_NO_FATAL_FAILURE(OpenChunk({}));
    // The buffer really holds 400 bytes although 288 are announced, so the call stays within it
    // even if the handler looked at a full extended body.
    std::vector<char> body(kRefHdrExBodySize, '\0');
    EXPECT_FALSE(mover->OnPlRefHdrStart(body.data(), 288));
}

}  // namespace
