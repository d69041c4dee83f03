// dmhost over a dedup block a read found damaged: the read's line names the block, its chunk and
// file; the next backup stores its bytes anew and restores whole; what restores whole verifies;
// an engine rebuilt from the store never takes such a block, nor a damaged link or link record, again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/TagHeader.h"
#include "hostkit/Noise.h"
#include "platform/base/ZqSqlite.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::kRecordData;
using dmhosttest::kTag;
using dmhosttest::kUnit;
// Where the first stored block of an SFile starts: behind the SFile's own header.
constexpr size_t kFirstBlock = 128;

class DmHostDamagedBlockTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        WriteFile(Dir("data") / "a.bin", hostkit::Noise(3 * kUnit + 4321, 7));
        WriteFile(Dir("data") / "b.bin", hostkit::Noise(kUnit + 99, 8));
    }

    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    // A dedup backup of the data (or of another folder, with other options) onto the volume:
    // its archive file, and its output in out.
    int Backup(fs::path const& volume, std::string& out, std::string const& what = "data",
               std::string const& options = "") {
        auto const [s, o] = RunDmhost("backup --dedup " + options + " --volume " + volume.string() + " " +
                                      Dir(what).string());
        out = o;
        EXPECT_EQ(s, 0) << o;
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::List(all, error), 0) << error.text;
        return all.empty() ? 0 : static_cast<int>(all.back().afId);
    }

    std::pair<int, std::string> Read(char const* how, int af, std::string const& to) {
        std::string const args = std::string(how) + " --archive-file " + std::to_string(af);
        return RunDmhost(std::string(how) == "restore" ? args + " --to " + Dir(to).string() : args);
    }

    // Four files of a unit and a little each in "four", which a backup in chunks of a megabyte
    // (BackupOfFour) stores in two chunks.
    void WriteFour() const {
        for (int i = 1; i <= 4; ++i)
            WriteFile(Dir("four") / ("f" + std::to_string(i) + ".bin"), hostkit::Noise(kUnit + 4321 * i, 20 + i));
    }
    int BackupOfFour(fs::path const& volume, std::string& out) { return Backup(volume, out, "four", "--chunk-mb 1"); }

    // The archive file restores byte for byte as the data (or another folder).
    void ExpectRestoresWhole(int af, std::string const& to, std::string const& what = "data") {
        auto const [s, o] = Read("restore", af, to);
        ASSERT_EQ(s, 0) << o;
        EXPECT_EQ(Tree(Dir(to) / what), Tree(Dir(what)));
    }

    // Two backups of the data onto the volume, the second all references; the first SFile
    // holding blocks, and its chunk's id.
    fs::path TwoBackups(fs::path const& volume, int& first, int& second, uint64_t& chunkId) {
        std::string out;
        first = Backup(volume, out);
        second = Backup(volume, out);
        EXPECT_NE(out.find("\ndedup: new 0 "), std::string::npos) << out;
        return FirstSFile(volume, chunkId);
    }

    // The first SFile on the volume that holds blocks, and its chunk's id.
    static fs::path FirstSFile(fs::path const& volume, uint64_t& chunkId) {
        std::vector<fs::path> sfiles;
        for (auto const& e : fs::recursive_directory_iterator(volume))
            if (e.path().filename() == "SFILE_CONTAINER_001") sfiles.push_back(e.path());
        std::sort(sfiles.begin(), sfiles.end());
        if (sfiles.empty()) return {};
        chunkId = std::stoull(sfiles.front().parent_path().filename().string().substr(6));
        return sfiles.front();
    }

    // Every SFile on the volume that holds blocks, by its chunk's id.
    static std::map<uint64_t, fs::path> SFiles(fs::path const& volume) {
        std::map<uint64_t, fs::path> sfiles;
        for (auto const& e : fs::recursive_directory_iterator(volume))
            if (e.path().filename() == "SFILE_CONTAINER_001")
                sfiles[std::stoull(e.path().parent_path().filename().string().substr(6))] = e.path();
        return sfiles;
    }

    // Every chunk folder of the volume's store, by its chunk's id.
    static std::map<uint64_t, fs::path> ChunkFolders(fs::path const& volume) {
        std::map<uint64_t, fs::path> folders;
        for (auto const& e : fs::recursive_directory_iterator(volume))
            if (e.is_directory() && e.path().filename().string().rfind("CHUNK_", 0) == 0)
                folders[std::stoull(e.path().filename().string().substr(6))] = e.path();
        return folders;
    }

    // The engine of the store that holds the archive file.
    static uint32_t EngineOf(int af) {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::List(all, error), 0) << error.text;
        sidbengine::EngineConfig cfg;
        for (auto const& l : all) {
            if (l.afId == af) {
                EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(l.volumes.at(0)), cfg), 0);
            }
        }
        return cfg.engineId;
    }

    // Chunks the volume's store holds as bad.
    static std::vector<uint64_t> BadChunks(int af) {
        std::vector<uint64_t> chunks, primaries;
        EXPECT_EQ(zqcontrol::sidb::ReadBadMarks(EngineOf(af), chunks, primaries), 0);
        return chunks;
    }

    // A byte of the third record of the SFile's first block changed (with goodCrc under a CRC
    // made good again): a read goes on behind the block, not behind the record.
    static void DamageFirstBlock(fs::path const& sfile, bool goodCrc = false) {
        size_t const record = kFirstBlock + kTag + 2 * (kTag + kRecordData);
        Change(sfile, record + kTag + 100, "\x5a", goodCrc ? record : 0);
    }

    // With crcAt, the CRC of the record whose header lies there is made good again.
    static void Change(fs::path const& file, size_t at, std::string const& bytes, size_t crcAt = 0) {
        std::vector<char> b = zqtest::FileBytes(file);
        ASSERT_LE(at + bytes.size(), b.size());
        ASSERT_NE(std::string(b.data() + at, bytes.size()), bytes);
        std::memcpy(b.data() + at, bytes.data(), bytes.size());
        if (crcAt != 0) {
            ASSERT_EQ(CalcAndStoreCrc32(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(b.data() + crcAt)), 0);
        }
        WriteFile(file, std::string(b.begin(), b.end()));
    }
};

// The block's damage is met by a read of the backup that stored it or of the later one whose
// links lead to it; the read names the block, the store holds its chunk as bad, and the next
// backup stores those bytes anew instead of referencing them. Nothing damaged: the next
// backup references everything and restores whole.
TEST_F(DmHostDamagedBlockTest, ABlockAReadFoundDamagedIsStoredAnewByTheNextBackup) {
    // The start tag's primary id turned into 99; a byte of the first record's data changed.
    std::string const otherPrimary("\x00\x00\x00\x63", 4);
    struct Case {
        char const* name;
        size_t at;  // into the SFile; 0: nothing changed
        std::string bytes;
        char const* how;
        bool ofTheLaterBackup;
        char const* said;
        size_t crcAt = 0;
    } const cases[] = {
        {"nothing damaged", 0, "", "verify", true, ""},
        {"a start tag naming another primary, met by verify", kFirstBlock + 20, otherPrimary, "verify", false,
         "leads to the stored block of primary 99"},
        {"a start tag naming another primary, met by restore", kFirstBlock + 20, otherPrimary, "restore", false,
         "leads to the stored block of primary 99"},
        {"a changed data byte, met by the later backup's restore", kFirstBlock + 2 * kTag + 100, "\x5a", "restore",
         true, "CRC failure in the stored block of primary "},
        {"a changed data byte under a good CRC, met by verify", kFirstBlock + 2 * kTag + 100, "\x5a", "verify", false,
         "its data no longer hashes to its signature", kFirstBlock + kTag},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("vol" + std::to_string(++n));
        int first = 0, second = 0;
        uint64_t chunk = 0;
        fs::path const sfile = TwoBackups(volume, first, second, chunk);
        ASSERT_FALSE(sfile.empty());
        if (c.at != 0) {
            ASSERT_NO_FATAL_FAILURE(Change(sfile, c.at, c.bytes, c.crcAt));
        }

        auto const [rs, ro] = Read(c.how, c.ofTheLaterBackup ? second : first, "read" + std::to_string(n));
        if (c.at == 0) {
            EXPECT_EQ(rs, 0) << ro;
            EXPECT_TRUE(BadChunks(first).empty());
        } else {
            EXPECT_EQ(rs, 1) << ro;
            // The cause names the block's own chunk, whichever chunk holds the link.
            size_t const cause = ro.find(c.said);
            ASSERT_NE(cause, std::string::npos) << ro;
            // (verify's own check names the chunk ahead of the block)
            EXPECT_NE(ro.find("chunk " + std::to_string(chunk), c.crcAt ? 0 : cause), std::string::npos) << ro;
            EXPECT_EQ(BadChunks(first), std::vector<uint64_t>{chunk});
        }

        std::string out;
        int const third = Backup(volume, out);
        EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, c.at == 0) << out;
        ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(third, "third" + std::to_string(n)));
    }
}

// Damage in the blocks of two chunks: verify reads on behind the first to the archive file's
// end, whether it meets them through the links of the backup that stored them, through those
// of a later backup, or only by their signatures; it marks both chunks, names the first, says
// the other and how many it found, each with its backed-up file. The next backup stores both
// anew and restores whole. Nothing damaged: verify passes and the next backup is all
// references.
TEST_F(DmHostDamagedBlockTest, VerifyReadsOnAndMarksEveryDamagedBlock) {
    WriteFour();
    struct Case {
        char const* name;
        bool damaged;
        bool goodCrc;  // the record's CRC made good again: only the signature check finds it
        bool ofTheLaterBackup;
    } const cases[] = {
        {"nothing damaged", false, false, true},
        {"CRC failures, met through the links of the backup that stored them", true, false, false},
        {"CRC failures, met through the links of a later backup", true, false, true},
        {"data changed under good CRCs, met by the signature check", true, true, false},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("many" + std::to_string(++n));
        std::string out;
        int const first = BackupOfFour(volume, out);
        int const second = BackupOfFour(volume, out);
        EXPECT_NE(out.find("\ndedup: new 0 "), std::string::npos) << out;
        std::map<uint64_t, fs::path> const sfiles = SFiles(volume);
        ASSERT_GE(sfiles.size(), 2u);
        uint64_t const one = sfiles.begin()->first;
        uint64_t const other = sfiles.rbegin()->first;
        if (c.damaged) {
            for (uint64_t chunk : {one, other}) {
                ASSERT_NO_FATAL_FAILURE(DamageFirstBlock(sfiles.at(chunk), c.goodCrc));
            }
        }

        auto const [s, o] = Read("verify", c.ofTheLaterBackup ? second : first, "");
        if (!c.damaged) {
            EXPECT_EQ(s, 0) << o;
            EXPECT_TRUE(BadChunks(first).empty());
        } else {
            EXPECT_EQ(s, 1) << o;
            EXPECT_NE(o.find("2 damaged stored blocks found, and chunks " + std::to_string(one) + " and " +
                             std::to_string(other) + " marked bad: the next backup stores their blocks anew"),
                      std::string::npos)
                << o;
            std::string const said = "dmhost: also damaged: ";
            size_t const also = o.find(said);
            EXPECT_NE(also, std::string::npos) << o;
            if (also != std::string::npos) {
                EXPECT_EQ(o.find(said, also + said.size()), std::string::npos) << o;
            }
            // Both lines name the backed-up file of their block.
            EXPECT_NE(o.find(" (in the backed-up file ", also), std::string::npos) << o;
            EXPECT_NE(o.find(" (in the backed-up file ", o.find("dmhost: error ")), std::string::npos) << o;
            EXPECT_EQ(o.find("then the verify stopped"), std::string::npos) << o;
            EXPECT_EQ(BadChunks(first), (std::vector<uint64_t>{one, other}));
        }

        int const third = BackupOfFour(volume, out);
        EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, !c.damaged) << out;
        ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(third, "whole" + std::to_string(n), "four"));
        auto const [vs, vo] = Read("verify", third, "");
        EXPECT_EQ(vs, 0) << vo;
    }
}

// The first chunk's metadata damaged (a record failing its CRC, the file gone, the file cut
// short) beside a damaged block of the other chunk: verify reads on with the other chunk, marks
// it, and ends naming both, the chunk it could not read and the block; the next backup stores
// the block anew and restores whole. An SFile index damaged beside a block of its chunk: the
// line names both. Nothing damaged: verify passes and the next backup is all references.
TEST_F(DmHostDamagedBlockTest, VerifyReadsOnPastAChunkItCannotRead) {
    WriteFour();
    // The first chunk's metadata file and the other chunk's SFile; the lines verify must give,
    // and the chunk it must mark.
    using Damage = std::function<std::vector<std::string>(fs::path const& metadata, fs::path const& sfile,
                                                          fs::path const& otherSFile, uint64_t& marked)>;
    auto notRead = [](fs::path const& metadata) {
        std::string const name = metadata.filename().string();
        return "; chunk " + name.substr(name.rfind('_') + 1) + " could not be read";
    };
    auto otherMarked = [&](fs::path const& metadata, fs::path const& otherSFile, uint64_t& marked,
                           std::string const& first) {
        DamageFirstBlock(otherSFile);
        marked = std::stoull(otherSFile.parent_path().filename().string().substr(6));
        return std::vector<std::string>{
            first, "1 damaged stored block found, and chunk " + std::to_string(marked) + " marked bad", notRead(metadata),
            "dmhost: also damaged: "};
    };
    struct Case {
        char const* name;
        Damage damage;
    } const cases[] = {
        {"nothing damaged",
         [](fs::path const&, fs::path const&, fs::path const&, uint64_t&) { return std::vector<std::string>(); }},
        {"a record of the metadata failing its CRC",
         [&](fs::path const& metadata, fs::path const&, fs::path const& otherSFile, uint64_t& marked) {
             std::string const text = zqtest::FileText(metadata);
             size_t const record = text.find("TAGHD01");
             Change(metadata, record + kTag + 40,
                    std::string(1, static_cast<char>(text.at(record + kTag + 40) ^ 0x10)));
             return otherMarked(metadata, otherSFile, marked,
                                "CRC failure on the data of a record of the metadata file " + metadata.string());
         }},
        {"the metadata file gone",
         [&](fs::path const& metadata, fs::path const&, fs::path const& otherSFile, uint64_t& marked) {
             fs::remove(metadata);
             return otherMarked(metadata, otherSFile, marked, "its metadata file " + metadata.string() + " is gone");
         }},
        {"the metadata file cut short",
         [&](fs::path const& metadata, fs::path const&, fs::path const& otherSFile, uint64_t& marked) {
             fs::resize_file(metadata, fs::file_size(metadata) - 50);
             return otherMarked(metadata, otherSFile, marked, "error 1204: ");
         }},
        {"an SFile index damaged beside a block of its chunk",
         [&](fs::path const&, fs::path const& sfile, fs::path const&, uint64_t& marked) {
             DamageFirstBlock(sfile);
             fs::path const index = sfile.parent_path() / "SFILE_CONTAINER.idx";
             std::string const text = zqtest::FileText(index);
             Change(index, 0x207, std::string(1, static_cast<char>(text.at(0x207) ^ 0x01)));
             marked = std::stoull(sfile.parent_path().filename().string().substr(6));
             return std::vector<std::string>{"1 damaged stored block found, and chunk " + std::to_string(marked) +
                                                 " marked bad",
                                             "; chunk " + std::to_string(marked) +
                                                 ": its stored blocks were not read (its SFile index " +
                                                 index.string() + " is damaged: Index record CRC mismatch"};
         }},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("unread" + std::to_string(++n));
        std::string out;
        int const first = BackupOfFour(volume, out);
        std::map<uint64_t, fs::path> const sfiles = SFiles(volume);
        ASSERT_GE(sfiles.size(), 2u);
        fs::path const sfile = sfiles.begin()->second;
        fs::path const metadata =
            sfile.parent_path() / ("CHUNK_META_DATA_" + std::to_string(sfiles.begin()->first));
        uint64_t marked = 0;
        std::vector<std::string> said;
        ASSERT_NO_FATAL_FAILURE(said = c.damage(metadata, sfile, sfiles.rbegin()->second, marked));

        auto const [s, o] = Read("verify", first, "");
        EXPECT_EQ(s, said.empty() ? 0 : 1) << o;
        for (std::string const& line : said) {
            EXPECT_NE(o.find(line), std::string::npos) << line << "\n" << o;
        }
        EXPECT_EQ(o.find("then the verify stopped"), std::string::npos) << o;
        EXPECT_EQ(BadChunks(first), marked == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{marked});

        int const second = BackupOfFour(volume, out);
        EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, said.empty()) << out;
        ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(second, "whole" + std::to_string(n), "four"));
        auto const [vs, vo] = Read("verify", second, "");
        EXPECT_EQ(vs, 0) << vo;
    }
}

// A chunk's own files damaged fail restore and verify with a line naming the file and what is
// wrong with it; an engine row holding another primary's record fails verify naming the row and
// the rebuild, as a backup names them, and marks nothing bad. Nothing damaged: both pass.
TEST_F(DmHostDamagedBlockTest, ChunkFilesAndEngineRowsNameTheCause) {
    WriteFour();
    using Damage = std::function<std::string(fs::path const& store, std::vector<uint64_t> const& chunks, int af)>;
    auto metadata = [](fs::path const& store, uint64_t chunk) {
        return store / ("CHUNK_" + std::to_string(chunk)) / ("CHUNK_META_DATA_" + std::to_string(chunk));
    };
    struct Case {
        char const* name;
        Damage damage;  // the cause the lines give; empty: nothing damaged
        bool restores;  // and marks nothing bad
    } const cases[] = {
        {"nothing damaged", [](fs::path const&, std::vector<uint64_t> const&, int) { return std::string(); }, true},
        {"a chunk header that does not parse",
         [&](fs::path const& store, std::vector<uint64_t> const& chunks, int af) {
             fs::path const file = metadata(store, chunks.back());
             std::string const text = zqtest::FileText(file);
             size_t const at = text.find("ChunkSeqNo ") + std::strlen("ChunkSeqNo ");
             Change(file, at, "x");
             return "Reading archive file " + std::to_string(af) + ", chunk " + std::to_string(chunks.back()) +
                    ": Seek(): Failed to open chunk " + std::to_string(chunks.back()) + ", VolId " +
                    store.filename().string().substr(2) + " for archive file=" + std::to_string(af) + ": " +
                    "the chunk header that begins its metadata file " + file.string() +
                    " cannot be read (it reads \"CHUNK_HEADER_VERSION 3 \\n HeaderSize";
         },
         false},
        {"a metadata file deleted",
         [&](fs::path const& store, std::vector<uint64_t> const& chunks, int af) {
             fs::path const file = metadata(store, chunks.back());
             fs::remove(file);
             return "error 993: Reading archive file " + std::to_string(af) + ", chunk " +
                    std::to_string(chunks.back()) + ": Seek(): Failed to open chunk " + std::to_string(chunks.back()) +
                    ", VolId " + store.filename().string().substr(2) + " for archive file=" + std::to_string(af) +
                    ": its metadata file " + file.string() + " is gone";
         },
         false},
        {"a record of a metadata file failing its CRC",
         [&](fs::path const& store, std::vector<uint64_t> const& chunks, int af) {
             fs::path const file = metadata(store, chunks.front());
             std::string const text = zqtest::FileText(file);
             // The first record, a file header, behind the chunk header.
             size_t const record = text.find("TAGHD01");
             Change(file, record + kTag + 40, std::string(1, static_cast<char>(text.at(record + kTag + 40) ^ 0x10)));
             return "error 30074: Reading archive file " + std::to_string(af) + ", chunk " +
                    std::to_string(chunks.front()) +
                    ": CRC failure on the data of a record of the metadata file " + file.string() + " of chunk " +
                    std::to_string(chunks.front());
         },
         false},
        {"an engine row holding another primary's record",
         [&](fs::path const& store, std::vector<uint64_t> const&, int af) {
             uint32_t const engine = EngineOf(af);
             uint64_t one = 0, other = 0;
             EXPECT_EQ(dmhosttest::SwapEngineRow(engine, 0, &one, &other), "");
             return ": the stored block of primary " + std::to_string(one) + ": The dedup database " +
                    sidbengine::EnginePath(engine) + " of the store in " + store.string() +
                    " is damaged (53042): primary " + std::to_string(one) + ": its row holds the record of primary " +
                    std::to_string(other) +
                    "; rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + store.string();
         },
         true},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("named" + std::to_string(++n));
        std::string out;
        int const af = BackupOfFour(volume, out);
        std::map<uint64_t, fs::path> const sfiles = SFiles(volume);
        ASSERT_GE(sfiles.size(), 2u);
        std::vector<uint64_t> chunks;
        for (auto const& [chunk, sfile] : sfiles) chunks.push_back(chunk);
        std::string const cause = c.damage(sfiles.begin()->second.parent_path().parent_path(), chunks, af);
        for (char const* how : {"restore", "verify"}) {
            SCOPED_TRACE(how);
            auto const [s, o] = Read(how, af, "to" + std::to_string(n));
            bool const passes = cause.empty() || (c.restores && std::string(how) == "restore");
            EXPECT_EQ(s, passes ? 0 : 1) << o;
            if (!passes) {
                EXPECT_NE(o.find(cause), std::string::npos) << o;
            }
        }
        // An engine that cannot tell what a block should be finds no block damaged.
        if (c.restores) {
            EXPECT_TRUE(BadChunks(af).empty());
        }
    }
}

// A file cut inside a record fails restore and verify with a line naming the file and the cut.
TEST_F(DmHostDamagedBlockTest, AFileCutInsideARecordIsNamedOnTheLine) {
    struct Case {
        char const* name;
        bool sfile;
        char const* said;
    } const cases[] = {
        {"the SFile", true, "ends inside a record (50 of its 96 bytes are there): the file is cut short"},
        {"the chunk's metadata file", false, "ends inside a record"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("vol" + std::to_string(++n));
        std::string out;
        int const af = Backup(volume, out);
        uint64_t chunk = 0;
        fs::path cut = FirstSFile(volume, chunk);
        ASSERT_FALSE(cut.empty());
        if (!c.sfile) cut = cut.parent_path() / ("CHUNK_META_DATA_" + std::to_string(chunk));
        fs::resize_file(cut, c.sfile ? kFirstBlock + kTag + 50 : fs::file_size(cut) - 50);
        for (char const* how : {"restore", "verify"}) {
            auto const [s, o] = Read(how, af, "out" + std::to_string(n) + how);
            EXPECT_EQ(s, 1) << how << ": " << o;
            EXPECT_NE(o.find("error 1204: Reading archive file " + std::to_string(af) + ", chunk " +
                             std::to_string(chunk) + ": "),
                      std::string::npos)
                << how << ": " << o;
            EXPECT_NE(o.find(cut.string() + (c.sfile ? ") " : " of chunk ")), std::string::npos) << how << ": " << o;
            EXPECT_NE(o.find(c.said), std::string::npos) << how << ": " << o;
        }
    }
}

// An SFile lost (and stored anew by the next backup), the SFile indexes gone, or one damaged:
// the first archive file restores whole through its links, and so it verifies, saying which
// chunk's stored blocks were not read and why. The later backup, all references before the
// loss, verifies too.
TEST_F(DmHostDamagedBlockTest, WhatRestoresWholeVerifies) {
    struct Case {
        char const* name;
        std::function<void(fs::path const& volume, fs::path const& sfile)> lose;
        std::string why;  // the file, or what is wrong with it, the line names
    } const cases[] = {
        {"an SFile removed", [](fs::path const&, fs::path const& sfile) { fs::remove(sfile); },
         "SFILE_CONTAINER_001 is gone"},
        {"an SFile index damaged",
         [](fs::path const&, fs::path const& sfile) {
             // A byte of its first entry, behind the index's header.
             fs::path const index = sfile.parent_path() / "SFILE_CONTAINER.idx";
             std::string const text = zqtest::FileText(index);
             Change(index, 0x207, std::string(1, static_cast<char>(text.at(0x207) ^ 0x01)));
         },
         "SFILE_CONTAINER.idx is damaged: Index record CRC mismatch"},
        {"every SFile index removed",
         [](fs::path const& volume, fs::path const&) {
             std::vector<fs::path> indexes;
             for (auto const& e : fs::recursive_directory_iterator(volume))
                 if (e.path().extension() == ".idx") indexes.push_back(e.path());
             ASSERT_FALSE(indexes.empty());
             for (auto const& p : indexes) fs::remove(p);
         },
         "SFILE_CONTAINER.idx is gone"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("vol" + std::to_string(++n));
        int first = 0, second = 0;
        uint64_t chunk = 0;
        fs::path const sfile = TwoBackups(volume, first, second, chunk);
        ASSERT_FALSE(sfile.empty());
        ASSERT_NO_FATAL_FAILURE(c.lose(volume, sfile));
        std::string out;
        int const third = Backup(volume, out);
        for (int af : {first, second, third}) {
            SCOPED_TRACE("archive file " + std::to_string(af));
            ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(af, "out" + std::to_string(n) + "-" + std::to_string(af)));
            auto const [s, o] = Read("verify", af, "");
            EXPECT_EQ(s, 0) << o;
            if (af == first) {
                size_t const line =
                    o.find("verify: chunk " + std::to_string(chunk) + ": its stored blocks were not read");
                EXPECT_NE(line, std::string::npos) << o;
                EXPECT_NE(o.find(c.why, line), std::string::npos) << o;
            }
        }
    }
}

// A block's start tag that names another primary, and a byte changed in a link record of the
// later backup's chunk (its type, its CRC, its primary's record), each with the live engine
// serving and lost. The rebuild names what it found (a link record by its file, chunk and
// offset, none of its fields taken), holds the chunk as damaged in the engine that serves the
// store, putting the rebuilt one in place of a lost one, and exits 1 saying so on its last
// line. The next backup stores the damaged block anew and restores whole; the store takes
// backups again. Nothing damaged: the rebuild exits 0 and the next backup is all references.
TEST_F(DmHostDamagedBlockTest, ARebuildHoldsADamagedLinkOrLinkRecordAsDamaged) {
    enum class Damage { kNone, kStartTag, kRecord };
    struct Case {
        char const* name;
        Damage damage;
        size_t at;  // in the link record
    } const cases[] = {
        {"nothing damaged", Damage::kNone, 0},
        {"a start tag names another primary", Damage::kStartTag, 0},
        {"a link record's type", Damage::kRecord, 0x23},
        {"a link record's CRC", Damage::kRecord, 0x5f},
        {"a link record's primary", Damage::kRecord, 0xbf},
    };
    int n = 0;
    for (Case const& c : cases) {
        for (bool const lost : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lost ? ", engine lost" : ", engine serving"));
            fs::path const volume = Dir("link" + std::to_string(++n));
            int first = 0, second = 0;
            uint64_t chunk = 0;
            fs::path const sfile = TwoBackups(volume, first, second, chunk);
            ASSERT_FALSE(sfile.empty());
            uint32_t const engine = EngineOf(first);
            // The later backup's chunk holds only links, to the first one's blocks.
            uint64_t const linkChunk = std::prev(ChunkFolders(volume).end())->first;
            ASSERT_NE(linkChunk, chunk);
            fs::path const metadata =
                ChunkFolders(volume).at(linkChunk) / ("CHUNK_META_DATA_" + std::to_string(linkChunk));
            std::vector<size_t> const links = dmhosttest::LinkTags(zqtest::FileText(metadata));
            ASSERT_GE(links.size(), 2u);
            std::string said;
            uint64_t held = 0;
            if (c.damage == Damage::kStartTag) {
                ASSERT_NO_FATAL_FAILURE(Change(sfile, kFirstBlock + 0x17, std::string(1, '\x40')));
                said = "rebuild-ddb: damaged link: chunk " + std::to_string(chunk) + ": the link of primary ";
                held = chunk;
            } else if (c.damage == Damage::kRecord) {
                std::vector<char> const b = zqtest::FileBytes(metadata);
                ASSERT_NO_FATAL_FAILURE(
                    Change(metadata, links[1] + c.at, std::string(1, static_cast<char>(b[links[1] + c.at] ^ 0x04))));
                said = "rebuild-ddb: damaged link record: CRC failure on the data of a record of the metadata file " +
                       metadata.string() + " of chunk " + std::to_string(linkChunk) + " (the record at offset " +
                       std::to_string(links[1]) + "): nothing of it is taken\n";
                held = linkChunk;
            }
            if (lost) {
                for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
                // With no engine to hold it, verify names the damage and marks nothing.
                if (c.damage == Damage::kStartTag) {
                    auto const [vs, vo] = Read("verify", first, "");
                    EXPECT_EQ(vs, 1) << vo;
                    EXPECT_NE(vo.find("; 1 damaged stored block found; then the verify stopped: The dedup database "),
                              std::string::npos)
                        << vo;
                    EXPECT_EQ(vo.find("marked bad"), std::string::npos) << vo;
                }
            }
            auto const [rs, ro] = RunDmhost("rebuild-ddb --volume " + volume.string());
            EXPECT_EQ(rs, c.damage == Damage::kNone ? 0 : 1) << ro;
            if (!said.empty()) {
                EXPECT_NE(ro.find(said), std::string::npos) << ro;
                // Both backups' links lead to the block.
                std::string const last = std::string(c.damage == Damage::kStartTag ? "2 damaged links"
                                                                                   : "1 damaged link record") +
                                         " found: the " + (lost ? "rebuilt" : "live") +
                                         " engine holds their chunks as damaged (later backups store those blocks "
                                         "anew)\n";
                EXPECT_EQ(ro.substr(ro.rfind('\n', ro.size() - 2) + 1), "rebuild-ddb: " + last) << ro;
                EXPECT_EQ(BadChunks(first), std::vector<uint64_t>{held});
            } else {
                EXPECT_TRUE(BadChunks(first).empty());
            }
            EXPECT_EQ(ro.find(": the rebuilt one now serves the store\n") != std::string::npos, lost) << ro;
            // The live engine's reference whose link record could not be read is not called unfinished.
            if (c.damage == Damage::kRecord && !lost) {
                EXPECT_NE(ro.find("rebuild-ddb: 1 references to 1 primaries in the live engine are of archive files "
                                  "whose link records could not all be read (archive file " +
                                  std::to_string(second) + ")\n"),
                          std::string::npos)
                    << ro;
                EXPECT_EQ(ro.find("never finished"), std::string::npos) << ro;
            }

            std::string out;
            int const after = Backup(volume, out);
            ASSERT_GT(after, second);
            EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, c.damage != Damage::kStartTag) << out;
            ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(after, "after" + std::to_string(n)));
            auto const [vs, vo] = Read("verify", after, "");
            EXPECT_EQ(vs, 0) << vo;
        }
    }
}

// A byte of a stored block changed: verify fails and marks its chunk, the next backup stores
// those bytes anew, and the store holds two copies of each of its blocks. The engine is then
// lost, or replaced for a row that holds another primary's record: the rebuilt engine holds
// the chunk as damaged (found by its own read of the block, and carried over from the engine
// it replaces), so the backup after it references the sound copies and restores whole. A
// block found damaged and since put right stays marked where the replaced engine held it.
// Nothing damaged: the backup after the rebuild is all references.
TEST_F(DmHostDamagedBlockTest, ARebuiltEngineNeverTakesABlockAReadFoundDamaged) {
    enum class Damage { kNone, kChanged, kPutRight };
    struct Case {
        char const* name;
        bool lost;  // else a row is damaged and the engine replaced
        Damage damage;
    } const cases[] = {
        {"lost, nothing damaged", true, Damage::kNone},
        {"lost, a changed byte", true, Damage::kChanged},
        {"replaced, nothing damaged", false, Damage::kNone},
        {"replaced, a changed byte", false, Damage::kChanged},
        {"replaced, a changed byte since put right", false, Damage::kPutRight},
    };
    size_t const dataByte = kFirstBlock + 2 * kTag + 100;
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const volume = Dir("vol" + std::to_string(++n));
        std::string out;
        int const first = Backup(volume, out);
        uint32_t const engine = EngineOf(first);
        uint64_t chunk = 0;
        fs::path const sfile = FirstSFile(volume, chunk);
        ASSERT_FALSE(sfile.empty());
        std::vector<char> const sound = zqtest::FileBytes(sfile);
        if (c.damage != Damage::kNone) {
            ASSERT_NO_FATAL_FAILURE(Change(sfile, dataByte, "\x5a"));
            auto const [vs, vo] = Read("verify", first, "");
            EXPECT_EQ(vs, 1) << vo;
            EXPECT_EQ(BadChunks(first), std::vector<uint64_t>{chunk});
            if (c.damage == Damage::kPutRight) WriteFile(sfile, std::string(sound.begin(), sound.end()));
        }
        Backup(volume, out);
        EXPECT_EQ(out.find("\ndedup: new 0 ") != std::string::npos, c.damage == Damage::kNone) << out;
        if (c.damage == Damage::kChanged) {
            // Beside the engine that serves, the block found damaged fails the rebuild as well.
            auto const [ls, lo] = RunDmhost("rebuild-ddb --volume " + volume.string());
            EXPECT_EQ(ls, 1) << lo;
            EXPECT_TRUE(lo.ends_with("\nrebuild-ddb: 1 damaged block found: the live engine holds their chunks as "
                                     "damaged (later backups store those blocks anew)\n"))
                << lo;
        }

        if (c.lost) {
            for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
        } else {
            ASSERT_EQ(dmhosttest::SwapEngineRow(engine, 0), "");
        }
        auto const [rs, ro] = RunDmhost("rebuild-ddb --volume " + volume.string());
        // A damaged block found fails the rebuild, its last line saying it is held.
        EXPECT_EQ(rs, c.damage == Damage::kChanged ? 1 : 0) << ro;
        EXPECT_NE(ro.find(": the rebuilt one now serves the store\n"), std::string::npos) << ro;
        EXPECT_EQ(ro.size() > 90 && ro.ends_with("\nrebuild-ddb: 1 damaged block found: the rebuilt engine holds their "
                                                 "chunks as damaged (later backups store those blocks anew)\n"),
                  c.damage == Damage::kChanged)
            << ro;
        EXPECT_EQ(ro.find("rebuild-ddb: damaged block: chunk " + std::to_string(chunk) +
                          ": the stored block of primary ") != std::string::npos,
                  c.damage == Damage::kChanged)
            << ro;
        bool const held = c.damage == Damage::kChanged || (c.damage == Damage::kPutRight && !c.lost);
        EXPECT_EQ(BadChunks(first), held ? std::vector<uint64_t>{chunk} : std::vector<uint64_t>{});
        EXPECT_EQ(ro.find("rebuild-ddb: the rebuilt engine holds as damaged what reads found so (later backups store "
                          "those blocks anew): chunks " +
                          std::to_string(chunk) + "\n") != std::string::npos,
                  held)
            << ro;

        int const after = Backup(volume, out);
        EXPECT_NE(out.find("\ndedup: new 0 "), std::string::npos) << out;
        ASSERT_NO_FATAL_FAILURE(ExpectRestoresWhole(after, "after" + std::to_string(n)));
        auto const [fs_, fo] = Read("verify", after, "");
        EXPECT_EQ(fs_, 0) << fo;
    }
}

}  // namespace
