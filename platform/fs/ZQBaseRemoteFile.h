#pragma once
// A remote (cloud) object store as the dedup store's cloud paths reach it: list a folder's
// objects with their sizes, create, delete and rename objects. This platform keeps a
// bucket in a local folder (the root folder) and names every object by the path the file
// interfaces use for it, so objects written through CFileInterface are the objects listed
// here. Every operation is durable when it returns, as a store's acknowledgement is.
//
// Each operation returns 0 or -1; after -1 GetLastError holds the reason. Object paths
// outside the root folder are refused (EACCES).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/YjError.h"

struct ZQRemoteFileEntry {
    std::string sName;  // below the listed folder, without the folder
    uint64_t ullSize = 0;
    bool bFolder = false;
};

class ZQBaseRemoteFile {
public:
    // Open flags: an object is read unless kOpenWrite; kOpenCreate makes a missing one,
    // kOpenTruncate empties an existing one.
    static constexpr int kOpenWrite = 0x1;
    static constexpr int kOpenCreate = 0x4;
    static constexpr int kOpenTruncate = 0x400;
    // Rename flag: an existing target is replaced (else EEXIST).
    static constexpr int kRenameReplace = 0x1;
    // What GetFileList reports.
    static constexpr int kListFiles = 0x1;
    static constexpr int kListFolders = 0x2;

    // Splits a cloud mount path's host path into the bucket's root folder and the rest.
    // Here the host path is the bucket folder itself: root = the path without trailing
    // '/', rest empty. An empty or relative path fails.
    static CYjError GetRootFolderForRemoteHost(std::string const& hostPath, std::string& rootFolder,
                                               std::string& rest);
    // A remote file over the bucket at the root folder; null when the root folder is not a
    // folder. The caller deletes it. The password is the user's clear password; it is
    // checked to be present and never kept.
    static ZQBaseRemoteFile* GetRemoteFileInstance(int32_t deviceType, std::string const& userName,
                                                   std::string const& password, std::string const& rootFolder,
                                                   uint64_t jobId, int64_t reserved);

    virtual ~ZQBaseRemoteFile() = default;
    ZQBaseRemoteFile(ZQBaseRemoteFile const&) = delete;
    ZQBaseRemoteFile& operator=(ZQBaseRemoteFile const&) = delete;

    // Opens one object (a previous one is closed); offset is where reading would start.
    virtual int Open(char const* path, int flags, uint64_t offset);
    virtual int Close();
    virtual int Delete(char const* path);
    virtual int Rename(char const* from, char const* to, int flags);
    // The objects directly below the folder, in name order. An absent folder lists nothing.
    virtual int GetFileList(char const* folder, int what, std::vector<ZQRemoteFileEntry>& entries);

    bool IsOpen() const { return !m_sOpenPath.empty(); }
    CYjError const& GetLastError() const { return m_LastError; }
    // The last error as a media-manager number (0 after success).
    int GetLastErrorCode() const;
    std::string GetLastErrorText() const { return m_LastError.AsString(); }

protected:
    explicit ZQBaseRemoteFile(std::string rootFolder) : m_sRoot(std::move(rootFolder)) {}

private:
    // Common start of every operation: the fault plan, then the bucket check of each path.
    bool Begin(char const* op, std::vector<std::string> const& paths);
    int Fail(CYjError error);
    int Succeed();

    std::string m_sRoot;
    std::string m_sOpenPath;
    CYjError m_LastError;
};
