#include "common/BufferedFileReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/YjFile.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileInterface.h"

// The window is [m_ullWindowStart, m_ullWindowStart + m_uFill). Unless a seek is pending
// the file stands at the end of the window, so the next load starts there; a short read
// (network and cloud files give them) therefore never leaves a hole in the stream.
// A failed seek or read may leave the file anywhere; the reader then positions it again
// before the next load, so a later read never hands out bytes of the wrong offset.

CBufferedFileReader::CBufferedFileReader(CFSInitParams* params) : m_Log("BUFFILERDR") {
    Init(kDefaultBufferSize);
    if (params) m_pFile = CFileInterface::GetFileInterfaceInstance(params);
}

CBufferedFileReader::~CBufferedFileReader() {
    Close();
    delete m_pFile;
    m_pFile = nullptr;
}

CYjError CBufferedFileReader::Init(unsigned int bufferSize) {
    uint32_t size = bufferSize ? bufferSize : kDefaultBufferSize;
    unsigned int kb = 0;
    ZQPlatformInfo info;
    if (info.getNumber(ZqRegNames::kCargohost, "nBufFileRdrReadSizeKB", &kb) && kb >= 1) {
        size = std::min(kb, kMaxBufferSizeKB) * 1024u;
    }
    m_uBufferSize = size;
    m_Buffer.Allocate(size);
    // An open file may stand anywhere; the new window starts at 0.
    Resync(0);
    return CYjError::Success();
}

bool CBufferedFileReader::IsValid() const { return m_pFile && m_pFile->IsValid(); }

CYjError CBufferedFileReader::Open(char const* path, int flags, int mode) {
    if (!m_pFile) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No file interface to open [%s]", path ? path : "");
    }
    CYjError err = m_pFile->Open(path, flags, mode, 0);
    if (FXErrorUtil::IsErrNo(err, EACCES) && m_pFile->GetInitParams().iType == 0) {
        struct stat st {};
        CYjError st_err = CYjFile::Stat(path, &st);
        if (st_err.IsError()) {
            m_Log.debug(1, "Failed to open file [%s], stat fails with error=%s", path, st_err.AsString().c_str());
            return st_err.Push(FXCODELOCATION);
        }
        if (st.st_mode & S_IRUSR) {
            m_Log.debug(1, "Failed to open file [%s], file has read permissions for the user.", path);
        }
        m_Log.debug(1, "[DEBUG] Failed to open file [%s], Trying to give read access permissions", path);
        // Owner read is all a reader needs; opening the file to everyone is not ours to do.
        CYjError ch = CYjFile::Chmod(path, (st.st_mode & 07777) | S_IRUSR);
        if (ch.IsError()) {
            m_Log.debug(1, "[DEBUG] Cannot change access permission for file [%s], error=%s", path,
                        ch.AsString().c_str());
            return ch.Push(FXCODELOCATION);
        }
        m_Log.debug(1, "[DEBUG] Successfully changed access permission for file [%s], error=%s", path,
                    ch.AsString().c_str());
        err = m_pFile->Open(path, flags, mode, 0);
    }
    if (err.IsError()) return err.Push(FXCODELOCATION);

    uint64_t size = 0;
    err = m_pFile->GetSize(&size);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    m_ullFileSize = size;
    m_uReadPos = 0;
    m_ullWindowStart = 0;
    m_uFill = 0;
    m_bSeekPending = true;
    m_uSeekOffset = 0;
    m_bEOF = false;
    m_bResync = false;
    return CYjError::Success();
}

CYjError CBufferedFileReader::Close() {
    if (IsValid()) {
        CYjError err = m_pFile->Close();
        if (err.IsError()) return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

CYjError CBufferedFileReader::LoadBuffer() {
    char* buf = m_Buffer.Ptr();
    if (!buf) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "Failed to allocate internal data buffer of size %u",
                                       m_uBufferSize);
    }
    m_bEOF = false;
    if (!m_bSeekPending) {
        m_ullWindowStart += m_uFill;
        m_uFill = 0;
        m_uReadPos = 0;
    }
    if (!m_pFile) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No file interface");
    if (m_bResync) {
        uint64_t pos = 0;
        CYjError err = m_pFile->Seek(static_cast<int64_t>(m_ullWindowStart), 0, &pos);
        if (err.IsError()) return err.Push(FXCODELOCATION);
        m_bResync = false;
    }
    // Fill the whole buffer: one short read is not the end of the file, and a pending seek
    // offset beyond it would otherwise be taken for one.
    uint32_t got = 0;
    while (got < m_uBufferSize) {
        uint32_t n = 0;
        CYjError err = m_pFile->Read(buf + got, m_uBufferSize - got, &n);
        if (err.IsError()) {
            Resync(LogicalPosition());
            return err.Push(FXCODELOCATION);
        }
        if (n == 0) break;
        got += std::min(n, m_uBufferSize - got);
    }
    m_bEOF = got == 0;
    if (m_bSeekPending) {
        m_bSeekPending = false;
        if (got <= m_uSeekOffset) {
            m_bEOF = true;
            m_uSeekOffset = got;
        }
        m_uReadPos = m_uSeekOffset;
    } else {
        m_uReadPos = 0;
    }
    m_uFill = got;
    return CYjError::Success();
}

CYjError CBufferedFileReader::Read(void* destination, unsigned int length, unsigned int* count) {
    if (count) *count = 0;
    if (m_bSeekPending) {
        CYjError err = LoadBuffer();
        if (err.IsError()) return err.Push(FXCODELOCATION);
    }
    auto* dst = static_cast<char*>(destination);
    uint32_t done = 0;
    while (done < length) {
        uint32_t const want = length - done;
        if (m_uReadPos < m_uFill) {
            uint32_t n = std::min(m_uFill - m_uReadPos, want);
            std::memcpy(dst + done, m_Buffer.Ptr() + m_uReadPos, n);
            m_uReadPos += n;
            done += n;
            if (count) *count = done;
        } else if (want >= m_uBufferSize) {
            // Whole buffer multiples bypass the buffer; the window moves past them.
            m_ullWindowStart += m_uFill;
            m_uFill = 0;
            m_uReadPos = 0;
            uint32_t direct = want - want % m_uBufferSize;
            uint32_t got = 0;
            CYjError err = m_pFile ? m_pFile->Read(dst + done, direct, &got)
                                   : FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No file interface");
            if (err.IsError()) {
                Resync(LogicalPosition());
                return err.Push(FXCODELOCATION);
            }
            got = std::min(got, direct);
            if (got == 0) break;
            m_ullWindowStart += got;
            done += got;
            if (count) *count = done;
        } else {
            CYjError err = LoadBuffer();
            if (err.IsError()) return err.Push(FXCODELOCATION);
            if (m_bEOF || m_uReadPos >= m_uFill) break;
        }
    }
    return CYjError::Success();
}

uint64_t CBufferedFileReader::LogicalPosition() const {
    return m_ullWindowStart + (m_bSeekPending ? m_uSeekOffset : m_uReadPos);
}

void CBufferedFileReader::Resync(uint64_t position) {
    m_ullWindowStart = position - position % m_uBufferSize;
    m_bSeekPending = true;
    m_uSeekOffset = static_cast<uint32_t>(position - m_ullWindowStart);
    m_uFill = 0;
    m_uReadPos = 0;
    m_bResync = true;
}

CYjError CBufferedFileReader::Seek(unsigned long long offset, int whence, long* previous) {
    uint64_t const before = LogicalPosition();
    uint64_t target;
    switch (whence) {
    case 0: target = offset; break;
    case 1: target = offset + before; break;
    case 2: target = offset + m_ullFileSize; break;
    default: target = 0; break;
    }
    if (!m_bSeekPending && target >= m_ullWindowStart && target < m_ullWindowStart + m_uFill) {
        m_uReadPos = static_cast<uint32_t>(target - m_ullWindowStart);
    } else {
        Resync(target);
        uint64_t pos = 0;
        CYjError err = m_pFile ? m_pFile->Seek(static_cast<int64_t>(m_ullWindowStart), 0, &pos)
                               : FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No file interface");
        // On failure the window stays moved and the next load seeks again.
        if (err.IsError()) return err.Push(FXCODELOCATION);
        m_bResync = false;
    }
    if (previous) *previous = static_cast<long>(before);
    return CYjError::Success();
}

CYjError CBufferedFileReader::Tell(unsigned long long& position) {
    position = LogicalPosition();
    return CYjError::Success();
}
