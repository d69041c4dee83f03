#pragma once
// The tape lab the dmhost tests back up into: its drive, cartridges put in as an operator
// does, and small source trees.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DataMover2/ChunkInfo.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "hostkit/TapeCartridge.h"
#include "platform/scsi/ZqTapeFile.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/LabDrive.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhosttest {

inline constexpr char kLabDrive[] = "lab0";
// The pass phrase the encrypting tests give the host.
inline constexpr char kPassPhrase[] = "Correct horse 7";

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

    // The cartridge's tape files that hold a chunk's data, in the order they stand.
    static std::vector<size_t> ChunkFiles(tapetest::Cartridge const& c) {
        std::vector<size_t> out;
        for (size_t i = 0; i < c.files.size(); ++i) {
            auto const& blocks = c.files[i].blocks;
            if (!blocks.empty() && ChunkInfo::IsChunkHeader(blocks[0].bytes.data(), static_cast<int>(blocks[0].bytes.size())))
                out.push_back(i);
        }
        return out;
    }

    // Records [from, to) of the cartridge replaced by blocks (none: cut out), what follows them
    // moved up behind.
    static void ReplaceRecords(std::string const& barcode, uint64_t from, uint64_t to,
                               std::vector<std::vector<char>> const& blocks = {}) {
        zqtapelab::TapeFile file(tapetest::CartridgePath(barcode), true);
        std::vector<zqtapelab::Record> const records = file.Records();
        std::vector<std::vector<unsigned char>> stored(records.size());
        for (size_t i = to; i < records.size(); ++i) {
            if (records[i].kind == zqtapelab::kRecordMark) continue;
            ASSERT_TRUE(file.ReadStored(records[i], stored[i]));
        }
        size_t at = from;
        for (auto const& b : blocks)
            file.WriteRecord(at++, zqtapelab::kRecordBlock, 0, static_cast<uint32_t>(b.size()),
                             reinterpret_cast<unsigned char const*>(b.data()), static_cast<uint32_t>(b.size()));
        for (size_t i = to; i < records.size(); ++i, ++at)
            file.WriteRecord(at, records[i].kind, records[i].flags, records[i].dataLength, stored[i].data(),
                             static_cast<uint32_t>(stored[i].size()));
        if (at == from) file.Truncate(from);
        file.Flush();
    }

    // The tape file's blocks rewritten to hold bytes (as many as they held), each block as long
    // as before.
    static void RewriteTapeFile(std::string const& barcode, tapetest::TapeFileOnCartridge const& file,
                                std::vector<char> const& bytes) {
        ASSERT_EQ(bytes.size(), file.Bytes().size());
        std::vector<std::vector<char>> blocks;
        auto at = bytes.begin();
        for (auto const& b : file.blocks) {
            blocks.emplace_back(at, at + static_cast<long>(b.bytes.size()));
            at += static_cast<long>(b.bytes.size());
        }
        ReplaceRecords(barcode, file.blocks.front().record, file.blocks.back().record + 1, blocks);
    }
};

}  // namespace dmhosttest
