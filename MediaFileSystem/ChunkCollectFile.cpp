#include "MediaFileSystem/ChunkCollectFile.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/YjFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MMErrorCodes.h"

namespace chunkcollect {

namespace {

// Lines are gathered and written in pieces of about this size.
constexpr size_t kWriteChunk = 65536;

struct WalkContext {
    CFSInterface* fs;
    NameFilter accept;
    Note const* note;
    CFileInterface* out;
    std::string pending;
};

CYjError WriteOut(WalkContext& ctx) {
    if (ctx.pending.empty()) return CYjError::Success();
    uint32_t written = 0;
    CYjError error = ctx.out->Write(ctx.pending.data(), static_cast<uint32_t>(ctx.pending.size()), &written);
    ctx.pending.clear();
    return error;
}

CYjError Walker(char const* folder, char const* name, bool isFolder, void* context) {
    auto& ctx = *static_cast<WalkContext*>(context);
    if (isFolder || !ctx.accept(name)) return CYjError::Success();
    // One line per file: a name with a line break cannot be listed faithfully, and a line
    // the reader would cut short would open some other file.
    if (std::strpbrk(name, "\r\n")) {
        (*ctx.note)("Skipping a chunk file name with a line break in folder [" + std::string(folder) + "]");
        return CYjError::Success();
    }
    std::string const path = CYjPath::Append(folder, name);
    if (path.size() >= kMaxLine - 1) {
        (*ctx.note)("Skipping [" + path + "]: the path is too long for the chunk collect file");
        return CYjError::Success();
    }
    // Asked of the mount path's own file system: a data-server or cloud path is no local
    // file. Pipes and devices are left out: opening one could block the reader.
    CFSFileAttributes attributes;
    if (ctx.fs->GetAttributes(path.c_str(), &attributes).IsError() || !attributes.bRegularFile)
        return CYjError::Success();
    ctx.pending += path;
    ctx.pending += '\n';
    if (ctx.pending.size() < kWriteChunk) return CYjError::Success();
    return WriteOut(ctx);
}

}  // namespace

std::string FileName(int runNumber) {
    if (runNumber == 0) return kFileName;
    return std::to_string(runNumber) + "_" + kFileName;
}

void Close(FILE*& handle) {
    if (handle) std::fclose(handle);
    handle = nullptr;
}

SPassResult Write(FILE*& handle, CFSInterface* fs, std::string const& folder, int runNumber, NameFilter accept,
                  Note const& note) {
    Close(handle);
    SPassResult result;
    result.fileName = FileName(runNumber);

    // The list lies in the working directory, a local folder whatever the mount path is.
    std::unique_ptr<CFSInterface> local(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    std::unique_ptr<CFileInterface> out(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
    std::string temp = result.fileName + ".XXXXXX";
    CYjError error = local && out
                         ? out->CreateUnique(temp, 0600)
                         : FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "Cannot create the chunk collect file [%s]",
                                                   result.fileName.c_str());
    if (error.IsError()) {
        result.outcome = Outcome::kCannotCreate;
        result.error = std::move(error);
        return result;
    }
    auto fail = [&](Outcome outcome, CYjError failure) {
        out->Close();
        local->DeleteFile(temp.c_str());
        result.outcome = outcome;
        result.error = std::move(failure);
        return result;
    };

    if (!fs) return fail(Outcome::kWalkFailed, FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface));
    WalkContext ctx{fs, accept, &note, out.get(), {}};
    error = fs->WalkDirectory(folder.c_str(), &ctx, -1, false, Walker);
    if (!error.IsError()) error = WriteOut(ctx);
    if (!error.IsError()) error = out->Close();
    if (error.IsError()) return fail(Outcome::kWalkFailed, error.Push(FXCODELOCATION));

    // Opened before it is put in place: the handle reads this run's list whatever
    // another run does with the name afterwards.
    std::unique_ptr<CFileInterface> in(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
    error = in ? in->Open(temp.c_str(), CFileInterface::kOpenSetRead, 0)
               : FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "Cannot open the chunk collect file [%s]",
                                         result.fileName.c_str());
    if (!error.IsError()) {
        handle = CFileInterface::ReadStream(std::move(in));
        if (!handle)
            error = FXErrorUtil::ErrorErrNo(FXCODELOCATION, errno, "Cannot open the chunk collect file [%s]",
                                            result.fileName.c_str());
    }
    if (!error.IsError())
        error = local->RenameFile(temp.c_str(), result.fileName.c_str(), CFSInterface::kRenameReplace);
    if (error.IsError()) {
        Close(handle);
        return fail(Outcome::kCannotReopen, error.Push(FXCODELOCATION));
    }
    return result;
}

ReadOutcome NextLine(FILE* handle, std::string& path) {
    if (!handle) return ReadOutcome::kNoFile;
    char line[kMaxLine] = {};
    if (!std::fgets(line, sizeof line, handle)) return std::ferror(handle) ? ReadOutcome::kReadError : ReadOutcome::kEnd;
    line[std::strcspn(line, "\r\n")] = '\0';
    path = line;
    return ReadOutcome::kLine;
}

}  // namespace chunkcollect
