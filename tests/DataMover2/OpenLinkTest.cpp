// DataMoverSingleInstancer::OpenLink (layouts, damage reports, alternates) and the cloning read ReadSfileData over blocks the store wrote.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "common/DmErrorCodes.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/FileBytes.h"

namespace {

// Opens up the link-reading members so that tests can call them directly and look at the reader
// and the record the mover settled on.
class LinkMover : public StoreMover {
public:
    using StoreMover::StoreMover;
    using DataMoverSingleInstancer::m_bUsingPrimaryFile;
    using DataMoverSingleInstancer::m_nSIMode;
    using DataMoverSingleInstancer::m_RefHdrPrimary;
    using DataMoverSingleInstancer::OpenLink;
    using DataMoverSingleInstancer::ReadSfileData;
    using DataMoverSingleInstancer::m_iWebDeviceType;
    // Lets a loop of cases start from no error, so that the code checked afterwards comes from the
    // current case.
    void ClearError() { setErrorCode(0); }
    void SetCloud(bool on) { m_bCloud = on; }
};

// Mount-path look-ups of the mover, with the recalls it asks for.
class RecallMedia : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;
    // Notes the arguments before the base class runs, because two of them are references it may
    // change. The token is noted just as present or absent, since its value differs from run to
    // run.
    int CheckAndRecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId, int domainId,
                                     unsigned int mountPathId, unsigned int& recallMountPathId, unsigned int& second,
                                     void* token, bool flag) override {
        recalls.push_back(path + " " + std::to_string(chunkId) + " " + std::to_string(volId) + " " +
                          std::to_string(domainId) + " " + std::to_string(mountPathId) + " " +
                          std::to_string(recallMountPathId) + " " + std::to_string(second) + " " +
                          (token ? "token" : "none") + " " + (flag ? "true" : "false"));
        return SingleInstancer_FS::CheckAndRecallVolumeFromTape(path, chunkId, volId, domainId, mountPathId,
                                                                recallMountPathId, second, token, flag);
    }
    std::vector<std::string> recalls;
};

namespace sidbctl = zqcontrol::sidb;

// One record of a block: header and data, as the writer hands them over.
struct Rec {
    // Block writes these into the tag header in big-endian form. A crc of false leaves the record
    // without a stored CRC, and a non-zero encWord is what the cloning read reports as encrypted.
    uint32_t afId;
    uint32_t size;
    uint32_t keyRef = 0;
    bool crc = true;
    uint32_t encWord = 0;
};

class OpenLinkTest : public DedupWriteTest {
protected:
    // One block per SFile, so that each copy can be taken away alone.
    void StartLinks() {
        // Set before Start, so the limit is in place when the mover is set up.
        SetRegNumber("MaxSFileContainerItems", 1);
        Start();
        // Swaps the fixture's mover for a LinkMover that takes over its database interface. The
        // interface is moved out first, so the old mover must not be used again and is dropped by
        // the assignment below.
        auto m = std::make_unique<LinkMover>(false, ctx);
        ASSERT_TRUE(Wire(*m, std::move(mover->m_pSidbApi), false));
        // A plain pointer to the object that mover owns from the next line on. Handing over the
        // unique_ptr does not move the object, so link stays valid as long as mover is not
        // replaced.
        link = m.get();
        mover = std::move(m);
        ASSERT_EQ(AddMountPathAsUser(*link), 0);
    }

    // Stores a block (a new copy even when known, with storeAsNew) and commits it.
    SDataBlock Stored(SDataBlock b, bool asNew = false) {
        // Makes the database accept a known block as new, giving a second copy with its own
        // primary record. It is erased right after the pass so that later blocks are looked up
        // normally.
        if (asNew) zqcontrol::Knobs::Set(sidbctl::kKnobSidbStoreAsNew, 1);
        EXPECT_EQ(Pass(b), 0);
        zqcontrol::Knobs::Erase(sidbctl::kKnobSidbStoreAsNew);
        // Holds in both modes, so storing a known signature without asNew fails here rather than
        // later in the test.
        EXPECT_TRUE(b.bIsNew);
        // The block has to be committed before a link can be opened on it. The copy returned
        // carries the primary record that Pass filled in.
        EXPECT_EQ(mover->FlushAndUpdateDDB(), 0);
        return b;
    }
    SDataBlock Stored(int sig, bool asNew = false) { return Stored(Unit(sig), asNew); }

    // A block of the given records, each with a CRC when asked, filled with a pattern.
    SDataBlock Block(int sig, std::vector<Rec> const& recs) {
        // Starts from an ordinary unit for its signature and then replaces the buffer and the
        // counts. The three counts set at the end must agree with the records built here.
        SDataBlock b = Unit(sig, 1, 10);
        std::vector<char> bytes;
        uint64_t data = 0;
        for (size_t r = 0; r < recs.size(); ++r) {
            std::vector<char> rec(96 + recs[r].size);
            _PIPE_LINE_TAG_HEADER h = MakeTagHeader(PL_DATA, recs[r].size, recs[r].afId);
            h.key_ref = zqbe::ToBE(recs[r].keyRef);
            h.enc_word = zqbe::ToBE(recs[r].encWord);
            h.flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
            // The data depends on position, record and signature, so mixed-up records show. Byte 2
            // of record 1 under signature 4 is 22 + 5 + 4 = 31.
            for (uint32_t i = 0; i < recs[r].size; ++i) rec[96 + i] = static_cast<char>((i * 11 + r * 5 + sig) & 0xff);
            std::memcpy(rec.data(), &h, sizeof h);
            // The CRC comes last, once header and data are in place; a later change to either
            // would make it wrong.
            if (recs[r].crc) CalcAndStoreCrc32(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(rec.data()));
            bytes.insert(bytes.end(), rec.begin(), rec.end());
            data += recs[r].size;
        }
        b.Buffer.Allocate(bytes.size());
        std::memcpy(b.Buffer.Ptr(), bytes.data(), bytes.size());
        // This counts headers and data, while Primary.size counts data alone. Records of 300, 200
        // and 100 bytes give 888 here and 600 there, with three tag headers.
        b.BytesUsed = static_cast<uint32_t>(bytes.size());
        b.Primary.size = data;
        b.Primary.tagHeaderCount = static_cast<uint32_t>(recs.size());
        return b;
    }

    // The cast is needed to call Ptr() on a const block; the bytes are just read. The copy stops
    // at BytesUsed, as the buffer may be larger.
    static std::vector<char> BytesOf(SDataBlock const& b) {
        char const* p = const_cast<SDataBlock&>(b).Buffer.Ptr();
        return std::vector<char>(p, p + b.BytesUsed);
    }

    // The upper 32 bits of objMetaOffset are the number of the SFile and the lower 32 the position
    // in it. A value of 0x0000000200000060 means SFile 2, position 0x60.
    std::string SFileOf(CPrimaryRecord const& p) const {
        return SFile(static_cast<int64_t>(p.chunkId), static_cast<int>(p.objMetaOffset >> 32));
    }

    // Counts since the recorder was last cleared, so a test with several cases clears it before
    // each one.
    size_t Queries() const { return zqcontrol::Recorder::Count(sidbctl::kOpSidbQueryAlternatePrimaries); }

    // A failed open leaves no reader behind for a later read.
    void ExpectReaderReleased() const {
        EXPECT_FALSE(link->m_bUsingPrimaryFile);
        EXPECT_EQ(link->m_pPrimaryFile, nullptr);
    }

    // Compares the records byte for byte, so a difference in a field that no test names is found
    // too.
    static bool Same(CPrimaryRecord const& a, CPrimaryRecord const& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    LinkMover* link = nullptr;
};

// The good case: one attempt, no query, no report. Opening a second link then shows that the
// reader is reused and not built again.
TEST_F(OpenLinkTest, AReadablePrimaryOpensAtItsStartTagWithoutAskingTheDatabase) {
    StartLinks();
    SDataBlock const a = Stored(1);
    SDataBlock const b = Stored(2);
    ASSERT_NE(a.Primary.objMetaOffset >> 32, b.Primary.objMetaOffset >> 32);
    // Storing the blocks has already submitted to the database, so the count is taken here and
    // must be the same after the open.
    size_t const submits = zqcontrol::Recorder::Count(sidbctl::kOpSidbSubmit);

    ASSERT_TRUE(link->OpenLink(a.Primary, a.Secondary)) << LogTail();
    EXPECT_EQ(link->m_nSIMode, 1);
    EXPECT_TRUE(link->m_bUsingPrimaryFile);
    EXPECT_TRUE(Same(link->m_RefHdrPrimary, a.Primary));
    EXPECT_EQ(Queries(), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(sidbctl::kOpSidbSubmit), submits);
    EXPECT_EQ(mover->badReports, 0);
    ASSERT_NE(link->m_pPrimaryFile, nullptr);
    // The reader stands at the block's start tag, a header of 96 bytes in front of the block's own
    // records, so the read covers both.
    std::vector<char> got(96 + a.BytesUsed);
    ASSERT_EQ(link->m_pPrimaryFile->ReadData(got.data(), static_cast<unsigned>(got.size())), got.size());
    _PIPE_LINE_TAG_HEADER start;
    std::memcpy(&start, got.data(), sizeof start);
    EXPECT_TRUE(HasTagHeaderMagic(start));
    EXPECT_EQ(zqbe::FromBE(start.buf_type), PL_DM_SI_START);
    EXPECT_EQ(std::vector<char>(got.begin() + 96, got.end()), BytesOf(a));

    // The next link, into another SFile, keeps the reader and lands on its block.
    CSIFile const* reader = link->m_pPrimaryFile.get();
    ASSERT_TRUE(link->OpenLink(b.Primary, b.Secondary));
    EXPECT_EQ(link->m_pPrimaryFile.get(), reader);
    // Clears the first block's bytes, so that a read that did nothing could not pass.
    got.assign(96 + b.BytesUsed, 0);
    ASSERT_EQ(link->m_pPrimaryFile->ReadData(got.data(), static_cast<unsigned>(got.size())), got.size());
    EXPECT_EQ(std::vector<char>(got.begin() + 96, got.end()), BytesOf(b));
}

// The same signature is stored three times, in three SFiles. Taking the files away one after
// another shows the order: the link's own primary first, then the alternates as the database lists
// them.
TEST_F(OpenLinkTest, AMissingSFileIsReportedAndTheStoresOtherCopiesAreTriedInOrder) {
    StartLinks();
    SDataBlock const c1 = Stored(1);
    SDataBlock const c2 = Stored(1, true);
    SDataBlock const c3 = Stored(1, true);
    std::filesystem::remove(SFileOf(c1.Primary));
    std::filesystem::remove(SFileOf(c2.Primary));

    ASSERT_TRUE(link->OpenLink(c1.Primary, c1.Secondary)) << LogTail();
    // One query serves the whole open; the list is not fetched again after the first alternate
    // fails.
    EXPECT_EQ(Queries(), 1u);
    EXPECT_EQ(mover->badReports, 2) << "the link's own primary and the first alternate";
    // Both lost copies lie in chunk 20, so it is named twice: there is one report for each failed
    // copy, not for each chunk.
    EXPECT_EQ(mover->badChunks, (std::vector<unsigned long long>{20, 20}));
    // The mover keeps the record it really opened, not the one the link named.
    EXPECT_TRUE(Same(link->m_RefHdrPrimary, c3.Primary));
    EXPECT_EQ(link->m_nSIMode, 1);
    EXPECT_TRUE(link->m_bUsingPrimaryFile);
    EXPECT_EQ(LogCount("Got [2] alternate primary records."), 1u);
    EXPECT_EQ(LogCount("Going to use primary record [" + std::to_string(c3.Primary.id) + "]"), 1u);
    std::vector<char> got(96 + c3.BytesUsed);
    ASSERT_EQ(link->m_pPrimaryFile->ReadData(got.data(), static_cast<unsigned>(got.size())), got.size());
    EXPECT_EQ(std::vector<char>(got.begin() + 96, got.end()), BytesOf(c3));

    // None left: the reader's error of the last attempt, and no reader kept.
    std::filesystem::remove(SFileOf(c3.Primary));
    EXPECT_FALSE(link->OpenLink(c1.Primary, c1.Secondary));
    EXPECT_EQ(mover->ErrorCode(), MMErr::kItemNotFound);
    // After a failed open this holds the last record tried, so it says nothing about whether a
    // reader is open.
    EXPECT_TRUE(Same(link->m_RefHdrPrimary, c3.Primary));
    EXPECT_EQ(LogCount("Cannot find any alternate records for prim id [" + std::to_string(c1.Primary.id) + "]"), 1u);
    ExpectReaderReleased();
}

TEST_F(OpenLinkTest, WhenTheDataCannotBeOpenedTheAlternatesDecide) {
    StartLinks();
    SDataBlock const good = Stored(1);
    SDataBlock const gone = Stored(1, true);
    std::filesystem::remove(SFileOf(gone.Primary));
    CPrimaryRecord lost = good.Primary;
    // Equal to the good record in all but the mount path, so the look-up alone can make it fail.
    lost.mountPathId = 99;  // no such mount path

    // The script replaces the database's answer for one query. The blank entry stands for an empty
    // list, and good comes after lost in the last case to show that the search stops at lost.
    struct Case {
        char const* name;
        std::string script;  // the alternates the database gives
        bool readerFault;    // the open fails for a reason not the chunk's
        bool opens;
        int reports;
        char const* line;
    } const cases[] = {
        {"error not the chunk's: no report, alternates asked", sidbctl::AlternatesScriptEntry({good.Primary}), true,
         true, 0, "Got [1] alternate primary records."},
        {"empty list", " ", false, false, 1, "Alternates [0]"},
        {"the query fails", "rc=53001", false, false, 1, "Cannot get the alternate primaries for Prim id"},
        {"an alternate's mount path is unknown: later ones are not tried",
         sidbctl::AlternatesScriptEntry({lost, good.Primary}), false, false, 1,
         "Cannot get information pertaining to mount path id [99], AMID"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        mover->ClearReports();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Push(sidbctl::kOpSidbAlternates, c.script);
        // The first impersonation fails with EPERM, which says nothing about the chunk. The fault
        // hits once, so the alternate, which is the very same record, then opens.
        if (c.readerFault)
            zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo,
                                       EPERM);
        // Log lines pile up over the cases, so each is compared with its count from before the
        // open.
        size_t const logged = LogCount(c.line);
        CPrimaryRecord const& first = c.readerFault ? good.Primary : gone.Primary;
        EXPECT_EQ(link->OpenLink(first, gone.Secondary), c.opens) << LogTail();
        // Taken away at once, so that a fault still waiting cannot hit the next case.
        zqcontrol::Faults::Clear();
        EXPECT_EQ(Queries(), 1u);
        // The one report in the failing cases is for the link's own missing SFile. The alternate
        // on the unknown mount path adds none.
        EXPECT_EQ(mover->badReports, c.reports);
        EXPECT_EQ(LogCount(c.line), logged + 1);
        if (c.opens) {
            EXPECT_TRUE(Same(link->m_RefHdrPrimary, good.Primary));
            EXPECT_TRUE(link->m_bUsingPrimaryFile);
        } else {
            ExpectReaderReleased();
        }
    }
    EXPECT_EQ(link->m_RefHdrPrimary.mountPathId, 99u) << "the last record tried";
}

// Here the record itself does not lead to a store, so the alternates are not asked. With a zero in
// mount path, volume or chunk, the chunk holding the link is reported; a complete record on an
// unknown mount path reports nothing.
TEST_F(OpenLinkTest, AnUnknownMountPathEndsTheOpenAndARecordWithoutOneReportsTheChunkBeingRead) {
    StartLinks();
    SDataBlock const a = Stored(1);
    struct Case {
        char const* name;
        uint32_t mountPath, volume;
        uint64_t chunk;
        bool report;
    } const cases[] = {
        {"mount path 0", 0, 7, 20, true},
        {"volume 0", 97, 0, 20, true},
        {"chunk 0", 97, 7, 0, true},
        {"unknown mount path", 97, 7, 20, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens a good link first, so there is a reader that the failed open has to let go.
        ASSERT_TRUE(link->OpenLink(a.Primary, a.Secondary));
        mover->ClearReports();
        zqcontrol::Recorder::Clear();
        CPrimaryRecord p = a.Primary;
        p.mountPathId = c.mountPath;
        p.volumeId = c.volume;
        p.chunkId = c.chunk;
        size_t const logged = LogCount("Cannot get information pertaining to mount path id [" +
                                       std::to_string(c.mountPath) + "], AMID [");
        EXPECT_FALSE(link->OpenLink(p, a.Secondary));
        EXPECT_EQ(LogCount("Cannot get information pertaining to mount path id [" + std::to_string(c.mountPath) +
                           "], AMID ["),
                  logged + 1);
        EXPECT_EQ(mover->badChunks, c.report ? std::vector<unsigned long long>{kChunk} : std::vector<unsigned long long>{})
            << "the chunk being read";
        // A failed mount path look-up ends the open at once, unlike a missing SFile, which leads
        // to the query.
        EXPECT_EQ(Queries(), 0u);
        EXPECT_NE(mover->ErrorCode(), 0);
        EXPECT_TRUE(Same(link->m_RefHdrPrimary, p));
        ExpectReaderReleased();
    }
}

// The flag in the primary record picks the layout, and with it the log line and the report.
// Without it the primary's own id is reported, with it the chunk.
TEST_F(OpenLinkTest, AnOlderPerObjectPrimaryIsReportedInTheOlderFormat) {
    StartLinks();
    SDataBlock const a = Stored(1);
    CPrimaryRecord p = a.Primary;
    p.flags &= ~kPrimaryFlagInSFile;
    // An empty answer keeps another copy from turning the failure into a success.
    zqcontrol::Script::Push(sidbctl::kOpSidbAlternates, " ");
    EXPECT_FALSE(link->OpenLink(p, a.Secondary));
    EXPECT_EQ(LogCount("Failed to open the data file representing the primary files object. Prim [" +
                       std::to_string(p.id) + "]"),
              1u);
    EXPECT_TRUE(mover->badChunks.empty());
    EXPECT_EQ(mover->badPrimaries, std::vector<unsigned long long>{p.id}) << "the per-object file is missing";

    // Through a reference header: the new format, so the chunk is reported.
    mover->ClearReports();
    p.flags |= kPrimaryFlagInSFile;
    // With object number 0 and the upper half of objMetaOffset also 0, the record names no SFile,
    // and the open goes by way of a reference header in the metadata file.
    p.objectNumber = 0;
    p.objMetaOffset = 1u << 20;  // past the metadata file's end
    zqcontrol::Script::Push(sidbctl::kOpSidbAlternates, " ");
    EXPECT_FALSE(link->OpenLink(p, a.Secondary));
    EXPECT_EQ(LogCount("Failed to open the data file representing the primary files object. retCode ["), 1u);
    EXPECT_EQ(mover->badChunks, std::vector<unsigned long long>{kChunk});
}

// Puts a recording media object in place of the fixture's and opens the same link twice, as a
// local and as a cloud mover. Just the first open may ask for a recall.
TEST_F(OpenLinkTest, TheVolumeIsRecalledFirstExceptByACloudMover) {
    StartLinks();
    SDataBlock const a = Stored(1);
    RecallMedia media(&ctx);
    SMountInfo mp;
    mp.iMountPathId = 5;
    mp.iAMId = static_cast<int32_t>(link->GetAMIdToUse());
    mp.sMountPath = mountPath;
    mp.hLogonToken = reinterpret_cast<uintptr_t>(user.GetToken());
    ASSERT_TRUE(media.AddMPInfoToList(mp));
    link->m_MediaObject = &media;

    ASSERT_TRUE(link->OpenLink(a.Primary, a.Secondary)) << LogTail();
    // In order: volume folder, chunk 20, volume 7, the id from GetAMIdToUse, mount path 5, the two
    // output numbers still 0, the token and the flag.
    EXPECT_EQ(media.recalls, std::vector<std::string>{mountPath + "/V_7 20 7 " + std::to_string(mp.iAMId) +
                                                       " 5 0 0 token true"});

    // A cloud mover's store is never on tape; it opens the same SFile as a cloud file.
    media.recalls.clear();
    // Without this the cloud open could reuse the local reader, and the check at the end would
    // prove nothing.
    link->m_pPrimaryFile.reset();
    link->SetCloud(true);
    link->m_iWebDeviceType = TestMover::kWebDeviceType;
    bool const opened = link->OpenLink(a.Primary, a.Secondary);
    link->SetCloud(false);
    // media lives on this test's stack, while the mover is torn down later by the fixture, so the
    // mover must not keep pointing at it.
    link->m_MediaObject = store.get();
    EXPECT_TRUE(opened) << LogTail();
    EXPECT_TRUE(media.recalls.empty());
    // Only a local mount path's SFile is looked at on disk.
    std::filesystem::remove(SFileOf(a.Primary));
    // The SFile was removed a line above and still counts as valid, which a reader looking on the
    // local disk would not say.
    EXPECT_EQ(link->m_pPrimaryFile->IsSFileValid(static_cast<unsigned>(a.Primary.objMetaOffset >> 32)), 0)
        << "opened as a cloud file";
}

// ---- the cloning read

TEST_F(OpenLinkTest, CloningRelabelsEveryHeaderOfAnotherArchiveFileWithAFreshCrc) {
    StartLinks();
    constexpr uint32_t kNew = 33;
    // The middle record already has the new id. The first alone has an encryption word, and the
    // three key references differ, so the results show which header they came from.
    SDataBlock const b = Stored(Block(4, {{5, 300, 0x1111, true, 0x00010000}, {kNew, 200, 0x2222}, {6, 100, 0x3333}}));
    std::vector<char> const stored = BytesOf(b);
    std::vector<char> buf(stored.size(), 'x');
    uint32_t key = 0xABCD;
    bool encrypted = false;
    ASSERT_TRUE(link->ReadSfileData(kNew, key, b.Primary, buf.data(), buf.size(), encrypted)) << LogTail();
    EXPECT_TRUE(encrypted);
    // The start value 0xABCD is replaced, and by the third record's key reference rather than the
    // first's.
    EXPECT_EQ(key, 0x3333u) << "from the last header relabelled";

    size_t pos = 0;
    // Walks the clone by the known lengths: the records start at 0, 396 and 692, and the block
    // ends at 888.
    for (uint32_t len : {300u, 200u, 100u}) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data() + pos);
        EXPECT_EQ(zqbe::FromBE(h->afile_id), kNew);
        EXPECT_EQ(CalcAndCheckCrc32(h, buf.data() + pos + 96, true), 0) << "at " << pos;
        // Only the id and the CRC change.
        std::vector<char> a(stored.begin() + static_cast<long>(pos), stored.begin() + static_cast<long>(pos + 96 + len));
        std::vector<char> c(buf.begin() + static_cast<long>(pos), buf.begin() + static_cast<long>(pos + 96 + len));
        // Bytes 0x2c to 0x2f hold the archive file id and 0x5c to 0x5f the CRC. Copying them from
        // the clone leaves the rest of the record to be compared.
        for (size_t i = 0x2c; i < 0x30; ++i) a[i] = c[i];
        for (size_t i = 0x5c; i < 0x60; ++i) a[i] = c[i];
        EXPECT_EQ(a, c) << "at " << pos;
        // Nothing was masked out here, so the id and the stored CRC must also be as they were.
        if (len == 200) {
            EXPECT_EQ(std::memcmp(buf.data() + pos, stored.data() + pos, 96 + len), 0) << "already carries the id";
        }
        pos += 96 + len;
    }
    EXPECT_EQ(LogCount("[backward-referencing-Data cloned]: [Primary-id - " + std::to_string(b.Primary.id) + "]"), 1u);

    // The network-order form: the same bytes.
    CPrimaryRecord nbo = b.Primary;
    // This overload expects the record in network order and takes the number of bytes to read from
    // the size of the string.
    ConvertByteOrder(&nbo);
    std::string copy(stored.size(), '\0');
    ASSERT_TRUE(link->ReadSfileData(kNew, nbo, copy));
    EXPECT_EQ(std::vector<char>(copy.begin(), copy.end()), buf);

    // Without the CRC flag only the id changes.
    SDataBlock const plain = Stored(Block(5, {{5, 64, 0, false}}));
    std::vector<char> one(96 + 64);
    // encrypted is still true from the first read, so the false expected below shows that each
    // read sets it anew.
    ASSERT_TRUE(link->ReadSfileData(kNew, key, plain.Primary, one.data(), one.size(), encrypted));
    EXPECT_FALSE(encrypted);
    std::vector<char> want = BytesOf(plain);
    uint32_t const id = zqbe::ToBE(kNew);
    // The expected block is the stored one with just the id replaced. A CRC written without the
    // flag would show up as a difference.
    std::memcpy(want.data() + 0x2c, &id, 4);
    EXPECT_EQ(one, want);
}

// Relabelling calculates a new CRC, which would make damaged data look intact. The old CRC
// therefore has to be checked first, also on a record that keeps its id.
TEST_F(OpenLinkTest, CloningRefusesADataByteDamagedOnMediaRatherThanStampingAFreshCrcOverIt) {
    StartLinks();
    constexpr uint32_t kNew = 33;
    struct Case {
        char const* name;
        int sig;
        uint32_t firstAf;  // kNew: the damaged record is not relabelled
    } const cases[] = {
        {"a record that is relabelled", 11, 5},
        {"a record that already carries the id", 12, kNew},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SDataBlock const b = Stored(Block(c.sig, {{c.firstAf, 300}, {6, 100}}));
        // One data byte of the first record, behind the block's start tag and its header.
        uint64_t const at = (b.Primary.objMetaOffset & 0xFFFFFFFFu) + 96 + 96 + 10;
        ASSERT_TRUE(zqtest::FlipByte(SFileOf(b.Primary), at));
        std::vector<char> buf(b.BytesUsed);
        uint32_t key = 0;
        bool encrypted = false;
        link->ClearError();
        EXPECT_FALSE(link->ReadSfileData(kNew, key, b.Primary, buf.data(), buf.size(), encrypted));
        EXPECT_EQ(mover->ErrorCode(), DmErr::kDataCrcMismatch);
    }
    EXPECT_EQ(LogCount("CRC verification on the data failed"), 2u);
}

// The refusals come at three stages: the size before anything is looked up, the magic of each
// header during the walk, and lengths that pass the end of what was read.
TEST_F(OpenLinkTest, CloningRefusesOversizedReadsBadHeadersAndRecordsThatOverrunTheBlock) {
    StartLinks();
    size_t const lookups = LogCount("Cannot get information pertaining to mount path id");
    CPrimaryRecord nowhere;
    uint32_t key = 7;
    bool encrypted = true;
    char one = 'q';
    // The size is 2 to the power of 32, one more than 32 bits can hold. The buffer has a single
    // byte, so the refusal must come before anything is written to it.
    EXPECT_FALSE(link->ReadSfileData(1, key, nowhere, &one, 0x100000000ull, encrypted));
    EXPECT_EQ(LogCount("Read size exceeded the max-size."), 1u);
    EXPECT_EQ(LogCount("Cannot get information pertaining to mount path id"), lookups) << "refused before any lookup";
    EXPECT_EQ(one, 'q');

    // The second record does not start with "TAGHD01".
    SDataBlock bad = Block(6, {{5, 40}, {5, 40}, {5, 40}});
    // A record is 96 + 40 = 136 bytes, so this is the last magic character of the second header.
    // The first record is intact, and the walk has to reach the second to notice.
    bad.Buffer.Ptr()[136 + 6] = 'X';
    SDataBlock const b = Stored(bad);
    std::vector<char> buf(b.BytesUsed);
    EXPECT_FALSE(link->ReadSfileData(9, key, b.Primary, buf.data(), buf.size(), encrypted));
    EXPECT_EQ(LogCount("TagOffset Not valid"), 1u);

    // The walk stays inside what was read: a header or data reaching past it is damage,
    // and nothing past it is read or written.
    SDataBlock const whole = Stored(Block(7, {{5, 40}, {5, 40}, {5, 40}}));
    SDataBlock longer = Block(8, {{5, 40}, {5, 40}, {5, 40}});
    auto* second = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(longer.Buffer.Ptr() + 136);
    // With the 96 header bytes added this length is 0x80000050, more than a signed 32-bit number
    // can hold, so the check must not rest on such a sum. Block has already stored the CRC, which
    // no longer matches, but the length has to be refused first.
    second->data_size = zqbe::ToBE(uint32_t{0x7FFFFFF0});
    SDataBlock const overrun = Stored(longer);
    struct Case {
        char const* name;
        CPrimaryRecord const* primary;
        size_t size;
    } const cases[] = {
        {"read ends inside the third header", &whole.Primary, 2 * 136 + 50},
        {"read ends inside the third record's data", &whole.Primary, 2 * 136 + 96 + 10},
        {"a record's length runs past the block", &overrun.Primary, 3 * 136},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Has exactly the size of the read, with no room to spare, so that a memory checker would
        // catch a step past the end.
        std::vector<char> exact(c.size);
        link->ClearError();
        EXPECT_FALSE(link->ReadSfileData(9, key, *c.primary, exact.data(), exact.size(), encrypted));
        EXPECT_EQ(mover->ErrorCode(), MMErr::kCorruptData);
    }
}

}  // namespace
