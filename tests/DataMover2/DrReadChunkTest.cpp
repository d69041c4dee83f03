// DataMoverBaseTapeCat DR chunk read: one record per call, byte for byte as on media, its ends (by size, file mark, chunk trailer) and damaged records refused without a crash.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/DrReaderMetaData.h"
#include "platform/control/FsControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

constexpr int kAf = 31;

// A mover in DR-reader mode over the disk volume, with no central server behind it.
class DrChunkMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_nCurrentAFileId;
    using DataMoverBaseTapeCat::m_szErrorString;
    int ErrorCode() const { return getErrorCode(); }

    int Prepare(std::string const& volumeFolder) {
        SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
        DMInitParams p;
        p.bWriteMode = false;
        if (Init(p, nullptr) != 0) return -1;
        m_mountPath = volumeFolder;
        m_iMediaType = kMediaTypeMagnetic;
        if (CreateMediaObject() != 0) return -1;
        return m_MediaObject->SetDrReaderVolumeBlockSize(kBlockKB);
    }
};

// What one read call gave.
struct Read {
    int result = 0;
    bool end = false;
    DMReadParams params;
    _PIPE_LINE_TAG_HEADER hdr{};
    std::vector<char> record;
};

class DrReadChunkTest : public DmHostTest {
protected:
    // Backs the records up as archive file kAf; they hold the mover's header edits after.
    void BackUp(std::vector<std::vector<char>>& records) {
        AddArchiveFile(kAf);
        HostMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 700, kAf, ctx), 0) << dm.m_szErrorString;
        for (auto& r : records) ASSERT_EQ(WriteOne(dm, kAf, r, &ctx), 0) << dm.m_szErrorString;
        ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
        EXPECT_EQ(dm.Destroy(nullptr), 0);
        auto const parts = CommittedParts();
        ASSERT_EQ(parts.size(), 1u);
        m_chunkId = parts[0].chunkId;
        m_sent = records;
        m_folder = VolumeFolder(kVolume);
    }

    // The chunk as a DR restore describes it: its size as the records add up, or unknown.
    DrReaderMetaData Describe(bool withArchiveFile = true, int64_t physical = -1) const {
        DrReaderMetaData md;
        md.chunkInfo.chunkId = m_chunkId;
        md.chunkInfo.volumeId = kVolume;
        md.chunkInfo.chunkHeaderVersion = 3;
        int64_t sum = 0;
        for (auto const& r : m_sent) sum += static_cast<int64_t>(r.size());
        md.chunkInfo.physicalChunkSize = physical >= 0 ? physical : sum;
        md.chunkInfo.logicalChunkSize = sum;
        if (withArchiveFile) {
            DrReaderArchiveInfo a;
            std::memset(&a, 0, sizeof a);
            a.aFileId = kAf;
            a.physicalSizeInChunk = sum;
            a.logicalSizeInChunk = sum;
            md.aFileList.push_back(a);
        }
        return md;
    }

    // Opens the chunk for DR in a fresh mover, the central database gone.
    void Open(DrChunkMover& dm, DrReaderMetaData md) {
        std::filesystem::remove(centraldb::DatabasePath());
        zqcontrol::Recorder::Clear();
        ASSERT_EQ(dm.Prepare(m_folder), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.DrReaderSetRestoreChunkInformation(md), 0);
        ASSERT_EQ(dm.DrReaderOpen(), 0) << LogTail();
    }

    static Read Next(DrChunkMover& dm) {
        Read r;
        std::vector<char> buffer(kMaxTagRecordBytes, '\x5a');
        r.params.archFileId = 4711;  // a failure must leave -1, not what was there
        r.result = dm.DrReaderReadChunk(buffer.data(), r.params, r.end, r.hdr);
        if (r.result == 0 && !r.end) r.record.assign(buffer.begin(), buffer.begin() + r.params.physicalBytesRead);
        // The caller's buffer holds one record and nothing is written behind it (behind a
        // chunk trailer's 1,024 bytes, their terminator).
        size_t const used = r.result == 0 && !r.end ? r.record.size() : kTagBytes;
        for (size_t i = std::max<size_t>(used, 1025); i < buffer.size(); ++i)
            if (buffer[i] != '\x5a') {
                ADD_FAILURE() << "byte " << i << " of the caller's buffer written";
                break;
            }
        return r;
    }

    // Every record until the end flag or a failure; the last call's outcome.
    static Read ReadAll(DrChunkMover& dm, std::vector<std::vector<char>>& out) {
        for (int i = 0; i < 1000; ++i) {
            Read r = Next(dm);
            if (r.result != 0 || r.end) return r;
            out.push_back(r.record);
        }
        ADD_FAILURE() << "the chunk never ends";
        return {};
    }

    std::string ChunkFile() const { return m_folder + "/CHUNK_" + std::to_string(m_chunkId); }
    // Offset of record i in the chunk file.
    size_t RecordAt(size_t i) const {
        size_t at = kHeaderBytes;
        for (size_t k = 0; k < i; ++k) at += m_sent[k].size();
        return at;
    }
    void Rewrite(std::vector<char> const& bytes) const {
        std::filesystem::permissions(ChunkFile(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        std::ofstream(ChunkFile(), std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string Log() { return zqtest::FileText(zqlog::kDefaultLogName); }
    static std::string LogTail() {
        std::string const log = Log();
        return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }

    int64_t m_chunkId = 0;
    std::string m_folder;
    std::vector<std::vector<char>> m_sent;
};

// The mover's calls recorded by the stand-ins: the user identity's alone, none of the
// central server's.
void ExpectNoCentralServerCall() {
    for (auto const& call : zqcontrol::Recorder::Calls())
        if (call.op.rfind("CLoggedOnUser::", 0) != 0 && call.op.rfind("CImpersonator::", 0) != 0)
            ADD_FAILURE() << "central-server call " << call.op << " " << call.detail;
}

std::vector<std::vector<char>> SomeRecords() {
    return {Record(2, 0, 3000, 1), Record(2, 0, 1000, 2), Record(2, 0, 65440, 3), Record(2, 0, 0, 4)};
}

TEST_F(DrReadChunkTest, EachRecordComesBackAsSentAndTheEndBySizeTouchesNoMedia) {
    std::vector<std::vector<char>> records = SomeRecords();
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    DrChunkMover dm;
    ASSERT_NO_FATAL_FAILURE(Open(dm, Describe()));
    EXPECT_EQ(dm.m_nCurrentAFileId, kAf);

    std::vector<std::vector<char>> got;
    for (size_t i = 0; i < m_sent.size(); ++i) {
        Read const r = Next(dm);
        ASSERT_EQ(r.result, 0) << i;
        ASSERT_FALSE(r.end) << i;
        EXPECT_EQ(r.record, m_sent[i]) << "record " << i;
        EXPECT_EQ(r.params.physicalBytesRead, static_cast<int>(m_sent[i].size()));
        EXPECT_EQ(r.params.logicalBytesRead, r.params.physicalBytesRead);
        EXPECT_EQ(r.params.archFileId, kAf);
        EXPECT_EQ(r.hdr.afile_id, static_cast<uint32_t>(kAf));
        EXPECT_EQ(r.hdr.data_size, m_sent[i].size() - kTagBytes);
    }
    // Every byte of the chunk read: the end comes from the count, with the media failing.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO, 0);
    Read const end = Next(dm);
    zqcontrol::Faults::Clear();
    EXPECT_EQ(end.result, 0);
    EXPECT_TRUE(end.end);
    EXPECT_EQ(end.params.physicalBytesRead, 0);
    EXPECT_EQ(end.params.logicalBytesRead, 0);
    EXPECT_EQ(end.params.archFileId, -1);
    EXPECT_EQ(dm.DrReaderClose(), 0);
    ExpectNoCentralServerCall();
    EXPECT_FALSE(std::filesystem::exists(centraldb::DatabasePath()));
}

TEST_F(DrReadChunkTest, ByteCountsAreTheHeaderAndTheStoredSizeElseTheDataSize) {
    std::vector<char> plain = Record(2, 0, 1000, 5);
    std::vector<char> packed = Record(2, 0, 600, 6);
    Header(packed)->data_size = zqbe::ToBE(uint32_t{1000});
    Header(packed)->stored_size = zqbe::ToBE(uint32_t{600});
    Header(packed)->stored_form = zqbe::ToBE(uint32_t{1});
    std::vector<std::vector<char>> records{plain, packed};
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    DrChunkMover dm;
    ASSERT_NO_FATAL_FAILURE(Open(dm, Describe()));
    Read const a = Next(dm);
    Read const b = Next(dm);
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(a.params.physicalBytesRead, 1096);
    EXPECT_EQ(b.params.physicalBytesRead, 696);
    EXPECT_EQ(b.params.logicalBytesRead, 696);
    EXPECT_EQ(b.hdr.data_size, 1000u);
    EXPECT_EQ(b.hdr.stored_size, 600u);
}

// Of unknown size (as the type probe opens a chunk) the read ends where the media does: at a
// file mark with 0, at a version-1 chunk trailer, read whole, with the end flag.
TEST_F(DrReadChunkTest, AChunkOfUnknownSizeEndsAtAFileMarkOrAtItsChunkTrailer) {
    std::vector<std::vector<char>> records{Record(2, 0, 2000, 7), Record(2, 0, 500, 8)};
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    std::vector<char> const bytes = FileBytes(ChunkFile());
    std::vector<char> const data(bytes.begin(), bytes.begin() + static_cast<long>(RecordAt(m_sent.size())));
    // Every value the parse needs lies behind the first 96 bytes.
    std::string trailer = "CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n" + std::string(60, ' ') +
                          "\n FileId 31 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n ChunkVolFM 3 \n "
                          "ChunkLogicalSize 2500 \n ChunkPhysicalSize 2692 \n CHUNK_TRAILER_END 1 \n";
    trailer.resize(1024, '\0');
    struct Case {
        char const* name;
        std::string tail;
        int result;
        bool end;
    };
    Case const cases[] = {
        {"file mark right behind the last record", "", 0, true},
        {"version-1 chunk trailer", trailer, 0, true},
        {"trailer cut short", trailer.substr(0, 200), -1, false},
        {"a header's worth of bytes of no kind", std::string(96, 'x'), -1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> file = data;
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        Rewrite(file);
        DrChunkMover dm;
        ASSERT_NO_FATAL_FAILURE(Open(dm, Describe(true, kDrReaderUnknownObjectSize)));
        std::vector<std::vector<char>> got;
        Read const last = ReadAll(dm, got);
        EXPECT_EQ(got, m_sent);
        EXPECT_EQ(last.result, c.result);
        EXPECT_EQ(last.end, c.end);
        EXPECT_EQ(last.params.physicalBytesRead, 0);
        EXPECT_EQ(last.params.archFileId, -1);
        if (c.result != 0) {
            EXPECT_NE(Log().find("Data read from the tape is not a chunk map trailer"), std::string::npos);
        }
    }
}

TEST_F(DrReadChunkTest, AChunkWithoutArchiveFilesOpensForArchiveFileMinusOne) {
    std::vector<std::vector<char>> records{Record(2, 0, 100, 9)};
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    DrChunkMover dm;
    ASSERT_NO_FATAL_FAILURE(Open(dm, Describe(false)));
    EXPECT_EQ(dm.m_nCurrentAFileId, -1);
    Read const r = Next(dm);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.record, m_sent[0]);
}

// Damage in a record's header or a chunk cut inside a record: -1 with the archive file -1,
// and nothing read behind the header into the caller's buffer.
TEST_F(DrReadChunkTest, DamagedOrCutRecordsFailTheReadWithTheArchiveFileUnset) {
    std::vector<std::vector<char>> records{Record(2, 0, 1000, 10), Record(2, 0, 65440, 11)};
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    std::vector<char> const bytes = FileBytes(ChunkFile());
    size_t const second = RecordAt(1);
    auto sizes = [&](uint32_t data, uint32_t stored) {
        std::vector<char> b = bytes;
        auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(b.data() + second);
        h->data_size = zqbe::ToBE(data);
        h->stored_size = zqbe::ToBE(stored);
        return b;
    };
    auto cut = [&](size_t at) { return std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(at)); };
    std::vector<char> garbage = bytes;
    std::memset(garbage.data() + second, 'G', 8);
    struct Case {
        char const* name;
        std::vector<char> file;
        char const* logged;
        int64_t code;  // 0: not checked
    };
    Case const cases[] = {
        {"data size one past the buffer", sizes(65441, 0), "more than the [65440] bytes a record may hold",
         MMErr::kCorruptData},
        {"stored size one past the buffer", sizes(1000, 65441), "more than the [65440] bytes a record may hold",
         MMErr::kCorruptData},
        {"size of all ones", sizes(0xffffffffu, 0), "more than the [65440] bytes a record may hold", MMErr::kCorruptData},
        {"garbage header", garbage, "Data read from the tape is not a chunk map trailer", 0},
        {"cut inside the header", cut(second + 40), "Failed to read tag header from the tape", 0},
        {"cut inside the data", cut(second + kTagBytes + 100), "Failed to read [", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.file);
        std::filesystem::remove(zqlog::kDefaultLogName);
        DrChunkMover dm;
        ASSERT_NO_FATAL_FAILURE(Open(dm, Describe(true, kDrReaderUnknownObjectSize)));
        Read const first = Next(dm);
        ASSERT_EQ(first.result, 0);
        EXPECT_EQ(first.record, m_sent[0]);
        Read const bad = Next(dm);
        EXPECT_EQ(bad.result, -1);
        EXPECT_FALSE(bad.end);
        EXPECT_EQ(bad.params.archFileId, -1);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
        if (c.code != 0) {
            EXPECT_EQ(dm.ErrorCode(), c.code);
        }
    }
}

// A chunk cut inside a record fails the read with a line that names the archive file the
// chunk was opened for, whether the cut falls in a header or in the data behind it; a chunk
// read whole names none.
TEST_F(DrReadChunkTest, ACutChunkIsToldAgainstTheArchiveFileItWasOpenedFor) {
    std::vector<std::vector<char>> records{Record(2, 0, 1000, 12), Record(2, 0, 65440, 13)};
    ASSERT_NO_FATAL_FAILURE(BackUp(records));
    std::vector<char> const bytes = FileBytes(ChunkFile());
    size_t const second = RecordAt(1);
    auto cut = [&](size_t at) { return std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(at)); };
    std::string const named = "for the Archive File=" + std::to_string(kAf);
    struct Case {
        char const* name;
        std::vector<char> file;
        bool archiveFile;  // the chunk described with its archive file
        char const* told;  // in the mover's error text; null: the chunk reads whole
    };
    Case const cases[] = {
        {"whole", bytes, true, nullptr},
        {"cut inside the header", cut(second + 40), true, named.c_str()},
        {"cut inside the data", cut(second + kTagBytes + 100), true, named.c_str()},
        {"cut inside the header of a chunk described without archive files", cut(second + 40), false,
         "for the Archive File=0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.file);
        DrChunkMover dm;
        ASSERT_NO_FATAL_FAILURE(Open(dm, Describe(c.archiveFile)));
        std::vector<std::vector<char>> got;
        Read const last = ReadAll(dm, got);
        if (!c.told) {
            EXPECT_EQ(last.result, 0);
            EXPECT_TRUE(last.end);
            EXPECT_EQ(got, m_sent);
            continue;
        }
        EXPECT_EQ(last.result, -1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], m_sent[0]);
        std::string const text = dm.m_szErrorString;
        EXPECT_NE(text.find(c.told), std::string::npos) << text;
        EXPECT_EQ(text.find("Archive File=-"), std::string::npos) << text;
    }
}

}  // namespace

}  // namespace dmhost
