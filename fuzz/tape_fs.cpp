// A lab cartridge whose blocks and marks are the input, read by the directly attached tape
// file system as a restore, a chunk search, a write-position check and a drive
// initialisation use it, read block by block by the disaster-recovery tool, or catalogued by
// the tape catalogue job. Whatever the blocks hold, a block handed out is one written there,
// a located chunk starts a tape file as written, a confirmed write position stands after the
// trailer of the medium, and a tape position that went back refuses the write.
// Input: an operation byte, a parameter byte, then records: a kind byte (odd: a file mark),
// and for a block a 2-byte big-endian length and its bytes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DR/DrMedia.h"
#include "MediaFileSystem/nttape.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/TapeCartridge.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tape_catalog/ZqTapeCatalog.h"

namespace {

constexpr char kDrive[] = "d0";
constexpr char kDevice[] = "/dev/nst-fs";
constexpr char kSerial[] = "SN-FUZZ";
constexpr char kBarcode[] = "VOL001";
constexpr char kMediaId[] = "MEDIA-7";
constexpr int kMediaType = 100;
constexpr int kVolume = 7;
constexpr long kBlock = 1024;
constexpr int kMaxReads = 64;
constexpr size_t kMaxRecords = 256;
// Label attribute bit: the drive's serial number is checked.
constexpr uint32_t kAttrCheckSerial = 1u << 17;

[[noreturn]] void Fail(char const* what) {
    std::fprintf(stderr, "tape fuzz set-up failed: %s\n", what);
    std::abort();
}

class Tape : public nt_fs_tapeTapeCat {
public:
    using nt_fs_tapeTapeCat::nt_fs_tapeTapeCat;
    using media_fsTapeCat::m_nFileNumber;
    using media_fsTapeCat::m_nWriteCachedFileMark;
    using nt_fs_tapeTapeCat::m_pDrive;
};

struct Host {
    _JobContext ctx;
    MLMMessageInstance instance{4711};
    ZQMMreserveMount reservation;
    ZQMMReservation base;

    MediaFsInitParams Params(int mode) {
        MediaFsInitParams p;
        p.m_nVolId = kVolume;
        p.m_nDomainId = 2;
        p.m_sAccessPath = kDevice;
        p.m_pMsgInstance = &instance;
        p.m_nDriveId = 3;
        p.m_pReserveMount = &reservation;
        p.m_sMediaHostName = "mh01";
        p.m_sClientName = "client01";
        p.m_nDataMoverMode = mode;
        p.m_pOMLParams = reservation.getOmlParams();
        p.m_pDriveDetails = reservation.getDriveDetails();
        return p;
    }
};

Host& TheHost() {
    static Host* const host = [] {
        std::string const& home = zqfuzz::PrivateHome();
        ::setenv("ZQ_TAPE_LAB", (home + "/lab").c_str(), 1);
        zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
        // Waits of the drive's retries cost no time.
        zqcontrol::Clock::SetManual();
        if (ZQPlatformInfo().setString("Cargohost", "sArdhiverHostName", "cs01") == 0) Fail("registry");
        if (ZQPlatformInfo().setNumber("Cargohost", tapefs::kVerifyTapePosition, 1) == 0) Fail("registry");
        ZqTapeDriveConfig drive;
        drive.name = kDrive;
        drive.device = kDevice;
        drive.serial = kSerial;
        ZqTapeLab::AddDrive(drive);
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = kBarcode;
        cartridge.mediaType = kMediaType;
        ZqTapeLab::AddCartridge(cartridge);
        ZqTapeLab::Insert(kDrive, kBarcode);

        auto* h = new Host;
        h->ctx.jobId = 4711;
        ZQMMReservation& r = h->base;
        r.reservationId = 99;
        r.volumeId = kVolume;
        r.blockSizeKB = kBlock / 1024;
        r.freeBytesKB = 5000;
        r.numFilesOnVolume = 3;
        r.mediaType = kMediaType;
        r.mountPoint = kDevice;
        r.hasOmlParams = true;
        std::strncpy(r.omlParams.m_szUniqueMediaId, kMediaId, sizeof r.omlParams.m_szUniqueMediaId - 1);
        std::strncpy(r.omlParams.m_szDriveSerialNumber, kSerial, sizeof r.omlParams.m_szDriveSerialNumber - 1);
        r.hasDriveDetails = true;
        r.driveDetails.m_nDriveId = 3;
        std::strncpy(r.driveDetails.m_szDevicePath, kDevice, sizeof r.driveDetails.m_szDevicePath - 1);
        h->reservation.SetReservation(r);
        return h;
    }();
    return *host;
}

// One tape file: its blocks. The last file of a tape may lack its mark.
struct Layout {
    std::vector<std::vector<std::string>> files{{}};
    size_t marks = 0;
};

Layout Parse(uint8_t const* data, size_t size) {
    Layout t;
    size_t at = 0;
    for (size_t n = 0; at < size && n < kMaxRecords; ++n) {
        uint8_t const kind = data[at++];
        if (kind & 1) {
            ++t.marks;
            t.files.emplace_back();
            continue;
        }
        if (at + 2 > size) break;
        size_t const length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        at += 2;
        if (length == 0) continue;
        t.files.back().emplace_back(reinterpret_cast<char const*>(data + at), length);
        at += length;
    }
    return t;
}

// Writes the layout as the whole tape, nothing of an earlier input left after it, and leaves
// it loaded and rewound; in one go, since a drive command for each record was most of an input.
void WriteTape(Layout const& t) {
    {
        tapetest::CartridgeRewriter tape(kDrive, kBarcode);
        for (size_t f = 0; f < t.files.size(); ++f) {
            for (auto const& b : t.files[f]) tape.Block(b.data(), b.size());
            if (f < t.marks) tape.Mark();
        }
    }
    long long const token = 1;
    std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(kMediaType, kDevice, token, 0, "", "", "", -1));
    if (!d) Fail("drive");
    d->checkStatus();
    if (d->load() != 0 || d->rewind() != 0 || !d->SetBlockSize(0)) Fail("tape");
}

// The tape of the seeds (a label, then two chunks of a data file and a trailer file each),
// as records of the input's layout.
std::vector<char> SeedTape();

// The tape the operations that take no layout from the input meet: the seeds' own.
Layout const& SeedLayout() {
    static Layout const layout = [] {
        std::vector<char> const tape = SeedTape();
        return Parse(reinterpret_cast<uint8_t const*>(tape.data()), tape.size());
    }();
    return layout;
}

std::unique_ptr<Tape> NewTape(Host& h, int mode) {
    auto fs = std::make_unique<Tape>(&h.ctx, kMediaType, kDevice, false);
    if (fs->Init(h.Params(mode), false) != 0) return nullptr;
    return fs;
}

// The blocks read from the head's position until a mark, a failure or kMaxReads.
std::vector<std::string> ReadFile(Tape& fs) {
    std::vector<std::string> out;
    std::vector<char> buffer(kBlock);
    for (int i = 0; i < kMaxReads; ++i) {
        long const got = fs.ReadFromMedia(buffer.data(), kBlock);
        if (got > kBlock) __builtin_trap();
        if (got <= 0) break;
        out.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    return out;
}

// Every block handed out is the front of the block written at its place in the file.
void ExpectWritten(std::vector<std::string> const& read, std::vector<std::string> const& file) {
    if (read.size() > file.size()) __builtin_trap();
    for (size_t i = 0; i < read.size(); ++i)
        if (read[i].size() > file[i].size() || file[i].compare(0, read[i].size(), read[i]) != 0) __builtin_trap();
}

void Restore(Host& h, Layout const& t, long long fileNumber) {
    auto fs = NewTape(h, 2);
    if (!fs) return;
    MediaFSArchiveFileId_t id;
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
    id.m_nFileNumber = fileNumber;
    id.m_nChunkId = 101;
    id.m_nChunkHeaderVersion = 3;
    id.m_nHardwareKeyState = tapefs::kTrailerNoKey;
    if (fs->OpenSpecific(&id) != 0) return;
    size_t const file = static_cast<size_t>(std::max<long long>(fileNumber - 1, 0));
    std::vector<std::string> const read = ReadFile(*fs);
    if (!read.empty() && file >= t.files.size()) __builtin_trap();
    if (!read.empty()) ExpectWritten(read, t.files[file]);
}

void Locate(Host& h, Layout const& t, long long chunkId) {
    auto fs = NewTape(h, 2);
    if (!fs) return;
    if (fs->LocateChunk(chunkId) != 0) return;
    // The head stands at the start of a tape file: what follows is one of them.
    std::vector<std::string> const read = ReadFile(*fs);
    bool const some = std::any_of(t.files.begin(), t.files.end(), [&](auto const& f) {
        return read.size() <= f.size() && std::equal(read.begin(), read.end(), f.begin());
    });
    if (!some) __builtin_trap();
}

void WritePosition(Host& h, Layout const& t, long long fileNumber) {
    auto fs = NewTape(h, 1);
    if (!fs) return;
    if (fs->m_pDrive->rewind() != 0 || fs->m_pDrive->forwardFileMark(static_cast<unsigned long>(fileNumber)) != 0)
        return;
    fs->m_nFileNumber = fileNumber;
    fs->m_nWriteCachedFileMark = fileNumber;
    fs->IsMediaAndPositionValid();
    if (fs->m_nWriteCachedFileMark != fileNumber) return;
    // Confirmed by a trailer of this medium: the tape file before the position holds one.
    size_t const trailer = static_cast<size_t>(fileNumber - 1);
    if (trailer >= t.files.size() || t.files[trailer].empty() ||
        t.files[trailer].front().find(kMediaId) == std::string::npos)
        __builtin_trap();
}

void EndOfData(Host& h, Layout const& t, long long fileNumber) {
    auto fs = NewTape(h, 1);
    if (!fs) return;
    if (fs->m_pDrive->rewind() != 0 || fs->m_pDrive->forwardFileMark(static_cast<unsigned long>(fileNumber)) != 0)
        return;
    bool another = false;
    if (fs->IsCurrentPositionEndOfValidData(another) && t.marks != static_cast<size_t>(fileNumber)) __builtin_trap();
}

void SerialNumber(Host& h, uint8_t const* data, size_t size) {
    ZQMMReservation r = h.base;
    std::memset(r.omlParams.m_szDriveSerialNumber, 0, sizeof r.omlParams.m_szDriveSerialNumber);
    std::memcpy(r.omlParams.m_szDriveSerialNumber, data,
                std::min(size, sizeof r.omlParams.m_szDriveSerialNumber - 1));
    r.omlParams.m_nAttributes |= kAttrCheckSerial;
    h.reservation.SetReservation(r);
    NewTape(h, 1);
    h.reservation.SetReservation(h.base);
}

// Two chunk creations, the drive answering the two positions.
void PositionCheck(Host& h, uint8_t const* data, size_t size) {
    if (size < 4) return;
    long const first = (data[0] << 8) | data[1];
    long const second = (data[2] << 8) | data[3];
    auto fs = NewTape(h, 1);
    if (!fs) return;
    zqcontrol::Script::Push(zqcontrol::scsi::kScriptReadPosition, std::to_string(first));
    zqcontrol::Script::Push(zqcontrol::scsi::kScriptReadPosition, std::to_string(second));
    MediaFSArchiveFileId_t id;
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
    id.m_nHardwareKeyState = tapefs::kTrailerNoKey;
    fs->m_nFileNumber = 3;
    if (fs->CreateSpecific(&id) != 0) return;
    fs->m_nFileNumber = 5;
    int const r = fs->CreateSpecific(&id);
    if ((second < first) != (r != 0)) __builtin_trap();
}

// The answers a failed creation left unasked.
struct ScriptScope {
    ~ScriptScope() { zqcontrol::Script::Clear(); }
};

// The disaster-recovery tool's reads from the beginning: each block one written there.
void ToolReads(Layout const& t) {
    ::Tape tape;
    if (!tape.create(kDevice, kMediaType) || !tape.prepareTape() || !tape.setTapeParameters(kBlock)) return;
    std::vector<char> buffer(kBlock);
    size_t file = 0;
    size_t block = 0;
    for (int i = 0; i < kMaxReads && file < t.files.size(); ++i) {
        unsigned long done = 0;
        if (!tape.read(buffer.data(), kBlock, &done)) break;
        if (done > static_cast<unsigned long>(kBlock)) __builtin_trap();
        if (done == 0) {
            // A mark.
            ++file;
            block = 0;
            continue;
        }
        if (block >= t.files[file].size()) __builtin_trap();
        std::string const& b = t.files[file][block++];
        if (done > b.size() || b.compare(0, done, buffer.data(), done) != 0) __builtin_trap();
    }
    tape.close();
}

void Catalogue() {
    std::string const folder = zqfuzz::PrivateHome() + "/tapecat";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    ZqTapeCatalog job(kMediaType, 77);
    job.m_catalogDbName = folder + "/DrDb";
    _TapeCatTapeInp in;
    in.accessPath = kDevice;
    job.CatalogTape(in);
}

std::string TrailerBlock(long long chunkId, long long fileMark) {
    std::string t = "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 1024\nNumberOfArchFilesInChunk 1\nArdmeshId 2\nChunkId " +
                    std::to_string(chunkId) + "\nFileMarkNumber " + std::to_string(fileMark) + "\nVolumeId " +
                    std::to_string(kVolume) + "\nTesmarVersion 11.40\nuniqueMediaIdString " + kMediaId + "\n";
    t.resize(static_cast<size_t>(kBlock), '0');
    return t;
}

void Put(std::vector<char>& out, std::string const& block) {
    out.push_back(0);
    out.push_back(static_cast<char>(block.size() >> 8));
    out.push_back(static_cast<char>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
}

std::vector<char> SeedTape() {
    std::vector<char> tape;
    Put(tape, std::string(kBlock, 'L'));
    tape.push_back(1);
    for (int k = 1; k <= 2; ++k) {
        Put(tape, std::string(kBlock, static_cast<char>('a' + k)));
        Put(tape, std::string(kBlock, static_cast<char>('A' + k)));
        tape.push_back(1);
        Put(tape, TrailerBlock(100 + k, 2 * k));
        tape.push_back(1);
    }
    return tape;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheHost();
    (void)SeedLayout();
    std::vector<char> const tape = SeedTape();
    for (char op = 0; op < 8; ++op) {
        for (char n : {2, 4, 5}) {
            std::vector<char> seed{op, n};
            if (op == 5) seed.insert(seed.end(), {0, 9, 0, 12});
            seed.insert(seed.end(), tape.begin(), tape.end());
            zqfuzz::WriteSeed("tape-" + std::to_string(op) + "-" + std::to_string(n), seed);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    ScriptScope const script;
    if (size < 2) return 0;
    Host& h = TheHost();
    uint8_t const op = data[0] % 8;
    long long const n = data[1] % 8;
    data += 2;
    size -= 2;
    // Their input is no tape: they meet the seeds' one, never what an earlier input left.
    if (op == 4 || op == 5) WriteTape(SeedLayout());
    if (op == 4) {
        SerialNumber(h, data, size);
        return 0;
    }
    if (op == 5) {
        PositionCheck(h, data, size);
        return 0;
    }
    Layout const t = Parse(data, size);
    WriteTape(t);
    if (op == 0) Restore(h, t, n);
    if (op == 1) Locate(h, t, 100 + n);
    if (op == 2 && n >= 2) WritePosition(h, t, n);
    if (op == 3) EndOfData(h, t, n);
    if (op == 6) Catalogue();
    if (op == 7) ToolReads(t);
    return 0;
}
