/*
 * Adds up the space taken by the files under a folder: the directory walk hands entries to a
 * static callback, which adds to a running total reached through the context pointer.
 */
#include "MediaFileSystem/VolumeDirectorySize.h"

#include <cerrno>
#include <string>

#include "platform/base/YjFile.h"
#include "platform/base/ZqNameValue.h"
#include "platform/fs/FSInterface.h"
#include "platform/log/EvDebug.h"

namespace {

struct SizeContext {
    CFSInterface* fs;
    long long* total;
};

EvDebug& VolumeSizeDebug() {
    static EvDebug debug("MEDIAFS");
    return debug;
}

CYjError GetSizeWalkerStatic(char const* folder, char const* name, bool isFolder, void* context) {
    if (ZqIEquals(name, ".") || ZqIEquals(name, "..") || isFolder) return CYjError::Success();
    auto* ctx = static_cast<SizeContext*>(context);
    std::string const path = CYjPath::Append(folder, name);
    CFSFileAttributes attributes;
    CYjError error = ctx->fs->GetAttributes(path.c_str(), &attributes);
    if (error.IsError()) {
        VolumeSizeDebug().debug(1, "Failed to get size of file [%s] due to error [%s]", path.c_str(),
                             error.AsString().c_str());
        return error;
    }
    // Blocks are 512-byte units. 8 blocks with a length of 1048576 count as 4096; 16 blocks with a
    // length of 5000 count as 5000; with 0 blocks the length counts.
    int64_t const allocated = attributes.llBlocks * 512;
    *ctx->total += (attributes.llBlocks > 0 && allocated < attributes.llSize) ? allocated : attributes.llSize;
    return CYjError::Success();
}

}  // namespace

CYjError GetSizeOfVolumeDirectory(CFSInterface* fs, char const* folder, long long* size) {
    long long scratch = 0;
    // A null size is allowed: the callback then adds to a local that is dropped, and needs no null
    // check.
    long long* total = size ? size : &scratch;
    *total = 0;
    if (!fs || !folder) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "No file-system interface or folder to size");
    }
    SizeContext ctx{fs, total};
    CYjError error = fs->WalkDirectory(folder, &ctx, 3, false, GetSizeWalkerStatic);
    if (error.IsError()) return error.Push(FXCODELOCATION);
    return CYjError::Success();
}
