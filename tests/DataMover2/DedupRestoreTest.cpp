// DataMoverSingleInstancer restore reading through Open and Read: deduplicated archive files
// come back as written, raw records come back with job-mode bit 4, and damaged tag streams
// fail with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "hostkit/ScriptedMedium.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqAssert.h"
#include "platform/control/FsControl.h"
#include "platform/log/EvEvent.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

namespace fs = std::filesystem;

// The deduplicating mover as a host holds it, keeping a copy of every record it was handed,
// taken after the call (as the mover stored it), and the bad-chunk reports it makes.
class BadChunkSiMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::SetDataMoverJobMode;
    using DataMoverSingleInstancer::m_ullLookForAltPrimary;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;

    int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumes, std::vector<unsigned long long>* chunks,
                              std::vector<unsigned long long>* primaries) override {
        if (chunks) badChunks.insert(badChunks.end(), chunks->begin(), chunks->end());
        return DataMoverSingleInstancer::StoreBadChunkInfoInDB(volumes, chunks, primaries);
    }

    std::vector<unsigned long long> badChunks;
};

class DedupRestoreTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        // The media host knows the mount path the links name, as its registry would.
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
    }
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        EvEvent::ClearRaised();
        DmHostTest::TearDown();
    }

    // One job of one archive file through chained buffers: per file a file header and its
    // content in deduplication units. Answers the records as the mover stored them.
    std::vector<std::vector<char>> Backup(int afId, std::vector<FileSpec> const& files, bool crc = false,
                                          uint64_t maxChunkBytes = 0, bool dedup = true) {
        AddArchiveFile(afId);
        BadChunkSiMover dm;
        _JobContext ctx{};
        StartSignedJob(dm, ctx, 900 + afId, afId);
        dm.m_bCrcOnMedia = crc;
        if (maxChunkBytes != 0) dm.m_ullMaxChunkSize = maxChunkBytes;
        hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
        for (FileSpec const& f : files) AddFile(chain, afId, f.name, f.bytes, f.seed);
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        return dm.records;
    }

    void StartRestore(BadChunkSiMover& dm, int afId, bool crc = false) {
        ASSERT_EQ(dm.Init(ReadParams(2000 + afId), nullptr), 0) << dm.m_szErrorString;
        dm.m_bCrcOnMedia = crc;
        ASSERT_EQ(dm.Open(OpenParams(afId)), 0) << dm.m_szErrorString;
    }

    // Header and data requests until two header requests in a row return no bytes (the end
    // of the last chunk, then of the archive file); the first failing Read's result.
    static int RestoreRecords(BadChunkSiMover& dm, std::vector<std::vector<char>>& out) {
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        for (int empty = 0; empty < 2;) {
            DMReadParams rp;
            rp.readTagHeader = true;
            if (int const r = dm.Read(buf.data(), rp, false); r != 0) return r;
            if (rp.physicalBytesRead == 0) {
                ++empty;
                continue;
            }
            empty = 0;
            EXPECT_EQ(rp.physicalBytesRead, kTagBytes);
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data());
            uint32_t const len = TagDataLengthNBO(h);
            DMReadParams dp;
            dp.physicalBytesToBeRead = static_cast<int32_t>(len);
            dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
            if (int const r = dm.Read(buf.data() + kTagBytes, dp, false); r != 0) return r;
            EXPECT_EQ(dp.physicalBytesRead, static_cast<int32_t>(len));
            out.emplace_back(buf.begin(), buf.begin() + kTagBytes + len);
        }
        return 0;
    }

    std::vector<std::string> MetaFiles() const {
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(m_mountPath))
            if (e.path().filename().string().rfind("CHUNK_META_DATA_", 0) == 0 &&
                e.path().filename().string().find(".idx") == std::string::npos)
                out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }

    // The first link of the first chunk metadata file, host order, and the path of the SFile
    // container its block lies in.
    void FirstLink(SILinkHdr& link, std::string& sfile) {
        std::vector<char> const meta = zqtest::FileBytes(MetaFiles().front());
        std::vector<size_t> const links = RecordsOfType(meta, PL_DM_SI_LINK);
        ASSERT_FALSE(links.empty());
        std::memcpy(&link, meta.data() + links.front() + kTagBytes, sizeof link);
        ConvertByteOrder(&link);
        char name[32];
        std::snprintf(name, sizeof name, "/SFILE_CONTAINER_%03u",
                      static_cast<unsigned>(link.Primary.objMetaOffset >> 32));
        sfile = ChunkPath(kVolume, static_cast<int64_t>(link.Primary.chunkId)) + name;
    }
};

std::vector<FileSpec> const kRestoreFiles = {{"docs/a", 5u << 19, 11}, {"docs/b", 100u << 10, 12}, {"docs/c", 3000, 13}};

// ---- Whole archive files.

TEST_F(DedupRestoreTest, AnArchiveFileComesBackAsWrittenAcrossChunksWithLinksIntoAnEarlierArchiveFile) {
    std::vector<std::vector<char>> const first = Backup(1, kRestoreFiles);
    // The same content again, over chunks of about 1 MiB: every link points into the SFiles
    // the first archive file left in an earlier chunk.
    std::vector<std::vector<char>> const second = Backup(2, kRestoreFiles, false, uint64_t{1} << 20);
    auto const parts = CommittedParts();
    std::vector<int64_t> chunksOf2;
    int64_t chunkOf1 = 0;
    for (auto const& p : parts) {
        if (p.afId == 2) chunksOf2.push_back(p.chunkId);
        if (p.afId == 1) chunkOf1 = p.chunkId;
    }
    ASSERT_GE(chunksOf2.size(), 2u);

    for (int af : {1, 2}) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        BadChunkSiMover dm;
        StartRestore(dm, af);
        std::vector<std::vector<char>> got;
        ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
        std::vector<std::vector<char>> masked;
        for (auto const& r : got) {
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
            EXPECT_EQ(zqbe::FromBE(h->afile_id), static_cast<uint32_t>(af));
            EXPECT_EQ(zqbe::FromBE(h->key_ref), static_cast<uint32_t>(af));
            uint32_t const flags = zqbe::FromBE(h->flags);
            EXPECT_TRUE(flags & TAG_FLAG_CHUNKID_VALID);
            EXPECT_FALSE(flags & TAG_FLAG_CRC_PRESENT);
            // Deduplicated data lies in the first archive file's chunk, whichever reads it.
            if (zqbe::FromBE(h->buf_type) == PL_DATA) {
                EXPECT_EQ(zqbe::FromBE(h->chunk_id), uint64_t(chunkOf1));
            }
            masked.push_back(Rewritable(r));
        }
        EXPECT_TRUE(masked == Restorable(af == 1 ? first : second));
        EXPECT_EQ(got.size(), Restorable(af == 1 ? first : second).size());
    }
}

TEST_F(DedupRestoreTest, ConsecutiveLinksIntoOneSFileReuseTheOpenReader) {
    Backup(1, {{"docs/big", 4u << 20, 21}});
    BadChunkSiMover dm;
    StartRestore(dm, 1);
    zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 1);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
    size_t links = RecordsOfType(zqtest::FileBytes(MetaFiles().front()), PL_DM_SI_LINK).size();
    ASSERT_GE(links, 4u);
    size_t sfileOpens = 0;
    for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::fs::kOpOpen))
        if (c.detail.find("SFILE_CONTAINER_") != std::string::npos && c.detail.find(".idx") == std::string::npos)
            ++sfileOpens;
    EXPECT_EQ(sfileOpens, 1u);
}

TEST_F(DedupRestoreTest, JobModeBit4ReturnsTheStoredRecordsWithoutFollowingLinks) {
    Backup(1, kRestoreFiles);
    std::vector<char> const meta = zqtest::FileBytes(MetaFiles().front());
    std::vector<size_t> const links = RecordsOfType(meta, PL_DM_SI_LINK);
    ASSERT_FALSE(links.empty());

    BadChunkSiMover dm;
    StartRestore(dm, 1);
    dm.SetDataMoverJobMode(DM_JOB_MODE_HEADERS_AS_STORED, true);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
    std::vector<std::vector<char>> linkRecords;
    for (auto const& r : got) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
        EXPECT_FALSE(zqbe::FromBE(h->flags) & TAG_FLAG_CRC_PRESENT);
        if (zqbe::FromBE(h->buf_type) == PL_DM_SI_LINK) linkRecords.push_back(r);
    }
    ASSERT_EQ(linkRecords.size(), links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        std::vector<char> stored(meta.begin() + static_cast<long>(links[i]),
                                 meta.begin() + static_cast<long>(links[i] + sizeof(SILinkHdrWithTagHdr)));
        // The link body as stored; the header keeps its chunk field and archive file.
        EXPECT_TRUE(std::equal(stored.begin() + kTagBytes, stored.end(), linkRecords[i].begin() + kTagBytes));
        EXPECT_EQ(Rewritable(stored), Rewritable(linkRecords[i]));
    }
}

// ---- Links handed to a primary check instead of followed.

// Refuses the primaries of the links with 4711, takes an alternate only in chunk 77.
struct PrimaryCheck {
    std::vector<std::pair<uint64_t, bool>> asked;  // id, alternate
    static int Answer(void* context, CPrimaryRecord const& primary, bool alternate, unsigned long long) {
        static_cast<PrimaryCheck*>(context)->asked.emplace_back(primary.id, alternate);
        return alternate && primary.chunkId == 77 ? 0 : 4711;
    }
};

struct AlternateCase {
    char const* name;
    uint64_t lookForAlternates;
    // The database's answer for the alternates of the first link; null: not asked.
    std::function<std::string(CPrimaryRecord)> alternates;
    int result;
    char const* logged;
    size_t checks;  // primaries the check is asked about per link
};

void PrintTo(AlternateCase const& c, std::ostream* os) { *os << c.name; }

class DedupRestoreAlternateTest : public DedupRestoreTest, public ::testing::WithParamInterface<AlternateCase> {};

TEST_P(DedupRestoreAlternateTest, ARefusedPrimaryIsReplacedOnlyByAnAcceptedAlternate) {
    AlternateCase const& c = GetParam();
    Backup(1, kRestoreFiles);
    BadChunkSiMover dm;
    StartRestore(dm, 1);
    dm.m_ullLookForAltPrimary = c.lookForAlternates;
    // The archive file's first record, a file header, comes through Read.
    std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
    DMReadParams rp;
    rp.readTagHeader = true;
    ASSERT_EQ(dm.Read(buf.data(), rp, false), 0) << dm.m_szErrorString;
    DMReadParams dp;
    dp.physicalBytesToBeRead =
        static_cast<int32_t>(TagDataLengthNBO(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data())));
    ASSERT_EQ(dm.Read(buf.data() + kTagBytes, dp, false), 0);

    std::vector<char> const meta = zqtest::FileBytes(MetaFiles().front());
    SILinkHdr link;
    std::memcpy(&link, meta.data() + RecordsOfType(meta, PL_DM_SI_LINK).front() + kTagBytes, sizeof link);
    ConvertByteOrder(&link);
    // The same answer for every link the read passes.
    if (c.alternates)
        for (int i = 0; i < 64; ++i)
            zqcontrol::Script::Push(zqcontrol::sidb::kOpSidbAlternates, c.alternates(link.Primary));

    PrimaryCheck check;
    int64_t const before = dm.m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
    tag_header_t hdr;
    int const r = dm.ReadTagHeader(buf.data(), hdr, false, &PrimaryCheck::Answer, &check);
    EXPECT_EQ(r, c.result);
    ASSERT_FALSE(check.asked.empty());
    EXPECT_EQ(check.asked.front(), std::make_pair(uint64_t{link.Primary.id}, false));
    // Each link passed costs the same checks.
    EXPECT_EQ(check.asked.size() % c.checks, 0u);
    if (c.result == -1) {
        EXPECT_EQ(check.asked.size(), c.checks);
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    if (c.result == -1) {
        EXPECT_EQ(dm.ErrorCode(), 4711);
    } else {
        // The link is consumed, not returned, and its block counted as read.
        EXPECT_NE(hdr.buf_type, PL_DM_SI_LINK);
        EXPECT_GE(dm.m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk() - before,
                  static_cast<int64_t>(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(link.Primary)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, DedupRestoreAlternateTest,
    ::testing::Values(
        AlternateCase{"NotLookedFor", 0, nullptr, -1, "Read Tag Header- Buffer type 141", 1},
        AlternateCase{"NoneListed", 1, [](CPrimaryRecord) { return std::string(); }, -1,
                      "Cannot get the alternate primaries for Prim id", 1},
        AlternateCase{"OnlyRefusedOnesListed", 1,
                      [](CPrimaryRecord p) {
                          p.id += 100;
                          return zqcontrol::sidb::AlternatesScriptEntry({p});
                      },
                      -1, "Read Tag Header- Buffer type 141", 2},
        AlternateCase{"AnAcceptedOneListed", 1,
                      [](CPrimaryRecord p) {
                          CPrimaryRecord other = p;
                          p.id += 100;
                          other.id += 200;
                          other.chunkId = 77;
                          other.mountPathId = 3;
                          other.volumeId = 9;
                          return zqcontrol::sidb::AlternatesScriptEntry({p, other});
                      },
                      96, "Got alt prim with chunk [3, 9, 77]", 3}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- Damage in the chunk metadata file: every case fails the read with its code, never a
// crash, and never a follow into an SFile.

struct LinkDamage {
    char const* name;
    std::function<void(_PIPE_LINE_TAG_HEADER&, SILinkHdr&)> damage;  // host-order link
    int64_t code;
    char const* logged;
};

void PrintTo(LinkDamage const& d, std::ostream* os) { *os << d.name; }

class DedupRestoreDamageTest : public DedupRestoreTest, public ::testing::WithParamInterface<LinkDamage> {};

TEST_P(DedupRestoreDamageTest, ADamagedFirstLinkFailsTheReadWithItsCode) {
    LinkDamage const& d = GetParam();
    Backup(1, kRestoreFiles);
    std::string const metaFile = MetaFiles().front();
    std::vector<char> meta = zqtest::FileBytes(metaFile);
    std::vector<size_t> const links = RecordsOfType(meta, PL_DM_SI_LINK);
    ASSERT_FALSE(links.empty());
    auto* tag = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(meta.data() + links.front());
    SILinkHdr link;
    std::memcpy(&link, meta.data() + links.front() + kTagBytes, sizeof link);
    ConvertByteOrder(&link);
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, tag);
    d.damage(h, link);
    ConvertByteOrder(&link);
    std::memcpy(meta.data() + links.front() + kTagBytes, &link, sizeof link);
    tag->buf_type = zqbe::ToBE(h.buf_type);
    tag->data_size = zqbe::ToBE(h.data_size);
    WriteBytes(metaFile, meta);

    BadChunkSiMover dm;
    StartRestore(dm, 1);
    zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 1);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_EQ(dm.ErrorCode(), d.code);
    EXPECT_NE(Log().find(d.logged), std::string::npos) << Log();
    for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::fs::kOpOpen))
        EXPECT_EQ(c.detail.find("SFILE_CONTAINER_"), std::string::npos) << c.detail;
}

constexpr char kInvalidLink[] = "OnPlSiLink: [ERROR] Invalid link";
constexpr char kInvalidSize[] = "with invalid data size";

INSTANTIATE_TEST_SUITE_P(
    Links, DedupRestoreDamageTest,
    ::testing::Values(
        LinkDamage{"NoSFileOffset", [](auto&, SILinkHdr& l) { l.Primary.objMetaOffset = 0; }, 1204, kInvalidLink},
        LinkDamage{"SFileNumberPastTheLimit",
                   [](auto&, SILinkHdr& l) { l.Primary.objMetaOffset = (uint64_t{0x4001} << 32) | 128; }, 1204,
                   kInvalidLink},
        LinkDamage{"OffsetPastOneGiB",
                   [](auto&, SILinkHdr& l) { l.Primary.objMetaOffset = (uint64_t{1} << 32) | 0x40000001u; }, 1204,
                   kInvalidLink},
        LinkDamage{"SizePastTwoMiB", [](auto&, SILinkHdr& l) { l.Primary.size = 0x200001; }, 1204, kInvalidLink},
        LinkDamage{"SecondaryOfAnotherPrimary", [](auto&, SILinkHdr& l) { l.Secondary.primaryId += 1; }, 1204,
                   kInvalidLink},
        LinkDamage{"NoEngine", [](auto&, SILinkHdr& l) { l.EngineId = 0; }, 1204, kInvalidLink},
        // 96 x this count wraps 32 bits into a few bytes: only a 64-bit length sees the block
        // is far over 64 MiB.
        LinkDamage{"TagCountWrappingThirtyTwoBits", [](auto&, SILinkHdr& l) { l.Primary.tagHeaderCount = 44739243; },
                   1204, kInvalidLink},
        LinkDamage{"BlockOverSixtyFourMiB", [](auto&, SILinkHdr& l) { l.Primary.tagHeaderCount = 700000; }, 1204,
                   kInvalidLink},
        LinkDamage{"UnknownVersion", [](auto&, SILinkHdr& l) { l.Version = 2; }, 0,
                   "Unknown PL_DM_SI_LINK version [2] found."},
        LinkDamage{"ShortLink", [](_PIPE_LINE_TAG_HEADER& h, auto&) { h.data_size = 200; }, 1204, kInvalidSize},
        LinkDamage{"LongLink", [](_PIPE_LINE_TAG_HEADER& h, auto&) { h.data_size = 304; }, 1204, kInvalidSize},
        LinkDamage{"ShortMetadataOffsetRecord",
                   [](_PIPE_LINE_TAG_HEADER& h, auto&) {
                       h.buf_type = PL_DM_SI_METADATA_OFFSET_HDR;
                       h.data_size = 4;
                   },
                   1204, kInvalidSize},
        LinkDamage{"ReferenceHeaderStartOfAnotherSize",
                   [](_PIPE_LINE_TAG_HEADER& h, auto&) {
                       h.buf_type = PL_DM_SI_METADATA_REF_HDR_START;
                       h.data_size = 208;
                   },
                   1204, kInvalidSize},
        LinkDamage{"ReferenceHeaderEndOfAnotherSize",
                   [](_PIPE_LINE_TAG_HEADER& h, auto&) {
                       h.buf_type = PL_DM_SI_METADATA_REF_HDR_END;
                       h.data_size = 208;
                   },
                   1204, kInvalidSize},
        // A link's body taken for an older reference header: as a start record it names no
        // data file; as an end record it leaves the next header out of step.
        LinkDamage{"ReferenceHeaderStart",
                   [](_PIPE_LINE_TAG_HEADER& h, auto&) {
                       h.buf_type = PL_DM_SI_METADATA_REF_HDR_START;
                       h.data_size = 192;
                   },
                   0, "OnPlRefHdrStart: The reference header names no data file"},
        LinkDamage{"ReferenceHeaderEnd",
                   [](_PIPE_LINE_TAG_HEADER& h, auto&) {
                       h.buf_type = PL_DM_SI_METADATA_REF_HDR_END;
                       h.data_size = 192;
                   },
                   30017, "ReadTagHeader: Failed to convert the tag header to Host byte order"}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- Damage in the records themselves.

TEST_F(DedupRestoreTest, AFlippedByteWithCrcOnFailsWithTheCrcCode) {
    Backup(1, kRestoreFiles, true);
    std::string const metaFile = MetaFiles().front();
    std::vector<char> meta = zqtest::FileBytes(metaFile);
    std::vector<size_t> const headers = RecordsOfType(meta, PL_FS_HDR);
    ASSERT_FALSE(headers.empty());
    meta[headers.front() + kTagBytes + 200] ^= 0x10;
    WriteBytes(metaFile, meta);

    BadChunkSiMover dm;
    StartRestore(dm, 1, true);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_EQ(dm.ErrorCode(), 30074);
    // The line names the file that holds the record.
    std::string const said = dm.m_szErrorString;
    EXPECT_EQ(said.rfind("CRC failure on the data of a record of the metadata file " + metaFile + " of chunk ", 0), 0u)
        << said;
    EXPECT_NE(Log().find("ReadDataSpecific: CRC verification on the data failed."), std::string::npos);
}

// Its magic intact, its CRC not checked: only its length tells the header is damaged, and the
// host would read that much into a buffer of one record.
TEST_F(DedupRestoreTest, AHeaderClaimingMoreThanARecordHoldsFailsTheReadInsteadOfBeingHandedOut) {
    Backup(1, kRestoreFiles);
    std::string const metaFile = MetaFiles().front();
    std::vector<char> meta = zqtest::FileBytes(metaFile);
    std::vector<size_t> const headers = RecordsOfType(meta, PL_FS_HDR);
    ASSERT_GE(headers.size(), 2u);
    auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(meta.data() + headers[1]);
    h->stored_size = zqbe::ToBE(static_cast<uint32_t>(kMaxTagRecordBytes));
    WriteBytes(metaFile, meta);

    BadChunkSiMover dm;
    StartRestore(dm, 1);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_EQ(dm.ErrorCode(), DmErr::kTagHeaderConvert);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(TypeOf(got.front()), static_cast<uint32_t>(PL_FS_HDR)) << "the first item came back whole";
}

TEST_F(DedupRestoreTest, AReadErrorTheStoreDoesNotBlameOnTheChunkFailsWithoutMarkingIt) {
    // Records that are not deduplicated fill the chunk metadata file past what its reader
    // buffers at once.
    Backup(1, {{"docs/plain", 2u << 20, 31}}, false, 0, false);
    BadChunkSiMover dm;
    StartRestore(dm, 1);
    std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
    DMReadParams rp;
    rp.readTagHeader = true;
    ASSERT_EQ(dm.Read(buf.data(), rp, false), 0) << dm.m_szErrorString << Log();
    // The mount path's device stops answering: not the chunk's fault.
    zqcontrol::Faults::FailEveryFrom({zqcontrol::fs::kOpRead}, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    int result = 0;
    for (int i = 0; i < 64 && result == 0; ++i) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data());
        DMReadParams dp;
        dp.physicalBytesToBeRead = static_cast<int32_t>(TagDataLengthNBO(h));
        result = dm.Read(buf.data() + kTagBytes, dp, false);
        if (result != 0) break;
        rp = DMReadParams();
        rp.readTagHeader = true;
        result = dm.Read(buf.data(), rp, false);
    }
    // The host sees a failure; beneath it the reader told the store's error from damage.
    EXPECT_EQ(result, -1);
    EXPECT_NE(Log().find("Size= -2 for ArchFile= 1"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("ReadDataSpec: Error-"), std::string::npos) << Log();
    EXPECT_TRUE(dm.badChunks.empty());
}

// ---- Damage in the SFiles.

struct BlockDamage {
    char const* name;
    // The SFile's bytes and where the first link's block starts in them.
    std::function<void(std::vector<char>&, size_t)> damage;
    char const* logged;
    int pendingReason;
    // What the error's own text says of the damage, for the line the user sees.
    char const* said;
    bool crcOnMedia = false;
};

void PrintTo(BlockDamage const& d, std::ostream* os) { *os << d.name; }

class DedupRestoreBlockTest : public DedupRestoreTest, public ::testing::WithParamInterface<BlockDamage> {};

TEST_P(DedupRestoreBlockTest, ADamagedBlockFailsTheReadAndMarksItsChunkBad) {
    BlockDamage const& d = GetParam();
    Backup(1, kRestoreFiles, d.crcOnMedia);
    SILinkHdr link;
    std::string sfile;
    ASSERT_NO_FATAL_FAILURE(FirstLink(link, sfile));
    std::vector<char> bytes = zqtest::FileBytes(sfile);
    ASSERT_FALSE(bytes.empty()) << sfile;
    d.damage(bytes, static_cast<uint32_t>(link.Primary.objMetaOffset));
    WriteBytes(sfile, bytes);

    BadChunkSiMover dm;
    StartRestore(dm, 1, d.crcOnMedia);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_NE(Log().find(d.logged), std::string::npos) << Log();
    std::string const said = dm.m_szErrorString;
    EXPECT_NE(said.find(d.said), std::string::npos) << said;
    // The line names the block the damage lies in, not only the chunk holding its link.
    if (said.find("stored block of primary") != std::string::npos) {
        EXPECT_NE(said.find("primary " + std::to_string(link.Primary.id)), std::string::npos) << said;
        EXPECT_NE(said.find("chunk " + std::to_string(link.Primary.chunkId)), std::string::npos) << said;
    }
    EXPECT_EQ(dm.badChunks, std::vector<unsigned long long>{link.Primary.chunkId});
    EXPECT_EQ(dm.m_iPendingReason, d.pendingReason);
}

// Length of the record whose header lies at `at`.
size_t RecordBytes(std::vector<char> const& b, size_t at) {
    return kTagBytes + TagDataLengthNBO(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + at));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DedupRestoreBlockTest,
    ::testing::Values(
        // The block's first record cut out: its end tag comes before the bytes its link
        // announced.
        BlockDamage{"ARecordCutOut",
                    [](std::vector<char>& b, size_t block) {
                        size_t const first = block + kTagBytes;
                        b.erase(b.begin() + static_cast<long>(first),
                                b.begin() + static_cast<long>(first + RecordBytes(b, first)));
                    },
                    "bytes instead of expected [", 0, "where its link names"},
        // The SFile ends behind the block's first record.
        BlockDamage{"TheSFileEndsInsideTheBlock",
                    [](std::vector<char>& b, size_t block) {
                        size_t const first = block + kTagBytes;
                        b.resize(first + RecordBytes(b, first));
                    },
                    "ReadData(): CurrentReadSize= 0 for ArchFile [1]", DmEvent::kDedupRead,
                    "ends before its end tag: the file is cut short"},
        BlockDamage{"TheSFileEndsInsideARecordHeader",
                    [](std::vector<char>& b, size_t block) { b.resize(block + kTagBytes + 50); },
                    "ReadDataSpec: Error-1", DmEvent::kDedupRead,
                    "ends inside a record (50 of its 96 bytes are there): the file is cut short"},
        // The start tag names another primary: what the location holds is not the link's block.
        BlockDamage{"TheStartTagNamesAnotherPrimary",
                    [](std::vector<char>& b, size_t block) {
                        char const other[] = {0, 0, 0, 0x63};
                        std::memcpy(b.data() + block + 20, other, sizeof other);
                    },
                    "leads to the block of primary [99]", 0, "leads to the stored block of primary 99"},
        BlockDamage{"AFlippedDataByteWithCrcOnMedia",
                    [](std::vector<char>& b, size_t block) { b[block + 2 * kTagBytes + 100] ^= 0x10; },
                    "CRC verification on the data failed", DmErr::kDataCrcMismatch,
                    "CRC failure in the stored block of primary", true}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(DedupRestoreTest, ALinkWhosePrimaryIsGoneRaisesTheDedupReadEvent) {
    Backup(1, kRestoreFiles);
    for (auto const& e : fs::recursive_directory_iterator(m_mountPath))
        if (e.path().filename().string().rfind("SFILE_CONTAINER_", 0) == 0 &&
            e.path().filename().string().find(".idx") == std::string::npos)
            fs::remove(e.path());
    BadChunkSiMover dm;
    StartRestore(dm, 1);
    EvEvent::ClearRaised();
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_EQ(dm.ErrorCode(), 993);
    EXPECT_EQ(dm.m_iPendingReason, DmEvent::kDedupRead);
    auto const raised = EvEvent::Raised();
    EXPECT_TRUE(std::any_of(raised.begin(), raised.end(), [](auto const& e) {
        return e.eventId == DmEvent::kDedupRead && e.jobId == 2001;
    }));
    EXPECT_NE(Log().find("OnPlSiLink: Failed to process the PL_DM_SI_LINK message."), std::string::npos);
}

// ---- The metadata read buffer off a deduplicating device.

// A medium whose chunk metadata file is a byte string, read in whatever pieces it is asked.
class MetaMedium : public ScriptedMedium {
public:
    explicit MetaMedium(_JobContext* ctx) : ScriptedMedium(ctx) {}
    long long getBlockSize() override { return blockKB; }
    long ReadFromMetaData(char* buffer, long size) override {
        asked.push_back(size);
        long const n = std::min<long>(size, static_cast<long>(bytes.size() - at));
        std::memcpy(buffer, bytes.data() + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        return n;
    }
    long long blockKB = 4;
    std::vector<char> bytes;
    size_t at = 0;
    std::vector<long> asked;
};

class BufferedMover : public DataMoverSingleInstancer {
public:
    explicit BufferedMover(media_fsTapeCat* medium) : DataMoverSingleInstancer(false, false) {
        m_MediaObject = medium;
    }
    ~BufferedMover() override { m_MediaObject = nullptr; }
    using DataMoverSingleInstancer::m_ullMetaOffset;
    using DataMoverSingleInstancer::ReadFromMetaData;
    using DataMoverSingleInstancer::ResetReadBuffer;
};

class DedupReadBufferTest : public ZqTestEnv {};

TEST_F(DedupReadBufferTest, ReadsWholeBlocksAndGrowsTheBufferForALaterChunksLargerBlock) {
    _JobContext ctx{};
    MetaMedium medium(&ctx);
    medium.bytes = Pattern(200000, 5);
    BufferedMover dm(&medium);
    dm.ResetReadBuffer();

    std::vector<char> got(70000);
    // Straddles the first block's end: the rest of the buffer, then one refill.
    ASSERT_EQ(dm.ReadFromMetaData(got.data(), 5000), 5000);
    EXPECT_EQ(std::vector<long>(medium.asked), (std::vector<long>{4096, 4096}));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5000, medium.bytes.begin()));
    EXPECT_EQ(dm.m_ullMetaOffset, 5000u);

    // The next chunk has 64 KiB blocks: they are read whole, into a buffer that holds them.
    medium.blockKB = 64;
    medium.at = 100000;
    medium.asked.clear();
    dm.ResetReadBuffer();
    ASSERT_EQ(dm.ReadFromMetaData(got.data(), 70000), 70000);
    EXPECT_EQ(medium.asked, (std::vector<long>{65536, 65536}));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), medium.bytes.begin() + 100000));

    // The end of the file cuts a request short and leaves the offset where it was.
    uint64_t const before = dm.m_ullMetaOffset;
    EXPECT_EQ(dm.ReadFromMetaData(got.data(), 70000), 200000 - 170000);
    EXPECT_EQ(dm.m_ullMetaOffset, before);
}


// ---- Blocks a backup must not reference: reported unreadable, or gone from the volume.

class DedupLostBlockTest;

struct LostBlock {
    char const* name;
    // Makes a stored block (its host-order primary, its SFile container) unreadable,
    // reported or on the volume.
    std::function<void(DedupLostBlockTest&, CPrimaryRecord const&, std::string const& sfile)> lose;
    bool wholeChunk;  // every block of the chunk is stored anew, not only the one lost
};

void PrintTo(LostBlock const& c, std::ostream* os) { *os << c.name; }

class DedupLostBlockTest : public DedupRestoreTest, public ::testing::WithParamInterface<LostBlock> {
public:
    // A restore mover of archive file 1 that files a report, as a failed read does.
    void Report(std::vector<unsigned int>* volumes, std::vector<unsigned long long>* chunks,
                std::vector<unsigned long long>* primaries) {
        BadChunkSiMover dm;
        StartRestore(dm, 1);
        EXPECT_EQ(dm.StoreBadChunkInfoInDB(volumes, chunks, primaries), 0) << Log();
    }
};

TEST_P(DedupLostBlockTest, TheNextBackupStoresTheBlockAnewAndRestoresWhole) {
    LostBlock const& c = GetParam();
    Backup(1, kRestoreFiles);
    SILinkHdr link;
    std::string sfile;
    ASSERT_NO_FATAL_FAILURE(FirstLink(link, sfile));
    std::vector<zqcontrol::sidb::PrimaryRow> before;
    ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(kVolume, before), 0);
    c.lose(*this, link.Primary, sfile);

    std::vector<std::vector<char>> const second = Backup(2, kRestoreFiles);
    std::vector<zqcontrol::sidb::PrimaryRow> after;
    ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(kVolume, after), 0);
    size_t lost = 0;
    for (auto const& row : before) {
        bool const isLost = c.wholeChunk ? row.record.chunkId == link.Primary.chunkId : row.record.id == link.Primary.id;
        lost += isLost ? 1 : 0;
        auto const now = std::find_if(after.begin(), after.end(),
                                      [&](auto const& r) { return r.record.id == row.record.id; });
        ASSERT_NE(now, after.end());
        // A lost block keeps the one reference it had; every other one gains the second backup's.
        EXPECT_EQ(now->refs, isLost ? 1u : 2u) << "primary " << row.record.id;
    }
    ASSERT_GT(lost, 0u);
    EXPECT_EQ(after.size(), before.size() + lost);
    std::vector<uint64_t> badChunks, badPrimaries;
    ASSERT_EQ(zqcontrol::sidb::ReadBadMarks(kVolume, badChunks, badPrimaries), 0);
    if (c.wholeChunk) {
        EXPECT_EQ(badChunks, std::vector<uint64_t>{link.Primary.chunkId});
    } else {
        EXPECT_EQ(badPrimaries, std::vector<uint64_t>{link.Primary.id});
    }

    BadChunkSiMover dm;
    StartRestore(dm, 2);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
    std::vector<std::vector<char>> masked;
    for (auto const& r : got) masked.push_back(Rewritable(r));
    EXPECT_TRUE(masked == Restorable(second));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, DedupLostBlockTest,
    ::testing::Values(
        LostBlock{"ChunkReportedBad",
                  [](DedupLostBlockTest& t, CPrimaryRecord const& p, std::string const&) {
                      std::vector<unsigned long long> chunks{p.chunkId};
                      t.Report(nullptr, &chunks, nullptr);
                  },
                  true},
        LostBlock{"ChunkOfAVolumeReportedBad",
                  [](DedupLostBlockTest& t, CPrimaryRecord const& p, std::string const&) {
                      std::vector<unsigned int> volumes{p.volumeId};
                      std::vector<unsigned long long> chunks{p.chunkId};
                      t.Report(&volumes, &chunks, nullptr);
                  },
                  true},
        LostBlock{"PrimaryReportedBad",
                  [](DedupLostBlockTest& t, CPrimaryRecord const& p, std::string const&) {
                      std::vector<unsigned int> volumes;
                      std::vector<unsigned long long> chunks;
                      std::vector<unsigned long long> primaries{p.id};
                      t.Report(&volumes, &chunks, &primaries);
                  },
                  false},
        LostBlock{"ChunkFolderRemoved",
                  [](DedupLostBlockTest&, CPrimaryRecord const&, std::string const& sfile) {
                      fs::remove_all(fs::path(sfile).parent_path());
                  },
                  true},
        LostBlock{"SFileContainerRemoved",
                  [](DedupLostBlockTest&, CPrimaryRecord const&, std::string const& sfile) { fs::remove(sfile); },
                  true},
        LostBlock{"SFileContainerCutInsideTheBlock",
                  [](DedupLostBlockTest&, CPrimaryRecord const& p, std::string const& sfile) {
                      fs::resize_file(sfile, static_cast<uint32_t>(p.objMetaOffset) + kTagBytes + 10);
                  },
                  true}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(DedupRestoreTest, ABlockThatDoesNotOpenIsNamedWithItsPrimaryChunkAndFile) {
    Backup(1, kRestoreFiles);
    SILinkHdr link;
    std::string sfile;
    ASSERT_NO_FATAL_FAILURE(FirstLink(link, sfile));
    ASSERT_TRUE(fs::remove(sfile));
    BadChunkSiMover dm;
    StartRestore(dm, 1);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_EQ(dm.ErrorCode(), 993);
    std::string const said = dm.m_szErrorString;
    for (std::string const& part : std::vector<std::string>{
             "Cannot open the stored block of primary " + std::to_string(link.Primary.id) + ", in SFile " +
              std::to_string(link.Primary.objMetaOffset >> 32) + " at offset " +
              std::to_string(static_cast<uint32_t>(link.Primary.objMetaOffset)) + " of chunk " +
              std::to_string(link.Primary.chunkId) + " on volume " + std::to_string(link.Primary.volumeId) + ": ",
          sfile + ": ", std::string("No such file or directory"), std::string("the store holds no other copy of it")})
        EXPECT_NE(said.find(part), std::string::npos) << part << " in " << said;
}

// ---- A chunk metadata file cut short: the read fails where the cut is, never at a clean end.

TEST_F(DedupRestoreTest, AMetadataFileCutShortFailsTheReadNamingTheChunk) {
    std::vector<std::vector<char>> const written = Backup(1, kRestoreFiles);
    std::string const metaFile = MetaFiles().front();
    std::vector<char> const meta = zqtest::FileBytes(metaFile);
    std::vector<size_t> const links = RecordsOfType(meta, PL_DM_SI_LINK);
    ASSERT_GE(links.size(), 2u);
    // The file's records from its header on, each with its offset.
    std::vector<size_t> records;
    for (uint32_t type : {PL_FS_HDR, PL_DM_SI_LINK, PL_FS_SIGNATURE}) {
        std::vector<size_t> const of = RecordsOfType(meta, type);
        records.insert(records.end(), of.begin(), of.end());
    }
    std::sort(records.begin(), records.end());
    size_t const last = records.back();
    struct Cut {
        char const* name;
        size_t at;
        int64_t code;
    } const cuts[] = {
        {"after the chunk header", records.front(), MMErr::kChunkRead},
        {"before the last record", last, MMErr::kChunkRead},
        {"inside the last record", last + kTagBytes + 10, MMErr::kCorruptData},
    };
    for (Cut const& c : cuts) {
        SCOPED_TRACE(c.name);
        WriteBytes(metaFile, std::vector<char>(meta.begin(), meta.begin() + static_cast<long>(c.at)));
        BadChunkSiMover dm;
        StartRestore(dm, 1);
        std::vector<std::vector<char>> got;
        EXPECT_EQ(RestoreRecords(dm, got), -1);
        EXPECT_EQ(dm.ErrorCode(), c.code);
        EXPECT_LT(got.size(), Restorable(written).size());
        if (c.code == MMErr::kChunkRead) {
            std::string const chunk = "Chunk " + std::to_string(CommittedParts().front().chunkId) + " ended at";
            EXPECT_NE(std::string(dm.m_szErrorString).find(chunk), std::string::npos) << dm.m_szErrorString;
        }
    }
    WriteBytes(metaFile, meta);
}

}  // namespace
}  // namespace dmhost
