#pragma once
// A multi-block reader with its inner state in view, the dedup mover it reads mount paths
// through, links as the look-ahead reader hands them over, and SFiles the store wrote.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/ZQlog.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

class TestMover : public DataMoverSingleInstancer {
public:
    explicit TestMover(bool cloud, _JobContext const& ctx) : DataMoverSingleInstancer(true, cloud) {
        m_jobContext = ctx;
        m_iMediaAMId = kAMId;
        m_cargohostClientName = "client01";
        m_iWebDeviceType = cloud ? kWebDeviceType : 0;
        // Owned: the mover's destructor deletes its media object.
        m_MediaObject = m_pStore = new SingleInstancer_FS(&m_jobContext);
    }
    // As the registry look-up leaves it: a data-server path parsed when it parses.
    void AddMountPath(SMountInfo info) {
        info.iAMId = kAMId;
        if (media_fsTapeCat::IsDataServerMountPath(info.sMountPath))
            media_fsTapeCat::ParseDataServerMountPath(info.sMountPath, info.DataServer);
        m_pStore->AddMPInfoToList(info);
    }
    void SetReservation(ZQMMreserveMount* r) { m_zqmmReserveMount = r; }
    void DropMediaObject() {
        delete m_MediaObject;
        m_MediaObject = m_pStore = nullptr;
    }
    int ErrorCode() { return getErrorCode(); }
    ~TestMover() override { m_zqmmReserveMount = nullptr; }

    static constexpr int kAMId = 2;
    static constexpr int kWebDeviceType = 9;

private:
    SingleInstancer_FS* m_pStore = nullptr;
};

class TestReader : public CSfileMultiBlkRdr {
public:
    using CSfileMultiBlkRdr::m_lstDelayedClose;
    using CSfileMultiBlkRdr::m_lstSfileInfo;
    using CSfileMultiBlkRdr::m_nDelayedCloseCount;
    using CSfileMultiBlkRdr::m_nPurgeLimit;
    using CSfileMultiBlkRdr::m_nSlotSize;
    using CSfileMultiBlkRdr::m_pAsyncIoMgr;
    using CSfileMultiBlkRdr::m_pSimNonOvlIoMgr;
    using CSfileMultiBlkRdr::m_pSimOvlIoMgr;
    using CSfileMultiBlkRdr::m_uAIoMode;
    using CSfileMultiBlkRdr::m_uCompactMapReadSize;
    using CSfileMultiBlkRdr::m_uHits;
    using CSfileMultiBlkRdr::m_uInlineOpens;
    using CSfileMultiBlkRdr::m_uNonOvlOpens;
    using CSfileMultiBlkRdr::m_ullGlusterThreadLimit;
    using CSfileMultiBlkRdr::m_ullNonOvlThreadLimit;
    using CSfileMultiBlkRdr::m_ullOvlThreadLimit;
    using CSfileMultiBlkRdr::m_mMPAttr;

    // The open retry count is read once per process; each test starts unread.
    static void ForgetOpenRetryCount() {
        bRegReadOnce = false;
        nRetryMax = kDefaultOpenRetryCount;
    }
    ~TestReader() { DeInit(); }
};

// A host-order link to a block of an SFile of chunk 20 on volume 7, mount path 5.
inline CPrimaryRecord Link(uint32_t sfile, uint32_t offset, uint64_t size = 1000, uint32_t tags = 3,
                           uint64_t chunk = 20) {
    CPrimaryRecord p;
    p.flags = 0x40;
    p.mountPathId = 5;
    p.volumeId = 7;
    p.chunkId = chunk;
    p.objMetaOffset = (uint64_t{sfile} << 32) | offset;
    p.size = size;
    p.tagHeaderCount = tags;
    p.id = 1000000 + offset;
    return p;
}

// The reader's log lines (the program log in the test's own working folder).
class SfileRdrTest : public DedupStoreTest {
protected:
    void SetUp() override {
        DedupStoreTest::SetUp();
        TestReader::ForgetOpenRetryCount();
    }
    void TearDown() override {
        DedupStoreTest::TearDown();
    }
    static std::vector<std::string> LogLines() {
        std::ifstream in(zqlog::kDefaultLogName);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static size_t LogCount(std::string const& text) {
        size_t n = 0;
        for (auto const& l : LogLines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // A cloud mover takes its slot size from the reservation: 64 KB of media give 128 KB.
    std::unique_ptr<TestMover> Mover(bool cloud = false) {
        auto mover = std::make_unique<TestMover>(cloud, ctx);
        if (cloud) {
            auto res = reservation.Reservation();
            res.hasMediaInfo = true;
            res.mediaInfo.m_nSizeKB = 64;
            reservation.SetReservation(res);
            mover->SetReservation(&reservation);
        }
        return mover;
    }

    // The disk mount path of volume 7 as mount path 5 in the mover's cache.
    SMountInfo DiskMountPath(uint32_t attributes = 0) const {
        SMountInfo mp;
        mp.iMountPathId = 5;
        mp.sMountPath = mountPath;
        mp.sUserName = "backup";
        mp.sPassword = kPassword;
        mp.hLogonToken = 0;
        mp.iAttributes = static_cast<int32_t>(attributes);
        return mp;
    }

    // SFiles 1 to `count` of a chunk, written by the store, one block each.
    void WriteChunk(int64_t chunk, int count) {
        SetRegNumber("MaxSFileContainerItems", 1);
        auto w = Store();
        ASSERT_EQ(Create(*w, ChunkId(chunk)), 0);
        for (int i = 0; i < count; ++i) {
            Slot const slot = PutBlock(*w, static_cast<uint64_t>(i + 1), Pattern(3000, i), nullptr);
            ASSERT_EQ(slot.sfile, static_cast<unsigned>(i + 1));
            if (i == 0) m_Block = slot;
        }
        ASSERT_EQ(Checkpoint(*w), 0);
        ASSERT_EQ(w->Close(), 0);
    }

    Slot m_Block;  // the first block written
};
