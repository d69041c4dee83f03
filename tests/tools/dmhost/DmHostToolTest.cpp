// dmhost, the example host, end to end: what it backs up comes back as it was, and what it
// must refuse it refuses with one clear line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/Noise.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::WriteFile;
using hostkit::Noise;

using zqtest::FileText;

std::string ToolPattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}


// Regular files under a folder by their relative names.
std::map<std::string, std::string> ToolTextTree(fs::path const& root) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(root).generic_string()] = FileText(e.path());
    return out;
}

// Replaces the first occurrence of a byte string in the volume's chunk files.
bool PatchChunks(fs::path const& volume, std::string const& from, std::string const& to) {
    for (auto const& e : fs::recursive_directory_iterator(volume)) {
        if (e.path().filename().string().rfind("CHUNK_", 0) != 0) continue;
        std::string bytes = FileText(e.path());
        size_t const at = bytes.find(from);
        if (at == std::string::npos) continue;
        bytes.replace(at, from.size(), to);
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }
    return false;
}

// Changes one byte of the volume's chunk files, `delta` bytes after the first occurrence of
// a byte string, by XOR with the mask.
bool FlipInChunks(fs::path const& volume, std::string const& near, long delta, unsigned char mask) {
    for (auto const& e : fs::recursive_directory_iterator(volume)) {
        if (e.path().filename().string().rfind("CHUNK_", 0) != 0) continue;
        std::string bytes = FileText(e.path());
        size_t const at = bytes.find(near);
        if (at == std::string::npos) continue;
        bytes[at + delta] = static_cast<char>(bytes[at + delta] ^ mask);
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }
    return false;
}

// Names under a folder, links and folders included.
std::vector<std::string> Names(fs::path const& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// What a run of the command shows.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Root reads every file whatever its mode; without these two capabilities (gone from the
// bounding set, so gone after exec too) it is held to the modes as any user is. Without
// root this changes nothing: the modes hold already.
void DropFileReadCapabilities() {
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

// Runs a program in a child, its output in two files of the scratch folder.
RunResult RunProgram(fs::path const& scratch, std::vector<std::string> const& argv, bool heldToModes = false) {
    fs::path const out = scratch / "run.out", err = scratch / "run.err";
    pid_t const pid = ::fork();
    if (pid == 0) {
        int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        if (heldToModes) DropFileReadCapabilities();
        std::vector<char*> args;
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    RunResult r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    r.out = FileText(out);
    r.err = FileText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

RunResult Dmhost(fs::path const& scratch, std::vector<std::string> args, bool heldToModes = false) {
    args.insert(args.begin(), DMHOST_BINARY);
    return RunProgram(scratch, args, heldToModes);
}

std::vector<std::string> Lines(std::string const& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t const end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class DmHostToolTest : public ZqTestEnv {
protected:
    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int BackupOf(fs::path const& source, bool crc, int chunkMB = 0, char const* volume = "volume") {
        dmhost::BackupOptions o;
        o.volume = Dir(volume).string();
        o.blockKB = 64;
        o.chunkMB = chunkMB;
        o.crc = crc;
        o.sources = {source.string()};
        dmhost::StreamSummary s;
        m_error = {};
        if (dmhost::Backup(o, s, m_error) != 0) return -1;
        m_summary = s;
        return s.afId;
    }

    // One file of these bytes as data/f.bin, backed up with CRCs: its archive file.
    int BackupOfOneFile(std::string const& bytes) {
        WriteFile(Dir("data") / "f.bin", bytes);
        return BackupOf(Dir("data"), true);
    }

    dmhost::HostError m_error;
    dmhost::StreamSummary m_summary;
};

TEST_F(DmHostToolTest, BackupListVerifyRestoreGiveTheTreeBack) {
    fs::path const src = Dir("data");
    WriteFile(src / "top.txt", "top");
    WriteFile(src / "empty", "");
    WriteFile(src / "a/b/c/deep.bin", ToolPattern(70000, 1));    // more than one record
    WriteFile(src / "a/large.bin", ToolPattern(2500000, 2));      // more than one 1 MB chunk
    fs::create_symlink("top.txt", src / "a/link");
    int const af = BackupOf(src, true, 1);
    ASSERT_GT(af, 0) << m_error.text;
    EXPECT_EQ(m_summary.files, 4u);
    EXPECT_EQ(m_summary.skipped, 1u);
    EXPECT_EQ(m_summary.bytes, 3u + 70000u + 2500000u);

    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].afId, af);
    EXPECT_TRUE(all[0].closed);
    EXPECT_GE(all[0].chunks, 3);
    EXPECT_EQ(all[0].volumes, std::vector<int64_t>{1});
    EXPECT_EQ(static_cast<uint64_t>(all[0].physSize), m_summary.streamBytes);

    dmhost::StreamSummary v;
    ASSERT_EQ(dmhost::Verify(af, v, m_error), 0) << m_error.text;
    EXPECT_EQ(v.files, 4u);
    EXPECT_EQ(v.bytes, m_summary.bytes);

    dmhost::StreamSummary r;
    ASSERT_EQ(dmhost::Restore(af, Dir("out").string(), r, m_error), 0) << m_error.text;
    auto const want = ToolTextTree(src);
    EXPECT_EQ(ToolTextTree(Dir("out") / "data"), want);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dir("out") / "data/a/link")));
}

// Paths on media are outside input: a header naming a place outside the restore folder
// is refused before anything is written.
TEST_F(DmHostToolTest, RestoreRefusesPathsLeavingItsFolder) {
    struct Case {
        char const* patched;
    } const cases[] = {{"../f"}, {"/x/f"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.patched);
        // Each case on a chunk of its own: patching one chunk twice would find nothing.
        fs::path const src = Dir("xx");
        WriteFile(src / "f", "secret");
        int const af = BackupOf(src, false);
        ASSERT_GT(af, 0) << m_error.text;
        ASSERT_TRUE(PatchChunks(Dir("volume"), "xx/f", c.patched));
        dmhost::StreamSummary r;
        EXPECT_NE(dmhost::Restore(af, Dir("out").string(), r, m_error), 0);
        EXPECT_NE(m_error.text.find("unsafe path"), std::string::npos) << m_error.text;
        EXPECT_FALSE(fs::exists(Dir("f")));
        EXPECT_FALSE(fs::exists("/x/f"));
    }
}

TEST_F(DmHostToolTest, SafeRelativePathTable) {
    struct Case {
        std::string text, safe;
    } const cases[] = {
        {"a/b.txt", "a/b.txt"}, {"a", "a"},         {"", ""},       {"/etc/passwd", ""}, {"../a", ""},
        {"a/../../b", ""},      {"a/./b", ""},      {"a//b", ""},   {"a/", ""},          {"..", ""},
        {std::string(1027, 'n'), std::string(1027, 'n')},           {std::string(1028, 'n'), ""},
    };
    for (auto const& c : cases) EXPECT_EQ(dmhost::SafeRelativePath(c.text), c.safe) << c.text.substr(0, 40);
}

// With a CRC on media a damaged record fails verification with the data mover's number;
// without one, verification still reads every record and checks the sizes.
TEST_F(DmHostToolTest, VerifyCatchesADamagedRecordWrittenWithCrc) {
    fs::path const src = Dir("data");
    std::string const bytes = ToolPattern(200000, 3);
    WriteFile(src / "f.bin", bytes);
    int const af = BackupOf(src, true);
    ASSERT_GT(af, 0) << m_error.text;
    dmhost::StreamSummary v;
    ASSERT_EQ(dmhost::Verify(af, v, m_error), 0) << m_error.text;

    std::string const probe = bytes.substr(100000, 16);
    std::string damaged = probe;
    damaged[5] = static_cast<char>(damaged[5] ^ 0x10);
    ASSERT_TRUE(PatchChunks(Dir("volume"), probe, damaged));
    EXPECT_NE(dmhost::Verify(af, v, m_error), 0);
    EXPECT_EQ(m_error.code, DmErr::kDataCrcMismatch) << m_error.text;
    dmhost::StreamSummary r;
    EXPECT_NE(dmhost::Restore(af, Dir("out").string(), r, m_error), 0);
    EXPECT_EQ(m_error.code, DmErr::kDataCrcMismatch) << m_error.text;
}

// The command: an unknown archive file is one line on standard error and a non-zero exit.
TEST_F(DmHostToolTest, UnknownArchiveFileIsOneErrorLineAndAFailedExit) {
    std::string const command = std::string(DMHOST_BINARY) + " verify --archive-file 77 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int const status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("dmhost: error 30026: ", 0), 0u) << out;
}

// A link anywhere below the restore folder is never followed: one to a folder stops the
// restore before anything lands outside; one in a file's place is replaced, its target
// untouched.
TEST_F(DmHostToolTest, RestoreFollowsNoLinkBelowItsFolder) {
    fs::path const src = Dir("data");
    WriteFile(src / "top.txt", "top");
    WriteFile(src / "a/b/c/deep.bin", ToolPattern(70000, 1));
    WriteFile(src / "a/mid.txt", "mid");
    int const af = BackupOf(src, true);
    ASSERT_GT(af, 0) << m_error.text;

    struct Case {
        char const* link;  // below the restore folder
        bool refused;
    } const cases[] = {{"data", true}, {"data/a", true}, {"data/a/b/c", true}, {"data/top.txt", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(Dir("out"));
        fs::remove_all(Dir("elsewhere"));
        WriteFile(Dir("elsewhere") / "top.txt", "outside");
        auto const before = ToolTextTree(Dir("elsewhere"));
        fs::path const link = Dir("out") / c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.refused ? Dir("elsewhere") : Dir("elsewhere") / "top.txt", link);
        dmhost::StreamSummary r;
        int const result = dmhost::Restore(af, Dir("out").string(), r, m_error);
        EXPECT_EQ(ToolTextTree(Dir("elsewhere")), before);
        EXPECT_EQ(Names(Dir("elsewhere")), std::vector<std::string>{"top.txt"});
        if (c.refused) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(m_error.code, MMErr::kAccessDenied) << m_error.text;
            EXPECT_NE(m_error.text.find("link " + link.string()), std::string::npos) << m_error.text;
            EXPECT_TRUE(fs::is_symlink(link));
        } else {
            ASSERT_EQ(result, 0) << m_error.text;
            EXPECT_FALSE(fs::is_symlink(link));
            EXPECT_EQ(ToolTextTree(Dir("out") / "data"), ToolTextTree(src));
        }
    }
}

// A record whose data no longer matches its CRC fails the restore, naming the archive file
// and the chunk; the damaged file is neither left half written under its name nor put in
// place of the copy restored before.
TEST_F(DmHostToolTest, ADamagedRecordLeavesNoFileThatLooksWhole) {
    fs::path const src = Dir("data");
    std::string const bytes = Noise(200000, 3);
    for (int i = 0; i < 20; ++i) WriteFile(src / ("f" + std::to_string(i)), "file " + std::to_string(i));
    WriteFile(src / "damaged.bin", bytes);
    int const af = BackupOf(src, true);
    ASSERT_GT(af, 0) << m_error.text;
    dmhost::StreamSummary r;
    ASSERT_EQ(dmhost::Restore(af, Dir("old").string(), r, m_error), 0) << m_error.text;
    auto const whole = ToolTextTree(src);
    // The backup takes a folder in the order it lists; what comes before the damaged file
    // is whole and stays.
    std::map<std::string, std::string> before;
    for (auto const& e : fs::directory_iterator(src)) {
        std::string const name = e.path().filename().string();
        if (name == "damaged.bin") break;
        before[name] = whole.at(name);
    }

    ASSERT_TRUE(FlipInChunks(Dir("volume"), bytes.substr(100000, 16), 5, 0x10));
    for (char const* to : {"old", "new"}) {
        SCOPED_TRACE(to);
        EXPECT_NE(dmhost::Restore(af, Dir(to).string(), r, m_error), 0);
        EXPECT_EQ(m_error.code, DmErr::kDataCrcMismatch) << m_error.text;
        EXPECT_NE(m_error.text.find("archive file " + std::to_string(af) + ", chunk "), std::string::npos)
            << m_error.text;
        // The old copies stay as they were; a fresh folder gets what came before the damage,
        // whole, and no temporary file.
        EXPECT_EQ(ToolTextTree(Dir(to) / "data"), std::string(to) == "old" ? whole : before);
    }
}

// A header naming another archive file is damage: the restore fails with 30017 at that
// record, handing out nothing after it.
TEST_F(DmHostToolTest, AHeaderWithAForeignArchiveFileIdFailsAtOnce) {
    std::string const bytes = Noise(200000, 4);  // a header record and 4 data records
    int const af = BackupOfOneFile(bytes);
    ASSERT_GT(af, 0) << m_error.text;
    size_t const perRecord = kMaxTagRecordBytes - kTagHeaderSize;
    // The archive-file id of the second data record's header, its low byte.
    long const idLowByte = -kTagHeaderSize + static_cast<long>(offsetof(_PIPE_LINE_TAG_HEADER, afile_id)) + 3;
    ASSERT_TRUE(FlipInChunks(Dir("volume"), bytes.substr(perRecord, 32), idLowByte, 0x04));
    dmhost::StreamSummary r;
    EXPECT_NE(dmhost::Restore(af, Dir("out").string(), r, m_error), 0);
    EXPECT_EQ(m_error.code, DmErr::kTagHeaderConvert) << m_error.text;
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.bytes, perRecord);
    EXPECT_FALSE(fs::exists(Dir("out") / "data/f.bin"));
}

// Two whole records of one length swapped in a chunk, each with its CRC right: restore and
// verify fail at the first of them, naming it, and the file it belongs to is not put in place.
TEST_F(DmHostToolTest, RecordsSwappedInAChunkFailRestoreAndVerify) {
    std::string const bytes = Noise(200000, 5);  // a header record and 4 data records
    int const af = BackupOfOneFile(bytes);
    ASSERT_GT(af, 0) << m_error.text;
    size_t const perRecord = kMaxTagRecordBytes - kTagHeaderSize;
    // The second and third data records: the header and data of each, by where its data begins.
    fs::path chunkPath;
    for (auto const& e : fs::recursive_directory_iterator(Dir("volume")))
        if (e.path().filename().string().rfind("CHUNK_", 0) == 0) chunkPath = e.path();
    std::string chunk = FileText(chunkPath);
    size_t const second = chunk.find(bytes.substr(perRecord, 32)) - kTagHeaderSize;
    size_t const third = second + kMaxTagRecordBytes;
    ASSERT_EQ(chunk.compare(third + kTagHeaderSize, 32, bytes.substr(2 * perRecord, 32)), 0);
    std::string const swapped = chunk.substr(third, kMaxTagRecordBytes) + chunk.substr(second, kMaxTagRecordBytes);
    chunk.replace(second, swapped.size(), swapped);
    std::ofstream(chunkPath, std::ios::binary | std::ios::trunc) << chunk;

    std::string const where = "Record 4 of archive file " + std::to_string(af) + " comes where record 3 belongs";
    RunResult const run =
        Dmhost(Dir("."), {"restore", "--archive-file", std::to_string(af), "--to", Dir("out").string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err.rfind("dmhost: error " + std::to_string(DmErr::kTagHeaderConvert) + ": Reading archive file " +
                                std::to_string(af) + ", chunk ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    dmhost::StreamSummary v;
    EXPECT_NE(dmhost::Verify(af, v, m_error), 0);
    EXPECT_EQ(m_error.code, DmErr::kTagHeaderConvert) << m_error.text;
    EXPECT_NE(m_error.text.find(where), std::string::npos) << m_error.text;
    EXPECT_FALSE(fs::exists(Dir("out") / "data/f.bin"));
}

// A file or folder that cannot be read is named on a line of its own and counted, and the
// exit says so; the rest is backed up and comes back byte for byte.
TEST_F(DmHostToolTest, UnreadableEntriesAreNamedAndTheRestComesBack) {
    fs::path const src = Dir("data");
    WriteFile(src / "ok.txt", "ok");
    WriteFile(src / "sub/ok.bin", ToolPattern(70000, 5));
    WriteFile(src / "secret.bin", "secret");
    WriteFile(src / "locked/inner.txt", "inner");
    auto const readable = ToolTextTree(src);
    ::chmod((src / "secret.bin").c_str(), 0);
    ::chmod((src / "locked").c_str(), 0);
    struct Restore {
        fs::path src;
        ~Restore() {
            ::chmod((src / "secret.bin").c_str(), 0644);
            ::chmod((src / "locked").c_str(), 0755);
        }
    } restoreModes{src};
    // Whether this machine can hold a process to the modes at all.
    RunResult const probe = RunProgram(Dir("."), {"/bin/cat", (src / "secret.bin").string()}, true);
    if (probe.status == 0) GTEST_SKIP() << "cannot make a file unreadable here";

    RunResult const run = Dmhost(Dir("."), {"backup", "--volume", Dir("volume").string(), src.string()}, true);
    EXPECT_EQ(run.status, 3) << run.err;
    auto lines = Lines(run.err);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> const want = {"dmhost: cannot read " + (src / "locked").string() + ": Permission denied",
                                           "dmhost: cannot read " + (src / "secret.bin").string() +
                                               ": Permission denied"};
    EXPECT_EQ(lines, want) << run.err;
    EXPECT_NE(run.out.find(", 2 files, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 2 unreadable"), std::string::npos) << run.out;

    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].closed);
    dmhost::StreamSummary r;
    ASSERT_EQ(dmhost::Restore(static_cast<int>(all[0].afId), Dir("out").string(), r, m_error), 0) << m_error.text;
    auto expected = readable;
    expected.erase("secret.bin");
    expected.erase("locked/inner.txt");
    EXPECT_EQ(ToolTextTree(Dir("out") / "data"), expected);
}

// Sources are checked before anything is made for them: a missing one leaves no archive
// file and no chunk.
TEST_F(DmHostToolTest, AMissingSourceCreatesNothing) {
    WriteFile(Dir("data") / "f", "f");
    dmhost::BackupOptions o;
    o.volume = Dir("volume").string();
    o.sources = {Dir("data").string(), Dir("missing").string()};
    dmhost::StreamSummary s;
    EXPECT_NE(dmhost::Backup(o, s, m_error), 0);
    EXPECT_EQ(m_error.code, MMErr::kItemNotFound) << m_error.text;
    EXPECT_NE(m_error.text.find(Dir("missing").string()), std::string::npos) << m_error.text;
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(Names(Dir("volume")).empty());
}

// A source that holds nothing to read backs up as an archive file without a chunk, which
// verifies and restores as nothing.
TEST_F(DmHostToolTest, ASourceThatHoldsNothingToReadRestoresAsNothing) {
    fs::create_directories(Dir("empty"));
    WriteFile(Dir("linked/target.txt"), "target");
    fs::create_directories(Dir("links"));
    fs::create_symlink(Dir("linked/target.txt"), Dir("links") / "link");
    int n = 0;
    for (char const* source : {"empty", "links"}) {
        SCOPED_TRACE(source);
        int const af = BackupOf(Dir(source), true);
        ASSERT_GT(af, 0) << m_error.text;
        EXPECT_EQ(m_summary.files, 0u);
        std::vector<ArchiveFileListing> all;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        ASSERT_EQ(all.size(), static_cast<size_t>(++n));
        EXPECT_TRUE(all.back().closed);
        EXPECT_EQ(all.back().chunks, 0);
        dmhost::StreamSummary v;
        ASSERT_EQ(dmhost::Verify(af, v, m_error), 0) << m_error.text;
        EXPECT_EQ(v.files, 0u);
        EXPECT_EQ(v.records, 0u);
        fs::path const out = Dir("out") / source;
        dmhost::StreamSummary r;
        ASSERT_EQ(dmhost::Restore(af, out.string(), r, m_error), 0) << m_error.text;
        EXPECT_EQ(r.files, 0u);
        EXPECT_TRUE(fs::is_directory(out));
        EXPECT_TRUE(Names(out).empty());
    }
}

// A backup that fails once its archive file exists ends it as failed: not open, not
// closed, only committed chunks counted, and no restore takes it for a whole backup.
TEST_F(DmHostToolTest, ABackupThatFailsEndsItsArchiveFileAsFailed) {
    fs::path const src = Dir("data");
    WriteFile(src / "big.bin", ToolPattern(3000000, 6));
    struct Case {
        int chunkMB;
        int64_t budget;  // bytes the volume takes before it is full
        int64_t committedChunks;
    } const cases[] = {{0, 300000, 0}, {1, 1700000, 1}};
    int expectedAf = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chunkMB);
        ++expectedAf;
        zqcontrol::Knobs::Set(zqcontrol::fs::kDiskFullAfterBytes, c.budget);
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.chunkMB = c.chunkMB;
        o.sources = {src.string()};
        dmhost::StreamSummary s;
        EXPECT_NE(dmhost::Backup(o, s, m_error), 0);
        zqcontrol::Knobs::Erase(zqcontrol::fs::kDiskFullAfterBytes);
        EXPECT_NE(m_error.text.find("archive file " + std::to_string(expectedAf) + " is marked failed"),
                  std::string::npos)
            << m_error.text;
        std::vector<ArchiveFileListing> all;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        ASSERT_EQ(all.size(), static_cast<size_t>(expectedAf));
        EXPECT_TRUE(all.back().failed);
        EXPECT_FALSE(all.back().closed);
        EXPECT_EQ(all.back().chunks, c.committedChunks);
        dmhost::StreamSummary r;
        EXPECT_NE(dmhost::Restore(expectedAf, Dir("out").string(), r, m_error), 0);
        EXPECT_EQ(m_error.code, DmErr::kArchFileNotFound) << m_error.text;
        EXPECT_FALSE(fs::exists(Dir("out")));
    }
}

// A file header holds a path of 1,027 bytes: a file whose path below its source's parent is
// longer is named as not backed up, with exit status 3, and everything else comes back.
TEST_F(DmHostToolTest, AFileWhosePathNoFileHeaderHoldsIsNamedAsNotBackedUp) {
    fs::path const src = Dir("data");
    WriteFile(src / "top.txt", "top");
    // "data/" and four folders of 200 bytes: 809 bytes before the file's name.
    fs::path const folders = src / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c') /
                             std::string(200, 'd');
    fs::path const fits = folders / std::string(218, 'f');
    fs::path const tooLong = folders / std::string(219, 'g');
    WriteFile(fits, ToolPattern(70000, 3));
    WriteFile(tooLong, "left out");
    std::string const parent = fs::absolute(src).lexically_normal().parent_path().string();
    ASSERT_EQ(fits.lexically_relative(parent).generic_string().size(), 1027u);

    RunResult const run = Dmhost(Dir("."), {"backup", "--volume", Dir("volume").string(), src.string()});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{"dmhost: not backed up: " + tooLong.string() +
                                                       ": its path below " + parent +
                                                       " is 1028 bytes, more than the 1027 a file header holds"});
    EXPECT_NE(run.out.find(", 2 files, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 1 not backed up"), std::string::npos) << run.out;

    dmhost::StreamSummary r;
    ASSERT_EQ(dmhost::Restore(1, Dir("out").string(), r, m_error), 0) << m_error.text;
    auto expected = ToolTextTree(src);
    expected.erase(tooLong.lexically_relative(src).generic_string());
    EXPECT_EQ(ToolTextTree(Dir("out") / "data"), expected);
}

// A volume folder inside a source would be read while its chunks are written: the backup is
// refused before anything is made, through a link as well; a folder beside it is taken.
TEST_F(DmHostToolTest, AVolumeInsideASourceIsRefusedBeforeAnythingIsWritten) {
    fs::path const src = Dir("data");
    WriteFile(src / "f.bin", ToolPattern(1000, 1));
    fs::create_directory_symlink(src, Dir("link"));
    for (fs::path const& volume : {src / "vol", src, Dir("link") / "vol"}) {
        SCOPED_TRACE(volume);
        RunResult const run = Dmhost(Dir("."), {"backup", "--volume", volume.string(), src.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(Lines(run.err), std::vector<std::string>{"dmhost: error " + std::to_string(MMErr::kBadParameter) +
                                                           ": The volume folder " + volume.string() +
                                                           " lies inside the source " + src.string() +
                                                           ": the backup would read the chunks it writes"});
        EXPECT_EQ(Names(src), std::vector<std::string>{"f.bin"});
        std::vector<ArchiveFileListing> all;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        EXPECT_TRUE(all.empty());
    }
    RunResult const beside = Dmhost(Dir("."), {"backup", "--volume", Dir("data-volume").string(), src.string()});
    EXPECT_EQ(beside.status, 0) << beside.err;
}

// A restore that fails leaves no folder it made, at --to or below it; a folder that was there
// stays.
TEST_F(DmHostToolTest, AFailedRestoreLeavesNoFolderItMade) {
    WriteFile(Dir("data") / "sub" / "f.bin", ToolPattern(300000, 4));
    int const af = BackupOf(Dir("data"), true);
    ASSERT_GT(af, 0) << m_error.text;
    dmhost::DrCatalogOptions catalog;
    catalog.volume = (Dir("volume") / "V_1").string();
    catalog.db = Dir("cat").string();
    std::vector<dmhost::DrArchiveFile> found;
    ASSERT_EQ(dmhost::DrCatalog(catalog, found, m_error), 0) << m_error.text;
    for (auto const& e : fs::recursive_directory_iterator(Dir("volume")))
        if (e.path().filename().string().rfind("CHUNK_", 0) == 0) fs::resize_file(e.path(), e.file_size() / 2);
    fs::create_directory(Dir("there"));
    for (fs::path const& to : {Dir("new") / "a" / "b", Dir("there")}) {
        std::vector<std::string> const roads[] = {
            {"restore", "--archive-file", std::to_string(af), "--to", to.string()},
            {"dr", "restore", "--db", catalog.db, "--archive-file", std::to_string(af), "--to", to.string()},
        };
        for (auto const& args : roads) {
            SCOPED_TRACE(args[0] + " --to " + to.string());
            RunResult const run = Dmhost(Dir("."), args);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_FALSE(fs::exists(Dir("new")));
            EXPECT_EQ(fs::exists(to), to == Dir("there"));
            EXPECT_EQ(Names(to), std::vector<std::string>{});
        }
    }
}

TEST_F(DmHostToolTest, RestoreOfAnUnknownArchiveFileCreatesNothing) {
    dmhost::StreamSummary r;
    EXPECT_NE(dmhost::Restore(77, Dir("out").string(), r, m_error), 0);
    EXPECT_EQ(m_error.code, DmErr::kArchFileNotFound) << m_error.text;
    EXPECT_FALSE(fs::exists(Dir("out")));
}

// Records carry a CRC unless the backup is told otherwise (--crc is for tape, and refused
// here as usage); verify says when it could check sizes only.
TEST_F(DmHostToolTest, CrcIsTheDefaultAndVerifySaysWhenThereIsNone) {
    WriteFile(Dir("data") / "f.bin", ToolPattern(100000, 7));
    struct Case {
        char const* option;
        bool sizesOnly;
    } const cases[] = {{nullptr, false}, {"--no-crc", true}};
    int af = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(default)");
        std::vector<std::string> args = {"backup", "--volume", Dir("volume").string()};
        if (c.option) args.push_back(c.option);
        args.push_back(Dir("data").string());
        RunResult const backup = Dmhost(Dir("."), args);
        ASSERT_EQ(backup.status, 0) << backup.err;
        RunResult const verify = Dmhost(Dir("."), {"verify", "--archive-file", std::to_string(++af)});
        ASSERT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.out.find("checked sizes only") != std::string::npos, c.sizesOnly) << verify.out;
        dmhost::StreamSummary v;
        ASSERT_EQ(dmhost::Verify(af, v, m_error), 0) << m_error.text;
        EXPECT_EQ(v.crcRecords, c.sizesOnly ? 0u : v.records);
    }
}

// A platform failure reaches the user as the media manager's number and the error's text:
// no errno in its place, no code location.
TEST_F(DmHostToolTest, APlatformFailureShowsTheLibraryNumberAndText) {
    WriteFile(Dir("data") / "f", "f");
    WriteFile(Dir("plain"), "a file, not a folder");
    RunResult const run = Dmhost(Dir("."), {"backup", "--volume", (Dir("plain") / "volume").string(), Dir("data").string()});
    EXPECT_EQ(run.status, 1);
    auto const lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("dmhost: error " + std::to_string(MMErr::kPathNotFound) + ": Adding the volume: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("(at "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(".cpp"), std::string::npos) << lines[0];
}

// A medium that fails a read names its own cause on the error's line, as its log does: no
// pointer to the log, no code location.
TEST_F(DmHostToolTest, AMediumFailureNamesItsCauseOnTheLine) {
    WriteFile(Dir("data") / "f.bin", ToolPattern(100000, 8));
    int const af = BackupOf(Dir("data"), true);
    ASSERT_GT(af, 0) << m_error.text;
    fs::path const folder = Dir("volume") / "V_1";
    fs::path chunk;
    for (auto const& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("CHUNK_", 0) == 0) chunk = e.path();
    ASSERT_FALSE(chunk.empty());
    struct Case {
        char const* name;
        fs::path gone;
        std::string cause;
    } const cases[] = {
        {"the chunk file is gone", chunk, "Cannot open file [" + chunk.string() + "]: No such file or directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::rename(c.gone, Dir("aside"));
        RunResult const run = Dmhost(Dir("."), {"verify", "--archive-file", std::to_string(af)});
        fs::rename(Dir("aside"), c.gone);
        EXPECT_EQ(run.status, 1);
        auto const lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("says"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("(at "), std::string::npos) << lines[0];
    }
}

}  // namespace
