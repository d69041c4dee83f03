// Batch planning of the SFile multi-block reader: runs, slot windows of both simulated
// managers, blocks straddling windows, compaction maps read through a slot (loaded, too
// large, a dropped range, a cloud path without the map bit), inline records, and the
// failures of map reads, slot assignment and submission.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "hostkit/TestCompactor.h"
#include "platform/base/ZqAssert.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBRecords.h"
#include "tests/DataMover2/SfileMultiBlkRdrFixture.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/MediaFileSystem/SFileTestFiles.h"
#include "tests/support/SlotBlockBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

constexpr uint32_t KB = 1024;
constexpr uint32_t S = 128 * KB;  // the default slot size
constexpr uint32_t kMountPath = 7;
constexpr uint32_t kPlanVolume = 3;
constexpr uint64_t kPlanChunk = 900;
constexpr uint32_t kFrame = 192;  // start and end tag around every stored block

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // closed [first, last]

// The reader with what run planning leaves behind in view.
class PlanRdr : public CSfileMultiBlkRdr {
public:
    using CSfileMultiBlkRdr::m_lstDelayedClose;
    using CSfileMultiBlkRdr::m_lstSfileInfo;
    using CSfileMultiBlkRdr::m_mMPAttr;
    using CSfileMultiBlkRdr::m_mMPBlks;
    using CSfileMultiBlkRdr::m_nSlotSize;
    using CSfileMultiBlkRdr::m_uCompactMapReadSize;
    using CSfileMultiBlkRdr::m_ullAsyncReads;
    using CSfileMultiBlkRdr::m_ullBlksRead;
    using CSfileMultiBlkRdr::m_ullRandomLen;
    using CSfileMultiBlkRdr::m_ullRunLen;
    using CSfileMultiBlkRdr::m_ullRuns;
    using CSfileMultiBlkRdr::m_uOvlSlots;
};

// The platform's managers with their pool in view and a slot allocation or a submission
// that can be made to fail.
template <class Base>
class PlanMgr : public Base {
public:
    uint32_t Busy() const { return this->m_uBusySlots; }
    IoSlot* AllocateSlot(uint32_t mountPathId) override {
        if (++m_nAllocs == failAlloc) return nullptr;
        return Base::AllocateSlot(mountPathId);
    }
    int SubmitRead(IoSlot* slot, uint32_t readSize, bool scaleOut, CAsyncIoManager2::_SChunkInfo* info) override {
        if (++m_nSubmits == failSubmit) return -1;
        return Base::SubmitRead(slot, readSize, scaleOut, info);
    }
    using Base::SubmitRead;

    int failAlloc = 0;   // 1-based allocation that finds no slot
    int failSubmit = 0;  // 1-based single-slot submission that is refused

private:
    int m_nAllocs = 0;
    int m_nSubmits = 0;
};
using OvlMgr = PlanMgr<CSimulatedIoOvlMgr>;
using NonOvlMgr = PlanMgr<CSimulatedIoNonOvlMgr>;

// A cloud mover names its device type, as its reservation gives it.
class PlanMover : public DataMoverSingleInstancer {
public:
    explicit PlanMover(bool cloud) : DataMoverSingleInstancer(true, cloud) {
        if (cloud) m_iWebDeviceType = 9;
    }
};

enum class ReadMode { Inline, Ovl, NonOvl };

char const* Name(ReadMode m) { return m == ReadMode::Inline ? "inline" : m == ReadMode::Ovl ? "overlapped" : "non-overlapped"; }

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

class SfileMultiBlkRdrPlanTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        MarkLog();
        SetReg(CSfileMultiBlkRdr::kRegOvlThreadLimit, 2);
        SetReg(CSfileMultiBlkRdr::kRegNonOvlThreadLimit, 2);
    }

    void TearDown() override {
        if (m_bStarted) m_Rdr.DeInit();
        m_Ovl.DeInitializeMgr();
        m_NonOvl.DeInitializeMgr();
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), m_nAsserts);
        ZqTestEnv::TearDown();
    }

    static void SetReg(char const* name, unsigned long value) {
        ASSERT_NE(ZQPlatformInfo().setNumber(ZqRegNames::kCargohost, name, value), 0);
    }
    static unsigned long Reg(char const* name) {
        unsigned long v = 0;
        return ZQPlatformInfo().getNumber(ZqRegNames::kCargohost, name, &v) != 0 ? v : 0;
    }

    // Reader and managers with the registry's sizes; a cloud data mover when asked.
    void Start(bool cloud = false) {
        m_Mover = std::make_unique<PlanMover>(cloud);
        ASSERT_EQ(m_Rdr.Init(nullptr, m_Mover.get()), 0);
        m_bStarted = true;
        uint32_t const slot = static_cast<uint32_t>(m_Rdr.m_nSlotSize);
        ASSERT_EQ(m_Ovl.InitializeMgr(&m_Rdr, nullptr, slot, 2), 0);
        ASSERT_EQ(m_NonOvl.InitializeMgr(&m_Rdr, nullptr, slot, 2, 2), 0);
    }

    // A v1 SFile of `size` random bytes after its header: its own bytes are the stored
    // blocks at their logical offsets.
    std::string WriteSFile(int number, size_t size) {
        std::vector<uint8_t> bytes = sftest::SFileHeader(1);
        std::vector<uint8_t> const data = RandomBytes(size - bytes.size(), static_cast<unsigned>(number));
        bytes.insert(bytes.end(), data.begin(), data.end());
        std::string const path = PathIn("SFILE_" + std::to_string(number));
        idxtest::WriteFile(path, bytes);
        m_Logical[path] = std::move(bytes);
        return path;
    }

    // A record as the opening leaves it for an SFile of a local mount path (or a cloud one).
    SFileInfoCached* Record(int number, std::string const& path, ReadMode mode, int fsType = 0) {
        auto* r = new SFileInfoCached(nullptr);
        r->m_uMountPathId = kMountPath;
        r->m_uVolumeId = kPlanVolume;
        r->m_ullChunkId = kPlanChunk;
        r->m_nSfileNum = number;
        r->m_strPath = path;
        r->m_FSInitParams.iType = fsType;
        r->m_FSInitParams.iMountPathID = static_cast<int>(kMountPath);
        r->m_bUseAIO = mode != ReadMode::Inline;
        if (mode == ReadMode::Ovl) {
            r->m_pIoMgr = &m_Ovl;
            m_Ovl.SetFSInitParams(r->m_FSInitParams);
        } else if (mode == ReadMode::NonOvl) {
            r->m_pIoMgr = &m_NonOvl;
            EXPECT_FALSE(m_NonOvl.OpenForAsyncRead(path.c_str(), r->m_FSInitParams, &r->m_pFileIfc).IsError());
        }
        m_Rdr.m_lstSfileInfo.push_back(r);
        return r;
    }

    // A link of the batch to the block of `dataSize` bytes at `offset`, registered as the
    // read-ahead thread does it.
    SSfileBlock* Need(mapChunkBlks& batch, SFileInfoCached* r, uint32_t offset, uint32_t dataSize) {
        CPrimaryRecord p;
        p.mountPathId = r->m_uMountPathId;
        p.volumeId = r->m_uVolumeId;
        p.chunkId = r->m_ullChunkId;
        p.id = ++m_PrimaryId;
        p.size = dataSize;
        p.objMetaOffset = (static_cast<uint64_t>(r->m_nSfileNum) << 32) | offset;
        bool found = false;
        SFileInfo& s = batch[r->m_ullChunkId][r->m_nSfileNum];
        SSfileBlock* b = nullptr;
        if (!s.m_pCachedInfo) {
            // The first link of the SFile in the batch finds its record (back from the
            // delayed-close list when it waits there).
            SFileInfoCached* record = nullptr;
            EXPECT_EQ(m_Rdr.GetSfileHandleInfo(p, record, b, found), 0);
            EXPECT_EQ(record, r);
            s.m_pCachedInfo = r;
        } else {
            b = m_Rdr.AddBlockInCache(r, p, found);
        }
        EXPECT_NE(b, nullptr);
        m_Links.push_back(b);
        if (!found && r->m_iError == 0 && r->m_iMMError == 0) {
            s.AddRequiredBlock(b);
            m_Rdr.StartReadCompactionMap(s);
        }
        return b;
    }

    int Plan(mapChunkBlks& batch) {
        EXPECT_EQ(m_Rdr.PopulateSfileRunInfo(batch), 0);
        return m_Rdr.ReadAheadAllChunkRuns(batch);
    }

    // The links of the batch are done with; the records age as after a batch.
    void ReleaseLinks(mapChunkBlks& batch) {
        for (SSfileBlock* b : m_Links) m_Rdr.ReleaseBlock(b);
        m_Links.clear();
        m_Rdr.ProcessDelayedCloseQueue();
        batch.clear();
    }

    // Slots that cached blocks hold: all a manager may have busy between batches.
    uint32_t HeldSlots() {
        std::set<IoSlot*> held;
        for (auto const* list : {&m_Rdr.m_lstSfileInfo, &m_Rdr.m_lstDelayedClose})
            for (SFileInfoCached const* r : *list)
                for (SSfileBlock const* b : r->m_lstCachedBlks) held.insert(b->m_vecSlots.begin(), b->m_vecSlots.end());
        return static_cast<uint32_t>(held.size());
    }

    static Ranges Runs(mapChunkBlks& batch, SFileInfoCached const* r) {
        Ranges out;
        for (auto const& run : batch[r->m_ullChunkId][r->m_nSfileNum].m_Runs)
            out.emplace_back(boost::icl::first(run), boost::icl::last(run));
        return out;
    }

    static std::vector<uint64_t> SlotOffsets(SSfileBlock const* b) {
        std::vector<uint64_t> out;
        for (IoSlot const* s : b->m_vecSlots) out.push_back(s->uOffset);
        return out;
    }

    std::vector<uint8_t> Stored(std::string const& path, uint64_t logical, uint32_t length) {
        std::vector<uint8_t> const& bytes = m_Logical.at(path);
        return {bytes.begin() + static_cast<std::ptrdiff_t>(logical),
                bytes.begin() + static_cast<std::ptrdiff_t>(logical + length)};
    }

    // Later messages only count from here on.
    void MarkLog() {
        std::ifstream log("DrReader.log", std::ios::binary | std::ios::ate);
        m_LogMark = log ? static_cast<std::streamoff>(log.tellg()) : 0;
    }

    std::string ProgramLog() const {
        std::ifstream in("DrReader.log", std::ios::binary);
        in.seekg(m_LogMark);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Logged(std::string const& text) const { return ProgramLog().find(text) != std::string::npos; }
    size_t CountLogged(std::string const& text) const {
        std::string const log = ProgramLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    PlanRdr m_Rdr;
    OvlMgr m_Ovl;
    NonOvlMgr m_NonOvl;
    std::unique_ptr<PlanMover> m_Mover;
    std::map<std::string, std::vector<uint8_t>> m_Logical;
    std::vector<SSfileBlock*> m_Links;
    uint64_t m_PrimaryId = 0;
    size_t m_nAsserts = 0;  // zqassert reports a test expects
    bool m_bStarted = false;
    std::streamoff m_LogMark = 0;
};

TEST_F(SfileMultiBlkRdrPlanTest, BlocksThatTouchOrOverlapFormOneRun) {
    struct Block {
        uint32_t offset;
        uint32_t length;  // in the SFile, tags included
    };
    struct Case {
        char const* name;
        std::vector<Block> blocks;  // in the order the links come
        Ranges runs;
    };
    Case const cases[] = {
        {"touching", {{1000, 500}, {1500, 200}}, {{1000, 1699}}},
        {"one byte apart", {{1000, 500}, {1501, 200}}, {{1000, 1499}, {1501, 1700}}},
        {"overlapping", {{1000, 500}, {1200, 300}}, {{1000, 1499}}},
        {"links out of file order", {{5000, 192}, {1000, 500}, {1500, 3500}}, {{1000, 5191}}},
    };
    Start();
    std::string const path = WriteSFile(1, 8 * KB);
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // An inline record: its runs are counted and nothing is read here.
        SFileInfoCached* r = Record(++number, path, ReadMode::Inline);
        mapChunkBlks batch;
        for (Block const& b : c.blocks) Need(batch, r, b.offset, b.length - kFrame);
        uint64_t const runsBefore = m_Rdr.m_ullRuns, blocksBefore = m_Rdr.m_ullBlksRead, lenBefore = m_Rdr.m_ullRunLen;
        EXPECT_EQ(Plan(batch), 0);
        EXPECT_EQ(Runs(batch, r), c.runs);
        EXPECT_EQ(r->m_uCmpctMapState, 0u) << "no map is read for an inline record";
        uint64_t runLen = 0;
        for (auto const& [first, last] : c.runs) runLen += last - first + 1;
        EXPECT_EQ(m_Rdr.m_ullRuns - runsBefore, c.runs.size());
        EXPECT_EQ(m_Rdr.m_ullRunLen - lenBefore, runLen);
        // Every run counts all of the SFile's blocks of the batch.
        EXPECT_EQ(m_Rdr.m_ullBlksRead - blocksBefore, c.runs.size() * c.blocks.size());
        auto const& blocks = batch[kPlanChunk][number].m_lstBlks;
        EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end(), [](SSfileBlock const* a, SSfileBlock const* b) {
            return a->m_ullLogicalOffset < b->m_ullLogicalOffset;
        }));
        for (SSfileBlock const* b : blocks) EXPECT_TRUE(b->m_vecSlots.empty());
        // A block is listed once however often it is asked for.
        batch[kPlanChunk][number].AddRequiredBlock(blocks.front());
        ++m_nAsserts;
        EXPECT_EQ(blocks.size(), c.blocks.size());
        ReleaseLinks(batch);
    }
    EXPECT_EQ(m_NonOvl.Busy() + m_Ovl.Busy(), 0u);
    EXPECT_EQ(m_Rdr.m_mMPBlks[kMountPath], m_Rdr.m_ullBlksRead.load());
}

TEST_F(SfileMultiBlkRdrPlanTest, SlotWindowsFollowTheManagerAndDeliverTheBlocks) {
    struct Block {
        uint32_t offset;
        uint32_t length;
        std::vector<uint64_t> slots;  // offsets of the slots it gets
    };
    struct Case {
        char const* name;
        ReadMode mode;
        std::vector<Block> blocks;
        uint64_t submissions;  // slots submitted one by one
    };
    uint32_t const h = S / 2, q = S / 4;
    Case const cases[] = {
        // A run 0.75 S long at 1.5 S: reads from S with a delta of 0.5 S, or from the run's start.
        {"run inside a window, non-overlapped", ReadMode::NonOvl, {{S + h, h + q, {S, 2 * S}}}, 0},
        {"run inside a window, overlapped", ReadMode::Ovl, {{S + h, h + q, {S + h}}}, 1},
        // A block 100 bytes before a window boundary gets both slots; the next one, touching
        // it, the second too.
        {"straddling, non-overlapped", ReadMode::NonOvl, {{2 * S - 100, 300, {S, 2 * S}}, {2 * S + 200, 1000, {2 * S}}}, 0},
        {"straddling, overlapped", ReadMode::Ovl, {{2 * S - 100, 300, {2 * S - 100}}, {2 * S + 200, 1000, {2 * S - 100}}}, 1},
        // Two runs whose windows share bytes each get their own slots.
        {"two runs in one window, non-overlapped", ReadMode::NonOvl, {{S + 1000, 500, {S}}, {S + 4000, 500, {S}}}, 0},
        {"two runs, overlapped", ReadMode::Ovl, {{S + 1000, 500, {S + 1000}}, {S + 4000, 500, {S + 4000}}}, 2},
        // A run of three tag headers or less is still read.
        {"short run", ReadMode::NonOvl, {{3 * S - 96, kFrame, {2 * S, 3 * S}}}, 0},
    };
    Start();
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = WriteSFile(++number, 3 * S + 10 * KB);
        SFileInfoCached* r = Record(number, path, c.mode);
        mapChunkBlks batch;
        std::vector<SSfileBlock*> blocks;
        for (Block const& b : c.blocks) blocks.push_back(Need(batch, r, b.offset, b.length - kFrame));
        EXPECT_EQ(r->m_uCmpctMapState, 1u) << "the map read starts with the first block";
        uint64_t const asyncBefore = m_Rdr.m_ullAsyncReads, ovlBefore = m_Rdr.m_uOvlSlots;
        ASSERT_EQ(Plan(batch), 0);
        EXPECT_EQ(r->m_uCmpctMapState, 2u);
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(SlotOffsets(blocks[i]), c.blocks[i].slots);
            EXPECT_EQ(blocks[i]->m_ullPhysicalOffset, c.blocks[i].offset) << "an SFile never compacted";
            EXPECT_EQ(zqtest::BlockFromSlots(blocks[i]), Stored(path, c.blocks[i].offset, c.blocks[i].length));
        }
        EXPECT_EQ(m_Rdr.m_ullAsyncReads - asyncBefore, c.submissions);
        EXPECT_EQ(m_Rdr.m_uOvlSlots - ovlBefore, c.submissions);
        ReleaseLinks(batch);
    }
    EXPECT_TRUE(Logged("ReadAheadSfileRuns: Warning: Run length is [192]. Runs [1], Sfile 7 [7, 3, 900]"));
}

TEST_F(SfileMultiBlkRdrPlanTest, CompactedSFileDeliversTheStoredBlocks) {
    // Blocks of the SFile as links name them (logical offset, data size); the compactor
    // drops the unreferenced ranges between them.
    struct Block {
        uint32_t offset;
        uint32_t dataSize;
    };
    std::vector<Block> const first = {{128, 5000}, {40000, 90000}, {200000, 100}};
    std::vector<Block> const second = {{200292, 30000}, {300000, 8}};
    std::vector<zqtest::DroppedRange> const holes = {{5320, 34680}, {130192, 69808}, {230484, 69516}};
    Start();
    int number = 0;
    for (ReadMode mode : {ReadMode::NonOvl, ReadMode::Ovl, ReadMode::Inline}) {
        SCOPED_TRACE(Name(mode));
        std::string const path = WriteSFile(++number, 320 * KB);
        ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), path, holes).IsError());
        SFileInfoCached* r = Record(number, path, mode);
        for (auto const* blocks : {&first, &second}) {
            mapChunkBlks batch;
            std::vector<SSfileBlock*> got;
            for (Block const& b : *blocks) got.push_back(Need(batch, r, b.offset, b.dataSize));
            if (mode != ReadMode::Inline) {
                EXPECT_EQ(r->m_uCmpctMapState, blocks == &first ? 1u : 2u) << "read once";
            }
            ASSERT_EQ(Plan(batch), 0);
            EXPECT_EQ(r->m_iError, 0);
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                if (mode == ReadMode::Inline) {
                    // The restore reads inline records itself, translating as it goes.
                    EXPECT_TRUE(got[i]->m_vecSlots.empty());
                    continue;
                }
                EXPECT_NE(got[i]->m_ullPhysicalOffset, got[i]->m_ullLogicalOffset) << "moved by the compaction";
                EXPECT_EQ(zqtest::BlockFromSlots(got[i]), Stored(path, (*blocks)[i].offset, (*blocks)[i].dataSize + kFrame));
            }
            ReleaseLinks(batch);
        }
    }
    EXPECT_EQ(m_Ovl.Busy() + m_NonOvl.Busy(), HeldSlots()) << "the map slots went back";
}

// The compactor switches its packed copy in between two batches of an SFile. The record
// keeps translating by the map it loaded from the file it has open, so the slots must read
// that file, not whatever the path names by now.
TEST_F(SfileMultiBlkRdrPlanTest, ACompactionSwitchBetweenBatchesHandsOutNoOtherBytes) {
    struct Block {
        uint32_t offset;
        uint32_t dataSize;
    };
    std::vector<Block> const first = {{128, 5000}, {40000, 90000}};
    std::vector<Block> const second = {{200292, 30000}, {300000, 8}};
    std::vector<zqtest::DroppedRange> const holes = {{5320, 34680}, {130192, 69808}, {230484, 69516}};
    Start();
    int number = 0;
    for (ReadMode mode : {ReadMode::NonOvl, ReadMode::Ovl}) {
        SCOPED_TRACE(Name(mode));
        std::string const path = WriteSFile(++number, 320 * KB);
        SFileInfoCached* r = Record(number, path, mode);
        if (mode == ReadMode::Ovl) {
            // As the opening leaves a record whose map is read.
            ASSERT_FALSE(m_Ovl.OpenForAsyncRead(path.c_str(), r->m_FSInitParams, &r->m_pFileIfc).IsError());
        }
        for (auto const* blocks : {&first, &second}) {
            if (blocks == &second) {
                ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), path, holes).IsError());
            }
            mapChunkBlks batch;
            std::vector<SSfileBlock*> got;
            for (Block const& b : *blocks) got.push_back(Need(batch, r, b.offset, b.dataSize));
            ASSERT_EQ(Plan(batch), 0);
            EXPECT_EQ(r->m_uCmpctMapState, 2u);
            EXPECT_EQ(r->m_iError, 0);
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(zqtest::BlockFromSlots(got[i]), Stored(path, (*blocks)[i].offset, (*blocks)[i].dataSize + kFrame));
            }
            ReleaseLinks(batch);
        }
    }
}

// Bytes from the start of an SFile to the end of a map of about `kb` KB: the headers and
// whole 24-byte entries.
uint32_t MapBytes(uint32_t kb) { return 256 + 24 * ((kb * KB - 256) / 24 + 1); }

TEST_F(SfileMultiBlkRdrPlanTest, MapLargerThanTheReadFailsTheRecordAndRaisesTheSizesUpTo256KB) {
    struct Case {
        char const* name;
        uint32_t mapKB;
        bool writeFails;
        unsigned long slotKB, mapReadKB;  // in the registry afterwards (0: not set)
        std::string message;
    };
    Case const cases[] = {
        {"200 KB", 200, false, 256, 256,
         "UpdateCmpctMapSiz: Set Slot Size to 256 KB in reg. Curr Size 131072\n.*UpdateCmpctMapSiz: Set Compac Map "
         "Size to 256 KB in reg. Curr Size 131072"},
        {"300 KB", 300, false, 0, 0,
          "UpdateCmpctMapSiz: ERROR: Not Updating Slot and CompacMap Size as Req Size " +
             std::to_string(MapBytes(300)) + " is > 256 KB. Update size manually in reg."},
        {"200 KB, registry refuses", 200, true, 0, 0,
         "UpdateCmpctMapSiz: Failed to set Slot Size to 256 KB in reg.\n.*UpdateCmpctMapSiz: Failed to set Compac Map "
         "Size to 256 KB in reg."},
    };
    Start();
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQPlatformInfo().deleteValue(ZqRegNames::kCargohost, CSfileMultiBlkRdr::kRegSlotSizeKB);
        ZQPlatformInfo().deleteValue(ZqRegNames::kCargohost, CSfileMultiBlkRdr::kRegCompactMapSizeKB);
        std::vector<sftest::MapEntry> entries;
        uint32_t const count = (MapBytes(c.mapKB) - 256) / 24;
        for (uint64_t i = 0; i < count; ++i) entries.push_back({128 + 1000 * i, 1000 * KB + 900 * i});
        std::string const path = PathIn("SFILE_big_" + std::to_string(++number));
        idxtest::WriteFile(path, sftest::SFileWithMap(entries, 4 * KB));
        SFileInfoCached* r = Record(number, path, ReadMode::NonOvl);
        MarkLog();
        if (c.writeFails) zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, 1, 0, ENOSPC, 0);
        mapChunkBlks batch;
        SSfileBlock* b = Need(batch, r, 128, 100);
        EXPECT_EQ(Plan(batch), 0);
        zqcontrol::Faults::Clear();
        EXPECT_EQ(r->m_uCmpctMapState, 3u);
        EXPECT_EQ(r->m_iError, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP);
        EXPECT_EQ(r->m_iMMError, MMErr::kReadTooShort);
        EXPECT_TRUE(b->m_vecSlots.empty()) << "nothing is read for the record";
        EXPECT_TRUE(std::regex_search(ProgramLog(), std::regex(c.message))) << ProgramLog();
        EXPECT_EQ(CountLogged("UpdateCmpctMapSiz:"), c.mapKB == 200 ? 3u : 1u) << "no other size message";
        EXPECT_EQ(Reg(CSfileMultiBlkRdr::kRegSlotSizeKB), c.slotKB);
        EXPECT_EQ(Reg(CSfileMultiBlkRdr::kRegCompactMapSizeKB), c.mapReadKB);
        EXPECT_EQ(m_Rdr.m_nSlotSize, static_cast<int>(S)) << "the running reader keeps its sizes";
        EXPECT_EQ(m_Rdr.m_uCompactMapReadSize, S);

        // The record keeps its error in later batches, without another map read.
        ReleaseLinks(batch);
        Need(batch, r, 5000, 100);
        EXPECT_EQ(Plan(batch), 0);
        EXPECT_TRUE(batch[kPlanChunk][number].m_lstBlks.empty());
        ReleaseLinks(batch);
        EXPECT_EQ(m_NonOvl.Busy(), 0u) << "the map slot went back";
    }
}

TEST_F(SfileMultiBlkRdrPlanTest, DamagedMapFailsTheRecordInEveryBatch) {
    Start();
    std::string const path = PathIn("SFILE_big");
    idxtest::WriteFile(path, sftest::WithMapHeader(sftest::SFileWithMap({{128, 304}}, 4 * KB),
                                                   {"10PMOC", 1, 24, 1}));  // CRC does not match
    SFileInfoCached* r = Record(1, path, ReadMode::NonOvl);
    for (uint32_t offset : {1000u, 2000u, 3000u}) {
        mapChunkBlks batch;
        Need(batch, r, offset, 100);
        EXPECT_EQ(Plan(batch), 0);
        EXPECT_EQ(r->m_iError, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP);
        EXPECT_EQ(r->m_iMMError, MMErr::kCorruptData);
        ReleaseLinks(batch);
    }
    // The record's error is logged for two batches, not for the third.
    EXPECT_EQ(CountLogged("ReadAheadAllRuns: Ignoring read for Sfile 1 [7, 3, 900] due to Err=16, MMErr=1204"), 2u);
    EXPECT_TRUE(Logged("GetCmpctMap: Failed to get compaction map for Sfile 1, Chunk [7, 3, 900]. Err ["));
    EXPECT_TRUE(Logged("PopulateSfileRunInfo: Failed to get compaction map for Sfile 1, chunk [7, 3, 900]. iRet [16]"));
}

TEST_F(SfileMultiBlkRdrPlanTest, BlockInADroppedRangeFailsItsRecordForGood) {
    Start();
    std::string const path = WriteSFile(1, 64 * KB);
    ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), path, {{10000, 5000}}).IsError());
    SFileInfoCached* r = Record(1, path, ReadMode::NonOvl);
    mapChunkBlks batch;
    SSfileBlock* kept = Need(batch, r, 128, 1000);
    SSfileBlock* dropped = Need(batch, r, 12000, 1000);
    EXPECT_EQ(Plan(batch), 0);
    EXPECT_EQ(r->m_iError, LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET);
    EXPECT_EQ(r->m_iMMError, MMErr::kInvalidSFileOffset);
    EXPECT_EQ(dropped->m_ullPhysicalOffset, 12000u) << "left untranslated";
    EXPECT_TRUE(kept->m_vecSlots.empty()) << "no block of the SFile is read";
    EXPECT_TRUE(dropped->m_vecSlots.empty());
    EXPECT_TRUE(Logged("PopulateSfileRunInfo: Error: Invalid Sfile offset [12000/18446744073709551615] requested by "
                       "chunk [] from Sfile 1, chunk [7, 3, 900]."));
    ReleaseLinks(batch);

    SSfileBlock* later = Need(batch, r, 20000, 1000);
    EXPECT_EQ(Plan(batch), 0);
    EXPECT_TRUE(later->m_vecSlots.empty());
    EXPECT_EQ(r->m_iError, LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET);
    ReleaseLinks(batch);
    EXPECT_EQ(m_NonOvl.Busy(), 0u);
}

TEST_F(SfileMultiBlkRdrPlanTest, CloudSFileReadsItsMapOnlyWithTheMountPathBit) {
    struct Case {
        char const* name;
        uint32_t attributes;
        uint32_t mapState;
    };
    // The SFile is compacted: without its map the block is read where the link puts it.
    Case const cases[] = {
        {"no map bit: logical offsets, read by path", 0, 0},
        {"map bit: translated", CSfileMultiBlkRdr::kAttrReadCloudCmpctMap, 2},
    };
    SetReg(CSfileMultiBlkRdr::kRegSlotSizeKB, 128);
    Start(true);
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = WriteSFile(++number, 64 * KB);
        ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), path, {{128, 9720}}).IsError());
        m_Rdr.m_mMPAttr[kMountPath] = c.attributes;
        SFileInfoCached* r = Record(number, path, ReadMode::Ovl, 1);
        // The cloud stand-in of the test serves the SFile from the local folder.
        r->m_FSInitParams.iType = 0;
        m_Ovl.SetFSInitParams(r->m_FSInitParams);
        r->m_FSInitParams.iType = 1;
        mapChunkBlks batch;
        SSfileBlock* b = Need(batch, r, 40000, 1000);
        EXPECT_EQ(Plan(batch), 0);
        EXPECT_EQ(r->m_uCmpctMapState, c.mapState);
        EXPECT_EQ(r->m_iError, 0);
        ASSERT_EQ(b->m_vecSlots.size(), 1u);
        EXPECT_EQ(b->m_vecSlots[0]->uOffset, b->m_ullPhysicalOffset);
        EXPECT_STREQ(b->m_vecSlots[0]->pszPath, path.c_str());
        if (c.mapState == 0) {
            EXPECT_EQ(b->m_ullPhysicalOffset, 40000u);
        } else {
            EXPECT_EQ(zqtest::BlockFromSlots(b), Stored(path, 40000, 1000 + kFrame));
        }
        ReleaseLinks(batch);
    }
}

TEST_F(SfileMultiBlkRdrPlanTest, MapReadThatCannotStartFailsTheRecordAndGivesItsSlotBack) {
    struct Case {
        char const* name;
        ReadMode mode;
        bool noSlot;  // else the manager refuses the read
        int64_t mm;
        char const* message;
    };
    Case const cases[] = {
        {"no slot, non-overlapped", ReadMode::NonOvl, true, MMErr::kNoMemory, "Error: Cannot allocate AIO slot. uMpId [7]."},
        {"no slot, overlapped", ReadMode::Ovl, true, MMErr::kNoMemory, "Error: Cannot allocate AIO slot. uMpId [7]."},
        {"refused, non-overlapped", ReadMode::NonOvl, false, MMErr::kIoError,
         "Error: Cannot start IO to get compaction map. iRet [-1]"},
        {"refused, overlapped", ReadMode::Ovl, false, MMErr::kIoError,
         "Error: Cannot start IO to get compaction map. iRet [-1]"},
    };
    Start();
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Read at the offsets of its links, this compacted SFile would give other bytes.
        std::string const path = WriteSFile(++number, 64 * KB);
        ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), path, {{128, 1000}}).IsError());
        SFileInfoCached* r = Record(number, path, c.mode);
        uint32_t const busy = c.mode == ReadMode::Ovl ? m_Ovl.Busy() : m_NonOvl.Busy();
        if (c.mode == ReadMode::Ovl)
            (c.noSlot ? m_Ovl.failAlloc : m_Ovl.failSubmit) = 1;
        else
            (c.noSlot ? m_NonOvl.failAlloc : m_NonOvl.failSubmit) = 1;
        mapChunkBlks batch;
        SSfileBlock* b = Need(batch, r, 5000, 1000);
        EXPECT_EQ(r->m_uCmpctMapState, 3u);
        EXPECT_EQ(r->m_iError, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP);
        EXPECT_EQ(r->m_iMMError, c.mm);
        EXPECT_EQ(r->m_pCmpctMapSlot, nullptr);
        EXPECT_EQ(c.mode == ReadMode::Ovl ? m_Ovl.Busy() : m_NonOvl.Busy(), busy) << "the slot went back";
        EXPECT_EQ(Plan(batch), 0);
        EXPECT_TRUE(b->m_vecSlots.empty()) << "nothing is read at untranslated offsets";
        EXPECT_TRUE(Logged(c.message));
        EXPECT_TRUE(Logged("StartReadCompactMap: Failed to read compaction map Sfile " + std::to_string(number) +
                           ", Chunk [7, 3, 900]"));
        ReleaseLinks(batch);
    }
}

TEST_F(SfileMultiBlkRdrPlanTest, SlotThatFallsToNoBlockGoesBackAfterItsRead) {
    // A map that puts the second block before the first (damaged, though its CRC holds):
    // the window of the first run covers no block of the walk.
    SetReg(CSfileMultiBlkRdr::kRegSlotSizeKB, 4);
    SetReg(CSfileMultiBlkRdr::kRegCompactMapSizeKB, 4);
    Start();
    std::string const path = PathIn("SFILE_1");
    idxtest::WriteFile(path, sftest::SFileWithMap({{10000, 10000}, {20000, 304}}, 24 * KB));
    SFileInfoCached* r = Record(1, path, ReadMode::NonOvl);
    mapChunkBlks batch;
    SSfileBlock* first = Need(batch, r, 10000, 308);
    SSfileBlock* second = Need(batch, r, 20000, 308);
    EXPECT_EQ(Plan(batch), 0);
    EXPECT_EQ(first->m_ullPhysicalOffset, 10000u);
    EXPECT_EQ(second->m_ullPhysicalOffset, 304u);
    EXPECT_EQ(SlotOffsets(first), (std::vector<uint64_t>{8192}));
    EXPECT_TRUE(Logged("AssignSlotsToRun: Warning: Failed to assign slot for Sfile 1 [7, 3, 900], Offset=304 (4096), "
                       "Len=-3292 (Delta=304), Slots#=1, Blk#=2"));
    EXPECT_EQ(m_NonOvl.Busy(), HeldSlots()) << "only the slots blocks hold stay busy";
    EXPECT_EQ(HeldSlots(), 1u);
    ReleaseLinks(batch);
}

TEST_F(SfileMultiBlkRdrPlanTest, SlotsNeverSubmittedCarryTheSubmissionsError) {
    Start();
    std::string const path = WriteSFile(1, 3 * S);
    SFileInfoCached* r = Record(1, path, ReadMode::Ovl);
    // The map read is the first submission; the block's second slot is refused.
    m_Ovl.failSubmit = 3;
    mapChunkBlks batch;
    SSfileBlock* b = Need(batch, r, 128, 2 * S + S / 2 - kFrame);
    EXPECT_EQ(Plan(batch), -1);
    EXPECT_EQ(m_Rdr.m_ullAsyncReads, 2u);
    ASSERT_EQ(b->m_vecSlots.size(), 3u);
    IoSlot* read = b->m_vecSlots[0];
    EXPECT_EQ(read->WaitForIO(true), 0);
    EXPECT_FALSE(read->LastError.IsError());
    EXPECT_EQ(read->uBytesRead, S);
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        IoSlot* unread = b->m_vecSlots[i];
        EXPECT_EQ(unread->WaitForIO(true), 0) << "a waiter does not hang";
        EXPECT_TRUE(unread->LastError.IsError()) << "no unread buffer passes for data";
        EXPECT_EQ(unread->uBytesRead, 0u);
    }
    EXPECT_TRUE(Logged("ReadAheadRunsOvl: AsyncMgr SubmitRead failed with Err [-1] for [" + path + "]"));
    EXPECT_TRUE(Logged("ReadAheadAllRuns: Ignoring read for Sfile 1 [7, 3, 900] as ReadAheadSfileRuns failed. iRet=-1"));
    ReleaseLinks(batch);
}

TEST_F(SfileMultiBlkRdrPlanTest, RunWithoutEnoughSlotsSubmitsThoseItGot) {
    Start();
    std::string const path = WriteSFile(1, 3 * S);
    SFileInfoCached* r = Record(1, path, ReadMode::NonOvl);
    // The map read takes the first slot, the run the second; the third is not given.
    m_NonOvl.failAlloc = 3;
    mapChunkBlks batch;
    SSfileBlock* b = Need(batch, r, 128, 2 * S);
    EXPECT_EQ(Plan(batch), 0) << "the result is that of the submission";
    ASSERT_EQ(b->m_vecSlots.size(), 1u);
    EXPECT_EQ(b->m_vecSlots[0]->WaitForIO(true), 0);
    EXPECT_FALSE(b->m_vecSlots[0]->LastError.IsError());
    EXPECT_EQ(b->m_vecSlots[0]->uBytesRead, S);
    EXPECT_TRUE(Logged("ReadAheadSfileRuns: AssignSlotsToSfileRun returned error for [" + path + "], iRet=-1"));
    EXPECT_EQ(m_NonOvl.Busy(), HeldSlots());
    ReleaseLinks(batch);
}

// The reader as the look-ahead reader runs it: records opened by the reader itself on a
// mount path of the mover, SFiles the store wrote.
class SfileMultiBlkRdrPlanStoreTest : public SfileRdrTest {};

TEST_F(SfileMultiBlkRdrPlanStoreTest, BlocksTheStoreWroteComeBackAfterCompaction) {
    // Four blocks in SFile 1 of chunk 20; the compactor drops the second.
    SetRegNumber("MaxSFileContainerItems", 10);
    std::vector<Slot> slots;
    std::vector<std::vector<char>> blocks;
    {
        auto w = Store();
        ASSERT_EQ(Create(*w, ChunkId(20)), 0);
        for (unsigned i = 0; i < 4; ++i) {
            blocks.push_back(Pattern(3000, i));
            slots.push_back(PutBlock(*w, i + 1, blocks.back(), nullptr));
            ASSERT_EQ(slots.back().sfile, 1u);
        }
        ASSERT_EQ(Checkpoint(*w), 0);
        ASSERT_EQ(w->Close(), 0);
    }
    ASSERT_FALSE(zqtest::CompactSFile(fsParams, SFile(20, 1), {{slots[1].offset, 3000}}).IsError());

    // Read through the non-overlapped manager, then inline.
    for (unsigned long ioMode : {0ul, 2ul}) {
        SCOPED_TRACE(ioMode);
        SetRegNumber(CSfileMultiBlkRdr::kRegIoMode, ioMode);
        auto mover = Mover();
        mover->AddMountPath(DiskMountPath());
        TestReader rdr;
        ASSERT_EQ(rdr.Init(nullptr, mover.get()), 0);
        mapChunkBlks batch;
        std::vector<SSfileBlock*> got;
        for (int i : {0, 2, 3}) {
            CPrimaryRecord const link = Link(1, static_cast<uint32_t>(slots[i].offset), 3000 - kFrame, 0);
            SFileInfo& s = batch[20][1];
            SSfileBlock* b = nullptr;
            bool found = false;
            if (!s.m_pCachedInfo) {
                ASSERT_EQ(rdr.GetSfileHandleInfo(link, s.m_pCachedInfo, b, found), 0);
            } else {
                b = rdr.AddBlockInCache(s.m_pCachedInfo, link, found);
            }
            ASSERT_NE(b, nullptr);
            s.AddRequiredBlock(b);
            rdr.StartReadCompactionMap(s);
            got.push_back(b);
        }
        ASSERT_EQ(rdr.PopulateSfileRunInfo(batch), 0);
        ASSERT_EQ(rdr.ReadAheadAllChunkRuns(batch), 0);
        SFileInfoCached const* r = batch[20][1].m_pCachedInfo;
        EXPECT_EQ(r->m_iError, 0);
        EXPECT_EQ(r->m_bUseAIO, ioMode == 0);
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(k);
            if (ioMode == 0) {
                std::vector<char> const& want = blocks[k == 0 ? 0 : k + 1];
                EXPECT_EQ(zqtest::BlockFromSlots(got[k]), std::vector<uint8_t>(want.begin(), want.end()));
            } else {
                EXPECT_TRUE(got[k]->m_vecSlots.empty()) << "an inline record is read by the restore";
            }
        }
        for (SSfileBlock* b : got) rdr.ReleaseBlock(b);
    }
}

}  // namespace
