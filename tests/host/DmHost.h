#pragma once
// A backup host over the stand-ins, for tests of whole streams: a platform home with the
// central-server settings a writer needs, a media group of disk volumes on a mount path
// in it, archive files known to the archive manager, pipeline records, and the calls a
// host makes (Init, Create per archive file, Write or chained WritePipeLineBuffer,
// RegisterForClose, CommitData, PollForClose until closed or Close, Destroy). The
// readers take apart what landed on the volumes and what the archive manager holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

namespace dmhost {

constexpr int kGroup = 3;
constexpr int kVolume = 7;
constexpr int kSpareVolume = 8;
constexpr int kCopy = 1;
constexpr int kArdmesh = 2;
constexpr int kArchGroup = 11;
constexpr int kAppId = 100;
constexpr int kAppType = 33;
constexpr int kBlockKB = 32;
constexpr int kHeaderBytes = 1024;
constexpr int kTagBytes = static_cast<int>(sizeof(_PIPE_LINE_TAG_HEADER));
constexpr char kClient[] = "client01";

// A mover whose protected state tests may read and set.
class HostMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_bErrorOccured;
    using DataMoverBaseTapeCat::m_bPadHeader;
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_flushOffset;
    using DataMoverBaseTapeCat::m_fsHeaderBuffer;
    using DataMoverBaseTapeCat::m_iErrorCode;
    using DataMoverBaseTapeCat::m_iSeekDiscardCount;
    using DataMoverBaseTapeCat::m_iVolumeId;
    using DataMoverBaseTapeCat::m_llFsHeaderLength;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::m_writeOffset;
};

// One pipeline record in network order: a tag header and its data.
inline std::vector<char> Record(uint32_t type, uint32_t afId, size_t dataBytes, unsigned seed = 1,
                                uint32_t nextOffset = 0) {
    _PIPE_LINE_TAG_HEADER h{};
    std::memcpy(h.magic, kTagHeaderMagic, sizeof h.magic);
    h.seq_no = zqbe::ToBE(uint64_t{seed});
    h.buf_type = zqbe::ToBE(type);
    h.data_size = zqbe::ToBE(static_cast<uint32_t>(dataBytes));
    h.afile_id = zqbe::ToBE(afId);
    h.next_hdr_offset = zqbe::ToBE(nextOffset);
    std::vector<char> r(sizeof h + dataBytes);
    std::memcpy(r.data(), &h, sizeof h);
    for (size_t i = 0; i < dataBytes; ++i) r[sizeof h + i] = static_cast<char>((i * 31 + seed * 17) & 0xFF);
    return r;
}

inline _PIPE_LINE_TAG_HEADER* Header(std::vector<char>& record, size_t at = 0) {
    return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(record.data() + at);
}

// Records laid one after another in one buffer, each header pointing at the next.
inline std::vector<char> Chain(std::vector<std::vector<char>> const& records) {
    std::vector<char> out;
    for (size_t i = 0; i < records.size(); ++i) {
        size_t const at = out.size();
        out.insert(out.end(), records[i].begin(), records[i].end());
        uint32_t const next = i + 1 < records.size() ? static_cast<uint32_t>(out.size()) : 0;
        Header(out, at)->next_hdr_offset = zqbe::ToBE(next);
    }
    return out;
}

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

inline std::vector<char> FileBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A chunk file taken apart: its header, its records and the filling after them.
struct ChunkFile {
    bool exists = false;
    std::vector<char> header;
    std::vector<std::vector<char>> records;
    std::vector<char> tail;
};

inline ChunkFile ReadChunkFile(std::string const& path) {
    ChunkFile f;
    if (!std::filesystem::exists(path)) return f;
    f.exists = true;
    std::vector<char> const b = FileBytes(path);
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
        ZQPlatformInfo info;
        ASSERT_NE(info.setString(ZqRegNames::kCargohost, "sArdhiverHostName", "cs01"), 0);
        ASSERT_NE(info.setString("", "sProductVersion", "11.0.0"), 0);
        ASSERT_NE(info.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0"), 0);
        // The reservation monitor is a neighbour's; these streams run without it.
        ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread", 1), 0);
        ASSERT_FALSE(centraladmin::SetApplication(kAppId, kAppType, kClient).IsError());
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
        AddVolume(kVolume, ZQMMGroups::kActive);
        AddVolume(kSpareVolume, ZQMMGroups::kSpare);
    }

    // Volume block size of the media group's volumes.
    virtual int BlockKB() const { return kBlockKB; }

    void AddVolume(int volumeId, int state) {
        ZQMMGroupVolume v;
        v.volumeId = volumeId;
        v.mediaGroupId = kGroup;
        v.mediaType = DataMoverBaseTapeCat::kMediaTypeMagnetic;
        v.mountPath = m_mountPath;
        v.mountPathId = 1;
        v.blockSizeKB = BlockKB();
        v.state = state;
        ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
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

    static void AddArchiveFile(int afId) {
        CreateAfileArgsDS_t a;
        a.uArdmeshId = kArdmesh;
        a.uArchGroupId = kArchGroup;
        a.uArchFileId = static_cast<uint32_t>(afId);
        a.uCopyId = kCopy;
        a.ullAppId = kAppId;
        a.ullFileType = 1;
        a.sArchFileName = "afile" + std::to_string(afId);
        ASSERT_FALSE(ArchiveManagerDS().createAfile(a).IsError());
    }

    static DMInitParams Params(long long jobId) {
        DMInitParams p;
        p.bWriteMode = true;
        p.iMediaGroupId = kGroup;
        p.llArdmeshId = kArdmesh;
        p.llAppId = kAppId;
        p.llAppType = kAppType;
        p.iStreamId = 5;
        p.llArchGroupId = kArchGroup;
        p.iCopyId = kCopy;
        p.llJobId = jobId;
        std::snprintf(p.szClientName, sizeof p.szClientName, "%s", "mediahost1");
        std::snprintf(p.szJobToken, sizeof p.szJobToken, "%lld:1:1", jobId);
        return p;
    }

    static DMArchiveFileInit AfInit(int afId) {
        DMArchiveFileInit a;
        a.iArchFileId = afId;
        a.iArchFileSeqNo = 1;
        a.iFirstChunkSeqNo = 1;
        std::snprintf(a.szClientName, sizeof a.szClientName, "%s", kClient);
        return a;
    }

    static DMInitParams ReadParams(long long jobId) {
        DMInitParams p = Params(jobId);
        p.bWriteMode = false;
        return p;
    }

    static DMOpenArchiveParams OpenParams(int afId) {
        DMOpenArchiveParams p;
        p.archFileId = afId;
        p.archGroupId = kArchGroup;
        p.copyId = kCopy;
        p.ardmeshId = kArdmesh;
        return p;
    }

    // A whole archive file through Read, record by record, until Read reports its end;
    // the result of the last Read.
    static int RestoreAll(DataMoverBaseTapeCat& dm, std::vector<std::vector<char>>& out) {
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (;;) {
            DMReadParams rp;
            rp.readTagHeader = true;
            if (int const r = dm.Read(buffer.data(), rp, true); r != 0) return r;
            if (rp.physicalBytesRead == 0) return 0;
            out.emplace_back(buffer.begin(), buffer.begin() + rp.physicalBytesRead);
        }
    }

    // Init and Create for one job and its archive file.
    static int Start(DataMoverBaseTapeCat& dm, long long jobId, int afId, _JobContext& ctx) {
        ctx.jobId = jobId;
        DMInitParams const p = Params(jobId);
        if (int const r = dm.Init(p, &ctx); r != 0) return r;
        DMArchiveFileInit a = AfInit(afId);
        return dm.Create(p, a, &ctx);
    }

    // One record through Write; the record holds the mover's header edits afterwards.
    static int WriteOne(DataMoverBaseTapeCat& dm, int afId, std::vector<char>& record, _JobContext* ctx,
                        bool* chunkClosed = nullptr) {
        bool closed = false;
        DMDataWritten written{};
        unsigned long long unused = 0;
        int copy = 0;
        int af = afId;
        int const r = dm.Write(af, record.data(), closed, written, unused, copy, ctx);
        if (chunkClosed) *chunkClosed = closed;
        return r;
    }

    static int WriteChain(DataMoverBaseTapeCat& dm, int afId, std::vector<char>& buffer, _JobContext* ctx,
                          bool* chunkClosed = nullptr) {
        bool closed = false;
        unsigned long long unused = 0;
        int records = 0;
        int const r = dm.WritePipeLineBuffer(0, afId, buffer.data(), static_cast<int>(buffer.size()), closed, unused,
                                             records, ctx);
        if (chunkClosed) *chunkClosed = closed;
        return r;
    }

    // The end of one archive file as a host does it: register, commit when told to, poll
    // until the chunk holding it is committed (then the archive file is closed), else
    // Close.
    static int Finish(DataMoverBaseTapeCat& dm, int afId, _JobContext* ctx) {
        bool closeNow = false;
        if (int const r = dm.RegisterForClose(afId, closeNow, ctx); r != 0) return r;
        if (closeNow)
            if (int const r = dm.CommitData(afId, ctx); r != 0) return r;
        bool closed = false;
        if (int const r = dm.PollForClose(afId, closed, ctx); r != 0) return r;
        return closed ? 0 : dm.Close(afId, ctx);
    }

    std::string m_mountPath;

private:
    std::filesystem::path m_oldCwd;
};

}  // namespace dmhost
