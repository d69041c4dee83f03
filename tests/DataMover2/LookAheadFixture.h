// The look-ahead reader's test fixture: a mover over a dedup chunk the store wrote, the reader
// with its queues opened up, and a consumer that plays the restore (mismatches and restarts
// included) against the links the chunk holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "hostkit/DedupChunkWriter.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/LiveBrowseCache.h"
#include "tests/DataMover2/SfileMultiBlkRdrFixture.h"
#include "tests/support/SlotBlockBytes.h"
#include "tests/support/TestWatchdog.h"

namespace zqtest::lookahead {

using SOffset = CLookAheadLinkReader::SOffset;

class LaMover : public TestMover {
public:
    explicit LaMover(_JobContext const& ctx, bool cloud = false) : TestMover(cloud, ctx) {}
    using DataMoverSingleInstancer::m_chunkInfo;
    using DataMoverSingleInstancer::m_iCurReadAfId;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_iRestoreType;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
    using DataMoverSingleInstancer::m_pOffsetQueue;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverBaseTapeCat::GetArdmeshNumber;
    using DataMoverBaseTapeCat::m_MediaObject;
};

class TestLa : public CLookAheadLinkReader {
public:
    using CLookAheadLinkReader::CLookAheadLinkReader;
    using CLookAheadLinkReader::m_BusyQ;
    using CLookAheadLinkReader::m_FreeQ;
    using CLookAheadLinkReader::m_Monitor;
    using CLookAheadLinkReader::m_nAllowedBatchCount;
    using CLookAheadLinkReader::m_nWaitLogIntervalMs;
    using CLookAheadLinkReader::m_SimpleCtrs;
    using CLookAheadLinkReader::m_TempQ;
    using CLookAheadLinkReader::m_uLinksPerBatch;
    using CLookAheadLinkReader::m_uMaxLinks;
    using CLookAheadLinkReader::m_vecLinks;
    using CLookAheadLinkReader::m_vecRateCtrs;

    // Entries on the three queues, under the monitor.
    size_t Queued() {
        ZqMonitorLock lock(&m_Monitor);
        return m_FreeQ.size() + m_TempQ.size() + m_BusyQ.size();
    }
};

inline CPrimaryRecord HostPrimary(zqtest::DedupLink const& link) {
    SILinkHdr l = link.record.Link;
    ConvertByteOrder(&l);
    return l.Primary;
}

// The block read inline through the record's CSIFile, as the restore does without slots.
inline std::vector<char> FromSIFile(SSfileBlock const* b, CPrimaryRecord const& p) {
    CSIFile& f = b->GetSIFile();
    std::vector<char> out(b->m_uBlockLen);
    if (f.OpenDataFileAndSeek(p.objectNumber, static_cast<uint32_t>(p.objMetaOffset >> 32),
                              static_cast<uint32_t>(p.objMetaOffset), 0) != 0)
        return {};
    if (f.ReadMetaData(out.data(), static_cast<unsigned>(out.size())) != out.size()) return {};
    return out;
}

}  // namespace zqtest::lookahead

using namespace zqtest::lookahead;
using zqtest::Watchdog;

class LookAheadLinkReaderTest : public SfileRdrTest {
protected:
    void TearDown() override {
        la.reset();
        mover.reset();
        store.reset();
        zqcontrol::Recorder::Clear();
        SfileRdrTest::TearDown();
    }

    // Writes the chunk, opens it for reading in a store the mover reads through, and gives
    // the mover the archive file and the reservation of its mount path.
    void SetUpChunk(zqtest::DedupChunkLayout layout, bool cloud = false, uint32_t attributes = 0) {
        layout.chunkId = 20;
        layout.mountPathId = 5;
        layout.volumeId = 7;
        {
            auto w = Store();
            ASSERT_EQ(zqtest::WriteDedupChunk(*w, layout, chunk), "");
        }
        store = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(layout.chunkId);
        ASSERT_EQ(store->Open(&id, 0), 0) << store->ErrorText();
        archiveFileId = layout.archiveFileId;
        NewMover(cloud, attributes);
    }

    // A new mover (and reader) over the chunk. A cloud mover sees the mount path as cloud
    // storage, so its SFiles go to the overlapped manager; the mount path's attribute bits
    // decide whether their compaction maps are read.
    void NewMover(bool cloud = false, uint32_t attributes = 0) {
        la.reset();
        mover = std::make_unique<LaMover>(ctx, cloud);
        mover->AddMountPath(DiskMountPath(attributes));
        auto r = reservation.Reservation();
        r.mountPathId = 5;
        if (cloud) {
            // A cloud mover's slots are twice the medium's size: 128 KB.
            r.hasMediaInfo = true;
            r.mediaInfo.m_nSizeKB = 64;
        }
        reservation.SetReservation(r);
        mover->SetReservation(&reservation);
        mover->m_pSIFS = store.get();
        CDMArchFileInfo af;
        af.m_archFileId = static_cast<int>(archiveFileId);
        af.m_physicalStartOffset = static_cast<int64_t>(chunk.links.front().at.AfOffset);
        af.m_physicalSizeInChunk = static_cast<int64_t>(chunk.endAfOffset - chunk.links.front().at.AfOffset);
        ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(af));
        mover->m_iCurReadAfId = static_cast<int>(archiveFileId);
        la = std::make_unique<TestLa>(mover.get());
    }

    struct Got {
        size_t link;
        int32_t status;
        bool bytesMatch;
        // The read error the restore reports for the link: a failed entry's status and
        // media-manager number, or the codes of its block's SFile record.
        int32_t error = 0;
        int32_t mmError = 0;
        // The block's bytes could not be had whole (a read error or a short read).
        bool readFailed = false;
    };

    // The primary record id of a prepared entry as the restore compares it: a checked
    // link's from the answer it carries, a read one's from its block.
    static uint64_t EntryId(LookAheadLink const* l) {
        if (l->nError == CLookAheadLinkReader::kLinkNotExpected) return zqbe::FromBE(l->LinkCheckMsg.LinkNBO.Primary.id);
        return l->pSfileBlock ? l->pSfileBlock->m_ullPrimaryId : ~0ull;
    }

    // Plays the restore: needs the links of `order` one after the other; a start at the
    // needed link's tag when not started, a stop (7) and restart when GetLink gives
    // nothing, and on a prepared link (status 0 or 13) that is not the needed one a stop
    // (1), a drain up to the needed one and a resume (or a restart when the drain runs
    // dry). Any other status is a read error of the needed link, as are the codes of the
    // block's SFile record and a block its slots cannot give whole.
    std::vector<Got> Consume(std::vector<size_t> const& order, bool inlineRead, int* mismatches = nullptr) {
        std::vector<Got> got;
        LookAheadLink* held = nullptr;
        for (size_t need : order) {
            CPrimaryRecord const want = HostPrimary(chunk.links[need]);
            if (held) la->ReleaseLink(held);
            for (int attempt = 0;; ++attempt) {
                if (attempt > 4) {
                    ADD_FAILURE() << "link " << need << " never came";
                    return got;
                }
                bool started = false;
                if (!la->IsStarted()) {
                    SOffset const& at = chunk.links[need].at;
                    int const rc = la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset));
                    if (rc != 0) {
                        ADD_FAILURE() << "StartReadAhead " << rc;
                        return got;
                    }
                    started = true;
                }
                held = la->GetLink();
                if (!held) {
                    EXPECT_FALSE(started) << "nothing right after a start";
                    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
                    continue;
                }
                bool const inSequence =
                    held->nError == CLookAheadLinkReader::kLinkOk || held->nError == CLookAheadLinkReader::kLinkNotExpected;
                if (inSequence && EntryId(held) != want.id) {
                    if (mismatches) ++*mismatches;
                    la->StopReadAhead(CLookAheadLinkReader::kStopMismatch);
                    while (held && EntryId(held) != want.id) {
                        la->ReleaseLink(held);
                        held = la->GetLink();
                    }
                    if (!held) continue;
                    EXPECT_EQ(la->ResumeReadAhead(), 0);
                }
                break;
            }
            Got g{need, held->nError, false};
            if (held->nError != CLookAheadLinkReader::kLinkOk) {
                if (held->nError != CLookAheadLinkReader::kLinkNotExpected) {
                    g.error = held->nError;
                    g.mmError = held->nMMError;
                }
            } else if (SSfileBlock const* b = held->pSfileBlock) {
                SFileInfoCached const* r = b->GetSFileInfo();
                if (r->m_iError != 0 || r->m_iMMError != 0) {
                    g.error = r->m_iError;
                    g.mmError = r->m_iMMError;
                } else {
                    std::vector<char> bytes;
                    g.readFailed = inlineRead ? (bytes = FromSIFile(b, want)).empty()
                                              : !zqtest::TryBlockFromSlots<char>(b, bytes);
                    g.bytesMatch = !g.readFailed && bytes == chunk.links[need].block;
                }
            }
            got.push_back(g);
        }
        if (held) la->ReleaseLink(held);
        return got;
    }

    // Readless mode: the mover checks each link with the database through a queue of
    // `messages` requests, `slots` of them outstanding at once.
    void UseReadless(unsigned messages = 5, unsigned slots = 4) {
        mover->m_bReadlessMode = true;
        mover->m_pLinkCheckQ = std::make_unique<CAsyncMsgQueue<CAsyncLinkCheckMsg>>();
        ASSERT_EQ(mover->m_pLinkCheckQ->Initialize(messages, 0, slots), 0);
    }

    // free + temp + busy = pool size once no entry is held and no pass runs.
    void ExpectPoolWhole() {
        EXPECT_EQ(la->Queued(), la->m_vecLinks.size());
        std::set<LookAheadLink*> seen(la->m_FreeQ.begin(), la->m_FreeQ.end());
        EXPECT_EQ(seen.size(), la->m_FreeQ.size()) << "an entry is queued twice";
    }

    zqtest::DedupChunk chunk;
    uint32_t archiveFileId = 0;
    std::unique_ptr<TestStore> store;
    std::unique_ptr<LaMover> mover;
    std::unique_ptr<TestLa> la;
};
