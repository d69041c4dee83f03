// DataMoverSingleInstancer::Seek over deduplicated archive files: direct positioning through the chunk metadata index, the walk of the tag stream (links skipped, or the one holding the offset opened), logical seeks, and the seeks that must fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/config/ZQPlatformInfo.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

namespace fs = std::filesystem;

// The mover as a host holds it, seeing how each seek read the tag stream: the reads of the
// walk and the links it opened.
class SeekMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_iSeekDiscardCount;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::SetRestoreTypeIndex;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bRecallUsingFileName;
    using DataMoverSingleInstancer::m_pLinkCheckQ;

    int Seek(long long offset, bool logical) override {
        walkReads = 0;
        linksOpened = 0;
        inLink = m_bProcessingLink;
        int const r = DataMoverSingleInstancer::Seek(offset, logical);
        // A link opened by the walk's last record is left open for the reads.
        if (m_bProcessingLink && !inLink) ++linksOpened;
        return r;
    }
    int ReadDataSpecific(char* buf, int n, DMDataType type, DMReadFrom from, int afId) override {
        if (m_bSeeking) {
            ++walkReads;
            if (m_bProcessingLink && !inLink) ++linksOpened;
            inLink = m_bProcessingLink;
        }
        return DataMoverSingleInstancer::ReadDataSpecific(buf, n, type, from, afId);
    }

    int walkReads = 0;
    int linksOpened = 0;
    bool inLink = false;
};

_PIPE_LINE_TAG_HEADER const* HeaderOf(std::vector<char> const& r) {
    return reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
}

// The archive file as a restore hands it out: its records (signatures are not part of it),
// each at its physical and logical archive-file offset.
struct Stream {
    std::vector<std::vector<char>> records;
    std::vector<long long> physical, logical;
    std::vector<bool> dedupable;
    std::vector<size_t> blockStarts;  // the first record of each deduplicated block
    long long physicalEnd = 0, logicalEnd = 0;

    explicit Stream(std::vector<std::vector<char>> const& stored) {
        bool inBlock = false;
        for (auto const& r : stored) {
            bool const linked = TypeOf(r) == PL_DATA && (zqbe::FromBE(HeaderOf(r)->flags) & TAG_FLAG_DEDUPABLE);
            // A block ends with its signature record.
            if (linked && !inBlock) blockStarts.push_back(records.size());
            inBlock = linked;
            if (TypeOf(r) == PL_FS_SIGNATURE) continue;
            records.push_back(Rewritable(r));
            dedupable.push_back(linked);
            physical.push_back(physicalEnd);
            logical.push_back(logicalEnd);
            physicalEnd += static_cast<long long>(r.size());
            logicalEnd += zqbe::FromBE(HeaderOf(r)->data_size);
        }
    }
    std::vector<size_t> OfType(uint32_t type) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < records.size(); ++i)
            if (TypeOf(records[i]) == type) out.push_back(i);
        return out;
    }
    // The deduplicated data records, which a restore reads from SFiles.
    std::vector<size_t> Linked() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < records.size(); ++i)
            if (TypeOf(records[i]) == PL_DATA && dedupable[i])
                out.push_back(i);
        return out;
    }
    std::vector<std::vector<char>> From(size_t i) const { return {records.begin() + static_cast<long>(i), records.end()}; }
};

class DedupSeekTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        // Links are followed on the mount path the media host's registry knows.
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(1, m_mountPath, {kArdmesh}));
    }
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        DmHostTest::TearDown();
    }

    // One job of one archive file: per file a file header and its content in deduplication
    // units. The records as the mover stored them.
    Stream Backup(int afId, std::vector<FileSpec> const& files, bool crc = false) {
        AddArchiveFile(afId);
        SeekMover dm;
        _JobContext ctx{};
        StartSignedJob(dm, ctx, 900 + afId, afId);
        dm.m_bCrcOnMedia = crc;
        hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        for (FileSpec const& f : files) AddFile(chain, afId, f.name, f.bytes, f.seed, 7);
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        return Stream(dm.records);
    }

    void StartRestore(SeekMover& dm, int afId, bool crc = false) {
        ASSERT_EQ(dm.Init(ReadParams(2000 + afId), nullptr), 0) << dm.m_szErrorString;
        dm.m_bCrcOnMedia = crc;
        ASSERT_EQ(dm.Open(OpenParams(afId)), 0) << dm.m_szErrorString;
    }

    // One record: its header, then its data. False at the end of a chunk (no bytes).
    static int ReadRecord(SeekMover& dm, std::vector<char>& record) {
        record.assign(kMaxTagRecordBytes + kTagBytes, 0);
        DMReadParams rp;
        rp.readTagHeader = true;
        if (int const r = dm.Read(record.data(), rp, false); r != 0) return r;
        if (rp.physicalBytesRead == 0) {
            record.clear();
            return 0;
        }
        auto const* h = HeaderOf(record);
        uint32_t const len = TagDataLengthNBO(h);
        DMReadParams dp;
        dp.physicalBytesToBeRead = static_cast<int32_t>(len);
        dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
        if (int const r = dm.Read(record.data() + kTagBytes, dp, false); r != 0) return r;
        record.resize(kTagBytes + len);
        record = Rewritable(record);
        return 0;
    }

    // Records until two header requests in a row return no bytes.
    static int ReadToEnd(SeekMover& dm, std::vector<std::vector<char>>& out) {
        for (int empty = 0; empty < 2;) {
            std::vector<char> r;
            if (int const rc = ReadRecord(dm, r); rc != 0) return rc;
            if (r.empty()) {
                ++empty;
                continue;
            }
            empty = 0;
            out.push_back(std::move(r));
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

    // Where a record that is not deduplicated lies in a chunk metadata file: its header's
    // offset, found by its whole data; npos when absent.
    static size_t HeaderAt(std::string const& metadata, std::vector<char> const& record) {
        size_t const data = metadata.find(std::string(record.begin() + kTagBytes, record.end()));
        return data == std::string::npos || data < kTagBytes ? std::string::npos : data - kTagBytes;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
    static size_t LogCount(std::string const& text) {
        std::string const log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

std::vector<FileSpec> const kSeekFiles = {{"docs/a", 600u << 10, 11}, {"docs/b", 300u << 10, 12}, {"docs/c", 3000, 13}};

// ---- Direct positioning and the walk.

TEST_F(DedupSeekTest, APhysicalSeekToAnItemStartGoesThroughTheIndexWithoutAWalk) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const items = s.OfType(PL_FS_HDR);
    ASSERT_EQ(items.size(), kSeekFiles.size());
    // From the start and from behind the reader: every item through a fresh seek.
    for (size_t k : {items[2], items[1], items[0]}) {
        SCOPED_TRACE("item at record " + std::to_string(k));
        SeekMover dm;
        StartRestore(dm, 1);
        ASSERT_EQ(dm.Seek(s.physical[k], false), 0) << dm.m_szErrorString << Log();
        if (s.physical[k] != 0) {
            EXPECT_EQ(dm.walkReads, 0);
        }
        std::vector<std::vector<char>> got;
        ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(got == s.From(k));
    }

    // From inside a linked block of the first item, out of it to the next item.
    SeekMover dm;
    StartRestore(dm, 1);
    std::vector<char> r;
    for (size_t i = 0; i < s.blockStarts[0] + 2; ++i) ASSERT_EQ(ReadRecord(dm, r), 0) << dm.m_szErrorString << Log();
    ASSERT_EQ(dm.Seek(s.physical[items[1]], false), 0) << dm.m_szErrorString << Log();
    EXPECT_EQ(dm.walkReads, 0);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
    EXPECT_TRUE(got == s.From(items[1]));
}

TEST_F(DedupSeekTest, ASeekInsideAnItemWalksAndOpensOnlyTheLinkHoldingTheOffset) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const linked = s.Linked();
    ASSERT_GE(linked.size(), 6u);
    ASSERT_GE(s.blockStarts.size(), 3u);
    std::vector<size_t> const items = s.OfType(PL_FS_HDR);
    struct Case {
        char const* name;
        size_t record;
        int linksOpened;
    } const cases[] = {
        {"a record inside a block deep in the first item", linked[linked.size() / 3], 1},
        // The walk skips the links before the offset and stops in front of the link that
        // holds it: the reads open it.
        {"a later block's first record", s.blockStarts[1], 0},
        {"the record behind the second item's file header", items[1] + 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t const k = c.record;
        SeekMover dm;
        StartRestore(dm, 1);
        ASSERT_EQ(dm.Seek(s.physical[k], false), 0) << dm.m_szErrorString << Log();
        EXPECT_GT(dm.walkReads, 0);
        EXPECT_EQ(dm.linksOpened, c.linksOpened);
        EXPECT_NE(Log().find("Seek starting from the beginning. Seek Offset [" + std::to_string(s.physical[k]) + "]"),
                  std::string::npos);
        std::vector<std::vector<char>> got;
        ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(got == s.From(k));
    }
}

TEST_F(DedupSeekTest, ALogicalSeekStopsAtTheRecordHoldingTheOffsetAndReportsItsDiscardBytes) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const linked = s.Linked();
    ASSERT_GE(linked.size(), 4u);
    struct Case {
        size_t record;
        long long into;
    } const cases[] = {
        {linked[linked.size() / 2], 100},  // inside a linked block's record
        {linked[1], 0},                     // at a record's first data byte
        {s.OfType(PL_FS_HDR)[1], 5},        // inside a file header, outside links
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("record " + std::to_string(c.record) + " + " + std::to_string(c.into));
        SeekMover dm;
        StartRestore(dm, 1);
        ASSERT_EQ(dm.Seek(s.logical[c.record] + c.into, true), 0) << dm.m_szErrorString << Log();
        EXPECT_EQ(dm.m_iSeekDiscardCount, c.into);
        EXPECT_NE(Log().find("Seek discard bytes [" + std::to_string(c.into) + "]"), std::string::npos);
        std::vector<std::vector<char>> got;
        ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(got == s.From(c.record));
    }

    // Seeks one after the other, each stopping inside a record: the same one again, a later
    // one, then a physical seek to where the reader stands.
    SeekMover dm;
    StartRestore(dm, 1);
    size_t const a = linked[1], b = linked[linked.size() / 2];
    ASSERT_EQ(dm.Seek(s.logical[a] + 7, true), 0) << dm.m_szErrorString << Log();
    ASSERT_EQ(dm.Seek(s.logical[a] + 9, true), 0) << dm.m_szErrorString << Log();
    EXPECT_EQ(dm.m_iSeekDiscardCount, 9);
    ASSERT_EQ(dm.Seek(s.logical[b] + 11, true), 0) << dm.m_szErrorString << Log();
    EXPECT_EQ(dm.m_iSeekDiscardCount, 11);
    ASSERT_EQ(dm.Seek(s.physical[b], false), 0) << dm.m_szErrorString << Log();
    std::vector<std::vector<char>> got;
    ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
    EXPECT_TRUE(got == s.From(b));
}

// Each answer of the chunk metadata index, for an item start and for an offset inside an
// item: only an entry found positions directly; every other answer walks to the same place.
TEST_F(DedupSeekTest, EachAnswerOfTheMetadataIndexPositionsOrWalks) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const items = s.OfType(PL_FS_HDR);
    std::string const meta = MetaFiles().front();
    std::string const index = meta + ".idx";
    std::vector<char> const realIndex = zqtest::FileBytes(index);
    // Where each item's header lies in the chunk metadata file.
    std::vector<char> const bytes = zqtest::FileBytes(meta);
    std::string const text(bytes.begin(), bytes.end());
    std::vector<std::vector<uint8_t>> oldRecords;
    for (size_t k : items) {
        size_t const at = HeaderAt(text, s.records[k]);
        ASSERT_NE(at, std::string::npos);
        std::vector<uint8_t> r(32, 0);
        idxtest::PutBE64(r, 0, static_cast<uint64_t>(s.physical[k]));
        idxtest::PutBE64(r, 8, at);
        idxtest::PutBE32(r, 24, idxtest::RefCrc32(r.data(), 24));
        oldRecords.push_back(r);
    }
    auto writeIndex = [&](std::vector<char> const& b) {
        std::ofstream f(index, std::ios::binary | std::ios::trunc);
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    };
    enum class Index { Current, BelowVersion3, Unreadable, None };
    struct Case {
        char const* name;
        Index index;
        bool itemStart;
        bool direct;
        char const* logged;
    } const cases[] = {
        {"found, version 3 and later", Index::Current, true, true, nullptr},
        {"found, below version 3", Index::BelowVersion3, true, true, nullptr},
        {"no entry, version 3 and later", Index::Current, false, false, "iRet [3]"},
        {"no entry, below version 3", Index::BelowVersion3, false, false, "iRet [2]"},
        {"version unknown", Index::Unreadable, true, false, "iRet [1]"},
        {"no index", Index::None, true, false, "Can't find data file name with archive file offset="},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.index) {
            case Index::Current: writeIndex(realIndex); break;
            case Index::BelowVersion3: {
                auto const image = idxtest::IndexImage(idxtest::HeaderImage("CHNKIDX", 2, 0, oldRecords.size()), 0,
                                                       oldRecords);
                writeIndex(std::vector<char>(image.begin(), image.end()));
                break;
            }
            case Index::Unreadable: writeIndex(std::vector<char>(realIndex.size(), '\x5a')); break;
            case Index::None: fs::remove(index); break;
        }
        size_t const k = c.itemStart ? items[1] : items[1] + 2;
        SeekMover dm;
        StartRestore(dm, 1);
        size_t const logBefore = c.logged ? LogCount(c.logged) : 0;
        ASSERT_EQ(dm.Seek(s.physical[k], false), 0) << dm.m_szErrorString << Log();
        EXPECT_EQ(dm.walkReads == 0, c.direct);
        if (c.logged) {
            EXPECT_EQ(LogCount(c.logged), logBefore + 1);
        }
        std::vector<std::vector<char>> got;
        ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(got == s.From(k));
    }
}

TEST_F(DedupSeekTest, TheRegistryValueAndAChunkOfVersion590MakeEverySeekWalk) {
    struct Case {
        char const* name;
        bool registry;
        char const* version;
    } const cases[] = {
        {"direct", false, "11.0.0"},
        {"dmSIDONOTRECALLUSINGFILENAME", true, "11.0.0"},
        {"written by 5.9.0", false, "5.9.0"},
    };
    int af = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQPlatformInfo reg;
        ASSERT_NE(reg.setString(ZqRegNames::kCargohost, "AHVersion", c.version), 0);
        Stream const s = Backup(af, kSeekFiles);
        ASSERT_NE(reg.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0"), 0);
        SetCargohostNumber("dmSIDONOTRECALLUSINGFILENAME", c.registry ? 1 : 0);
        size_t const k = s.OfType(PL_FS_HDR)[1];
        SeekMover dm;
        StartRestore(dm, af);
        EXPECT_EQ(dm.m_bRecallUsingFileName, !c.registry);
        ASSERT_EQ(dm.Seek(s.physical[k], false), 0) << dm.m_szErrorString << Log();
        bool const direct = !c.registry && std::string(c.version) == "11.0.0";
        EXPECT_EQ(dm.walkReads == 0, direct);
        EXPECT_EQ(dm.m_bRecallUsingFileName, direct);
        std::vector<std::vector<char>> got;
        ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(got == s.From(k));
        ++af;
    }
}

TEST_F(DedupSeekTest, ASeekInAChunkThatStartsPastOffsetZeroGoesFromWhereTheReaderStands) {
    Stream const s = Backup(1, kSeekFiles);
    // The archive file's part in its chunk begins at the offset of the record behind the
    // second item's header, as a later chunk's part does: every archive-file offset in it
    // moves by that much (and none is an item start the index knows).
    size_t const j = s.OfType(PL_FS_HDR)[1] + 1;
    long long const start = s.physical[j];
    {
        centraldb::Connection db;
        CYjError const e = db.Exec("UPDATE chunk_afile SET phys_start = ?1 WHERE afid = 1", {int64_t{start}});
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    SeekMover dm;
    StartRestore(dm, 1);
    // The reader stands at the chunk's start; then at that record, which lies as far behind
    // the chunk's start as the chunk's start lies behind offset 0.
    ASSERT_EQ(dm.Seek(start, false), 0) << dm.m_szErrorString << Log();
    EXPECT_EQ(dm.walkReads, 0);
    ASSERT_EQ(dm.Seek(start + s.physical[j], false), 0) << dm.m_szErrorString << Log();
    std::vector<std::vector<char>> got;
    ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
    EXPECT_TRUE(got == s.From(j));

    // Inside a block, a seek to where the reader stands reads on inside it.
    SeekMover again;
    StartRestore(again, 1);
    size_t const k = s.blockStarts[0];
    ASSERT_EQ(again.Seek(start + s.physical[k], false), 0) << again.m_szErrorString << Log();
    std::vector<char> r;
    for (size_t i = k; i < k + 2; ++i) {
        ASSERT_EQ(ReadRecord(again, r), 0) << again.m_szErrorString << Log();
        EXPECT_TRUE(r == s.records[i]);
    }
    ASSERT_EQ(again.Seek(start + s.physical[k + 2], false), 0) << again.m_szErrorString << Log();
    EXPECT_EQ(again.walkReads, 0);
    ASSERT_EQ(ReadRecord(again, r), 0) << again.m_szErrorString << Log();
    EXPECT_TRUE(r == s.records[k + 2]);
    // Further on in the same block: the walk goes on from inside it.
    ASSERT_EQ(again.Seek(start + s.physical[k + 5], false), 0) << again.m_szErrorString << Log();
    EXPECT_GT(again.walkReads, 0);
    EXPECT_EQ(again.linksOpened, 0);
    ASSERT_EQ(ReadRecord(again, r), 0) << again.m_szErrorString << Log();
    EXPECT_TRUE(r == s.records[k + 5]);
    // To the last item's start, through the index, out of the block.
    size_t const last = s.OfType(PL_FS_HDR)[2];
    ASSERT_EQ(again.Seek(start + s.physical[last], false), 0) << again.m_szErrorString << Log();
    got.clear();
    ASSERT_EQ(ReadToEnd(again, got), 0) << again.m_szErrorString << Log();
    EXPECT_TRUE(got == s.From(last));
}

// Every chunk opened for reading starts with the reader outside links: a seek back from
// inside a block reopens the chunk and walks from its start.
TEST_F(DedupSeekTest, ASeekBackFromInsideABlockReadsFromAFreshlyOpenedChunk) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const linked = s.Linked();
    SeekMover dm;
    StartRestore(dm, 1);
    ASSERT_EQ(dm.Seek(s.physical[linked[linked.size() / 2]], false), 0) << dm.m_szErrorString << Log();
    ASSERT_TRUE(dm.m_bProcessingLink);
    size_t const k = linked[1];
    ASSERT_EQ(dm.Seek(s.physical[k], false), 0) << dm.m_szErrorString << Log();
    std::vector<std::vector<char>> got;
    ASSERT_EQ(ReadToEnd(dm, got), 0) << dm.m_szErrorString << Log();
    EXPECT_TRUE(got == s.From(k));
}

TEST_F(DedupSeekTest, AnIndexRestoreSwitchesTheReadlessCopyOffAtEveryChunkOpening) {
    Stream const s = Backup(1, kSeekFiles);
    SeekMover dm;
    StartRestore(dm, 1);
    dm.SetRestoreTypeIndex();
    for (long long offset : {s.physical[s.Linked()[3]], 0ll}) {
        dm.m_bReadlessMode = true;
        dm.m_bNewReadless = true;
        size_t const before = LogCount("OpenChunkSpecific:Disabling Readless mode for Index Restore ");
        ASSERT_EQ(dm.Seek(offset, false), 0) << dm.m_szErrorString << Log();
        EXPECT_FALSE(dm.m_bReadlessMode);
        EXPECT_FALSE(dm.m_bNewReadless);
        EXPECT_FALSE(dm.m_pLinkCheckQ);
        EXPECT_EQ(LogCount("OpenChunkSpecific:Disabling Readless mode for Index Restore "), before + 1);
        EXPECT_NE(Log().find("OpenChunkSpecific:Disabling CacheDB for Index Restore "), std::string::npos);
    }
}

// ---- Seeks that must fail.

TEST_F(DedupSeekTest, AnOffsetTheTagStreamDoesNotReachFailsWith30025) {
    Stream const s = Backup(1, kSeekFiles);
    std::vector<size_t> const items = s.OfType(PL_FS_HDR);
    // The chunk metadata file loses everything from the second item on; the chunk still
    // claims it.
    std::string const meta = MetaFiles().front();
    std::vector<char> bytes = zqtest::FileBytes(meta);
    std::string const text(bytes.begin(), bytes.end());
    size_t const cut = HeaderAt(text, s.records[items[1]]);
    ASSERT_NE(cut, std::string::npos);
    fs::resize_file(meta, cut);
    size_t const k = items[1] + 1;
    for (bool logical : {false, true}) {
        SCOPED_TRACE(logical ? "logical" : "physical");
        SeekMover dm;
        StartRestore(dm, 1);
        long long const offset = logical ? s.logical[k] + 10 : s.physical[k];
        EXPECT_EQ(dm.Seek(offset, logical), -1);
        EXPECT_EQ(dm.ErrorCode(), 30025) << dm.m_szErrorString << Log();
        EXPECT_EQ(dm.m_iPendingReason, 0x2800001f);
        EXPECT_NE(std::string(dm.m_szErrorString).find("Seek-Read failed offset=" + std::to_string(offset)),
                  std::string::npos);
    }
}

TEST_F(DedupSeekTest, AfterADataCrcFailureEverySeekFailsAtOnce) {
    Stream const s = Backup(1, kSeekFiles, true);
    std::string const meta = MetaFiles().front();
    std::vector<char> bytes = zqtest::FileBytes(meta);
    std::string const text(bytes.begin(), bytes.end());
    // A byte of the first file header's data flips.
    size_t const at = HeaderAt(text, s.records[s.OfType(PL_FS_HDR)[0]]);
    ASSERT_NE(at, std::string::npos);
    bytes[at + kTagBytes + 3] ^= 0x40;
    {
        std::ofstream f(meta, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    SeekMover dm;
    StartRestore(dm, 1, true);
    std::vector<char> r;
    EXPECT_EQ(ReadRecord(dm, r), -1);
    ASSERT_EQ(dm.ErrorCode(), 30074);
    size_t const before = LogCount("has already encountered an error. Failing this current thread also..");
    for (long long offset : {0ll, s.physical[s.OfType(PL_FS_HDR)[1]]}) {
        EXPECT_EQ(dm.Seek(offset, false), -1);
        EXPECT_EQ(dm.walkReads, 0);
    }
    EXPECT_EQ(LogCount("has already encountered an error. Failing this current thread also.."), before + 2);
}

// A dedup record whose data is not what its handler reads, or a link no writer can have
// written, met by the walk.
TEST_F(DedupSeekTest, ADamagedDedupRecordOrLinkFailsTheWalkWith1204) {
    struct Case {
        char const* name;
        uint32_t type;
        uint32_t dataSize;
        uint64_t linkSize;  // 0: the link's own
    } const cases[] = {
        {"a link of 207 bytes", PL_DM_SI_LINK, 207, 0},
        {"a link of 209 bytes", PL_DM_SI_LINK, 209, 0},
        {"a metadata-offset record of 4 bytes", PL_DM_SI_METADATA_OFFSET_HDR, 4, 0},
        {"a link to a block larger than a link holds", PL_DM_SI_LINK, 208, 0x200001},
    };
    int af = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Stream const s = Backup(af, kSeekFiles);
        std::string const meta = MetaFiles().back();
        std::vector<char> bytes = zqtest::FileBytes(meta);
        std::string const text(bytes.begin(), bytes.end());
        // The first link tag of the chunk metadata file.
        size_t at = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), kHeaderBytes);
        while (at != std::string::npos &&
               zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + at)->buf_type) !=
                   PL_DM_SI_LINK)
            at = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), at + 1);
        ASSERT_NE(at, std::string::npos);
        auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + at);
        h->buf_type = zqbe::ToBE(c.type);
        h->data_size = zqbe::ToBE(c.dataSize);
        h->stored_size = 0;
        if (c.linkSize != 0) {
            auto* link = reinterpret_cast<SILinkHdr*>(bytes.data() + at + kTagBytes);
            link->Primary.size = zqbe::ToBE(c.linkSize);
        }
        {
            std::ofstream f(meta, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        SeekMover dm;
        StartRestore(dm, af);
        long long const offset = s.physical[s.Linked().back()];
        EXPECT_EQ(dm.Seek(offset, false), -1);
        EXPECT_EQ(dm.ErrorCode(), 1204) << dm.m_szErrorString << Log();
        EXPECT_EQ(dm.m_iPendingReason, 0x2800007d);
        EXPECT_EQ(dm.linksOpened, 0);
        ++af;
    }
}

}  // namespace
}  // namespace dmhost
