#pragma once
// A dedup chunk the store wrote, made once per process for the fuzz targets that read one:
// three SFiles of six blocks, every third block pruned, SFiles 1 and 3 compacted by the
// pruned blocks (so they carry compaction maps). A target replaces one of the chunk's files
// with its input and reads the chunk through a fresh store and mover; the next input finds
// the file as the store wrote it again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/DedupChunkWriter.h"
#include "hostkit/TestCompactor.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"

namespace zqfuzz::dedup {

constexpr int64_t kChunkId = 20;
constexpr int kMountPathId = 5;
constexpr int kVolumeId = 7;
constexpr int kAMId = 2;
constexpr unsigned kEngineId = 77;
constexpr int kArchiveFileId = 21;
// The chunk files an input may replace (the metadata file and SFiles 1 to 3), and the
// index of the NFILE container among the host's files.
constexpr size_t kTagStreamFiles = 4;
constexpr size_t kNonSIFile = 7;
constexpr uint32_t kChunkHeaderSize = 32768;

[[noreturn]] inline void Fail(char const* what) {
    std::fprintf(stderr, "dedup chunk set-up failed: %s\n", what);
    std::abort();
}

// A mover reading archive file 21 out of the chunk the store has open, as the host's
// initialisation for reading leaves it; the target fills its chunk model.
class ChunkReader : public DataMoverSingleInstancer {
public:
    ChunkReader(_JobContext const& ctx, SingleInstancer_FS* store, ZQMMreserveMount* reservation, bool crc)
        : DataMoverSingleInstancer(true, false) {
        m_jobContext = ctx;
        m_iMediaAMId = kAMId;
        m_cargohostClientName = "client01";
        m_iMode = 2;
        m_MediaObject = store;
        m_pSIFS = store;
        m_zqmmReserveMount = reservation;
        m_bCrcOnMedia = crc;
        m_nCurrentAFileId = kArchiveFileId;
        m_pReadDiscardBuffer.reset(new char[kReadBufferSize]);
        m_chunkInfo.setChunkId(kChunkId);
    }
    ~ChunkReader() override {
        m_MediaObject = nullptr;
        m_zqmmReserveMount = nullptr;
    }
    ChunkReader(ChunkReader const&) = delete;
    ChunkReader& operator=(ChunkReader const&) = delete;

protected:
    // Archive file 21 as the chunk model holds it once a restore of it began.
    void AddArchiveFile() {
        CDMArchFileInfo af;
        af.m_archFileId = kArchiveFileId;
        af.m_physicalSizeInChunk = 1;
        m_chunkInfo.addArchFileInfoToMap(af);
    }

    // Archive file 21 as an auxiliary copy's open leaves the chunk model, in a chunk far
    // larger than any input: its end is where the tag stream ends.
    void CopyWholeChunk() {
        DmAuxCopyOpenChunkArgs args;
        args.llChunkId = kChunkId;
        args.llChunkPhysicalSize = int64_t{1} << 40;
        AuxCopyDataInfo f;
        f.llArchFileId = kArchiveFileId;
        f.llPhysicalSizeInChunk = int64_t{1} << 40;
        if (!m_chunkInfo.addArchFilesToMap(args, {f})) Fail("chunk model");
    }

    // Takes the data of the record whose header lies at the buffer's start in reads of at
    // most 64 KiB, handing each to `seen`; false once a read fails, which only the reader's
    // own results may do.
    template <class Seen>
    bool ReadRecordData(char* buffer, Seen&& seen) {
        auto const* nbo = reinterpret_cast<tag_header_t const*>(buffer);
        for (uint32_t left = TagDataLengthNBO(nbo); left > 0;) {
            int const n = static_cast<int>(std::min<uint32_t>(left, kReadBufferSize));
            int const got = ReadDataSpecific(buffer + kTagHeaderSize, n, eTagData, eReadFromData, kArchiveFileId);
            if (got != n) {
                if (got != -1 && got != -2 && got != 0) __builtin_trap();
                return false;
            }
            seen(buffer + kTagHeaderSize, static_cast<size_t>(n));
            left -= static_cast<uint32_t>(n);
        }
        return true;
    }
};

// A deduplicating mover restoring from the store it is given, as the host's initialisation
// leaves it: its job, its domain, its mount path looked up and its reservation.
class Mover : public DataMoverSingleInstancer {
public:
    Mover(_JobContext const& ctx, bool cloud, SingleInstancer_FS* store, ZQMMreserveMount* reservation)
        : DataMoverSingleInstancer(true, cloud) {
        m_jobContext = ctx;
        m_iMediaAMId = kAMId;
        m_cargohostClientName = "client01";
        m_iWebDeviceType = cloud ? 9 : 0;
        // Owned by the mover: its look-ups of mount paths go through it.
        m_MediaObject = m_pLookups = new SingleInstancer_FS(&m_jobContext);
        m_zqmmReserveMount = reservation;
        m_pSIFS = store;
    }
    ~Mover() override { m_zqmmReserveMount = nullptr; }
    Mover(Mover const&) = delete;
    Mover& operator=(Mover const&) = delete;

    void AddMountPath(std::string const& path, uint32_t attributes) {
        SMountInfo info;
        info.iMountPathId = kMountPathId;
        info.iAMId = kAMId;
        info.sMountPath = path;
        info.sUserName = "backup";
        info.hLogonToken = 0;
        info.iAttributes = static_cast<int32_t>(attributes);
        m_pLookups->AddMPInfoToList(info);
    }
    bool Restoring(int afId, uint64_t start, uint64_t end) {
        CDMArchFileInfo af;
        af.m_archFileId = afId;
        af.m_physicalStartOffset = static_cast<int64_t>(start);
        af.m_physicalSizeInChunk = static_cast<int64_t>(end - start);
        if (!m_chunkInfo.addArchFileInfoToMap(af)) return false;
        m_iCurReadAfId = afId;
        return true;
    }

private:
    SingleInstancer_FS* m_pLookups = nullptr;
};

// A store that shows the read paths a restore takes inside Open and Read.
class Store : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;
    using SingleInstancer_FS::TryOpeningSFileContainerIndex;
};

struct Host {
    std::string mountPath;
    std::string volume;
    CFSInitParams fsParams;
    _JobContext ctx;
    MLMMessageInstance instance{4711};
    ZQMMreserveMount reservation;
    zqtest::DedupChunk chunk;
    // The chunk's files an input may replace, and what the store wrote in each.
    std::vector<std::string> files;
    std::vector<std::vector<char>> written;
    std::vector<bool> existed;
    int replaced = -1;

    MediaFsInitParams Params(int mode) {
        MediaFsInitParams p;
        p.m_nVolId = kVolumeId;
        p.m_nDomainId = kAMId;
        p.m_sAccessPath = volume;
        p.m_pMsgInstance = &instance;
        p.m_nDriveId = 3;
        p.m_pReserveMount = &reservation;
        p.m_sMediaHostName = "mh01";
        p.m_sClientName = "client01";
        p.m_nDataMoverMode = mode;
        return p;
    }

    // A store over the volume, through Init (mode 2 reads).
    std::unique_ptr<Store> NewStore(int mode) {
        auto store = std::make_unique<Store>(&ctx, fsParams, true, 0);
        if (store->Init(Params(mode), false) != 0) return nullptr;
        return store;
    }

    static MediaFSArchiveFileId_t ChunkIdentity() {
        MediaFSArchiveFileId_t id;
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nFileNumber = 4;
        id.m_nChunkHeaderVersion = 3;
        id.m_nChunkId = kChunkId;
        id.m_nArchFileId = kArchiveFileId;
        return id;
    }

    // A reading store with the chunk open and positioned at its first record; null when the
    // chunk cannot be opened there. The caller closes it.
    std::unique_ptr<Store> OpenChunk() {
        auto store = NewStore(2);
        if (!store) Fail("reading store");
        SMountInfo info;
        info.iMountPathId = kMountPathId;
        info.iAMId = kAMId;
        info.sMountPath = mountPath;
        info.sUserName = "backup";
        store->AddMPInfoToList(info);
        MediaFSArchiveFileId_t id = ChunkIdentity();
        if (store->Open(&id, 0) != 0) return nullptr;
        if (store->SetSeekOffset2(kChunkHeaderSize, 0) != 0) {
            store->Close();
            return nullptr;
        }
        return store;
    }

    // The records' data lies in the metadata file, as the chunk writer put it: without an
    // NFILE container the reader takes it from there.
    void DropNonSIFile() {
        std::error_code ec;
        std::filesystem::remove(files[kNonSIFile], ec);
    }

    // Seeds "<name>-<file>-<mode>": the file's index, the mode byte, then the file as written.
    void SeedEachFile(std::string const& name, std::initializer_list<char> modes) const {
        for (size_t which = 0; which < kTagStreamFiles; ++which) {
            for (char mode : modes) {
                std::vector<char> seed{static_cast<char>(which), mode};
                seed.insert(seed.end(), written[which].begin(), written[which].end());
                zqfuzz::WriteSeed(name + "-" + std::to_string(which) + "-" + std::to_string(mode), seed);
            }
        }
    }

    // Puts back the file the last input replaced, then replaces file `which` (of `files`)
    // with the bytes.
    void Replace(size_t which, uint8_t const* data, size_t size) {
        if (replaced >= 0) {
            auto const back = static_cast<size_t>(replaced);
            std::error_code ec;
            if (existed[back])
                WriteWhole(files[back], reinterpret_cast<uint8_t const*>(written[back].data()), written[back].size());
            else
                std::filesystem::remove(files[back], ec);
        }
        replaced = static_cast<int>(which);
        WriteWhole(files[which], data, size);
    }
};


inline void SetNumber(char const* name, unsigned long value) {
    if (ZQPlatformInfo().setNumber("Cargohost", name, value) == 0) Fail(name);
}

inline Host& TheHost() {
    static Host* const host = [] {
        auto* h = new Host;
        std::string const& home = PrivateHome();
        // Nothing here is about durability; the chunk is rewritten on every input.
        zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
        if (ZQPlatformInfo().setString("Cargohost", "sArdhiverHostName", "cs01") == 0) Fail("registry");
        h->mountPath = home + "/mp/ZQ_MAGNETIC";
        h->volume = h->mountPath + "/V_" + std::to_string(kVolumeId);
        std::filesystem::create_directories(h->volume);
        h->fsParams.iType = 0;
        h->fsParams.Host.sPath = h->mountPath;
        h->fsParams.User.sUserName = "backup";
        h->ctx.jobId = 4711;
        ZQMMReservation r;
        r.reservationId = 99;
        r.volumeId = kVolumeId;
        r.mountPathId = kMountPathId;
        r.blockSizeKB = 64;
        r.freeBytesKB = 5000;
        r.numFilesOnVolume = 3;
        h->reservation.SetReservation(r);

        zqtest::DedupChunkLayout layout;
        layout.chunkId = kChunkId;
        layout.mountPathId = kMountPathId;
        layout.volumeId = kVolumeId;
        layout.engineId = kEngineId;
        layout.archiveFileId = kArchiveFileId;
        layout.sfiles = 3;
        layout.linksPerSFile = 6;
        layout.prunedEvery = 3;
        layout.linksPerItem = 4;
        layout.blockSizes = {700, 5000, 300, 140000};
        layout.tagCounts = {1, 3, 2, 1};
        {
            auto writer = h->NewStore(1);
            if (!writer) Fail("store");
            std::string const failed = zqtest::WriteDedupChunk(*writer, layout, h->chunk);
            if (!failed.empty()) Fail(failed.c_str());
        }
        for (uint32_t sfile : {1u, 3u}) {
            std::vector<zqtest::DroppedRange> holes;
            for (auto const& p : h->chunk.pruned)
                if (p.sfile == sfile) holes.push_back({p.sfileOffset, p.length});
            if (zqtest::CompactSFile(CFSInitParams(), h->chunk.SFilePath(sfile), holes).IsError()) Fail("compaction");
        }
        sifs::SChunkPaths const paths = sifs::BuildChunkPaths(h->volume, kChunkId);
        // A chunk map trailer of one volume block, and an NFILE container of one object.
        std::string trailer = "CHUNK_MAP_TRAILER_VERSION 5\nVolumeId 7\nChunkId 20\nTesmarVersion 11.0 SP2\n"
                              "uniqueMediaIdString ABC\n";
        trailer.resize(65536, '\0');
        WriteWhole(paths.strChunkMapTrailer, reinterpret_cast<uint8_t const*>(trailer.data()), trailer.size());
        SDataFileHeader nfile = sifs::MakeSFileHeader();
        std::memcpy(nfile.szMagic, sifs::kNFileMagic, sizeof sifs::kNFileMagic);
        std::vector<uint8_t> nbytes(reinterpret_cast<uint8_t const*>(&nfile),
                                    reinterpret_cast<uint8_t const*>(&nfile) + sizeof nfile);
        for (int i = 0; i < 4096; ++i) nbytes.push_back(static_cast<uint8_t>(i * 7));
        WriteWhole(paths.strNonSIFile, nbytes.data(), nbytes.size());
        h->files = {paths.strMetaDataFile,     h->chunk.SFilePath(1),   h->chunk.SFilePath(2),
                    h->chunk.SFilePath(3),     paths.strMetaDataIdxFile, paths.strSFileIdxFile,
                    paths.strChunkMapTrailer,  paths.strNonSIFile};
        for (auto const& f : h->files) {
            h->existed.push_back(std::filesystem::exists(f));
            h->written.push_back(ReadWhole(f));
        }
        return h;
    }();
    return *host;
}

}  // namespace zqfuzz::dedup
