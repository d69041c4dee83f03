// The read side of the tape file systems: restore positioning by file marks, block reads,
// chunk location by trailer.
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"

template <class D>
int TapeFsOps<D>::OpenFile(MediaFSArchiveFileId_t const*) {
    return -1;
}

template <class D>
long TapeFsOps<D>::ReadBlock(char* buffer, long length) {
    D& s = self();
    if (s.m_bFileClosed) {
        s.SetMessage(1, "Read occuring on file which is already closed or end of file marker detected");
        return -1;
    }
    unsigned long got = 0;
    s.m_nTapeResult = s.m_pDrive->read(reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned long>(length), got);
    if (s.m_nTapeResult == 0) return static_cast<long>(got);

    int64_t const code = DriveError();
    s.Log(1, "Encountered the error %s while reading from the tape ", s.m_sDriveError.c_str());
    s.m_sErrorString = s.m_sDriveError;
    s.MediaFSSetLastError(code);
    if (s.m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        s.Log(1, "Resetting the cache filemarker values in the database ");
        ForgetCachedFileMark();
    }
    if (code == MMErr::kFileMark) {
        s.m_bFileClosed = true;
        s.SetMessage(2, "Encountered filemarker when reading for volid %d and filemark = %lld ", s.m_nVolId,
                     s.m_nFileNumber);
        ++s.m_nFileNumber;
        return static_cast<long>(got);
    }
    AccountSoftErrors(code, tapefs::Site::Reading);
    s.DisplayError(static_cast<unsigned long>(code), 0, "ReadFile from media failed");
    s.SetMessage(1, "Read %lu bytes instead of %ld bytes at filemarker=%lld path=%s - Tape VolId=%d ", got, length,
                 s.m_nFileNumber, s.m_szPath, s.m_nVolId);
    return -1;
}

template <class D>
void TapeFsOps<D>::RewindAfterFailedUpdate() {}

int nt_fs_tapeTapeCat::LocateChunk(long long) { return 1; }

TAPEFS_INSTANTIATE(int, OpenFile, MediaFSArchiveFileId_t const*);
TAPEFS_INSTANTIATE(long, ReadBlock, char*, long);
TAPEFS_INSTANTIATE(void, RewindAfterFailedUpdate);
