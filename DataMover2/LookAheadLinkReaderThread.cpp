// The working side of the look-ahead link reader: the read-ahead thread, its command
// handshake with the consumer, start, resume and stop, and the batched pass.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqException.h"
#include "platform/fs/LiveBrowseCache.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"

// Passes the text of the failed condition and its place to zqassert. The callers don't lean on it
// to leave the function: BeginLinkBatch, for one, tests the same condition again in plain code.
// The do/while makes it one statement, so it can stand in an unbraced if.
#define LA_ASSERT(cond) \
    do {                \
        if (!(cond)) zqassert(#cond, __FILE__, __func__, __LINE__); \
    } while (0)

namespace {

// Why a pass or a batch ends (logged only).
enum EQuitReason {
    // The loops of ReadAheadLinks and ReadAheadChunk go on only while the reason has this value,
    // so setting another one ends the batch and then the pass.
    kQuitNone = 0,
    kQuitMapNotEmpty = 1,
    kQuitAllAnswered,
    kQuitLinkCheckFailed,
    kQuitMdEof,
    kQuitSeekFailed,
    kQuitNoOffset,
    kQuitSubmitFailed,
    kQuitLinkReaderFailed,
    kQuitFlushFailed,
    kQuitNoFreeLink,
    kQuitStopInBatchWait,
    kQuitBadLink,
};

// Why the link-check queue is flushed (logged only).
enum EFlushReason { kFlushNone = 0, kFlushBatchFull, kFlushMdEof, kFlushNoOffset };

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }
// Signed on purpose for offsets: an unset offset, all ones, shows in the log as -1 and not as
// 18446744073709551615.
long long Ll(uint64_t v) { return static_cast<long long>(v); }
// A std::string must not be built from a null pointer, so a missing user name or password becomes
// an empty one.
char const* NonNull(char const* s) { return s ? s : ""; }

}  // namespace

// Thread entry point: the argument is the reader object itself, which has to outlive the thread.
// The result of ReadAhead is dropped.
void* CLookAheadLinkReader::ReadAheadStatic(void* reader) {
    static_cast<CLookAheadLinkReader*>(reader)->ReadAhead();
    return nullptr;
}

// The consumer's half of the handshake. The command and response fields are plain members ordered
// only by the three events, so one caller at a time may use it. For kCmdReadAhead the answer comes
// before the pass begins, so the call returns while links are still being read.
int CLookAheadLinkReader::SendCommand(unsigned cmd) {
    // The thread sets this event at the head of each turn, so a new command waits here until the
    // previous pass has ended.
    m_evReady.wait();
    m_uCommand = cmd;
    m_evCommand.set();
    m_evResponse.wait();
    return m_nResponse;
}

void CLookAheadLinkReader::SendCommandResponse(int resp) {
    // The answer has to be stored before the event is set, because SendCommand reads it as soon as
    // it wakes.
    m_nResponse = resp;
    m_evResponse.set();
}

// The thread's main loop: announce readiness, wait for a command, answer it, carry it out. The
// wait times out at the log interval only to write a waiting message. The offset-wait counter runs
// from here until a read command arrives, and FollowNextOffset starts it again when it finds no
// offset to follow.
int CLookAheadLinkReader::ReadAhead() {
    Log(1, "%s: Readahead thread [%p] started.", "ReadAhead", static_cast<void*>(this));
    m_vecRateCtrs[kRateOffsetWait]->Start();
    for (bool exit = false; !exit;) {
        m_evReady.set();
        while (!m_evCommand.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs)))
            LogWait("ReadAhead", "Datamover Cmd", true, 3);
        switch (m_uCommand) {
            case kCmdReadAhead:
                m_vecRateCtrs[kRateOffsetWait]->Stop(0);
                // Set before the answer goes out. A consumer that calls StopReadAhead right after
                // its start must find the flag true, or it would skip the wait and take the reader
                // for stopped while the pass is just beginning.
                m_bLoopRunning = true;
                SendCommandResponse(kRespOk);
                Log(1, "Started LA loop. Batches=%d, Links=%llu/%llu/%llu, Offset:%lld", m_nAllowedBatchCount.load(),
                    Ull(m_ullLinksExp), Ull(m_ullLinksUnExp), Ull(m_ullLinksTotal), Ll(m_Offset.MdOffset));
                m_vecRateCtrs[kRateLoop]->Start();
                ReadAheadChunk();
                m_vecRateCtrs[kRateLoop]->Stop(0);
                {
                    // StopReadAhead tests the flag under this monitor. Clearing it and
                    // broadcasting under the same lock means the stopping thread can't miss the
                    // wake-up between its test and its wait.
                    ZqMonitorLock lock(&m_Monitor);
                    m_bLoopRunning = false;
                    m_Monitor.broadcast();
                }
                break;
            case kCmdExit:
                Log(1, "%s: Received exit command.", "ReadAhead");
                // Queue cleanup and the close of the metadata file come before the answer, so the
                // sender of the exit command can count on both being done. The link reader object
                // itself is destroyed after the answer, so the answer alone doesn't mean the
                // thread has finished with this object.
                CleanupQueue();
                if (m_pLinkReader) m_pLinkReader->Close();
                SendCommandResponse(kRespOk);
                exit = true;
                break;
            default:
                Log(1, "%s: Unknown command [%d] received", "ReadAhead", static_cast<int>(m_uCommand));
                // Even an unknown command gets an answer, since SendCommand would otherwise wait
                // for the response event without end. The loop then goes on.
                SendCommandResponse(kRespUnknown);
                break;
        }
    }
    Log(1, "%s: LookAhead thread exiting.", "ReadAhead");
    m_pLinkReader.reset();
    return 0;
}

// Collects what the link reader needs to open the metadata file: mount path, host, credentials and
// job id. Gives -1 without a reservation or when the mount path lookup fails; the lookup failure
// is also recorded as the data mover's error code.
int CLookAheadLinkReader::GetCMDFSInitParams(CFSInitParams& params) {
    static char const tag[] = "GetCMDFSInitParams";
    DataMoverSingleInstancer* dm = m_pDataMover;
    ZQMMreserveMount* res = dm ? dm->m_zqmmReserveMount : nullptr;
    if (!res) {
        Log(1, " %s : Error - Reserve Mount is not initialized.", tag);
        return -1;
    }
    SMountInfo mp;
    if (!dm->m_MediaObject || !dm->m_MediaObject->GetMountPathInfo(static_cast<unsigned>(res->getMountPathId()), 2, mp)) {
        Log(1, "%s: LookAhead thread exiting as failed to lookup MPInfo from reg. MPId [%d] amid [%ld].", tag,
            res->getMountPathId(), static_cast<long>(dm->m_chunkInfo.getArdmeshId()));
        dm->setErrorCode(static_cast<int>(media_fsTapeCat::MediaFSGetLastError(dm->m_MediaObject)));
        return -1;
    }
    params.sClientName = dm->m_cargohostClientName;
    params.iMountPathID = res->getMountPathId();
    if (!dm->m_bCloud) {
        DataServerMountPathInfo const& ds = mp.DataServer;
        // Without a host the protocol number is ignored and 0 is switched on in its place.
        switch (ds.sHost.empty() ? 0 : ds.nProtocol) {
            case DataServerMountPathInfo::kProtocolSan:
            case DataServerMountPathInfo::kProtocolIscsi:
            case DataServerMountPathInfo::kProtocolGluster:
            case DataServerMountPathInfo::kProtocolIp:
                // The credentials are set after the fill, so those of the reservation are the ones
                // that stay.
                ds.FillFSInitParams(params);
                params.User.sUserName = NonNull(res->getUserName());
                params.User.sPassword = NonNull(res->getUserPassword());
                break;
            default:
                // The path is opened as a mounted file system here, with the logon token of the
                // mount path in place of a user name and password.
                params.iType = 0;
                params.iSubType = -1;
                params.Host.sPath = mp.sMountPath;
                params.User.ullToken = mp.hLogonToken;
                break;
        }
    } else {
        params.iType = 1;
        params.iSubType = dm->m_iWebDeviceType;
        // The reservation's path: a start compares it with this one to keep its link reader.
        ZQMMMediaInfoForDM const* media = res->getMediaInfoForDM();
        params.Host.sPath = media ? media->m_sMountPath : mp.sMountPath;
        params.User.sUserName = NonNull(res->getUserName());
        params.User.sPassword = NonNull(res->getUserPassword());
        params.iCacheMountPathID = dm->GetCacheMPIdForHybridVolume();
    }
    params.ullJobId = static_cast<uint64_t>(dm->m_jobContext.jobId);
    return 0;
}

// Runs on the consumer's thread and needs a stopped reader, because it opens, seeks and cleans the
// queues itself before the command hands them to the read-ahead thread. Gives 0 when the pass was
// started, -1 or a kStart code when a step before the command failed, and otherwise the thread's
// answer.
int CLookAheadLinkReader::StartReadAhead(SOffset const& off) {
    static char const tag[] = "StartReadAhead";
    if (m_bStarted) {
        Log(1, "Lookahead reader already started. Stop it first.");
        return -1;
    }
    DataMoverSingleInstancer* dm = m_pDataMover;
    std::string const path = dm && dm->m_pSIFS ? dm->m_pSIFS->GetMetaDataFileName() : std::string();
    // The stored name stands for the file now open: it is set only after a successful open and
    // cleared when one fails. A start on the same file therefore skips the whole block and only
    // seeks.
    if (path != m_strMdFileName || !m_pLinkReader) {
        CDMArchFileInfo* af = dm ? dm->m_chunkInfo.getArchFilePtrFromMap(dm->m_iCurReadAfId) : nullptr;
        if (!af) {
            Log(1, "Cannot get archive file ptr from chunk AfId [%d].", dm ? dm->m_iCurReadAfId : -1);
            return -1;
        }
        m_ullStartOffset = static_cast<uint64_t>(af->m_physicalStartOffset);
        // The range is half open. With a start of 1000 and a size of 500 the end is 1500: offset
        // 1499 is still in the chunk for FollowNextOffset, 1500 is not.
        m_ullEndOffset = m_ullStartOffset + static_cast<uint64_t>(af->m_physicalSizeInChunk);
        bool const laptop = dm->m_bCloudLaptopClient || af->m_cloudLaptopAF;
        // With a size of 0 the start and the end would be equal and FollowNextOffset would refuse
        // every offset, so the range is left open at the top.
        if (laptop && af->m_physicalSizeInChunk == 0) m_ullEndOffset = SOffset::kUnset;
        m_pLoggedOnUser = dm->m_MediaObject ? dm->m_MediaObject->GetLoggedOnUser() : nullptr;
        m_pOffsetQ = dm->m_pOffsetQueue;
        Log(1,
            "Starting read ahead. MDChunkId [%llu], OffQInUse [%d], AfId [%d], Offset [Af:%lld, Md:%lld, Fs:%lld], "
            "ChunkOff [%lld-%lld], CloudLaptop [%d]",
            Ull(static_cast<uint64_t>(dm->m_chunkInfo.getChunkId())), m_pOffsetQ && m_pOffsetQ->InUse() ? 1 : 0,
            dm->m_iCurReadAfId, Ll(off.AfOffset), Ll(off.MdOffset), Ll(off.FsOffset), Ll(m_ullStartOffset),
            Ll(m_ullEndOffset), laptop ? 1 : 0);
        ZQMMreserveMount* res = dm->m_zqmmReserveMount;
        ZQMMMediaInfoForDM const* media = res ? res->getMediaInfoForDM() : nullptr;
        // Compared with the path the present link reader was built for. Without media information
        // the path counts as unchanged and the link reader is kept.
        bool const mountPathChanged = media && media->m_sMountPath != m_MdFSInitParams.Host.sPath;
        if (!m_pLinkReader || mountPathChanged) {
            // Filled in a local first, so a failure leaves the stored parameters matching the link
            // reader that still exists.
            CFSInitParams params;
            if (GetCMDFSInitParams(params) != 0) {
                Log(1, "%s: Error in getting FSInitParams for metadata file.", tag);
                return kStartNoFSParams;
            }
            m_MdFSInitParams = params;
            m_pLinkReader = std::make_unique<CLinkReader>(dm, m_MdFSInitParams, nullptr, false);
        }
        try {
            // The impersonation lasts to the end of the try block and so covers the open. Without
            // a logged-on user the token is null.
            CImpersonator imp(m_pLoggedOnUser ? m_pLoggedOnUser->GetToken() : nullptr);
            m_pLinkReader->SetChunkHeaderSize(
                dm->m_MediaObject ? static_cast<uint32_t>(dm->m_MediaObject->GetVolBlockSize()) : 0);
            m_State.fetch_or(kStateMdOpen);
            m_vecRateCtrs[kRateMdOpen]->Start();
            int const rc = m_pLinkReader->Open(path, m_ullStartOffset, m_ullEndOffset);
            m_vecRateCtrs[kRateMdOpen]->Stop(0);
            m_State.fetch_and(~kStateMdOpen);
            if (rc != 0) {
                Log(1, "%s: Error in opening metadata file [%s], error=%d", tag, path.c_str(), rc);
                dm->setErrorCode(m_pLinkReader->GetLastMMErrorCode());
                m_strMdFileName.clear();
                return kStartOpenFailed;
            }
            m_pLinkReader->SetStopAtEof(m_pOffsetQ && m_pOffsetQ->InUse());
        } catch (ZqException const& e) {
            m_State.fetch_and(~kStateMdOpen);
            // The open may have closed the file read before: a later start on that chunk
            // must open it again, not seek in a closed file.
            m_strMdFileName.clear();
            Log(1, "%s: Cannot impersonate as user, error=%s", tag, e.what());
            dm->setErrorCode(static_cast<int>(MMErr::kImpersonation));
            return kStartOpenFailed;
        }
        m_strMdFileName = path;
    }
    // m_Offset holds the last place this reader was sent to or followed by itself. A different
    // file-system offset means the consumer has jumped, which is counted apart from the offsets
    // the thread follows on its own.
    if (m_Offset.FsOffset != off.FsOffset) m_SimpleCtrs[kCtrExternalOffsets]->Increment();
    m_Offset = off;
    int const seek = m_pLinkReader->Seek(m_Offset);
    if (seek != 0) {
        Log(1, "%s: Error in seeking to offset [%lld:%lld:%lld], File [%s], error=%d", tag, Ll(m_Offset.MdOffset),
            Ll(m_Offset.AfOffset), Ll(m_Offset.FsOffset), m_strMdFileName.c_str(), seek);
        if (dm) dm->setErrorCode(m_pLinkReader->GetLastMMErrorCode());
        return kStartSeekFailed;
    }
    // Done after the seek has succeeded and before the command, while no pass is running that
    // could be filling the queues.
    CleanupQueue();
    if (dm && dm->m_bReadlessMode && dm->CleanupAsyncLinkCheckQueue() != 0) {
        Log(1, "%s: Error in cleaning up the link check queue", tag);
        return kStartLinkCheckQ;
    }
    // Has to be cleared before the command: ReadAheadChunk tests the flag after each batch, so a
    // leftover stop would end the new pass after its first one.
    m_bStopReadAheadLoop = false;
    int const resp = SendCommand(kCmdReadAhead);
    if (resp == kRespOk) {
        m_bStarted = true;
        return 0;
    }
    Log(1, "Failed to start readahead thread [%p] loop. Ret [%d]", static_cast<void*>(this), resp);
    m_bStarted = false;
    return resp;
}

// Goes on with a stopped reader. Unlike StartReadAhead it neither opens, seeks nor cleans the
// queues, so the pass continues from where the link reader stands and the entries already prepared
// are kept.
int CLookAheadLinkReader::ResumeReadAhead() {
    if (m_bStarted) {
        Log(1, "Lookahead reader not in stopped state. ");
        return -1;
    }
    Log(1, "Resuming readahead thread [%p] loop.", static_cast<void*>(this));
    m_bStopReadAheadLoop = false;
    m_bStarted = true;
    int const resp = SendCommand(kCmdReadAhead);
    if (resp != kRespOk) {
        Log(1, "Failed to resume readahead thread [%p] loop. Ret [%d]", static_cast<void*>(this), resp);
        m_bStarted = false;
    }
    return resp;
}

// Returns once no pass is running. When the pass has already ended by itself, only the started
// flag is cleared; a stop on a reader that isn't started does nothing.
int CLookAheadLinkReader::StopReadAhead(int reason) {
    if (!m_bStarted) return 0;
    if (m_bLoopRunning) {
        Log(1, "Stopping LA thread [%p] loop. Reason [%d]", static_cast<void*>(this), reason);
        {
            ZqMonitorLock lock(&m_Monitor);
            // Set under the monitor because ReadAheadChunk tests the flag under it before it waits
            // for a batch. Set outside, it could fall between that test and the wait, and the
            // wake-up would be lost.
            m_bStopReadAheadLoop = true;
            while (m_bLoopRunning) {
                // With no free entry or no batch allowed, the read-ahead thread may be asleep on
                // this monitor. The broadcast wakes it to see the stop flag, and it is repeated in
                // each round for as long as the condition holds.
                if (m_FreeQ.empty() || m_nAllowedBatchCount <= 0) m_Monitor.broadcast();
                if (!m_Monitor.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs)))
                    LogWait("StopReadAhead", "LA thread to stop", true, 4);
            }
        }
        Log(1, "Stopped LA thread [%p] loop", static_cast<void*>(this));
    }
    m_bStarted = false;
    return 0;
}

// One pass: read a batch of links, start the reads of their SFile blocks, hand the links over,
// then wait until another batch is allowed. It ends on a quit reason, on a nonzero result or on a
// stop.
int CLookAheadLinkReader::ReadAheadChunk() {
    static char const tag[] = "ReadAheadChunk";
    {
        ZqMonitorLock lock(&m_Monitor);
        // EndLinkBatch takes one from this count for each batch that queued something. With a
        // count of 1, one batch is read, the count drops to 0 and the thread waits until it is
        // positive again.
        while (m_nAllowedBatchCount <= 0) {
            if (m_bStopReadAheadLoop) return 0;
            m_vecRateCtrs[kRateBatchWait]->Start();
            bool const woken = m_Monitor.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs));
            m_vecRateCtrs[kRateBatchWait]->Stop(0);
            if (!woken) LogWait(tag, "free slots", false, 5);
        }
    }
    int const batch = static_cast<int>(m_uLinksPerBatch);
    int quit = kQuitNone;
    int read = 0;
    int ret1 = 0;
    int ret2 = 0;
    mapChunkBlks blocks;
    for (;;) {
        if (quit != kQuitNone) break;
        m_State.fetch_or(kStateReadAheadLinks);
        ret1 = ReadAheadLinks(blocks, batch, read, quit);
        m_State.fetch_and(~kStateReadAheadLinks);
        if (read == 0) {
            // A turn can read nothing without an error. The loop then turns again, and its head
            // ends the pass if a quit reason was set.
            if (ret1 == 0) continue;
            break;
        }
        m_pSfileMultiBlkRdr->PopulateSfileRunInfo(blocks);
        m_State.fetch_or(kStateReadRuns);
        // The reads are started before the links reach the busy queue, so the restore doesn't meet
        // a link whose batch has not been through this step. ret2 is tested only later: the links
        // are handed over even when starting the reads failed.
        ret2 = m_pSfileMultiBlkRdr->ReadAheadAllChunkRuns(blocks);
        m_State.fetch_and(~kStateReadRuns);
        MoveLinksToBusyQueue();
        m_pSfileMultiBlkRdr->ProcessDelayedCloseQueue();
        // BeginLinkBatch refuses a map that isn't empty and would end the pass.
        blocks.clear();
        if (quit != kQuitNone || ret1 != 0 || ret2 != 0 || m_bStopReadAheadLoop) break;
        // The lock lives to the end of this turn and is released before the next ReadAheadLinks,
        // which takes the monitor itself.
        ZqMonitorLock lock(&m_Monitor);
        while (m_nAllowedBatchCount <= 0) {
            if (m_bStopReadAheadLoop) {
                // Leaves only the inner wait; the head of the outer loop sees the reason and ends
                // the pass.
                quit = kQuitStopInBatchWait;
                break;
            }
            m_vecRateCtrs[kRateBatchWait]->Start();
            bool const woken = m_Monitor.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs));
            m_vecRateCtrs[kRateBatchWait]->Stop(0);
            if (!woken) LogWait(tag, "free slots", false, 6);
        }
    }
    Log(2, "%s: Exiting ReadAhead loop. LinksRead:%llu/%llu/%llu, Curr=%d; QuitReason=%d, Batches=%d, Stop=%d, iRet1=%d, iRet2=%d",
        tag, Ull(m_ullLinksExp), Ull(m_ullLinksUnExp), Ull(m_ullLinksTotal), read, quit, m_nAllowedBatchCount.load(),
        m_bStopReadAheadLoop ? 1 : 0, ret1, ret2);
    m_SimpleCtrs[m_bStopReadAheadLoop ? kCtrExternalStops : kCtrInternalStops]->Increment();
    // A result of 1 isn't always a failure: outside readless mode GetNextLink's 1 for the end of
    // the metadata file arrives here as ret1 too.
    return ret1 != 0 || ret2 != 0 ? 1 : 0;
}

// Where one batch of ReadAheadLinks stands: the links it may still read, what the readless
// mode submitted and got answered, why the batch ends, and the link of the current turn.
struct CLookAheadLinkReader::SLinkBatch {
    // The read count and the quit reason are references to the caller's variables, so what a step
    // writes is at once seen by the loop and by ReadAheadChunk.
    SLinkBatch(int budget, int& linksRead, int& quitReason) : links(budget), read(linksRead), quit(quitReason) {}

    DataMoverSingleInstancer* dm = nullptr;
    bool readless = false;
    int links;               // links the batch may still read
    int& read;               // links read from the metadata file
    int& quit;               // why the batch ends
    int ret = 0;             // result of the last call that gives one; the batch's result
    bool noFurther = false;  // the batch is full and no answer is awaited
    // The offset queue: whether the next offset is still to be taken, and what the last
    // peek found.
    bool advanceBeforePeek = true;
    // Both start as true, so a batch that never asks the offset queue doesn't look in the log as
    // if it had run out of offsets.
    bool hasOffs = true;
    bool offInChunk = true;
    // Readless mode: the link checks submitted and answered, and why the check queue is
    // flushed once nothing more will be submitted.
    bool hardEof = false;
    bool noMoreOff = false;
    int submitted = 0;
    int answered = 0;
    int flush = kFlushNone;
    // Keeps the flush to one per batch, as the reason stays set over the following turns.
    bool flushMarked = false;

    // The link of one turn and what becomes of it.
    struct STurn {
        // Points into the link reader's data or, in readless mode, into the answer. It is still in
        // the byte order of the file.
        SILinkHdr* link = nullptr;
        CAsyncLinkCheckMsg* answer = nullptr;
        bool toRead = false;
        bool toQueue = false;
        int32_t status = kLinkOk;
        int32_t mmError = 0;
    } turn;
};

// Reads up to the given number of links into the temporary queue. In readless mode each turn first
// looks for an answer and reads only when none is waiting. With a budget of 3, three links are
// submitted, the check queue is flushed, and further turns collect the answers until 3 of 3 are
// in. Gives -1 if the map isn't empty at the start.
int CLookAheadLinkReader::ReadAheadLinks(mapChunkBlks& blocks, int links, int& read, int& quit) {
    SLinkBatch batch(links, read, quit);
    if (!BeginLinkBatch(blocks, batch)) return -1;
    while (!batch.noFurther && quit == kQuitNone) {
        // A link or a status left from the turn before would otherwise be queued a second time.
        batch.turn = {};
        // Without a free entry the batch closes early with what it has, so that its links can move
        // on. It stays open while nothing has been read, or while submitted links still await
        // their answers.
        if (!IsFreeLinkAvailable() && read > 0 && (!batch.readless || batch.answered >= batch.submitted)) break;
        bool const readNext = !batch.readless || TakeLinkCheckAnswer(batch);
        if (readNext) ReadNextLink(batch);
        MarkLinkCheckFlush(batch);
        // Turns that only submitted a link, moved to another offset or set a quit reason have
        // nothing to queue.
        if (!batch.turn.toRead && !batch.turn.toQueue) continue;
        if (!QueueLink(blocks, batch)) break;
    }
    EndLinkBatch(batch);
    return batch.ret;
}

bool CLookAheadLinkReader::BeginLinkBatch(mapChunkBlks const& mapRequiredBlks, SLinkBatch& batch) {
    LA_ASSERT(mapRequiredBlks.size() == 0);
    {
        ZqMonitorLock lock(&m_Monitor);
        LA_ASSERT(m_nAllowedBatchCount > 0);
    }
    // Repeats the asserted condition so that the batch is refused even if the assertion returns.
    if (!mapRequiredBlks.empty()) {
        Log(1, "Error: Invalid map size detected [%u]. Cannot proceed",
            static_cast<unsigned>(mapRequiredBlks.size()));
        batch.quit = kQuitMapNotEmpty;
        return false;
    }
    batch.dm = m_pDataMover;
    batch.readless = batch.dm && batch.dm->m_bReadlessMode;
    batch.read = 0;
    if (batch.readless) {
        DataMoverSingleInstancer* dm = batch.dm;
        // Begins the batch with a clean check queue. An answer left from an earlier batch would be
        // counted against this batch's submissions and end it too soon.
        dm->m_bLinkCheckFlushMarked = false;
        if (dm->m_pLinkCheckQ && dm->m_pLinkCheckQ->GetPendingCount() > 0) {
            Log(1, "Warning: Pending links count is %u. Discarding them.", dm->m_pLinkCheckQ->GetPendingCount());
            dm->CleanupAsyncLinkCheckQueue();
        }
    }
    return true;
}

// Takes at most one answer from the check queue. True means none was waiting and the caller should
// read the next link; false means the turn has its result or the batch ends.
bool CLookAheadLinkReader::TakeLinkCheckAnswer(SLinkBatch& batch) {
    static char const tag[] = "ReadAheadLinks";
    auto& turn = batch.turn;
    m_State.fetch_or(kStateLinkCheck);
    m_vecRateCtrs[kRateDDBCheck]->Start();
    batch.ret = batch.dm->CheckAsyncLinkCheckQueue(turn.answer);
    m_vecRateCtrs[kRateDDBCheck]->Stop(0);
    m_State.fetch_and(~kStateLinkCheck);
    if (batch.ret == 0) {
        // No answer waiting: read on, unless every submitted link was answered and the
        // metadata file or the offsets gave out.
        if (batch.answered < batch.submitted || !(batch.hardEof || batch.noMoreOff)) return true;
        // After the end of the file with 5 links submitted and 3 answered, the turns go on; at 5
        // of 5 the batch ends here.
        batch.quit = kQuitAllAnswered;
        return false;
    }
    if (batch.ret == 1) {
        ++batch.answered;
        turn.link = &turn.answer->LinkNBO;
        turn.toQueue = true;
        // A link whose answer has uExists set still gets an entry, so the restore meets it in its
        // place, but no block is read for it. The others are counted as expected in QueueLink.
        if (turn.answer->uExists != 0) {
            turn.status = kLinkNotExpected;
            ++m_ullLinksUnExp;
        } else {
            turn.toRead = true;
        }
        return false;
    }
    Log(1, "%s: Getting out as CheckAsyncLinkCheckQueue has failed. Ret = %d", tag, batch.ret);
    turn.status = kLinkFailed;
    batch.quit = kQuitLinkCheckFailed;
    turn.toQueue = true;
    return false;
}

// Reads one link and sorts the outcome: a link, the end of the file, a move to another offset, or
// a failure.
void CLookAheadLinkReader::ReadNextLink(SLinkBatch& batch) {
    static char const tag[] = "ReadAheadLinks";
    if (batch.links == 0) {
        // A used-up budget ends a plain batch at once. A readless batch first flushes the check
        // queue and stays until each submitted link has its answer.
        if (!batch.readless || batch.answered >= batch.submitted)
            batch.noFurther = true;
        else
            batch.flush = kFlushBatchFull;
        return;
    }
    m_State.fetch_or(kStateGetNextLink);
    m_vecRateCtrs[kRateGetLink]->Start();
    batch.ret = m_pLinkReader->GetNextLink(batch.turn.link);
    m_vecRateCtrs[kRateGetLink]->Stop(0);
    m_State.fetch_and(~kStateGetNextLink);
    switch (batch.ret) {
    case 0:
        TakeLink(batch);
        return;
    case 1:
        // In readless mode the end of the file doesn't end the batch, because answers to links
        // already submitted may still be due.
        batch.hardEof = true;
        Log(1, "%s: Reached MD EOF. ChunkMD#=%llu, LinksRd=%llu", tag, Ull(m_vecRateCtrs[kRateMdOpen]->Samples()),
            Ull(m_ullLinksTotal));
        if (batch.readless)
            batch.flush = kFlushMdEof;
        else
            batch.quit = kQuitMdEof;
        return;
    case 2:
        FollowNextOffset(batch);
        return;
    default:
        Log(1, "%s: Cannot read tagHdr from metadata file [%s], iRet=%d", tag, m_strMdFileName.c_str(), batch.ret);
        batch.quit = kQuitLinkReaderFailed;
        return;
    }
}

// The budget is charged when a link is read, not when it is queued. In plain mode both happen in
// one turn; in readless mode the link is only submitted, and its entry is made in the later turn
// that takes its answer.
void CLookAheadLinkReader::TakeLink(SLinkBatch& batch) {
    auto& turn = batch.turn;
    --batch.links;
    ++batch.read;
    if (!batch.readless) {
        turn.toRead = true;
        turn.toQueue = true;
        return;
    }
    if (batch.dm->SubmitLinkForChecking(m_pLinkReader->GetTagHdr(), turn.link) == 0) {
        ++batch.submitted;
        return;
    }
    // The failed submission becomes an entry that carries the data mover's error, so the restore
    // learns of it from the link itself.
    turn.status = kLinkFailed;
    turn.mmError = batch.dm->getErrorCode();
    turn.toQueue = true;
    batch.quit = kQuitSubmitFailed;
}

// Called when GetNextLink answers 2. Moves the link reader to the next queued offset if there is
// one, it lies in this chunk and, for a live browse, it isn't cached. Otherwise the batch ends, in
// readless mode after the answers still due.
void CLookAheadLinkReader::FollowNextOffset(SLinkBatch& batch) {
    static char const tag[] = "ReadAheadLinks";
    LA_ASSERT(m_pOffsetQ != NULL);
    LA_ASSERT(m_pOffsetQ->InUse() == true);
    DataMoverSingleInstancer* dm = batch.dm;
    unsigned long offset = 0;
    bool follow = false;
    if (m_pOffsetQ) {
        // The head of the queue is the offset already used, so it is dropped before the peek. The
        // flag is set again only after a successful seek; until then a second call looks at the
        // same offset and skips none.
        if (batch.advanceBeforePeek) {
            m_pOffsetQ->AdvanceNextOffset();
            batch.advanceBeforePeek = false;
        }
        batch.hasOffs = m_pOffsetQ->PeekNextOffset(&offset);
        if (batch.hasOffs) batch.offInChunk = m_ullStartOffset <= offset && offset < m_ullEndOffset;
        follow = batch.hasOffs && batch.offInChunk;
    }
    if (follow && dm && dm->m_iRestoreType == kRestoreTypeLiveBrowse) {
        if (CLiveBrowseCache* cache = CLiveBrowseCache::GetInstance()) {
            bool cached = false;
            CYjError const err = cache->IsExtentInCache(static_cast<uint64_t>(dm->m_iCurReadAfId), offset,
                                                        dm->GetArdmeshNumber(), dm->m_chunkInfo.getCopyId(), &cached);
            // An error from the cache counts as not cached, so the offset is then read in the
            // normal way.
            if (!err.IsError() && cached) follow = false;
        }
    }
    if (follow) {
        m_SimpleCtrs[kCtrInternalOffsets]->Increment();
        // Only the stream offset is known here, so the metadata-file offset is passed as unset.
        // The place reached is read back from the link reader afterwards, and the next
        // StartReadAhead compares its own offset with it.
        batch.ret = m_pLinkReader->Seek(SOffset(SOffset::kUnset, offset, offset));
        if (batch.ret == 0) {
            m_Offset = m_pLinkReader->GetOffset();
            batch.advanceBeforePeek = true;
        } else {
            Log(1, "%s: Cannot seek to offset [%lld], metadata file [%s], error=%d", tag,
                static_cast<long long>(offset), m_strMdFileName.c_str(), batch.ret);
            batch.quit = kQuitSeekFailed;
        }
        return;
    }
    if (batch.readless) {
        batch.noMoreOff = true;
        batch.flush = kFlushNoOffset;
    } else {
        batch.quit = kQuitNoOffset;
    }
    if (!batch.hasOffs) m_SimpleCtrs[kCtrOffsetQueueEmpty]->Increment();
    if (!batch.offInChunk) {
        Log(1, "%s: Offset [%llu] out of chunk. Start [%llu], End [%llu]", tag, Ull(offset), Ull(m_ullStartOffset),
            Ull(m_ullEndOffset));
        m_SimpleCtrs[kCtrOffsetOutOfRange]->Increment();
    }
    // Nothing is left to follow, so the time until the next read command counts as waiting for an
    // offset; ReadAhead stops the counter when that command comes.
    m_vecRateCtrs[kRateOffsetWait]->Start();
}

// Flushes the check queue once per batch, when a step has given a reason. If the mark fails, the
// batch ends instead of waiting for answers.
void CLookAheadLinkReader::MarkLinkCheckFlush(SLinkBatch& batch) {
    static char const tag[] = "ReadAheadLinks";
    if (batch.flush == kFlushNone || batch.flushMarked) return;
    batch.flushMarked = true;
    Log(2, "%s: Marking Async Link Check Queue For Flush [%d]", tag, batch.flush);
    if (batch.dm && batch.dm->MarkAsyncLinkCheckQueueForFlush())
        m_SimpleCtrs[kCtrDDBWait]->Increment();
    else
        batch.quit = kQuitFlushFailed;
}

// Turns the link of this turn into a pool entry and appends it to the temporary queue. False means
// only that no free entry was to be had.
bool CLookAheadLinkReader::QueueLink(mapChunkBlks& blocks, SLinkBatch& batch) {
    auto const& turn = batch.turn;
    LookAheadLink* entry = GetFreeLink();
    if (!entry) {
        batch.quit = kQuitNoFreeLink;
        return false;
    }
    if (turn.answer) entry->LinkCheckMsg = *turn.answer;
    // Entries are reused, so block, status and error are written each time; values from an earlier
    // link would otherwise show through.
    entry->pSfileBlock = nullptr;
    entry->nError = turn.status;
    entry->nMMError = turn.mmError;
    if (turn.toRead) {
        // The conversion works on a copy, which leaves the link reader's or the answer's own data
        // in its stored byte order.
        SILinkHdr copy;
        std::memcpy(&copy, turn.link, sizeof copy);
        ConvertByteOrder(&copy);
        ++m_ullLinksExp;
        if (!CSfileMultiBlkRdr::IsValidLink(copy.Primary)) {
            // A link no writer can have stored: the restore meets it as a failed
            // entry, and nothing behind it is trusted.
            entry->nError = kLinkFailed;
            entry->nMMError = static_cast<int32_t>(MMErr::kCorruptData);
            batch.quit = kQuitBadLink;
        } else {
            batch.ret = AddLinkInfoToSfileMap(blocks, &copy, entry->pSfileBlock);
        }
    }
    // Log lines of the restore thread read the queue sizes under the monitor.
    ZqMonitorLock lock(&m_Monitor);
    m_TempQ.push_back(entry);
    return true;
}

// Closes the batch. An entry marked as last and one batch taken from the allowance go together:
// with 16 allowed, a batch that queued links leaves 15, while one that queued none marks nothing
// and leaves 16.
void CLookAheadLinkReader::EndLinkBatch(SLinkBatch const& batch) {
    static char const tag[] = "ReadAheadLinks";
    if (batch.read > 0) m_ullLinksTotal += static_cast<uint64_t>(batch.read);
    if (!m_TempQ.empty()) {
        m_TempQ.back()->bLastInBatch = true;
        ZqMonitorLock lock(&m_Monitor);
        --m_nAllowedBatchCount;
    }
    Log(2,
        "%s: Exiting ReadAheadLinks loop. LinksRead:%llu/%llu/%llu, Curr=%d; QuitReason=%d, Batches=%d, Stop=%d, "
        "HardEof=%d, HasOffs=%d, NoMoreOff=%d, OffInChnk=%d, iRet=%d",
        tag, Ull(m_ullLinksExp), Ull(m_ullLinksUnExp), Ull(m_ullLinksTotal), batch.read, batch.quit,
        m_nAllowedBatchCount.load(), m_bStopReadAheadLoop ? 1 : 0, batch.hardEof, batch.hasOffs, batch.noMoreOff,
        batch.offInChunk, batch.ret);
}

// Files the block of a link under its chunk and SFile, so that the reads of a batch can be
// grouped. A failed SFile lookup is logged but the result stays 0: a nonzero one would end the
// whole pass in ReadAheadChunk because of one SFile.
int CLookAheadLinkReader::AddLinkInfoToSfileMap(mapChunkBlks& blocks, SILinkHdr* link, SSfileBlock*& block) {
    static char const tag[] = "AddLinkInfoToSfileMap";
    CPrimaryRecord const& primary = link->Primary;
    // The SFile number is the upper half of the 64-bit value: 0x0000000500000010 gives SFile 5.
    int const nSfileNum = static_cast<int>(primary.objMetaOffset >> 32);
    LA_ASSERT(nSfileNum > 0);
    bool found = false;
    block = nullptr;
    auto& sfiles = blocks[primary.chunkId];
    auto it = sfiles.find(nSfileNum);
    SFileInfo* info = nullptr;
    if (it != sfiles.end()) {
        info = &it->second;
        SFileInfo* pSfileInfo = info;
        LA_ASSERT(pSfileInfo->m_pCachedInfo);
        // Another link of this batch has already looked up the SFile, so its cached information is
        // used again and only the block is added.
        block = m_pSfileMultiBlkRdr->AddBlockInCache(info->m_pCachedInfo, link, found);
    } else {
        info = &sfiles[nSfileNum];
        int const rc = m_pSfileMultiBlkRdr->GetSfileHandleInfo(link, info->m_pCachedInfo, block, found);
        if (rc != 0)
            Log(1, "%s: GetSfileHandleInfo failed for Sfile %u, Chunk [%u, %u, %llu], iRet = %d", tag,
                static_cast<unsigned>(nSfileNum), primary.mountPathId, primary.volumeId, Ull(primary.chunkId), rc);
    }
    // A block already in the cache is only counted. A new one is put on the list of required
    // blocks, provided the SFile's cached information carries no error.
    if (found) {
        ++m_ullLinksCacheHit;
    } else if (block && info->m_pCachedInfo && info->m_pCachedInfo->m_iError == 0 &&
               info->m_pCachedInfo->m_iMMError == 0) {
        info->AddRequiredBlock(block);
        m_pSfileMultiBlkRdr->StartReadCompactionMap(*info);
    }
    return 0;
}
