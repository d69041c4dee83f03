// One DR scan step of the plain mover over an object of a disk volume: the peek and its
// classification, the object read whole (a chunk-map trailer by the size it names, and its
// copy), the rest of a chunk's first block, and the scan of a version-1 chunk to its trailer.
// Input: an option byte (bit 0: scan a version-1 chunk to its trailer; bit 1: the volume is
// read through NDMP), then the object's bytes.
#include <filesystem>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/TagHeader.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/HostStream.h"

namespace {

constexpr int kBlockKB = 4;
constexpr int kBlock = kBlockKB * 1024;

class DrMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_bNDMP;
    using DataMoverBaseTapeCat::m_chunkInfo;
};

std::string Volume() { return zqfuzz::PrivateHome() + "/ZQ_MAGNETIC/V_1"; }

DrMover& Mover() {
    static DrMover* const mover = [] {
        std::filesystem::create_directories(Volume());
        std::filesystem::create_directories(zqfuzz::PrivateHome() + "/meta");
        auto* m = new DrMover();
        m->SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
        if (m->Init(dmhost::ReadParams(600), nullptr) != 0) std::abort();
        std::string path = Volume();
        m->DrReaderSetAccessPath(path.data());
        m->DrReaderSetMediaType(DataMoverBaseTapeCat::kMediaTypeMagnetic);
        m->SetMetadatLoc(zqfuzz::PrivateHome() + "/meta");
        m->DrReaderSetStartingFileMarkerNumber(1);
        return m;
    }();
    return *mover;
}

std::string Padded(std::string text, size_t size = 1024) {
    text.resize(std::max(text.size(), size), ' ');
    return text;
}

void Seeds() {
    std::string chunk = Padded(
        "CHUNK_HEADER_VERSION 1 \n HeaderSize 1024 \n FileId 4 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n "
        "ChunkVolFM 2 \n CHUNK_HEADER_END 1 \n");
    auto record = [](uint32_t n) {
        _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(1, n, 4);
        return std::string(reinterpret_cast<char const*>(&h), sizeof h) + std::string(n, 'r');
    };
    chunk += record(kBlock - 1024 - kTagHeaderSize) + record(100) + record(200);
    chunk += Padded(
        "CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n FileId 4 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n "
        "ChunkVolFM 2 \n ChunkLogicalSize 300 \n ChunkPhysicalSize 492 \n CHUNK_TRAILER_END 1 \n");
    std::vector<char> c{1};
    c.insert(c.end(), chunk.begin(), chunk.end());
    zqfuzz::WriteSeed("chunk-v1", c);

    std::string trailer =
        "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12288\nNumberOfArchFilesInChunk 1\nArdmeshId 2\nChunkId 4711\n"
        "ArchGroupId 3\nCopyId 5\nStreamId 6\nMediaGroupId 1\nFileMarkNumber 2\nVolumeId 7\n"
        "TotalPhysicalChunkSize 3000\nTotalLogicalChunkSize 6000\nTesmarVersion 11.40\nuniqueMediaIdString M\n"
        "HwEncKey \nSIDBEngineId 0\nCargohostVersion 11.40\n";
    trailer.resize(2048, '0');
    std::string section =
        "ArchiveFileVersion 2\nArchFileId 4\nIsArchFileClosed 1\nAppId 55\nJobId 12\nCreateJobId 11\nAppType 78\n"
        "BackupLevel 1\nBackupTime 1700\nFileType 1\nFileSeqNo 1\nClientName host1\nArchiveFileName \n"
        "ChunkSeqNumber 1\nPhysicalSizeInChunk 1000\nLogicalSizeInChunk 2000\nPhysicalOffsetForChunk 0\n"
        "LogicalOffsetForChunk 0\nEncryptionType 0\nNeedPassPhrase 0\nDataEncKey K\nRsaPriKey R\n"
        "ObjNameForNAS N/A\nObjNameVersionForNAS 0\n";
    section.resize(10240, '0');
    std::vector<char> t{0};
    t.insert(t.end(), trailer.begin(), trailer.end());
    t.insert(t.end(), section.begin(), section.end());
    zqfuzz::WriteSeed("trailer", t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Mover();
    Seeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    zqfuzz::WriteWhole(Volume() + "/CHUNK_1", data + 1, size - 1);
    DrMover& dm = Mover();
    // A media object per input: it holds the volume's chunk list open until it goes. It is
    // the disk's: the NDMP flag of the previous input would make it an NDMP tape's.
    dm.m_bNDMP = false;
    if (dm.DrReaderInitRestoreMedia() != 0 || dm.DrReaderSetVolumeBlockSize(kBlockKB) != 0 ||
        dm.DrReaderInitCatalogOperation(0) != 0)
        std::abort();
    dm.m_bNDMP = (data[0] & 2) != 0;
    DrReaderMetaData md;
    bool end = false;
    int const before = dm.m_chunkInfo.getFileNumber();
    int const r = dm.DrReaderGetChunkInformation(md, end, (data[0] & 1) != 0);
    int const moved = dm.m_chunkInfo.getFileNumber() - before;
    if (moved != 1 && moved != 2) __builtin_trap();
    if (r == 0 && md.metaDataType != 0 && md.metaDataType != DR_READER_ARCHFILE_INFO &&
        md.metaDataType != DR_READER_ARCHFILE_TRAILER_INFO && md.metaDataType != DR_READER_ARCHFILE_CHUNK_INFO &&
        md.metaDataType != DR_READER_CHUNK_INFO_PRE_5_0 && md.metaDataType != DR_READER_CHUNK_HEADER_INFO)
        __builtin_trap();
    // A summed chunk never reports more than it read.
    if (md.metaDataType == DR_READER_CHUNK_INFO_PRE_5_0 &&
        (md.chunkInfo.physicalChunkSize > static_cast<int64_t>(size) || md.chunkInfo.logicalChunkSize < -1))
        __builtin_trap();
    // The volume holds one object: the next step ends it.
    DrReaderMetaData next;
    dm.DrReaderGetChunkInformation(next, end, true);
    if (!end) __builtin_trap();
    dm.DestroyMediaObject();
    return 0;
}
