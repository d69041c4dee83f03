// CIndexFile: construction, Open, Create, Close, the version query and the file lock.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/fs/ScaleOutStorage.h"

using namespace idxfile;

namespace {

// The record lock covers the header unit and beyond, whatever the size of the file.
constexpr off_t kLockLength = 1024;

// Shared by Open's helper steps, so their log lines carry one tag whichever step failed; the line
// number in the message tells them apart.
constexpr char kOpenTag[] = "CIndexFile::Open";

}  // namespace

// With null `params` both interfaces stay empty: IsValid is false, the transfer counters read 0,
// and Begin makes Open and Create fail. `m_RecSize` is the in-memory size of R, so changing a
// record struct changes the record size used here.
template <class R, const char* M>
CIndexFile<R, M>::CIndexFile(EvDebug* log, CFSInitParams* params)
    : m_pszMagic(M), m_pLog(log), m_OwnLog("CIndexFile"), m_RecSize(sizeof(R)) {
    // The fallback points at a member of this object, so the pointer is good only as long as the
    // object stays where it is.
    if (!m_pLog) m_pLog = &m_OwnLog;
    if (params) {
        m_pFp.reset(CFileInterface::GetFileInterfaceInstance(*params));
        m_pFs.reset(CFSInterface::GetFSInterfaceInstance(*params));
    }
}

template <class R, const char* M>
CIndexFile<R, M>::~CIndexFile() {
    // The result is dropped here. A caller that must know whether its last changes reached the
    // file calls Close itself first; this second call then returns at once.
    Close();
    m_pMarloxLock.reset();
    // Close returns early for an object that is not open, so the cache is dropped here for that
    // case too.
    DropCache();
}

template <class R, const char* M>
bool CIndexFile<R, M>::IsValid() const {
    return m_pFp && m_pFp->IsValid();
}

template <class R, const char* M>
uint64_t CIndexFile<R, M>::GetDownloadedMB() const {
    return m_pFp ? m_pFp->GetDownloadedMB() : 0;
}

template <class R, const char* M>
uint64_t CIndexFile<R, M>::GetUploadedMB() const {
    return m_pFp ? m_pFp->GetUploadedMB() : 0;
}

template <class R, const char* M>
void CIndexFile<R, M>::ResetDownloadedMB() {
    if (m_pFp) m_pFp->ResetDownloadedMB();
}

template <class R, const char* M>
void CIndexFile<R, M>::ResetUploadedMB() {
    if (m_pFp) m_pFp->ResetUploadedMB();
}

// Options only switch things on. A false value leaves what an earlier Open or Create on the same
// object, or AcceptHeader, has set.
template <class R, const char* M>
void CIndexFile<R, M>::InitOptions(Options const& options) {
    if (options.ChangeFile) {
        m_bChangeFileMode = true;
        // WriteChangeFile builds the journal from the modified pages it finds in `m_Pages`. A
        // changed page that had left the cache before the flush would be missing from it, so the
        // page limit is lifted.
        m_MaxPages = 0xffffffff;
    }
    if (options.KeyCache) m_bUseKeyCache = true;
    if (options.Aligned) m_Hdr.AlignSize = IDX_ALIGN_SIZE;
}

template <class R, const char* M>
bool CIndexFile<R, M>::IsCloud() const {
    return m_pFs && m_pFs->GetType() == 1;
}

template <class R, const char* M>
bool CIndexFile<R, M>::IsDataServerType1() const {
    return m_pFs && m_pFs->GetType() == 2 && m_pFs->GetInitParams().iSubType == 1;
}

// Compares the text of the magic rather than the record type, as two of the three instantiations
// share the chunk magic.
template <class R, const char* M>
bool CIndexFile<R, M>::IsSFileIndex() const {
    return std::strcmp(m_pszMagic, g_szSFileIndexHdrMagic) == 0;
}

template <class R, const char* M>
void CIndexFile<R, M>::ClearKeyCache() {
    // The flag saves resetting the valid bits when none has been set since the last clear. Code
    // that marks a key as cached must also lower the flag, or the next clear is skipped and old
    // keys survive.
    if (m_bKeyCacheClear) return;
    m_KeyCacheValid.reset();
    m_bKeyCacheClear = true;
}

// ---- Open --------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::Open(std::string const& path, int mode) {
    return Open(path, mode, Options{});
}

// Common start of Open and Create. It expects a closed object, because path, mode, size and
// position are overwritten without a flush. The path is stored before anything can fail, so that
// Abandon can name it in the log. For "a/idx" the journal is "a/idx.change", in the same
// directory.
template <class R, const char* M>
CYjError CIndexFile<R, M>::Begin(std::string const& path, int mode, Options const& options) {
    m_FilePath = path;
    m_ChangeFilePath = path + ".change";
    m_Mode = mode;
    // Must run before the callers save `m_Hdr.AlignSize`, so that an alignment asked for in the
    // options is part of what Abandon restores.
    InitOptions(options);
    m_Size = 0;
    m_Pos = 0;
    // The flag speaks of the file opened before. Left set, it would make each Flush of changes to
    // the new file fail.
    m_bChangeFilePending = false;
    if (!m_pFp || !m_pFs) return NoFileInterface(FXCODELOCATION, path);
    return CYjError::Success();
}

// Undoes a half-done Open or Create and hands the error back with this location pushed on it.
// `locked` tells whether the lock was obtained, so a refused lock is not released. Results of the
// unlock and close are ignored, as the first error is the one the caller needs.
template <class R, const char* M>
CYjError CIndexFile<R, M>::Abandon(char const* what, int line, CYjError err, bool locked, uint32_t align) {
    bool const marlox = CMarloxFS::IsMarloxPath(m_FilePath);
    // A record lock is released through the file's descriptor, so it goes before the close. The
    // Marlox lock does not need the descriptor and is held until the file is closed, so that no
    // other holder gets in while it is still open here.
    if (locked && !marlox) UnlockFile();
    if (IsValid()) m_pFp->Close();
    if (locked && marlox) UnlockFile();
    // Pages of a file that failed to open must not answer for the next file, nor may its
    // header (possibly still big-endian) decide the layout of the next Create.
    DropCache();
    m_Hdr = SIndexFileHeader();
    // Puts back the alignment that held before any header was read; the next Create picks its
    // layout and version from it.
    m_Hdr.AlignSize = align;
    m_Size = 0;
    m_Pos = 0;
    // The changed pages went with the cache, so there is nothing left to flush.
    m_bDirty = false;
    m_pLog->debug(1, "Failed to %s file [%s]. Line [%d], Error [%s]", what, m_FilePath.c_str(), line, Text(err));
    return err.Push(FXCODELOCATION);
}

// The steps build on each other: the lock comes before any read, replay may replace the header,
// AcceptHeader turns it to host order, CountEntries needs its alignment, and ReadLastKey needs the
// count. Each helper stores its failing line in `line` for the log. `m_bOpen` is set last, so
// Close does nothing for an open that failed.
template <class R, const char* M>
CYjError CIndexFile<R, M>::Open(std::string const& path, int mode, Options const& options) {
    bool locked = false;
    int line = 0;
    CYjError err = Begin(path, mode, options);
    uint32_t const alignBefore = m_Hdr.AlignSize;
    // `locked` is captured by reference, so Abandon sees its value at the time of the failure, not
    // the false it starts with.
    auto fail = [&](int at, CYjError e) { return Abandon("open", at, std::move(e), locked, alignBefore); };
    if (err.IsError()) return fail(__LINE__, err);

    bool const cloud = IsCloud();
    err = OpenAndLock(path, mode, cloud, locked, line);
    if (err.IsError()) return fail(line, err);
    err = ReadHeaderAfterReplay(cloud, line);
    if (err.IsError()) return fail(line, err);
    err = AcceptHeader(path, line);
    if (err.IsError()) return fail(line, err);
    err = CountEntries(path, line);
    if (err.IsError()) return fail(line, err);
    err = ReadLastKey(line);
    if (err.IsError()) return fail(line, err);
    // Keys cached from an earlier file must not answer for this one.
    ClearKeyCache();
    m_bOpen = true;
    return CYjError::Success();
}

// Opens the file and takes the lock, in an order that depends on the file system. `locked` turns
// true only once a lock is held, also when the later open fails, so Abandon knows what to release.
template <class R, const char* M>
CYjError CIndexFile<R, M>::OpenAndLock(std::string const& path, int mode, bool cloud, bool& locked, int& line) {
    bool const marlox = CMarloxFS::IsMarloxPath(m_FilePath);
    bool const lockApplies = LockApplies();
    CYjError err;
    // This lock is made from the path and the init parameters and needs no descriptor, so it can
    // be taken before the file is opened.
    if (lockApplies && marlox) {
        err = LockFile();
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Unable Lock index file [%s], error=%s", kOpenTag, __LINE__, path.c_str(), Text(err));
            line = __LINE__;
            return err;
        }
        locked = true;
    }

    // Mode 1 is read-only; any other value opens for writing as well. The metadata flag below is
    // added just for a chunk index read from the cloud.
    int flags = mode == 1 ? CFileInterface::kOpenSetRead : CFileInterface::kOpenSetReadWrite;
    if (!IsSFileIndex() && mode == 1 && cloud) flags |= CFileInterface::kOpenCloudReadMetadata;
    err = m_pFp->Open(path.c_str(), flags, 0400);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot open index file [%s], error=%s", kOpenTag, __LINE__, path.c_str(), Text(err));
        line = __LINE__;
        return err;
    }

    // The other locks work on the open file, so they have to wait until Open has succeeded.
    if (lockApplies && !marlox) {
        err = LockFile();
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Unable Lock index file [%s], error=%s", kOpenTag, __LINE__, path.c_str(), Text(err));
            line = __LINE__;
            return err;
        }
        locked = true;
    }
    return CYjError::Success();
}

// Reads the header, replays a journal if the header calls for it, and reads the header again. A
// failed first read is not returned at once: a flush cut short may have left the header half
// written, and the journal can repair it. `m_Hdr` is still big-endian on return; AcceptHeader
// converts it.
template <class R, const char* M>
CYjError CIndexFile<R, M>::ReadHeaderAfterReplay(bool cloud, int& line) {
    CYjError hdr = ReadHeader();
    // The fields are converted into locals and `m_Hdr` is left alone, because AcceptHeader flips
    // the whole header later and a field converted here would be turned back.
    uint32_t const rawVersion = zqbe::FromBE(m_Hdr.Version);
    uint32_t const rawAlign = zqbe::FromBE(m_Hdr.AlignSize);
    // For example, version 2, or version 4 with alignment 0, leads to a look for the journal,
    // while a readable version 4 header with an alignment does not. Cloud files skip this whatever
    // their header says.
    if (!cloud && (hdr.IsError() || rawVersion <= 3 || (rawVersion == 4 && rawAlign == 0))) {
        bool applied = false;
        CYjError err = CheckAndApplyChangeFile(&applied);
        if (err.IsError()) {
            line = __LINE__;
            return err;
        }
        // With no journal, or a partial one that was deleted, `applied` stays false and the result
        // of the first read stands.
        if (applied) hdr = ReadHeader();
    }
    if (hdr.IsError()) {
        m_pLog->debug(1, "%s:%d Invalid header in the index file. Error [%s]", kOpenTag, __LINE__, Text(hdr));
        line = __LINE__;
        return hdr;
    }
    return CYjError::Success();
}

// Converts the header to host order and rejects what the rest of the class cannot lay out. It must
// run exactly once per header read, since a second flip would undo the first. Versions 1 to 4
// pass; 0 and everything from 5 up fail, with different error codes.
template <class R, const char* M>
CYjError CIndexFile<R, M>::AcceptHeader(std::string const& path, int& line) {
    FlipHeader(m_Hdr);
    m_Version = m_Hdr.Version;
    // Create writes `m_EngineId` into the new header, so an object that has opened a file passes
    // that file's id on to one it creates later.
    m_EngineId = m_Hdr.EngineId;
    if (m_Version == 0) {
        m_pLog->debug(1, "%s:%d Cannot open index file [%s] with version [%d] on linux", kOpenTag, __LINE__,
                      path.c_str(), static_cast<int>(m_Version));
        line = __LINE__;
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Cannot open previous version index file in linux");
    }
    if (m_Version >= 5) {
        m_pLog->debug(1, "%s:%d Incompatible version [%d] detected.", kOpenTag, __LINE__, static_cast<int>(m_Version));
        line = __LINE__;
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kIncompatibleVersion, "Incompatible index file version [%u]",
                                    m_Version);
    }
    // The layout knows two unit sizes only; any other (possible where the header CRC is
    // not checked) would place records nowhere sensible, or divide by zero.
    if (m_Hdr.AlignSize != 0 && m_Hdr.AlignSize != IDX_ALIGN_SIZE) {
        m_pLog->debug(1, "%s:%d Invalid alignment [%u] in index file [%s]", kOpenTag, __LINE__, m_Hdr.AlignSize,
                      path.c_str());
        line = __LINE__;
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Index file alignment [%u] is neither 0 nor %u",
                                    m_Hdr.AlignSize, IDX_ALIGN_SIZE);
    }
    // Such an index is journaled even if the options did not ask for it. The test matches the one
    // in ReadHeaderAfterReplay, so a journal left behind by a crash is looked for at the next
    // open. The page limit is lifted for the same reason as in InitOptions.
    if (IsSFileIndex() && (m_Version < 4 || m_Hdr.AlignSize == 0)) {
        m_bChangeFileMode = true;
        m_MaxPages = 0xffffffff;
    }
    return CYjError::Success();
}

// Settles `m_Size` and `m_Hdr.TotalEntries`. In the aligned layout the count comes from the size
// alone and replaces the header's. In the unaligned layout the size and the header must agree, or
// the open fails.
template <class R, const char* M>
CYjError CIndexFile<R, M>::CountEntries(std::string const& path, int& line) {
    uint64_t fileSize = 0;
    CYjError err = m_pFp->GetSize(&fileSize);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot get the size of the file [%s], error=%s", kOpenTag, __LINE__, path.c_str(),
                      Text(err));
        line = __LINE__;
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Cannot get the index file size");
    }
    // A read-only replay keeps its pages in the cache only; the size they reach counts.
    m_Size = std::max(m_Size, fileSize);

    if (m_Hdr.AlignSize != 0) {
        uint64_t entries = 0;
        EntriesFromSize(m_Size, entries);
        m_Hdr.TotalEntries = entries;
        m_Hdr.DummyEntries = 0;
        return CYjError::Success();
    }
    uint64_t entries = 0;
    err = EntriesFromSize(m_Size, entries);  // logs a size that is not whole records
    if (err.IsError()) {
        line = __LINE__;
        return err;
    }
    // A total of 0 in the header is taken as "not recorded" and filled from the size. With 10
    // records in the file, a header total of 0 becomes 10, 10 passes, and 9 fails as corrupt.
    if (m_Hdr.TotalEntries == 0) m_Hdr.TotalEntries = entries;
    if (entries != m_Hdr.TotalEntries) {
        m_pLog->debug(1, "%s:%d Total number of entries does not match in file [%s]. Expected [%lu], Found [%llu]",
                      kOpenTag, __LINE__, path.c_str(), static_cast<unsigned long>(m_Hdr.TotalEntries),
                      static_cast<unsigned long long>(entries));
        line = __LINE__;
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Index file holds [%llu] records, its header says [%llu]",
                                    static_cast<unsigned long long>(entries),
                                    static_cast<unsigned long long>(m_Hdr.TotalEntries));
    }
    return CYjError::Success();
}

// Loads the key of the last record, so it needs the total that CountEntries has settled. An empty
// index gets key 0. That early return also keeps `TotalEntries - 1` from wrapping around.
template <class R, const char* M>
CYjError CIndexFile<R, M>::ReadLastKey(int& line) {
    m_LastKey = 0;
    if (m_Hdr.TotalEntries == 0) return CYjError::Success();
    R last;
    // Entries count from 0: with 5 entries the last one is at 4.
    int64_t const at = static_cast<int64_t>(m_Hdr.TotalEntries - 1);
    CYjError err = GetEntry(at, last);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot get entry at index [%llu], error=%s", kOpenTag, __LINE__,
                      static_cast<unsigned long long>(at), Text(err));
        line = __LINE__;
        return err;
    }
    m_LastKey = last.Key();
    return CYjError::Success();
}

// ---- Create ------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::Create(std::string const& path) {
    return Create(path, Options{});
}

// Makes an empty index in place of whatever is at the path. The order is open without truncating,
// lock, remove the old journal durably, truncate, write the header. A failure before the
// truncation leaves the old index data as it was; after it, the old contents are gone. The mode is
// always 2, so Close will flush.
template <class R, const char* M>
CYjError CIndexFile<R, M>::Create(std::string const& path, Options const& options) {
    static char const tag[] = "CIndexFile::Create";
    bool locked = false;
    CYjError err = Begin(path, 2, options);
    uint32_t const alignBefore = m_Hdr.AlignSize;
    auto fail = [&](int line, CYjError e) { return Abandon("create", line, std::move(e), locked, alignBefore); };
    if (err.IsError()) return fail(__LINE__, err);

    // Nothing of an existing file may change before the lock is ours: another process may
    // hold it open and go on writing its pages.
    err = m_pFp->Open(path.c_str(), CFileInterface::kOpenSetReadWrite | CFileInterface::kOpenCreate, 0777);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot create index file [%s], error=%s", tag, __LINE__, path.c_str(), Text(err));
        return fail(__LINE__, err);
    }
    // Unlike in OpenAndLock, the lock is taken after the open for every file system; opening with
    // the create flag alone does not change existing contents.
    if (LockApplies()) {
        err = LockFile();
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Unable to Lock index file [%s], error=%s", tag, __LINE__, path.c_str(), Text(err));
            return fail(__LINE__, err);
        }
        locked = true;
    }
    // A journal of the file being replaced would be replayed over the new one when its
    // header fails a later open. It goes before the file is emptied, so that a crash in
    // between leaves the old file whole.
    bool journal = false;
    err = m_pFs->PathExists(m_ChangeFilePath.c_str(), &journal);
    if (!err.IsError() && journal) err = m_pFs->DeleteFile(m_ChangeFilePath.c_str(), 0);
    // The removal must be durable before the file is emptied, or a power loss could bring
    // the journal back beside an emptied file.
    if (!err.IsError() && journal) err = m_pFs->FlushDirectory(CYjPath::GetParent(m_ChangeFilePath).c_str());
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot remove the change file [%s], error=%s", tag, __LINE__,
                      m_ChangeFilePath.c_str(), Text(err));
        return fail(__LINE__, err);
    }
    err = m_pFp->Truncate(0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot create index file [%s], error=%s", tag, __LINE__, path.c_str(), Text(err));
        return fail(__LINE__, err);
    }

    // The layout decides the version: 4 with an alignment, 2 without. Both are within the range
    // AcceptHeader takes.
    m_Version = m_Hdr.AlignSize != 0 ? 4 : 2;
    // Saved across the reset below, which clears the counts and other fields of a file handled
    // earlier but would lose the chosen alignment too.
    uint32_t const align = m_Hdr.AlignSize;
    m_Hdr = SIndexFileHeader();
    // Copies the full field width, so each magic array must be at least that long. The field need
    // not end in a zero byte; GetFileVersion adds one before comparing.
    std::memcpy(m_Hdr.Signature, m_pszMagic, sizeof m_Hdr.Signature);
    m_Hdr.Version = m_Version;
    m_Hdr.AlignSize = align;
    m_Hdr.EngineId = m_EngineId;
    err = WriteHeader();
    if (err.IsError()) return fail(__LINE__, err);

    m_bOpen = true;
    m_LastKey = 0;
    return CYjError::Success();
}

// ---- Close -------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::Close() {
    // Carries on through every step even if one fails, keeping each error, so a failed flush does
    // not leave the file locked or open. The object ends up closed either way and the flush cannot
    // be retried. A complete journal left by a failed flush stays on disk.
    static char const tag[] = "CIndexFile::Close";
    // Makes a repeated Close harmless; the destructor relies on this.
    if (!m_bOpen) return CYjError::Success();

    CYjError flushErr;
    CYjError unlockErr;
    CYjError closeErr;
    bool const valid = IsValid();
    bool const marlox = CMarloxFS::IsMarloxPath(m_FilePath);
    bool const lockApplies = LockApplies();

    if (valid) {
        if (m_Mode == 2) {
            // Comes first, as it needs both the open file and the lock: pages written after the
            // unlock could mix with those of another process.
            flushErr = Flush();
            if (flushErr.IsError())
                m_pLog->debug(1, "%s:%d Unable to flush the file. error [%s]", tag, __LINE__, Text(flushErr));
        }
        // UnlockFile works through the open file here, so this has to precede the close.
        if (lockApplies && !marlox) {
            unlockErr = UnlockFile();
            if (unlockErr.IsError())
                m_pLog->debug(1, "%s:%d Unable to unlock the file. error [%s]", tag, __LINE__, Text(unlockErr));
        }
        closeErr = m_pFp->Close();
    } else {
        // The file is gone from under us: nothing can be flushed or closed, and the record
        // lock went with the descriptor. Unwritten changes are lost, which is a failure.
        zqassert("m_pFp->IsValid () == true", "MediaFileSystem/SingleInstancerIndexFile", "Close", __LINE__);
        // Without unwritten changes, or in read-only mode, nothing is lost and no flush error is
        // reported.
        if (m_Mode == 2 && m_bDirty)
            flushErr = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse,
                                               "Index file [%s] is not open; its unflushed changes are lost",
                                               m_FilePath.c_str());
    }
    // Done after the close, and also when the file was no longer valid, since this lock is held by
    // its own object and does not go away with the descriptor.
    if (lockApplies && (marlox || m_pMarloxLock)) {
        CYjError e = UnlockFile();
        if (e.IsError()) {
            m_pLog->debug(1, "%s:%d Unable to unlock the file. error [%s]", tag, __LINE__, Text(e));
            if (!unlockErr.IsError()) unlockErr = e;
        }
    }
    if (closeErr.IsError())
        m_pLog->debug(1, "%s:%d Unable to close the index file, error=%s", tag, __LINE__, Text(closeErr));

    // Pages that could not be flushed are discarded as well; kept, they would be taken for pages
    // of the next file.
    DropCache();
    m_bOpen = false;
    m_Size = 0;
    m_Pos = 0;
    m_bDirty = false;

    // The order sets which error wins: lost data matters more than a failed unlock or close. If
    // the flush and the close both fail, the caller gets the flush error and the close error is
    // found in the log only.
    for (CYjError* e : {&flushErr, &unlockErr, &closeErr})
        if (e->IsError()) return e->Push(FXCODELOCATION);
    return CYjError::Success();
}

// ---- Version query -------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetFileVersion(CFileInterface* file, char const* signature, int& version) {
    // Works on the given file alone and uses no state of an index object, hence the log of its
    // own. `version` is written only on success, and it is not checked against the supported
    // range: a 0 or a 5, which Open refuses, is returned as it is.
    static char const tag[] = "CIndexFile::GetFileVersion";
    static EvDebug log("CIndexFile");
    if (!file) return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoMediaObject, "No file interface");
    SIndexFileHeader hdr;
    uint32_t got = 0;
    // Reads from the file's current position, so the caller must have it at the start of the
    // header.
    CYjError err = file->Read(&hdr, kHeaderSize, &got);
    if (err.IsError()) {
        log.debug(1, "%s:%d Cannot read the data file index header, error=%s", tag, __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    if (got < kHeaderSize) {
        log.debug(1, "%s:%d Did not read enough data for the index entry, Read [%u], Expected [%u]", tag, __LINE__,
                  got, kHeaderSize);
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse,
                                       "Did not read enough data for the index entry, Read [%u], Expected [%u]", got,
                                       kHeaderSize);
    }
    // The checksum is computed over the bytes as stored, so the header must not be flipped before
    // this. A stored value of 0 counts as "no checksum" and skips the test.
    uint32_t const stored = zqbe::FromBE(hdr.Crc);
    uint32_t const computed = Crc32(&hdr, kHeaderCrcBytes);
    if (stored != 0 && stored != computed) {
        log.debug(1, "%s:%d CRC failure while reading header. Expected [%08x], Got [%08x]", tag, __LINE__, computed,
                  stored);
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "CRC failure");
    }
    // The extra zeroed byte ends the string even when the signature fills its whole field. A null
    // `signature` is compared as an empty string.
    char sig[sizeof hdr.Signature + 1] = {};
    std::memcpy(sig, hdr.Signature, sizeof hdr.Signature);
    if (std::strcmp(sig, signature ? signature : "") != 0) {
        log.debug(1, "%s:%d Invalid data index file. Got signature [%s]", tag, __LINE__, sig);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Invalid index file signature [%s]", sig);
    }
    version = static_cast<int>(zqbe::FromBE(hdr.Version));
    return CYjError::Success();
}

// ---- File lock ---------------------------------------------------------------------
//
// Record locks are open-file-description locks: they belong to this object's descriptor,
// so a second object on the same file conflicts with them, and closing any other
// descriptor of the file (a probe, another object) leaves them in place.

template <class R, const char* M>
CYjError CIndexFile<R, M>::LockFile() {
    // Picks one of three ways to lock: the Marlox lock, the data server's own, or a record lock on
    // the descriptor. For the last two, mode 1 asks for a shared lock, so that readers can coexist
    // while a writer keeps everyone else out. TryLock is not told the mode.
    static char const tag[] = "LockFile";
    bool const shared = m_Mode == 1;
    if (CMarloxFS::IsMarloxPath(m_FilePath)) {
        m_pMarloxLock = std::make_unique<CMarloxLock>(m_pFp->GetInitParams(), m_FilePath, m_pLog);
        int const rc = m_pMarloxLock->TryLock();
        if (rc == 0) return CYjError::Success();
        // A refused lock holds nothing; keeping its object would only invite an unlock.
        m_pMarloxLock.reset();
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrLockRefused, "Unable to aquire the Lock to File [%s]. iRet [%d]",
                                       m_FilePath.c_str(), rc);
    }
    if (auto* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) return ds->Lock(shared);

    int const fd = m_pFp->GetFileDescriptor();
    // Without a descriptor there is nothing to put a record lock on; the separate code tells this
    // from a refused lock.
    if (fd == -1) return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyWin32, kErrNoDescriptor, "");
    struct flock fl {};
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Covers bytes 0 to 1023. UnlockFile must name the same range, or part of the lock would stay
    // behind. The range may reach past the end of the file, so a new, empty file can be locked
    // too.
    fl.l_start = 0;
    fl.l_len = kLockLength;
    fl.l_pid = 0;  // open-file-description locks carry no process id
    // This command does not wait: a conflicting lock makes it fail at once.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return CYjError::Success();

    // Saved first, because the query below and the logging may overwrite `errno`.
    int const e = errno;
    // The query needs a zero process id as well. If the other holder has let go in the meantime,
    // the field stays 0 and the log shows 0.
    fl.l_pid = 0;
    ::fcntl(fd, F_OFD_GETLK, &fl);
    // The holder of an open-file-description lock is not named by the system (-1).
    int const holder = static_cast<int>(fl.l_pid);
    m_pLog->debug(1, "%s:%d Unable to Lock the index file:[%s][%d], errorno=%d Error:%s LockedPid=%d", tag, __LINE__,
                  m_FilePath.c_str(), fd, e, std::strerror(e), holder);
    // Every failure of the lock call gets this code, not just a conflict; the errno in the text
    // tells them apart.
    return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrLockRefused,
                                   "Unable to aquire the Lock to File [%s] ErrorNo:%d LockedPID:%d",
                                   m_FilePath.c_str(), e, holder);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::UnlockFile() {
    // Releases what LockFile took. The Marlox case is chosen by the lock object held, not by the
    // path, and dropping that object afterwards keeps it from being unlocked twice.
    static char const tag[] = "UnlockFile";
    if (m_pMarloxLock) {
        m_pMarloxLock->Unlock();
        m_pMarloxLock.reset();
        return CYjError::Success();
    }
    if (auto* ds = dynamic_cast<CDataServerFile*>(m_pFp.get())) return ds->Unlock();

    int const fd = m_pFp->GetFileDescriptor();
    if (fd == -1) return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyWin32, kErrNoDescriptor, "");
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kLockLength;
    fl.l_pid = 0;
    // Releasing a range that is not locked also succeeds, so success does not prove that a lock
    // was held.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return CYjError::Success();
    int const e = errno;
    m_pLog->debug(1, "%s:%d Unable to Unlock the index file:[%s][%d], errorno=%d Error:%s ", tag, __LINE__,
                  m_FilePath.c_str(), fd, e, std::strerror(e));
    return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Unable to UnLock File [%s][%d] ErrorNo:%d ",
                                   m_FilePath.c_str(), fd, e);
}

// The member bodies live in source files, not in a header, so each record type needs its
// instantiation here. The journal source lists the same three; a new type has to be added to both
// or it will not link.
template class CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;
