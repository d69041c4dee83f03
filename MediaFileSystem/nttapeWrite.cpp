// The write side of the tape file systems and the layout of a chunk on tape: a data tape
// file, a file mark, a chunk-map-trailer tape file, a file mark.
#include <algorithm>

#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"
#include "common/DmErrorCodes.h"
#include "platform/server/ZQMediaManager.h"

namespace {
// Bit of the drive details' option word: look for WORM media before positioning.
constexpr uint32_t kDetectWorm = 8;
}  // namespace

// Asks the drive for its position and logs it through okLine, which must hold one %d. For the
// kDirect type the position must also never fall below the last one seen: after 120, a reading of
// 118 fails, while 120 or more passes and becomes the new lower limit. CreateFile and CloseFile
// call this when m_bVerifyTapePosition is set.
template <class D>
int TapeFsOps<D>::CheckTapePosition(char const* okLine) {
    D& s = self();
    int position = -1;
    s.m_nTapeResult = s.m_pDrive->ReadTapePosition(position);
    if (s.m_nTapeResult != 0) {
        int64_t const code = DriveError();
        s.Log(1, "Encountered the error %s while Reading Tape Position", s.m_sDriveError.c_str());
        s.MediaFSSetLastError(code);
        s.DisplayError(static_cast<unsigned long>(code), 0, "Failed to get Tape Position");
        return -1;
    }
    if constexpr (D::kDirect) {
        // The value -1 means that no position has been recorded yet, so the first reading is
        // accepted as it is.
        if (s.m_nLastTapePosition != -1 && position < s.m_nLastTapePosition) {
            s.Log(1, "Encountered the error %s while Reading Tape Position", s.m_sDriveError.c_str());
            s.MediaFSSetLastError(MMErr::kTapePositionBackwards);
            s.DisplayError(static_cast<unsigned long>(MMErr::kTapePositionBackwards), 0, "Failed to get Tape Position");
            return -1;
        }
        s.m_nLastTapePosition = position;
    }
    s.Log(2, okLine, position);
    return 0;
}

// Makes the tape ready for writing the next tape file. A count of -1 marks the first file of a
// mount and runs the whole sequence of count, preparation and positioning. For later files the
// head already stands behind the mark written by CloseFile, so no tape movement is made.
template <class D>
int TapeFsOps<D>::CreateFile(MediaFSArchiveFileId_t const* id) {
    D& s = self();
    s.m_bFileClosed = false;
    if (s.m_nFileNumber == -1) {
        if (FindLastFileMark() != 0) return -1;
        bool const compression = s.GetHardwareComp();
        // Comes before the tape is prepared because PositionValid compares m_nFileNumber with the
        // cached write mark and uses the trailer flag and key that are set here.
        TakeNextFileNumber(id, compression);
        if (s.OpenAndPrepareNtTapeFileSystem() != 0) {
            s.Log(1, "Could not open and prepare the Tape volId=%d", s.m_nVolId);
            return -1;
        }
        // Compression is set before positioning and again after it, so the setting in force at the
        // first write is the one wanted even if the positioning disturbed it. A failure is
        // reported but does not stop the backup.
        SetDriveCompression(compression, true);
        int const positioned = PositionAtWriteFileMark(WormDetectionWanted());
        // Passed on unchanged, since it may be kVolumeFull and not just -1; the caller can then
        // continue on another volume.
        if (positioned != 0) return positioned;
        SetDriveCompression(compression, false);
    }
    if constexpr (D::kDirect) {
        if (s.m_bVerifyTapePosition && CheckTapePosition("The Tape Position obtained before creating chunk= %d ") != 0)
            return -1;
    }
    s.m_bFileClosed = false;
    s.Log(2, "Ready to write to the filemarker=%lld on the Tape volId=%d", s.m_nFileNumber, s.m_nVolId);
    return 0;
}

// Finds how many tape files the volume holds, which is also the number of marks to cross before
// writing. The reserved mount is asked first, and the volume record steps in when that gives a
// negative number.
template <class D>
int TapeFsOps<D>::FindLastFileMark() {
    D& s = self();
    if constexpr (D::kDirect) s.m_bSpanning = false;
    if (s.m_pVolInfo) s.m_pVolInfo->setVolumeId(s.m_nVolId);
    if (s.CheckForDataBeingOverWritten() == -1) {
        s.Log(1, "Check for Data Being Over Written failed ");
        return -1;
    }
    s.m_nNumFiles = s.m_pReserveMount ? s.m_pReserveMount->getNumFilesOnVolume() : -1;
    if (s.m_nNumFiles < 0 && s.m_pVolInfo) {
        s.m_pVolInfo->setVolumeId(s.m_nVolId);
        s.m_nNumFiles = s.m_pVolInfo->getNumFiles();
    }
    // Zero is refused along with negative values: without a known count, a write could land on
    // existing chunks. The device handle is closed because the tape will not be used.
    if (s.m_nNumFiles < 1) {
        s.m_sErrorString = "Failed to determine the last write position on the media to continue the backup";
        s.Log(1, "Failed to get the filemark number from the volume table of the volume = %d ", s.m_nVolId);
        s.MediaFSSetLastError(DmErr::kFileNumberAfterCreate);
        s.closeDeviceHandle();
        return -1;
    }
    return 0;
}

// Turns the volume's count into the write position. With 6 tape files on the volume m_nFileNumber
// becomes 6, the marks to space over, and m_nNumFiles becomes 7 to include the file about to be
// written. The kDirect type also records the trailer key state for PositionValid.
template <class D>
void TapeFsOps<D>::TakeNextFileNumber(MediaFSArchiveFileId_t const* id, bool compression) {
    D& s = self();
    if constexpr (D::kDirect) {
        s.Log(1, "Starting FM = %lld. Hardware compression [%d]", s.m_nNumFiles, compression ? 1 : 0);
    } else {
        (void)compression;
        s.Log(1, "Starting FM (Re-got) = %lld", s.m_nNumFiles);
    }
    s.m_nFileNumber = s.m_nNumFiles;
    s.m_nNumFiles += 1;
    if constexpr (D::kDirect) {
        // A null id counts as needing no key. The key is taken from id below under
        // kTrailerKeyLoaded alone, a state that comes from an id that exists.
        int const state = id ? id->m_nHardwareKeyState : tapefs::kTrailerNoKey;
        s.setFlagForTrailerValidation(state);
        if (s.getFlagForTrailerValidation() == tapefs::kTrailerKeyLoaded) s.setHardwareEncryptionKey(id->m_HardwareKey);
    } else {
        (void)id;
    }
}

// Switches drive compression on or off and reports a failure without returning it, because the
// data can be written either way. The first flag marks the call made before positioning: it
// selects the log text and whether m_sErrorString is filled.
template <class D>
void TapeFsOps<D>::SetDriveCompression(bool compression, bool first) {
    D& s = self();
    s.m_nTapeResult = s.m_pDrive->setCompression(compression);
    if (s.m_nTapeResult == 0) return;
    int64_t const code = DriveError();
    if (first) {
        s.Log(1, "Encounted the error %d (%s) while setting compression on the drive", s.m_nTapeResult,
              s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
    } else {
        s.Log(1, "Encountered the error %s while setting the compression on the drive ", s.m_sDriveError.c_str());
    }
    if (compression) {
        s.SetMessage(1, "Error in setting tape drive compression for the tape drive path=%s - Tape VolId=%d ",
                     s.m_szPath, s.m_nVolId);
    } else {
        s.SetMessage(1, "Error in resetting tape drive compression for the tape drive path=%s - Tape VolId=%d ",
                     s.m_szPath, s.m_nVolId);
    }
    s.MediaFSSetLastError(code);
    s.DisplayError(static_cast<unsigned long>(code), 0,
                   "Failed to set Tape Drive Compression. This will not affect the backup");
}

// Detection is on by default. The kDirect type needs drive details with the option bit 8 set: an
// option word of 12 (8 + 4) turns it on, 4 leaves it off, and missing details count as off.
template <class D>
bool TapeFsOps<D>::WormDetectionWanted() {
    bool detectWorm = true;
    if constexpr (D::kDirect) {
        D& s = self();
        detectWorm = s.m_pDriveDetails && (s.m_pDriveDetails->m_nOptions & kDetectWorm) != 0;
        if (!detectWorm) s.Log(1, "Skipping WORM MEDIA Detection as per user selection for this Cargohost...");
    }
    return detectWorm;
}

// On WORM media the drive may hold more file marks at the end of data than the
// volume's count says: writing starts there, and Close counts the difference.
template <class D>
void TapeFsOps<D>::ForwardToEndOfWorm(bool detectWorm, bool& worm) {
    D& s = self();
    int wormType = 0;
    // With detection off the drive is not asked at all, and worm becomes false, which sends the
    // caller to the ordinary rewind and count.
    worm = detectWorm && s.m_pDrive->isMediaWorm(wormType);
    if (!worm) return;
    if (s.m_pVolInfo) s.m_pVolInfo->setMediaWorm(wormType);
    int last = 0;
    s.m_nTapeResult = s.m_pDrive->ForwardToEODForWorm(static_cast<int32_t>(s.m_nFileNumber), last);
    // On an error m_nTapeResult keeps the drive's answer for the caller to judge. When the drive's
    // count equals the volume's, there is nothing to correct.
    if (s.m_nTapeResult != 0 || last == s.m_nFileNumber) return;
    // With a count of 6 and the end of data at mark 8 the increment is 8 - 6 + 1 = 3: the two
    // extra marks plus one for the file about to be written.
    if (last - s.m_nFileNumber > 0) s.m_nFileMarkIncrement = static_cast<int>(last - s.m_nFileNumber + 1);
    s.m_nFileNumber = last;
    s.Log(1,
          "Wrote Extra File Mark or Found new FM on the WORM tape after EOD on volume %d.Now there are %d FMs. "
          "FM Increment Count= %d",
          s.m_nVolId, last, s.m_nFileMarkIncrement);
}

// Brings the head to the end of the last chunk. A cached write mark equal to m_nFileNumber means
// the head already stands there, and the seek is skipped. Otherwise WORM media go to the end of
// data, and other media are rewound and spaced by the full count. Returns 0, -1, or kVolumeFull
// from FailWritePositioning.
template <class D>
int TapeFsOps<D>::PositionAtWriteFileMark(bool detectWorm) {
    D& s = self();
    // A file number of 1 takes the seek even when the cached mark agrees, because PositionValid
    // does not use the trailer check for counts below 2.
    if (s.m_nFileNumber == 1 || s.m_nWriteCachedFileMark == -1 || s.m_nWriteCachedFileMark != s.m_nFileNumber) {
        s.Log(1, D::kDirect ? "Forwarding by fileMarker=%lld on the Tape volId=%d"
                            : "Forwarding to fileMarker=%lld on the Tape volId=%d",
              s.m_nFileNumber, s.m_nVolId);
        bool worm = false;
        ForwardToEndOfWorm(detectWorm, worm);
        if (!worm) {
            // Nothing confirmed where the tape stands (a failed trailer check leaves it
            // inside the last chunk): the count of file marks holds only from the start.
            s.m_nTapeResult = s.m_pDrive->rewind();
            if (s.m_nTapeResult == 0)
                s.m_nTapeResult = s.m_pDrive->forwardFileMark(static_cast<unsigned long>(s.m_nFileNumber));
        }
        // One test covers the WORM move, the rewind and the spacing, since each leaves its answer
        // in m_nTapeResult and the spacing is skipped after a failed rewind.
        if (s.m_nTapeResult != 0) return FailWritePositioning();
        if constexpr (!D::kDirect) {
            if (ValidateWritePosition() != 0) return -1;
        }
    } else {
        if constexpr (D::kDirect) {
            bool worm = false;
            ForwardToEndOfWorm(detectWorm, worm);  // the cached position was confirmed: a failure here changes nothing
        }
        s.Log(1, "Using cached filemark =%lld. No seek is done", s.m_nWriteCachedFileMark);
    }
    return 0;
}

// Reports a failed move to the write position and chooses the return value. The drive's error is
// fetched first, before other calls can replace it. With a volume record the volume is marked
// full, and an end of data met while spacing gives kVolumeFull; other cases give -1.
template <class D>
int TapeFsOps<D>::FailWritePositioning() {
    D& s = self();
    int64_t const code = DriveError();
    s.Log(1, "Encountered the error %s while forwarding the tape ", s.m_sDriveError.c_str());
    s.m_sErrorString = s.m_sDriveError;
    s.MediaFSSetLastError(code);
    s.DisplayError(static_cast<unsigned long>(code), 0, "Failed to set the tape position");
    AccountSoftErrors(code, tapefs::Site::Positioning);
    s.Log(1, "%s %d Could not position to the fileMarker=%lld on the Tape volId=%d ", __FILE__, __LINE__,
          s.m_nFileNumber, s.m_nVolId);
    if (s.m_pVolInfo) {
        MarkVolumeFull(static_cast<int>(code));
        s.Log(1, "Marking the Tape as Full as it could not position the tape file marker");
        // The file count ran ahead of the marks on the tape (a power loss took marks
        // that were never synced): writing goes on on another volume, never over a chunk.
        if (code == MMErr::kEndOfData) return static_cast<int>(media_fsTapeCat::kVolumeFull);
    }
    return -1;
}

// Nothing gives the base a setting to skip it, so the check always runs: a
// position short of the end of data would write over what follows.
template <class D>
int TapeFsOps<D>::ValidateWritePosition() {
    D& s = self();
    s.Log(1, "We have positioned at filemarker [%lld].. going to ensure that this is the last filemarker on "
             "the tape",
          s.m_nFileNumber);
    // Separates the two reasons for a refusal: a further mark on the tape gives
    // kFullFileMarkerAhead, and a drive error during the check gives kFullPositionCheck. Either
    // way the volume is marked full, so no later job writes at this doubtful position.
    bool anotherFileMark = false;
    if (!s.IsCurrentPositionEndOfValidData(anotherFileMark)) {
        s.Log(1, "FAILED TO VALIDATE THE POSITION ON THE TAPE.. FAILING THE JOB ");
        if (s.m_pVolInfo) {
            if (anotherFileMark) {
                MarkVolumeFull(static_cast<int>(MMErr::kFullFileMarkerAhead));
                s.Log(1, "Marking the Tape Full as filemarker mismatch occurred ");
            } else {
                MarkVolumeFull(static_cast<int>(MMErr::kFullPositionCheck));
                s.Log(1, "Marking the Tape Full as validation of the position on the tape failed with "
                         "hardware error ");
            }
        }
        return -1;
    }
    s.Log(1, "Validated the filemarker position ");
    return 0;
}

// Writes one block and returns the bytes written, or -1. At logical end of tape the drive may
// still take data, so the unwritten rest is tried once more. A block completed that way also
// returns -1, with endOfMedia 1 and m_bCloseChunk true. A failed retry leaves endOfMedia at 1 too
// but m_bCloseChunk false, so callers need both to tell the cases apart.
template <class D>
long TapeFsOps<D>::WriteBlock(char const* buffer, long length, int* endOfMedia) {
    D& s = self();
    int ignored = 0;
    int& eom = endOfMedia ? *endOfMedia : ignored;
    s.m_bCloseChunk = false;
    s.m_nCurrentTransferCount = 0;
    eom = 0;
    // The kDirect type keeps this flag from block to block until FindLastFileMark clears it, and
    // so marks the volume full once and not for each block.
    if constexpr (!D::kDirect) s.m_bSpanning = false;
    if (length == 0) {
        s.SetMessage(2, "Request to write zero bytes - Tape VolId=%d", s.m_nVolId);
        return 0;
    }
    auto const* at = reinterpret_cast<unsigned char const*>(buffer);
    long n = length;
    unsigned long put = 0;
    for (;;) {
        put = 0;
        s.m_nTapeResult = s.m_pDrive->write(at, static_cast<unsigned long>(n), put);
        // Counts and pointer move on before the result is tested, because a write that reports an
        // error can still have stored bytes. If 40000 of 65536 bytes went out, the retry starts at
        // byte 40000 and the two writes together count 65536.
        s.m_nCurrentTransferCount += static_cast<long long>(put);
        at += put;
        if (s.m_nTapeResult == 0) break;

        int64_t const code = DriveError();
        bool const endOfTape = code == MMErr::kLogicalEndOfTape;
        NoteWriteError(code, endOfTape);
        // The order matters: real errors are sorted out first, so that SpanAtLogicalEnd sees
        // nothing but the logical end of tape.
        if (RefuseAfterWriteError(code, endOfTape, eom, put, n)) return -1;
        // Logical end of tape: the block is finished at most once more, then the chunk closes.
        if (SpanAtLogicalEnd(eom, put, n)) return -1;
    }
    // Reached after a successful retry: the rest of the block is on the tape, and the caller is
    // told to close the chunk and go on with another volume.
    if (eom == 1) {
        s.m_bCloseChunk = true;
        return -1;
    }
    // A short write without a drive error is logged and its count returned, so the caller still
    // has to compare it with length.
    if (s.m_nCurrentTransferCount != length) {
        s.SetMessage(1, "Wrote %lu bytes instead of %ld bytes at filemarker=%lld path=%s - Tape VolId=%d", put, length,
                     s.m_nFileNumber, s.m_szPath, s.m_nVolId);
    }
    return static_cast<long>(put);
}

// Records a write error and drops the cached positions, which no longer describe the tape. For the
// kDirect type the logical end of tape is an expected event, so it leaves the error text and last
// error alone, but the cached marks are dropped in that case too.
template <class D>
void TapeFsOps<D>::NoteWriteError(int64_t code, bool endOfTape) {
    D& s = self();
    if (!endOfTape || !D::kDirect) {
        s.Log(1, "Encountered the error %s while writing on to the tape ", s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
        s.MediaFSSetLastError(code);
        s.Log(1, "Resetting the cached file mark count on the cachemount due to an error encountered while Write()");
    }
    s.m_nWriteCachedFileMark = -1;
    ForgetCachedFileMark();
}

// Returns true when the write must end, false for the logical end of tape alone. Errors that call
// for their own handling come first: I/O and medium errors count as soft errors, while write
// protection and the physical end mark the volume full. What remains is a general failure, worded
// differently when it hit the retry.
template <class D>
bool TapeFsOps<D>::RefuseAfterWriteError(int64_t code, bool endOfTape, int eom, unsigned long put, long n) {
    D& s = self();
    bool ioError = code == MMErr::kTapeHardwareError || code == MMErr::kTapeCrcError;
    // The kDirect type treats two more codes as I/O errors; for the other type they fall through
    // to the general failure at the end.
    if constexpr (D::kDirect) ioError = ioError || code == MMErr::kTapeError || code == MMErr::kDriveNeedsCleaning;
    if (ioError) {
        s.SetMessage(1, "IO Error while writing to tape at fileMarker=%lld tape media path=%s - Tape VolId=%d",
                     s.m_nFileNumber, s.m_szPath, s.m_nVolId);
        AccountSoftErrors(code, tapefs::Site::Writing);
        s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFile to media failed");
        return true;
    }
    if (D::kDirect && code == MMErr::kTapeMediumError) {
        AccountSoftErrors(code, tapefs::Site::Writing);
        s.SetMessage(1, "Media Error detected while writing on media. volume id %d.", s.m_nVolId);
        s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFile to media failed");
        return true;
    }
    if (code == MMErr::kWriteProtected) {
        MarkVolumeFull(static_cast<int>(MMErr::kFullWriteProtected));
        s.SetMessage(1, "Trying to write to a write protected media. Marking the volume %d full ", s.m_nVolId);
        s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFile to media failed");
        return true;
    }
    if (code == MMErr::kEndOfTape) {
        MarkVolumeFull(static_cast<int>(MMErr::kFullVolumeFull));
        s.SetMessage(1, "Trying to write to media which reached its physical end. Marking the volume %d full ",
                     s.m_nVolId);
        s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFile to media failed");
        return true;
    }
    if (endOfTape) return false;
    // A value of 1 means that this was the second attempt, after a logical end of tape. The
    // kDirect type then marks the volume full.
    if (eom == 1) {
        s.SetMessage(1,
                     "Encountered the above error after retrying write... on tape at fileMarker=%lld tape media "
                     "path=%s - Tape VolId=%d bytes_written %lu",
                     s.m_nFileNumber, s.m_szPath, s.m_nVolId, put);
        s.Log(1, "BytesWritten=%lu instead of Bytes=%ld", put, n);
        if constexpr (D::kDirect) MarkVolumeFull(static_cast<int>(MMErr::kFullVolumeFull));
        return true;
    }
    s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFile to media failed");
    s.Log(1, "Encountered the above error while writing on to the tape volume = %d ", s.m_nVolId);
    return true;
}

// True when the write ends here; false when the rest of the block is tried once more.
template <class D>
bool TapeFsOps<D>::SpanAtLogicalEnd(int& eom, unsigned long put, long& n) {
    D& s = self();
    if constexpr (D::kDirect) {
        // The flag is still clear at the first logical end of tape in a mount, so the volume is
        // marked full once although later blocks may report the same condition.
        if (!s.m_bSpanning) MarkVolumeFull(static_cast<int>(MMErr::kFullVolumeFull));
    }
    // The drive can report the logical end and still have taken the whole block. Then no retry is
    // needed, and the chunk is closed.
    if (static_cast<long>(put) == n) {
        if constexpr (D::kDirect) {
            s.SetMessage(1,
                         "Logical End of Media encountered while writing at fileMarker=%lld. path=%s. VolId=%d "
                         "bytes_written %lu. Will span tape.",
                         s.m_nFileNumber, s.m_szPath, s.m_nVolId, put);
        } else {
            s.SetMessage(1,
                         "End of Media encountered while writing to tape at fileMarker=%lld tape media path=%s - "
                         "Tape VolId=%d bytes_written %lu",
                         s.m_nFileNumber, s.m_szPath, s.m_nVolId, put);
            s.Log(1, "will issue close chunk flag");
        }
        eom = 1;
        s.m_bCloseChunk = true;
        s.m_bSpanning = true;
        return true;
    }
    // Leaves the bytes still to be written: 65536 - 40000 = 25536. WriteBlock passes this n to its
    // second write.
    n -= static_cast<long>(put);
    if constexpr (D::kDirect) {
        s.SetMessage(1,
                     "Encountered Logical end of media while writing to tape at fileMarker=%lld. path=%s - VolId=%d "
                     "bytes_written %lu. Will span tape",
                     s.m_nFileNumber, s.m_szPath, s.m_nVolId, put);
    } else {
        s.SetMessage(1,
                     "Encountered end of media while writing to tape at fileMarker=%lld tape media path=%s - Tape "
                     "VolId=%d bytes_written %lu",
                     s.m_nFileNumber, s.m_szPath, s.m_nVolId, put);
    }
    s.Log(1, "BytesWritten=%lu instead of Bytes=%ld", put, n);
    // A second partial write ends the attempt; this bound keeps WriteBlock's loop to two rounds.
    if (eom == 1) {
        s.Log(1, "Failing the write for volume id = %d ", s.m_nVolId);
        return true;
    }
    s.Log(1, "Retrying the write for volume id = %d ", s.m_nVolId);
    eom = 1;
    // The block is incomplete at this point, so the chunk may not be closed yet; WriteBlock sets
    // the flag once the rest has been written.
    s.m_bCloseChunk = false;
    s.m_bSpanning = true;
    return false;
}

// Ends a tape file. In read mode it just marks the file closed; in write mode it writes the file
// mark that separates data from trailer, or one chunk from the next. A logical end of tape met
// here is accepted and turned into spanning, while other errors return -1 and leave the file open.
template <class D>
int TapeFsOps<D>::CloseFile(long) {
    D& s = self();
    if (!s.m_bWriteMode) {
        s.m_bFileClosed = true;
        return 0;
    }
    s.Log(2, " Writing TapeMark %lld on the tape for volume VolId=%d  ", s.m_nFileNumber + 1, s.m_nVolId);
    // The mark after a trailer commits the chunk: it must reach the medium before the
    // media manager counts the chunk, whatever the operator chose for other marks.
    bool const commits = s.m_nArchiveFileKind == MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER;
    s.m_nTapeResult = commits ? s.m_pDrive->writeSyncFileMark(1) : s.m_pDrive->writeFileMark(1);
    if (s.m_nTapeResult != 0 && !s.m_bSpanning) {
        int64_t const code = DriveError();
        bool const endOfTape = code == MMErr::kLogicalEndOfTape;
        if (!endOfTape || !D::kDirect) {
            s.Log(1, "Enocuntered the error %s while writing filemark on to the tape ", s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.SetMessage(1, "Error writing Tape Marker =%lld, on the tape VolId = %d ", s.m_nFileNumber + 1, s.m_nVolId);
            s.MediaFSSetLastError(code);
            s.DisplayError(static_cast<unsigned long>(code), 0, "WriteFileMark Failed");
            s.Log(1, "Resetting the cached file mark count on the cachemount due to an error encountered while "
                     "WriteFileMark");
        }
        // A failed or late mark makes the cached position doubtful, so it is dropped before the
        // logical end is told apart from a real error.
        s.m_nWriteCachedFileMark = -1;
        ForgetCachedFileMark();
        if (!endOfTape) return -1;
        // The chunk is complete, but the volume takes no more: free space goes to zero, and
        // spanning tells later steps that the end has already been met.
        s.m_bSpanning = true;
        s.m_nFreeKB = 0;
        if constexpr (D::kDirect) s.Log(1, "Enocuntered LEOT while writing filemark. Tape will be spanned");
    }
    if constexpr (D::kDirect) {
        if (s.m_bVerifyTapePosition && CheckTapePosition("The Tape Position obtained after closing the chunk= %d ") != 0)
            return -1;
    }
    s.m_bFileClosed = true;
    return 0;
}

// Adds the size of the file mark to the bytes of this tape file and passes the total to the volume
// record and the drive history. A disaster recovery reader updates its own count but neither
// record.
template <class D>
int TapeFsOps<D>::UpdatePhysicalBytes(long long writeSeconds) {
    D& s = self();
    s.m_nPhysicalBytes += s.m_nFileMarkerSize;
    if (s.m_nMediaOpType == DM_USER_APPLN_DR_READER) return 0;
    if (s.m_pVolInfo) s.m_pVolInfo->incrNumPhysicalBytes(s.m_nPhysicalBytes, -1);
    bool const trailer = s.m_nArchiveFileKind == MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER;
    // Trailers are left out of the drive's transfer history unless m_bCMTDriveHistorySkipCheck is
    // set. The shift by 20 gives whole mebibytes rounded down: 5242880 bytes count as 5, and
    // anything below 1048576 as 0.
    if ((!trailer || s.m_bCMTDriveHistorySkipCheck) && s.m_pDriveInfo)
        s.m_pDriveInfo->updateDataTransferInfo(s.m_nPhysicalBytes >> 20, 0, writeSeconds);
    return 0;
}

// Recovers from a lost drive in the middle of a tape file: it builds a new drive object, returns
// to the last file mark and reads over the bytes already written, so that the failed write can be
// repeated behind them. After a -1, canRetry tells whether another attempt makes sense; it turns
// false outside write mode, when the data key cannot be loaded, and when the logical end of tape
// is met.
template <class D>
int TapeFsOps<D>::RepositionForWrite(bool& canRetry) {
    D& s = self();
    char const* const where = D::kDirect ? "nt_fs_tape::RepositionMediaForWrite" : "ndmp_fs_tape::RepositionMediaForWrite";
    canRetry = true;
    if (!s.m_bWriteMode) {
        s.Log(1, "[%s] : function is called during a restore operation.. something is wrong ", where);
        canRetry = false;
        return -1;
    }
    if (RecreateDrive() != 0) {
        s.Log(1, "[%s] : Failed to create a handle to the tape drive while re-initilizing ", where);
        return -1;
    }
    if (s.InitSpecific() != 0) {
        s.Log(1, "[%s] : InitSpecfic failed while re-initializing the media ", where);
        return -1;
    }
    // The new drive object knows nothing of the old position. A count of -1 makes CreateFile run
    // its full sequence, and cleared cached marks force a rewind and count instead of a skipped
    // seek.
    s.m_nFileNumber = -1;
    s.m_nWriteCachedFileMark = -1;
    s.m_nReadCachedFileMark = -1;
    // The first file of a mount: positioned from the volume's count, no key for trailers.
    MediaFSArchiveFileId_t first;
    first.m_nKind = 0;
    first.m_nFileNumber = 0;
    first.m_nHardwareKeyState = tapefs::kTrailerKeyMissing;
    if (CreateFile(&first) != 0) {
        s.Log(1, "[%s] : CreateSpecific failed while re-initializing the media ", where);
        return -1;
    }
    if constexpr (D::kDirect) {
        // The new drive starts with encryption off: the rest of an encrypted chunk must not
        // reach the tape in clear, nor can the part on tape be read back without the key.
        if (s.m_activeDriveKey.getSize() != 0) {
            ZqcBucket key = s.m_activeDriveKey;
            if (s.enableHardwareEncryption(key.getSize(), key.getData()) != 1) {
                s.Log(1, "[%s] : Failed to load the data encryption key into the re-created drive ", where);
                canRetry = false;
                return -1;
            }
        }
    }
    s.Log(1, "The tape has been successfully postiong ot the last valid filemarker [%lld] ", s.m_nFileNumber);
    s.Log(1, "We need to skip %lld bytes before we write the data that originally failed ", s.m_nPhysicalBytes);
    // m_nPhysicalBytes is the part of this tape file already on the tape. With 600000 bytes and a
    // read buffer of 262144 the loop reads 262144, 262144 and 75712 bytes.
    long long remaining = s.m_nPhysicalBytes;
    while (remaining > 0) {
        long const want = static_cast<long>(std::min(s.m_nReadBufferSize, remaining));
        long const got = s.ReadFromMedia(s.m_pReadBuffer.Ptr(), want);
        // A short or failed read means that the tape holds less than was counted, so the head is
        // not at the place where the failed block belongs, and writing must not continue.
        if (got != want) {
            if (s.MediaFSGetLastError() == MMErr::kLogicalEndOfTape) canRetry = false;
            s.Log(1,
                  "Failed to read data of size [%ld] while trying the repoistion the tape head to the last write "
                  "location after writing a filemarker ",
                  want);
            return -1;
        }
        remaining -= got;
    }
    s.Log(1,
          "Successfully positioned to the last data block written to the tape.. after filemarker [%lld] and data of "
          "size %lld .. continuing to write after this ",
          s.m_nFileNumber, s.m_nPhysicalBytes);
    return 0;
}

// Explicit instantiations for the members used from other translation units; helpers such as
// PositionAtWriteFileMark and SpanAtLogicalEnd are instantiated through their callers above.
TAPEFS_INSTANTIATE(int, CheckTapePosition, char const*);
TAPEFS_INSTANTIATE(int, CreateFile, MediaFSArchiveFileId_t const*);
TAPEFS_INSTANTIATE(long, WriteBlock, char const*, long, int*);
TAPEFS_INSTANTIATE(int, CloseFile, long);
TAPEFS_INSTANTIATE(int, UpdatePhysicalBytes, long long);
TAPEFS_INSTANTIATE(int, RepositionForWrite, bool&);
