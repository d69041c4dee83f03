// Tape position verification: a cached write position is used only when the trailer of
// the last chunk written confirms it.
#include <cstring>
#include <memory>
#include <new>

#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"
#include "formats/ChunkMapTrailerInfo.h"

namespace {
// Fixed markers of the two forward steps of the trailer check, to tell them apart in a log.
constexpr int kToTrailerMarker = 1;
constexpr int kPastTrailerMarker = 2;
}  // namespace

// Decides whether the cached write position may be used, and returns 0 when the trailer confirms
// it. The trailer check needs two marks behind the head and a cached mark equal to m_nFileNumber;
// in the other cases the answer comes from verifyMediaUsingOML. Each path that gives up on the
// trailer after that also clears the cached mark, so that PositionAtWriteFileMark counts marks
// again and does not skip the seek.
template <class D>
long long TapeFsOps<D>::PositionValid() {
    D& s = self();
    if (s.m_nFileNumber < 2 || s.m_nWriteCachedFileMark == -1 || s.m_nWriteCachedFileMark != s.m_nFileNumber)
        return s.verifyMediaUsingOML();
    if constexpr (D::kDirect) {
        if (s.m_pReserveMount && s.m_pReserveMount->doesVolumeHaveHardwareEncryptedTrailers() &&
            s.m_nTrailerValidationFlag == tapefs::kTrailerKeyLoaded) {
            // The key was stored by TakeNextFileNumber and goes into the drive now, because the
            // trailer about to be read is encrypted. An empty key leaves both drive and flag as
            // they are.
            ZqcBucket key = s.getHardwareEncryptionKey();
            if (key.getSize() != 0) {
                s.Log(1, "Going to decrypt the chunk map trailer.");
                if (s.enableHardwareEncryption(key.getSize(), key.getData()) == 1) {
                    s.m_nTrailerValidationFlag = tapefs::kTrailerKeyLoaded;
                } else {
                    char const* const text =
                        "Failed to set hardware encryption Key on hardware device while validating  encrypted chunk "
                        "map trailer.";
                    s.DisplayError(static_cast<unsigned long>(MMErr::kHwEncryptionEnable), 0, text);
                    s.Log(1, "%s", text);
                    // Marking the key as missing makes the test below fall back to the label, so
                    // no encrypted trailer is read without its key.
                    s.m_nTrailerValidationFlag = tapefs::kTrailerKeyMissing;
                }
            }
        }
        // A trailer can be read in two states: its key is loaded, or it needs none. In another
        // state the cached mark cannot be confirmed and is given up.
        if (s.m_nTrailerValidationFlag != tapefs::kTrailerKeyLoaded && s.m_nTrailerValidationFlag != tapefs::kTrailerNoKey) {
            s.m_nWriteCachedFileMark = -1;
            return s.verifyMediaUsingOML();
        }
    }
    if (s.verifyMediaUsingChunkMapTrailer() != 0) {
        s.m_nWriteCachedFileMark = -1;
        return s.verifyMediaUsingOML();
    }
    s.Log(1, "DataMover will use cached filemarker since it is validated ");
    return 0;
}

// Confirms the head's position by reading the trailer of the last chunk, which lies between the
// last two marks. With m_nFileNumber = 7 it goes back over marks 7 and 6, forward over 6, reads
// one block, and on a match forward over 7, so success ends where it began. A return of -1 can
// leave the head anywhere along that path, and the caller must position again from the start of
// the tape.
template <class D>
long long TapeFsOps<D>::VerifyTrailer() {
    D& s = self();
    long long const fileNumber = s.m_nFileNumber;

    s.Log(1, "Trying to rewind two  filemarks behind the current position");
    s.m_nTapeResult = s.m_pDrive->backwardFileMark(2);
    if (s.m_nTapeResult != 0) {
        DriveError();
        s.Log(1, "Encountered the error %s while rewinding the tape by two file marks ", s.m_sDriveError.c_str());
        s.Log(1, " Did not find any valid position before 2 filemarks from the cached file mark position. So going to "
                 "rewind to the beginning of the tape");
        return -1;
    }
    s.Log(1, "Trying to seek to one filemark after the current position to read Chunk map");
    s.m_nTapeResult = s.m_pDrive->forwardFileMark(1);
    if (s.m_nTapeResult != 0) {
        int64_t const code = DriveError();
        s.Log(1, "%d Encountered the error %s while forwarding the tape by one file mark ", kToTrailerMarker,
              s.m_sDriveError.c_str());
        s.Log(1, " Did not find any filemark after the cached file mark position. So going to rewind to the beginning "
                 "of tape");
        if constexpr (D::kDirect) s.MediaFSSetLastError(code);
        return -1;
    }

    long long const blockSize = s.m_nVolBlockSize;
    s.Log(2, "Setting the block size %lld for the volume %d ", blockSize, s.m_nVolId);
    // The drive reads with the volume's block size, and the buffer has the same size, so one read
    // can take in the whole trailer block.
    s.m_pDrive->SetBlockSize(static_cast<unsigned long>(blockSize));
    std::unique_ptr<char[]> block(blockSize > 0 ? new (std::nothrow) char[static_cast<size_t>(blockSize)] : nullptr);
    if (!block) {
        s.SetMessage(1, "Could not allocate chunkMapBuffer to verify position on tape media path=%s - Tape VolId=%d ",
                     s.m_szPath, s.m_nVolId);
        return -1;
    }
    long const got = s.ReadFromMedia(block.get(), static_cast<long>(blockSize));
    // Both -1 and a short count, such as a file mark met too early, fail this test; a trailer is
    // parsed from a complete block.
    if (got < blockSize) {
        s.SetMessage(1,
                     D::kDirect ? "Could not read Data for Chunk Map Trailer for tape media path=%s - Tape VolId=%d "
                                : "Could not read OML on tape media path=%s - Tape VolId=%d ",
                     s.m_szPath, s.m_nVolId);
        return -1;
    }
    // A read can change m_nFileNumber, so the value from entry is put back for the comparison
    // below and for the caller.
    s.m_nFileNumber = fileNumber;
    if constexpr (D::kDirect) {
        // Keeps both indices inside the buffer: at the smallest accepted size of 5 they are 0 and
        // 2.
        if (blockSize >= 5) {
            block[static_cast<size_t>(blockSize - 5)] = ' ';
            block[static_cast<size_t>(blockSize - 3)] = '\n';
        }
    }
    ChunkMapTrailerInfo info;
    if (s.GetMediaInfoFromChunkMapTrailer(block.get(), static_cast<size_t>(blockSize), info) != 0) {
        s.Log(1, D::kDirect ? "Could not get Media info while verifying using Chunk map. So going to rewind to the "
                              "beginning of tape"
                            : "Did not get Media info while verifying using Chunk map. So going to rewind to the "
                              "beginning of tape");
        return -1;
    }
    // Without label parameters there is no medium to compare with: nothing is confirmed.
    bool const sameMedium = s.m_pOMLParams && std::strncmp(info.m_uniqueMediaIdString, s.m_pOMLParams->m_szUniqueMediaId,
                                                           ChunkMapTrailerInfo::kUniqueMediaIdSize) == 0;
    // The trailer holds the number of marks that lay before it: with 7 marks behind the head at
    // entry it must say 6. The media id must match as well, since another tape could carry a
    // trailer with the same number.
    if (!sameMedium || info.m_fileMarkNumber != fileNumber - 1) {
        s.Log(1, "Filemark and or media did not match while verifying using Chunk map. So going to rewind to the "
                 "beginning of tape");
        return -1;
    }
    s.Log(1, "Successfully validated filemark and media using Chunk map.");
    s.Log(1, "Trying to seek to one filemark after validation using Chunk map");
    // The head is still inside the trailer tape file after the read. Crossing its closing mark
    // returns it to the place where the next chunk is written.
    s.m_nTapeResult = s.m_pDrive->forwardFileMark(1);
    if (s.m_nTapeResult != 0) {
        int64_t const code = DriveError();
        s.Log(1, "%d Encountered the error %s while forwarding the tape by one file mark ", kPastTrailerMarker,
              s.m_sDriveError.c_str());
        s.Log(1, " Did not find any filemark after chunk map trailerSo going to rewind to the beginning of tape");
        if constexpr (D::kDirect) s.MediaFSSetLastError(code);
        return -1;
    }
    return 0;
}

// Tests that nothing follows the current file mark by trying to space over one more. The wanted
// outcome is a failure with kEndOfData; after it the head is brought back behind the last mark and
// true is returned. A false result leaves the tape moved, and anotherFileMark tells a mark that
// was found ahead from a drive error.
template <class D>
bool TapeFsOps<D>::EndOfValidData(bool& anotherFileMark) {
    D& s = self();
    anotherFileMark = false;
    s.Log(1, "Trying to seek to one filemark after the file mark");
    s.m_nTapeResult = s.m_pDrive->forwardFileMark(1);
    if (s.m_nTapeResult == 0) {
        s.Log(1, " Found another Filemark after the cached file mark position. Going to rewind the tape");
        anotherFileMark = true;
        return false;
    }
    int64_t const code = DriveError();
    s.Log(1, "Encountered the error %s while forwarding the tape by one file mark ", s.m_sDriveError.c_str());
    // Another error says nothing about what follows on the tape, so it does not count as proof
    // that the data ends here.
    if (code != MMErr::kEndOfData) {
        s.m_sErrorString = s.m_sDriveError;
        s.Log(1, " Did not find any filemark after the cached file mark position. But the error code is not End of "
                 "data. So going to rewind the tape");
        return false;
    }
    // One mark back and one forward leave the tape right after the last mark.
    auto const space = [&](bool forward, char const* before, char const* errorLine, char const* failure) {
        s.Log(1, "%s", before);
        s.m_nTapeResult = forward ? s.m_pDrive->forwardFileMark(1) : s.m_pDrive->backwardFileMark(1);
        if (s.m_nTapeResult == 0) return true;
        DriveError();
        // errorLine is used as the format itself, so each caller must pass a text with exactly one
        // %s.
        s.Log(1, errorLine, s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
        s.Log(1, "%s", failure);
        return false;
    };
    // The failed forward step left the head at the end of data. Going back over the last mark and
    // forward again puts it directly behind that mark, ready for the next write.
    if (!space(false, "Moving backwards on the tape by one file mark ",
               "Encountered the error %s while moving back by one filemark on the tape ",
               "Failed to move backwards on the tape by one file mark "))
        return false;
    if (!space(true, "Fowarding by one filemark on the tape ",
               "Encountered the error %s while forwarding the tape by 1 file mark",
               "Failed to forward by one filemark on the tape "))
        return false;
    s.Log(1, "Succeeded in moving to one file mark on the tape ");
    s.Log(1, "Now Datamover is positioned on the right filemark and can use the cached filmark valuewithout rewinding "
             "the tape ");
    return true;
}

// These three are called from outside this translation unit or through the file system types, so
// they are instantiated here, where their bodies are.
TAPEFS_INSTANTIATE(long long, PositionValid);
TAPEFS_INSTANTIATE(long long, VerifyTrailer);
TAPEFS_INSTANTIATE(bool, EndOfValidData, bool&);
