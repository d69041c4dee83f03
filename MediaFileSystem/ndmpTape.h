#pragma once
// The tape media file system of a drive reached through NDMP. The drive factory makes no
// drive object for an NDMP host, so in use every operation that needs the drive refuses
// with 40012 without touching one; the shared work (nttape.h) runs unchanged when a drive
// object exists.
#include <string>

#include "MediaFileSystem/nttape.h"

class ndmp_fs_tape : public media_fsTapeCat, private TapeFsOps<ndmp_fs_tape> {
public:
    static constexpr bool kDirect = false;

    ndmp_fs_tape(_JobContext* jobContext, int mediaType, char const* mountPath, char const* ndmpHost,
                 char const* second, char const* third);

    // ---- overrides, in slot order ----
    ~ndmp_fs_tape() override;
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

    // ---- plain members ----
    int Construct();
    int OpenAndPrepareNtTapeFileSystem();
    int verifyMediaUsingOML();
    long long verifyMediaUsingChunkMapTrailer();
    int VerifyPositionOnTapeForRestore();
    long long IsMediaAndPositionValid();
    bool IsCurrentPositionEndOfValidData(bool& anotherFileMark);
    void ResetFileMarkerOnMedia();

protected:
    friend class TapeFsOps<ndmp_fs_tape>;

    // Construct as a re-creation of the drive object does it.
    int ConstructForReuse();

    // Without a drive object: logged, last error 40012, false (nothing may use the drive).
    bool HaveDrive(char const* where);

    EvEvent m_evEvent;
    std::string m_sReservationKey;
    int32_t m_nTapeResult = 0;
    ZQScsiTapeDrive* m_pDrive = nullptr;
    long long m_nMarkType = 4;
    int32_t m_nMediaType;
    std::string m_sNdmpHost;
    std::string m_sNdmpConn2;
    std::string m_sNdmpConn3;
};
