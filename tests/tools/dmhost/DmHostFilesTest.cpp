// The restore's file writer: every file is on disk, after its last write, before it takes its
// own name, whether it was flushed on its own (a large one) or with its batch.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ZqTestEnv.h"
#include "tools/dmhost/DmHostFiles.h"

namespace fs = std::filesystem;

namespace {

// The file calls that decide durability, in the order the writer made them.
struct Event {
    enum Kind { kWrite, kFileFlush, kFsSync, kRename } kind;
    ino_t ino = 0;  // the file written, flushed or renamed
    std::string name;  // the name a rename gave
};

std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::vector<Event> g_events;

ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

void Record(Event e) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(std::move(e));
}

template <class F>
F Real(char const* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t writev(int fd, iovec const* iov, int count) {
    static auto const real = Real<ssize_t (*)(int, iovec const*, int)>("writev");
    if (g_recording) Record({Event::kWrite, InodeOf(fd), {}});
    return real(fd, iov, count);
}

extern "C" int fdatasync(int fd) {
    static auto const real = Real<int (*)(int)>("fdatasync");
    if (g_recording) Record({Event::kFileFlush, InodeOf(fd), {}});
    return real(fd);
}

extern "C" int syncfs(int fd) {
    static auto const real = Real<int (*)(int)>("syncfs");
    if (g_recording) Record({Event::kFsSync, 0, {}});
    return real(fd);
}

extern "C" int renameat(int fromDir, char const* from, int toDir, char const* to) {
    static auto const real = Real<int (*)(int, char const*, int, char const*)>("renameat");
    if (g_recording) {
        struct stat st {};
        ::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW);
        Record({Event::kRename, st.st_ino, to});
    }
    return real(fromDir, from, toDir, to);
}

namespace {

// Larger than the part the writer hands to the disk at a time, ending inside a page.
constexpr size_t kBeyondOneWriteBytes = (size_t{8} << 20) + 100000;
// As the records hand it out: a header short of 64 KiB at a time.
constexpr size_t kPieceBytes = 65480;

// A block of a length prime to the page, repeated: no two pages of a file alike.
std::string Pattern(size_t n, unsigned seed) {
    std::string block(4099, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 256 + seed * 7) & 0xFF);
    std::string s;
    s.reserve(n + block.size());
    while (s.size() < n) s += block;
    s.resize(n);
    return s;
}

// The file's bytes in one read: byte by byte, megabytes take seconds in the sanitizer build.
std::string Bytes(fs::path const& path) {
    std::string out(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

class DmHostFilesTest : public ZqTestEnv {
protected:
    void TearDown() override {
        g_recording = false;
        ZqTestEnv::TearDown();
    }
};

TEST_F(DmHostFilesTest, EveryFileIsOnDiskAfterItsLastWriteBeforeItTakesItsName) {
    struct Case {
        char const* what;
        std::vector<size_t> sizes;
        size_t fsSyncs;  // a batch of large files only leaves the rest of the file system alone
    };
    Case const cases[] = {
        {"one large file", {kBeyondOneWriteBytes}, 0},
        {"a large file before small ones", {kBeyondOneWriteBytes, 3000, 0, 70000}, 1},
        {"small files only", {5, 70000}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path const root = fs::path(Home()) / "out" / std::to_string(&c - cases);
        std::unique_ptr<dmhost::FileWriter> writer;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::OpenRestoreFolder(root, writer, error), 0) << error.text;
        std::map<std::string, std::string> want;
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        g_recording = true;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            std::string const name = "f" + std::to_string(i);
            std::string const bytes = Pattern(c.sizes[i], static_cast<unsigned>(i));
            ASSERT_EQ(writer->Start({"d/" + name, bytes.size()}, error), 0) << error.text;
            for (size_t at = 0; at < bytes.size(); at += kPieceBytes)
                ASSERT_EQ(writer->Append(bytes.data() + at, std::min(kPieceBytes, bytes.size() - at), error), 0)
                    << error.text;
            want[name] = bytes;
        }
        ASSERT_EQ(writer->Finish(error), 0) << error.text;
        ASSERT_EQ(writer->PutInPlace(error), 0) << error.text;
        g_recording = false;

        std::vector<Event> const events = g_events;
        size_t fsSyncs = 0;
        for (auto const& e : events) fsSyncs += e.kind == Event::kFsSync;
        EXPECT_EQ(fsSyncs, c.fsSyncs);
        for (size_t r = 0; r < events.size(); ++r) {
            if (events[r].kind != Event::kRename) continue;
            SCOPED_TRACE(events[r].name);
            // The last write of the renamed file, and whether a flush covering it came after.
            size_t lastWrite = 0;
            for (size_t i = 0; i < r; ++i)
                if (events[i].kind == Event::kWrite && events[i].ino == events[r].ino) lastWrite = i;
            bool flushed = false;
            for (size_t i = lastWrite; i < r; ++i)
                flushed |= events[i].kind == Event::kFsSync ||
                           (events[i].kind == Event::kFileFlush && events[i].ino == events[r].ino);
            EXPECT_TRUE(flushed) << "renamed before it was on disk";
        }
        size_t renames = 0;
        for (auto const& e : events) renames += e.kind == Event::kRename;
        EXPECT_EQ(renames, c.sizes.size());
        for (auto const& [name, bytes] : want) EXPECT_EQ(Bytes(root / "d" / name), bytes) << name;
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "d"), fs::directory_iterator()),
                  static_cast<long>(want.size()));
    }
}

}  // namespace
