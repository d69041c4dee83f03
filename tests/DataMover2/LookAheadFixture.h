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
#include "MediaFileSystem/SfileMultiBlkRdr.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/LiveBrowseCache.h"
#include "tests/MediaFileSystem/SfileMultiBlkRdrFixture.h"
#include "tests/support/DedupChunkWriter.h"
#include "tests/support/SlotBlockBytes.h"
#include "tests/support/TestWatchdog.h"

namespace zqtest::lookahead {

using SOffset = CLookAheadLinkReader::SOffset;

class LaMover : public TestMover {
public:
    explicit LaMover(_JobContext const& ctx) : TestMover(false, ctx) {}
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
    void SetUpChunk(zqtest::DedupChunkLayout layout) {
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
        mover = std::make_unique<LaMover>(ctx);
        mover->AddMountPath(DiskMountPath());
        auto r = reservation.Reservation();
        r.mountPathId = 5;
        reservation.SetReservation(r);
        mover->SetReservation(&reservation);
        mover->m_pSIFS = store.get();
        CDMArchFileInfo af;
        af.m_archFileId = static_cast<int>(layout.archiveFileId);
        af.m_physicalStartOffset = static_cast<int64_t>(chunk.links.front().at.AfOffset);
        af.m_physicalSizeInChunk = static_cast<int64_t>(chunk.endAfOffset - chunk.links.front().at.AfOffset);
        ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(af));
        mover->m_iCurReadAfId = static_cast<int>(layout.archiveFileId);
        la = std::make_unique<TestLa>(mover.get());
    }

    struct Got {
        size_t link;
        int32_t status;
        bool bytesMatch;
    };

    // Plays the restore: needs the links of `order` one after the other; a start at the
    // needed link's tag when not started, a stop (7) and restart when GetLink gives
    // nothing, and on a prepared link that is not the needed one a stop (1), a drain up to
    // the needed one and a resume (or a restart when the drain runs dry).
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
                auto id = [](LookAheadLink* l) { return l->pSfileBlock ? l->pSfileBlock->m_ullPrimaryId : ~0ull; };
                if (id(held) != want.id) {
                    if (mismatches) ++*mismatches;
                    la->StopReadAhead(CLookAheadLinkReader::kStopMismatch);
                    while (held && id(held) != want.id) {
                        la->ReleaseLink(held);
                        held = la->GetLink();
                    }
                    if (!held) continue;
                    EXPECT_EQ(la->ResumeReadAhead(), 0);
                }
                break;
            }
            bool match = false;
            if (held->pSfileBlock) {
                SFileInfoCached const* r = held->pSfileBlock->GetSFileInfo();
                EXPECT_EQ(r->m_iError, 0) << "link " << need;
                std::vector<char> const bytes =
                    inlineRead ? FromSIFile(held->pSfileBlock, want) : zqtest::BlockFromSlots<char>(held->pSfileBlock);
                match = bytes == chunk.links[need].block;
            }
            got.push_back({need, held->nError, match});
        }
        if (held) la->ReleaseLink(held);
        return got;
    }

    // free + temp + busy = pool size once no entry is held and no pass runs.
    void ExpectPoolWhole() {
        EXPECT_EQ(la->Queued(), la->m_vecLinks.size());
        std::set<LookAheadLink*> seen(la->m_FreeQ.begin(), la->m_FreeQ.end());
        EXPECT_EQ(seen.size(), la->m_FreeQ.size()) << "an entry is queued twice";
    }

    zqtest::DedupChunk chunk;
    std::unique_ptr<TestStore> store;
    std::unique_ptr<LaMover> mover;
    std::unique_ptr<TestLa> la;
};
