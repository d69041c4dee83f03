#pragma once
// A lab cartridge read back record by record, wherever it lies (the shelf or a drive): its
// tape files, each the blocks before one file mark, and the index of each block among the
// cartridge's records, for a medium error planted at one block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi/ZqTapeFile.h"
#include "platform/scsi/ZqTapeLab.h"

namespace tapetest {

struct TapeBlock {
    std::vector<char> bytes;
    uint64_t record = 0;  // index among the cartridge's records (marks counted)
};

struct TapeFileOnCartridge {
    std::vector<TapeBlock> blocks;
    bool markAfter = false;  // closed by a file mark
    std::vector<char> Bytes() const {
        std::vector<char> all;
        for (auto const& b : blocks) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
        return all;
    }
};

struct Cartridge {
    bool found = false;
    bool readable = true;  // every record whole and its CRC right
    std::vector<TapeFileOnCartridge> files;
};

inline std::string CartridgePath(std::string const& barcode) {
    std::string const shelf = ZqTapeLab::ShelfPath(barcode);
    if (std::filesystem::exists(shelf)) return shelf;
    for (auto const& d : ZqTapeLab::DriveNames()) {
        std::string const p = ZqTapeLab::DriveFolder(d) + "/" + barcode + std::filesystem::path(shelf).extension().string();
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

// A cartridge written in the clear: tape files up to the end of data; a last file not closed
// by a mark is kept with markAfter false (an empty one only when blocks follow the last mark).
inline Cartridge ReadCartridge(std::string const& barcode) {
    Cartridge c;
    std::string const path = CartridgePath(barcode);
    if (path.empty()) return c;
    c.found = true;
    zqtapelab::TapeFile tape(path, false);
    c.readable = !tape.Damaged();
    c.files.emplace_back();
    std::vector<unsigned char> stored;
    auto const& records = tape.Records();
    for (uint64_t i = 0; i < records.size(); ++i) {
        auto const& r = records[i];
        if (r.kind == zqtapelab::kRecordMark) {
            c.files.back().markAfter = true;
            c.files.emplace_back();
            continue;
        }
        if (!tape.ReadStored(r, stored)) c.readable = false;
        c.files.back().blocks.push_back({std::vector<char>(stored.begin(), stored.end()), i});
    }
    if (c.files.back().blocks.empty()) c.files.pop_back();
    return c;
}

// The record in the middle of the tape file whose bytes hold probe (a data file of at least
// three blocks, so that the fault lands inside the chunk's data); 0 when there is none.
inline uint64_t MiddleRecordOfFileHolding(Cartridge const& c, std::string const& probe) {
    uint64_t record = 0;
    for (auto const& f : c.files) {
        std::vector<char> const bytes = f.Bytes();
        if (f.blocks.size() < 3 || std::string(bytes.begin(), bytes.end()).find(probe) == std::string::npos) continue;
        record = f.blocks[f.blocks.size() / 2].record;
    }
    return record;
}

// A cartridge written anew from its start straight into its file, as a drive writes blocks
// in the clear and marks, for hosts that lay out whole tapes many times: it is taken out of
// the drive for that and put back when the writer ends, so the drive sees a cartridge
// inserted (loading it is the caller's) and no record needs a command of its own. The drive
// holds this cartridge or none: the one taken out is put back under barcode.
class CartridgeRewriter {
public:
    CartridgeRewriter(std::string const& drive, std::string const& barcode)
        : m_drive(drive), m_barcode(barcode), m_ejected(ZqTapeLab::Eject(drive)) {
        m_tape.emplace(ZqTapeLab::ShelfPath(barcode), true);
        m_tape->Truncate(0);
    }
    ~CartridgeRewriter() {
        m_tape->Flush();
        // Closed before the move, so that its record index goes into the drive with it
        // instead of the drive scanning the whole cartridge again.
        m_tape.reset();
        if (m_ejected) ZqTapeLab::Insert(m_drive, m_barcode);
    }
    CartridgeRewriter(CartridgeRewriter const&) = delete;
    CartridgeRewriter& operator=(CartridgeRewriter const&) = delete;

    void Block(void const* bytes, size_t length) {
        auto const* stored = static_cast<unsigned char const*>(bytes);
        auto const n = static_cast<uint32_t>(length);
        m_tape->WriteRecord(m_records++, zqtapelab::kRecordBlock, 0, n, stored, n);
    }
    void Mark() { m_tape->WriteRecord(m_records++, zqtapelab::kRecordMark, 0, 0, nullptr, 0); }

private:
    std::string const m_drive;
    std::string const m_barcode;
    bool const m_ejected;
    std::optional<zqtapelab::TapeFile> m_tape;
    size_t m_records = 0;
};

}  // namespace tapetest
