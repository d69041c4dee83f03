// The chunk collect file as a DR reader finds it in its working directory: each open of a
// listed chunk takes the next line.
#include <cerrno>
#include <cstdio>
#include <string>

#include "MediaFileSystem/RealMagnetic.h"
#include "common/DmErrorCodes.h"
#include "fuzz/FuzzSupport.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/control/FsControl.h"
#include "platform/base/YjError.h"

namespace {

class CollectReader : public RealMagneticFS {
public:
    explicit CollectReader(CFSInitParams& params) : RealMagneticFS(nullptr, params, 0) {
        m_nMediaOpType = DM_USER_APPLN_DR_READER;
        m_pReadBuffer.Allocate(32768);
        m_nReadBufferSize = 32768;
        m_nVolBlockSize = 32768;
    }
    // Takes over the file as if a catalogue pass had left it open.
    void UseCollectFile(FILE* file) {
        CloseCollectFile();
        m_fpChunkCollectFile = file;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static std::string const file = zqfuzz::PrivateHome() + "/ChunkCollectFile.Txt";
    static CFSInitParams params;
    zqfuzz::WriteWhole(file, data, size);
    FILE* fp = std::fopen(file.c_str(), "r");
    if (!fp) __builtin_trap();

    // The listed names are the input's: none of them is opened for real.
    zqcontrol::Faults::Clear();
    zqcontrol::Recorder::Clear();
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, ENOENT, 0);

    CollectReader reader(params);
    reader.UseCollectFile(fp);
    MediaFSArchiveFileId_t id;
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
    id.m_nArchFileId = 0;
    id.m_nChunkHeaderVersion = 3;
    id.m_nChunkId = 0;
    id.m_nFileNumber = 0;
    id.m_nPhysicalSize = 0;
    size_t lines = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (reader.Open(&id, false) == 0) __builtin_trap();  // every open is made to fail
        long long const e = reader.MediaFSGetLastError();
        if (e == DmErr::kEndOfMountPath || e == DmErr::kCollectFileRead) break;
        ++lines;
    }
    if (lines > size) __builtin_trap();  // each line costs at least one byte
    return 0;
}
