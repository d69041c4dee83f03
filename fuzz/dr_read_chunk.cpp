// The DR read of a chunk, one record per call, through the plain mover over a disk chunk
// file of unknown size (as the type probe opens one): records, damaged headers, a version-1
// chunk trailer or anything else where the next header should be.
// Input: the chunk file's bytes from its first record on.
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "DataMover2/dmchunkhelper.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/TagHeader.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int64_t kChunkId = 5;
// Each call reads at least a header: a chunk of the largest input ends well before this.
constexpr int kMaxReads = 4096;

class DrMover : public DataMoverBaseTapeCat {
public:
    explicit DrMover(std::string const& folder) {
        SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
        DMInitParams p;
        p.bWriteMode = false;
        if (Init(p, nullptr) != 0) __builtin_trap();
        m_mountPath = folder;
        m_iMediaType = kMediaTypeMagnetic;
        if (CreateMediaObject() != 0) __builtin_trap();
    }

    void ReadChunk() {
        DrReaderMetaData md;
        md.chunkInfo.chunkId = kChunkId;
        md.chunkInfo.chunkHeaderVersion = 3;
        md.chunkInfo.physicalChunkSize = kDrReaderUnknownObjectSize;
        if (DrReaderSetRestoreChunkInformation(md) != 0) __builtin_trap();
        MediaFSArchiveFileId_t id;
        dmchunkhelper::ClearIdentity(id);
        id.m_nArchFileId = -1;  // not the disk's next collected chunk file, this one
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nChunkId = kChunkId;
        id.m_nChunkHeaderVersion = 3;
        id.m_nPhysicalSize = kDrReaderUnknownObjectSize;
        if (m_MediaObject->Open(&id, false) != 0) return;
        // Exactly one record's room: a read behind it is caught.
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (int i = 0; i < kMaxReads; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            int const r = DrReaderReadChunk(buffer.data(), rp, end, hdr);
            if (r != 0) {
                if (rp.archFileId != -1) __builtin_trap();
                break;
            }
            if (end) {
                if (rp.physicalBytesRead != 0 || rp.archFileId != -1) __builtin_trap();
                break;
            }
            if (rp.physicalBytesRead < kTagHeaderSize || rp.physicalBytesRead > static_cast<int>(kMaxTagRecordBytes) ||
                rp.physicalBytesRead != kTagHeaderSize + static_cast<int>(TagDataLengthNBO(
                                                             reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer.data()))))
                __builtin_trap();
        }
        m_MediaObject->Close();
    }
};

std::vector<char> RecordSeed() {
    std::vector<char> out;
    for (uint32_t n : {100u, 0u, 3000u}) {
        _PIPE_LINE_TAG_HEADER h = MakeTagHeader(PL_DATA, n, 9);
        char const* p = reinterpret_cast<char const*>(&h);
        out.insert(out.end(), p, p + sizeof h);
        out.insert(out.end(), n, 'd');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    std::vector<char> records = RecordSeed();
    zqfuzz::WriteSeed("records", records);
    std::string trailer =
        "CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n "
        "ChunkVolFM 3 \n ChunkLogicalSize 3100 \n ChunkPhysicalSize 3388 \n CHUNK_TRAILER_END 1 \n";
    trailer.resize(1024, '\0');
    records.insert(records.end(), trailer.begin(), trailer.end());
    zqfuzz::WriteSeed("records-and-trailer", records);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    std::string const& home = zqfuzz::PrivateHome();
    zqfuzz::WriteWhole(home + "/CHUNK_" + std::to_string(kChunkId), data, size);
    static DrMover* const mover = new DrMover(home);
    mover->ReadChunk();
    return 0;
}
