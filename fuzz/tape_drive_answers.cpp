// The tape drive object over a lab drive whose answers come from the input: every step
// scripts what the drive answers next (a failure with its sense data or SCSI status, a
// short read, the sense of TEST UNIT READY, the position READ POSITION gives, the keys
// PERSISTENT RESERVE IN lists), then calls one operation of the drive object. The
// cartridge holds a few records and file marks, written once; every input starts from
// that cartridge and drive state.
// Input: steps of 8 bytes: operation, answer kind, then six bytes of the answer.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

namespace ops = zqcontrol::scsi;

constexpr char kDrive[] = "fuzz";
constexpr char kDevice[] = "/dev/nst-fuzz";
constexpr char kCartridge[] = "FUZZ01";
constexpr size_t kStep = 8;
constexpr size_t kMaxSteps = 32;
constexpr unsigned long kReadLength = 1 << 16;

// The library operation each drive operation below reaches first.
char const* const kLibraryOps[] = {ops::kOpTestUnitReady, ops::kOpRead,           ops::kOpReadPosition,
                                   ops::kOpPersistReserveIn, ops::kOpRewind,       ops::kOpForwardFileMarks,
                                   ops::kOpReserveDrive,     ops::kOpPersistReserveIn};

struct Saved {
    std::string statePath, tapePath;
    std::vector<uint8_t> state, tape;
};
Saved* g_saved = nullptr;

std::vector<uint8_t> Bytes(std::string const& path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return out;
}

void Knobs() {
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    // Waits for the unit pass on the platform clock, not in real time.
    zqcontrol::Clock::SetManual();
}

void MakeLab() {
    std::string const home = zqfuzz::PrivateHome();
    Knobs();
    ZqTapeDriveConfig drive;
    drive.name = kDrive;
    drive.device = kDevice;
    drive.serial = "FUZZ";
    ZqTapeLab::AddDrive(drive);
    ZqTapeCartridgeConfig cartridge;
    cartridge.barcode = kCartridge;
    cartridge.mediaType = 100;
    ZqTapeLab::AddCartridge(cartridge);
    ZqTapeLab::Insert(kDrive, kCartridge);
    {
        std::string path;
        UXScsi::convertToLegato(kDevice, path);
        UXScsiTarget target(path, false);
        ZqTapePT tape(target, 0);
        unsigned char sense[64];
        tape.testUnitReady(sense, sizeof sense);
        tape.load();
        std::vector<unsigned char> record(3000, 0x5A);
        for (int file = 0; file < 3; ++file) {
            for (int r = 0; r < 2 + file; ++r) tape.write(record.data(), static_cast<int>(record.size()) - r * 100);
            tape.writeFileMark();
        }
        tape.rewind();
    }
    g_saved = new Saved;
    g_saved->statePath = ZqTapeLab::DriveFolder(kDrive) + "/state";
    g_saved->tapePath = ZqTapeLab::DriveFolder(kDrive) + "/" + kCartridge + ".zqtape";
    g_saved->state = Bytes(g_saved->statePath);
    g_saved->tape = Bytes(g_saved->tapePath);
    if (g_saved->state.empty() || g_saved->tape.empty()) std::abort();
}

std::string Hex(uint8_t const* b, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

// What the drive answers to the step's operation.
void Script(uint8_t op, uint8_t kind, uint8_t const* a) {
    char const* const libraryOp = kLibraryOps[op % std::size(kLibraryOps)];
    switch (kind % 6) {
    case 1: {
        // A failure: the exception of the family, with sense key/ASC/ASCQ or a SCSI status.
        auto family = static_cast<uint32_t>(a[0] % (static_cast<int>(ZqTapeRaise::ZqException) + 1));
        if (family == static_cast<uint32_t>(ZqTapeRaise::BadAlloc)) family = 0;  // not an answer of a drive
        int64_t const code = int64_t{a[4] & 0x3} << 24 | int64_t{a[1]} << 16 | int64_t{a[2]} << 8 | a[3];
        zqcontrol::Faults::FailNth(libraryOp, 1 + a[5] % 3, family, code);
        break;
    }
    case 2:
        // A residue: reads deliver at most this many bytes.
        zqcontrol::Faults::ShortIo(ops::kOpRead, uint64_t{a[0]} << 8 | a[1]);
        break;
    case 3: {
        char sense[16];
        std::snprintf(sense, sizeof sense, "%x/%02x/%02x", a[0], a[1], a[2]);
        zqcontrol::Script::Push(ops::kScriptTurSense, sense);
        break;
    }
    case 4: {
        auto const position = static_cast<int32_t>(uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 |
                                                   uint32_t{a[2]} << 8 | a[3]);
        zqcontrol::Script::Push(ops::kScriptReadPosition, std::to_string(position));
        break;
    }
    case 5: {
        // Up to three keys of up to eight bytes, cut from the answer's bytes.
        std::string keys;
        size_t const count = a[0] % 4;
        for (size_t k = 0; k < count; ++k) {
            if (k) keys += ',';
            keys += Hex(a + 1, static_cast<size_t>(a[5] >> (2 * k)) % 6);
        }
        zqcontrol::Script::Push(ops::kScriptPersistInKeys, keys);
        break;
    }
    default:
        break;
    }
}

void Call(ZQScsiTapeDrive& drive, uint8_t op, std::vector<unsigned char>& buffer) {
    switch (op % std::size(kLibraryOps)) {
    case 0:
        drive.checkStatus();
        break;
    case 1: {
        unsigned long got = 0;
        drive.read(buffer.data(), kReadLength, got);
        if (got > kReadLength) __builtin_trap();
        break;
    }
    case 2: {
        int position = 0;
        drive.ReadTapePosition(position);
        break;
    }
    case 3: {
        std::vector<std::string> keys;
        drive.PR_queryRegKey(keys);
        break;
    }
    case 4:
        drive.rewind();
        break;
    case 5:
        drive.forwardFileMark(1);
        break;
    case 6:
        drive.reserveDrive();
        drive.releaseDrive();
        break;
    default: {
        std::string key;
        unsigned long type = 0;
        drive.PR_queryRsrv(key, type);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MakeLab();
    // Each operation once with the drive's own answer, then with each kind of scripted one.
    for (uint8_t kind = 0; kind < 6; ++kind) {
        std::vector<char> seed;
        for (uint8_t op = 0; op < std::size(kLibraryOps); ++op) {
            char const step[kStep] = {static_cast<char>(op), static_cast<char>(kind), 3, 0x11, 0x00, 2, 0, 0x1B};
            seed.insert(seed.end(), step, step + kStep);
        }
        zqfuzz::WriteSeed("answers-" + std::to_string(kind), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    zqfuzz::WriteWhole(g_saved->statePath, g_saved->state.data(), g_saved->state.size());
    zqfuzz::WriteWhole(g_saved->tapePath, g_saved->tape.data(), g_saved->tape.size());
    static std::vector<unsigned char> buffer(kReadLength);
    {
        ZQScsiTapeDrive drive(kDevice, 0, "", "", "", 11);
        if (drive.isValid()) {
            drive.load();
            for (size_t at = 0; at + kStep <= size && at / kStep < kMaxSteps; at += kStep) {
                Script(data[at], data[at + 1], data + at + 2);
                Call(drive, data[at], buffer);
            }
            drive.close();
        }
    }
    // What the input scripted and did not use goes with it.
    zqcontrol::Faults::Clear();
    zqcontrol::Script::Clear();
    return 0;
}
