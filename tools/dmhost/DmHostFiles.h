#pragma once
// What the example host's restores share: the file descriptor it owns, its failure helpers,
// the decoder that turns file-header and data records into files beneath a restore folder,
// and the switch into the platform home.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/TagHeader.h"
#include "platform/server/MMErrorCodes.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

// A refusal to write where a restore must not.
inline constexpr int64_t kRefused = MMErr::kAccessDenied;

// Folders by device and inode, each with the name it was found by.
using FolderIds = std::map<std::pair<dev_t, ino_t>, std::string>;
// The name of the folder among `folders` that path is or lies below; empty when none. The
// folders are compared, not their names: a link or a second mount of a folder (a bind mount)
// leads to the same one.
std::string FolderAmong(std::filesystem::path const& path, FolderIds const& folders);

// A file descriptor the host owns.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        int const fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset();

private:
    int m_fd = -1;
};

// Keeps the failure in the error; always -1.
int Fail(HostError& error, int64_t code, std::string text);
// A failed file call of the host: the media manager's number for the errno, and its text.
int FailErrno(HostError& error, int err, std::string const& what);

// What a file-header record of this host names: the file's path text and, when its backup
// recorded it, the file's length (backups of older hosts did not).
struct FileHeading {
    std::string text;
    std::optional<uint64_t> bytes;
};

// The data of the file-header record of a file of that path and length, in network order.
JXFileHeader FileHeaderOf(std::string const& text, uint64_t bytes);
// What the data of a file-header record names; an empty text when it holds no header.
FileHeading ReadFileHeader(char const* data, size_t size);
// The check of a file read to its end, by restore and verify alike: it holds exactly the bytes
// its header names (a header of an older backup names none). Else fails with the chunk-read
// code, the line beginning with what was being done to the file.
int CheckFileLength(std::string const& doing, std::optional<uint64_t> named, uint64_t read, HostError& error);

// Writes restored files beneath the restore folder. Each folder below it is opened one
// component at a time without following a link, so that no link, there before or planted
// during the restore, leads a write outside. A file is written under a temporary name
// and takes its own (replacing what had it) only once its end was read (the next file
// header, or the archive file's end), it holds exactly the bytes its header names, and it
// is on disk: a restore that fails leaves no file that looks whole. Whole files wait in a
// batch and are synced together, one file-system sync for many files rather than one disk
// flush each. A large file goes to the disk while it is being written and is flushed on its
// own when whole: the flush then finds little left to write, and none of what other
// programs wrote to the file system.
class FileWriter {
public:
    // made: the folders the restore made to reach root, outermost first (root among them).
    // keepOut: folders that take no restored file, nor one below them (the volumes of this
    // platform home).
    FileWriter(Fd root, std::filesystem::path rootPath, std::vector<std::filesystem::path> made = {},
               FolderIds keepOut = {});
    ~FileWriter();
    FileWriter(FileWriter const&) = delete;
    FileWriter& operator=(FileWriter const&) = delete;

    // A new file of a file header; the end of the previous one was read.
    int Start(FileHeading const& heading, HostError& error);
    int Append(char const* data, size_t size, HostError& error);
    // The end of the file being written was read: it joins the batch when it holds the bytes
    // its header names, and goes, failing the restore, when it does not. The one way into
    // the batch.
    int Finish(HostError& error);
    // Every whole file in place, on disk before its name shows it.
    int PutInPlace(HostError& error);
    // After a failure: what is whole is kept, the file being written goes and the error
    // names it, and so does each folder the restore made that holds nothing.
    void KeepWhole(HostError& error);
    // The file being written goes; nothing under its own name was touched.
    void Abandon();
    // The path of the file being written; empty when none is.
    std::string Writing() const { return m_file.Valid() ? m_path : std::string(); }
    // The bytes handed over for the file being written; 0 when none is.
    uint64_t Appended() const { return m_file.Valid() ? m_written + m_tail.size() : 0; }

private:
    static constexpr size_t kBatchFiles = 256;
    static constexpr uint64_t kBatchBytes = uint64_t{256} << 20;
    // Written data is handed to the disk in steps of this size.
    static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;

    struct Folder {
        Fd fd;
        dev_t dev = 0;
    };
    struct Whole {
        std::shared_ptr<Folder> dir;
        std::string temp, name, path;
        bool flushed = false;  // on disk already, by a flush of its own
    };

    // The folder of the next file, below the restore folder, created where missing.
    int OpenFolder(std::string const& folder, HostError& error);
    // Removes, once per folder, the temporary files restores of processes now gone left there.
    void RemoveLeftovers(Folder const& dir, ino_t ino);
    // Writes the pieces whole, in order.
    int WriteAll(iovec* pieces, int count, HostError& error);
    // Starts the disk writing what the file holds past the part handed over before, once a
    // step's worth is there; the writer goes on meanwhile.
    void HandOverWritten();

    Fd m_root;
    std::filesystem::path m_rootPath;
    // Folders this restore made, in the order it made them: above the root and up to it, then
    // below it (relative to it).
    std::vector<std::filesystem::path> m_madeAbove;
    std::vector<std::string> m_madeBelow;
    FolderIds m_keepOut;
    std::shared_ptr<Folder> m_dir;
    std::string m_dirRel;
    Fd m_file;
    std::string m_name;
    std::string m_temp;
    std::string m_path;
    // The length the file's header names.
    std::optional<uint64_t> m_named;
    unsigned m_serial = 0;
    std::vector<Whole> m_whole;
    // Folders cleared of leftovers, by device and inode.
    std::set<std::pair<dev_t, ino_t>> m_cleared;
    uint64_t m_batchBytes = 0;
    // Bytes written into the current file (checked against the named length once whole), and
    // how many of them the disk was asked to write.
    uint64_t m_written = 0;
    uint64_t m_handedOver = 0;
    // Records are a header short of 64 KiB: each write would end inside a page and the
    // next one start there. Bytes past the file's last page boundary wait here for the
    // next record, so that every write covers whole pages.
    std::vector<char> m_tail;
};

// The restore folder, an absolute path, created when missing, with a writer beneath it. The
// folder itself may be reached through links, as the user chose; nothing below it is. A folder
// that is one of keepOut or lies below one is refused before anything is made.
int OpenRestoreFolder(std::filesystem::path const& root, std::unique_ptr<FileWriter>& out, HostError& error,
                      FolderIds keepOut = {});

// The path whole and without "." or ".." steps, as named from the working folder, without
// throwing: an empty text stays empty, and a path that cannot be made whole (the working
// folder is gone) is kept as given, for the call that uses it to fail with its own line.
std::string Absolute(std::string const& path);

// A folder as the host records and compares it: whole, lexically normal, links resolved and
// no separator at its end, so that every spelling of one folder names it alike; the part of
// it that is not there yet is kept as named. Relative paths are named from the working folder.
std::string FolderName(std::string const& path);

// A command that reads what backups left needs the platform home there: it fails, naming the
// home and how one is made, when there is none (and makes none).
int NeedPlatformHome(HostError& error);

// Whether a command enters a platform home that is not there: only one that writes makes it.
enum class MissingHome { kMade, kLeft };

// Platform paths resolve against the platform home: the stand-ins keep their state there. A
// home that is not there is made (unless left); made, when given, hears where.
class InPlatformHome {
public:
    explicit InPlatformHome(Notice const& made = {}, MissingHome missing = MissingHome::kMade);
    ~InPlatformHome();
    InPlatformHome(InPlatformHome const&) = delete;
    InPlatformHome& operator=(InPlatformHome const&) = delete;

private:
    std::error_code m_ec;
    std::filesystem::path m_old;
};

}  // namespace dmhost
