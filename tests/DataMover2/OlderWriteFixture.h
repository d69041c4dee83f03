#pragma once
// A host whose deduplicating mover does not write to a deduplicating device: streams of
// records through it, and the chunk metadata files and run data files it leaves, taken apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "formats/SIRecords.h"
#include "hostkit/RecordChain.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"

namespace dmhost::olderwrite {

// Keeps a copy of every record it was handed, as it stored them.
class OlderMover : public dedupread::RecordingSiMover {
public:
    OlderMover() : RecordingSiMover(false) {}
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverSingleInstancer::WritePipeLineBuffer;
};

// One record of a chunk metadata file: its header and the data stored behind it (none for
// the headers of a run, whose data lies in the run's data file).
struct MetaRecord {
    size_t at = 0;
    std::vector<char> bytes;
    uint32_t Type() const { return zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data())->buf_type); }
    // Name of a reference header, as far as its NUL.
    std::string Name() const {
        if (bytes.size() < kRefHdrShortRecordSize) return {};
        char const* n = bytes.data() + kTagBytes;
        return std::string(n, strnlen(n, SingleInstanceReferenceHdrEx::kNameSize));
    }
};

// The records of a chunk metadata file after its header, until the block padding.
inline std::vector<MetaRecord> ParseMeta(std::vector<char> const& b) {
    std::vector<MetaRecord> out;
    std::string const text(b.begin(), b.end());
    size_t at = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), std::min<size_t>(b.size(), kHeaderBytes));
    bool inRun = false;
    while (at != std::string::npos && at + kTagBytes <= b.size()) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + at);
        if (!HasTagHeaderMagic(*h)) break;
        uint32_t const type = zqbe::FromBE(h->buf_type);
        bool const headerOnly = inRun && type != PL_DM_SI_METADATA_REF_HDR_END;
        size_t const len = kTagBytes + (headerOnly ? 0 : TagDataLengthNBO(h));
        if (at + len > b.size()) break;
        out.push_back({at, std::vector<char>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len))});
        if (type == PL_DM_SI_METADATA_REF_HDR_START) inRun = true;
        if (type == PL_DM_SI_METADATA_REF_HDR_END) inRun = false;
        at += len;
    }
    return out;
}

inline std::vector<uint32_t> Types(std::vector<MetaRecord> const& records) {
    std::vector<uint32_t> t;
    for (auto const& r : records) t.push_back(r.Type());
    return t;
}

class OlderWriteTest : public DmHostTest {
protected:
    static constexpr int kMountPathId = 1;
    static constexpr int kAf = 1;

    void SetUp() override {
        DmHostTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(dedupread::MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
    }
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        DmHostTest::TearDown();
    }

    // A data record of n bytes, deduplicable or not.
    static std::vector<char> Data(size_t n, unsigned seed, bool dedupable, uint32_t type = PL_DATA) {
        std::vector<char> r = Record(type, kAf, dedupread::Pattern(n, seed), seed);
        if (dedupable) Header(r)->flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
        return r;
    }
    static std::vector<char> Item(char const* name, unsigned seed) { return FsHeaderRecord(kAf, name, seed); }

    // Init and Create of a job writing archive file kAf.
    void StartJob(OlderMover& dm, long long jobId = 700) {
        AddArchiveFile(kAf);
        ASSERT_EQ(Start(dm, jobId, kAf, ctx), 0) << dm.m_szErrorString;
    }
    // One buffer of records; the mover's answer.
    int Send(OlderMover& dm, std::vector<std::vector<char>> const& records, bool newChunk = false) {
        std::vector<char> buffer = Chain(records);
        int flags = 0;
        return dm.WritePipeLineBuffer(kCopy, kAf, buffer.data(), static_cast<int>(buffer.size()), newChunk, afOffset,
                                      flags, &ctx);
    }

    // Restores archive file kAf through a fresh reader by header and data requests; empty
    // when it gives back the stored records, else where it failed or what differs.
    // One backup job of a mover without the device flag over what add puts in its record
    // chain; stored gets the records the mover was handed.
    template <typename Add>
    void BackUpChain(std::vector<std::vector<char>>& stored, Add add) {
        OlderMover dm;
        ASSERT_NO_FATAL_FAILURE(StartJob(dm));
        hostkit::RecordChain chain(dm, kCopy, kAf, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        add(chain);
        ASSERT_EQ(chain.Flush(), 0) << dm.m_szErrorString;
        ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
        stored = dm.records;
    }

    std::string RestoreDifference(std::vector<std::vector<char>> const& stored, long long jobId) {
        OlderMover reader;
        if (reader.Init(ReadParams(jobId), nullptr) != 0) return std::string("Init: ") + reader.m_szErrorString;
        if (reader.Open(OpenParams(kAf)) != 0) return std::string("Open: ") + reader.m_szErrorString;
        std::vector<std::vector<char>> got;
        std::string const failed = RestoreByHeaderAndData(reader, got);
        if (!failed.empty()) return failed + ": " + reader.m_szErrorString;
        std::vector<std::vector<char>> restored;
        for (auto const& r : got) restored.push_back(dedupread::Rewritable(r));
        std::string const diff = Difference(restored, dedupread::Restorable(stored));
        reader.Destroy(nullptr);
        return diff;
    }

    std::string ChunkDir(int64_t chunkId) const { return VolumeFolder(kVolume) + "/" + sifs::GetChunkDirName(chunkId); }
    std::vector<char> MetaBytes(int64_t chunkId) const {
        return FileBytes(ChunkDir(chunkId) + "/" + sifs::GetChunkMetadataName(chunkId));
    }
    // The chunks archive file kAf lies in, as the archive manager committed them.
    static std::vector<int64_t> CommittedChunks() {
        std::vector<int64_t> ids;
        for (auto const& p : CommittedParts())
            if (p.afId == kAf) ids.push_back(p.chunkId);
        return ids;
    }

    _JobContext ctx{};
    unsigned long long afOffset = 0;
};

}  // namespace dmhost::olderwrite
