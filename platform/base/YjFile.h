#pragma once
// File and path helpers of the platform base library.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/YjString.h"

class CFileInterface;

// A file of this host, opened through the file interface of the platform's file systems, so
// that its fault plans and the power-loss model see every call.
class CYjFile {
public:
    CYjFile();
    ~CYjFile();  // closes an open file
    CYjFile(CYjFile const&) = delete;
    CYjFile& operator=(CYjFile const&) = delete;

    // Opens the file with the file interface's open flags (CFileInterface::kOpen*, never
    // open(2) flags) and, for a file it creates, the permission bits; an open file is
    // closed first.
    CYjError Open(char const* path, int flags, uint32_t mode);
    // Reads until the length or the end of the file.
    CYjError Read(void* buffer, uint32_t length, uint32_t* bytesRead);
    // Writes the whole length; *bytesWritten tells what reached the file.
    CYjError Write(void const* buffer, uint32_t length, uint32_t* bytesWritten);
    CYjError Close();

    // Status of the path (links followed).
    static CYjError Stat(char const* path, struct stat* st);
    // Status of the path itself: a link is reported as a link.
    static CYjError LStat(char const* path, struct stat* st);
    static CYjError Chmod(char const* path, uint32_t mode);
    // Sets the access and modification times in seconds since the epoch; -1 keeps a time.
    static CYjError SetTimes(char const* path, int64_t accessTime, int64_t modifyTime);
    // Long names need no preparation on this platform.
    static CYjError EnableLongNamespace(std::string& path);

private:
    std::unique_ptr<CFileInterface> m_file;
};

class CYjPath {
public:
    // Joins a folder and a name with exactly one separator.
    static std::string Append(std::string const& folder, std::string const& name);
    // Whether the path is a folder (links followed); an error when it cannot be told.
    static CYjError IsDirectory(char const* path, bool* isFolder);
    // Whether anything, a dangling link included, has the path; an error only when that
    // cannot be told (a missing path is no error).
    static CYjError Exists(char const* path, bool& exists);
    // The folder that holds the path: "/a" of "/a/b" and "/a/b/", "/" of "/a", "." of "b".
    static std::string GetParent(std::string const& path);
};

// One entry of a folder listing.
struct CYjDirEntry {
    std::string name;
    bool isFolder = false;       // the entry itself, links not followed
    bool isRegularFile = false;  // a plain file, not a link, device or pipe
    uint64_t size = 0;           // bytes, of the entry itself
};

// Called once per entry of a walk; an error ends the walk with that error.
using CYjWalkCallback = CYjError (*)(char const* folder, char const* name, bool isFolder, void* context);

// Listing of one folder, in name order ("." and ".." never).
class CYjDirectory {
public:
    CYjDirectory() = default;
    CYjDirectory(CYjDirectory const&) = delete;
    CYjDirectory& operator=(CYjDirectory const&) = delete;

    // Reads the folder's entries whose names match the shell pattern ("*": all).
    CYjError Open(char const* folder, char const* pattern);
    // The next entry; *end becomes true (and the entry is left alone) after the last.
    CYjError Next(CYjDirEntry* entry, bool* end);
    // The same for the platform's entry record: name, kind and size.
    CYjError GetEntry(SYjDirEntry* entry, bool* end);
    void Close();

    // Reports every entry below the folder to the callback with the folder that holds it,
    // then descends into sub-folders. Entries of the folder itself are level 1; entries
    // down to level `depth` are reported (negative: no limit). Links are reported as
    // non-folder entries and never followed; the folder itself may be a link.
    static CYjError Walk(char const* folder, int depth, void* context, CYjWalkCallback callback);

private:
    std::vector<CYjDirEntry> m_entries;
    size_t m_next = 0;
    bool m_bOpen = false;
};

namespace zqcontrol::base {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpCYjDirectoryNext[] = "CYjDirectory::Next";
inline constexpr char kOpCYjDirectoryOpen[] = "CYjDirectory::Open";
inline constexpr char kOpCYjFileChmod[] = "CYjFile::Chmod";
inline constexpr char kOpCYjFileLStat[] = "CYjFile::LStat";
inline constexpr char kOpCYjFileSetTimes[] = "CYjFile::SetTimes";
inline constexpr char kOpCYjFileStat[] = "CYjFile::Stat";
inline constexpr char kOpCYjPathExists[] = "CYjPath::Exists";
inline constexpr char kOpCYjPathIsDirectory[] = "CYjPath::IsDirectory";
}  // namespace zqcontrol::base
