#pragma once
// A backup host over the stand-ins, for tests of whole streams: a fixture whose platform
// home holds a media group of disk volumes on a mount path in it and the central-server
// settings a writer needs; the host's calls come from HostStream.h. The readers take apart
// what landed on the volumes and what the archive manager holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/HostStream.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/FileBytes.h"
#include "tests/support/RecordRead.h"
#include "tests/support/ZqTestEnv.h"

namespace dmhost {

// A restored record with the fields a restore changes cleared: the chunk id it was read
// from and its flag, the CRC flag and field, and the next-header offset.
inline std::vector<char> Masked(std::vector<char> record) {
    if (record.size() < sizeof(_PIPE_LINE_TAG_HEADER)) return record;
    _PIPE_LINE_TAG_HEADER* h = Header(record);
    h->chunk_id = 0;
    h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~(TAG_FLAG_CHUNKID_VALID | TAG_FLAG_CRC_PRESENT));
    h->next_hdr_offset = 0;
    h->crc32 = 0;
    return record;
}

inline std::vector<std::vector<char>> Masked(std::vector<std::vector<char>> records) {
    for (auto& r : records) r = Masked(std::move(r));
    return records;
}

using zqtest::Difference;
using zqtest::RestoreByHeaderAndData;

// A disk whose first volume reports itself nearly full once the test says so.
inline std::atomic<bool> g_firstVolumeNearlyFull{false};

class NearlyFullDisk : public RealMagneticFS {
public:
    NearlyFullDisk(_JobContext* ctx, CFSInitParams& params) : RealMagneticFS(ctx, params, 0) {}
    long long GetRemainingSpace() override {
        return g_firstVolumeNearlyFull && GetVolId() == kVolume ? 0 : RealMagneticFS::GetRemainingSpace();
    }
};

class NearlyFullMover : public HostMover {
public:
    int CreateMediaObjectSpecific(int) override {
        CFSInitParams params;
        params.iType = 0;
        m_MediaObject = new NearlyFullDisk(&m_jobContext, params);
        return 0;
    }
};

using zqtest::FileBytes;

// A chunk file taken apart: its header, its records and the filling after them.
struct ChunkFile {
    bool exists = false;
    std::vector<char> header;
    std::vector<std::vector<char>> records;
    std::vector<char> tail;
};

// The bytes of a chunk as they lie on media, taken apart.
inline ChunkFile ParseChunk(std::vector<char> const& b) {
    ChunkFile f;
    f.exists = true;
    size_t const h = std::min<size_t>(b.size(), kHeaderBytes);
    f.header.assign(b.begin(), b.begin() + static_cast<long>(h));
    size_t at = h;
    while (at + kTagBytes <= b.size() && std::memcmp(b.data() + at, kTagHeaderMagic, sizeof kTagHeaderMagic) == 0) {
        _PIPE_LINE_TAG_HEADER const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + at);
        size_t const len = kTagBytes + TagDataLengthNBO(nbo);
        if (at + len > b.size()) break;
        f.records.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        at += len;
    }
    f.tail.assign(b.begin() + static_cast<long>(at), b.end());
    return f;
}

inline ChunkFile ReadChunkFile(std::string const& path) {
    if (!std::filesystem::exists(path)) return {};
    return ParseChunk(FileBytes(path));
}

// A chunk as it lies on media holds the 1,024-byte header (its text, a NUL, blanks), exactly the
// records, and '0' up to the end of the last block.
inline void ExpectChunkFile(ChunkFile const& f, std::vector<std::vector<char>> const& records,
                            size_t block = kBlockKB * 1024) {
    ASSERT_TRUE(f.exists);
    ASSERT_EQ(f.header.size(), static_cast<size_t>(kHeaderBytes));
    std::string const text(f.header.data());
    ASSERT_EQ(text.rfind("CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId ", 0), 0u) << text;
    EXPECT_NE(text.find(" \n CHUNK_HEADER_END 3 \n"), std::string::npos) << text;
    EXPECT_TRUE(std::all_of(f.header.begin() + static_cast<long>(text.size()) + 1, f.header.end(),
                            [](char c) { return c == ' '; }));
    ASSERT_EQ(f.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(f.records[i], records[i]) << "record " << i;
    EXPECT_TRUE(std::all_of(f.tail.begin(), f.tail.end(), [](char c) { return c == '0'; }));
    size_t total = kHeaderBytes + f.tail.size();
    for (auto const& r : records) total += r.size();
    EXPECT_EQ(total % block, 0u);
    EXPECT_LT(f.tail.size(), block);
}

// The number after "FileMarkNumber " in a chunk-map trailer's text; -1 when missing.
inline int FileMarkNumberOf(std::vector<char> const& trailer) {
    std::string const text(trailer.begin(), trailer.end());
    std::string const key = "\nFileMarkNumber ";
    size_t const at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

// One archive file's part of a committed chunk, as the archive manager holds it.
struct CommittedPart {
    int64_t chunkId = 0;
    int64_t afId = 0;
    int64_t seq = 0;
    int64_t physStart = 0;
    int64_t logStart = 0;
    int64_t physSize = 0;
    int64_t logSize = 0;
    int64_t lastChunk = 0;
    int64_t volumeId = 0;
};

inline std::vector<CommittedPart> CommittedParts() {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    CYjError e = db.Query(
        "SELECT ca.chunk_id, ca.afid, ca.seq, ca.phys_start, ca.log_start, ca.phys_size, ca.log_size,"
        " ca.last_chunk, c.volume_id FROM chunk_afile ca JOIN chunk c ON c.chunk_id = ca.chunk_id"
        " WHERE c.committed = 1 ORDER BY ca.chunk_id, ca.afid",
        {}, rows);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    std::vector<CommittedPart> out;
    for (auto const& r : rows) {
        CommittedPart p;
        p.chunkId = centraldb::AsInt(r[0]);
        p.afId = centraldb::AsInt(r[1]);
        p.seq = centraldb::AsInt(r[2]);
        p.physStart = centraldb::AsInt(r[3]);
        p.logStart = centraldb::AsInt(r[4]);
        p.physSize = centraldb::AsInt(r[5]);
        p.logSize = centraldb::AsInt(r[6]);
        p.lastChunk = centraldb::AsInt(r[7]);
        p.volumeId = centraldb::AsInt(r[8]);
        out.push_back(p);
    }
    return out;
}

// Closed state and totals of an archive file on the copy.
struct ClosedAfile {
    bool closed = false;
    int64_t physSize = 0;
    int64_t logSize = 0;
};

inline ClosedAfile ArchiveFileTotals(int afId) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    EXPECT_FALSE(db.Query("SELECT closed, phys_size, log_size FROM afile WHERE afid = ?1 AND copyid = ?2",
                          {int64_t{afId}, int64_t{kCopy}}, rows)
                     .IsError());
    ClosedAfile a;
    if (rows.empty()) return a;
    a.closed = centraldb::AsInt(rows[0][0]) != 0;
    a.physSize = centraldb::AsInt(rows[0][1]);
    a.logSize = centraldb::AsInt(rows[0][2]);
    return a;
}

class DmHostTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // Sleeps of mount retries and operator waits return at once.
        zqcontrol::Clock::SetManual();
        m_oldCwd = std::filesystem::current_path();
        PrepareHome(Home());
    }
    void TearDown() override {
        std::filesystem::current_path(m_oldCwd);
        ZqTestEnv::TearDown();
    }

    // Makes the folder the platform home of a fresh central server with one media group
    // of two disk volumes (the active one and a spare) on a mount path inside it.
    void PrepareHome(std::string const& home) {
        std::filesystem::create_directories(home);
        ::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1);
        std::filesystem::current_path(home);
        m_mountPath = home + "/mp";
        std::filesystem::create_directories(m_mountPath);
        CYjError const e = PrepareCentralServer();
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
        AddVolume(kVolume, ZQMMGroups::kActive);
        AddVolume(kSpareVolume, ZQMMGroups::kSpare);
    }

    // Volume block size of the media group's volumes.
    virtual int BlockKB() const { return kBlockKB; }

    void AddVolume(int volumeId, int state) {
        ASSERT_FALSE(AddDiskVolume(kGroup, volumeId, state, m_mountPath, BlockKB()).IsError());
    }

    static void SetCargohostNumber(char const* name, unsigned long value) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, name, value), 0);
    }

    std::string VolumeFolder(int volumeId) const {
        auto v = ZQMMGroups::Volume(volumeId);
        return v ? ZQMMGroups::VolumeFolder(*v) : std::string();
    }
    std::string ChunkPath(int volumeId, int64_t chunkId) const {
        return VolumeFolder(volumeId) + "/CHUNK_" + std::to_string(chunkId);
    }
    std::string TrailerPath(int volumeId, int64_t chunkId) const {
        return VolumeFolder(volumeId) + "/CHUNKMAP_TRAILER_" + std::to_string(chunkId);
    }

    static void AddArchiveFile(int afId) { ASSERT_FALSE(CreateArchiveFile(afId).IsError()); }

    // The records as the mover wrote them: the chain it edited, cut where each record ends.
    static std::vector<std::vector<char>> AsWritten(std::vector<char> const& chain,
                                                    std::vector<std::vector<char>> const& records) {
        std::vector<std::vector<char>> out;
        for (size_t at = 0, i = 0; i < records.size(); at += records[i].size(), ++i)
            out.emplace_back(chain.begin() + static_cast<long>(at),
                             chain.begin() + static_cast<long>(at + records[i].size()));
        return out;
    }

    std::string m_mountPath;

private:
    std::filesystem::path m_oldCwd;
};

// The same host with its active volume a dedup store of the copy.
class DmDedupHostTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        auto const v = ZQMMGroups::Volume(kVolume);
        ASSERT_TRUE(v);
        CYjError const e = hostkit::MakeDedupVolume(kCopy, kVolume, ZQMMGroups::VolumeFolder(*v));
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
};

// The same host with a tape group besides: one lab drive, the active volume a cartridge in it.
class DmTapeHostTest : public DmHostTest {
protected:
    static constexpr int kTapeGroup = 5;
    static constexpr int kTapeVolume = 9;
    static constexpr char kTapeDrive[] = "d0";
    static constexpr char kBarcode[] = "TAPE01";

    void SetUp() override {
        DmHostTest::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
        ZQScsiTapeDrive::m_giFlag = 0;
        ASSERT_FALSE(ZQMMGroups::AddGroup(kTapeGroup).IsError());
        CYjError e = hostkit::SetUpLabDrive(kTapeDrive, m_device);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        e = hostkit::AddTapeVolume(kTapeGroup, kTapeVolume, ZQMMGroups::kActive, m_device, TapeBlockKB(), kBarcode,
                                   kArdmesh);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    void TearDown() override {
        ZQScsiTapeDrive::m_giFlag = 0;
        DmHostTest::TearDown();
    }

    // Block size the tape volume is recorded with.
    virtual int TapeBlockKB() const { return kBlockKB; }

    // One archive file in a job of its own onto the tape, its chunk committed at the end; the
    // records afterwards hold the mover's header edits, as they go to media.
    static void BackUpOnTape(HostMover& dm, int afId, std::vector<std::vector<char>>& records) {
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 700 + afId, afId, ctx, kTapeGroup), 0) << dm.m_szErrorString;
        auto chain = Chain(records);
        ASSERT_EQ(WriteChain(dm, afId, chain, &ctx), 0) << dm.m_szErrorString;
        records = AsWritten(chain, records);
        ASSERT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
    }

    std::string m_device;
};

}  // namespace dmhost
