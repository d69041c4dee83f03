#pragma once
// A stream of a DataMoverSingleInstancer onto a dedup store of its own media group and
// volume, for the fuzz targets that write chains of records to one: every input meets a
// stream just started (of a mover writing to a deduplicating device, or of the older one
// that does not), and the chunk folders an input made are removed afterwards so that
// the volume stays small.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "fuzz/FuzzHost.h"
#include "hostkit/HostSetup.h"
#include "platform/config/ZQPlatformInfo.h"

namespace zqfuzz {

class DedupWriteStream {
public:
    DedupWriteStream(int group, int volume, int afId, long long jobId)
        : m_group(group), m_volume(volume), m_af(afId), m_job(jobId) {}

    // The group with its dedup volume on a mount path of that name in the private home, the
    // archive file, and the first stream; once per process, after PrepareHost.
    void Prepare(char const* mountName) {
        AddArchiveFile(m_af);
        std::string const mountPath = PrivateHome() + "/" + mountName;
        ZQMMGroupVolume planned;
        planned.volumeId = m_volume;
        planned.mountPath = mountPath;
        if (ZQMMGroups::AddGroup(m_group).IsError() ||
            hostkit::MakeDedupVolume(kCopy, m_volume, ZQMMGroups::VolumeFolder(planned)).IsError() ||
            hostkit::AddDiskVolume(m_group, m_volume, ZQMMGroups::kActive, mountPath, kBlockKB, m_volume).IsError())
            Fail("dedup store");
        // The smallest write cache the store takes (a block and 64 KiB): every stream makes
        // and frees its caches, and at the default of 1 MiB each those pages were a good
        // part of an input. Inputs fill it sooner, so its flushes are met more often.
        if (ZQPlatformInfo().setNumber("Cargohost", "nSIFSCacheSizeKB", 1) == 0) Fail("cache size");
        Start();
    }

    // One input's chain through WritePipeLineBuffer, finished (its commit and the close) when
    // the stream took it and `finish` asks for it, given up otherwise; then a fresh stream on
    // a clean volume. older: the input goes to the mover that writes to no deduplicating
    // device.
    void Run(uint8_t const* chain, size_t size, bool finish, bool older = false) {
        if (older != m_older) {
            m_older = older;
            Start();
        }
        auto buffer = HeapCopy(chain, size);
        if (WriteChain(m_stream->dm, m_af, buffer.get(), size, &m_stream->ctx) == 0 && finish)
            Finish(m_stream->dm, m_af, &m_stream->ctx);
        m_stream.reset();
        RemoveChunkFiles();
        Start();
    }

private:
    struct Stream {
        explicit Stream(bool device) : dm(device, false) {}
        DataMoverSingleInstancer dm;
        _JobContext ctx;
    };

    void Start() {
        m_stream.reset();
        m_stream = std::make_unique<Stream>(!m_older);
        m_stream->ctx.jobId = m_job;
        DMInitParams params = dmhost::Params(m_job, m_group);
        params.llSignatureMode = 1;
        DMArchiveFileInit afInit = dmhost::AfInit(m_af);
        if (m_stream->dm.Init(params, &m_stream->ctx) != 0 || m_stream->dm.Create(params, afInit, &m_stream->ctx) != 0)
            Fail("stream start");
    }

    void RemoveChunkFiles() const {
        auto v = ZQMMGroups::Volume(m_volume);
        if (!v) Fail("dedup volume");
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(ZQMMGroups::VolumeFolder(*v), ec))
            if (e.path().filename().string().rfind("CHUNK", 0) == 0) std::filesystem::remove_all(e.path(), ec);
    }

    int const m_group;
    int const m_volume;
    int const m_af;
    long long const m_job;
    bool m_older = false;
    std::unique_ptr<Stream> m_stream;
};

}  // namespace zqfuzz
