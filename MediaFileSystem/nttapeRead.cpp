// The read side of the tape file systems: restore positioning by file marks, block reads,
// chunk location by trailer.
#include <memory>
#include <new>

#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "platform/server/ZQMediaManager.h"

// Without a drive object nothing may be sent; the caller sees 40012.
#define TAPEFS_NEED_DRIVE(s, where, failure)                 \
    do {                                                     \
        if (!(s).m_pDrive) {                                 \
            (s).Log(1, "%s: no tape drive object", where);   \
            (s).m_sErrorString = "No tape drive object";     \
            (s).MediaFSSetLastError(MMErr::kNoMediaObject);  \
            return failure;                                  \
        }                                                    \
    } while (0)

// Opens data tape file n for a restore and returns 0 with the head at its start, or -1.
// m_nFileNumber works as the count of file marks behind the head, so data tape file n begins after
// n - 1 marks. A negative count means the position is unknown and sends the open through
// PrepareForRestore first; otherwise the head moves from where it already stands.
template <class D>
int TapeFsOps<D>::OpenFile(MediaFSArchiveFileId_t const* id) {
    D& s = self();
    if (!id) return -1;
    TAPEFS_NEED_DRIVE(s, "OpenSpecific", -1);
    long long const n = id->m_nFileNumber;
    if (s.m_nFileNumber < 0 && PrepareForRestore(id) != 0) return -1;

    // Read after PrepareForRestore, which replaces a negative count. Taken earlier, -1 with n = 5
    // would give a distance of 5 marks where 4 are needed from the start of the tape.
    long long const cur = s.m_nFileNumber;
    MoveToDataFileMark(n, cur);
    if (s.m_nTapeResult == 0) {
        s.m_bFileClosed = false;
        s.Log(2, "Ready to read from tape volId=%d", s.m_nVolId);
        // Remembered so that a later PrepareForRestore can check this position and does not have
        // to load the tape from the start. A disaster recovery reader keeps it in memory but
        // leaves the volume record alone.
        s.m_nReadCachedFileMark = n;
        if (s.m_nMediaOpType != DM_USER_APPLN_DR_READER && s.m_pVolInfo) {
            int64_t unused = 0;
            if (s.m_pVolInfo->setFileMarker(n, 2, unused) != 0)
                s.Log(1, "%s %d Failed to set the cached filemarker to [%lld] of type restore ", __FILE__, __LINE__, n);
        }
        return 0;
    }

    // DriveError turns the failed drive call into a code and also fills m_sDriveError, so it has
    // to run before the text is logged or copied.
    int64_t const code = DriveError();
    s.MediaFSSetLastError(code);
    s.Log(1, "Encountered the error %s while seeking to a filemark on the tape ", s.m_sDriveError.c_str());
    s.m_sErrorString = s.m_sDriveError;
    s.DisplayError(static_cast<unsigned long>(code), 0, "Failed to set the tape position");
    s.SetMessage(1, "Could not position to the fileMarker=%lld on the Tape VolId=%d", n - 1 - cur, s.m_nVolId);
    AccountSoftErrors(code, tapefs::Site::Positioning);
    ForgetCachedFileMark();
    // Set a second time because the reporting and accounting calls in between may leave another
    // last error; the caller should see the drive's own code.
    s.MediaFSSetLastError(code);
    return -1;
}

// The first open of a restore: the tape loaded, or a cached read position checked.
template <class D>
int TapeFsOps<D>::PrepareForRestore(MediaFSArchiveFileId_t const* id) {
    D& s = self();
    s.m_bFileClosed = false;
    // Zero means no mark lies behind the head. It replaces the negative count, so the distance
    // computed by MoveToDataFileMark starts from the beginning of the tape.
    s.m_nFileNumber = 0;
    // A cached mark below 1 means no read position is remembered, so there is nothing to check and
    // the tape is prepared from scratch.
    if (s.m_nReadCachedFileMark < 1) {
        if (s.OpenAndPrepareNtTapeFileSystem() != 0) {
            s.SetMessage(1, "Could not load the Tape VolId=%d", s.m_nVolId);
            ForgetCachedFileMark();
            return -1;
        }
        return 0;
    }
    // The key has to be in the drive before the position check, since an encrypted trailer could
    // not be read without it.
    if constexpr (D::kDirect) LoadTrailerKey(id);
    // A cached restore position is never trusted.
    if (s.VerifyPositionOnTapeForRestore() != 0) {
        s.Log(1, D::kDirect ? "Failed to validate the read cached filemarker location for restore Will "
                              "continue by rewinding the tape completely "
                            : "Could not validate the read cached filemarker location for restore Will "
                              "continue by rewinding the tape completely ");
        if (s.OpenAndPrepareNtTapeFileSystem() != 0) {
            s.SetMessage(1, "Could not initialize the volume VolId=%d for restore", s.m_nVolId);
            ForgetCachedFileMark();
            return -1;
        }
        // The cached mark was refuted, so it is dropped together with any count the check left
        // behind; the open then measures from the start of the tape.
        s.m_nReadCachedFileMark = -1;
        s.m_nFileNumber = 0;
    }
    return 0;
}

// Prepares the drive to read an encrypted chunk map trailer and records in the validation flag how
// far that got. The flag first takes the key state of the id, so the early return leaves that
// state in force. A failed key load does not fail the open: it turns the flag to
// kTrailerKeyMissing.
template <class D>
void TapeFsOps<D>::LoadTrailerKey(MediaFSArchiveFileId_t const* id) {
    D& s = self();
    s.setFlagForTrailerValidation(id->m_nHardwareKeyState);
    bool const encryptedTrailers = s.m_pReserveMount && s.m_pReserveMount->doesVolumeHaveHardwareEncryptedTrailers();
    // Three conditions are needed together: the volume's trailers are encrypted, the id says its
    // key is loaded, and the key has a length. Without any one of them the drive's encryption
    // setting is left untouched.
    if (!encryptedTrailers || id->m_nHardwareKeyState != tapefs::kTrailerKeyLoaded || id->m_HardwareKey.getSize() == 0)
        return;
    s.Log(2, "Going to decrypt the chunk map trailer.");
    ZqcBucket key = id->m_HardwareKey;
    if (s.enableHardwareEncryption(key.getSize(), key.getData()) == 0) {
        char const* text = "Failed to set hardware encryption Key on hardware device while validating  "
                           "Encrypted chunk map trailer.";
        s.DisplayError(static_cast<unsigned long>(MMErr::kHwEncryptionEnable), 0, text);
        s.Log(1, "%s", text);
        s.setFlagForTrailerValidation(tapefs::kTrailerKeyMissing);
    } else {
        s.setFlagForTrailerValidation(tapefs::kTrailerKeyLoaded);
    }
}

// To the start of data tape file n from file cur; the drive's answer in m_nTapeResult.
template <class D>
void TapeFsOps<D>::MoveToDataFileMark(long long n, long long cur) {
    D& s = self();
    // Data tape file 1 starts at the beginning of the tape with no mark before it, so a rewind
    // reaches it from any position, and cur is not needed.
    if (n < 2) {
        s.m_nTapeResult = s.m_pDrive->rewind();
        if (s.m_nTapeResult != 0) {
            s.SetMessage(1, "Error rewinding tape volid = %d", s.m_nVolId);
            int64_t const code = DriveError();
            s.Log(1, "Encountered the error %s while rewinding the tape", s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.DisplayError(static_cast<unsigned long>(code), 0, "Failed to rewind the tape");
            if constexpr (D::kDirect) s.MediaFSSetLastError(code);
        }
    } else if (cur + 1 < n) {
        // With cur = 2 and n = 5 the distance is 5 - 1 - 2 = 2 marks: four marks then lie behind
        // the head, which is where file 5 begins. The branch condition keeps the result at 1 or
        // more, so the unsigned cast cannot wrap.
        unsigned long const ahead = static_cast<unsigned long>(n - 1 - cur);
        s.Log(2, D::kDirect ? "Forwarding by fileMarker=%lu on the Tape volId=%d"
                            : "Forwarding to fileMarker=%lu on the Tape volId=%d",
              ahead, s.m_nVolId);
        s.m_nTapeResult = s.m_pDrive->forwardFileMark(ahead);
        if (s.m_nTapeResult != 0)
            s.SetMessage(1, "Error seeking the filemarker = %lu on tape volid = %d", ahead, s.m_nVolId);
    } else {
        // The data tape file is the current one or lies behind: back onto the mark before
        // it, then over that mark.
        unsigned long const back = static_cast<unsigned long>(cur + 2 - n);
        // With cur = 7 and n = 5 the head goes back over 4 marks (7, 6, 5 and 4) and then forward
        // over mark 4. With cur = 4 and n = 5 it goes back over 1 mark and forward again, which
        // returns to the start of the current file even if part of it was read.
        s.Log(2, "Moving back by %lu on the Tape volId=%d", back, s.m_nVolId);
        s.m_nTapeResult = s.m_pDrive->backwardFileMark(back);
        if (s.m_nTapeResult != 0) {
            s.SetMessage(1, "Error moving back to filemarker = %lu on tape volid = %d", back, s.m_nVolId);
        } else {
            // Spacing backwards leaves the head on the near side of the mark, at the end of the
            // previous tape file; one mark forward puts it at the first block of file n.
            s.m_nTapeResult = s.m_pDrive->forwardFileMark(1);
            if (s.m_nTapeResult != 0) s.SetMessage(1, "Error seeking the filemarker [1] on tape volid = %d", s.m_nVolId);
        }
    }
}

// Reads one block and returns the bytes the drive delivered. A file mark is not a failure: the
// count read so far is returned, usually less than length, and the file counts as closed. Other
// drive errors return -1. Once closed, further reads are refused until an open clears
// m_bFileClosed, so a caller cannot run on into the next tape file.
template <class D>
long TapeFsOps<D>::ReadBlock(char* buffer, long length) {
    D& s = self();
    if (s.m_bFileClosed) {
        s.SetMessage(1, "Read occuring on file which is already closed or end of file marker detected");
        return -1;
    }
    TAPEFS_NEED_DRIVE(s, "ReadFromMedia", -1);
    unsigned long got = 0;
    s.m_nTapeResult = s.m_pDrive->read(reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned long>(length), got);
    if (s.m_nTapeResult == 0) return static_cast<long>(got);

    int64_t const code = DriveError();
    s.Log(1, "Encountered the error %s while reading from the tape ", s.m_sDriveError.c_str());
    s.m_sErrorString = s.m_sDriveError;
    s.MediaFSSetLastError(code);
    // This runs for a file mark as well as for real errors, because in both cases the head no
    // longer stands where the cached mark says. A disaster recovery reader leaves the stored
    // values alone.
    if (s.m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        s.Log(1, "Resetting the cache filemarker values in the database ");
        ForgetCachedFileMark();
    }
    if (code == MMErr::kFileMark) {
        // The drive has already passed the mark when it reports it, so the file is closed here and
        // the count of marks behind the head goes up by one below.
        s.m_bFileClosed = true;
        s.SetMessage(2, "Encountered filemarker when reading for volid %d and filemark = %lld ", s.m_nVolId,
                     s.m_nFileNumber);
        // An unknown position stays unknown: the next open must establish it.
        if (s.m_nFileNumber >= 0) ++s.m_nFileNumber;
        return static_cast<long>(got);
    }
    AccountSoftErrors(code, tapefs::Site::Reading);
    s.DisplayError(static_cast<unsigned long>(code), 0, "ReadFile from media failed");
    s.SetMessage(1, "Read %lu bytes instead of %ld bytes at filemarker=%lld path=%s - Tape VolId=%d ", got, length,
                 s.m_nFileNumber, s.m_szPath, s.m_nVolId);
    return -1;
}

// Brings the tape to a known place after the file mark count could not be stored. A successful
// rewind gives count 0; a failed one gives -1, which makes the next OpenFile or CreateFile
// establish the position again.
template <class D>
void TapeFsOps<D>::RewindAfterFailedUpdate() {
    D& s = self();
    s.Log(1, "Updation of filemarker to database has failed.. rewinding the tape");
    TAPEFS_NEED_DRIVE(s, "ResetFileMarkerOnMedia", );
    s.m_nTapeResult = s.m_pDrive->rewind();
    if (s.m_nTapeResult == 0) {
        s.m_nFileNumber = 0;
        return;
    }
    s.m_nFileNumber = -1;
    s.SetMessage(1, "Error rewinding tape volid = %d", s.m_nVolId);
    // The returned code is not needed here; the call is made for the error text it leaves in
    // m_sDriveError for the next line.
    DriveError();
    s.Log(1, "Encountered the error %s while rewinding the tape(char *)", s.m_sDriveError.c_str());
}

// Scans forward from the current position for the trailer that carries chunkId, then spaces back
// to the start of that chunk's data tape file. Returns 0 when the head stands there and 1
// otherwise. It reads through the drive object directly, so it does its own handling of file marks
// and does not depend on m_bFileClosed or the count kept by ReadBlock.
int nt_fs_tapeTapeCat::LocateChunk(long long chunkId) {
    constexpr int kLocated = 0;
    constexpr int kNotLocated = 1;
    long long const remembered = m_nFileNumber;
    long long const blockSize = m_nVolBlockSize;
    // The trailer's text is cut short near the end of the block; a smaller block holds none.
    constexpr long long kSmallestBlock = 8;
    std::unique_ptr<char[]> block(blockSize >= kSmallestBlock
                                      ? new (std::nothrow) char[static_cast<size_t>(blockSize)]
                                      : nullptr);
    if (!block || !m_pDrive) {
        SetMessage(1, "Could not allocate buffer while locating and verifying chunk on tape media path=%s - Tape VolId=%d ",
                   m_szPath, m_nVolId);
        return kNotLocated;
    }

    // Starts at 1 and grows with each mark crossed, so a value above 1 at the end means that the
    // remembered count no longer fits the head.
    int marks = 1;
    bool found = false;
    for (;;) {
        m_bFileClosed = false;
        Log(2, "Setting the block size for the volume %d to [%lld] ", m_nVolId, blockSize);
        m_pDrive->SetBlockSize(static_cast<unsigned long>(blockSize));
        unsigned long got = 0;
        m_nTapeResult = m_pDrive->read(reinterpret_cast<unsigned char*>(block.get()),
                                       static_cast<unsigned long>(blockSize), got);
        if (m_nTapeResult != 0) {
            int64_t const code = DriveError();
            Log(1, "Encountered the error %s while reading from the tape ", m_sDriveError.c_str());
            if (code == MMErr::kFileMark) {
                Log(1, "File Marker Detected. Error %s while reading data", m_sDriveError.c_str());
                // A mark only separates tape files here, so the scan goes on into the next one.
                ++marks;
                continue;
            }
            if (code == 0 && got == 0) {
                Log(1, "Continue locating chunk as we got empty buffer after FM");
                continue;
            }
            break;
        }
        block[blockSize - 5] = ' ';
        block[blockSize - 3] = '\n';
        ChunkMapTrailerInfo info;
        // The first block that does not parse as a trailer ends the scan without a match; a
        // trailer of another chunk lets it continue.
        if (GetMediaInfoFromChunkMapTrailer(block.get(), static_cast<size_t>(blockSize), info) != 0) {
            Log(1, "Could not get Media info from CMT locating and verifying chunk. ");
            break;
        }
        if (info.m_chunkId == chunkId) {
            found = true;
            break;
        }
    }

    // Stays at not located until both spacing steps have succeeded, since a match in the trailer
    // is of no use if the head cannot reach the data.
    int result = kNotLocated;
    if (found) {
        Log(1, "Found Chunk ID match inside CMT and position validate. Will rewind back to chunk header ");
        // The head stands in the trailer tape file: its data tape file starts right after
        // the second mark back, however many marks the scan crossed.
        constexpr unsigned long kBackToDataFile = 2;
        Log(1, "Trying to rewind back by %lu filemarks from the current position", kBackToDataFile);
        // If the trailer is tape file 8, the head goes back over marks 7 and 6, and the forward
        // step then crosses mark 6 again to stand at the first block of data tape file 7.
        m_nTapeResult = m_pDrive->backwardFileMark(kBackToDataFile);
        if (m_nTapeResult != 0) {
            DriveError();
            Log(1, "Encountered the error %s while rewind back", m_sDriveError.c_str());
            Log(1, " Could not locate the chunk upon file marker mismatch ");
        } else {
            Log(1, "trying to seek by one filemark to locate chunk");
            m_nTapeResult = m_pDrive->forwardFileMark(1);
            if (m_nTapeResult != 0) {
                DriveError();
                Log(1, "Encountered the error %s while forward by 1 filemark", m_sDriveError.c_str());
                Log(1, " Could not locate the chunk as could not forward by file mark");
            } else {
                result = kLocated;
            }
        }
    } else {
        // Leaves the file closed after a failed scan, so that ReadBlock refuses to read from
        // wherever the scan stopped.
        m_bFileClosed = true;
    }
    // The count of tape files is lost once the scan crossed a mark or the tape was spaced:
    // the next open establishes the position again.
    m_nFileNumber = (found || marks > 1) ? -1 : remembered;
    return result;
}

// The member bodies live in this .cpp, so those called from other translation units need an
// explicit instantiation; a changed signature has to be changed here too.
TAPEFS_INSTANTIATE(int, OpenFile, MediaFSArchiveFileId_t const*);
TAPEFS_INSTANTIATE(long, ReadBlock, char*, long);
TAPEFS_INSTANTIATE(void, RewindAfterFailedUpdate);
