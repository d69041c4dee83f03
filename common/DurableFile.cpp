/*
 * Both functions report through CYjError. The replacement runs as a chain in which a step starts
 * only while the error is clear, so the first failure is the one returned. The target is not
 * touched before the rename.
 */
#include "common/DurableFile.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/base/YjFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"

CYjError WriteAll(CFileInterface& file, void const* bytes, size_t length) {
    auto const* at = static_cast<char const*>(bytes);
    while (length > 0) {
        // Write counts in 32 bits: 5 GiB goes out as 4294967295 bytes, then 1073741825.
        uint32_t const chunk = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
        uint32_t written = 0;
        if (CYjError e = file.Write(at, chunk, &written); e.IsError()) return e;
        // Zero progress would loop forever; a count above chunk would wrap length and run past the
        // buffer.
        if (written == 0 || written > chunk)
            return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO, "A write of %u bytes stored %u", chunk, written);
        at += written;
        length -= written;
    }
    return CYjError::Success();
}

CYjError ReplaceFileDurably(std::string const& path, void const* bytes, size_t length, int mode) {
    std::string const temp = path + ".tmp";
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
    if (!fs || !file) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "No file interface for [%s]", path.c_str());
    CYjError e = file->Open(temp.c_str(), CFileInterface::kOpenSetCreateWrite, mode);
    if (!e.IsError()) e = WriteAll(*file, bytes, length);
    if (!e.IsError()) e = file->Flush();
    // Close runs even after a failure, but its error counts only if nothing failed earlier.
    CYjError const closed = file->Close();
    if (!e.IsError()) e = closed;
    if (!e.IsError()) e = fs->RenameFile(temp.c_str(), path.c_str(), CFSInterface::kRenameReplace);
    if (!e.IsError()) e = fs->FlushDirectory(CYjPath::GetParent(path).c_str());
    if (e.IsError()) (void)fs->DeleteFile(temp.c_str());
    return e;
}
