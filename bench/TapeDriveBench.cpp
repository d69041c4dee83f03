// Block writes and reads of one tape file, as bytes per second, through the drive object
// and through the virtual drive's tape object alone: what the drive's frame (validity
// check, implementation call, error copy) adds to every block, 64 KiB to 1 MiB blocks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "bench/BenchFolder.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

// Times the same tape traffic at two levels, so that subtracting one figure from the other gives
// the cost of the upper level. Drive and Tape follow the same steps: FreshLab builds an empty lab,
// a read run first writes the file untimed, and each timed pass rewinds and moves kFileBytes in
// equal blocks. The BM_ functions only fix the level and the direction, and Sizes gives all four
// the same block sizes, so their results compare row by row.
constexpr char kDevice[] = "/dev/nstbench";
constexpr uint64_t kFileBytes = 32ull << 20;

// A fresh lab drive with a blank cartridge large enough for one file of the run.
void FreshLab() {
    // The benchmark library may call a function several times while it settles the iteration
    // count, so every call gets a folder of its own: lab0, lab1 and so on.
    static int run = 0;
    std::string const lab = zqbench::Folder() + "/lab" + std::to_string(run++);
    ::setenv("ZQ_TAPE_LAB", lab.c_str(), 1);
    ZqTapeDriveConfig drive;
    drive.name = "bench";
    drive.device = kDevice;
    drive.serial = "SN-BENCH";
    drive.tapeAlert = false;
    ZqTapeLab::AddDrive(drive);
    ZqTapeCartridgeConfig cartridge;
    cartridge.barcode = "BENCH";
    cartridge.capacity = 4 * kFileBytes;
    ZqTapeLab::AddCartridge(cartridge);
    ZqTapeLab::Insert(drive.name, cartridge.barcode);
}

void Drive(benchmark::State& state, bool reading) {
    unsigned long const block = static_cast<unsigned long>(state.range(0)) << 10;
    // Divides evenly for each size in Sizes: 512 blocks of 64 KiB or 32 of 1 MiB, so a pass always
    // moves the full 32 MiB.
    uint64_t const blocks = kFileBytes / block;
    FreshLab();
    std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(0, kDevice, 1, 0, "", "", "", -1));
    d->checkStatus();
    // The success values differ: load gives 0, SetBlockSize gives true.
    if (!d->isValid() || d->load() != 0 || !d->SetBlockSize(0)) {
        state.SkipWithError("drive not ready");
        return;
    }
    std::vector<unsigned char> buf(block, 0x5A);
    unsigned long n = 0;
    if (reading) {
        for (uint64_t i = 0; i < blocks; ++i) d->write(buf.data(), block, n);
        d->writeFileMark(1);
    }
    for (auto _ : state) {
        // Rewinding puts each write pass over the one before, so the cartridge's 128 MiB are
        // enough for any number of passes. Its time counts in the result.
        d->rewind();
        for (uint64_t i = 0; i < blocks; ++i) {
            int const r = reading ? d->read(buf.data(), block, n) : d->write(buf.data(), block, n);
            if (r != 0) state.SkipWithError("block failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * block));
}

void Tape(benchmark::State& state, bool reading) {
    unsigned long const block = static_cast<unsigned long>(state.range(0)) << 10;
    uint64_t const blocks = kFileBytes / block;
    FreshLab();
    std::string name;
    UXScsi::convertToLegato(kDevice, name);
    UXScsiTarget target(name, false);
    ZqTapePT tape(target, 0);
    unsigned char sense[64] = {};
    // Takes the cartridge change that FreshLab's Insert left pending, before load.
    tape.testUnitReady(sense, sizeof sense);
    tape.load();
    tape.setBlockSize(0);
    std::vector<unsigned char> buf(block, 0x5A);
    if (reading) {
        for (uint64_t i = 0; i < blocks; ++i) tape.write(buf.data(), static_cast<int>(block));
        tape.writeFileMark();
    }
    for (auto _ : state) {
        tape.rewind();
        for (uint64_t i = 0; i < blocks; ++i) {
            int const n = reading ? tape.read(buf.data(), static_cast<int>(block))
                                  : tape.write(buf.data(), static_cast<int>(block));
            // The tape object returns the byte count, where the drive object returns 0 for success
            // and gives the count through n.
            if (n != static_cast<int>(block)) state.SkipWithError("block failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * block));
}

void BM_DriveWrite(benchmark::State& state) { Drive(state, false); }
void BM_TapeWrite(benchmark::State& state) { Tape(state, false); }
void BM_DriveRead(benchmark::State& state) { Drive(state, true); }
void BM_TapeRead(benchmark::State& state) { Tape(state, true); }

// Block sizes in KiB.
void Sizes(benchmark::internal::Benchmark* b) {
    // Each value arrives as range(0) and is shifted to bytes there: 64 becomes 65536.
    for (int kib : {64, 256, 1024}) b->Arg(kib);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DriveWrite)->Apply(Sizes);
BENCHMARK(BM_TapeWrite)->Apply(Sizes);
BENCHMARK(BM_DriveRead)->Apply(Sizes);
BENCHMARK(BM_TapeRead)->Apply(Sizes);

}  // namespace
