// DataMoverSingleInstancer DR-reader operations: a catalogue scan of a dedup volume recognises and parses each object, a chunk read back for DR gives the records a restore gives, and damaged objects give their codes with no key text in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmErrorCodes.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"
#include "tests/support/ChunkMapTrailerText.h"

namespace dmhost {
namespace {

using namespace dedupread;
namespace fs = std::filesystem;

// The deduplicating mover driven as the DR reader front end drives it, the base's DR
// operations done here as they will be: application type 16 and the media object over the
// access path, its DR block size and catalogue scan, the chunk model rebuilt from a scan's
// record and the chunk opened for its lone archive file.
class DrPeer : public DataMoverSingleInstancer {
public:
    // The using lines that follow make inherited members public, so the tests can read the chunk
    // model, the media object and the error text directly.
    DrPeer() : DataMoverSingleInstancer(true, false) {}
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_szErrorString;
    int ErrorCode() const { return getErrorCode(); }

    // The application type is set before Init, and the access path and media type before
    // CreateMediaObject. A failing Init ends the setup with -1; otherwise the caller gets
    // CreateMediaObject's own result.
    int InitRestoreMedia(std::string const& accessPath) {
        SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
        if (Init(ReadParams(600), nullptr) != 0) return -1;
        m_mountPath = accessPath;
        m_iMediaType = kMediaTypeMagnetic;
        return CreateMediaObject();
    }
    // Works through m_MediaObject, so InitRestoreMedia must have succeeded first;
    // InitCatalogOperation has the same need.
    int SetVolumeBlockSize(int kb) { return m_MediaObject->SetDrReaderVolumeBlockSize(kb); }
    // Starts the file number at the mover's start marker once the media object has accepted the
    // scan. Next then checks how far each step moves on from there.
    int InitCatalogOperation() {
        if (m_MediaObject->InitCatalogOperation(0) != 0) return -1;
        m_chunkInfo.setFileNumber(m_nDrStartFileMarker);
        return 0;
    }
    // Turns the chunk model's true or false into the 0 or -1 the other calls of this class return.
    int SetRestoreChunkInformation(DrReaderMetaData const& md) {
        return m_chunkInfo.UpdateDrRestoreChunkInfo(md) ? 0 : -1;
    }
    // Beside the mover's own, not hiding them.
    using DataMoverSingleInstancer::Open;
    // Takes the archive file id from the chunk model, so SetRestoreChunkInformation must have
    // filled m_chunkInfo with the wanted chunk before this call.
    int Open() {
        m_nCurrentAFileId = m_chunkInfo.getLoneArchiveFileId();
        return OpenChunk(m_nCurrentAFileId, 0, nullptr);
    }

    // The base's DR error filter, which a test may switch off to see the raw failure.
    bool DrReaderIgnoreError(bool& endOfMedia) override {
        // Counted before the switch is looked at, so the count shows that the step asked the
        // filter even when filter is off.
        ++filterCalls;
        if (!filter) {
            // Answering false with endOfMedia cleared lets the failure through: the step then
            // returns -1 and still carries its error code.
            endOfMedia = false;
            return false;
        }
        return DataMoverSingleInstancer::DrReaderIgnoreError(endOfMedia);
    }
    bool filter = true;
    int filterCalls = 0;
};

// The backup's mover, its chunk size limit the test's.
class BackupMover : public RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;
    using DataMoverBaseTapeCat::m_szErrorString;
};

// One scan step as it came back.
struct Step {
    // The code is kept beside the result because a filtered error leaves both: a step may return 0
    // and still carry the code of what it passed over.
    int result = 0;
    bool end = false;
    int code = 0;
    DrReaderMetaData md;
};

// Tests either write a volume with Backup and scan it, or put one handmade object in a folder with
// VolumeOf and take a single step over it. Both ways go through StartScan and Next, so the checks
// there apply to nearly every test.
class DedupDrReaderTest : public DmHostTest {
protected:
    // A failed ASSERT in a helper returns from that helper alone; the wrapper makes SetUp stop as
    // well instead of going on without a store.
    void SetUp() override {
        DmHostTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
    }

    // Runs one whole backup job of three files, 2,621,440 bytes (5 << 19), 102,400 bytes and 3,000
    // bytes, and returns the records its mover noted. The job id is 900 plus the archive file id,
    // which the scan test looks for again in the trailer. Sizes and seeds are the same on each
    // call, so a second backup offers the same file contents as the first.
    std::vector<std::vector<char>> Backup(int afId, uint64_t maxChunkBytes = 0, bool crc = false) {
        AddArchiveFile(afId);
        BackupMover dm;
        _JobContext ctx{};
        StartSignedJob(dm, ctx, 900 + afId, afId);
        // The CRC setting and the chunk limit are put in place after the job has started and
        // before the chain is built and given its first file, so they hold for all the records of
        // the three files.
        dm.m_bCrcOnMedia = crc;
        // 0 keeps the limit the mover already has.
        if (maxChunkBytes != 0) dm.m_ullMaxChunkSize = maxChunkBytes;
        hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        AddFile(chain, afId, "docs/a", 5u << 19, 11);
        AddFile(chain, afId, "docs/b", 100u << 10, 12);
        AddFile(chain, afId, "docs/c", 3000, 13);
        // What the chain still holds must go to the mover before Finish ends the job.
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        return dm.records;
    }

    // A DR peer with a catalogue scan started over the access path.
    static void StartScan(DrPeer& dr, std::string const& accessPath) {
        // The order matters: the first call makes the media object that the next two work through.
        // ASSERT needs a function returning void, so a failure here shows in the test's state and
        // not in a return value; callers that must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(dr.InitRestoreMedia(accessPath), 0) << dr.m_szErrorString;
        ASSERT_EQ(dr.SetVolumeBlockSize(kBlockKB), 0);
        ASSERT_EQ(dr.InitCatalogOperation(), 0) << dr.m_szErrorString;
    }

    // One step; the file number must move on by one whatever it found.
    static Step Next(DrPeer& dr) {
        Step s;
        // Taken before the call so that the check below also holds for a step that fails, is
        // skipped or meets the end of the volume. Without that move a skipped object would be read
        // again by the next step.
        int const before = dr.m_chunkInfo.getFileNumber();
        s.result = dr.DrReaderGetChunkInformation(s.md, s.end, true);
        // Read straight after the step, before another call on the peer can change it.
        s.code = dr.ErrorCode();
        EXPECT_EQ(dr.m_chunkInfo.getFileNumber(), before + 1);
        return s;
    }

    // Steps until the end of the volume or a failure.
    static std::vector<Step> Scan(DrPeer& dr) {
        std::vector<Step> steps;
        // The bound turns a scan that reports neither an end nor a failure into a test failure
        // instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            steps.push_back(Next(dr));
            // The step that ended the scan is already in the list, so steps.back() tells the
            // caller how it ended.
            if (steps.back().end || steps.back().result != 0) return steps;
        }
        ADD_FAILURE() << "the scan never ends";
        return steps;
    }

    // Scans the volume to its chunk-map trailer: the trailer's record and the chunk's
    // metadata file, whose records a DR read of the chunk hands out.
    void ScanToChunkMeta(DrPeer& dr, DrReaderMetaData& md, std::string& meta) {
        ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeFolder(kVolume)));
        // With several trailers on the volume the last one is kept. The callers write a single
        // backup without a chunk limit of their own.
        for (Step& s : Scan(dr))
            if (s.md.metaDataType == DR_READER_ARCHFILE_CHUNK_INFO) md = s.md;
        // A scan that met no trailer leaves md as the caller passed it, and the test stops here
        // rather than building a path from it.
        ASSERT_EQ(md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
        meta = ChunkPath(kVolume, md.chunkInfo.chunkId) + "/CHUNK_META_DATA_" + std::to_string(md.chunkInfo.chunkId);
    }

    // A volume folder holding only the object, as the file systems hand it out.
    std::string VolumeOf(std::string const& bytes) {
        // The counter gives each object a folder of its own, so a table of cases can call this
        // repeatedly without one scan meeting the object of an earlier case.
        std::string const folder = Home() + "/dr/" + std::to_string(++m_folders);
        fs::create_directories(folder);
        // The stream is a temporary, destroyed at the end of this statement; the bytes are
        // therefore flushed and the file closed before a scan opens it.
        std::ofstream(folder + "/CHUNK_OBJ", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return folder;
    }

    // The first step over a volume that holds only the object.
    Step StepOver(std::string const& bytes, bool filter = true) {
        DrPeer dr;
        // Set before the scan starts, so the first step already runs with the filter the case asks
        // for.
        dr.filter = filter;
        StartScan(dr, VolumeOf(bytes));
        return Next(dr);
    }

    // Records of one DR chunk read until its end; the first failing call's result.
    static int ReadChunk(DrPeer& dr, std::vector<std::vector<char>>& out) {
        // Room for the largest record data and the tag header in front of it; the same buffer is
        // used again for each record.
        std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
        // A bound against a chunk that never reports its end, well above the number of records
        // these backups make.
        for (int i = 0; i < 1000000; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            // Records read before the failure stay in out, so a caller can get -1 and still hold
            // the earlier part of the chunk.
            if (int const r = dr.DrReaderReadChunk(buffer.data(), rp, end, hdr); r != 0) return r;
            if (end) {
                // The end is reported by a call of its own that carries no record: both counts are
                // 0 and the archive file id is unset, as -1.
                EXPECT_EQ(rp.physicalBytesRead, 0);
                EXPECT_EQ(rp.logicalBytesRead, 0);
                EXPECT_EQ(rp.archFileId, -1);
                return 0;
            }
            auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
            // The header in the buffer is still in big-endian order, so the length is worked out
            // with the helper for that order; it covers the tag header and the data behind it.
            size_t const len = kTagBytes + TagDataLengthNBO(nbo);
            EXPECT_EQ(static_cast<size_t>(rp.physicalBytesRead), len);
            EXPECT_EQ(rp.logicalBytesRead, rp.physicalBytesRead);
            EXPECT_EQ(rp.archFileId, static_cast<int>(zqbe::FromBE(nbo->afile_id)));
            // The same header comes back twice: in the buffer as it is on the media and in hdr
            // converted to host order. Both must tell the same type and size.
            EXPECT_EQ(hdr.buf_type, zqbe::FromBE(nbo->buf_type));
            EXPECT_EQ(hdr.data_size, zqbe::FromBE(nbo->data_size));
            // Only the record's own bytes are copied out, since the buffer may hold more behind
            // them from an earlier, longer record.
            out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(len));
        }
        ADD_FAILURE() << "the chunk never ends";
        return -1;
    }

    // The yardstick for the DR read: the same archive file restored by a separate mover through
    // the ordinary open and read calls. The checks are EXPECT because a function that returns a
    // value can't use ASSERT; a failed restore gives a list that the caller's comparison then
    // sees.
    static std::vector<std::vector<char>> Restore(int afId) {
        RecordingSiMover dm;
        std::vector<std::vector<char>> out;
        EXPECT_EQ(dm.Init(ReadParams(2000 + afId), nullptr), 0);
        EXPECT_EQ(dm.Open(OpenParams(afId)), 0);
        EXPECT_EQ(RestoreByHeaderAndData(dm, out), "");
        return out;
    }

    // Reads the file again at each call, so a test sees what was logged since it last looked.
    static std::string Log() { return zqtest::FileText(zqlog::kDefaultLogName); }

    // Folders VolumeOf has made so far; it only counts up, which keeps their names distinct within
    // a test.
    int m_folders = 0;
};

// ---- A dedup volume written by the backup path.

TEST_F(DedupDrReaderTest, TheScanFindsEachChunkHeaderAndTrailerAndTheTrailerCarriesTheCommittedChunk) {
    Backup(1);
    Backup(2, uint64_t{1} << 20);
    std::vector<CommittedChunk> chunks;
    ASSERT_FALSE(CommittedChunks(kCopy, chunks).IsError());
    // Two backups leaving three chunks or more means that at least one of them was split, so the
    // scan has to cope with an archive file that runs over several chunks.
    ASSERT_GE(chunks.size(), 3u);

    DrPeer dr;
    ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeFolder(kVolume)));
    std::vector<Step> const steps = Scan(dr);
    ASSERT_FALSE(steps.empty());
    // The chunk files run out: the end of the volume, through the filter.
    EXPECT_TRUE(steps.back().end);
    // The end is no failure to the caller: the result is 0 and the end flag is set, while the
    // error code still tells what was met.
    EXPECT_EQ(steps.back().result, 0);
    EXPECT_EQ(steps.back().code, DmErr::kEndOfMountPath);

    size_t headers = 0;
    // The map points into steps, which is const and outlives it, so the pointers stay good to the
    // end of the test.
    std::map<int64_t, DrReaderMetaData const*> trailers;
    // Stops one short of the last step, which is the end of the volume checked above.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        Step const& s = steps[i];
        ASSERT_EQ(s.result, 0) << i;
        if (s.md.metaDataType == DR_READER_CHUNK_HEADER_INFO) {
            ++headers;
            EXPECT_TRUE(s.md.aFileList.empty());
            // Next starts each step from a fresh record, so 0 shows that a chunk header brings no
            // chunk id; the ids come from the trailers.
            EXPECT_EQ(s.md.chunkInfo.chunkId, 0);
        } else {
            ASSERT_EQ(s.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO) << i << " code " << s.code;
            trailers[s.md.chunkInfo.chunkId] = &s.md;
        }
    }
    EXPECT_EQ(headers, chunks.size());
    // The map has one entry a chunk id. Equal sizes here and the lookup of each committed id below
    // together show that the scan found the committed chunks and no others.
    ASSERT_EQ(trailers.size(), chunks.size());
    for (CommittedChunk const& ch : chunks) {
        SCOPED_TRACE("chunk " + std::to_string(ch.args.llChunkId));
        // Checked before operator[], which would add a null pointer for a missing id and have the
        // next line follow it.
        ASSERT_EQ(trailers.count(ch.args.llChunkId), 1u);
        DrReaderMetaData const& md = *trailers[ch.args.llChunkId];
        _DrReaderChunkInfo const& c = md.chunkInfo;
        EXPECT_EQ(c.volumeId, kVolume);
        EXPECT_EQ(c.fileMarker, ch.args.llFileNumber);
        EXPECT_EQ(c.physicalChunkSize, ch.args.llChunkPhysicalSize);
        EXPECT_EQ(c.logicalChunkSize, ch.args.llChunkLogicalSize);
        EXPECT_EQ(c.ardmeshId, kArdmesh);
        EXPECT_EQ(c.trailerVersion, 5);
        EXPECT_GT(c.trailerSize, 0);
        EXPECT_EQ(c.hwEncKey[0], '\0');
        // The sizes are compared first so that front() below is taken from two lists of the same
        // length; the field checks then look at the first file of each chunk.
        ASSERT_EQ(md.aFileList.size(), ch.files.size());
        DrReaderArchiveInfo const& a = md.aFileList.front();
        AuxCopyDataInfo const& f = ch.files.front();
        EXPECT_EQ(a.aFileId, f.llArchFileId);
        EXPECT_EQ(a.seqNo, f.llChunkSeqNo);
        // The chunk's own sequence number is that of its last file, as the three-file trailer test
        // shows; it agrees with the first file's here because a chunk of these backups holds one
        // file.
        EXPECT_EQ(c.chunkSeqNo, f.llChunkSeqNo);
        EXPECT_EQ(a.physicalSizeInChunk, f.llPhysicalSizeInChunk);
        EXPECT_EQ(a.logicalSizeInChunk, f.llLogicalSizeInChunk);
        EXPECT_EQ(a.physicalOffsetForChunk, f.llPhysicalStartOffset);
        EXPECT_EQ(a.logicalOffsetForChunk, f.llLogicalStartOffset);
        EXPECT_EQ(a.appId, kAppId);
        EXPECT_EQ(a.appType, kAppType);
        EXPECT_EQ(a.copyId, kCopy);
        EXPECT_EQ(a.aGroupId, kArchGroup);
        EXPECT_STREQ(a.clientName, kClient);
        EXPECT_EQ(a.jobId, 900 + f.llArchFileId);
    }
}

TEST_F(DedupDrReaderTest, EachChunkReadBackForDrGivesTheRecordsARestoreGivesWithLinksFollowed) {
    // The stored records of the first backup are kept for the last comparison; those of the second
    // are not needed, as its read is compared with a restore.
    std::vector<std::vector<char>> const stored1 = Backup(1);
    Backup(2, uint64_t{1} << 20);

    DrPeer dr;
    ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeFolder(kVolume)));
    std::vector<Step> const steps = Scan(dr);
    std::map<int64_t, DrReaderMetaData> trailers;  // by chunk id: chunk order
    for (Step const& s : steps)
        if (s.md.metaDataType == DR_READER_ARCHFILE_CHUNK_INFO) trailers[s.md.chunkInfo.chunkId] = s.md;
    ASSERT_GE(trailers.size(), 3u);

    std::map<int, std::vector<std::vector<char>>> read;
    // One peer reads all the chunks in turn: giving it the next trailer and opening again must
    // leave nothing behind of the chunk before.
    for (auto const& [chunkId, md] : trailers) {
        SCOPED_TRACE("chunk " + std::to_string(chunkId));
        ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
        ASSERT_EQ(dr.Open(), 0) << dr.m_szErrorString << Log();
        // Records of chunks that belong to the same archive file are joined in one list. The
        // trailers come in order of chunk id, so a file split over several chunks is put together
        // in the order it was written.
        std::vector<std::vector<char>>& out = read[md.aFileList.front().aFileId];
        size_t const before = out.size();
        ASSERT_EQ(ReadChunk(dr, out), 0) << dr.m_szErrorString << Log();
        // Each chunk must add something of its own; otherwise a chunk that ends at once could hide
        // behind the records of its neighbours.
        EXPECT_GT(out.size(), before);
        // The chunk's end stays its end.
        std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
        DMReadParams rp;
        bool end = false;
        _PIPE_LINE_TAG_HEADER hdr{};
        // One more read after the end must give the end again, with no error and no bytes.
        EXPECT_EQ(dr.DrReaderReadChunk(buffer.data(), rp, end, hdr), 0);
        EXPECT_TRUE(end);
        EXPECT_EQ(rp.physicalBytesRead, 0);
    }
    for (int af : {1, 2}) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        // A link in the output would mean that the stored block it leads to had not been put in
        // its place.
        for (auto const& r : read[af]) EXPECT_NE(TypeOf(r), static_cast<uint32_t>(PL_DM_SI_LINK));
        EXPECT_EQ(Difference(read[af], Restore(af)), "");
    }
    // Compares with what the backup stored, so that a mistake shared by the DR read and the
    // restore would still show. Both sides pass through a helper first, as stored and restored
    // records are not compared byte for byte as they stand.
    std::vector<std::vector<char>> asStored;
    for (auto const& r : read[1]) asStored.push_back(Rewritable(r));
    EXPECT_EQ(Difference(asStored, Restorable(stored1)), "");
}

TEST_F(DedupDrReaderTest, BytesThatAreNeitherARecordNorAChunkTrailerFailTheReadWithTheArchiveFileUnset) {
    Backup(1);
    DrPeer dr;
    DrReaderMetaData md;
    std::string meta;
    ASSERT_NO_FATAL_FAILURE(ScanToChunkMeta(dr, md, meta));
    std::vector<char> bytes = zqtest::FileBytes(meta);
    std::string const magic(kTagHeaderMagic, sizeof kTagHeaderMagic);
    // The search starts behind the chunk header, so it finds the first tag header among the
    // records.
    size_t const first = std::string(bytes.begin(), bytes.end()).find(magic, kHeaderBytes);
    ASSERT_NE(first, std::string::npos);
    // The whole tag header is overwritten, its magic included, so the bytes pass neither as a
    // record nor as the start of a trailer. The file keeps its length, and the run of X is what
    // the log line below must quote.
    std::memset(bytes.data() + first, 'X', kTagBytes);
    std::ofstream(meta, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    // The trailer's record was read before the damage, so opening the chunk still works and the
    // failure falls to the read.
    ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
    ASSERT_EQ(dr.Open(), 0) << dr.m_szErrorString;
    std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
    DMReadParams rp;
    // Starts as true so that the check below proves the failing call clears it; a caller must not
    // take damage for the end of the chunk.
    bool end = true;
    _PIPE_LINE_TAG_HEADER hdr{};
    EXPECT_EQ(dr.DrReaderReadChunk(buffer.data(), rp, end, hdr), -1);
    EXPECT_FALSE(end);
    EXPECT_EQ(rp.archFileId, -1);
    std::string const log = Log();
    EXPECT_NE(log.find("DrReaderReadChunk : Failed to read tag header from the media"), std::string::npos);
    EXPECT_NE(log.find("Data read from the tape is not a chunk map trailer. data read [XXXX"), std::string::npos);
}

// What a restore refuses, the DR read of the chunk refuses with the restore's code, though
// the reader has no host settings to say that records carry CRCs: a data byte of a stored
// block that no longer matches its record's CRC, and a link that leads to another block of
// the same size and record count, whose start tag names another primary.
TEST_F(DedupDrReaderTest, DamageARestoreRefusesFailsTheDrReadWithTheRestoresCode) {
    Backup(1, 0, true);
    DrPeer scan;
    DrReaderMetaData md;
    std::string meta;
    ASSERT_NO_FATAL_FAILURE(ScanToChunkMeta(scan, md, meta));
    std::vector<char> const intactMeta = zqtest::FileBytes(meta);
    // Offsets of the link records' tag headers within the metadata file; each link's own data
    // starts kTagBytes further on.
    std::vector<size_t> const links = RecordsOfType(intactMeta, PL_DM_SI_LINK);
    ASSERT_GE(links.size(), 2u);
    SILinkHdr first;
    SILinkHdr second;
    // Copied out with memcpy because a record may lie at any offset in the byte vector, with no
    // promise of alignment.
    std::memcpy(&first, intactMeta.data() + links[0] + kTagBytes, sizeof first);
    std::memcpy(&second, intactMeta.data() + links[1] + kTagBytes, sizeof second);
    // docs/a's first two units: blocks alike but for their identity.
    ASSERT_EQ(first.Primary.size, second.Primary.size);
    ASSERT_EQ(first.Primary.tagHeaderCount, second.Primary.tagHeaderCount);
    ASSERT_EQ(first.Primary.chunkId, second.Primary.chunkId);
    // Only the first link is converted, since its numbers are used below to find the file. The
    // second stays in media order because its location is copied back into a media image.
    ConvertByteOrder(&first);
    char name[32];
    // The high 32 bits of objMetaOffset are the SFile's number and the low 32 the offset in it:
    // 0x0000000200001000 would be SFILE_CONTAINER_002 at offset 4096.
    std::snprintf(name, sizeof name, "/SFILE_CONTAINER_%03u", static_cast<unsigned>(first.Primary.objMetaOffset >> 32));
    std::string const sfile = ChunkPath(kVolume, static_cast<int64_t>(first.Primary.chunkId)) + name;
    std::vector<char> const intactSFile = zqtest::FileBytes(sfile);
    // The first block's first record: its data lies behind its header.
    size_t const record = static_cast<uint32_t>(first.Primary.objMetaOffset) + kTagBytes;
    // Makes sure the byte flipped below, 100 into that record's data, lies inside the file.
    ASSERT_LT(record + kTagBytes + 100, intactSFile.size());

    struct Case {
        char const* what;
        std::vector<char> meta;
        std::vector<char> sfile;
        int code;
        char const* text;
    };
    std::vector<char> flipped = intactSFile;
    // A single bit changes and no length does, so nothing but the CRC can tell the difference.
    flipped[record + kTagBytes + 100] ^= 0x01;
    // The first link's location swapped with the second's, its own CRC stamped afresh.
    std::vector<char> swapped = intactMeta;
    SILinkHdrWithTagHdr link;
    std::memcpy(&link, swapped.data() + links[0], sizeof link);
    // Replaces the first link's location and leaves the second link alone; both then lead to the
    // same block, which names the second's primary.
    link.Link.Primary.objMetaOffset = second.Primary.objMetaOffset;
    // Without a fresh CRC the read would stop at the link record itself and not reach the check of
    // the block it leads to.
    ASSERT_EQ(CalcAndStoreCrc32(&link.TagHdr), 0);
    std::memcpy(swapped.data() + links[0], &link, sizeof link);
    Case const cases[] = {
        {"a data byte flipped in the SFile", intactMeta, flipped, DmErr::kDataCrcMismatch,
         "CRC failure in the stored block of primary"},
        {"a link led to another block", swapped, intactSFile, MMErr::kCorruptData, "leads to the stored block of primary"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written in each case, the intact one too, so the damage of the case
        // before is undone.
        WriteBytes(meta, c.meta);
        WriteBytes(sfile, c.sfile);
        // A new peer for each case, so that neither an open chunk nor an error text is carried
        // over.
        DrPeer dr;
        ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeFolder(kVolume)));
        ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
        ASSERT_EQ(dr.Open(), 0) << dr.m_szErrorString;
        std::vector<std::vector<char>> out;
        // The chunk may give records before it meets the damage; what counts is that the read then
        // fails with the code and text a restore gives.
        EXPECT_EQ(ReadChunk(dr, out), -1);
        EXPECT_EQ(dr.ErrorCode(), c.code);
        EXPECT_NE(std::string(dr.m_szErrorString).find(c.text), std::string::npos) << dr.m_szErrorString;
    }
}

// A header announcing more than a record may hold behind it is refused, not read into the
// caller's 64 KiB buffer.
TEST_F(DedupDrReaderTest, ARecordLargerThanTheBufferIsRefused) {
    Backup(1);
    DrPeer dr;
    DrReaderMetaData md;
    std::string meta;
    ASSERT_NO_FATAL_FAILURE(ScanToChunkMeta(dr, md, meta));
    std::vector<char> bytes = zqtest::FileBytes(meta);
    std::string const text(bytes.begin(), bytes.end());
    std::string const magic(kTagHeaderMagic, sizeof kTagHeaderMagic);
    size_t at = text.find(magic, kHeaderBytes);
    // Walks from one magic to the next until the header's type is a file header. The test for npos
    // comes first, as the type may be read only at a position that was found.
    while (at != std::string::npos &&
           zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + at)->buf_type) != PL_FS_HDR)
        at = text.find(magic, at + 1);
    ASSERT_NE(at, std::string::npos);
    auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + at);
    // One byte above the 65440 the log line below names as the limit, so the smallest excess is
    // already refused.
    h->data_size = zqbe::ToBE(uint32_t{65441});
    // Zero is the same in either byte order, so it needs no conversion.
    h->stored_size = 0;
    std::ofstream(meta, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
    ASSERT_EQ(dr.Open(), 0) << dr.m_szErrorString;
    std::vector<std::vector<char>> out;
    EXPECT_EQ(ReadChunk(dr, out), -1);
    // The size in the header is what fails the read, and it is reported as corrupt data, not as
    // the end of the chunk.
    EXPECT_EQ(dr.ErrorCode(), MMErr::kCorruptData);
    EXPECT_NE(Log().find("more than the [65440] bytes a record may hold"), std::string::npos);
}

TEST_F(DedupDrReaderTest, AChunkWhoseSizeHasBeenReadEndsWithCountsZeroBeforeTouchingTheMedia) {
    DrPeer dr;
    ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeFolder(kVolume)));
    DrReaderMetaData md;  // a chunk of physical size 0, nothing read of it
    // The chunk is described but Open is not called: with nothing left to read, the end must be
    // found from the sizes alone.
    ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
    // The fill lets the last check see that the call left the front of the buffer alone.
    std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes, 'x');
    DMReadParams rp;
    // A value other than -1, so that the check below shows the call unset it.
    rp.archFileId = 5;
    bool end = false;
    _PIPE_LINE_TAG_HEADER hdr{};
    EXPECT_EQ(dr.DrReaderReadChunk(buffer.data(), rp, end, hdr), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(rp.physicalBytesRead, 0);
    EXPECT_EQ(rp.logicalBytesRead, 0);
    EXPECT_EQ(rp.archFileId, -1);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(DedupDrReaderTest, WithoutAMediaObjectTheStepFailsAndNeitherClosesNorAdvances) {
    DrPeer dr;
    // InitRestoreMedia is not called, so there is no media object. The file number is set by hand
    // to a value the step must leave as it is.
    dr.m_chunkInfo.setFileNumber(9);
    DrReaderMetaData md;
    // The type and the end flag start with values the failing step has to clear; a caller that
    // reuses its record then can't mistake old contents for a result.
    md.metaDataType = 4;
    bool end = true;
    EXPECT_EQ(dr.DrReaderGetChunkInformation(md, end, true), -1);
    EXPECT_FALSE(end);
    EXPECT_EQ(md.metaDataType, 0);
    EXPECT_EQ(dr.m_chunkInfo.getFileNumber(), 9);
    // The filter is not asked, even though it is on: a missing media object is not an error a scan
    // may skip.
    EXPECT_EQ(dr.filterCalls, 0);
}

// A restore prepares the reader's media again for every volume it moves to: the store made for
// the volume before is the reader's to release then (a leak of it fails this binary at exit).
TEST_F(DedupDrReaderTest, PreparingTheMediaAgainReleasesTheStoreMadeBefore) {
    DrPeer dr;
    dr.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
    ASSERT_EQ(dr.Init(ReadParams(600), nullptr), 0);
    // A writable copy, because DrReaderSetAccessPath is given a pointer to plain char; it stays
    // alive until the end of the test.
    std::string path = m_mountPath;
    dr.DrReaderSetAccessPath(path.data());
    dr.DrReaderSetMediaType(DataMoverBaseTapeCat::kMediaTypeMagnetic);
    // This test uses the mover's own DrReader calls in place of the peer's. The second round finds
    // the media object of the first still there, which is the case under test.
    for (int volume = 0; volume < 2; ++volume) {
        SCOPED_TRACE(volume);
        ASSERT_EQ(dr.DrReaderInitRestoreMedia(), 0) << dr.m_szErrorString;
        ASSERT_NE(dr.m_MediaObject, nullptr);
        EXPECT_EQ(dr.DrReaderSetVolumeBlockSize(kBlockKB), 0) << dr.m_szErrorString;
    }
    // Destroy gives up the object made in the second round and must leave the pointer null.
    EXPECT_EQ(dr.Destroy(nullptr), 0);
    EXPECT_EQ(dr.m_MediaObject, nullptr);
}

// ---- Objects made by hand.

std::string Padded(std::string text, size_t n = kDrReaderPeekSize) {
    // Taking the larger of the two sizes means that text is only ever lengthened, not cut. The
    // filling matters because an object shorter than the peek fails before its kind is looked at,
    // as the "shorter than a peek" case shows.
    text.resize(std::max(n, text.size()), ' ');
    return text;
}

// Version 2 is written on one line and has a TagHeaderOffset; the other versions use the layout
// with line breaks and differ in their number alone. The scan takes version 3 and refuses 1 and 2.
std::string ChunkHeader(int version) {
    if (version == 2)
        return Padded("CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 4 FileSeqNo 1 ChunkSeqNo 1 ChunkVol 7 ChunkVolFM 2 "
                      "TagHeaderOffset 0 CHUNK_HEADER_END 2");
    return Padded("CHUNK_HEADER_VERSION " + std::to_string(version) +
                  " \n HeaderSize 1024 \n FileId 4 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n ChunkVolFM 2 \n "
                  "CHUNK_HEADER_END " + std::to_string(version) + " \n");
}

// Header and trailer share their fields; the flag changes the opening tag, the name of the size
// field and the ending, where the trailer also gives the two file sizes.
std::string ArchiveText(bool trailer) {
    std::string const tag = trailer ? "ARCHIVE_FILE_TRAILER_VERSION" : "ARCHIVE_FILE_HEADER_VERSION";
    return Padded(tag + " 2 \n " + (trailer ? "TrailerSize" : "HeaderSize") +
                  " 512 \n FileId 77 \n FileSeqNo 1 \n StreamId 6 \n ArchiveFileGroup grp \n AgroupId 3 \n CopyId 7 \n "
                  "AppId 55 \n JobId 12\n AppType 29 \n BackupLevel 1 \n BackupTime 1700 \n FileType 1 \n SubAppType 2 "
                  "\n ClientName host1 \n ArchiveFileName a b \n TesmarVersion 11 x \n" +
                  (trailer ? " PhysicalFileSize 100\nLogicalFileSize 200\nARCHIVE_FILE_TRAILER_END 2 \n"
                           : " ARCHIVE_FILE_HEADER_END 2 \n"));
}

// A chunk-map trailer as the writer lays it out (header section, then one section a file),
// padded without a terminator, its "TrailerSize" its own length unless given.
constexpr int kOwnSize = INT_MIN;
// The size argument changes only the number written in the text, not the text's real length, so a
// case can announce a wrong size over an otherwise proper trailer. INT_MIN stands for "not given"
// because 0 and negative sizes are cases themselves.
std::string Trailer(std::string const& header, std::vector<std::string> const& sections, int size = kOwnSize) {
    int const total =
        ChunkInfo::kTrailerHeaderSection + ChunkInfo::kTrailerArchFileSection * static_cast<int>(sections.size());
    return zqtest::ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize " +
                                           std::to_string(size == kOwnSize ? total : size) +
                                           "\nNumberOfArchFilesInChunk " + std::to_string(sections.size()) + "\n" + header,
                                       sections);
}

// Several numbers are above 32 bits on purpose. ArdmeshId is 2^32 + 2 and must come out as 2,
// while ChunkId, 2^33 + 1, and the two chunk sizes must come out whole. The drive key starts with
// SECRET so that a search of the log can find it.
std::string const kTrailerHeader =
    "ArdmeshId 4294967298\nChunkId 8589934593\nArchGroupId 31\nCopyId 32\nStreamId 33\nMediaGroupId 34\n"
    "FileMarkNumber 35\nVolumeId 36\nTotalPhysicalChunkSize 5000000001\nTotalLogicalChunkSize 6000000002\n"
    "TesmarVersion 11.40 SP2\nuniqueMediaIdString M-1\nHwEncKey SECRETDRIVEKEYTEXT\nSIDBEngineId 5\n"
    "CargohostVersion 11.40.1\n";

// The archive file id is worked into most values, so a field filled from the wrong line or the
// wrong file shows: for 101 the AppId is 4101, the JobId 9000000101 and the physical size 1101.
// File 101 alone is closed and 102 alone has a NAS name; the NAS version, 2^32 + 7, must come out
// as 7.
std::string Section(int afId, int appType, std::string const& name, int seq, std::string const& client = "host-a") {
    std::string const n = std::to_string(afId);
    return "ArchiveFileVersion 2\nArchFileId " + n + "\nIsArchFileClosed " + (afId == 101 ? "1" : "0") + "\nAppId 4" +
           n + "\nJobId 9000000" + n + "\nCreateJobId 8000000" + n + "\nAppType " + std::to_string(appType) +
           "\nBackupLevel 2\nBackupTime 170000" + n + "\nFileType 3\nFileSeqNo 1\nClientName " + client +
           "\nArchiveFileName " + name + "\nChunkSeqNumber " + std::to_string(seq) + "\nPhysicalSizeInChunk 1" + n +
           "\nLogicalSizeInChunk 2" + n + "\nPhysicalOffsetForChunk 3" + n + "\nLogicalOffsetForChunk 4" + n +
           "\nEncryptionType 3\nNeedPassPhrase 1\nDataEncKey SECRETDATAKEY" + n + "\nRsaPriKey SECRETRSAKEY" + n +
           "\nObjNameForNAS " + (afId == 102 ? "/vol/nas1" : "") + "\nObjNameVersionForNAS 4294967303\n";
}

TEST_F(DedupDrReaderTest, ATrailerOfThreeArchiveFilesFillsEveryFieldInTrailerOrder) {
    // Longer than the client name field takes; the check below expects the first 255 characters.
    std::string const longClient(300, 'c');
    // The second and third files share application type 78 and differ in having a name, which
    // decides whether the type is kept.
    std::string const text = Trailer(kTrailerHeader, {Section(101, 29, "first af", 7, longClient),
                                                      Section(102, 78, "named db", 8), Section(103, 78, "", 9)});
    DrPeer dr;
    ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeOf(text)));
    Step s = Next(dr);
    ASSERT_EQ(s.result, 0) << s.code;
    EXPECT_FALSE(s.end);
    EXPECT_EQ(s.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    _DrReaderChunkInfo const& c = s.md.chunkInfo;
    EXPECT_EQ(c.chunkId, 8589934593);
    EXPECT_EQ(c.fileMarker, 35);
    EXPECT_EQ(c.volumeId, 36);
    EXPECT_EQ(c.physicalChunkSize, 5000000001);
    EXPECT_EQ(c.logicalChunkSize, 6000000002);
    EXPECT_EQ(c.trailerVersion, 5);
    EXPECT_EQ(c.ardmeshId, 2);  // low 32 bits
    EXPECT_EQ(c.trailerSize, static_cast<int32_t>(text.size()));
    EXPECT_EQ(c.chunkSeqNo, 9);  // the last file's
    EXPECT_EQ(c.chunkHeaderVersion, 0);
    // The trailer does carry a drive key, so the empty field shows that the key is not handed on
    // in the record.
    EXPECT_EQ(c.hwEncKey[0], '\0');

    ASSERT_EQ(s.md.aFileList.size(), 3u);
    std::vector<DrReaderArchiveInfo const*> a;
    // Pointers into s.md's own list, to reach the files by index; s outlives them.
    for (auto const& e : s.md.aFileList) a.push_back(&e);
    int const ids[] = {101, 102, 103};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ids[i]);
        std::string const n = std::to_string(ids[i]);
        DrReaderArchiveInfo const& e = *a[i];
        EXPECT_EQ(e.aFileId, ids[i]);
        // The sections were given the numbers 7, 8 and 9, so this also proves that the files keep
        // the trailer's order.
        EXPECT_EQ(e.seqNo, 7 + static_cast<int>(i));
        EXPECT_EQ(e.appId, std::stoi("4" + n));
        EXPECT_EQ(e.backupLevel, 2);
        EXPECT_EQ(e.backupTime, std::stoi("170000" + n));
        EXPECT_EQ(e.fileType, 3);
        EXPECT_STREQ(e.tesmarVersion, "11.40 SP2");
        EXPECT_EQ(e.jobId, std::stoll("9000000" + n));
        EXPECT_EQ(e.createJobId, std::stoll("8000000" + n));
        EXPECT_EQ(e.copyId, 32);
        EXPECT_EQ(e.aGroupId, 31);
        EXPECT_EQ(e.streamId, 33);
        EXPECT_EQ(e.physicalSizeInChunk, std::stoll("1" + n));
        EXPECT_EQ(e.logicalSizeInChunk, std::stoll("2" + n));
        EXPECT_EQ(e.physicalOffsetForChunk, std::stoll("3" + n));
        EXPECT_EQ(e.logicalOffsetForChunk, std::stoll("4" + n));
        EXPECT_EQ(e.isAFileClosed, ids[i] == 101);
        EXPECT_EQ(e.encryptionType, 3);
        EXPECT_EQ(e.needPassPhrase, 1);
        // The data keys reach the record in full; masking applies to the log alone, as the last
        // checks of this test show.
        EXPECT_STREQ(e.dataEncKey, ("SECRETDATAKEY" + n).c_str());
        EXPECT_STREQ(e.rsaPriKey, ("SECRETRSAKEY" + n).c_str());
        EXPECT_STREQ(e.objNameForNAS, ids[i] == 102 ? "/vol/nas1" : "");
        EXPECT_EQ(e.objNameVersionForNAS, 7);  // low 32 bits
        // Fields the trailer does not carry stay zero.
        EXPECT_EQ(e.headerSize, 0);
        EXPECT_EQ(e.subAppType, 0);
        EXPECT_EQ(e.archiveFileGroup[0], '\0');
    }
    EXPECT_EQ(std::string(a[0]->clientName), std::string(255, 'c'));
    EXPECT_STREQ(a[1]->clientName, "host-a");
    EXPECT_STREQ(a[0]->aFileName, "first af");
    EXPECT_EQ(a[0]->appType, 29);
    EXPECT_EQ(a[1]->appType, 78);  // named: as it stands
    EXPECT_EQ(a[2]->appType, 69);  // 78 without a name
    EXPECT_STREQ(a[2]->aFileName, "");

    std::string const log = Log();
    EXPECT_NE(log.find("setting the app type to Sharepoint DB"), std::string::npos);
    EXPECT_NE(log.find("Found the chunk map trailer"), std::string::npos);
    EXPECT_NE(log.find("DataEncKey ****"), std::string::npos);
    // All the key values made here contain SECRET, so one search covers the drive, data and RSA
    // keys of the three files.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(DedupDrReaderTest, EachKindOfObjectIsRecognisedOrGivesItsCode) {
    // Put into most of the objects that fail, so that a failure which logs the object's text would
    // show a key if it were not masked.
    std::string const keyLine = "\nDataEncKey SECRETDATAKEYA\nRsaPriKey SECRETRSAKEYA\n";
    // With the filter off a failing object gives -1; with it on the same object gives 0 and type
    // 0, the scan being free to go on, while the code stays the same. The result and type columns
    // follow from that.
    struct Case {
        char const* name;
        std::string bytes;
        bool filter;
        int result;
        int type;
        int64_t code;  // 0: not looked at
    } const cases[] = {
        {"archive-file header", ArchiveText(false), true, 0, DR_READER_ARCHFILE_INFO, 0},
        {"archive-file trailer", ArchiveText(true), true, 0, DR_READER_ARCHFILE_TRAILER_INFO, 0},
        {"chunk header 3", ChunkHeader(3), true, 0, DR_READER_CHUNK_HEADER_INFO, 0},
        {"chunk header 2, refused", ChunkHeader(2), false, -1, 0, DmErr::kDrUnknownObject},
        {"chunk header 1, refused", ChunkHeader(1), false, -1, 0, DmErr::kDrUnknownObject},
        {"chunk header 2, skipped", ChunkHeader(2), true, 0, 0, DmErr::kDrUnknownObject},
        {"garbage", Padded("NOT_A_KNOWN_OBJECT" + keyLine), false, -1, 0, DmErr::kDrUnknownObject},
        {"garbage, skipped", Padded("x" + keyLine), true, 0, 0, DmErr::kDrUnknownObject},
        {"chunk header that does not parse", Padded("CHUNK_HEADER_VERSION 3 \n HeaderSize q" + keyLine), false, -1, 0,
         DmErr::kDrParse},
        {"archive-file header that does not parse", Padded("ARCHIVE_FILE_HEADER_VERSION 9" + keyLine), false, -1, 0,
         DmErr::kDrParse},
        {"trailer without a size", Padded("CHUNK_MAP_TRAILER_VERSION 5\nNumberOfArchFilesInChunk 0" + keyLine), false,
         -1, 0, DmErr::kDrTrailerSize},
        {"trailer size 0", Trailer(kTrailerHeader, {}, 0), false, -1, 0, DmErr::kDrTrailerSize},
        {"trailer size negative", Trailer(kTrailerHeader, {}, -5), false, -1, 0, DmErr::kDrTrailerSize},
        {"trailer size above the cap", Trailer(kTrailerHeader, {}, kDrReaderMaxTrailerSize + 1), false, -1, 0,
         DmErr::kDrTrailerSize},
        {"trailer size of 2 GiB", Trailer(kTrailerHeader, {}, 2147483647), false, -1, 0, DmErr::kDrTrailerSize},
        {"trailer size huge, skipped", Trailer(kTrailerHeader, {}, 2147483647), true, 0, 0, DmErr::kDrTrailerSize},
        // At the cap the size is taken: the object is shorter, so the read comes back short.
        {"trailer at the cap, short object", Trailer(kTrailerHeader, {}, kDrReaderMaxTrailerSize), false, -1, 0, 0},
        {"trailer whose section does not parse", Trailer(kTrailerHeader, {"ArchiveFileVersion 2\nJobId q" + keyLine}),
         false, -1, 0, DmErr::kDrParse},
        {"trailer whose chunk id does not parse",
         Trailer("ChunkId abc" + keyLine + "HwEncKey SECRETDRIVEKEYTEXT\n", {}), false, -1, 0, DmErr::kDrParse},
        {"trailer, parse failure skipped", Trailer("ChunkId abc\nHwEncKey x\n", {}), true, 0, 0, DmErr::kDrParse},
        {"shorter than a peek", std::string("CHUNK_HEADER_VERSION 3 \n"), false, -1, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Step const s = StepOver(c.bytes, c.filter);
        EXPECT_EQ(s.result, c.result);
        // Skipping an object must not be taken for the end of the volume, so this holds for the
        // filtered cases as well.
        EXPECT_FALSE(s.end);
        EXPECT_EQ(s.md.metaDataType, c.type);
        // Cases with code 0 either succeed or fail in a read that comes back short, where the test
        // does not fix the code.
        if (c.code != 0) {
            EXPECT_EQ(s.code, c.code);
        }
        // Only these two kinds describe an archive file by themselves; the chunk header and the
        // failed objects must leave the list empty, even when a trailer failed after its header
        // section was read.
        if (c.type == DR_READER_ARCHFILE_INFO || c.type == DR_READER_ARCHFILE_TRAILER_INFO) {
            ASSERT_EQ(s.md.aFileList.size(), 1u);
            EXPECT_EQ(s.md.aFileList.front().aFileId, 77);
        } else {
            EXPECT_TRUE(s.md.aFileList.empty());
        }
    }
    // The log is looked at once, after all the cases, so the search for SECRET covers each failure
    // above.
    std::string const log = Log();
    EXPECT_NE(log.find("Ignoring the error [30060]"), std::string::npos);
    EXPECT_NE(log.find("Failed to peek into the data to determine the meta data type"), std::string::npos);
    EXPECT_NE(log.find("Single instance drReader read a chunk which was created before"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST(DrLoggableText, KeyValuesAreMaskedWhereverTheirNamesStandAndTheTextEndsAtItsBound) {
    // The length is the bound handed to the function and may be less than the text. In the case
    // cut inside the value, 14 takes in "DataEncKey sec", and the part of the value within the
    // bound must be masked like a whole one.
    struct Case {
        char const* name;
        std::string text;
        size_t length;  // 0: the text's size
        std::string want;
    } const cases[] = {
        {"trailer lines", "ChunkId 5\nDataEncKey abc\nRsaPriKey def\nHwEncKey ghi\nCopyId 1\n", 0,
         "ChunkId 5\nDataEncKey ****\nRsaPriKey ****\nHwEncKey ****\nCopyId 1\n"},
        {"empty values show nothing masked", "DataEncKey \nRsaPriKey\n", 0, "DataEncKey\nRsaPriKey\n"},
        {"name inside a line", "junk DataEncKeyabc def\nnext", 0, "junk DataEncKey ****\nnext"},
        {"value running to the bound", std::string("RsaPriKey secret-without-end"), 0, "RsaPriKey ****"},
        {"cut by the bound inside the value", "DataEncKey secret\n", 14, "DataEncKey ****"},
        {"ends at a NUL", std::string("CopyId 1\n\0DataEncKey secret\n", 29), 0, "CopyId 1\n"},
        {"no terminator within the bound", std::string(40, 'a'), 10, std::string(10, 'a')},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is passed as pointer and length, so a NUL inside it reaches the function and a
        // text without a terminator must not be read beyond the bound.
        EXPECT_EQ(ChunkInfo::LoggableText(c.text.data(), c.length ? c.length : c.text.size()), c.want);
    }
    // A null pointer gives an empty text, whatever length comes with it.
    EXPECT_EQ(ChunkInfo::LoggableText(nullptr, 10), "");
}

TEST_F(DedupDrReaderTest, AVersionThreeChunkHeaderLeavesTheChunkPartAsItWas) {
    DrPeer dr;
    ASSERT_NO_FATAL_FAILURE(StartScan(dr, VolumeOf(ChunkHeader(3))));
    DrReaderMetaData md;
    // Values other than 0 tell "left alone" from "cleared", which a fresh record could not. That
    // is why the step is called directly here and not through Next, which starts with a fresh one.
    md.chunkInfo.chunkId = 4711;
    md.chunkInfo.volumeId = 12;
    bool end = false;
    ASSERT_EQ(dr.DrReaderGetChunkInformation(md, end, false), 0);
    EXPECT_EQ(md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
    EXPECT_EQ(md.chunkInfo.chunkId, 4711);
    EXPECT_EQ(md.chunkInfo.volumeId, 12);
}

}  // namespace
}  // namespace dmhost
