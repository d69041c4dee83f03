// CIndexFile: Flush and the change-file journal "<index path>.change".
//
// Journal, all integers big-endian: u32 CRC-32 of every later byte, u32 version (2),
// u32 record count, then per dirty page in ascending order u64 page number, u32 size and
// that many bytes. The CRC is written last, after a placeholder, and the journal is synced
// before the index file is touched; so a journal whose CRC fails never reached the index.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqTime.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"

using namespace idxfile;

namespace {

constexpr int kJournalOpenAttempts = 5;
constexpr uint64_t kJournalRetryMs = 1000;
constexpr uint32_t kJournalVersion = 2;
constexpr uint32_t kV1BlockSize = 4096;
constexpr uint32_t kCrcReadChunk = 4096;

// Writes whole buffers into the journal and keeps its running CRC.
class JournalWriter {
public:
    explicit JournalWriter(CFileInterface& file) : m_File(file) {}

    CYjError Put(void const* data, uint32_t length, bool counted = true) {
        uint32_t written = 0;
        CYjError err = m_File.Write(data, length, &written);
        if (err.IsError()) return err;
        if (written != length)
            return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Short write to the change file, [%u] of [%u]",
                                           written, length);
        if (counted) m_Crc.UpdateCRC32(data, length);
        return CYjError::Success();
    }
    template <class T>
    CYjError PutBE(T v) {
        char be[sizeof v];
        zqbe::Store(be, v);
        return Put(be, sizeof be);
    }
    uint32_t Crc() const { return m_Crc.GetCRC32(); }

private:
    CFileInterface& m_File;
    CYjCRC32 m_Crc;
};

// Reads exactly `length` bytes; a journal whose CRC held cannot end early unless its
// writer described it wrongly, so a short read marks it damaged.
CYjError ReadExactly(CFileInterface& file, void* data, uint32_t length) {
    uint32_t got = 0;
    CYjError err = file.Read(data, length, &got);
    if (err.IsError()) return err;
    if (got != length)
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Change file ends early: read [%u] of [%u] bytes", got, length);
    return CYjError::Success();
}

template <class T>
CYjError ReadBE(CFileInterface& file, T& v) {
    char be[sizeof v];
    CYjError err = ReadExactly(file, be, sizeof be);
    if (!err.IsError()) v = zqbe::Load<T>(be);
    return err;
}

// A journal that never became whole: its CRC or its body is missing or does not match.
CYjError PartialJournal(std::string const& path, char const* why) {
    return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kPartialJournal, "Change file [%s] is partial: %s", path.c_str(),
                                why);
}

// A whole journal whose records describe what no flush writes.
CYjError DamagedJournal(std::string const& path, char const* why) {
    return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Change file [%s] is damaged: %s", path.c_str(),
                                why);
}

}  // namespace

// ---- Flush -------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::Flush() {
    static char const tag[] = "Flush";
    ZqCriticalSectionLock guard(m_pcs);
    if (!m_bDirty) return CYjError::Success();

    if (m_bChangeFilePending) {
        // A complete journal of an earlier flush may be partly in the index file already;
        // a new journal would truncate it, and a crash while writing that one would leave
        // a mix of both. The next open applies the pending journal.
        m_pLog->debug(1, "%s:%d Change file [%s] of an earlier flush is still pending.", tag, __LINE__,
                      m_ChangeFilePath.c_str());
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse,
                                       "Change file [%s] of an earlier flush is pending; reopen the index",
                                       m_ChangeFilePath.c_str());
    }

    CStopWatch watch(nullptr);
    watch.Start();
    CYjError err = WriteHeader();
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Unable to write header, error=%s", tag, __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    if (m_bChangeFileMode) {
        if (WriteChangeFile() != 0) {
            m_pLog->debug(1, "%s:%d Failed to generate change file.", tag, __LINE__);
            return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "WriteChangeFile failed.");
        }
        m_bChangeFilePending = true;
    }
    err = ApplyChanges();
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Failed to apply changes.", tag, __LINE__);
        return err.Push(FXCODELOCATION);
    }
    if (m_bChangeFileMode) {
        err = m_pFs->DeleteFile(m_ChangeFilePath.c_str(), 0);
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Failed to delete file [%s]. Error [%s]", tag, __LINE__, m_ChangeFilePath.c_str(),
                          Text(err));
            return err.Push(FXCODELOCATION);
        }
        m_bChangeFilePending = false;
    }
    watch.Stop();
    m_pLog->debug(3, "Flush time [%f Sec], Change [%d], Aligned [%d]", watch.Time(), m_bChangeFileMode ? 1 : 0,
                  m_Hdr.AlignSize != 0 ? 1 : 0);
    m_bDirty = false;
    return CYjError::Success();
}

// ---- Writing the journal ---------------------------------------------------------------

template <class R, const char* M>
int CIndexFile<R, M>::WriteChangeFile() {
    static char const tag[] = "WriteChangeFile";
    uint32_t count = 0;
    for (auto const& [n, page] : m_Pages)
        if (page->Modified == 1) ++count;
    if (count == 0) return 0;

    std::unique_ptr<CFileInterface> journal(
        m_pFs ? CFileInterface::GetFileInterfaceInstance(m_pFs->GetInitParams()) : nullptr);
    int line = 0;
    CYjError err;
    auto fail = [&]() {
        m_pLog->debug(1, "%s:%d Failed to write to the change file [%s]. Line [%d], errno [%d], Error [%s]", tag,
                      __LINE__, m_ChangeFilePath.c_str(), line, errno, Text(err));
        if (journal) journal->Close();
        return -1;
    };
    if (!journal) {
        line = __LINE__;
        err = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoMediaObject, "No file interface for the change file");
        return fail();
    }

    // Some network file systems refuse an open with EINVAL for a while after the file
    // was deleted.
    for (int attempt = 1;; ++attempt) {
        err = journal->Open(m_ChangeFilePath.c_str(), CFileInterface::kOpenSetCreateReadWrite, 0777);
        if (!err.IsError()) break;
        if (!FXErrorUtil::IsErrNo(err, EINVAL) || attempt == kJournalOpenAttempts) {
            line = __LINE__;
            return fail();
        }
        ZqTime::SleepMs(kJournalRetryMs);
    }

    JournalWriter out(*journal);
    uint32_t const placeholder = 0;
    if ((err = out.Put(&placeholder, sizeof placeholder, false)).IsError() ||
        (err = out.PutBE(kJournalVersion)).IsError() || (err = out.PutBE(count)).IsError()) {
        line = __LINE__;
        return fail();
    }
    for (auto const& [n, page] : m_Pages) {
        if (page->Modified != 1) continue;
        if ((err = out.PutBE(page->PageNo)).IsError() || (err = out.PutBE(page->Size)).IsError() ||
            (err = out.Put(page->Data, page->Size)).IsError()) {
            line = __LINE__;
            return fail();
        }
    }
    uint64_t pos = 0;
    if ((err = journal->Seek(0, 0, &pos)).IsError()) {
        line = __LINE__;
        return fail();
    }
    char crc[4];
    zqbe::Store(crc, out.Crc());
    if ((err = out.Put(crc, sizeof crc, false)).IsError()) {
        line = __LINE__;
        return fail();
    }
    if ((err = journal->Flush()).IsError()) {
        line = __LINE__;
        return fail();
    }
    // Until its name is durable too, a power loss would take the journal away from an
    // index that is about to be overwritten.
    if ((err = m_pFs->FlushDirectory(CYjPath::GetParent(m_ChangeFilePath).c_str())).IsError()) {
        line = __LINE__;
        return fail();
    }
    journal->Close();
    return 0;
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ApplyChanges() {
    static char const tag[] = "ApplyChanges";
    bool wrote = false;
    for (auto const& [n, page] : m_Pages) {
        if (page->Modified != 1) continue;
        CYjError err = WritePage(page.get());
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d: Failed to write to page %lu. Error [%s]", tag, __LINE__,
                          static_cast<unsigned long>(page->PageNo), Text(err));
            return err.Push(FXCODELOCATION);
        }
        wrote = true;
    }
    if (wrote) {
        CYjError err = m_pFp->Flush();
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Failed to flush file. Error [%s]", tag, __LINE__, Text(err));
            return err.Push(FXCODELOCATION);
        }
    }
    return CYjError::Success();
}

// ---- Replaying a journal at open -----------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::CheckAndApplyChangeFile(bool* applied) {
    static char const tag[] = "ChkApplyChngFil";
    *applied = false;
    int line = 0;
    auto fail = [&](CYjError err) {
        m_pLog->debug(1, "%s:%d Failed to check and apply the change file [%s]. Line [%d], Err [%s]", tag, __LINE__,
                      m_ChangeFilePath.c_str(), line, Text(err));
        return err.Push(FXCODELOCATION);
    };

    bool exists = false;
    CYjError err = m_pFs->PathExists(m_ChangeFilePath.c_str(), &exists);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot check if change file [%s] is accessible. Error [%s]", tag, __LINE__,
                      m_ChangeFilePath.c_str(), Text(err));
        line = __LINE__;
        return fail(err);
    }
    if (!exists) return CYjError::Success();

    m_pLog->debug(1, "%s:%d Change file [%s] found. Going to try and replay the file", tag, __LINE__,
                  m_ChangeFilePath.c_str());
    err = ReadChangeFile();
    if (err.IsError()) {
        if (!FXErrorUtil::IsMM(err, MMErr::kPartialJournal)) {
            m_pLog->debug(1, "%s:%d Unable to read the change file. Skipping it.", tag, __LINE__);
            line = __LINE__;
            return fail(err);
        }
        m_pLog->debug(1, "%s:%d Found partially written change file. Deleting it.", tag, __LINE__);
    } else {
        *applied = true;
        if (m_Mode != 2) return CYjError::Success();  // read-only: replayed into the cache only
        err = ApplyChanges();
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Failed to apply the change file. Error [%s]", tag, __LINE__, Text(err));
            line = __LINE__;
            return fail(err);
        }
        m_pLog->debug(1, "%s:%d Applied changes in the change file.", tag, __LINE__);
    }
    err = m_pFs->DeleteFile(m_ChangeFilePath.c_str(), 0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Failed to delete the change file [%s]. Error [%s]", tag, __LINE__,
                      m_ChangeFilePath.c_str(), Text(err));
        line = __LINE__;
        return fail(err);
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReadChangeFile() {
    static char const tag[] = "ReadChangeFile";
    std::unique_ptr<CFileInterface> journal(
        m_pFs ? CFileInterface::GetFileInterfaceInstance(m_pFs->GetInitParams()) : nullptr);
    int line = 0;
    uint64_t body = 0;
    CYjError err;
    if (!journal) {
        line = __LINE__;
        err = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoMediaObject, "No file interface for the change file");
    } else if ((err = journal->Open(m_ChangeFilePath.c_str(), CFileInterface::kOpenSetRead, 0400)).IsError()) {
        line = __LINE__;
    } else if (!(err = CheckChangeFile(*journal, body, line)).IsError()) {
        err = ReplayChangeFile(*journal, body, line);
    }
    if (err.IsError()) {
        DropCache();
        m_pLog->debug(1, "%s:%d Failed to read the change file [%s]. Line [%d], error [%d], Err [%s]", tag, __LINE__,
                      m_ChangeFilePath.c_str(), line, errno, Text(err));
        if (journal) journal->Close();
        return err.Push(FXCODELOCATION);
    }
    journal->Close();
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::CheckChangeFile(CFileInterface& journal, uint64_t& body, int& line) {
    char storedCrc[4];
    uint32_t got = 0;
    CYjError err = journal.Read(storedCrc, sizeof storedCrc, &got);
    if (err.IsError()) {
        line = __LINE__;
        return err;
    }
    if (got < sizeof storedCrc) {
        line = __LINE__;
        return PartialJournal(m_ChangeFilePath, "no CRC");
    }
    CYjCRC32 crc;
    body = 0;
    std::vector<char> chunk(kCrcReadChunk);
    for (;;) {
        if ((err = journal.Read(chunk.data(), kCrcReadChunk, &got)).IsError()) {
            line = __LINE__;
            return err;
        }
        if (got == 0) break;
        crc.UpdateCRC32(chunk.data(), got);
        body += got;
    }
    if (body == 0) {
        line = __LINE__;
        return PartialJournal(m_ChangeFilePath, "nothing after the CRC");
    }
    if (crc.GetCRC32() != zqbe::Load<uint32_t>(storedCrc)) {
        line = __LINE__;
        return PartialJournal(m_ChangeFilePath, "CRC mismatch");
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReplayChangeFile(CFileInterface& journal, uint64_t body, int& line) {
    static char const tag[] = "ReadChangeFile";
    uint64_t pos = 0;
    uint32_t version = 0;
    uint32_t count = 0;
    CYjError err;
    if ((err = journal.Seek(4, 0, &pos)).IsError() || (err = ReadBE(journal, version)).IsError() ||
        (err = ReadBE(journal, count)).IsError()) {
        line = __LINE__;
        return err;
    }
    if (version != 1 && version != 2) {
        m_pLog->debug(1, "%s:%d: Can't handle change file of version [%d].", tag, __LINE__, static_cast<int>(version));
        line = __LINE__;
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kIncompatibleVersion, "Change file version [%u]", version);
    }

    // A flush journals the pages from the old end of the file on, so no page it names can
    // start beyond the index and the journal's bytes together (and one page of slack). A
    // page further out comes from a damaged journal and would only cost memory: each
    // distinct page is held in the cache until the journal is applied.
    uint64_t indexSize = 0;
    if ((err = m_pFp->GetSize(&indexSize)).IsError()) {
        line = __LINE__;
        return err;
    }
    uint64_t const lastPage = (indexSize + body) / IDX_PAGE_SIZE + 1;

    uint64_t highestPage = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Page* page = nullptr;
        err = version == 2 ? ReplayPageRecord(journal, i, count, lastPage, highestPage, page, line)
                           : ReplayBlockRecord(journal, lastPage, page, line);
        if (err.IsError()) return err;
        m_Size = std::max<uint64_t>(m_Size, page->PageNo * IDX_PAGE_SIZE + page->Size);
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReplayPageRecord(CFileInterface& journal, uint32_t i, uint32_t count, uint64_t lastPage,
                                            uint64_t& highestPage, Page*& page, int& line) {
    uint64_t pageNo = 0;
    uint32_t size = 0;
    CYjError err;
    if ((err = ReadBE(journal, pageNo)).IsError() || (err = ReadBE(journal, size)).IsError()) {
        line = __LINE__;
        return err;
    }
    // Only a damaged journal describes more than a page; it is kept, not taken for a
    // partial one, and the open fails.
    if (size > IDX_PAGE_SIZE) {
        line = __LINE__;
        return DamagedJournal(m_ChangeFilePath, "record larger than a page");
    }
    if (pageNo > lastPage) {
        line = __LINE__;
        return DamagedJournal(m_ChangeFilePath, "page beyond the index and the journal");
    }
    // A flush journals its pages in ascending order and only the file's last page is
    // short; a short page anywhere else would leave stale bytes inside the index.
    if (size < IDX_PAGE_SIZE && (i + 1 < count || (i > 0 && pageNo <= highestPage))) {
        line = __LINE__;
        return DamagedJournal(m_ChangeFilePath, "short page before the last");
    }
    highestPage = i == 0 ? pageNo : std::max(highestPage, pageNo);
    // The replayed page takes the place of a cached one of the same number.
    std::unique_ptr<Page>& slot = m_Pages[pageNo];
    if (slot) RemoveLru(slot.get());
    else slot = std::make_unique<Page>();
    page = slot.get();
    page->PageNo = pageNo;
    page->Size = size;
    page->Modified = 1;
    InsertLru(page);
    if ((err = ReadExactly(journal, page->Data, size)).IsError()) {
        line = __LINE__;
        return err;
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReplayBlockRecord(CFileInterface& journal, uint64_t lastPage, Page*& page, int& line) {
    static char const tag[] = "ReadChangeFile";
    uint32_t block = 0;
    uint32_t size = 0;
    CYjError err;
    if ((err = ReadBE(journal, block)).IsError() || (err = ReadBE(journal, size)).IsError()) {
        line = __LINE__;
        return err;
    }
    uint32_t const at = block * kV1BlockSize;  // wraps at 2^32, as the format says
    uint64_t const pageNo = at / IDX_PAGE_SIZE;
    uint32_t const off = at % IDX_PAGE_SIZE;
    if (size > IDX_PAGE_SIZE - off) {
        line = __LINE__;
        return DamagedJournal(m_ChangeFilePath, "record runs past its page");
    }
    if (pageNo > lastPage) {
        line = __LINE__;
        return DamagedJournal(m_ChangeFilePath, "page beyond the index and the journal");
    }
    if (auto it = m_Pages.find(pageNo); it != m_Pages.end()) {
        page = it->second.get();
    } else {
        auto fresh = std::make_unique<Page>();
        fresh->PageNo = pageNo;
        if ((err = ReadPage(fresh.get())).IsError()) {
            m_pLog->debug(1, "%s:%d ReadPage failed.", tag, __LINE__);
            line = __LINE__;
            return err;
        }
        page = fresh.get();
        InsertLru(page);
        m_Pages[pageNo] = std::move(fresh);
    }
    // Bytes between the page's end and the record are a hole in the file: zeros.
    if (page->Size < off) std::memset(page->Data + page->Size, 0, off - page->Size);
    if ((err = ReadExactly(journal, page->Data + off, size)).IsError()) {
        line = __LINE__;
        return err;
    }
    page->Modified = 1;
    page->Size = std::max(page->Size, off + size);
    return CYjError::Success();
}

template class CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;
