#pragma once
// What a backup host does with the library, without a test framework: the central-server
// records a writer needs in the platform home, pipeline records, and the calls a host
// makes (Init, Create per archive file, Write or chained WritePipeLineBuffer,
// RegisterForClose, CommitData, PollForClose until closed or Close; Init, Open and Read
// to restore), under the numbers the tests, the benchmarks and the fuzz targets share.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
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

inline constexpr hostkit::HostIds kStreamIds{.mediaGroup = kGroup,
                                             .ardmesh = kArdmesh,
                                             .appId = kAppId,
                                             .appType = kAppType,
                                             .archGroup = kArchGroup,
                                             .copy = kCopy,
                                             .streamId = 5,
                                             .client = kClient,
                                             .mediaHost = "mediahost1"};

using hostkit::AddDiskVolume;
using hostkit::Finish;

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
    _PIPE_LINE_TAG_HEADER const h =
        MakeTagHeader(type, static_cast<uint32_t>(data.size()), afId, uint64_t{seed}, nextOffset);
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
    return Record(PL_FS_HDR, afId, data, seed);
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
    if (CYjError e = hostkit::SetServerSettings("cs01"); e.IsError()) return e;
    return centraladmin::SetApplication(kAppId, kAppType, kClient);
}

inline CYjError CreateArchiveFile(int afId) {
    return hostkit::CreateArchiveFile(kStreamIds, afId, "afile" + std::to_string(afId));
}

inline DMInitParams Params(long long jobId, int group = kGroup) {
    hostkit::HostIds ids = kStreamIds;
    ids.mediaGroup = group;
    return hostkit::InitParams(ids, jobId, true);
}

inline DMArchiveFileInit AfInit(int afId) { return hostkit::ArchiveFileInit(kStreamIds, afId); }

inline DMInitParams ReadParams(long long jobId, int group = kGroup) {
    DMInitParams p = Params(jobId, group);
    p.bWriteMode = false;
    return p;
}

inline DMOpenArchiveParams OpenParams(int afId) { return hostkit::OpenParams(kStreamIds, afId); }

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

using hostkit::CommittedChunk;
using hostkit::CommittedChunks;

}  // namespace dmhost
