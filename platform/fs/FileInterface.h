#pragma once
// One file of a mount path, data server or cloud store. This platform keeps every
// file-system type in local folders, so every caller's code path runs against real files.
//
// Open flags are the interface's own words, translated here to open(2) flags and never
// passed through: the numbers are those callers hand over on every system, whatever
// the local values of O_* are (0x10000 is "large file" here, not O_DIRECTORY).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/base/YjError.h"
#include "platform/fs/FSInitParams.h"

class CFileInterface {
public:
    // Access mode: exactly one of these in the two low bits.
    static constexpr int kOpenReadOnly = 0x0;
    static constexpr int kOpenWriteOnly = 0x1;
    static constexpr int kOpenReadWrite = 0x2;
    static constexpr int kOpenAccessMask = 0x3;
    static constexpr int kOpenCreate = 0x40;
    static constexpr int kOpenExclusive = 0x80;
    static constexpr int kOpenTruncate = 0x200;
    // Offsets beyond 2 GiB; always in effect here.
    static constexpr int kOpenLargeFile = 0x10000;
    // Cloud and tiering hints; a local file has no use for them.
    static constexpr int kOpenCloudWrite = 0x1000000;
    static constexpr int kOpenCloudRead = 0x2000000;
    static constexpr int kOpenCloudReadMetadata = 0x4000000;
    static constexpr int kOpenHotTier = 0x8000000;
    static constexpr int kOpenKnownFlags = kOpenAccessMask | kOpenCreate | kOpenExclusive | kOpenTruncate |
                                           kOpenLargeFile | kOpenCloudWrite | kOpenCloudRead |
                                           kOpenCloudReadMetadata | kOpenHotTier;

    // The flag sets callers open with, declared once.
    static constexpr int kOpenSetRead = kOpenReadOnly | kOpenLargeFile;
    static constexpr int kOpenSetReadWrite = kOpenReadWrite | kOpenLargeFile;
    // A new or emptied file, read and written.
    static constexpr int kOpenSetCreateReadWrite = kOpenSetReadWrite | kOpenCreate | kOpenTruncate;
    // A new or emptied file, written only.
    static constexpr int kOpenSetCreateWrite = kOpenWriteOnly | kOpenLargeFile | kOpenCreate | kOpenTruncate;
    // A new file, written only: a file of that name already there fails the open (EEXIST)
    // and keeps its bytes.
    static constexpr int kOpenSetCreateNewWrite = kOpenWriteOnly | kOpenLargeFile | kOpenCreate | kOpenExclusive;

    // A new interface for the parameters (copied into it), or null for a file-system
    // type this platform does not serve (3, 7 and above). The caller deletes it.
    static CFileInterface* GetFileInterfaceInstance(CFSInitParams const* params);
    static CFileInterface* GetFileInterfaceInstance(CFSInitParams const& params);

    // Translates interface open flags to open(2) flags; false (EINVAL for Open) for an
    // unknown bit or access mode 3.
    static bool TranslateOpenFlags(int flags, int* posixFlags);

    virtual ~CFileInterface();  // closes an open file
    CFileInterface(CFileInterface const&) = delete;
    CFileInterface& operator=(CFileInterface const&) = delete;

    // Opens one file; an open file is closed first. The mode applies when the file is
    // created. Folders are refused (EISDIR). The last argument is reserved (callers pass 0).
    virtual CYjError Open(char const* path, int flags, int mode, int reserved = 0);
    // Releases the descriptor even when the close reports an error.
    virtual CYjError Close();
    // Reads until the length or the end of the file; short only at the end of the file.
    virtual CYjError Read(void* buffer, uint32_t length, uint32_t* bytesRead);
    // Writes the whole length; on failure *bytesWritten tells what reached the file
    // (ENOSPC after a partial write when the disk filled).
    virtual CYjError Write(void const* buffer, uint32_t length, uint32_t* bytesWritten);
    // whence 0 from the start, 1 from the current position, 2 from the end.
    virtual CYjError Seek(int64_t offset, int whence, uint64_t* newPosition);
    // Flushes the file's data and metadata to stable storage.
    virtual CYjError Flush();
    // Cuts the file to the size (or extends it with zeros); the position stays. Durable,
    // like any change, only after the next Flush.
    virtual CYjError Truncate(uint64_t size);
    virtual CYjError GetSize(uint64_t* size);
    virtual bool IsValid() const;

    // Creates and opens, read and written with the mode, a file no one else has: the last
    // six characters of the path, "XXXXXX", become a name that did not exist, and the path
    // receives it. It is an Open (kOpenCreate | kOpenExclusive), with an Open's faults.
    CYjError CreateUnique(std::string& path, int mode);
    // A C stream that reads the interface's open file, for callers that read lines: its
    // reads and its close are the interface's, faults included. Closing the stream closes
    // and deletes the interface; null (the interface deleted) when no stream can be made.
    static FILE* ReadStream(std::unique_ptr<CFileInterface> file);
    // Operating-system descriptor of the open file (record locks need it); -1 when none.
    int GetFileDescriptor() const { return m_fd; }
    // Path of the open file; empty when none is open.
    std::string const& GetPath() const { return m_sPath; }
    CFSInitParams GetInitParams() const { return m_InitParams; }

    // Megabytes moved from and to cloud storage (file-system types 1, 4 and 6) since the
    // last reset; 0 for other types. A reset keeps the part of a megabyte not yet reported.
    uint64_t GetDownloadedMB() const { return m_ullDownloadedBytes >> 20; }
    uint64_t GetUploadedMB() const { return m_ullUploadedBytes >> 20; }
    void ResetDownloadedMB() { m_ullDownloadedBytes &= (1u << 20) - 1; }
    void ResetUploadedMB() { m_ullUploadedBytes &= (1u << 20) - 1; }

protected:
    explicit CFileInterface(CFSInitParams const& params);

private:
    CFSInitParams m_InitParams;
    int m_fd = -1;
    std::string m_sPath;
    uint64_t m_ullDownloadedBytes = 0;
    uint64_t m_ullUploadedBytes = 0;
};
