#pragma once
// A backup host over the stand-ins for the fuzz targets that drive whole streams: one
// platform home per process with a media group of one disk volume, archive files known to
// the archive manager, pipeline records as a host builds them, and the committed chunks
// the archive manager holds. Set up once; the targets reuse it on every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace zqfuzz {

constexpr int kGroup = 3;
constexpr int kVolume = 7;
constexpr int kCopy = 1;
constexpr int kArdmesh = 2;
constexpr int kArchGroup = 11;
constexpr int kAppId = 100;
constexpr int kAppType = 33;
constexpr int kBlockKB = 32;
constexpr uint32_t kDataRecord = 2;
constexpr uint32_t kFsHeaderRecord = 0x80;
constexpr int kTagBytes = static_cast<int>(sizeof(_PIPE_LINE_TAG_HEADER));

// A mover whose protected state the targets may set.
class FuzzMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_iMediaAMId;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
};

[[noreturn]] inline void Fail(char const* what) {
    std::fprintf(stderr, "fuzz host set-up failed: %s\n", what);
    std::abort();
}

// The private home as a central server with the settings a stream needs; once per process.
// The working folder stays where libFuzzer keeps its corpus and findings.
inline void PrepareHost() {
    static bool const ready = [] {
        std::string const& home = PrivateHome();
        zqcontrol::Clock::SetManual();
        std::string const mountPath = home + "/mp";
        std::filesystem::create_directories(mountPath);
        ZQPlatformInfo info;
        if (!info.setString(ZqRegNames::kCargohost, "sArdhiverHostName", "cs01") ||
            !info.setString("", "sProductVersion", "11.0.0") ||
            !info.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0") ||
            !info.setNumber(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread", 1))
            Fail("settings");
        if (centraladmin::SetApplication(kAppId, kAppType, "client01").IsError()) Fail("application");
        if (ZQMMGroups::AddGroup(kGroup).IsError()) Fail("media group");
        ZQMMGroupVolume v;
        v.volumeId = kVolume;
        v.mediaGroupId = kGroup;
        v.mediaType = DataMoverBaseTapeCat::kMediaTypeMagnetic;
        v.mountPath = mountPath;
        v.mountPathId = 1;
        v.blockSizeKB = kBlockKB;
        v.state = ZQMMGroups::kActive;
        if (ZQMMGroups::AddVolume(v).IsError()) Fail("volume");
        return true;
    }();
    (void)ready;
}

inline void AddArchiveFile(int afId) {
    CreateAfileArgsDS_t a;
    a.uArdmeshId = kArdmesh;
    a.uArchGroupId = kArchGroup;
    a.uArchFileId = static_cast<uint32_t>(afId);
    a.uCopyId = kCopy;
    a.ullAppId = kAppId;
    a.ullFileType = 1;
    a.sArchFileName = "afile" + std::to_string(afId);
    if (ArchiveManagerDS().createAfile(a).IsError()) Fail("archive file");
}

inline DMInitParams Params(long long jobId, bool write) {
    DMInitParams p;
    p.bWriteMode = write;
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

inline DMOpenArchiveParams OpenParams(int afId) {
    DMOpenArchiveParams p;
    p.archFileId = afId;
    p.archGroupId = kArchGroup;
    p.copyId = kCopy;
    p.ardmeshId = kArdmesh;
    return p;
}

// Init and Create of a backup stream for one archive file; 0 or the mover's result.
inline int StartBackup(DataMoverBaseTapeCat& dm, long long jobId, int afId, _JobContext& ctx) {
    ctx.jobId = jobId;
    DMInitParams const p = Params(jobId, true);
    if (int const r = dm.Init(p, &ctx); r != 0) return r;
    DMArchiveFileInit a;
    a.iArchFileId = afId;
    a.iArchFileSeqNo = 1;
    a.iFirstChunkSeqNo = 1;
    std::snprintf(a.szClientName, sizeof a.szClientName, "%s", "client01");
    return dm.Create(p, a, &ctx);
}

inline int WriteChain(DataMoverBaseTapeCat& dm, int afId, char const* buffer, size_t size, _JobContext* ctx) {
    bool closed = false;
    unsigned long long unused = 0;
    int records = 0;
    return dm.WritePipeLineBuffer(0, afId, buffer, static_cast<int>(size), closed, unused, records, ctx);
}

// The end of an archive file as a host does it: register, commit when told, poll, else Close.
inline int FinishBackup(DataMoverBaseTapeCat& dm, int afId, _JobContext* ctx) {
    bool closeNow = false;
    if (int const r = dm.RegisterForClose(afId, closeNow, ctx); r != 0) return r;
    if (closeNow)
        if (int const r = dm.CommitData(afId, ctx); r != 0) return r;
    bool closed = false;
    if (int const r = dm.PollForClose(afId, closed, ctx); r != 0) return r;
    return closed ? 0 : dm.Close(afId, ctx);
}

// One pipeline record in network order: a tag header and its data.
inline std::vector<char> Record(uint32_t type, int afId, std::vector<char> const& data, unsigned seq) {
    _PIPE_LINE_TAG_HEADER h{};
    std::memcpy(h.magic, kTagHeaderMagic, sizeof h.magic);
    h.seq_no = zqbe::ToBE(uint64_t{seq});
    h.buf_type = zqbe::ToBE(type);
    h.data_size = zqbe::ToBE(static_cast<uint32_t>(data.size()));
    h.afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
    std::vector<char> r(sizeof h);
    std::memcpy(r.data(), &h, sizeof h);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

inline std::vector<char> DataRecord(int afId, size_t bytes, unsigned seq) {
    std::vector<char> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + seq * 17) & 0xFF);
    return Record(kDataRecord, afId, data, seq);
}

// A file-header record as a host sends one: a network-order JXFileHeader naming the file.
inline std::vector<char> FsHeaderRecord(int afId, char const* path, unsigned seq, uint64_t flags = 0) {
    JXFileHeader fh;
    InitializeJXFileHeader(&fh);
    fh.ullFlags = flags;
    std::snprintf(fh.szText, sizeof fh.szText, "%s", path);
    ConvertJXFileHeaderByteOrderInPlace(&fh);
    std::vector<char> data(sizeof fh);
    std::memcpy(data.data(), &fh, sizeof fh);
    return Record(kFsHeaderRecord, afId, data, seq);
}

// Records laid one after another in one buffer, each header pointing at the next.
inline std::vector<char> Chain(std::vector<std::vector<char>> const& records) {
    std::vector<char> out;
    for (size_t i = 0; i < records.size(); ++i) {
        size_t const at = out.size();
        out.insert(out.end(), records[i].begin(), records[i].end());
        uint32_t const next = i + 1 < records.size() ? static_cast<uint32_t>(out.size()) : 0;
        reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(out.data() + at)->next_hdr_offset = zqbe::ToBE(next);
    }
    return out;
}

// One committed chunk with the parts of archive files in it, as an auxiliary copy reads it.
struct CommittedChunk {
    DmAuxCopyOpenChunkArgs args;
    std::list<AuxCopyDataInfo> files;
    std::string path;
};

inline std::vector<CommittedChunk> CommittedChunks() {
    centraldb::Connection db;
    std::vector<centraldb::Row> chunks;
    if (db.Query("SELECT chunk_id, volume_id, file_mark, header_version, phys_size, log_size FROM chunk"
                 " WHERE committed = 1 ORDER BY chunk_id",
                 {}, chunks)
            .IsError())
        Fail("chunks");
    std::vector<CommittedChunk> out;
    for (auto const& c : chunks) {
        CommittedChunk s;
        s.args.llChunkId = centraldb::AsInt(c[0]);
        s.args.llVolumeId = centraldb::AsInt(c[1]);
        s.args.llFileNumber = centraldb::AsInt(c[2]);
        s.args.llChunkHeaderVersion = centraldb::AsInt(c[3]);
        s.args.llChunkPhysicalSize = centraldb::AsInt(c[4]);
        s.args.llChunkLogicalSize = centraldb::AsInt(c[5]);
        std::vector<centraldb::Row> parts;
        if (db.Query("SELECT afid, seq, phys_start, log_start, phys_size, log_size FROM chunk_afile"
                     " WHERE chunk_id = ?1 ORDER BY afid",
                     {s.args.llChunkId}, parts)
                .IsError())
            Fail("chunk parts");
        for (auto const& p : parts) {
            AuxCopyDataInfo f;
            f.llArchFileId = centraldb::AsInt(p[0]);
            f.llChunkSeqNo = centraldb::AsInt(p[1]);
            f.llPhysicalStartOffset = f.llReadStartOffset = centraldb::AsInt(p[2]);
            f.llLogicalStartOffset = f.llLogicalReadStartOffset = centraldb::AsInt(p[3]);
            f.llPhysicalSizeInChunk = centraldb::AsInt(p[4]);
            f.llLogicalSizeInChunk = centraldb::AsInt(p[5]);
            s.files.push_back(f);
        }
        auto v = ZQMMGroups::Volume(static_cast<int>(s.args.llVolumeId));
        if (!v) Fail("volume of a chunk");
        s.path = ZQMMGroups::VolumeFolder(*v) + "/CHUNK_" + std::to_string(s.args.llChunkId);
        out.push_back(s);
    }
    return out;
}

inline std::vector<char> FileBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Drops a starting input into the folder named by ZQ_FUZZ_SEEDS (scripts/fuzz.sh points
// it at the target's corpus), so that the run starts from what the library really wrote.
inline void WriteSeed(std::string const& name, std::vector<char> const& bytes) {
    char const* dir = std::getenv("ZQ_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    WriteWhole(std::string(dir) + "/seed-" + name, reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

}  // namespace zqfuzz
