#pragma once
// The tape media file systems: nt_fs_tapeTapeCat for a drive attached to this host, and
// ndmp_fs_tape (ndmpTape.h) for a drive reached through NDMP. A chunk on tape is a data
// tape file and a chunk-map-trailer tape file, each closed by one file mark.
//
// Both classes derive from media_fsTapeCat alone; their shared work lives in TapeFsOps<D>,
// a base without data or virtual operations, so neither the virtual table nor the members
// of either class change. D::kDirect tells the directly attached class from the NDMP one.
#include <cstdint>
#include <string>

#include "MediaFileSystem/cargohostFS.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/crypto/Zqc.h"
#include "platform/log/EvEvent.h"

class nt_fs_tapeTapeCat;
class ndmp_fs_tape;

namespace tapefs {
// Where soft errors are counted; the log lines differ.
enum class Site { Positioning, Writing, Reading };
// Hardware-encryption state of an identity and of the trailers.
inline constexpr int32_t kTrailerKeyMissing = 0;
inline constexpr int32_t kTrailerKeyLoaded = 1;
inline constexpr int32_t kTrailerNoKey = 2;
// Registry value of section Cargohost.
inline constexpr char kVerifyTapePosition[] = "nVerifyTapePosition";
}  // namespace tapefs

// The work both tape classes share. Every body reaches the file system as self(); the
// classes make it a friend.
template <class D>
class TapeFsOps {
protected:
    D& self() { return static_cast<D&>(*this); }
    D const& self() const { return static_cast<D const&>(*this); }

    // ---- object (nttape.cpp) ----
    int ConstructDrive();
    void DestroyDrive();  // releases a held persistent reservation, closes and deletes the drive
    void CloseDrive();
    int PrepareTape();  // OpenAndPrepareNtTapeFileSystem
    // Closes and deletes the drive object and makes a new one: Construct's answer.
    int RecreateDrive();
    int ReInitialize();
    long long RemainingSpace();
    // The drive's last error: its text into m_sDriveError, its code converted to a
    // media-manager number.
    int64_t DriveError();
    // Volume and drive soft-error accounting for a converted error (tables of the write and
    // read sides); each record only when present, nothing for a DR reader.
    void AccountSoftErrors(int64_t error, tapefs::Site site);
    // The volume record's resetFileMarker(0) unless there is none or this is a DR reader.
    void ForgetCachedFileMark();
    // markFull with the reason and the job token, when a volume record exists.
    void MarkVolumeFull(int reason);

    // ---- initialisation (nttapeInit.cpp) ----
    int InitDrive();  // InitSpecific
private:
    // The steps of InitDrive.
    int CheckDriveRecords();
    bool RescanDrive(int& passes, long long token);
    int EnsureUsableDrive(long long token);
    void ApplyDriveOptions(uint32_t attributes);
    int CheckDriveSerial(uint32_t attributes, long long token);
    int TakeReservation(bool persistent, bool scsi2);
    int ReservePersistently();
protected:

    // ---- writing (nttapeWrite.cpp) ----
    int CreateFile(MediaFSArchiveFileId_t const* id);
private:
    // The steps of CreateFile.
    int FindLastFileMark();
    void TakeNextFileNumber(MediaFSArchiveFileId_t const* id, bool compression);
    void SetDriveCompression(bool compression, bool first);
    bool WormDetectionWanted();
    void ForwardToEndOfWorm(bool detectWorm, bool& worm);
    int PositionAtWriteFileMark(bool detectWorm);
    int FailWritePositioning();
    int ValidateWritePosition();
protected:
    long WriteBlock(char const* buffer, long length, int* endOfMedia);
private:
    // The steps of WriteBlock.
    void NoteWriteError(int64_t code, bool endOfTape);
    bool RefuseAfterWriteError(int64_t code, bool endOfTape, int eom, unsigned long put, long n);
    bool SpanAtLogicalEnd(int& eom, unsigned long put, long& n);
protected:
    int CloseFile(long markType);
    int UpdatePhysicalBytes(long long writeSeconds);
    int RepositionForWrite(bool& canRetry);
    // With position verification on: the drive's block position, refused when it went back
    // since the last one read; okLine (one %d, the position) is logged on success.
    int CheckTapePosition(char const* okLine);

    // ---- reading (nttapeRead.cpp) ----
    int OpenFile(MediaFSArchiveFileId_t const* id);
private:
    // The steps of OpenFile.
    int PrepareForRestore(MediaFSArchiveFileId_t const* id);
    void LoadTrailerKey(MediaFSArchiveFileId_t const* id);  // direct drives only
    void MoveToDataFileMark(long long n, long long cur);
protected:
    long ReadBlock(char* buffer, long length);
    void RewindAfterFailedUpdate();  // ResetFileMarkerOnMedia

    // ---- position verification (nttapeVerify.cpp) ----
    long long PositionValid();  // IsMediaAndPositionValid
    long long VerifyTrailer();  // verifyMediaUsingChunkMapTrailer
    bool EndOfValidData(bool& anotherFileMark);
};

class nt_fs_tapeTapeCat : public media_fsTapeCat, private TapeFsOps<nt_fs_tapeTapeCat> {
public:
    static constexpr bool kDirect = true;

    nt_fs_tapeTapeCat(_JobContext* jobContext, int mediaType, char const* mountPath, bool driveDetailsOption);

    // ---- overrides, in slot order ----
    ~nt_fs_tapeTapeCat() override;
    void closeDeviceHandle() override;
    int WriteRetrySupported() override;
    int InitSpecific() override;
    int CreateSpecific(MediaFSArchiveFileId_t const* id) override;
    int OpenSpecific(MediaFSArchiveFileId_t const* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(char const* buffer, long length, int* endOfMedia) override;
    long ReadFromMedia(char* buffer, long length) override;
    long GetMarkType() const override;
    int UpdateNumPhysicalBytes(long long writeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long* freeBytes) override;
    long long GetRemainingSpace() override;
    int ReInitializeMedia() override;
    int InitCatalogOperationOnMedia(int index) override;
    int RepositionMediaForWrite(bool& canRetry) override;
    int isHardWareEncryptionSupported() override;
    int enableHardwareEncryption(unsigned int keyLength, unsigned char* key) override;
    int disableHardwareEncryption() override;
    // 0 when the tape stands at the start of the chunk's data tape file, 1 when the chunk
    // was not found (the data mover's reading of the answer).
    int LocateChunk(long long chunkId) override;

    // ---- plain members ----
    int Construct(bool unused);
    int OpenAndPrepareNtTapeFileSystem();
    int verifyMediaUsingOML();
    long long verifyMediaUsingChunkMapTrailer();
    int VerifyPositionOnTapeForRestore();
    long long IsMediaAndPositionValid();
    bool IsCurrentPositionEndOfValidData(bool& anotherFileMark);
    void ResetFileMarkerOnMedia();
    void setHardwareEncryptionKey(ZqcBucket key);
    ZqcBucket getHardwareEncryptionKey();
    void setFlagForTrailerValidation(int state);
    int getFlagForTrailerValidation();

protected:
    friend class TapeFsOps<nt_fs_tapeTapeCat>;

    // Construct as a re-creation of the drive object does it.
    int ConstructForReuse();
    // A drive that refused to switch encryption: its error recorded and logged; 0.
    int RecordEncryptionRefusal(char const* errorLine, char const* failure);

    EvEvent m_evEvent;
    std::string m_sReservationKey;
    bool m_bCleaningOnCrcError = false;
    int32_t m_nLastTapePosition = -1;
    bool m_bVerifyTapePosition = false;
    ZqcBucket m_hwEncryptionKey;
    // Starts as "no hardware encryption", so it is never read unset.
    int32_t m_nTrailerValidationFlag = tapefs::kTrailerNoKey;
    int32_t m_nTapeResult = 0;
    ZQScsiTapeDrive* m_pDrive = nullptr;
    long long m_nMarkType = 4;
    int32_t m_nMediaType;
    int32_t m_nAccessType = 0;
    // The key last loaded with enableHardwareEncryption: a drive re-created in the middle
    // of an encrypted chunk gets it again. Wiped when encryption is switched off.
    ZqcBucket m_activeDriveKey;
};

// Instantiates a member of TapeFsOps, defined in one of the .cpp files, for both classes
// (that file includes ndmpTape.h as well).
#define TAPEFS_INSTANTIATE(Ret, Name, ...)                           \
    template Ret TapeFsOps<nt_fs_tapeTapeCat>::Name(__VA_ARGS__); \
    template Ret TapeFsOps<ndmp_fs_tape>::Name(__VA_ARGS__)
