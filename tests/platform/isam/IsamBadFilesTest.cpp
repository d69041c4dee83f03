// ISAM engine stand-in: a missing, foreign, truncated or garbled file of a pair, or a stale journal, gives a code on open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/platform/isam/IsamFixture.h"

namespace {

using namespace isamtest;
namespace fs = std::filesystem;

// Opening a damaged table has to end in a code, and a leftover journal must not cost any records.
// One good table is built once, copied under a new name for each case, damaged by a small function
// and then opened. The helpers change bytes in place, swap a whole file or produce repeatable
// noise. Each case runs in a session of its own, started before the damage and closed after the
// check.
constexpr int kRecords = 300;

Rec RecordOf(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "name%05d", i);
    return MakeRec(static_cast<uint32_t>(i), static_cast<uint32_t>(i % 7), name);
}

// Writes in place and leaves the other bytes alone; the file must exist, since it is opened
// without O_CREAT. With the file's size as offset it appends, which is how the index file grows by
// one byte. A failed ASSERT leaves only this helper, not the test that called it.
void Overwrite(std::string const& path, off_t at, std::string const& bytes) {
    int const fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Removes the old file first, so the bytes go into a new one and nothing of a longer old file
// remains. A path that doesn't exist yet is fine, as with the journals, because fs::remove then
// just returns false. Empty content gives an empty file.
void Replace(std::string const& path, std::string const& bytes) {
    fs::remove(path);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A xorshift generator with a fixed seed, so each run damages the files with the same bytes. The
// seed must not be zero, since shifts and xors of zero stay zero.
std::string Garbage(size_t n) {
    std::string g(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : g) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return g;
}

class IsamBadFilesTest : public IsamEnv {};

TEST_F(IsamBadFilesTest, ADamagedPairGivesACode) {
    struct Case {
        char const* name;
        std::function<void(std::string const& base)> damage;
        int16_t code;
    };
    // Another table under the same extensions: one record field more.
    auto otherTable = [&](std::string const& base, char const* ext) {
        // Create needs a running session, so this can only be called between Start and CLISAM. The
        // other table is closed before its file is copied over the one under test.
        Definition other(base + "-other");
        other.file.recordLength += 4;
        ASSERT_EQ(Create(other), 0);
        ASSERT_EQ(CLIFIL(&other.file), 0);
        fs::copy_file(other.base + ext, base + ext, fs::copy_options::overwrite_existing);
    };
    // One table, copied for each case; made without syncs, which would cost most of the time.
    Definition pristine(PathIn("pristine"));
    // The lambda returns a value, so it uses EXPECT; ASSERT works only in functions returning
    // void. The table is closed before its size is taken, and syncs are turned on again before any
    // case runs.
    size_t const dataSize = [&] {
        zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
        EXPECT_EQ(Start(), 0);
        EXPECT_EQ(Create(pristine), 0);
        for (int i = 0; i < kRecords; ++i) {
            Rec r = RecordOf(i);
            EXPECT_EQ(ADDREC(pristine.No(), &r), 0);
        }
        EXPECT_EQ(CLISAM(), 0);
        zqcontrol::Knobs::Erase(zqcontrol::fs::kSkipFsync);
        return static_cast<size_t>(fs::file_size(pristine.base + ".dat"));
    }();
    // The cases need room: the garbled page covers bytes 12288 to 16383, which must lie inside a
    // file of more than 32768 bytes.
    ASSERT_GT(dataSize, 8u * 4096u);
    Case const cases[] = {
        {"data file missing", [](auto& b) { fs::remove(b + ".dat"); }, kIsamFileMissing},
        {"index file missing", [](auto& b) { fs::remove(b + ".idx"); }, kIsamFileMissing},
        {"both missing", [](auto& b) { fs::remove(b + ".dat"), fs::remove(b + ".idx"); }, kIsamFileMissing},
        {"index file of another table", [&](auto& b) { otherTable(b, ".idx"); }, kIsamBadFile},
        {"data file of another table", [&](auto& b) { otherTable(b, ".dat"); }, kIsamBadFile},
        {"index file empty", [](auto& b) { Replace(b + ".idx", ""); }, kIsamBadFile},
        {"index file truncated", [](auto& b) { fs::resize_file(b + ".idx", 20); }, kIsamBadFile},
        {"index file longer", [](auto& b) { Overwrite(b + ".idx", fs::file_size(b + ".idx"), "x"); }, kIsamBadFile},
        {"index file garbage", [](auto& b) { Replace(b + ".idx", Garbage(4096)); }, kIsamBadFile},
        {"index file's definition changed", [](auto& b) { Overwrite(b + ".idx", 24, "\x7f"); }, kIsamBadFile},
        {"data file empty", [](auto& b) { Replace(b + ".dat", ""); }, kIsamBadFile},
        {"data file garbage", [&](auto& b) { Replace(b + ".dat", Garbage(dataSize)); }, kIsamBadFile},
        {"data file header garbled", [](auto& b) { Overwrite(b + ".dat", 0, Garbage(100)); }, kIsamBadFile},
        {"data file truncated to half", [&](auto& b) { fs::resize_file(b + ".dat", dataSize / 2); }, kIsamBadFile},
        {"data file truncated inside a page", [&](auto& b) { fs::resize_file(b + ".dat", dataSize - 1000); },
         kIsamBadFile},
        {"a page of the data file garbled", [&](auto& b) { Overwrite(b + ".dat", 3 * 4096, Garbage(4096)); },
         kIsamBadFile},
        {"stale journal of garbage", [](auto& b) { Replace(b + ".dat-journal", Garbage(5000)); }, kIsamNoError},
        {"stale empty journal", [](auto& b) { Replace(b + ".dat-journal", ""); }, kIsamNoError},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own base name, t0, t1 and so on, so damage and leftover files don't
        // reach the next one.
        Definition d(PathIn("t" + std::to_string(n++)));
        for (char const* ext : {".dat", ".idx"}) fs::copy_file(pristine.base + ext, d.base + ext);
        // The session starts before the damage because the cases with another table create that
        // table through the engine.
        ASSERT_EQ(Start(), 0);
        c.damage(d.base);
        EXPECT_EQ(Open(d), c.code);
        // Only the stale journal cases get here. All 300 records must still be read, so the
        // journal's content was not applied to the table.
        if (c.code == kIsamNoError) {
            // Starts at -1 so that a 0 afterwards must have come from InOrder.
            int16_t code = -1;
            EXPECT_EQ(InOrder(d, kById, &code).size(), size_t{kRecords});
            EXPECT_EQ(code, 0);
            // The first write takes the stale journal away.
            Rec r = MakeRec(kRecords, 0, "more");
            // The ids in the table run from 0 to 299, so 300 is free and the unique index takes
            // it.
            EXPECT_EQ(ADDREC(d.No(), &r), 0);
            EXPECT_FALSE(fs::exists(d.base + ".dat-journal"));
        }
        // Closed even when the open failed, or the next case's Start would report a session
        // already running.
        ASSERT_EQ(CLISAM(), 0);
    }
}

}  // namespace
