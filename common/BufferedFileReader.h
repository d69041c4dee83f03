#pragma once
// Sequential reader with occasional seeks over a platform file interface, so the same code
// reads local, data-server and cloud files. Small reads come from one buffer; reads of a
// buffer's size or more go straight into the caller's memory.
#include <cstdint>

#include "common/AutoMemory.h"
#include "platform/base/YjError.h"
#include "platform/log/EvDebug.h"

class CFileInterface;
class CFSInitParams;

class CBufferedFileReader {
public:
    static constexpr uint32_t kDefaultBufferSize = 65536;
    // Largest buffer the registry may ask for, in KiB.
    static constexpr uint32_t kMaxBufferSizeKB = 64 * 1024;

    explicit CBufferedFileReader(CFSInitParams* params);
    ~CBufferedFileReader();
    CBufferedFileReader(CBufferedFileReader const&) = delete;
    CBufferedFileReader& operator=(CBufferedFileReader const&) = delete;

    CYjError Init(unsigned int bufferSize);
    CYjError Open(char const* path, int flags, int mode);
    CYjError Close();
    CYjError Read(void* destination, unsigned int length, unsigned int* count);
    CYjError Seek(unsigned long long offset, int whence, long* previous);
    CYjError Tell(unsigned long long& position);
    bool IsValid() const;
    CFileInterface* GetFileInterface() const { return m_pFile; }

    uint32_t BufferSize() const { return m_uBufferSize; }

private:
    CYjError LoadBuffer();
    uint64_t LogicalPosition() const;
    // Makes the next load start over at the logical position with a file seek, after a
    // failed call left the file position unknown.
    void Resync(uint64_t position);

    uint32_t m_uBufferSize = 0;
    CAutoMemory<char> m_Buffer{true};
    uint32_t m_uFill = 0;
    uint32_t m_uReadPos = 0;
    bool m_bSeekPending = true;
    uint32_t m_uSeekOffset = 0;
    uint64_t m_ullWindowStart = 0;
    uint64_t m_ullFileSize = 0;
    CFileInterface* m_pFile = nullptr;
    bool m_bEOF = false;
    // The file is not known to stand at the window start: the next load seeks there first.
    bool m_bResync = false;
    EvDebug m_Log;
};
