#pragma once
// The disk media file system: a volume is a folder on a mount path and every object the
// base creates or opens is one file in it ("MEDIA_TRAILER", "CHUNK_<id>",
// "CHUNKMAP_TRAILER_<id>"; chunks of the old layout under "AF_<archive file id>" are only
// read). It keeps a free-space reserve, marks the volume full when the reserve is
// reached, checks each chunk file's size against the size the database recorded, and
// can list every chunk file of a mount path for a catalogue run.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/fs/FSInitParams.h"

class CFSInterface;
class CFileInterface;
class ZQMMmountPath;

class RealMagneticFS : public media_fsTapeCat {
public:
    static constexpr unsigned long long kDefaultSpaceCheckInterval = 25ull << 20;
    static constexpr long long kReserveMB = 50;
    static constexpr long long kChunkHeaderSize = 1024;

    RealMagneticFS(_JobContext* jobContext, CFSInitParams& params, int cloudDeviceType);
    ~RealMagneticFS() override;

    // ---- operations of the media file system ----
    int InitSpecific() override;
    int CreateSpecific(MediaFSArchiveFileId_t const* id) override;
    int OpenSpecific(MediaFSArchiveFileId_t const* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(char const* buffer, long length, int* endOfMedia) override;
    long ReadFromMedia(char* buffer, long length) override;
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long writeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long* freeBytes) override;
    long long GetRemainingSpace() override;
    int ReInitializeMedia() override;
    int InitCatalogOperationOnMedia(int catalogNumber) override;
    // Non-zero (true) when the open file is positioned at the offset.
    int SetSeekOffset(long long offset) override;

    // ---- disk members ----
    int initializeMountPathInfo();
    // Marks the volume full for media-manager errors 767 and 996.
    void diskMarkFull(unsigned int mmError);
    using media_fsTapeCat::validateChunkSize;
    bool validateChunkSize(char const* file);
    int updateVolumeSize();
    int FinalizeChunkForBackup();
    int lockUnLockMagneticVolume(std::string const&) { return 1; }
    int isUnbufferedIOEnabled() { return 0; }

    // ---- catalogue pass ----
    // The files a catalogue run lists: every name that begins "CHUNK".
    static bool IsCollectedFile(char const* name);

    // ---- file maintenance on mount paths (a null log uses a logger of their own) ----
    static CYjError PathExists(CFSInterface* fs, char const* path, bool* exists, EvDebug* log);
    static CYjError DeleteFile(CFSInterface* fs, char const* path, EvDebug* log);
    static CYjError DeleteDirectory(CFSInterface* fs, char const* path, EvDebug* log);
    static int GrantDeletePermissions(CFSInterface*, char const*, EvDebug*) { return 0; }
    static int RevokeDeletePermissionsFromAll(CFSInterface*, char const*, EvDebug*) { return 0; }

protected:
    // Full path of an object of the volume folder.
    std::string VolumeFile(std::string const& name) const;
    // The two interfaces for the parameter block, made when missing; false when either
    // cannot be had.
    bool EnsureInterfaces();
    // How much of a failure under impersonation reaches the user.
    enum class OnFailure { LogOnly, SetLastError, Display };
    // Runs body as the logged-on user. A failed impersonation, or a platform exception out
    // of body, is logged under `where`, reported as `onFailure` says, and gives -1.
    int RunImpersonated(char const* where, OnFailure onFailure, std::function<int()> const& body);
    int CreateUnderImpersonation(MediaFSArchiveFileId_t const* id);
    int OpenUnderImpersonation(MediaFSArchiveFileId_t const* id);
    int CloseUnderImpersonation();
    int FreeSpaceUnderImpersonation(unsigned long long* freeBytes);
    void MarkVolumeFull(unsigned long long freeBytes, char const* why);
    // Removes the file of the chunk just closed without data; false (logged) when it stays.
    bool RemoveChunkWithoutData();
    void CloseCollectFile();

    long long m_llLastWriteCount = 0;
    std::string m_sChunkFileName;
    FILE* m_fpChunkCollectFile = nullptr;
    unsigned long long m_ullBytesSinceSpaceCheck = 0;
    unsigned long long m_ullSpaceCheckInterval = kDefaultSpaceCheckInterval;
    long long m_llReserveMB = 0;
    bool m_bDiskFull = false;
    std::unique_ptr<ZQMMmountPath> m_pMountPath;
    std::unique_ptr<CFSInterface> m_pGenericFS;
    std::unique_ptr<CFileInterface> m_pFileInterface;
    CFSInitParams m_FSInitParams;
};
