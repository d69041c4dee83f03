// A disk volume the example host backed up, one of whose chunk files is the input, as disaster
// recovery finds it: the restore utility catalogues the volume into a fresh catalogue, the
// catalogue is asked what it holds, and the archive file is restored chunk by chunk; or the
// tape catalogue job catalogues the mount path and exports the catalogue twice as capture
// files (the second export reads back the rows of the first). A restore hands out only bytes
// that stand in a chunk file of the volume, in order, and a catalogue answer is about the
// archive file asked for. The disaster-recovery tool reads the chunk file as it stands. Or a
// lab cartridge the host backed up to, one of whose blocks is the input, restored file mark
// by file mark without a catalogue: what it hands out stands in a tape file of the cartridge.
// Input: a selector byte (bit 6: the cartridge, its low six bits the block replaced; else the
// chunk file replaced, bit 7: the tape catalogue job), then its bytes.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DrMedia.h"
#include "DR/DRDatabase.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/TagHeader.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/HostSetup.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/CentralServerDb.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "hostkit/TapeCartridge.h"
#include "tools/dmhost/DmHostSession.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBlockKB = 32;
constexpr int kMaxReads = 4096;
constexpr char kDrive[] = "lab0";
constexpr char kBarcode[] = "F1";

[[noreturn]] void Fail(char const* what) {
    std::fprintf(stderr, "dr volume set-up failed: %s\n", what);
    std::abort();
}

struct Volume {
    std::string mountPath;
    std::string folder;
    std::string catalog;
    int afId = 0;
    std::vector<std::string> chunkFiles;
    std::vector<std::vector<char>> written;
    std::string device;
    tapetest::Cartridge tape;
    std::vector<std::pair<size_t, size_t>> blocks;  // tape file and block of each block
};

class Util : public CDRRestoreUtil {
public:
    Util(CDRDatabase* db, std::string path, int mediaType) : CDRRestoreUtil(db, path.data(), mediaType) {}

    // The bytes of each chunk read, chunk by chunk; false when a step failed.
    bool ReadAll(std::vector<std::vector<char>>& chunks) {
        std::vector<char> buffer(kMaxTagRecordBytes);
        chunks.emplace_back();
        for (int i = 0; i < kMaxReads; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            if (m_drReader.ReadDataFromChunk(buffer.data(), rp, end, hdr) != 0) return false;
            if (rp.physicalBytesRead < 0 || rp.physicalBytesRead > static_cast<int>(buffer.size())) __builtin_trap();
            unsigned long bytes = 0;
            unsigned long extra = 0;
            if (end) {
                chunks.emplace_back();
            } else {
                bytes = static_cast<unsigned long>(rp.physicalBytesRead);
                chunks.back().insert(chunks.back().end(), buffer.begin(), buffer.begin() + rp.physicalBytesRead);
            }
            bool more = !end;
            if (!ReadData(buffer.data(), static_cast<int>(buffer.size()), bytes, extra, more) || !more) return true;
        }
        return true;
    }
};

Volume& TheVolume() {
    static Volume* const volume = [] {
        std::string const& home = zqfuzz::PrivateHome();
        ::setenv("ZQ_TAPE_LAB", (home + "/lab").c_str(), 1);
        zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
        fs::path const src = home + "/src";
        fs::create_directories(src / "a");
        std::vector<uint8_t> content(150000);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
        zqfuzz::WriteWhole((src / "a/mid.bin").string(), content.data(), content.size());
        zqfuzz::WriteWhole((src / "small.txt").string(), reinterpret_cast<uint8_t const*>("small"), 5);
        dmhost::BackupOptions options;
        // The disk media folder of a mount path, as the tape catalogue job looks for it.
        options.volume = home + "/mp/ZQ_MAGNETIC";
        options.blockKB = kBlockKB;
        options.chunkMB = 0;
        options.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        if (dmhost::Backup(options, summary, error) != 0) Fail(error.text.c_str());
        auto* v = new Volume;
        v->afId = summary.afId;
        for (auto const& e : fs::recursive_directory_iterator(options.volume))
            if (e.path().filename().string().rfind("CHUNK_", 0) == 0) v->folder = e.path().parent_path().string();
        if (v->folder.empty()) Fail("no chunk");
        v->mountPath = home + "/mp";
        for (auto const& e : fs::directory_iterator(v->folder))
            if (e.path().filename().string().rfind("CHUNK_", 0) == 0) v->chunkFiles.push_back(e.path().string());
        std::sort(v->chunkFiles.begin(), v->chunkFiles.end());
        for (auto const& f : v->chunkFiles) v->written.push_back(zqfuzz::ReadWhole(f));
        dmhost::BackupOptions onTape;
        onTape.tapeDrive = kDrive;
        onTape.barcodes = {kBarcode};
        onTape.blockKB = kBlockKB;
        onTape.sources = {src.string()};
        if (dmhost::Backup(onTape, summary, error) != 0) Fail(error.text.c_str());
        if (hostkit::SetUpLabDrive(kDrive, v->device).IsError()) Fail("lab drive");
        v->tape = tapetest::ReadCartridge(kBarcode);
        if (!v->tape.found || v->tape.files.size() < 3) Fail("cartridge");
        for (size_t f = 0; f < v->tape.files.size(); ++f)
            for (size_t b = 0; b < v->tape.files[f].blocks.size(); ++b) v->blocks.emplace_back(f, b);
        // Disaster recovery has no central server.
        fs::remove(centraldb::DatabasePath());
        v->catalog = home + "/cat";
        return v;
    }();
    return *volume;
}

// Some chunk file of the volume holds the bytes from where a restore starts reading it.
bool StandsOnVolume(Volume const& v, std::vector<char> const& got, size_t replaced, uint8_t const* data, size_t size) {
    size_t const peek = kDrReaderPeekSize;
    auto holds = [&](char const* bytes, size_t length) {
        return length >= peek && got.size() <= length - peek && std::equal(got.begin(), got.end(), bytes + peek);
    };
    for (size_t i = 0; i < v.chunkFiles.size(); ++i) {
        if (i == replaced ? holds(reinterpret_cast<char const*>(data), size)
                          : holds(v.written[i].data(), v.written[i].size()))
            return true;
    }
    return false;
}

// The cartridge written again from its start, block `which` of it replaced by the bytes
// (none for no bytes), loaded and rewound; written in one go, not a drive command a block.
void WriteCartridge(Volume const& v, size_t which, uint8_t const* data, size_t size) {
    {
        tapetest::CartridgeRewriter tape(kDrive, kBarcode);
        size_t n = 0;
        for (auto const& f : v.tape.files) {
            for (auto const& b : f.blocks) {
                if (n++ != which)
                    tape.Block(b.bytes.data(), b.bytes.size());
                else if (size != 0)
                    tape.Block(data, size);
            }
            if (f.markAfter) tape.Mark();
        }
    }
    std::unique_ptr<ZQScsiTapeDrive> d(
        ZQScsiTapeDrive::instance(hostkit::kLabTapeMediaType, v.device, 1, 0, "", "", "", -1));
    if (!d) Fail("drive");
    d->checkStatus();
    if (d->load() != 0 || d->rewind() != 0 || !d->SetBlockSize(0)) Fail("tape");
}

// The cartridge restored file mark by file mark, without a catalogue: each chunk's bytes
// stand in one tape file as it now lies on the cartridge.
void RestoreByFileMarks(Volume& v, size_t which, uint8_t const* data, size_t size) {
    WriteCartridge(v, which, data, size);
    std::vector<std::string> files;
    size_t n = 0;
    for (auto const& f : v.tape.files) {
        files.emplace_back();
        for (auto const& b : f.blocks) {
            if (n++ == which)
                files.back().append(reinterpret_cast<char const*>(data), size);
            else
                files.back().append(b.bytes.begin(), b.bytes.end());
        }
    }
    CDRDatabase db;
    if (!db.Init() || !db.CreateDb(v.catalog + "/dr")) Fail("catalogue");
    {
        Util util(&db, v.device, hostkit::kLabTapeMediaType);
        util.SetLogFileName((v.catalog + "/DrRestore.log").c_str());
        util.SetCatalogDbPath(v.catalog);
        std::vector<std::vector<char>> chunks;
        if (util.InitializeForFMRestore(0) && util.ReadAll(chunks)) {
            for (auto const& c : chunks) {
                if (c.empty()) continue;
                bool const some = std::any_of(files.begin(), files.end(), [&](std::string const& f) {
                    return std::search(f.begin(), f.end(), c.begin(), c.end()) != f.end();
                });
                if (!some) __builtin_trap();
            }
        }
    }
    db.Done();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Volume& v = TheVolume();
    for (size_t i = 0; i < v.chunkFiles.size(); ++i) {
        for (int job : {0, 0x80}) {
            std::vector<char> seed{static_cast<char>(i | static_cast<size_t>(job))};
            seed.insert(seed.end(), v.written[i].begin(), v.written[i].end());
            zqfuzz::WriteSeed("chunk-" + std::to_string(i) + "-" + std::to_string(job), seed);
        }
    }
    for (size_t i = 0; i < std::min<size_t>(v.blocks.size(), 64); ++i) {
        auto const& b = v.tape.files[v.blocks[i].first].blocks[v.blocks[i].second].bytes;
        std::vector<char> seed{static_cast<char>(0x40 | i)};
        seed.insert(seed.end(), b.begin(), b.end());
        zqfuzz::WriteSeed("tape-block-" + std::to_string(i), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    Volume& v = TheVolume();
    uint8_t const selector = data[0];
    ++data;
    --size;
    std::error_code ec;
    if (selector & 0x40) {
        fs::remove_all(v.catalog, ec);
        fs::create_directories(v.catalog);
        RestoreByFileMarks(v, (selector & 0x3f) % v.blocks.size(), data, size);
        return 0;
    }
    size_t const which = (selector & 0x3f) % v.chunkFiles.size();
    zqfuzz::WriteWhole(v.chunkFiles[which], data, size);
    {
        Magnetic file;
        if (file.open(v.chunkFiles[which])) {
            std::vector<char> got;
            char buffer[4096];
            unsigned long done = 0;
            while (file.read(buffer, sizeof buffer, &done) && done > 0) got.insert(got.end(), buffer, buffer + done);
            if (got.size() != size || !std::equal(got.begin(), got.end(), reinterpret_cast<char const*>(data)))
                __builtin_trap();
        }
    }

    fs::remove_all(v.catalog, ec);
    fs::create_directories(v.catalog);
    if (selector & 0x80) {
        ZqTapeCatalog job(kDrDiskMediaType, 77);
        job.m_catalogDbName = v.catalog + "/DrDb";
        if (job.CatalogMag({v.mountPath, 3})) {
            std::string const capture = v.catalog + "/capture";
            fs::create_directories(capture);
            job.CreateMetaData(capture);
            job.CreateMetaData(capture);
        }
        job.GetVolumesInMountPath(v.mountPath);
    } else {
        CDRDatabase db;
        if (!db.Init() || !db.CreateDb(v.catalog + "/dr")) Fail("catalogue");
        bool catalogued = false;
        {
            Util util(&db, v.folder, kDrDiskMediaType);
            util.SetLogFileName((v.catalog + "/DrRestore.log").c_str());
            util.SetCatalogDbPath(v.catalog);
            catalogued = util.CatalogOperation();
        }
        auto const af = static_cast<unsigned>(v.afId);
        AFileMetaDataRec rec{};
        if (db.GetAFileMetaDataInfo(af, &rec) == kDrDbOk && rec.aFileId != af) __builtin_trap();
        db.GetJobList(29u);
        DrChunkDisplayInfo shown{};
        db.GetChunkInfoToDisplay(af, shown);
        if (catalogued && db.isAFileCatalogged(af)) {
            Util util(&db, "", 0);
            util.SetLogFileName((v.catalog + "/DrRestore.log").c_str());
            util.SetCatalogDbPath(v.catalog);
            std::vector<std::vector<char>> chunks;
            if (util.InitializeForRestore(static_cast<unsigned long>(af)) && util.ReadAll(chunks)) {
                for (auto const& c : chunks)
                    if (!c.empty() && !StandsOnVolume(v, c, which, data, size)) __builtin_trap();
            }
        }
        db.Done();
    }
    zqfuzz::WriteWhole(v.chunkFiles[which], reinterpret_cast<uint8_t const*>(v.written[which].data()),
                       v.written[which].size());
    return 0;
}
