// The other roads out of a dedup chunk one of whose files is the input: the DR reader's
// records, the auxiliary copy's single records, the database reconstruction's links, the
// index-free restore with its substitutes for damaged ranges, and the verification's reads
// of stored blocks run by run and of their ids. A record handed out is whole (its header's
// length of data behind it) and of the archive file restored; a link batch is whole links;
// a run is the blocks it names, within the buffer; damage ends a road with an error.
// Input: a selector byte (the file replaced: modulo 4 on the tag-stream roads, the metadata
// file, SFile 1, 2 or 3; modulo 6 on the verification's, also the metadata and SFile
// indexes), a road byte (modulo 8, 6 and 7 as 4 and 5; bit 3 checks tag CRCs), then the
// file's bytes.
#include "DataMover2/ReadPrimary.h"
#include "DataMover2/SDDBMntPathInfo.h"
#include "fuzz/DedupHost.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"

namespace {

using namespace zqfuzz::dedup;

constexpr int kMaxSteps = 4096;

class Reader : public ChunkReader {
public:
    Reader(_JobContext const& ctx, Store* store, ZQMMreserveMount* reservation, bool crc)
        : ChunkReader(ctx, store, reservation, crc) {
        CopyWholeChunk();
    }

    static void ExpectWhole(char const* record, int bytes) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(record);
        if (bytes != kTagHeaderSize + static_cast<int64_t>(TagDataLengthNBO(h))) __builtin_trap();
        if (zqbe::FromBE(h->afile_id) != static_cast<uint32_t>(kArchiveFileId)) __builtin_trap();
    }

    void DrRecords() {
        for (int i = 0; i < kMaxSteps; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            int const r = DrReaderReadChunk(Buffer(), rp, end, hdr);
            if (r != 0) {
                if (r != -1) __builtin_trap();
                return;
            }
            if (end) return;
            if (rp.physicalBytesRead > static_cast<int>(Size())) __builtin_trap();
        }
    }

    void AuxRecords() {
        for (int i = 0; i < kMaxSteps; ++i) {
            DMReadParams rp;
            bool end = false;
            int const r = ReadForAuxCopy(Buffer(), rp, end, false);
            if (r != 0) {
                if (r != -1) __builtin_trap();
                return;
            }
            if (end) return;
            ExpectWhole(Buffer(), rp.physicalBytesRead);
        }
    }

    void ReconstructionLinks() {
        SetDataMoverJobMode(DM_JOB_MODE_DDB_RECON_READER, true);
        if (InitializeDedupDBReconstructorLinkReader() != 0) return;
        for (int i = 0; i < kMaxSteps; ++i) {
            int filled = 0;
            int count = 0;
            bool done = false;
            int const size = 5 * kReconsLinkEntrySize + 7;
            if (GetDedupDBReconstructorLinks(Buffer(), size, filled, count, done) != 0) break;
            if (filled < 0 || filled > size || filled != count * kReconsLinkEntrySize) __builtin_trap();
            if (done) break;
        }
        DeInitializeDedupDBReconstructorLinkReader();
    }

    // As the host's index-free restore reads: a header, then its data in pieces the buffer
    // holds; damage it may hand substitutes for.
    void IndexFree() {
        m_bZQSIDevice = true;
        uint32_t left = 0;
        for (int i = 0; i < kMaxSteps; ++i) {
            bool const header = left == 0;
            DMReadParams rp;
            rp.readTagHeader = header;
            rp.physicalBytesToBeRead = header ? kTagHeaderSize : static_cast<int>(std::min<uint32_t>(left, kReadBufferSize));
            bool end = false;
            unsigned long long offset = 0;
            int const r = ReadChunkForIndexFreeRestore(Buffer(), rp, end, offset);
            if (r != 0) {
                if (r != -1) __builtin_trap();
                if (!IsChunkCorrupted() || InitAuxCopyCorruptedChunkInfo(header) != 1) return;
                left = 0;
                continue;
            }
            if (end) return;
            if (rp.physicalBytesRead < 0 || rp.physicalBytesRead > rp.physicalBytesToBeRead) __builtin_trap();
            if (header) {
                if (rp.physicalBytesRead != kTagHeaderSize) __builtin_trap();
                left = TagDataLengthNBO(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(Buffer()));
            } else {
                if (rp.physicalBytesRead == 0) return;
                left -= static_cast<uint32_t>(rp.physicalBytesRead);
            }
        }
    }

    static size_t Size() { return kTagHeaderSize + kReadBufferSize; }
    static char* Buffer() {
        static std::vector<char> buffer(Size());
        return buffer.data();
    }
};

// A verification mover bound to the chunk through its mount path, as the host binds one.
class Verifier : public Mover {
public:
    Verifier(Host& h) : Mover(h.ctx, false, nullptr, &h.reservation) {
        m_iCopyId = 900;
        AddMountPath(h.mountPath, 0);
        MMMountPathIdStatusInfo listed;
        listed.uMountPathId = kMountPathId;
        ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(m_iCopyId), {listed});
    }

    // Runs of stored blocks until the chunk ends, in a buffer of `room` bytes, growing it
    // as far as a block asks.
    void Runs(char* buffer, uint32_t room) {
        _SDDBMntPathInfo info;
        if (InitPrimaryFile(kChunkId, kVolumeId, kMountPathId, kAMId, &info, static_cast<int>(kEngineId)) != 0) return;
        uint32_t sfile = 0;
        bool end = false;
        uint64_t highest = 0;
        for (int i = 0; i < kMaxSteps && !end; ++i) {
            uint64_t needed = 0;
            std::vector<ReadPrimary> primaries;
            int const r = ReadChunkPrimaryData(0, i == 0, UINT32_MAX, buffer, room, needed, sfile, primaries, highest,
                                               info, end);
            if (r == -4) {
                if (needed <= room) __builtin_trap();
                if (needed > Reader::Size()) break;
                room = static_cast<uint32_t>(needed);
                continue;
            }
            if (r < 0) break;
            int64_t sum = 0;
            for (auto const& p : primaries) sum += p.iSize;
            if (static_cast<uint32_t>(r) > room || (r > 0 && sum != r)) __builtin_trap();
        }
        DeInitPrimaryFile();
    }

    void Ids() {
        _SDDBMntPathInfo info;
        if (InitPrimaryFile(kChunkId, kVolumeId, kMountPathId, kAMId, &info, static_cast<int>(kEngineId)) != 0) return;
        std::vector<uint64_t> ids;
        bool end = false;
        for (int i = 0; i < kMaxSteps && !end; ++i) {
            size_t const before = ids.size();
            if (ReadPrimaryDataIds(ids, 2, end, i == 0) != 0) break;
            if (ids.size() - before > 2) __builtin_trap();
        }
        DeInitPrimaryFile();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    h.DropNonSIFile();
    h.SeedEachFile("road", {0, 1, 2, 3, 4, 5});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    Host& h = TheHost();
    uint8_t const road = data[1] & 7;
    if (road % 6 >= 4) {
        h.Replace(data[0] % 6, data + 2, size - 2);
        Verifier verifier(h);
        if (road % 6 == 4)
            verifier.Runs(Reader::Buffer(), 4096);
        else
            verifier.Ids();
        return 0;
    }
    h.Replace(data[0] % kTagStreamFiles, data + 2, size - 2);

    auto store = h.OpenChunk();
    if (!store) return 0;
    {
        Reader reader(h.ctx, store.get(), &h.reservation, (data[1] & 8) != 0);
        switch (road % 4) {
        case 0: reader.DrRecords(); break;
        case 1: reader.AuxRecords(); break;
        case 2: reader.ReconstructionLinks(); break;
        default: reader.IndexFree(); break;
        }
    }
    store->Close();
    return 0;
}
