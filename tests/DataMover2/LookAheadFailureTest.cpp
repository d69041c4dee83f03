// LookAheadLinkReader failures around its passes: each way a start can fail has its own
// result, codes and message and leaves the reader ready for the next start; the thread
// refuses commands it does not know and stays idle; a batch map that is not empty, or a
// link that cannot be sent for checking, ends the pass; the metadata file's parameters come
// from the reservation, and no password of them reaches a log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "hostkit/TestCompactor.h"
#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/log/EvDebug.h"
#include "platform/threads/ZqThread.h"
#include "platform/threads/ZqThreadPool.h"
#include "tests/DataMover2/LookAheadFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;
namespace sidbctl = zqcontrol::sidb;

class LookAheadFailureTest : public LookAheadLinkReaderTest {
protected:
    // Six links of two SFiles, in three items of two links.
    void SetUpSmallChunk() {
        zqtest::DedupChunkLayout layout;
        layout.sfiles = 2;
        layout.linksPerSFile = 3;
        layout.linksPerItem = 2;
        SetUpChunk(layout);
    }

    // A start at a link's tag, with the offset queue's oldest offset when given.
    int Start(size_t link, uint64_t fs = SOffset::kUnset) {
        SOffset const& at = chunk.links[link].at;
        return la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, fs));
    }

    // The next entry is the link's, ready, with its stored block.
    void ExpectNext(size_t link) {
        LookAheadLink* l = la->GetLink();
        ASSERT_NE(l, nullptr) << "link " << link;
        EXPECT_EQ(l->nError, 0) << "link " << link;
        ASSERT_NE(l->pSfileBlock, nullptr) << "link " << link;
        EXPECT_EQ(l->pSfileBlock->m_ullPrimaryId, HostPrimary(chunk.links[link]).id);
        EXPECT_EQ(zqtest::BlockFromSlots<char>(l->pSfileBlock), chunk.links[link].block) << "link " << link;
        la->ReleaseLink(l);
    }

    // Readless mode with a link-check queue of `slots` requests.
    void Readless(unsigned slots) {
        zqcontrol::Clock::SetScaled(1000);
        zqcontrol::Script::Clear();
        UseReadless(5, slots);
    }

    int64_t Counter(int index) { return la->m_SimpleCtrs[index]->Value(); }

    static void ClearLog() { std::filesystem::remove(zqlog::kDefaultLogName); }
};

// Each failing step of a start has its result and sets the mover's error code as that step
// says; the reader is left stopped, and once the cause is gone the next start reads on.
TEST_F(LookAheadFailureTest, EachFailedStartHasItsResultAndLeavesTheReaderReadyToStartAgain) {
    SetUpSmallChunk();
    enum Fault { kStarted, kNoArchiveFile, kNoReservation, kUnknownMountPath, kMetadataMissing, kMetadataUnreadable,
                 kImpersonation, kThrowUnderImpersonation, kInsideABlock, kLinkCheckQueue };
    constexpr int32_t kUntouched = 4242;  // the mover's error code before the start
    struct Case {
        char const* name;
        Fault fault;
        int result;
        int64_t error;  // the mover's error code afterwards
        char const* message;
    } const cases[] = {
        {"already started", kStarted, -1, kUntouched, "Lookahead reader already started. Stop it first."},
        {"no archive-file record", kNoArchiveFile, -1, kUntouched, "Cannot get archive file ptr from chunk AfId [99]."},
        {"no reservation", kNoReservation, 7, kUntouched, "StartReadAhead: Error in getting FSInitParams for metadata file."},
        {"mount path unknown", kUnknownMountPath, 7, DmErr::kMountPathLookup,
         "GetCMDFSInitParams: LookAhead thread exiting as failed to lookup MPInfo from reg. MPId [6]"},
        {"metadata file missing", kMetadataMissing, 1, MMErr::kItemNotFound, "StartReadAhead: Error in opening metadata file ["},
        {"metadata file cannot be opened", kMetadataUnreadable, 1, MMErr::kIoError,
         "StartReadAhead: Error in opening metadata file ["},
        {"impersonation refused", kImpersonation, 1, MMErr::kImpersonation, "StartReadAhead: Cannot impersonate as user, error="},
        {"the open throws while impersonating", kThrowUnderImpersonation, 1, MMErr::kImpersonation,
         "StartReadAhead: Cannot impersonate as user, error="},
        {"start offset inside a block", kInsideABlock, 3, 0, "StartReadAhead: Error in seeking to offset ["},
        {"link-check queue cannot be emptied", kLinkCheckQueue, 14, kUntouched,
         "StartReadAhead: Error in cleaning up the link check queue"},
    };
    int const afId = mover->m_iCurReadAfId;
    ZQMMReservation const goodReservation = reservation.Reservation();
    std::string const md = chunk.metadataFile;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(8), 0);
        mover->m_MediaObject->GetLoggedOnUser()->Init(nullptr, nullptr, true);
        ClearLog();
        if (c.fault == kStarted) { ASSERT_EQ(Start(0), 0); }
        if (c.fault == kNoArchiveFile) mover->m_iCurReadAfId = 99;
        if (c.fault == kNoReservation) mover->SetReservation(nullptr);
        if (c.fault == kUnknownMountPath) {
            auto r = goodReservation;
            r.mountPathId = 6;
            reservation.SetReservation(r);
        }
        if (c.fault == kMetadataMissing) std::filesystem::rename(md, md + ".away");
        if (c.fault == kMetadataUnreadable)
            zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EIO, 0);
        if (c.fault == kImpersonation)
            zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1,
                                       FXErrorUtil::kFamilyErrNo, EPERM);
        if (c.fault == kThrowUnderImpersonation)
            zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCallUnderImpersonation, 1,
                                       FXErrorUtil::kFamilyErrNo, EACCES);
        if (c.fault == kLinkCheckQueue) {
            Readless(4);
            zqcontrol::Script::Push(sidbctl::kOpSidbAnswer, "rc=53004");
            zqtest::DedupLink const& l = chunk.links[0];
            SILinkHdrWithTagHdr rec = l.record;
            ASSERT_EQ(mover->SubmitLinkForChecking(&rec.TagHdr, &rec.Link), 0);
        }
        mover->setErrorCode(kUntouched);

        int const rc = c.fault == kInsideABlock
                           ? la->StartReadAhead(SOffset(SOffset::kUnset, chunk.links[1].at.AfOffset + 1, SOffset::kUnset))
                           : Start(0, c.fault == kStarted ? chunk.items[1].at.FsOffset : SOffset::kUnset);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(mover->ErrorCode(), c.error);
        EXPECT_EQ(LogCount(c.message), 1u);
        EXPECT_EQ(Counter(CLookAheadLinkReader::kCtrExternalOffsets), 0) << "a refused start counts no offset";

        zqcontrol::Faults::Clear();
        mover->m_iCurReadAfId = afId;
        reservation.SetReservation(goodReservation);
        mover->SetReservation(&reservation);
        if (c.fault == kMetadataMissing) std::filesystem::rename(md + ".away", md);
        if (c.fault == kStarted) {
            EXPECT_TRUE(la->IsStarted());
            ExpectNext(0);
            la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
            ExpectPoolWhole();
            continue;
        }
        EXPECT_FALSE(la->IsStarted());
        EXPECT_EQ(la->GetLink(), nullptr) << "no pass runs";
        if (c.fault == kLinkCheckQueue) mover->m_bReadlessMode = false;
        ASSERT_EQ(Start(0), 0);
        for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
        EXPECT_EQ(la->GetLink(), nullptr);
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        ExpectPoolWhole();
        EXPECT_EQ(la->m_vecRateCtrs[CLookAheadLinkReader::kRateMdOpen]->Samples(),
                  c.fault == kMetadataMissing || c.fault == kMetadataUnreadable ? 2u : 1u)
            << "a failed open is timed too; a seek that failed leaves the file open";
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

// When the open of another chunk's metadata file throws under impersonation, the file
// read before is closed already: going back to that chunk opens it again.
TEST_F(LookAheadFailureTest, AfterAnOpenThatThrewTheReaderReopensThePreviousChunk) {
    SetUpSmallChunk();
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    mover->m_MediaObject->GetLoggedOnUser()->Init(nullptr, nullptr, true);
    ASSERT_EQ(Start(0), 0);
    ExpectNext(0);
    la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);

    // A second chunk of the volume: the open of its metadata file throws.
    zqtest::DedupChunkLayout layout;
    layout.chunkId = 21;
    zqtest::DedupChunk other;
    {
        auto w = Store();
        ASSERT_EQ(zqtest::WriteDedupChunk(*w, layout, other), "");
    }
    auto second = Store(true, 2);
    MediaFSArchiveFileId_t id = ChunkId(21);
    ASSERT_EQ(second->Open(&id, 0), 0) << second->ErrorText();
    TestStore* first = store.get();
    mover->m_pSIFS = second.get();
    // The first file call closes the chunk's metadata file, the second (the open) throws.
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCallUnderImpersonation, 2, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_EQ(Start(0), 1);
    zqcontrol::Faults::Clear();

    mover->m_pSIFS = first;
    ASSERT_EQ(Start(1), 0);
    for (size_t i = 1; i < chunk.links.size(); ++i) ExpectNext(i);
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    ExpectPoolWhole();
}

// A reader whose thread cannot be started fails Initialize and holds no entry; once a
// thread can be had, the same reader initialises and reads with a whole pool.
TEST_F(LookAheadFailureTest, ReaderWhoseThreadCannotStartCanBeInitializedAgain) {
    SetUpSmallChunk();
    la = std::make_unique<TestLa>(mover.get());
    zqcontrol::Faults::FailNth(zqcontrol::threads::kOpCreateThread, 1, FXErrorUtil::kFamilyErrNo, EAGAIN);
    ClearLog();
    EXPECT_EQ(la->Initialize(8), -1);
    EXPECT_EQ(LogCount("CLookAheadLinkReader::Init: Cannot start the read ahead thread."), 1u);
    EXPECT_TRUE(la->m_vecLinks.empty());
    EXPECT_TRUE(la->m_FreeQ.empty());
    EXPECT_EQ(la->GetLink(), nullptr);
    EXPECT_EQ(la->DeInitialize(), 0);

    ASSERT_EQ(la->Initialize(8), 0);
    ExpectPoolWhole();
    ASSERT_EQ(Start(0), 0);
    for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    ExpectPoolWhole();
}

// Commands other than "run a pass" and "exit" are answered with -1; the thread stays idle
// and takes the next command as usual.
TEST_F(LookAheadFailureTest, UnknownCommandsAreRefusedAndTheThreadStaysIdle) {
    SetUpSmallChunk();
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    for (unsigned cmd : {3u, 0u, 77u}) {
        SCOPED_TRACE(cmd);
        ClearLog();
        EXPECT_EQ(la->SendCommand(cmd), CLookAheadLinkReader::kRespUnknown);
        EXPECT_EQ(LogCount("ReadAhead: Unknown command [" + std::to_string(cmd) + "] received"), 1u);
        EXPECT_FALSE(la->IsStarted());
        EXPECT_EQ(la->GetLink(), nullptr) << "no pass was started";
    }
    ASSERT_EQ(Start(0), 0);
    for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    EXPECT_EQ(la->DeInitialize(), 0) << "the thread still takes the exit command";
    ExpectPoolWhole();
}

// A resume while started is refused and changes nothing: the running pass goes on.
TEST_F(LookAheadFailureTest, ResumeWhileStartedIsRefused) {
    SetUpSmallChunk();
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    ASSERT_EQ(Start(0), 0);
    ClearLog();
    EXPECT_EQ(la->ResumeReadAhead(), -1);
    EXPECT_EQ(LogCount("Lookahead reader not in stopped state. "), 1u);
    EXPECT_TRUE(la->IsStarted());
    for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
    EXPECT_EQ(la->GetLink(), nullptr);
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    ExpectPoolWhole();
}

// "External Offsets" counts starts whose offset-queue offset differs from the previous
// start's, a start whose seek fails included; starts on one chunk open its metadata file
// once and only seek.
TEST_F(LookAheadFailureTest, ExternalOffsetsCountStartsAtANewQueueOffset) {
    SetUpSmallChunk();
    ASSERT_EQ(chunk.items.size(), 3u);
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    struct Step {
        char const* name;
        int item;      // the start is at this item's first link; -1: inside a block
        bool withFs;   // with the item's offset as the queue's oldest
        int result;
        int64_t count;
    } const steps[] = {
        {"no queue offset, as at construction", 0, false, 0, 0},
        {"a queue offset", 1, true, 0, 1},
        {"the same queue offset", 1, true, 0, 1},
        {"another queue offset", 2, true, 0, 2},
        {"back to none", 0, false, 0, 3},
        {"a new offset whose seek fails", -1, true, 3, 4},
        {"the offset of the failed start", 1, true, 0, 4},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.name);
        int rc = 0;
        if (s.item < 0) {
            uint64_t const inside = chunk.links[1].at.AfOffset + 1;
            rc = la->StartReadAhead(SOffset(SOffset::kUnset, inside, chunk.items[1].at.FsOffset));
        } else {
            size_t const first = chunk.items[s.item].firstLink;
            rc = Start(first, s.withFs ? chunk.items[s.item].at.FsOffset : SOffset::kUnset);
        }
        EXPECT_EQ(rc, s.result);
        EXPECT_EQ(Counter(CLookAheadLinkReader::kCtrExternalOffsets), s.count);
        if (rc == 0) {
            ExpectNext(chunk.items[s.item].firstLink);
            la->StopReadAhead(CLookAheadLinkReader::kStopMismatch);
        }
    }
    EXPECT_EQ(la->m_vecRateCtrs[CLookAheadLinkReader::kRateMdOpen]->Samples(), 1u) << "opened once, then seeks";
    ExpectPoolWhole();
}

// A batch map that is not empty when a batch starts is refused: the map-size message,
// quit reason 1, -1, and nothing read or queued; the reader reads on afterwards.
TEST_F(LookAheadFailureTest, BatchMapNotEmptyAtTheStartOfABatchIsRefused) {
    SetUpSmallChunk();
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    struct Case {
        char const* name;
        int32_t credits;
        std::vector<std::string> asserts;
    } const cases[] = {
        {"credits left", 16, {"mapRequiredBlks.size() == 0"}},
        {"no credit either", 0, {"mapRequiredBlks.size() == 0", "m_nAllowedBatchCount > 0"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        zqcontrol::Recorder::Clear();
        la->m_nAllowedBatchCount = c.credits;
        mapChunkBlks blocks;
        blocks[20][1];
        blocks[21][4];
        int read = 0;
        int quit = 0;
        EXPECT_EQ(la->ReadAheadLinks(blocks, 4, read, quit), -1);
        EXPECT_EQ(quit, 1);
        EXPECT_EQ(read, 0);
        EXPECT_EQ(LogCount("Error: Invalid map size detected [2]. Cannot proceed"), 1u);
        auto const calls = zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert);
        ASSERT_EQ(calls.size(), c.asserts.size());
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].detail.rfind(c.asserts[i] + " @", 0), 0u) << calls[i].detail;
        EXPECT_EQ(blocks.size(), 2u) << "the caller's map is left alone";
        EXPECT_EQ(la->m_nAllowedBatchCount.load(), c.credits) << "no credit taken";
        EXPECT_TRUE(la->m_TempQ.empty());
        ExpectPoolWhole();
    }
    la->m_nAllowedBatchCount = 16;
    ASSERT_EQ(Start(0), 0);
    for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
}

// In readless mode a link that cannot be sent for checking ends the pass with an entry of
// status 12, no block and the mover's error code; requests sent before it are discarded
// at the next start, which reads on from where the restore stands.
TEST_F(LookAheadFailureTest, LinkThatCannotBeSentForCheckingEndsThePass) {
    SetUpSmallChunk();
    constexpr int32_t kMoverError = 61;
    struct Case {
        char const* name;
        unsigned slots;
        uint64_t failingSubmit;  // 0: none fails
        size_t sentBefore;       // requests still pending when the pass ends
        char const* message;
    } const cases[] = {
        {"no request free", 0, 0, 0, "Cannot allocate context for checking link information. Pending links [0]"},
        {"the database refuses the first", 8, 1, 0, "Cannot send message to SIDB to verify link information."},
        {"the database refuses the third", 8, 3, 2, "Cannot send message to SIDB to verify link information."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Readless(c.slots);
        ClearLog();
        // Answers come late enough that none is collected before the failure.
        for (size_t i = 0; i < c.sentBefore; ++i) zqcontrol::Script::Push(sidbctl::kOpSidbAnswer, "delay=200000 value=0");
        if (c.failingSubmit) zqcontrol::Faults::FailNth(sidbctl::kOpSidbSubmit, c.failingSubmit, 0, 53001);
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(8), 0);
        mover->setErrorCode(kMoverError);
        ASSERT_EQ(Start(0), 0);
        LookAheadLink* l = la->GetLink();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->nError, CLookAheadLinkReader::kLinkFailed);
        EXPECT_EQ(l->nMMError, kMoverError);
        EXPECT_EQ(l->pSfileBlock, nullptr);
        la->ReleaseLink(l);
        EXPECT_EQ(la->GetLink(), nullptr) << "the pass ended at the failed link";
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        EXPECT_EQ(Counter(CLookAheadLinkReader::kCtrInternalStops), 1);
        EXPECT_EQ(Counter(CLookAheadLinkReader::kCtrExternalStops), 0);
        EXPECT_EQ(LogCount(c.message), 1u);
        EXPECT_EQ(mover->m_pLinkCheckQ->GetPendingCount(), c.sentBefore);
        ExpectPoolWhole();

        // With requests to spare and the database answering, the restart delivers every
        // link in order.
        zqcontrol::Faults::Clear();
        if (c.slots == 0) { ASSERT_EQ(mover->m_pLinkCheckQ->Initialize(8), 0); }
        ClearLog();
        ASSERT_EQ(Start(0), 0);
        for (size_t i = 0; i < chunk.links.size(); ++i) ExpectNext(i);
        EXPECT_EQ(la->GetLink(), nullptr);
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        EXPECT_EQ(LogCount("Pending links count is"), 0u) << "the start discarded the earlier requests";
        ExpectPoolWhole();
        la.reset();
    }
}

// The metadata file is read with the parameters of the reserved mount path: by the data
// server for data-server paths, with the reservation's path and credentials for cloud
// storage; no password of them is ever logged.
TEST_F(LookAheadFailureTest, MetadataFileParametersComeFromTheReservation) {
    std::string const cloudPath = "bucket7/mp5";
    struct Case {
        char const* name;
        std::string path;  // the mount path record
        bool cloud;
        int32_t type;
        int32_t subType;
        char const* host;
        std::string hostPath;
        bool credentials;
    } const cases[] = {
        {"disk", mountPath, false, 0, -1, "", "", false},
        {"IP data server", "IP|1|2|dshost|3|" + mountPath, false, 2, 4, "dshost", mountPath, true},
        {"SAN data server", "SAN|1|2|sanhost|3|" + mountPath, false, 2, 1, "sanhost", mountPath, true},
        {"FC data server", "FC|1|2|fchost|3|" + mountPath, false, 2, 1, "fchost", mountPath, true},
        {"iSCSI data server", "ISCSI|1|2|ihost|3|" + mountPath, false, 2, 2, "ihost", mountPath, true},
        {"cloud", "registry/path/of/mp5", true, 1, TestMover::kWebDeviceType, "", cloudPath, true},
    };
    g_nLookAheadDebugLvl = 9;
    auto r = reservation.Reservation();
    r.mountPathId = 5;
    r.hasMediaInfo = true;
    r.mediaInfo.m_sMountPath = cloudPath;
    r.mediaInfo.m_sUserName = "mmuser";
    r.mediaInfo.m_sPassword = kPassword;
    reservation.SetReservation(r);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TestMover m(c.cloud, ctx);
        SMountInfo mp = DiskMountPath();
        mp.sMountPath = c.path;
        m.AddMountPath(mp);
        m.SetReservation(&reservation);
        TestLa rdr(&m);
        CFSInitParams p;
        ASSERT_EQ(rdr.GetCMDFSInitParams(p), 0);
        EXPECT_EQ(p.iType, static_cast<uint32_t>(c.type));
        EXPECT_EQ(p.iSubType, c.subType);
        EXPECT_EQ(p.Host.sHost, c.host);
        if (c.type != 0) { EXPECT_EQ(p.Host.sPath, c.hostPath); }
        EXPECT_EQ(p.User.sUserName, c.credentials ? "mmuser" : "");
        EXPECT_EQ(p.User.sPassword, c.credentials ? kPassword : "");
        EXPECT_EQ(p.iMountPathID, 5);
        EXPECT_EQ(p.iCacheMountPathID, 0);
        EXPECT_EQ(p.sClientName, "client01");
        EXPECT_EQ(p.ullJobId, 4711u);
    }

    // Without a reservation, a mount path the media object knows, or a media object.
    enum Fault { kNoReservation, kUnknownMountPath, kNoMediaObject };
    struct Failure {
        char const* name;
        Fault fault;
        char const* message;
    } const failures[] = {
        {"no reservation", kNoReservation, " GetCMDFSInitParams : Error - Reserve Mount is not initialized."},
        {"mount path unknown", kUnknownMountPath,
         "GetCMDFSInitParams: LookAhead thread exiting as failed to lookup MPInfo from reg. MPId [5]"},
        {"no media object", kNoMediaObject,
         "GetCMDFSInitParams: LookAhead thread exiting as failed to lookup MPInfo from reg. MPId [5]"},
    };
    for (auto const& f : failures) {
        SCOPED_TRACE(f.name);
        size_t const before = LogCount(f.message);
        TestMover m(false, ctx);
        if (f.fault != kUnknownMountPath) m.AddMountPath(DiskMountPath());
        if (f.fault != kNoReservation) m.SetReservation(&reservation);
        if (f.fault == kNoMediaObject) m.DropMediaObject();
        TestLa rdr(&m);
        CFSInitParams p;
        EXPECT_EQ(rdr.GetCMDFSInitParams(p), -1);
        EXPECT_EQ(LogCount(f.message), before + 1);
    }
    g_nLookAheadDebugLvl = 1;
    for (auto const& l : LogLines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    for (auto const& l : EvDebug::RecentLines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
}

// An SFile that cannot be read fails only its own links: they still come in order, and
// their blocks' record carries the failure's codes, while the other SFile's links bring
// their stored bytes.
TEST_F(LookAheadFailureTest, AnSFileThatCannotBeReadFailsOnlyItsOwnLinks) {
    SetUpSmallChunk();
    zqcontrol::Clock::SetScaled(1000);  // open retries a second apart
    enum Fault { kMissing, kNoThreadPool, kMapTooLarge };
    struct Case {
        char const* name;
        Fault fault;
        std::vector<uint32_t> failing;  // SFiles whose links carry the codes
        int32_t error;
        int64_t mmError;
    } const cases[] = {
        {"SFile missing", kMissing, {2}, LOOK_AHEAD_ERROR_OPENING_SFILE, MMErr::kItemNotFound},
        {"no thread pool for the I/O manager", kNoThreadPool, {1, 2}, LOOK_AHEAD_ERROR_GETTING_IO_MGR,
         MMErr::kNoInterface},
        // Last: the compaction stays.
        {"compaction map larger than its read", kMapTooLarge, {1}, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP,
         MMErr::kReadTooShort},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault == kMapTooLarge) {
            // Sixty holes give a map of about 1.7 KB; the reader reads slots of 1 KB.
            SetRegNumber(CSfileMultiBlkRdr::kRegSlotSizeKB, 1);
            SetRegNumber(CSfileMultiBlkRdr::kRegCompactMapSizeKB, 1);
            std::vector<zqtest::DroppedRange> holes;
            for (uint64_t i = 0; i < 60; ++i) holes.push_back({chunk.links[0].sfileOffset + 16 * i, 4});
            ASSERT_FALSE(zqtest::CompactSFile(fsParams, chunk.SFilePath(1), holes).IsError());
        }
        std::string const sfile2 = chunk.SFilePath(2);
        if (c.fault == kMissing) std::filesystem::rename(sfile2, sfile2 + ".away");
        if (c.fault == kNoThreadPool)
            zqcontrol::Faults::FailNth(zqcontrol::threads::kOpInitThreadPool, 1, FXErrorUtil::kFamilyErrNo, EAGAIN, 0);
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(8), 0);
        ASSERT_EQ(Start(0), 0);
        for (size_t i = 0; i < chunk.links.size(); ++i) {
            SCOPED_TRACE(i);
            bool const fails = std::find(c.failing.begin(), c.failing.end(), chunk.links[i].sfile) != c.failing.end();
            if (!fails) {
                ExpectNext(i);
                continue;
            }
            LookAheadLink* l = la->GetLink();
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->nError, 0) << "the failure is the record's";
            ASSERT_NE(l->pSfileBlock, nullptr);
            EXPECT_EQ(l->pSfileBlock->m_ullPrimaryId, HostPrimary(chunk.links[i]).id);
            EXPECT_TRUE(l->pSfileBlock->m_vecSlots.empty()) << "nothing is read for it";
            SFileInfoCached const* r = l->pSfileBlock->GetSFileInfo();
            EXPECT_EQ(r->m_iError, c.error);
            EXPECT_EQ(r->m_iMMError, c.mmError);
            la->ReleaseLink(l);
        }
        EXPECT_EQ(la->GetLink(), nullptr);
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        ExpectPoolWhole();
        la.reset();
        zqcontrol::Faults::Clear();
        if (c.fault == kMissing) std::filesystem::rename(sfile2 + ".away", sfile2);
    }
}

}  // namespace
