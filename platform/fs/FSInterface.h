#pragma once
// Path-level operations of a mount path, data server or cloud store. This platform keeps
// every file-system type in local folders.
#include <cstdint>
#include <string>

#include "platform/base/YjError.h"
#include "platform/fs/FSInitParams.h"

// Status of one file as the directory-size and chunk-size checks need it.
struct CFSFileAttributes {
    int64_t llSize = 0;    // bytes
    int64_t llBlocks = 0;  // allocated 512-byte blocks
    bool bRegularFile = false;  // a plain file, not a folder, device or pipe
};

// Called once per entry of a directory walk; an error ends the walk with that error.
using FSWalkCallback = CYjError (*)(char const* folder, char const* name, bool isFolder, void* context);

class CFSInterface {
public:
    // A new interface for the parameters (copied into it), or null for a file-system
    // type this platform does not serve (3, 7 and above). The caller deletes it.
    static CFSInterface* GetFSInterfaceInstance(CFSInitParams const* params);
    static CFSInterface* GetFSInterfaceInstance(CFSInitParams const& params);

    virtual ~CFSInterface() = default;
    CFSInterface(CFSInterface const&) = delete;
    CFSInterface& operator=(CFSInterface const&) = delete;

    uint32_t GetType() const { return m_InitParams.iType; }
    CFSInitParams GetInitParams() const { return m_InitParams; }
    bool IsFSTypeHybrid() const { return m_InitParams.IsFSTypeHybrid(); }

    // Whether anything (file, folder, dangling link) is at the path.
    virtual CYjError PathExists(char const* path, bool* exists);
    // Size and allocated blocks of the file at the path (links followed).
    virtual CYjError GetAttributes(char const* path, CFSFileAttributes* attributes);
    // Total and free bytes of the file system holding the path; free is what an
    // unprivileged writer may still use.
    virtual CYjError GetFreeSpace(char const* path, uint64_t* totalBytes, uint64_t* freeBytes);
    // Removes a file (not a folder). The mode word selects behaviour of remote stores
    // only; local files have a single way to be deleted.
    virtual CYjError DeleteFile(char const* path, uint32_t mode = 0);
    // Creates one folder (its parent must exist); an existing folder is success. The
    // hybrid flag is for hybrid mount paths' remote side; local folders ignore it. The new
    // name survives a power loss only after FlushDirectory of the parent.
    virtual CYjError CreateDirectory(char const* path, bool hybrid = false);
    // Removes an empty folder.
    virtual CYjError RemoveDirectory(char const* path);
    // Rename mode words. kRenameNoReplace never replaces an existing target, and a file
    // system that cannot rename that way refuses it (EINVAL); kRenameReplace replaces one.
    static constexpr uint32_t kRenameNoReplace = 2;
    static constexpr uint32_t kRenameReplace = 4;
    // Renames a file within its file system; the mode is one of the words above (EINVAL
    // otherwise). The new name survives a power loss only after FlushDirectory.
    virtual CYjError RenameFile(char const* from, char const* to, uint32_t mode);
    // The clear password of the parameters' user. A secret: never logged; the caller
    // wipes it when done.
    virtual CYjError GetDPassword(std::string& password);
    // Sets the permission bits (07777) of the path.
    virtual CYjError ChangeMode(char const* path, uint32_t mode);
    // Reports every entry below the folder ("." and ".." never) to the callback with the
    // folder that holds it, then descends into sub-folders. Entries of the folder itself
    // are level 1; entries down to level `depth` are reported (negative: no limit). A
    // symbolic link is reported as a non-folder entry and never followed. The flag is
    // reserved (callers pass false). Entries of one folder come in name order.
    virtual CYjError WalkDirectory(char const* folder, void* context, int depth, bool flag, FSWalkCallback callback);
    // Makes the folder's entries durable: a file created, renamed or deleted in it survives
    // a power loss only after this (the file's own bytes need the file's Flush).
    virtual CYjError FlushDirectory(char const* folder);

protected:
    explicit CFSInterface(CFSInitParams const& params) : m_InitParams(params) {}

private:
    CFSInitParams m_InitParams;
};
