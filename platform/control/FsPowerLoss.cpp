/*
 * Keeps an image of the durable state of one folder tree and, on a cut, rewrites the tree from it.
 * Track copies the files and folders into the image; the notes then update single parts, a flush
 * replacing one inode's bytes and a folder sync replacing one folder's listing. Restore joins the
 * two: a listing maps names to inode numbers, and the inode number finds the bytes. Track sets
 * g_root and g_shadow under the mutex, and ImageLock adds a file lock so that forked processes
 * take turns. An image that cannot be written aborts the process.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"

namespace zqcontrol::fs {
namespace {

namespace stdfs = std::filesystem;

// Set before any fork of a test, read by every note.
std::atomic<bool> g_tracking{false};
std::mutex g_powerLossMu;
std::string g_root;    // absolute, no trailing slash
std::string g_shadow;  // g_root + ".durable"

// The message reads errno, so call this before anything else can change it.
[[noreturn]] void Die(std::string const& what) {
    std::fprintf(stderr, "zqcontrol power-loss model: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// Keeps slashes out of image file names, and blanks and newlines out of listing lines: "a b"
// becomes 612062. Unhex reverses it.
std::string Hex(std::string const& s) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(std::string const& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Folder below the root, "" for the root itself; nullopt when outside.
std::optional<std::string> Relative(std::string const& path) {
    std::string const p = stdfs::absolute(path).lexically_normal().string();
    std::string const q = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
    if (q == g_root) return std::string();
    // The slash test keeps siblings out: with root /t/a, the path /t/ab shares the text but has b
    // where the slash must be. /t/a/x/y passes and gives x/y.
    if (q.compare(0, g_root.size(), g_root) != 0 || q.size() <= g_root.size() || q[g_root.size()] != '/')
        return std::nullopt;
    return q.substr(g_root.size() + 1);
}

std::string DataPath(ino_t ino) { return g_shadow + "/data/" + std::to_string(ino); }
// The leading d gives the root, whose relative name is empty, a file name of its own: names/d.
std::string NamesPath(std::string const& rel) { return g_shadow + "/names/d" + Hex(rel); }

std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("cannot read a file to copy");
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

void WriteAll(int fd, std::string const& bytes, std::string const& path) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("cannot write " + path);
        done += static_cast<size_t>(n);
    }
}

// The image's own files are replaced atomically, so a process that dies while noting
// leaves the previous version.
void PutImageFile(std::string const& path, std::string const& bytes) {
    // The process id keeps two processes from sharing a temporary file. It sits beside the target
    // because rename is atomic just within one file system.
    std::string const tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("cannot create " + tmp);
    WriteAll(fd, bytes, tmp);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) Die("cannot rename " + tmp);
}

std::optional<std::string> GetImageFile(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a normal answer, meaning nothing was noted under that name; other
        // errors abort.
        if (errno == ENOENT) return std::nullopt;
        Die("cannot open " + path);
    }
    std::string bytes = ReadAll(fd);
    ::close(fd);
    return bytes;
}

// Orders the notes and cuts of every process sharing the image.
class ImageLock {
public:
    // The mutex comes first and orders threads of this process; flock then orders processes. The
    // mutex is not recursive, so code holding an ImageLock must not call Stop or create a second
    // one. The image folder must already exist for the lock file to open.
    ImageLock() : m_guard(g_powerLossMu) {
        m_fd = ::open((g_shadow + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) Die("cannot open the image lock");
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) Die("cannot lock the image");
    }
    // Closing the descriptor gives up the file lock, and the mutex is released afterwards, when
    // m_guard is destroyed.
    ~ImageLock() { ::close(m_fd); }
    ImageLock(ImageLock const&) = delete;
    ImageLock& operator=(ImageLock const&) = delete;

private:
    std::lock_guard<std::mutex> m_guard;
    int m_fd = -1;
};

struct Entry {
    char type;  // 'f' file, 'd' folder
    ino_t ino;
};
using Listing = std::map<std::string, Entry>;

Listing Scan(std::string const& folder) {
    Listing out;
    std::error_code ec;
    for (auto const& e : stdfs::directory_iterator(folder, ec)) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link matches neither test below and stays out
        // of the listing.
        if (::lstat(e.path().c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISREG(st.st_mode)) out[e.path().filename().string()] = {'f', st.st_ino};
        if (S_ISDIR(st.st_mode)) out[e.path().filename().string()] = {'d', st.st_ino};
    }
    if (ec) Die("cannot list " + folder);
    return out;
}

void PutListing(std::string const& rel, Listing const& listing) {
    std::string text;
    for (auto const& [name, e] : listing)
        text += std::string(1, e.type) + " " + std::to_string(e.ino) + " " + Hex(name) + "\n";
    PutImageFile(NamesPath(rel), text);
}

Listing GetListing(std::string const& rel) {
    Listing out;
    auto text = GetImageFile(NamesPath(rel));
    if (!text) return out;  // a folder never synced holds nothing durable
    size_t at = 0;
    while (at < text->size()) {
        size_t nl = text->find('\n', at);
        // For "f 123 61" the blanks are at 1 and 5, which gives type f, inode 123 and the name a.
        std::string const line = text->substr(at, nl - at);
        at = nl + 1;
        size_t sp1 = line.find(' ');
        size_t sp2 = line.find(' ', sp1 + 1);
        out[Unhex(line.substr(sp2 + 1))] = {line[0], static_cast<ino_t>(std::stoull(line.substr(sp1 + 1, sp2 - sp1 - 1)))};
    }
    return out;
}

void CopyData(int fd, ino_t ino) { PutImageFile(DataPath(ino), ReadAll(fd)); }

std::string Join(std::string const& rel, std::string const& name) { return rel.empty() ? name : rel + "/" + name; }

// Everything below the folder becomes durable as it is.
void Snapshot(std::string const& rel) {
    std::string const folder = rel.empty() ? g_root : g_root + "/" + rel;
    Listing const listing = Scan(folder);
    PutListing(rel, listing);
    for (auto const& [name, e] : listing) {
        std::string const path = folder + "/" + name;
        if (e.type == 'd') {
            Snapshot(Join(rel, name));
            continue;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // Tracking needs files that this process can read and that do not vanish between the scan
        // and this open.
        if (fd < 0) Die("cannot open " + path);
        CopyData(fd, e.ino);
        ::close(fd);
    }
}

void PutFile(std::string const& path, std::string const& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file without write permission cannot be truncated in place, so it is replaced by a new
    // one, usually with another inode number.
    if (fd < 0 && errno == EACCES) {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) Die("cannot restore " + path);
    WriteAll(fd, bytes, path);
    ::close(fd);
}

// Brings the folder back to its durable entries and their durable bytes.
void Restore(std::string const& rel) {
    std::string const folder = rel.empty() ? g_root : g_root + "/" + rel;
    Listing const durable = GetListing(rel);
    for (auto const& [name, e] : Scan(folder)) {
        auto it = durable.find(name);
        // Runs before anything is recreated, so that a folder standing where a file belongs is out
        // of the way. If inode 7 was renamed from a to b without a folder sync, the listing still
        // says a is 7: b is removed here, and a is written from data/7 below.
        if (it == durable.end() || it->second.type != e.type) stdfs::remove_all(folder + "/" + name);
    }
    for (auto const& [name, e] : durable) {
        std::string const path = folder + "/" + name;
        if (e.type == 'd') {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Die("cannot restore folder " + path);
            // A folder whose own entries were never synced has an empty listing, so this call
            // empties it even though its name survives.
            Restore(Join(rel, name));
        } else {
            // Without flushed bytes the name comes back as an empty file.
            PutFile(path, GetImageFile(DataPath(e.ino)).value_or(std::string()));
        }
    }
}

void Reset() {
    std::error_code ec;
    stdfs::remove_all(g_shadow + "/data", ec);
    stdfs::remove_all(g_shadow + "/names", ec);
    // create_directories also returns false when the folder already exists, so leftovers of a
    // failed removal abort too. The lock file stays in place because the callers hold its lock.
    if (!stdfs::create_directories(g_shadow + "/data", ec) || !stdfs::create_directories(g_shadow + "/names", ec))
        Die("cannot create the durable image " + g_shadow);
}

}  // namespace

void PowerLoss::Track(std::string const& root) {
    Stop();
    {
        // This scope must end before ImageLock is created, since that takes the same mutex.
        std::lock_guard g(g_powerLossMu);
        g_root = stdfs::absolute(root).lexically_normal().string();
        while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
        g_shadow = g_root + ".durable";
        std::error_code ec;
        stdfs::create_directories(g_shadow, ec);
    }
    ImageLock lock;
    Reset();
    Snapshot("");
    // Set last, so that notes start once the image is complete.
    g_tracking = true;
}

void PowerLoss::Cut(std::vector<std::string> const& writtenBack) {
    if (!g_tracking) return;
    ImageLock lock;
    for (auto const& path : writtenBack) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;  // nothing of it to write back
        struct stat st {};
        // Saves just the bytes, before Restore overwrites the file. A name missing from its
        // folder's durable listing is still removed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Relative(path)) CopyData(fd, st.st_ino);
        ::close(fd);
    }
    Restore("");
    // What the cut left is what a restarted system finds on disk: durable by definition.
    Reset();
    // Recreated files may have new inode numbers, so the image is rebuilt: bytes kept as data/7
    // would not be found for a file that is now inode 9.
    Snapshot("");
}

void PowerLoss::Stop() {
    std::lock_guard g(g_powerLossMu);
    // Makes a second call harmless, which Track relies on when nothing was tracked before.
    if (!g_tracking.exchange(false)) return;
    std::error_code ec;
    stdfs::remove_all(g_shadow, ec);
    g_root.clear();
    g_shadow.clear();
}

bool PowerLoss::Tracking() { return g_tracking; }

void NoteCreated(int fd, std::string const& path) {
    if (!g_tracking) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    ImageLock lock;
    // Checked under the lock because Relative reads g_root, which Track and Stop change.
    if (!Relative(path)) return;
    // The inode number may have belonged to a file deleted before: its bytes are not this file's.
    if (::unlink(DataPath(st.st_ino).c_str()) != 0 && errno != ENOENT) Die("cannot forget " + path);
}

void NoteFlushed(int fd, std::string const& path) {
    if (!g_tracking) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    ImageLock lock;
    if (!Relative(path)) return;
    // The descriptor may be write-only; a fresh one through /proc reads the same file.
    std::string const self = "/proc/self/fd/" + std::to_string(fd);
    int rfd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) Die("cannot reopen " + path + " to copy it");
    CopyData(rfd, st.st_ino);
    ::close(rfd);
}

void NoteFlushed(std::string const& path, std::string const& bytes) {
    if (!g_tracking) return;
    struct stat st {};
    // The inode is looked up by name, so the path must still lead to the file that was flushed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    ImageLock lock;
    if (!Relative(path)) return;
    PutImageFile(DataPath(st.st_ino), bytes);
}

void NoteFolderSynced(std::string const& folder) {
    if (!g_tracking) return;
    ImageLock lock;
    auto rel = Relative(folder);
    if (!rel) return;
    // Replaces the listing of this one folder; subfolders keep theirs, and file bytes still need
    // their own flush.
    PutListing(*rel, Scan(g_root + (rel->empty() ? "" : "/" + *rel)));
}

bool SkippingFsync() { return Knobs::Get(kSkipFsync).value_or(0) != 0; }

}  // namespace zqcontrol::fs
