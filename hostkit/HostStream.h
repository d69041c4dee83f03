#pragma once
// What a backup host does with the library, without a test framework: the central-server
// records a writer needs in the platform home, pipeline records, and the calls a host
// makes (Init, Create per archive file, Write or chained WritePipeLineBuffer,
// RegisterForClose, CommitData, PollForClose until closed or Close; Init, Open and Read
// to restore). Tests and benchmarks drive streams through it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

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
constexpr uint32_t kDataRecord = 2;
constexpr uint32_t kFsHeaderRecord = 0x80;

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
    using DataMoverBaseTapeCat::m_llFsHeaderLength;
    using DataMoverBaseTapeCat::m_iSeekDiscardCount;
    using DataMoverBaseTapeCat::m_iVolumeId;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::m_writeOffset;
};

// One pipeline record in network order: a tag header and its data.
inline std::vector<char> Record(uint32_t type, uint32_t afId, std::vector<char> const& data, unsigned seed = 1,
                                uint32_t nextOffset = 0) {
    _PIPE_LINE_TAG_HEADER h{};
    std::memcpy(h.magic, kTagHeaderMagic, sizeof h.magic);
    h.seq_no = zqbe::ToBE(uint64_t{seed});
    h.buf_type = zqbe::ToBE(type);
    h.data_size = zqbe::ToBE(static_cast<uint32_t>(data.size()));
    h.afile_id = zqbe::ToBE(afId);
    h.next_hdr_offset = zqbe::ToBE(nextOffset);
    std::vector<char> r(sizeof h + data.size());
    std::memcpy(r.data(), &h, sizeof h);
    if (!data.empty()) std::memcpy(r.data() + sizeof h, data.data(), data.size());
    return r;
}

// The same with dataBytes of a pattern that follows the seed.
inline std::vector<char> Record(uint32_t type, uint32_t afId, size_t dataBytes, unsigned seed = 1,
                                uint32_t nextOffset = 0) {
    std::vector<char> data(dataBytes);
    for (size_t i = 0; i < dataBytes; ++i) data[i] = static_cast<char>((i * 31 + seed * 17) & 0xFF);
    return Record(type, afId, data, seed, nextOffset);
}

// A file-header record as a host sends one: a network-order JXFileHeader naming the file.
inline std::vector<char> FsHeaderRecord(uint32_t afId, char const* path, unsigned seed = 1, uint64_t flags = 0) {
    JXFileHeader fh;
    InitializeJXFileHeader(&fh);
    fh.ullFlags = flags;
    std::snprintf(fh.szText, sizeof fh.szText, "%s", path);
    ConvertJXFileHeaderByteOrderInPlace(&fh);
    std::vector<char> data(sizeof fh);
    std::memcpy(data.data(), &fh, sizeof fh);
    return Record(kFsHeaderRecord, afId, data, seed);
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

// The registry values and central-server records every stream of the host needs, in the
// current platform home: the central server's name and versions, no reservation monitor
// (it is a neighbour's), and the application the archive files belong to.
inline CYjError PrepareCentralServer() {
    ZQPlatformInfo info;
    auto failed = [](char const* what) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO, "Cannot set %s in the registry", what);
    };
    if (info.setString(ZqRegNames::kCargohost, "sArdhiverHostName", "cs01") == 0) return failed("sArdhiverHostName");
    if (info.setString("", "sProductVersion", "11.0.0") == 0) return failed("sProductVersion");
    if (info.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0") == 0) return failed("AHVersion");
    if (info.setNumber(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread", 1) == 0)
        return failed("DataMoverDoNotStartMonitoringThread");
    return centraladmin::SetApplication(kAppId, kAppType, kClient);
}

// A disk volume of the media group on the mount path.
inline CYjError AddDiskVolume(int group, int volumeId, int state, std::string const& mountPath, int blockKB) {
    ZQMMGroupVolume v;
    v.volumeId = volumeId;
    v.mediaGroupId = group;
    v.mediaType = DataMoverBaseTapeCat::kMediaTypeMagnetic;
    v.mountPath = mountPath;
    v.mountPathId = 1;
    v.blockSizeKB = blockKB;
    v.state = state;
    return ZQMMGroups::AddVolume(v);
}

inline CYjError CreateArchiveFile(int afId) {
    CreateAfileArgsDS_t a;
    a.uArdmeshId = kArdmesh;
    a.uArchGroupId = kArchGroup;
    a.uArchFileId = static_cast<uint32_t>(afId);
    a.uCopyId = kCopy;
    a.ullAppId = kAppId;
    a.ullFileType = 1;
    a.sArchFileName = "afile" + std::to_string(afId);
    return ArchiveManagerDS().createAfile(a);
}

inline DMInitParams Params(long long jobId, int group = kGroup) {
    DMInitParams p;
    p.bWriteMode = true;
    p.iMediaGroupId = group;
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

inline DMArchiveFileInit AfInit(int afId) {
    DMArchiveFileInit a;
    a.iArchFileId = afId;
    a.iArchFileSeqNo = 1;
    a.iFirstChunkSeqNo = 1;
    std::snprintf(a.szClientName, sizeof a.szClientName, "%s", kClient);
    return a;
}

inline DMInitParams ReadParams(long long jobId, int group = kGroup) {
    DMInitParams p = Params(jobId, group);
    p.bWriteMode = false;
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

// A whole archive file through Read, record by record, until Read reports its end; the
// result of the last Read.
inline int RestoreAll(DataMoverBaseTapeCat& dm, std::vector<std::vector<char>>& out) {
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
inline int Start(DataMoverBaseTapeCat& dm, long long jobId, int afId, _JobContext& ctx, int group = kGroup) {
    ctx.jobId = jobId;
    DMInitParams const p = Params(jobId, group);
    if (int const r = dm.Init(p, &ctx); r != 0) return r;
    DMArchiveFileInit a = AfInit(afId);
    return dm.Create(p, a, &ctx);
}

// One record through Write; the record holds the mover's header edits afterwards.
inline int WriteOne(DataMoverBaseTapeCat& dm, int afId, std::vector<char>& record, _JobContext* ctx,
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

inline int WriteChain(DataMoverBaseTapeCat& dm, int afId, char const* buffer, size_t size, _JobContext* ctx,
                      bool* chunkClosed = nullptr) {
    bool closed = false;
    unsigned long long unused = 0;
    int records = 0;
    int const r =
        dm.WritePipeLineBuffer(0, afId, buffer, static_cast<int>(size), closed, unused, records, ctx);
    if (chunkClosed) *chunkClosed = closed;
    return r;
}

inline int WriteChain(DataMoverBaseTapeCat& dm, int afId, std::vector<char>& buffer, _JobContext* ctx,
                      bool* chunkClosed = nullptr) {
    return WriteChain(dm, afId, buffer.data(), buffer.size(), ctx, chunkClosed);
}

// The end of one archive file as a host does it: register, commit when told to, poll until
// the chunk holding it is committed (then the archive file is closed), else Close.
inline int Finish(DataMoverBaseTapeCat& dm, int afId, _JobContext* ctx) {
    bool closeNow = false;
    if (int const r = dm.RegisterForClose(afId, closeNow, ctx); r != 0) return r;
    if (closeNow)
        if (int const r = dm.CommitData(afId, ctx); r != 0) return r;
    bool closed = false;
    if (int const r = dm.PollForClose(afId, closed, ctx); r != 0) return r;
    return closed ? 0 : dm.Close(afId, ctx);
}

// One committed chunk with the parts of archive files in it, as an auxiliary copy reads it.
struct CommittedChunk {
    DmAuxCopyOpenChunkArgs args;
    std::list<AuxCopyDataInfo> files;
    std::string path;  // empty when the chunk's volume is unknown
};

// The committed chunks of one copy in chunk order, each with its parts in archive-file order.
inline CYjError CommittedChunks(int copyId, std::vector<CommittedChunk>& out) {
    centraldb::Connection db;
    std::vector<centraldb::Row> chunks;
    if (CYjError e = db.Query("SELECT chunk_id, volume_id, file_mark, header_version, phys_size, log_size FROM chunk"
                              " WHERE copyid = ?1 AND committed = 1 ORDER BY chunk_id",
                              {int64_t{copyId}}, chunks);
        e.IsError())
        return e;
    out.clear();
    for (auto const& c : chunks) {
        CommittedChunk s;
        s.args.llChunkId = centraldb::AsInt(c[0]);
        s.args.llVolumeId = centraldb::AsInt(c[1]);
        s.args.llFileNumber = centraldb::AsInt(c[2]);
        s.args.llChunkHeaderVersion = centraldb::AsInt(c[3]);
        s.args.llChunkPhysicalSize = centraldb::AsInt(c[4]);
        s.args.llChunkLogicalSize = centraldb::AsInt(c[5]);
        std::vector<centraldb::Row> parts;
        if (CYjError e = db.Query("SELECT afid, seq, phys_start, log_start, phys_size, log_size FROM chunk_afile"
                                  " WHERE chunk_id = ?1 ORDER BY afid",
                                  {s.args.llChunkId}, parts);
            e.IsError())
            return e;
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
        if (auto v = ZQMMGroups::Volume(static_cast<int>(s.args.llVolumeId)))
            s.path = ZQMMGroups::VolumeFolder(*v) + "/CHUNK_" + std::to_string(s.args.llChunkId);
        out.push_back(s);
    }
    return {};
}

}  // namespace dmhost
