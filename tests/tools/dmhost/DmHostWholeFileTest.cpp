// Every restore road of dmhost puts a file under its own name only whole: its backup names its
// length in its file header, and a file that comes back with another length (a record cut out
// of the medium, or cut short), or whose end was never read, is removed and named in the
// restore's failure; the files before it come back whole.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/Noise.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostFiles.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::kLabDrive;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

// A record of a backup stream as it lies in a chunk's bytes: where it begins, its type and its
// length with its header.
struct StreamRecord {
    size_t at;
    uint32_t type;
    size_t length;
};

// The records that run whole from the first tag header in the bytes.
std::vector<StreamRecord> StreamRecords(std::vector<char> const& bytes) {
    std::string_view const all(bytes.data(), bytes.size());
    std::string_view const magic(kTagHeaderMagic, sizeof kTagHeaderMagic - 1);
    std::vector<StreamRecord> out;
    for (size_t at = all.find(magic); at != std::string_view::npos && at + kTagHeaderSize <= all.size();) {
        if (all.compare(at, magic.size(), magic) != 0) break;
        _PIPE_LINE_TAG_HEADER h;
        std::memcpy(&h, bytes.data() + at, sizeof h);
        size_t const length = kTagHeaderSize + TagDataLengthNBO(&h);
        if (at + length > all.size()) break;
        out.push_back({at, zqbe::FromBE(h.buf_type), length});
        at += length;
    }
    return out;
}

enum class Medium { Disk, Dedup, Tape };
enum class Damage { CutOut, CutShort, LengthFlipped, LastLengthFlipped };
enum class Road { Restore, DrRestore, ByFileMarks };

// Bytes a record is cut short by.
constexpr size_t kShortBy = 1000;
// The bit of the length word of a file header that is flipped: the last byte of the big-endian
// word, so the header names one byte more or less.
constexpr size_t kLengthLastByte = offsetof(JXFileHeader, u64_10) + sizeof(uint64_t) - 1;

// The second file of the chunk's stream loses the record after its header: cut out, or its data
// cut short (the header saying so). What follows moves up, and the chunk keeps its length with
// zeros at its end, where the reader meets them only after the next file's header. Or a bit of
// the length its header (or the last file's) names flips, nothing else changing. The path text
// of the damaged file.
std::string DamageSecondFile(std::vector<char>& bytes, Damage damage) {
    std::vector<StreamRecord> const records = StreamRecords(bytes);
    std::vector<size_t> headers;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].type == PL_FS_HDR) headers.push_back(i);
    if (headers.size() < 3 || headers[1] + 1 == headers[2]) {
        ADD_FAILURE() << "the chunk holds no second file with records of its own and a third after it";
        return {};
    }
    StreamRecord const& header = records[damage == Damage::LastLengthFlipped ? headers.back() : headers[1]];
    std::string const text(bytes.data() + header.at + kTagHeaderSize + offsetof(JXFileHeader, szText));
    if (damage == Damage::LengthFlipped || damage == Damage::LastLengthFlipped) {
        bytes[header.at + kTagHeaderSize + kLengthLastByte] ^= 1;
        return text;
    }
    StreamRecord const& victim = records[headers[1] + 1];
    size_t from = victim.at, cut = victim.length;
    if (damage == Damage::CutShort) {
        EXPECT_EQ(victim.type, PL_DATA);
        auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + victim.at);
        EXPECT_EQ(h->stored_size, 0u);
        h->data_size = zqbe::ToBE(static_cast<uint32_t>(zqbe::FromBE(h->data_size) - kShortBy));
        from = victim.at + victim.length - kShortBy;
        cut = kShortBy;
    }
    bytes.erase(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + cut));
    bytes.insert(bytes.end(), cut, '\0');
    return text;
}

class DmHostWholeFileTest : public dmhosttest::LabHostTest {
protected:
    // The volume folder (V_<id>) a disk backup went to.
    static fs::path VolumeFolder(std::string const& dir) {
        fs::path volume;
        for (auto const& e : fs::directory_iterator(dir)) volume = e.path();
        return volume;
    }

    // The file that holds the stream of the volume's only chunk: the chunk file, or a dedup
    // chunk's metadata file.
    static fs::path ChunkStream(fs::path const& volume) {
        for (auto const& e : fs::directory_iterator(volume)) {
            std::string const name = e.path().filename().string();
            if (name.rfind("CHUNK_", 0) != 0) continue;
            if (!e.is_directory()) return e.path();
            return e.path() / ("CHUNK_META_DATA_" + name.substr(6));
        }
        return {};
    }

    // Three files backed up to the medium under the tag; CRCs are off where the damage would
    // otherwise show as a CRC failure.
    struct Backup {
        int af = 0;
        fs::path src;
        dmhost::BackupOptions o;
        std::string barcode;
    };
    Backup BackUpThree(std::string const& tag, uint64_t seed, Medium medium, Damage damage) const {
        Backup b;
        b.src = Dir("src" + tag);
        for (char const* name : {"one.bin", "two.bin", "three.bin"})
            WriteFile(b.src / name, hostkit::Noise(kFileBytes, seed * 10 + static_cast<uint64_t>(name[1])));
        b.o.crc = damage == Damage::CutOut;
        if (medium == Medium::Tape) {
            b.barcode = "W" + tag;
            AddCartridge(b.barcode, 16u << 20, 1u << 20);
            b.o.tapeDrive = kLabDrive;
            b.o.barcodes = {b.barcode};
        } else {
            b.o.volume = Dir("vol" + tag).string();
            b.o.dedup = medium == Medium::Dedup;
        }
        b.af = BackUp(b.o, b.src);
        return b;
    }

    // The damage done to the only chunk of the backup's stream; the path text of the file hit,
    // empty when it could not be done.
    static std::string DamageChunk(Backup const& b, Medium medium, Damage damage) {
        std::string damaged;
        if (medium == Medium::Tape) {
            tapetest::Cartridge const tape = tapetest::ReadCartridge(b.barcode);
            std::vector<size_t> const chunks = ChunkFiles(tape);
            if (chunks.size() != 1) {
                ADD_FAILURE() << chunks.size() << " chunks on the cartridge";
                return {};
            }
            std::vector<char> bytes = tape.files[chunks[0]].Bytes();
            damaged = DamageSecondFile(bytes, damage);
            RewriteTapeFile(b.barcode, tape.files[chunks[0]], bytes);
            return testing::Test::HasFatalFailure() ? std::string() : damaged;
        }
        fs::path const chunk = ChunkStream(VolumeFolder(b.o.volume));
        std::string const text = zqtest::FileText(chunk);
        std::vector<char> bytes(text.begin(), text.end());
        damaged = DamageSecondFile(bytes, damage);
        std::ofstream(chunk, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
        return damaged;
    }

    static constexpr size_t kFileBytes = 150000;
};

// Each road: the restore fails naming the damaged file, which is neither under its name nor
// left under its temporary one; the first file is back whole.
TEST_F(DmHostWholeFileTest, AFileThatComesBackWithAnotherLengthIsNeverPutInPlace) {
    struct Case {
        char const* name;
        Medium medium;
        Damage damage;
        Road road;
    } const cases[] = {
        {"restore from a disk volume, a record cut out", Medium::Disk, Damage::CutOut, Road::Restore},
        {"restore from a dedup store, a link cut out", Medium::Dedup, Damage::CutOut, Road::Restore},
        {"restore from tape, a record cut out", Medium::Tape, Damage::CutOut, Road::Restore},
        {"dr restore from a disk volume, a record cut short", Medium::Disk, Damage::CutShort, Road::DrRestore},
        {"dr restore by file marks, a record cut short", Medium::Tape, Damage::CutShort, Road::ByFileMarks},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tag = std::to_string(++n);
        Backup const b = BackUpThree(tag, static_cast<uint64_t>(n), c.medium, c.damage);
        ASSERT_GT(b.af, 0);
        fs::path const& src = b.src;
        std::string const db = Dir("cat" + tag).string();
        dmhost::HostError error;
        if (c.road == Road::DrRestore) {
            dmhost::DrCatalogOptions co;
            co.volume = VolumeFolder(b.o.volume).string();
            co.db = db;
            std::vector<dmhost::DrArchiveFile> found;
            ASSERT_EQ(dmhost::DrCatalog(co, found, error), 0) << error.text;
        }
        std::string const damaged = DamageChunk(b, c.medium, c.damage);
        ASSERT_FALSE(damaged.empty());

        fs::path const out = Dir("out" + tag);
        dmhost::StreamSummary summary;
        error = {};
        int r = 0;
        if (c.road == Road::Restore) {
            r = dmhost::Restore(b.af, out.string(), summary, error);
        } else {
            dmhost::DrRestoreOptions d;
            d.to = out.string();
            if (c.road == Road::ByFileMarks) {
                ASSERT_NO_FATAL_FAILURE(Load(b.barcode));
                d.byFileMarks = true;
                d.tapeDrive = kLabDrive;
            } else {
                d.db = db;
                d.afId = static_cast<uint32_t>(b.af);
            }
            r = dmhost::DrRestore(d, summary, error);
        }
        EXPECT_NE(r, 0);
        EXPECT_NE(error.text.find((out / damaged).string()), std::string::npos) << error.text;
        EXPECT_NE(error.text.find("not put in place"), std::string::npos) << error.text;
        auto const whole = Tree(src);
        auto const got = Tree(out / src.filename());
        EXPECT_EQ(got.count(fs::path(damaged).filename().string()), 0u);
        EXPECT_EQ(got.size(), 1u);
        for (auto const& [name, bytes] : got) EXPECT_EQ(bytes, whole.at(name)) << name;
        for (auto const& e : fs::recursive_directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

// Verify holds each file to the length its header names, with restore's own check and words,
// and fails naming the file: a record cut short, or a header whose length lost a bit, leaves
// every record whole, in order and where it belongs.
TEST_F(DmHostWholeFileTest, VerifyFailsAFileThatComesBackWithAnotherLength) {
    struct Case {
        char const* name;
        Medium medium;
        Damage damage;
        uint64_t held, named;
    } const cases[] = {
        // First: the mover keeps the mount paths it looked up for the life of the process (one
        // dmhost command), so the store takes the first mount path, as in every test before.
        {"a dedup store, a header naming another length", Medium::Dedup, Damage::LengthFlipped, kFileBytes,
         kFileBytes ^ 1},
        {"a disk volume, a record cut short", Medium::Disk, Damage::CutShort, kFileBytes - kShortBy, kFileBytes},
        {"a disk volume, a header naming another length", Medium::Disk, Damage::LengthFlipped, kFileBytes,
         kFileBytes ^ 1},
        {"a disk volume, the last file's header naming another length", Medium::Disk, Damage::LastLengthFlipped,
         kFileBytes, kFileBytes ^ 1},
        {"tape, a record cut short", Medium::Tape, Damage::CutShort, kFileBytes - kShortBy, kFileBytes},
        {"tape, a header naming another length", Medium::Tape, Damage::LengthFlipped, kFileBytes, kFileBytes ^ 1},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const tag = "v" + std::to_string(++n);
        Backup const b = BackUpThree(tag, static_cast<uint64_t>(n) + 10, c.medium, c.damage);
        ASSERT_GT(b.af, 0);
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::Verify(b.af, summary, error), 0) << error.text;
        std::string const damaged = DamageChunk(b, c.medium, c.damage);
        ASSERT_FALSE(damaged.empty());

        std::string const words = ": the archive file holds " + std::to_string(c.held) +
                                  " bytes of it, its file header names " + std::to_string(c.named);
        error = {};
        EXPECT_NE(dmhost::Verify(b.af, summary, error), 0);
        EXPECT_EQ(error.code, DmErr::kChunkRead);
        EXPECT_EQ(error.text, "Verifying " + damaged + words);
        // The restore fails over the same damage in the same words.
        fs::path const out = Dir("out" + tag);
        error = {};
        EXPECT_NE(dmhost::Restore(b.af, out.string(), summary, error), 0);
        EXPECT_EQ(error.text.rfind("Restoring " + (out / damaged).string() + words + "; it is not put in place", 0),
                  0u)
            << error.text;
    }
}

// The gate itself: a file takes its name only when it holds exactly the length its header
// names (a header of an older backup names none).
TEST_F(DmHostWholeFileTest, AFileTakesItsNameOnlyWithTheLengthItsHeaderNames) {
    struct Case {
        char const* name;
        std::optional<uint64_t> named;
        size_t written;
        bool whole;
    } const cases[] = {
        {"the length named", 70000, 70000, true},
        {"an empty file", 0, 0, true},
        {"a header naming no length", std::nullopt, 70000, true},
        {"one byte short", 70000, 69999, false},
        {"nothing of it", 70000, 0, false},
        {"one byte more", 70000, 70001, false},
    };
    std::string const data = hostkit::Noise(70001, 3);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const out = Dir(std::string("gate ") + c.name);
        std::unique_ptr<dmhost::FileWriter> writer;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::OpenRestoreFolder(out, writer, error), 0) << error.text;
        ASSERT_EQ(writer->Start({"src/file", c.named}, error), 0) << error.text;
        // In two pieces, as records come.
        int r = writer->Append(data.data(), c.written / 2, error);
        if (r == 0) r = writer->Append(data.data() + c.written / 2, c.written - c.written / 2, error);
        if (r == 0) r = writer->Finish(error);
        if (r == 0) r = writer->PutInPlace(error);
        if (r != 0) writer->KeepWhole(error);
        EXPECT_EQ(r == 0, c.whole) << error.text;
        std::string const path = (out / "src/file").string();
        EXPECT_EQ(fs::exists(path), c.whole);
        if (c.whole) {
            EXPECT_EQ(zqtest::FileText(path), data.substr(0, c.written));
        } else {
            EXPECT_EQ(error.text.rfind("Restoring " + path + ": the archive file holds ", 0), 0u) << error.text;
            EXPECT_NE(error.text.find(std::to_string(c.written) + " bytes of it, its file header names " +
                                      std::to_string(*c.named) + "; it is not put in place"),
                      std::string::npos)
                << error.text;
        }
        // Nor is it left under its temporary name, and the folders the restore made go with it.
        EXPECT_EQ(fs::exists(out), c.whole);
        size_t files = 0;
        if (fs::exists(out))
            for (auto const& e : fs::recursive_directory_iterator(out)) files += e.is_regular_file();
        EXPECT_EQ(files, c.whole ? 1u : 0u);
    }
}

// The header a backup writes, byte for byte: version 2 names the length, big-endian, in the
// 64-bit word at 0x10, the path text at 0x84, every other byte zero. Read back, it names the
// path and length; a header of an older backup (version 0) names no length, and a record too
// short to be a header names nothing.
TEST_F(DmHostWholeFileTest, TheFileHeaderNamesTheLengthItsBackupRead) {
    JXFileHeader const jx = dmhost::FileHeaderOf("a/b.bin", 0x0102030405060708ull);
    std::vector<unsigned char> want(sizeof(JXFileHeader), 0);
    want[3] = 2;
    for (int i = 0; i < 8; ++i) want[0x10 + static_cast<size_t>(i)] = static_cast<unsigned char>(i + 1);
    std::memcpy(want.data() + 0x84, "a/b.bin", 7);
    EXPECT_EQ(std::memcmp(&jx, want.data(), want.size()), 0);

    auto const* bytes = reinterpret_cast<char const*>(&jx);
    dmhost::FileHeading const read = dmhost::ReadFileHeader(bytes, sizeof jx);
    EXPECT_EQ(read.text, "a/b.bin");
    EXPECT_EQ(read.bytes, 0x0102030405060708ull);

    std::vector<char> older(bytes, bytes + sizeof jx);
    older[3] = 0;
    dmhost::FileHeading const old = dmhost::ReadFileHeader(older.data(), older.size());
    EXPECT_EQ(old.text, "a/b.bin");
    EXPECT_FALSE(old.bytes.has_value());

    dmhost::FileHeading const cut = dmhost::ReadFileHeader(bytes, sizeof jx - 1);
    EXPECT_TRUE(cut.text.empty());
    EXPECT_FALSE(cut.bytes.has_value());
}

// A backup reads each file to the length its header names, the length when it was opened:
// what a file holds past it is left out, and a file that ends before it fails the backup, as
// a read failing after a part of it was backed up does. Files of the kernel's own file systems
// show both: a length of 0 with text to read, and a page's length with a few bytes.
TEST_F(DmHostWholeFileTest, TheBackupReadsEachFileToTheLengthItsHeaderNames) {
    struct Case {
        char const* path;
        bool backedUp;
    } const cases[] = {
        {"/proc/self/stat", true},
        {"/sys/kernel/uevent_seqnum", false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        uint64_t const length = fs::file_size(c.path, ec);
        std::string const text = zqtest::FileText(c.path);
        if (ec || text.empty() || length == text.size()) {
            std::cout << "no file here whose length differs from what it holds: " << c.path << " left out\n";
            continue;
        }
        dmhost::BackupOptions o;
        o.volume = Dir("vol").string();
        o.sources = {c.path};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        int const r = dmhost::Backup(o, summary, error);
        EXPECT_EQ(r == 0, c.backedUp) << error.text;
        if (!c.backedUp) {
            EXPECT_EQ(error.code, MMErr::kIoError);
            EXPECT_NE(error.text.find("Cannot back up " + std::string(c.path) + ": it shrank while it was read (" +
                                      std::to_string(length) + " bytes when opened, "),
                      std::string::npos)
                << error.text;
            continue;
        }
        fs::path const out = Dir("out" + std::to_string(++n));
        ASSERT_EQ(dmhost::Restore(summary.afId, out.string(), summary, error), 0) << error.text;
        EXPECT_EQ(zqtest::FileText(out / fs::path(c.path).filename()), text.substr(0, length));
    }
}

}  // namespace
