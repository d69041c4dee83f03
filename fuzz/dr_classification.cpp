// The DR scan of a dedup volume through the deduplicating mover: each object the catalogue
// hands out is peeked at, classified, read whole (a chunk-map trailer by the size it names)
// and parsed into the DR record.
// Input: a selector byte (the object replaced, modulo 2: the chunk metadata file, which the
// scan finds as a chunk header, or the chunk map trailer), then the object's bytes.
#include <string>

#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr size_t kObjects[] = {0, 6};  // of the host's files: the metadata file, the trailer
// The volume holds two objects; a scan that goes on past a few more is not moving.
constexpr int kMaxSteps = 8;

// The mover as the DR front end drives it over a store it was handed.
class DrMover : public DataMoverSingleInstancer {
public:
    DrMover() : DataMoverSingleInstancer(true, false) { m_userApplicationType = DM_USER_APPLN_DR_READER; }
    ~DrMover() override { m_MediaObject = nullptr; }
    DrMover(DrMover const&) = delete;
    DrMover& operator=(DrMover const&) = delete;

    void Scan(SingleInstancer_FS* store) {
        m_MediaObject = store;
        m_chunkInfo.setFileNumber(m_nDrStartFileMarker);
        for (int i = 0; i < kMaxSteps; ++i) {
            DrReaderMetaData md;
            bool end = false;
            int const before = m_chunkInfo.getFileNumber();
            int const r = DrReaderGetChunkInformation(md, end, true);
            if (m_chunkInfo.getFileNumber() != before + 1) __builtin_trap();
            if (r == 0 && md.metaDataType != 0 && md.metaDataType != DR_READER_ARCHFILE_INFO &&
                md.metaDataType != DR_READER_ARCHFILE_TRAILER_INFO && md.metaDataType != DR_READER_ARCHFILE_CHUNK_INFO &&
                md.metaDataType != DR_READER_CHUNK_HEADER_INFO)
                __builtin_trap();
            if (getErrorCode() == DmErr::kEndOfMountPath) break;
        }
        m_MediaObject = nullptr;
    }
};

std::string TrailerSeed() {
    std::string section =
        "ArchiveFileVersion 2\nArchFileId 21\nIsArchFileClosed 1\nAppId 5\nJobId 9\nCreateJobId 9\nAppType 78\n"
        "BackupLevel 1\nBackupTime 1700000000\nFileType 1\nFileSeqNo 1\nClientName client01\nArchiveFileName \n"
        "ChunkSeqNumber 1\nPhysicalSizeInChunk 100\nLogicalSizeInChunk 200\nPhysicalOffsetForChunk 0\n"
        "LogicalOffsetForChunk 0\nEncryptionType 0\nNeedPassPhrase 0\nDataEncKey K\nRsaPriKey R\nObjNameForNAS N/A\n"
        "ObjNameVersionForNAS 0\n";
    std::string t = "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12288\nNumberOfArchFilesInChunk 1\nArdmeshId 2\n"
                    "ChunkId 20\nArchGroupId 3\nCopyId 1\nStreamId 1\nMediaGroupId 3\nFileMarkNumber 2\nVolumeId 7\n"
                    "TotalPhysicalChunkSize 100\nTotalLogicalChunkSize 200\nTesmarVersion 11.0\n"
                    "uniqueMediaIdString ABC\nHwEncKey \nSIDBEngineId 77\nCargohostVersion 11.0.1\n";
    t.resize(2048, '0');
    section.resize(10240, '0');
    return t + section;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    std::vector<char> meta{0};
    meta.insert(meta.end(), h.written[kObjects[0]].begin(), h.written[kObjects[0]].end());
    zqfuzz::WriteSeed("chunk-header", meta);
    std::string const trailer = TrailerSeed();
    std::vector<char> t{1};
    t.insert(t.end(), trailer.begin(), trailer.end());
    zqfuzz::WriteSeed("trailer", t);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    Host& h = TheHost();
    h.Replace(kObjects[data[0] % std::size(kObjects)], data + 1, size - 1);
    static DrMover* const mover = new DrMover();
    MediaFsInitParams p = h.Params(2);
    p.m_nUserApplicationType = DM_USER_APPLN_DR_READER;
    p.m_pReserveMount = nullptr;
    auto store = std::make_unique<Store>(&h.ctx, h.fsParams, true, 0);
    if (store->Init(p, false) != 0) Fail("DR store");
    if (store->SetDrReaderVolumeBlockSize(64) != 0) Fail("DR block size");
    if (store->InitCatalogOperation(0) != 0) Fail("catalogue");
    mover->Scan(store.get());
    return 0;
}
