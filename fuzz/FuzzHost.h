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
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/HostStream.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace zqfuzz {

using dmhost::Chain;
using dmhost::CommittedChunk;
using dmhost::Finish;
using dmhost::FsHeaderRecord;
using dmhost::kArchGroup;
using dmhost::kArdmesh;
using dmhost::kBlockKB;
using dmhost::kCopy;
using dmhost::kGroup;
using dmhost::kTagBytes;
using dmhost::kVolume;
using dmhost::OpenParams;
using dmhost::ReadParams;
using dmhost::Start;
using dmhost::WriteChain;

// A mover whose protected state the targets may set.
class FuzzMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_iMediaAMId;
    using DataMoverBaseTapeCat::m_zqmmReserveMount;
    using DataMoverBaseTapeCat::ResetPartialBytes;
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
        if (dmhost::PrepareCentralServer().IsError()) Fail("settings");
        if (ZQMMGroups::AddGroup(kGroup).IsError()) Fail("media group");
        if (dmhost::AddDiskVolume(kGroup, kVolume, ZQMMGroups::kActive, mountPath, kBlockKB).IsError()) Fail("volume");
        return true;
    }();
    (void)ready;
}

inline void AddArchiveFile(int afId) {
    if (dmhost::CreateArchiveFile(afId).IsError()) Fail("archive file");
}

inline std::vector<char> DataRecord(int afId, size_t bytes, unsigned seq) {
    return dmhost::Record(PL_DATA, static_cast<uint32_t>(afId), bytes, seq);
}

// The committed chunks the targets' backups left.
inline std::vector<CommittedChunk> CommittedChunks() {
    std::vector<CommittedChunk> out;
    if (dmhost::CommittedChunks(kCopy, out).IsError()) Fail("chunks");
    for (auto const& c : out)
        if (c.path.empty()) Fail("volume of a chunk");
    return out;
}

}  // namespace zqfuzz
