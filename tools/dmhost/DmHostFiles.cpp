/*
 * Writes restored files so that none appears under its final name before it is complete, and
 * supplies the error, file header and platform home helpers around that. FileWriter::Start opens a
 * temporary file in the target folder, Append fills it in whole pages, and Finish checks its
 * length and queues it. PutInPlace then flushes the queued files and renames them. Start finishes
 * the file before it, but the last file needs a Finish and a PutInPlace from the caller, since the
 * destructor deletes whatever is still queued. Folders are opened step by step from the root's
 * descriptor, and links below it are refused.
 */
#include "tools/dmhost/DmHostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "platform/base/PlatformHome.h"
#include "platform/server/MMS2BaseError.h"

namespace fs = std::filesystem;

namespace dmhost {

void Fd::Reset() {
    if (m_fd >= 0) ::close(m_fd);
    // Once closed, the number can be given to another file; -1 keeps a second Reset from closing
    // that one.
    m_fd = -1;
}

// The result is -1 in all cases, so a caller can fill the error and return in one statement. An
// earlier error in the same object is overwritten.
int Fail(HostError& error, int64_t code, std::string text) {
    error.code = code;
    error.text = std::move(text);
    return -1;
}

// Takes the errno value as an argument, so that a caller can save it before clean-up calls change
// it, as Start and OpenFolder do.
int FailErrno(HostError& error, int err, std::string const& what) {
    return Fail(error, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, err)),
                what + ": " + std::strerror(err));
}

namespace {

// The temporary name of a file being restored: ".dmhost-PID-N.part".
constexpr char kPartPrefix[] = ".dmhost-";
constexpr char kPartSuffix[] = ".part";

// Process 4711 and serial 3 give ".dmhost-4711-3.part". The process id lets a later restore tell
// whether the writer is still running; the serial keeps one writer's names apart.
std::string PartName(pid_t pid, unsigned serial) {
    return kPartPrefix + std::to_string(pid) + "-" + std::to_string(serial) + kPartSuffix;
}

// The process a temporary name belongs to; 0 when the name is not one.
pid_t PartOwner(std::string const& name) {
    std::string const prefix = kPartPrefix, suffix = kPartSuffix;
    // The length is compared first, so that prefix and suffix cannot overlap and something is left
    // between them.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    std::string const middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    size_t const dash = middle.find('-');
    auto const digits = [](std::string const& t) {
        // Fewer than ten digits means at most 999999999, which std::stol and pid_t can both hold.
        return !t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    // From ".dmhost-4711-3.part" the middle is "4711-3" and the owner 4711. A middle of "4711" has
    // no dash, and "4711-3-1" leaves "3-1" behind the first one, which is not a number: both give
    // 0.
    if (dash == std::string::npos || !digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1))) return 0;
    return static_cast<pid_t>(std::stol(middle.substr(0, dash)));
}

}  // namespace

// Finds the nearest of the given folders that is the path itself or lies above it. Folders are
// compared by device and inode, not by text, so one reached under another name is found too. Parts
// that do not exist yet fail the stat and the walk goes on to their parent.
std::string FolderAmong(fs::path const& path, FolderIds const& folders) {
    if (folders.empty()) return {};
    std::error_code ec;
    fs::path inner = fs::weakly_canonical(path, ec);
    if (ec) inner = path;
    for (fs::path at = inner;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0)
            if (auto const found = folders.find({st.st_dev, st.st_ino}); found != folders.end()) return found->second;
        // Stops at the root, or at the empty path a relative one ends in; parent_path would
        // otherwise return the same path forever.
        if (!at.has_relative_path()) return {};
    }
}

namespace {

// "FOLDER is the volume V of this platform home ..." (or lies inside it), subject naming FOLDER.
std::string InsideVolume(std::string const& subject, fs::path const& folder, std::string const& volume) {
    struct stat in {}, of {};
    bool const is = ::stat(folder.c_str(), &in) == 0 && ::stat(volume.c_str(), &of) == 0 &&
                    in.st_dev == of.st_dev && in.st_ino == of.st_ino;
    return subject + (is ? " is the volume " : " lies inside the volume ") + volume +
           " of this platform home (a restore writes nothing there: it would replace what backups wrote)";
}

}  // namespace

// The writer takes over the root's descriptor. The list of folders made on the way to the root
// runs from the outermost inwards, and KeepWhole relies on that order when it removes them.
FileWriter::FileWriter(Fd root, fs::path rootPath, std::vector<fs::path> made, FolderIds keepOut)
    : m_root(std::move(root)), m_rootPath(std::move(rootPath)), m_madeAbove(std::move(made)),
      m_keepOut(std::move(keepOut)) {}

// Deletes the file being written and the finished ones not yet renamed. Each queued entry shares
// ownership of its folder, so the descriptor is still open here even if the writer has moved on to
// other folders.
FileWriter::~FileWriter() {
    Abandon();
    for (auto const& w : m_whole) ::unlinkat(w.dir->fd.Get(), w.temp.c_str(), 0);
}

// Begins a new file. The previous one is finished first, while m_path still names it for an error
// text; an error met there stops the new file from starting.
int FileWriter::Start(FileHeading const& heading, HostError& error) {
    if (Finish(error) != 0) return -1;
    std::string const rel = SafeRelativePath(heading.text);
    if (rel.empty()) return Fail(error, kRefused, "Refusing to restore the unsafe path \"" + heading.text + "\"");
    size_t const slash = rel.rfind('/');
    std::string const folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    // Set before OpenFolder, whose refusal names the file that was to be restored.
    m_path = (m_rootPath / rel).string();
    if (OpenFolder(folder, error) != 0) return -1;
    // "a/b.txt" has its slash at 1 and gives folder "a" and name "b.txt"; without a slash the
    // folder is empty and the name is the whole path.
    m_name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    m_named = heading.bytes;
    m_written = m_handedOver = 0;
    // O_EXCL never opens a file that is already there. A taken name leads to the next serial, and
    // after 101 tries, or at once on another error, the start fails.
    for (int attempt = 0;; ++attempt) {
        m_temp = PartName(::getpid(), ++m_serial);
        m_file = Fd(::openat(m_dir->fd.Get(), m_temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (m_file.Valid()) return 0;
        if (errno != EEXIST || attempt == 100) {
            int const err = errno;
            // The name was not created by this writer, so it is forgotten; otherwise Abandon would
            // delete another's file.
            m_temp.clear();
            return FailErrno(error, err, "Cannot create a file beside " + m_path);
        }
    }
}

namespace {

// The page cache's unit: writes that start and end on it fill whole pages.
constexpr size_t kPageBytes = 4096;

}  // namespace

// Writes all pieces, however often the system takes only a part, and changes the caller's iovec
// array as it goes. Example: of pieces of 100 and 4000 bytes, 150 are written. The first is used
// up, the second moves on by 50, and the next call writes its remaining 3950.
int FileWriter::WriteAll(iovec* pieces, int count, HostError& error) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        ssize_t const n = ::writev(m_file.Get(), pieces, count);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would repeat without end, so it is reported as an I/O error.
        if (n <= 0) return FailErrno(error, n < 0 ? errno : EIO, "Cannot write " + m_path);
        m_written += static_cast<uint64_t>(n);
        // What was written comes off the front; a piece written whole is skipped above.
        for (size_t left = static_cast<size_t>(n); left > 0; ++pieces, --count) {
            size_t const step = std::min(left, pieces->iov_len);
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + step;
            pieces->iov_len -= step;
            left -= step;
            if (pieces->iov_len != 0) break;
        }
    }
    return 0;
}

// Gathers data so that writes cover whole pages. With 1000 bytes waiting and 8000 new, 8192 can go
// out: the 1000 and the first 7192 of the new ones, and 808 stay in m_tail. m_tail therefore stays
// below one page after a successful call, and the subtraction for now cannot go below zero.
int FileWriter::Append(char const* data, size_t size, HostError& error) {
    if (!m_file.Valid()) return Fail(error, DmErr::kTagHeaderConvert, "A data record comes before any file header");
    m_batchBytes += size;
    size_t const whole = (m_tail.size() + size) / kPageBytes * kPageBytes;
    if (whole == 0) {
        m_tail.insert(m_tail.end(), data, data + size);
        return 0;
    }
    size_t const now = whole - m_tail.size();
    iovec pieces[] = {{m_tail.data(), m_tail.size()}, {const_cast<char*>(data), now}};
    if (WriteAll(pieces, 2, error) != 0) return -1;
    // Replaced only after the write, which reads the old tail as its first piece.
    m_tail.assign(data + now, data + size);
    HandOverWritten();
    return 0;
}

// Starts sending a large file's data to the disk while it is still being written, so that less is
// left for the final flush. It waits until kWritebackBytes have gathered. A value of m_handedOver
// above 0 later tells Finish to flush the file by itself.
void FileWriter::HandOverWritten() {
    uint64_t const waiting = m_written - m_handedOver;
    if (waiting < kWritebackBytes) return;
    // Only a start: a failure to write shows in the flush before the file takes its name.
    ::sync_file_range(m_file.Get(), static_cast<off_t>(m_handedOver), static_cast<off_t>(waiting),
                      SYNC_FILE_RANGE_WRITE);
    m_handedOver = m_written;
}

// Writes the tail, checks the length, closes the file and queues it for PutInPlace. Without an
// open file it returns 0, so it can be called after the last file or before the first. A result of
// 0 does not mean that the file has its final name yet.
int FileWriter::Finish(HostError& error) {
    if (!m_file.Valid()) return 0;
    iovec rest{m_tail.data(), m_tail.size()};
    int const wrote = WriteAll(&rest, 1, error);
    m_tail.clear();
    if (wrote != 0) return -1;
    if (CheckFileLength("Restoring " + m_path, m_named, m_written, error) != 0) {
        Abandon();
        error.text += "; it is not put in place";
        return -1;
    }
    // A file large enough to have gone to the disk while written is flushed on its own.
    bool const flushed = m_handedOver > 0;
    if (flushed && ::fdatasync(m_file.Get()) != 0) return FailErrno(error, errno, "Cannot write " + m_path);
    // The descriptor is released before the close, so m_file does not close the number again if
    // close reports an error. The temporary name is still set then, and Abandon can remove the
    // file.
    if (::close(m_file.Release()) != 0) return FailErrno(error, errno, "Cannot write " + m_path);
    m_whole.push_back({m_dir, std::move(m_temp), std::move(m_name), std::move(m_path), flushed});
    // A moved-from string has no certain content. Cleared, it keeps Abandon from deleting a file
    // that is now queued.
    m_temp.clear();
    // Either limit ends the batch: the number of files, or the bytes appended since the last one
    // was put in place.
    if (m_whole.size() < kBatchFiles && m_batchBytes < kBatchBytes) return 0;
    return PutInPlace(error);
}

// Flushes first and renames afterwards, so that after a crash a final name does not stand for data
// that never reached the disk. One syncfs covers all the queued files of a file system; those
// flushed by themselves need none. Temporary and final name share a folder, so the rename stays
// within one file system and replaces a file of that name.
int FileWriter::PutInPlace(HostError& error) {
    if (m_whole.empty()) return 0;
    std::vector<dev_t> synced;
    for (auto const& w : m_whole) {
        if (w.flushed || std::find(synced.begin(), synced.end(), w.dir->dev) != synced.end()) continue;
        if (::syncfs(w.dir->fd.Get()) != 0) return FailErrno(error, errno, "Cannot write " + w.path);
        synced.push_back(w.dir->dev);
    }
    while (!m_whole.empty()) {
        Whole const& w = m_whole.front();
        if (::renameat(w.dir->fd.Get(), w.temp.c_str(), w.dir->fd.Get(), w.name.c_str()) != 0)
            return FailErrno(error, errno, "Cannot put " + w.path + " in place");
        // Removed one by one after each rename, so if one fails the queue holds exactly the files
        // that still have temporary names.
        m_whole.erase(m_whole.begin());
    }
    m_batchBytes = 0;
    return 0;
}

// Ends a failed restore: the unfinished file goes, the finished ones get their names. Writing is
// asked before Abandon, which clears the state it speaks of. An error from PutInPlace is left out
// so that the first failure remains the one reported.
void FileWriter::KeepWhole(HostError& error) {
    std::string const cut = Writing();
    Abandon();
    if (!cut.empty()) error.text += " (" + cut + " was not read to its end and is not put in place)";
    HostError ignored;
    PutInPlace(ignored);
    // A failed restore leaves no empty folder behind; one holding a whole file stays.
    for (auto it = m_madeBelow.rbegin(); it != m_madeBelow.rend(); ++it)
        ::unlinkat(m_root.Get(), it->c_str(), AT_REMOVEDIR);
    for (auto it = m_madeAbove.rbegin(); it != m_madeAbove.rend(); ++it) ::rmdir(it->c_str());
}

// Makes and opens the folder part by part, each relative to the one above, and keeps it in m_dir
// for the files that follow. For "a/b" the parts are "a" (0 to 1) and "b" (2 to 3). An empty
// folder means the root itself.
int FileWriter::OpenFolder(std::string const& folder, HostError& error) {
    // m_dir is tested too, because an empty folder name equals an m_dirRel that was never set.
    if (m_dir && folder == m_dirRel) return 0;
    m_dir.reset();
    Fd at(::dup(m_root.Get()));
    if (!at.Valid()) return FailErrno(error, errno, "Cannot open " + m_rootPath.string());
    fs::path shown = m_rootPath;
    for (size_t from = 0; from < folder.size();) {
        size_t const end = std::min(folder.find('/', from), folder.size());
        std::string const part = folder.substr(from, end - from);
        from = end + 1;
        shown /= part;
        if (::mkdirat(at.Get(), part.c_str(), 0755) == 0)
            m_madeBelow.push_back(folder.substr(0, end));
        else if (errno != EEXIST)
            return FailErrno(error, errno, "Cannot create " + shown.string());
        // O_NOFOLLOW on each part keeps a link that lies in the restore folder from leading the
        // writes outside it.
        Fd next(::openat(at.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            int const err = errno;
            struct stat st {};
            if (::fstatat(at.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Fail(error, kRefused,
                            "Refusing to restore through the link " + shown.string() + " (links are not followed)");
            return FailErrno(error, err, "Cannot open " + shown.string());
        }
        at = std::move(next);
        struct stat st {};
        if (::fstat(at.Get(), &st) != 0) return FailErrno(error, errno, "Cannot open " + shown.string());
        // Checked at each level by device and inode, so a volume is recognised however the path
        // came to it, before anything is created inside it.
        if (auto const volume = m_keepOut.find({st.st_dev, st.st_ino}); volume != m_keepOut.end())
            return Fail(error, kRefused,
                        "Refusing to restore " + m_path + ": " + InsideVolume(shown.string(), shown, volume->second));
    }
    struct stat st {};
    if (::fstat(at.Get(), &st) != 0) return FailErrno(error, errno, "Cannot open " + shown.string());
    m_dir = std::make_shared<Folder>(Folder{std::move(at), st.st_dev});
    m_dirRel = folder;
    // Runs before Start creates its file here, once the folder has passed the checks above.
    RemoveLeftovers(*m_dir, st.st_ino);
    return 0;
}

// Deletes temporary files that ended processes left in the folder, once per folder and writer. A
// folder that cannot be listed is passed over without an error.
void FileWriter::RemoveLeftovers(Folder const& dir, ino_t ino) {
    if (!m_cleared.insert({dir.dev, ino}).second) return;
    // Opened anew rather than duplicated: closedir closes the descriptor, and a duplicate would
    // share its reading position with the folder's own. Release follows only once fdopendir has
    // taken it over.
    Fd listed(::openat(dir.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listed.Valid() ? ::fdopendir(listed.Get()) : nullptr;
    if (!d) return;
    listed.Release();
    while (dirent const* e = ::readdir(d)) {
        std::string const name = e->d_name;
        pid_t const owner = PartOwner(name);
        // A process that is there may be restoring into this folder now.
        if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(dir.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dir.fd.Get(), name.c_str(), 0);
    }
    ::closedir(d);
}

void FileWriter::Abandon() {
    m_file.Reset();
    m_tail.clear();
    if (!m_temp.empty() && m_dir) ::unlinkat(m_dir->fd.Get(), m_temp.c_str(), 0);
    m_temp.clear();
}

// Opens the folder a restore writes into, making it if need be. The check against the volumes
// comes first, so a refused restore leaves no folder behind.
int OpenRestoreFolder(fs::path const& root, std::unique_ptr<FileWriter>& out, HostError& error, FolderIds keepOut) {
    if (std::string const volume = FolderAmong(root, keepOut); !volume.empty())
        return Fail(error, kRefused, "Refusing to restore into " + root.string() + ": " + InsideVolume("it", root, volume));
    std::error_code ec;
    std::vector<fs::path> made;
    // Notes the folders that are about to be made, outermost first: for /r/a/b with only /r there,
    // /r/a and /r/a/b. symlink_status counts a link as present even if its target is missing, so
    // it is not listed for removal.
    for (fs::path p = root; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        made.insert(made.begin(), p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(root, ec);
    if (ec) return FailErrno(error, ec.value(), "Cannot create " + root.string());
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) return FailErrno(error, errno, "Cannot open " + root.string());
    out = std::make_unique<FileWriter>(std::move(rootFd), root, std::move(made), std::move(keepOut));
    return 0;
}

namespace {

// From this version of its file header on, this host names the file's length in the
// header's 64-bit word at 0x10.
constexpr uint32_t kLengthNamedVersion = 2;

}  // namespace

JXFileHeader FileHeaderOf(std::string const& text, uint64_t bytes) {
    JXFileHeader jx;
    InitializeJXFileHeader(&jx);
    jx.uVersion = kLengthNamedVersion;
    jx.u64_10 = bytes;
    // A text too long for the field is cut to fit, with its closing null kept.
    std::snprintf(jx.szText, sizeof jx.szText, "%s", text.c_str());
    ConvertJXFileHeaderByteOrderInPlace(&jx);
    return jx;
}

// The reverse of FileHeaderOf: the same conversion turns the fields back to the host's byte order.
// Data shorter than a header gives an empty heading. A header below version 2 names no length, and
// CheckFileLength then has nothing to compare.
FileHeading ReadFileHeader(char const* data, size_t size) {
    if (size < sizeof(JXFileHeader)) return {};
    JXFileHeader jx;
    // Copied out first, since the data may not be aligned for the structure and must not be
    // changed in place.
    std::memcpy(&jx, data, sizeof jx);
    ConvertJXFileHeaderByteOrderInPlace(&jx);
    // The text comes from the medium and may fill the field without a closing null.
    jx.szText[sizeof jx.szText - 1] = '\0';
    FileHeading out{jx.szText, std::nullopt};
    if (jx.uVersion >= kLengthNamedVersion) out.bytes = jx.u64_10;
    return out;
}

// Too few and too many bytes both fail: with 500 named, 498 and 502 are refused alike.
int CheckFileLength(std::string const& doing, std::optional<uint64_t> named, uint64_t read, HostError& error) {
    if (!named || read == *named) return 0;
    return Fail(error, DmErr::kChunkRead,
                doing + ": the archive file holds " + std::to_string(read) + " bytes of it, its file header names " +
                    std::to_string(*named));
}

std::string Absolute(std::string const& path) {
    if (path.empty()) return path;
    std::error_code ec;
    fs::path const whole = fs::absolute(path, ec);
    // Dots are resolved in the text alone, without looking at links. If the absolute path cannot
    // be had, the given one is tidied and returned.
    return (ec ? fs::path(path) : whole).lexically_normal().string();
}

std::string FolderName(std::string const& path) { return WholeFolderName(path); }

int NeedPlatformHome(HostError& error) {
    std::string const home = ZqPlatformHomePath();
    if (std::error_code ec; fs::is_directory(home, ec)) return 0;
    char const* const variable = std::getenv(kPlatformHomeVariable);
    // A variable that is set but empty counts as not set and is left out of the message.
    bool const named = variable != nullptr && *variable != '\0';
    return Fail(error, MMErr::kPathNotFound,
                "No platform home " + Absolute(home) + (named ? " (" + std::string(kPlatformHomeVariable) + ")" : "") +
                    ": nothing was backed up there (a backup makes it)");
}

// Moves the process into the platform home for as long as the object lives. The working folder
// belongs to the whole process, so relative paths mean something else in all threads meanwhile.
InPlatformHome::InPlatformHome(Notice const& made, MissingHome missing) : m_old(fs::current_path(m_ec)) {
    // Asked before anything below can create the folder; this is how the notice is given only for
    // a home that was not there.
    bool const there = fs::is_directory(ZqPlatformHomePath(), m_ec);
    if (!there && missing == MissingHome::kLeft) {
        // An empty m_old tells the destructor that there is no folder to go back to.
        m_old.clear();
        return;
    }
    std::string const home = ZqPlatformHome();
    // A home named from the starting folder ("./zqplatform" by default) is named whole
    // before the move into it, or every later look-up would find a folder below it.
    if (fs::path const whole = fs::absolute(home, m_ec).lexically_normal(); !m_ec && fs::path(home).is_relative())
        ::setenv(kPlatformHomeVariable, whole.c_str(), 1);
    fs::create_directories(home, m_ec);
    if (!there && made && fs::is_directory(home, m_ec)) made("made the platform home " + ZqPlatformHomePath());
    fs::current_path(home, m_ec);
}

InPlatformHome::~InPlatformHome() {
    if (!m_old.empty()) fs::current_path(m_old, m_ec);
}

}  // namespace dmhost
