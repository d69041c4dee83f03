// DataMoverSingleInstancer reconstruction links: every link of each chunk's metadata file comes out once, in host order, in whole entries that fit the host's buffer, rebuilding an engine equal to the live one; misuse and damaged files fail with their codes.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/control/ZqControl.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/base/YjError.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

// Size in bytes of one entry handed to the host. The tests compare such slices with whole
// SILinkHdrWithTagHdr images, so they match only while this equals sizeof(SILinkHdrWithTagHdr).
constexpr int kEntry = DataMoverSingleInstancer::kReconsLinkEntrySize;

// Gives the tests public access to the mover state they set up or inspect. The fixture's
// BackUpFiles and StartSignedJob are templates on the mover type and read m_szErrorString and
// m_ullMaxChunkSize through it, so those two must stay public here even if no test names them.
class ReconsMover : public RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::SetDataMoverJobMode;
    using DataMoverSingleInstancer::m_pReconsLinkReader;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;
    using DataMoverSingleInstancer::BuildReconsFSInitParams;
    using DataMoverSingleInstancer::m_iWebDeviceType;
    using DataMoverBaseTapeCat::m_bCloud;
    using DataMoverBaseTapeCat::m_cargohostClientName;
    using DataMoverBaseTapeCat::m_dataServerMountPath;
    using DataMoverBaseTapeCat::m_jobContext;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
    // False between Init and Open; the failed-Initialize test relies on that to reach the case
    // without a media object.
    bool HasMedia() const { return m_MediaObject != nullptr; }
    // Dereferences the media object unchecked, so call it only after a successful Open.
    CLoggedOnUser* MediaUser() { return m_MediaObject->GetLoggedOnUser(); }
};

// The entries a chunk's metadata file must give, in file order: each link's header and
// body, host order.
std::vector<std::string> ExpectedEntries(std::string const& metadataFile) {
    std::vector<char> const b = zqtest::FileBytes(metadataFile);
    std::string const text(b.begin(), b.end());
    std::vector<std::string> out;
    // Only the first tag header is searched for, from the end of the file's own header on. The
    // records behind it are found by their lengths, so a magic that happens to occur inside a body
    // is not taken for a record.
    size_t p = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), std::min<size_t>(b.size(), kHeaderBytes));
    while (p != std::string::npos && p + kTagBytes <= b.size()) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + p);
        if (!HasTagHeaderMagic(*h)) break;
        if (zqbe::FromBE(h->buf_type) == PL_DM_SI_LINK) {
            SILinkHdrWithTagHdr e;
            // The header and the body are brought to host order separately:
            // convertFromntohTagHeader covers the tag header alone, and the body needs
            // ConvertByteOrder after it is copied.
            EXPECT_EQ(convertFromntohTagHeader(&e.TagHdr, h), 0);
            std::memcpy(static_cast<void*>(&e.Link), b.data() + p + kTagBytes, sizeof e.Link);
            ConvertByteOrder(&e.Link);
            out.emplace_back(reinterpret_cast<char const*>(&e), sizeof e);
        }
        // The length is taken from the header as stored, in network order, and not from the
        // converted copy in e. Records that are not links are stepped over the same way.
        p += kTagBytes + TagDataLengthNBO(h);
    }
    return out;
}

std::string MetadataFile(CommittedChunk const& c) {
    return c.path + "/CHUNK_META_DATA_" + std::to_string(c.args.llChunkId);
}

// Each test backs up through one mover, then reads the committed chunks with another in the order
// Start, Open, InitializeDedupDBReconstructorLinkReader, GetDedupDBReconstructorLinks until done,
// DeInitialize.
class DedupReconsTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        // A fatal assertion inside MakeDedupStore leaves only that function; the wrapper makes
        // SetUp stop as well, so that no test runs on a half-made store.
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
    }
    void TearDown() override {
        // Cleared before the base class cleans up, so that a fault still armed by a test that
        // stopped early cannot fail the teardown.
        zqcontrol::Faults::Clear();
        DmHostTest::TearDown();
    }

    // The archive file is registered before the job that stores it. The mover lives only for this
    // call, so the tests read back what was committed and not what a live mover still holds.
    void Backup(int afId, std::vector<std::pair<size_t, unsigned>> const& files, uint64_t maxChunkBytes = 0) {
        AddArchiveFile(afId);
        ReconsMover dm;
        BackUpFiles(dm, afId, files, maxChunkBytes);
    }

    // Returns a value, so it can report an error only with EXPECT; callers assert the number of
    // chunks before they index the result.
    static std::vector<CommittedChunk> Chunks() {
        std::vector<CommittedChunk> out;
        CYjError const e = CommittedChunks(kCopy, out);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return out;
    }

    // Init comes first, then the job mode. With reconstruction false the mode is left off, which
    // makes InitializeDedupDBReconstructorLinkReader refuse. A chunk still has to be opened
    // afterwards.
    static void Start(ReconsMover& dm, bool reconstruction = true) {
        ASSERT_EQ(dm.Init(ReadParams(700), nullptr), 0) << dm.m_szErrorString;
        dm.SetDataMoverJobMode(DM_JOB_MODE_DDB_RECON_READER, reconstruction);
    }

    // Every entry of the open chunk, asked with room for many.
    static std::vector<std::string> AllEntries(ReconsMover& dm) {
        std::vector<std::string> out;
        // Room for seven entries, so a longer chunk takes several calls. With 14 links, two calls
        // fill the buffer without meeting the end, and a third returns count 0 with done set.
        std::vector<char> buf(static_cast<size_t>(kEntry) * 7);
        for (bool done = false; !done;) {
            // The call adds to filled, so it starts from 0 each time to be comparable with count.
            // The -1 shows up as a mismatch if the call leaves count unset.
            int filled = 0, count = -1;
            EXPECT_EQ(dm.GetDedupDBReconstructorLinks(buf.data(), static_cast<int>(buf.size()), filled, count, done), 0);
            EXPECT_EQ(filled, count * kEntry);
            // No entries and no end would repeat forever; the loop is left with a failure instead.
            // Count 0 together with done is a normal end.
            if (count <= 0 && !done) {
                ADD_FAILURE() << "no progress";
                break;
            }
            for (int i = 0; i < count; ++i) out.emplace_back(buf.data() + i * kEntry, kEntry);
        }
        return out;
    }

    static std::string Log() { return zqtest::FileText(zqlog::kDefaultLogName); }
};

TEST_F(DedupReconsTest, TheLinksOfEveryChunkOfTwoBackupsRebuildTheLiveEngine) {
    Backup(1, kFiles);
    // The same content again with more, over chunks of about 1 MiB.
    std::vector<std::pair<size_t, unsigned>> more = kFiles;
    // Seed 14 is new content, so the second backup adds blocks of its own besides links into the
    // first one's blocks.
    more.push_back({3u << 20, 14});
    Backup(2, more, uint64_t{1} << 20);
    std::vector<CommittedChunk> chunks = Chunks();
    // The first backup fits one chunk at the mover's own chunk size, so the second must have been
    // split into at least two for this to hold.
    ASSERT_GE(chunks.size(), 3u);

    ReconsMover dm;
    Start(dm);
    // Collected over all chunks before the rebuild: the second backup's links refer to blocks
    // stored by the first, so the links of one chunk alone do not describe the engine.
    std::vector<sidbengine::ReconstructionEntry> entries;
    CLinkReader const* reader = nullptr;
    for (CommittedChunk& c : chunks) {
        SCOPED_TRACE("chunk " + std::to_string(c.args.llChunkId));
        ASSERT_EQ(dm.Open(c.args, c.files), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.InitializeDedupDBReconstructorLinkReader(), 0) << Log();
        // One reader, reopened on each chunk.
        if (reader) {
            // The address is compared to show that a second Initialize reuses the reader object
            // and does not replace it. The raw pointer owns nothing and is not followed.
            EXPECT_EQ(dm.m_pReconsLinkReader.get(), reader);
        }
        reader = dm.m_pReconsLinkReader.get();
        std::vector<std::string> const got = AllEntries(dm);
        std::vector<std::string> const want = ExpectedEntries(MetadataFile(c));
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << got.size() << " entries instead of " << want.size();
        for (std::string const& e : got) {
            SILinkHdrWithTagHdr l;
            // Copied out and not cast in place, since the characters of a string need not be
            // aligned for the structure.
            std::memcpy(static_cast<void*>(&l), e.data(), sizeof l);
            EXPECT_EQ(l.TagHdr.buf_type, PL_DM_SI_LINK);
            // Also checks the byte order: a length left in network order would not equal the
            // structure's size on a little-endian host.
            EXPECT_EQ(l.TagHdr.data_size, sizeof(SILinkHdr));
            entries.push_back({l.Link.EngineId, l.Link.Primary, l.Link.Secondary});
        }
    }
    EXPECT_EQ(dm.DeInitializeDedupDBReconstructorLinkReader(), 0);
    EXPECT_EQ(dm.m_pReconsLinkReader, nullptr);

    uint32_t const engine = entries.front().engineId;
    std::string const rebuilt = sidbengine::RebuiltEnginePath(engine);
    sidbengine::RebuildCounts counts;
    ASSERT_EQ(sidbengine::RebuildEngine(rebuilt, engine, entries, &counts), 0);
    // Starts as a non-empty text, so the check for an empty difference passes only if
    // CompareEngines has really written its result.
    std::string difference = "not compared";
    ASSERT_EQ(sidbengine::CompareEngines(sidbengine::EnginePath(engine), rebuilt, engine, difference), 0);
    EXPECT_EQ(difference, "");
    std::vector<zqcontrol::sidb::PrimaryRow> live, again;
    ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(engine, live), 0);
    ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(rebuilt, engine, again), 0);
    // Must be fatal: the loop below reads both lists by the same index. It also expects both reads
    // to list the primaries in the same order.
    ASSERT_EQ(again.size(), live.size());
    EXPECT_EQ(counts.primaries, live.size());
    // Guards the test itself. If no primary had more than one reference, nothing would have been
    // deduplicated and equal reference counts would prove little.
    bool referencedTwice = false;
    for (size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE("primary " + std::to_string(live[i].record.id));
        EXPECT_EQ(again[i].record.id, live[i].record.id);
        EXPECT_EQ(again[i].record.objMetaOffset, live[i].record.objMetaOffset);
        EXPECT_EQ(again[i].refs, live[i].refs);
        referencedTwice = referencedTwice || live[i].refs > 1;
    }
    EXPECT_TRUE(referencedTwice);
}

// Whole entries only, as many as fit; the end is met, and flagged, when a call still has room.
TEST_F(DedupReconsTest, BufferSizesGiveTheEntriesThatFitAndTheEndWhenRoomRemains) {
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<std::string> const want = ExpectedEntries(MetadataFile(chunks[0]));
    ASSERT_GE(want.size(), 5u);
    // Covers negative sizes, none, too little for one entry, exact multiples, a size with a
    // remainder and one far larger than the chunk needs.
    int const sizes[] = {-304, -1, 0, 303, kEntry, 2 * kEntry, 1000, 1 << 20};
    constexpr char kUntouched = '\xee';
    for (int size : sizes) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        ReconsMover dm;
        Start(dm);
        ASSERT_EQ(dm.Open(chunks[0].args, chunks[0].files), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.InitializeDedupDBReconstructorLinkReader(), 0) << Log();
        // Room past the size the call is given, to see that nothing lands there.
        std::vector<char> buf(static_cast<size_t>(std::max(size, 0)) + 2 * kEntry, kUntouched);
        // Whole entries that fit. Sizes below one entry are set to 0 explicitly, because a
        // negative quotient cast to size_t would become a huge capacity.
        size_t const cap = size >= kEntry ? static_cast<size_t>(size / kEntry) : 0;
        int filled = 7;  // the host's own count, added to
        size_t next = 0;
        for (int call = 0;; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            std::fill(buf.begin(), buf.end(), kUntouched);
            int count = -1;
            bool done = false;
            // A buffer too small for an entry is no error: the call returns 0 with count 0 and
            // done false.
            ASSERT_EQ(dm.GetDedupDBReconstructorLinks(buf.data(), size, filled, count, done), 0);
            size_t const remaining = want.size() - next;
            size_t const expected = std::min(cap, remaining);
            ASSERT_EQ(count, static_cast<int>(expected));
            // An exactly filled buffer does not report the end. With five links and room for two,
            // the calls give 2, 2 and 1, the last with done. With room for one, five calls give
            // one each and a sixth gives none, with done.
            EXPECT_EQ(done, cap > 0 && remaining < cap);
            for (size_t i = 0; i < expected; ++i)
                EXPECT_EQ(std::string(buf.data() + i * kEntry, kEntry), want[next + i]) << "entry " << next + i;
            // Covers both the unused tail inside the given size, such as the remainder of 1000,
            // and the guard space behind it.
            EXPECT_TRUE(std::all_of(buf.begin() + static_cast<long>(expected * kEntry), buf.end(),
                                    [](char c) { return c == kUntouched; }));
            next += expected;
            EXPECT_EQ(filled, 7 + static_cast<int>(next) * kEntry);
            // With no room for an entry the end is never flagged, so one call is enough for those
            // sizes.
            if (done || cap == 0) break;
        }
        EXPECT_EQ(next, cap == 0 ? 0 : want.size());
        EXPECT_EQ(dm.DeInitializeDedupDBReconstructorLinkReader(), 0);
        // Repeated on purpose: closing when the reader is already gone must succeed too.
        EXPECT_EQ(dm.DeInitializeDedupDBReconstructorLinkReader(), 0);
        EXPECT_EQ(dm.m_pReconsLinkReader, nullptr);
    }
}

TEST_F(DedupReconsTest, GetBeforeInitializeAndInitializeOutsideReconstructionModeFail) {
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks();
    ASSERT_FALSE(chunks.empty());
    std::vector<char> buf(kEntry);
    int filled = 0, count = -1;
    bool done = false;

    // The chunk is open and readable here; the missing job mode is the only thing that keeps the
    // reader from being made.
    ReconsMover plain;
    Start(plain, false);
    ASSERT_EQ(plain.Open(chunks[0].args, chunks[0].files), 0) << plain.m_szErrorString;
    EXPECT_EQ(plain.GetDedupDBReconstructorLinks(buf.data(), kEntry, filled, count, done), -1);
    EXPECT_NE(Log().find("DataMoverBase::GetDedupDBReconstructorLinks(): Link Reader not initialize."),
              std::string::npos);
    EXPECT_EQ(plain.InitializeDedupDBReconstructorLinkReader(), -1);
    EXPECT_NE(Log().find("DataMoverBase::InitializeDedupDBReconstructorLinkReader: Dedup DB Reconstructor mode is "
                         "not set.!"),
              std::string::npos);
    EXPECT_EQ(plain.m_pReconsLinkReader, nullptr);
    // The refused Initialize must not have left anything Get could use. The host's count and end
    // flag stay as they were through both failed calls.
    EXPECT_EQ(plain.GetDedupDBReconstructorLinks(buf.data(), kEntry, filled, count, done), -1);
    EXPECT_EQ(filled, 0);
    EXPECT_FALSE(done);
    EXPECT_EQ(plain.DeInitializeDedupDBReconstructorLinkReader(), 0);
    EXPECT_EQ(plain.DeInitializeDedupDBReconstructorLinkReader(), 0);
}

// A damaged tag stream stops the links with the reader's code; the links before it stay handed
// out. A link that fails its CRC is named by its offset and none of it handed out; the next
// call reads on behind it.
TEST_F(DedupReconsTest, ADamagedMetadataFileFailsWithTheReadersCode) {
    // The code also selects the path: cases expecting kDataCrcMismatch get a CRC stored before the
    // damage and must read on afterwards, while the other two end at the failure.
    struct Case {
        char const* name;
        bool cut;    // the file ends inside the second link's header
        size_t at;   // else the byte of the second link changed
        int64_t code;
    } const cases[] = {
        {"wrong magic", false, 6, DmErr::kTagHeaderConvert},
        {"cut inside a tag header", true, 0, MMErr::kCorruptData},
        {"a byte of the header under its CRC", false, 0x1f, DmErr::kDataCrcMismatch},
        {"the link's type", false, 0x23, DmErr::kDataCrcMismatch},
        {"a byte of the link", false, kTagBytes + 0x5f, DmErr::kDataCrcMismatch},
    };
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::string const file = MetadataFile(chunks[0]);
    std::vector<char> const original = zqtest::FileBytes(file);
    std::vector<std::string> const want = ExpectedEntries(file);
    ASSERT_GE(want.size(), 2u);
    // Where the second link's header starts.
    std::string const text(original.begin(), original.end());
    // The second link is the one damaged, so that an intact link precedes it and the test can see
    // that entry delivered by the failing call.
    size_t second = std::string::npos;
    for (size_t p = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), kHeaderBytes), links = 0;
         p != std::string::npos; p += kTagBytes + TagDataLengthNBO(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(
                                                     original.data() + p))) {
        if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(original.data() + p)->buf_type) ==
                PL_DM_SI_LINK &&
            ++links == 2) {
            second = p;
            break;
        }
    }
    ASSERT_NE(second, std::string::npos);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> damaged = original;
        // The link given a CRC first, as a backup that keeps CRCs writes it.
        if (c.code == DmErr::kDataCrcMismatch) {
            // The CRC has to be stored before the byte is changed; computed afterwards it would
            // match the damaged record and nothing would be detected.
            ASSERT_EQ(CalcAndStoreCrc32(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(damaged.data() + second)), 0);
        }
        // The XOR flips two bits, so the byte differs from the original whatever its value was.
        // Each case damages a fresh copy, so damage does not add up.
        if (c.cut)
            damaged.resize(second + 50);
        else
            damaged[second + c.at] = static_cast<char>(damaged[second + c.at] ^ 0x12);
        {
            // The stream is a temporary, closed at the end of the statement, so the damaged bytes
            // are in the file before the mover opens it.
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        ReconsMover dm;
        Start(dm);
        ASSERT_EQ(dm.Open(chunks[0].args, chunks[0].files), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.InitializeDedupDBReconstructorLinkReader(), 0) << Log();
        std::vector<char> buf(static_cast<size_t>(kEntry) * 4);
        int filled = 0, count = -1;
        bool done = false;
        // There is room for four entries, yet only the first link comes back. The call fails but
        // still reports that link in count and filled, so a host has to take those entries even on
        // -1.
        EXPECT_EQ(dm.GetDedupDBReconstructorLinks(buf.data(), static_cast<int>(buf.size()), filled, count, done), -1);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(filled, kEntry);
        EXPECT_EQ(std::string(buf.data(), kEntry), want[0]);
        EXPECT_FALSE(done);
        EXPECT_EQ(dm.ErrorCode(), c.code);
        EXPECT_EQ(dm.ErrorCode(), dm.m_pReconsLinkReader->GetLastMMErrorCode());
        EXPECT_NE(Log().find("DataMoverBase::GetDedupDBReconstructorLinks(): Cannot read tag header from the metadata "
                             "file"),
                  std::string::npos);
        // Wrong magic or a cut header leaves no record boundary to go on from. A CRC failure
        // leaves the record's length usable, so the reader can step over it.
        if (c.code != DmErr::kDataCrcMismatch) continue;
        EXPECT_EQ(dm.m_szErrorString, "CRC failure on the data of a record of the metadata file " + file + " of chunk " +
                                          std::to_string(chunks[0].args.llChunkId) + " (the record at offset " +
                                          std::to_string(second) + ")");
        std::vector<std::string> rest;
        // No re-initialization in between: the same reader goes on behind the rejected record.
        for (done = false; !done;) {
            filled = 0;
            ASSERT_EQ(dm.GetDedupDBReconstructorLinks(buf.data(), static_cast<int>(buf.size()), filled, count, done), 0);
            for (int i = 0; i < count; ++i) rest.emplace_back(buf.data() + static_cast<size_t>(i) * kEntry, kEntry);
        }
        // Skips two: the first link was handed out by the failing call, and the second was
        // rejected.
        EXPECT_TRUE(rest == std::vector<std::string>(want.begin() + 2, want.end())) << rest.size() << " links behind it";
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(original.data(), static_cast<std::streamsize>(original.size()));
}

// A failed Initialize leaves no reader open: Get refuses until one succeeds.
TEST_F(DedupReconsTest, AFailedInitializeLeavesTheReaderClosed) {
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::string const file = MetadataFile(chunks[0]);
    // arrange runs after Open and breaks one thing Initialize needs; an empty one means the chunk
    // is not opened at all. readerMade tells whether a reader object exists after the failure,
    // which happens only when the failure comes as late as opening the file.
    struct Case {
        char const* name;
        std::function<void(ReconsMover&)> arrange;
        std::string logged;
        bool readerMade;
    } const cases[] = {
        {"no media object", nullptr, "InitializeDedupDBReconstructorLinkReader: Media Object is not allocated!.", false},
        {"a data-server type no interface serves",
         [](ReconsMover& dm) {
             // The flag makes Initialize look at the protocol; 7 is one it has no interface for,
             // and the number must appear in the logged message.
             dm.m_dataServerMountPath.bIsDataServMP = true;
             dm.m_dataServerMountPath.nProtocol = 7;
         },
         "DataMoverBase::InitializeDedupDBReconstructorLinkReader : Invalid  Data Server configuration type [7].",
         false},
        {"impersonation refused",
         [](ReconsMover& dm) {
             // The media object needs a user before there is anything to impersonate. The fault is
             // armed after Open, so the first impersonation it meets is the one in Initialize.
             ASSERT_TRUE(dm.MediaUser()->Init("backup", nullptr, true));
             zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1,
                                        FXErrorUtil::kFamilyErrNo, EPERM);
         },
         "InitializeDedupDBReconstructorLinkReader: Caught exception. Error [Cannot impersonate the user]", false},
        {"metadata file gone",
         [&](ReconsMover&) { std::filesystem::rename(file, file + ".away"); },
         "InitializeDedupDBReconstructorLinkReader: Error in opening metadata file [" + file + "]. ", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReconsMover dm;
        Start(dm);
        if (c.arrange) {
            ASSERT_EQ(dm.Open(chunks[0].args, chunks[0].files), 0) << dm.m_szErrorString;
            c.arrange(dm);
        } else {
            ASSERT_FALSE(dm.HasMedia());
        }
        EXPECT_EQ(dm.InitializeDedupDBReconstructorLinkReader(), -1);
        zqcontrol::Faults::Clear();
        std::error_code absent;  // put back where the case moved it
        // The error_code overload does not throw, so in the cases that moved nothing the failed
        // rename is simply ignored. Restoring the file at once lets the next case open the chunk.
        std::filesystem::rename(file + ".away", file, absent);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_EQ(dm.m_pReconsLinkReader != nullptr, c.readerMade);
        std::vector<char> buf(kEntry);
        int filled = 0, count = -1;
        bool done = false;
        // In the last case a reader object exists but is not open, so its mere presence must not
        // be enough for Get. The file is back in place by now, and Get still must not open it by
        // itself.
        EXPECT_EQ(dm.GetDedupDBReconstructorLinks(buf.data(), kEntry, filled, count, done), -1);
        EXPECT_EQ(filled, 0);
    }
}

// The reader's file-system parameters by the kind of mount path, always on the metadata file.
TEST_F(DedupReconsTest, TheReaderParametersFollowTheMountPath) {
    Backup(1, kFiles);
    std::vector<CommittedChunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::string const file = MetadataFile(chunks[0]);
    // cloud and protocol are the inputs; the fields from type on are what BuildReconsFSInitParams
    // must make of them. The subtype is -1 for a local path, the protocol for a data server and
    // the web device type for cloud.
    struct Case {
        char const* name;
        bool cloud;
        int32_t protocol;  // 0: not a data-server path
        uint32_t type;
        int32_t subType;
        char const* host;
        uint32_t port;
        char const* volume;
    } const cases[] = {
        {"local", false, 0, 0, -1, "", 0, ""},
        {"data server, SAN", false, 1, 2, 1, "ds1", 0, ""},
        {"data server, cluster volume", false, 3, 2, 3, "ds1", 24007, "gv0"},
        {"data server, IP", false, 4, 2, 4, "ds1", 0, ""},
        {"cloud", true, 0, 1, 42, "", 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReconsMover dm;
        Start(dm);
        ASSERT_EQ(dm.Open(chunks[0].args, chunks[0].files), 0) << dm.m_szErrorString;
        // Gives the media user a token, which the check for a non-zero token below depends on.
        ASSERT_TRUE(dm.MediaUser()->Init("backup", nullptr, true));
        dm.m_bCloud = c.cloud;
        dm.m_iWebDeviceType = c.cloud ? 42 : 0;
        dm.m_dataServerMountPath.bIsDataServMP = c.protocol != 0;
        dm.m_dataServerMountPath.nProtocol = c.protocol;
        // Host, port and volume are filled in for each case, so the empty values expected in the
        // table show they are left out on purpose. Port 24007 and volume gv0 may come through only
        // for protocol 3, and the host for data-server paths alone.
        dm.m_dataServerMountPath.sHost = "ds1";
        dm.m_dataServerMountPath.sPath = "/exports/mp";
        dm.m_dataServerMountPath.nPort = 24007;
        dm.m_dataServerMountPath.sVolume = "gv0";
        CFSInitParams p;
        ASSERT_TRUE(dm.BuildReconsFSInitParams(file, p));
        EXPECT_EQ(p.iType, c.type);
        EXPECT_EQ(p.iSubType, c.subType);
        EXPECT_EQ(p.Host.sHost, c.host);
        EXPECT_EQ(p.Host.uPort, c.port);
        EXPECT_EQ(p.Host.sVolume, c.volume);
        // The metadata file's own path is expected even for a data server, not the exported path
        // set above.
        EXPECT_EQ(p.Host.sPath, file);
        EXPECT_EQ(p.iMountPathID, dm.m_zqmmReserveMount->getMountPathId());
        EXPECT_EQ(p.User.sUserName, std::string(dm.m_zqmmReserveMount->getUserName()));
        EXPECT_EQ(p.User.ullToken, reinterpret_cast<uintptr_t>(dm.MediaUser()->GetToken()));
        // Without this, two null tokens would satisfy the comparison before it.
        EXPECT_NE(p.User.ullToken, 0u);
        EXPECT_EQ(p.ullJobId, static_cast<uint64_t>(dm.m_jobContext.jobId));
        // All 32 bits set, whatever the kind of mount path.
        EXPECT_EQ(p.uReadOptions, ~uint32_t{0});
        EXPECT_EQ(p.sClientName, dm.m_cargohostClientName);
    }
}

}  // namespace
}  // namespace dmhost
