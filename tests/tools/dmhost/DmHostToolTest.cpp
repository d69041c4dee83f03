// The example host end to end: what it backs up comes back as it was, and what it must
// refuse it refuses with one clear line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "tests/support/ZqTestEnv.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(fs::path const& p, std::string const& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

// Regular files under a folder by their relative names.
std::map<std::string, std::string> Tree(fs::path const& root) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(root).generic_string()] = ReadFile(e.path());
    return out;
}

// Replaces the first occurrence of a byte string in the volume's chunk files.
bool PatchChunks(fs::path const& volume, std::string const& from, std::string const& to) {
    for (auto const& e : fs::recursive_directory_iterator(volume)) {
        if (e.path().filename().string().rfind("CHUNK_", 0) != 0) continue;
        std::string bytes = ReadFile(e.path());
        size_t const at = bytes.find(from);
        if (at == std::string::npos) continue;
        bytes.replace(at, from.size(), to);
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }
    return false;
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

    dmhost::HostError m_error;
    dmhost::StreamSummary m_summary;
};

TEST_F(DmHostToolTest, BackupListVerifyRestoreGiveTheTreeBack) {
    fs::path const src = Dir("data");
    WriteFile(src / "top.txt", "top");
    WriteFile(src / "empty", "");
    WriteFile(src / "a/b/c/deep.bin", Pattern(70000, 1));    // more than one record
    WriteFile(src / "a/large.bin", Pattern(2500000, 2));      // more than one 1 MB chunk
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
    auto const want = Tree(src);
    EXPECT_EQ(Tree(Dir("out") / "data"), want);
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
        // Each case on a fresh volume: patching one chunk twice would find nothing.
        fs::remove_all(Dir("volume"));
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
    std::string const bytes = Pattern(200000, 3);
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

}  // namespace
