#pragma once
// The tape lab the dmhost tests back up into: its drive, cartridges put in as an operator
// does, and small source trees.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/LabDrive.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhosttest {

inline constexpr char kLabDrive[] = "lab0";

class LabHostTest : public zqtest::LabTestEnv {
protected:
    std::filesystem::path Dir(std::string const& name) const { return std::filesystem::path(Home()) / name; }

    // A small tree of its own per seed.
    std::filesystem::path Source(std::string const& name, uint64_t seed, size_t large) const {
        std::filesystem::path const src = Dir(name);
        WriteFile(src / "small.txt", "small " + name);
        WriteFile(src / "empty", "");
        WriteFile(src / "a/b/mid.bin", hostkit::Noise(70000, seed));
        WriteFile(src / "a/large.bin", hostkit::Noise(large, seed + 1));
        return src;
    }

    static void AddCartridge(std::string const& barcode, uint64_t capacity, uint64_t earlyWarning) {
        ZqTapeCartridgeConfig c;
        c.barcode = barcode;
        c.mediaType = hostkit::kLabTapeMediaType;
        c.capacity = capacity;
        c.earlyWarning = earlyWarning;
        ZqTapeLab::AddCartridge(c);
    }

    // The operator puts the cartridge into the drive.
    static void Load(std::string const& barcode) {
        ZqTapeLab::Eject(kLabDrive);
        ZqTapeLab::Insert(kLabDrive, barcode);
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(
            hostkit::kLabTapeMediaType, ZqTapeLab::DriveFolder(kLabDrive), 1, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        d->load();
        ASSERT_EQ(d->load(), 0);
    }

    // The archive file's id; 0 when the backup failed.
    static int BackUp(dmhost::BackupOptions o, std::filesystem::path const& src, int chunkMB = 1) {
        o.blockKB = 32;
        o.chunkMB = chunkMB;
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::Backup(o, summary, error), 0) << error.text;
        return summary.afId;
    }
    static int BackUpToTape(std::vector<std::string> barcodes, std::filesystem::path const& src, int chunkMB = 1) {
        dmhost::BackupOptions o;
        o.tapeDrive = kLabDrive;
        o.barcodes = std::move(barcodes);
        return BackUp(o, src, chunkMB);
    }
};

}  // namespace dmhosttest
