// The chunk close: write out, close and take back everything the chunk holds, drop an
// SFile and an SFile index that never received an entry, account cloud transfers and make
// the chunk read-only on WORM storage.
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerFSImpersonation.h"
#include "common/BufferedFileReader.h"
#include "platform/base/ZqAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/ZQMediaManager.h"

// Keeps the first error as the one the caller sees: an error that arrives when failed is already
// set is not converted, so the consequences of a failure do not hide its cause. The close itself
// goes on either way.
void SingleInstancer_FS::RecordCloseError(CYjError const& error, bool& failed) {
    if (!failed) ConvertAndSetLastMMError(error);
    failed = true;
}

// The steps report through failed, captured by reference, so one error does not stop the rest of
// the close. A non-zero code from the impersonated call is returned first; only when that is 0
// does failed turn into -1.
int SingleInstancer_FS::CloseSpecific(long) {
    Log(1, "CloseSpecific has been called");
    m_ullBytesToWrite = 0;
    bool failed = false;
    int const r = Impersonated("CloseSpecific", [&] { return CloseUnderImpersonation(failed); });
    if (r != 0) return r;
    return failed ? -1 : 0;
}

// The order of the steps matters. CloseDataFile reads the entry count of the SFile index, so it
// must run before CloseSFileIndex, and the removal of an empty chunk comes after every file is
// closed. The return value carries only the result of marking the chunk read-only; other errors
// travel in failed.
int SingleInstancer_FS::CloseUnderImpersonation(bool& failed) {
    char const* const tag = "CloseSpecific";
    // A failed write-out does not end the close: the files are still closed and the flush requests
    // still taken back, but failed now rules out removing the chunk.
    int const cacheResult = WriteCacheBuffersToFile(kModeData | kModeMetaData, true);
    if (cacheResult != 0) {
        Log(1, "%s: [ERROR] Cannot Flush cache buffer (%d)", tag, cacheResult);
        failed = true;
    }
    // A file whose write-out failed holds bytes the chunk does not describe; after a failed
    // flush nothing written so far is known to be durable.
    if (m_bDataFileFailed || m_bMetaDataFileFailed || RefuseCheckpointAfterFlushFailure(tag) != 0) failed = true;
    if (m_bPerfLogEnabled) {
        m_swWrite.Reset();
        m_swWrite.Start();
    }

    // Read here because the index is closed before the removal decision needs the answer. A
    // non-zero SFile number counts as stored data even if the current index has no entries.
    bool const storedBlock = m_iSFileNumber != 0 || (m_fdSFileIdx.IsOpen() && m_fdSFileIdx.EntryCount() != 0);
    CloseMetaDataFiles(tag, failed);
    TakeBackFlushRequests(tag);
    CloseDataFile(tag, failed);
    // With both request lists drained and the data file closed, the cache is expected to hold its
    // full number of file interfaces again. A difference means one was lost or returned twice.
    if (m_lstDataFileCache.size() != m_MaxDelayedSfileFlushQSize) {
        zqassert("m_lstDataFileCache.size() == m_MaxDelayedSfileFlushQSize", __FILE__, __func__, __LINE__);
    }
    CloseSFileIndex(tag, failed);
    if (m_pFdNonSIFile && m_pFdNonSIFile->IsValid()) {
        CYjError const error = m_pFdNonSIFile->Close();
        if (error.IsError()) {
            Log(1, "%s: Cannot close the non si data file [%s], error=%s", tag, m_strNonSIFile.c_str(),
                error.AsString().c_str());
            RecordCloseError(error, failed);
        }
    }
    // A new chunk closed with nothing behind its header block (the backup of an empty
    // folder) gets no chunk map, so nothing would ever name it: it goes, as a plain
    // volume's chunk file does.
    bool const headerOnly = m_ullMetaDataFileOffset == static_cast<unsigned long long>(m_nVolBlockSize);
    // RemoveChunkWithoutData stands last, so files are deleted only once all other conditions
    // hold. With a block size of 65536, a metadata offset of 65536 is the header alone, while
    // 131072 means something follows it and the chunk stays. A removal that returns false does not
    // fail the close.
    bool const removed = m_bWriteMode && m_bNewDedupChunk && m_nChunkSizeInDB == 0 && headerOnly && !storedBlock &&
                         !failed && RemoveChunkWithoutData(tag);
    m_bNewDedupChunk = false;
    // The names this chunk created must outlive a power cut before anyone commits them.
    if (m_bWriteMode && SyncChunkFolders() != 0) failed = true;

    if (IsCloudStore() && m_pVolInfo && m_nMediaOpType != DM_USER_APPLN_DR_READER) AccountCloudTransfers();

    int result = 0;
    // A removed chunk has no folder left to mark. The metadata file name is cleared when marking
    // succeeded or was not needed; if marking fails, the name stays and the code goes back to the
    // caller ahead of -1.
    if (m_bWriteMode && m_bChunksReadOnly && !removed) {
        if (!m_strChunkDir.empty() && !IsCloudStore()) {
            int const worm = markMagneticPathReadOnly(m_strChunkDir.c_str());
            if (worm != 0) result = worm;
        }
        if (result == 0) m_strMetaDataFile.clear();
    }
    if (m_bPerfLogEnabled) {
        m_swWrite.Stop();
        // Zero bytes are passed so that the time spent closing counts in the write speed without
        // adding data to it.
        m_SFileWriteSpeed.UpdateTimeDeltaAndBytes(m_swWrite.Time(), 0);
    }
    m_bSFileIdxFailed = false;
    return result;
}

void SingleInstancer_FS::CloseMetaDataFiles(char const* tag, bool& failed) {
    if (m_pFdMetaDataFile && m_pFdMetaDataFile->IsValid()) {
        FinalizeChunkForBackup(m_pFdMetaDataFile, false, m_ullMetaDataFileOffset);
        // A trailer gets no checkpoint of its own: what is closed after writing is made
        // durable here, before the caller commits anything that names it.
        CYjError error = m_bWriteMode && !m_bMetaDataFileFailed ? m_pFdMetaDataFile->Flush() : CYjError::Success();
        // Close runs even after a failed flush, so the file is not left open. If both fail, the
        // flush error is kept, as it came first.
        CYjError const close = m_pFdMetaDataFile->Close();
        if (!error.IsError()) error = close;
        if (error.IsError()) {
            Log(1, "%s: Cannot close the metadata file, error=%s", tag, error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            failed = true;
        }
    }
    CYjError error = m_fdChunkMDIdx.Close();
    if (error.IsError()) {
        Log(1, "%s: Cannot close the metadata index file, error=%s", tag, error.AsString().c_str());
        RecordCloseError(error, failed);
    }
    error = m_fdChunkMDIdx90.Close();
    if (error.IsError()) {
        Log(1, "%s: Cannot close the metadata index file, error=%s", tag, error.AsString().c_str());
        RecordCloseError(error, failed);
    }
    m_MDIdxState = -1;
    if (m_pMetaDataReader && m_pMetaDataReader->IsValid()) {
        error = m_pMetaDataReader->Close();
        if (error.IsError()) {
            Log(1, "%s: Cannot close the metadata file, error=%s", tag, error.AsString().c_str());
            RecordCloseError(error, failed);
        }
    }
}

// Returns true only when both metadata files and the folder are gone. The first failed delete ends
// the work, so the folder is not touched while one of those files could remain.
bool SingleInstancer_FS::RemoveChunkWithoutData(char const* tag) {
    if (m_strChunkDir.empty() || !m_pFSInterface) return false;
    // Anything beyond the metadata and its index keeps the chunk as it is.
    for (std::string const& other : {m_strSFileIdxFile, m_strNonSIFile}) {
        // Starts as true, and a failed check counts as a file that exists, so doubt keeps the
        // chunk. CloseSFileIndex has already tried to delete an empty index; if that failed, the
        // file is found here and the chunk stays.
        bool exists = true;
        if (m_pFSInterface->PathExists(other.c_str(), &exists).IsError() || exists) return false;
    }
    for (std::string const& file : {m_strMetaDataIdxFile, m_strMetaDataFile}) {
        CYjError const error = RealMagneticFS::DeleteFile(m_pFSInterface, file.c_str(), nullptr);
        if (error.IsError()) {
            Log(1, "%s: Failed to remove the file [%s] of a chunk without data. Error [%s]", tag, file.c_str(),
                error.AsString().c_str());
            return false;
        }
    }
    CYjError const error = RealMagneticFS::DeleteDirectory(m_pFSInterface, m_strChunkDir.c_str(), nullptr);
    if (error.IsError()) {
        Log(1, "%s: Failed to remove the folder [%s] of a chunk without data. Error [%s]", tag, m_strChunkDir.c_str(),
            error.AsString().c_str());
        return false;
    }
    Log(1, "SingleInstancer_FS Removed [%s]: the chunk holds no data", m_strChunkDir.c_str());
    // The folder no longer exists, so its own sync is dropped. The entry that vanished was in the
    // volume folder, which SyncChunkFolders, called next by the close, must now make durable.
    m_bChunkDirDirty = false;
    m_bVolumeDirDirty = true;
    return true;
}

void SingleInstancer_FS::TakeBackFlushRequests(char const* tag) {
    Log(1, "%s: Delayed Flush Queue Size [%d], Busy Queue [%d], Avg Flush Wait [%f] Sec(s), Samples [%d]", tag,
        static_cast<int>(m_DelayedFlushReqsQ.size()), static_cast<int>(m_BusyFlushReqsQ.size()),
        m_FlushWaitTime.Average(), static_cast<int>(m_FlushWaitTime.Samples()));
    // Each request leaves its list before anything is done with it, and its interface goes
    // back to the cache before its file is closed, so that an exception loses neither.
    auto takeBack = [this](SFlushReq* request) {
        // Read before FreeFlushReq, since the request must not be used after it. With bKeepOpen
        // set, the file is neither closed nor returned to the cache here.
        CFileInterface* file = request->bKeepOpen ? nullptr : request->pFile;
        FreeFlushReq(request);
        if (!file) return;
        m_lstDataFileCache.push_back(file);
        try {
            // An exception is caught per file, so one bad close does not leave the remaining
            // requests in their lists.
            file->Close();
        } catch (ZqException const& e) {
            Log(1, "%s: Caught exception: %s", "CloseSpecific", e.getMessage());
        }
    };
    while (!m_BusyFlushReqsQ.empty()) {
        SFlushReq* request = m_BusyFlushReqsQ.front();
        m_BusyFlushReqsQ.pop_front();
        // The request is withdrawn from the flusher before takeBack frees it and closes its file;
        // the other order would let the flusher work on a freed request.
        if (!IsCloudStore() && m_pFileFlusher) m_pFileFlusher->Cancel(request);
        takeBack(request);
    }
    while (!m_DelayedFlushReqsQ.empty()) {
        SFlushReq* request = m_DelayedFlushReqsQ.front();
        m_DelayedFlushReqsQ.pop_front();
        takeBack(request);
    }
}

void SingleInstancer_FS::CloseDataFile(char const* tag, bool& failed) {
    if (!m_pFdDataFile || !m_pFdDataFile->IsValid()) return;
    FinalizeChunkForBackup(m_pFdDataFile, true, m_ullDataFileOffset);
    // Valid only while the index is still open. Without m_bZQSIDevice this is false whatever the
    // count, so such a data file is never deleted here.
    bool const empty = m_bWriteMode && m_bZQSIDevice && m_fdSFileIdx.EntryCount() == 0;
    // A run's data file still open when the chunk closes is made durable here, before the
    // caller commits the chunk; an SFile has had its checkpoint.
    if (m_bWriteMode && !m_bZQSIDevice && !m_bDataFileFailed) {
        CYjError const flushed = m_pFdDataFile->Flush();
        if (flushed.IsError()) {
            Log(1, "%s: Cannot flush the data file [%s], error=%s", tag, m_strDataFile.c_str(),
                flushed.AsString().c_str());
            RecordCloseError(flushed, failed);
        }
    }
    CYjError error = m_pFdDataFile->Close();
    if (error.IsError()) {
        Log(1, "%s: Cannot close the data file, error=%s", tag, error.AsString().c_str());
        RecordCloseError(error, failed);
    }
    if (!m_bWriteMode || !empty) return;
    Log(1, "%s: Going to delete file [%s] as there are no entries in the data index file", tag, m_strDataFile.c_str());
    // On a cloud store the step ends after the log line, and no file is deleted.
    if (IsCloudStore()) return;
    error = RealMagneticFS::DeleteFile(m_pFSInterface, m_strDataFile.c_str(), nullptr);
    if (error.IsError()) {
        Log(1, "%s: Cannot delete the data file [%s], error=%s", tag, m_strDataFile.c_str(), error.AsString().c_str());
        // An empty SFile left behind fails the close, which also keeps RemoveChunkWithoutData from
        // running.
        failed = true;
    }
}

void SingleInstancer_FS::CloseSFileIndex(char const* tag, bool& failed) {
    if (!m_fdSFileIdx.IsOpen()) return;
    // The count is taken before Close and decides afterwards whether the index file is deleted.
    bool const empty = m_bWriteMode && m_fdSFileIdx.EntryCount() == 0;
    try {
        // A throw here skips the index Close and lands in the catch below, which sets the last
        // error and fails the close.
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        CYjError const error = m_fdSFileIdx.Close();
        if (error.IsError()) {
            Log(1, "%s: Cannot close the data index file [%s], error=%s", tag, m_strSFileIdxFile.c_str(),
                error.AsString().c_str());
            RecordCloseError(error, failed);
        }
    } catch (ZqException const& e) {
        Log(1, "Failed to impersonate as user [%s\\%s]. Error [%s]", m_LoggedOnUser.Domain().c_str(),
            m_LoggedOnUser.UserName().c_str(), e.getMessage());
        failed = true;
        MediaFSSetLastError(MMErr::kImpersonation);
    }
    if (!empty) return;
    Log(1, "%s: Going to delete file [%s] as there are no entries in the data index file", tag,
        m_strSFileIdxFile.c_str());
    CYjError const error = RealMagneticFS::DeleteFile(m_pFSInterface, m_strSFileIdxFile.c_str(), nullptr);
    // Unlike a failed delete of the SFile, this is only logged and does not fail the close.
    if (error.IsError())
        Log(1, "%s: Cannot delete the data file [%s], error=%s", tag, m_strSFileIdxFile.c_str(),
            error.AsString().c_str());
}

// Adds the megabytes moved since the last reset to the volume's total: uploads in write mode,
// downloads otherwise. File pointers may be null and are skipped. Uploads of 3 and 1 from two
// files and 2 from the indexes give one increment of 6.
void SingleInstancer_FS::AccountCloudTransfers() {
    CFileInterface* readerFile = m_pMetaDataReader ? m_pMetaDataReader->GetFileInterface() : nullptr;
    CFileInterface* files[] = {m_pFdDataFile, m_pFdNonSIFile, m_pFdMetaDataFile, readerFile};
    uint64_t mb = 0;
    for (auto* f : files) {
        if (f) mb += m_bWriteMode ? f->GetUploadedMB() : f->GetDownloadedMB();
    }
    mb += m_bWriteMode ? m_fdSFileIdx.GetUploadedMB() + m_fdChunkMDIdx.GetUploadedMB()
                       : m_fdSFileIdx.GetDownloadedMB() + m_fdChunkMDIdx.GetDownloadedMB();
    if (mb == 0) return;
    int const added = m_bWriteMode ? m_pVolInfo->incrUploadDataForVolume(m_nVolId, static_cast<int64_t>(mb))
                                   : m_pVolInfo->incrDownloadDataForVolume(m_nVolId, static_cast<int64_t>(mb));
    // Returning before the resets leaves the amount in the counters, so a later call can still
    // account it.
    if (added != 0) {
        Log(1,
            m_bWriteMode ? "Failed to add [%d] MBs to total Uploaded Bytes for the volume."
                         : "Failed to add [%d] MBs to total Downloaded Bytes for the volume.",
            static_cast<int>(mb));
        return;
    }
    if (!m_bWriteMode) Log(1, "Added [%d] MBs to total Downloaded Bytes for the volume.", static_cast<int>(mb));
    // Reset only after the volume has taken the sum; otherwise the next close would add the same
    // megabytes again. Only the direction just accounted is cleared.
    for (auto* f : files) {
        if (!f) continue;
        if (m_bWriteMode) {
            f->ResetUploadedMB();
        } else {
            f->ResetDownloadedMB();
        }
    }
    if (m_bWriteMode) {
        m_fdSFileIdx.ResetUploadedMB();
        m_fdChunkMDIdx.ResetUploadedMB();
    } else {
        m_fdSFileIdx.ResetDownloadedMB();
        m_fdChunkMDIdx.ResetDownloadedMB();
    }
}
