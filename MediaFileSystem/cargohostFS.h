#pragma once
// The abstract media file system: the one object through which a data mover reaches one
// volume. The base owns what does not depend on the medium (block staging, statistics,
// media header and trailer texts, errors and their display); everything that touches the
// medium is a virtual operation of the concrete file system. The order of the virtual
// operations is an interface of its own and must not change.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "MediaFileSystem/ChunkCollectFile.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "common/AutoMemory.h"
#include "platform/crypto/Zqc.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/JobContext.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/threads/ZqSync.h"

class MLMMessageInstance;
class ZQMMvolInfo;
class ZQMMdriveInfo;
class ZQJobClient;
class EvDebug;
struct _ZqLogDef;
class CYjError;
class CFSInitParams;
struct ChunkMapTrailerInfo;

// What fills the short last block of a tape file or of a block-aligned disk write.
inline constexpr char kMediaBlockFiller = '0';

// What a media write carries.
enum DmDataType : int {
    DM_DATA_TYPE_TAG_DATA = 1,
    DM_DATA_TYPE_CHUNK_HEADER = 2,
    DM_DATA_TYPE_CHUNK_MAP_TRAILER = 3,
    DM_DATA_TYPE_PAD = 4,
};

// Who drives a stream: the user application type of the data mover, handed to the media
// file system as its media-op type.
enum DataMoverUserAppln : int32_t {
    DM_USER_APPLN_DEFAULT = 1,
    DM_USER_APPLN_AUX_COPY = 2,
    DM_USER_APPLN_DR_READER = 16,  // no central database, no media manager
};

// Block by which the data mover initialises a media file system (passed by value).
struct MediaFsInitParams {
    int32_t m_nVolId = 0;
    int32_t m_nDomainId = 0;
    std::string m_sAccessPath;
    MLMMessageInstance* m_pMsgInstance = nullptr;
    int32_t m_nDriveId = 0;
    int32_t m_nUserApplicationType = 0;
    ZQMMOmlParams* m_pOMLParams = nullptr;
    ZQMMDriveDetails* m_pDriveDetails = nullptr;
    ZQMMreserveMount* m_pReserveMount = nullptr;
    std::string m_sMediaHostName;
    std::string m_sClientName;
    int32_t m_nDataMoverMode = 0;  // 1 write, 2 read
};

// Identity of one object on media; built by the caller, only read by the file systems.
struct MediaFSArchiveFileId_t {
    enum Kind : int32_t {
        KIND_MEDIA_HEADER = 0,
        KIND_MEDIA_TRAILER = 1,
        KIND_ARCHIVE_FILE_HEADER = 2,
        KIND_ARCHIVE_FILE_TRAILER = 3,
        KIND_CHUNK = 4,
        KIND_CHUNK_MAP_TRAILER = 5,
    };

    MediaFSArchiveFileId_t();
    ~MediaFSArchiveFileId_t();

    int32_t m_nDomainId;
    int32_t m_nArchGroupId;
    int32_t m_nArchFileId;
    int32_t m_nKind;
    int64_t m_nAppId;
    int64_t m_nFileNumber;
    int64_t m_nChunkId;
    int32_t m_nChunkHeaderVersion;
    int64_t m_nChunkSeqNumber;
    int64_t m_nCopyId;
    int64_t m_nPhysicalSize;
    int64_t m_nLogicalSize;
    int32_t m_nAccessCode;
    ZQMMOmlParams* m_pOMLParams;
    bool m_bReuse;
    ZqcBucket m_HardwareKey;
    int32_t m_nHardwareKeyState;  // 2 none wanted, 0 wanted but missing, 1 present
    bool m_bReadHint;
    bool m_bHotTier;

    static constexpr size_t kSize = 256;
    static constexpr size_t kUsed = (104 + sizeof(ZqcBucket) + sizeof(int32_t) + 2 + 7) / 8 * 8;
    unsigned char m_Reserved[kSize - kUsed];
};
static_assert(sizeof(MediaFSArchiveFileId_t) == MediaFSArchiveFileId_t::kSize);

class media_fsTapeCat {
public:
    static constexpr size_t kTextSize = 1024;
    static constexpr size_t kPathSize = 1024;
    static constexpr size_t kDisplayTextSize = 256;
    // Block of a volume whose block size is not known.
    static constexpr int32_t kDefaultVolBlockSize = 32768;
    static constexpr int64_t kVolumeFull = 0xF0FF;  // CreateSpecific: mount another volume
    static constexpr int64_t kNoMediaObjectError = MMErr::kNoMediaObject;

    explicit media_fsTapeCat(_JobContext* jobContext);

    // ---- virtual operations, in their fixed order ----
    virtual long ConvertAndSetLastMMError(CYjError error);
    virtual bool CheckQuitFlag();
    virtual ~media_fsTapeCat();
    virtual int WriteIntercept(char const* buffer, unsigned long size, DmDataType type);
    virtual int WriteInterceptPadding(int padding);
    virtual int shouldFlushBuffer();
    virtual void closeDeviceHandle();
    virtual void setMaxChunkSize(long long size);
    virtual int WriteMediaHeader(MediaFSArchiveFileId_t const* next);
    virtual int WriteMediaTrailer(MediaFSArchiveFileId_t const* trailer);
    virtual int isNAS();
    virtual bool isInitialized();
    virtual long long getBlockSize();
    virtual int WriteRetrySupported();
    virtual int WriteFileMark();
    virtual int InitRecycled();
    virtual int InitSpecific() = 0;
    virtual int CreateSpecific(MediaFSArchiveFileId_t const* id) = 0;
    virtual int OpenSpecific(MediaFSArchiveFileId_t const* id) = 0;
    virtual int CloseSpecific(long mark) = 0;
    virtual long WriteToMedia(char const* buffer, long size, int* eom) = 0;
    virtual long ReadFromMedia(char* buffer, long size) = 0;
    virtual long GetMarkType() const = 0;
    virtual int UpdateNumPhysicalBytes(long long writeSeconds) = 0;
    virtual int getFreeSpaceFromMedia(unsigned long long* freeBytes) = 0;
    virtual long long GetRemainingSpace() = 0;
    virtual int ReInitializeMedia();
    virtual int InitCatalogOperationOnMedia(int index) = 0;
    virtual int RepositionMediaForWrite(bool& retry);
    virtual int SetSeekOffset(long long offset);
    virtual int WriteToDataFile(char const* buffer, long size, int* eom);
    virtual int WriteToMetaData(char const* buffer, long size, int* eom);
    virtual int StartDataFile(unsigned long long afOffset, unsigned long long metaOffset, unsigned int number);
    virtual int EndDataFile();
    virtual int getSingleInstanceID(char* buffer, int size);
    virtual int OpenDataFile(char* name);
    virtual long ReadFromDataFile(char* buffer, long size);
    virtual long ReadFromMetaData(char* buffer, long size);
    virtual int GetMetaDataSeekOffset(long long a, long long b, long long& out);
    virtual int GetTesmarVersionFromChunkMapTrailer(long long chunkId, std::string& version);
    virtual void resetDataFileNumber();
    virtual int validateChunkSize();
    virtual int isHardWareEncryptionSupported();
    virtual int enableHardwareEncryption(unsigned int keyLength, unsigned char* key);
    virtual int disableHardwareEncryption();
    virtual int CheckAndRecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId,
                                             int domainId, unsigned int mountPathId, unsigned int& out1,
                                             unsigned int& out2, void* token, bool flag);
    virtual int ReleaseSiloVolResourceLock(unsigned int volId, bool a, bool b);
    virtual int LocateChunk(long long chunkId);
    virtual void SetQuitFlag();

    // ---- set-up ----
    int Init(MediaFsInitParams params, bool reinit);

    // ---- block-buffered data path ----
    int Create(MediaFSArchiveFileId_t const* id, int ignored);
    long Write(char const* data, unsigned long size);
    long Write2(char const* block, unsigned long size, bool& endOfMedia);
    int Close();
    int Open(MediaFSArchiveFileId_t const* id, bool hardwareKey);
    long Read(char* buffer, unsigned long size);
    // As Read, but the bytes are passed over, not copied anywhere.
    long Skip(unsigned long size);
    long Peek(char* buffer, unsigned long size);
    // The next size bytes where they lie in the read buffer, or null unless all of them are
    // already there; nothing is taken or read.
    char const* HeldBytes(unsigned long size) {
        return m_nReadEnd - m_nReadOffset >= static_cast<long long>(size) ? m_pReadBuffer.Ptr() + m_nReadOffset
                                                                          : nullptr;
    }
    void AdjustBytesToRead(long long delta) { m_nReadableBytes += delta; }
    unsigned long getBlockWriteRemainder(unsigned long size) const;
    void SetMinFreeKb(long long kb);
    int CheckForDataBeingOverWritten();
    int SetDrReaderVolumeBlockSize(int kb);
    int InitCatalogOperation(int index);
    int GetChunkWriteTime() const { return static_cast<int>(m_nWriteTime); }
    void InitForChunkReuse();

    // ---- media header and trailer, chunk-map trailer ----
    char* GetHeader();
    char* GetTrailer();
    static int GetHeaderSize() { return static_cast<int>(kTextSize); }
    static int GetTrailerSize() { return static_cast<int>(kTextSize); }
    // Splits the next "name value\n" line in place. end bounds the text: bytes read from
    // media carry no terminator of their own.
    static int GetNextNameValue(char*& cursor, char const* end, char*& name, char*& value);
    int GetMediaInfoFromChunkMapTrailer(char* text, size_t length, ChunkMapTrailerInfo& info);

    // ---- errors ----
    void DisplayError(unsigned long code, int mediaKind, char const* text);
    char const* GetWindowsErrorString(unsigned int errorNumber);
    void GetDataBaseErrorString(char* buffer, int size) const;
    void SetErrorString(char const* text);
    char const* GetErrorString() const { return m_szMessage; }
    // The file the last open of a disk object opened, for a line that names it; empty on tape.
    std::string const& OpenedFile() const { return m_sOpenedFile; }
    void MediaFSSetLastError(long long code) { m_nLastError = code; }
    long long MediaFSGetLastError() const { return m_nLastError; }
    // The answer when there is no media file system to ask.
    static long long MediaFSGetLastError(media_fsTapeCat const* fs) {
        return fs ? fs->MediaFSGetLastError() : kNoMediaObjectError;
    }

    // ---- plain accessors ----
    void SetChunkAsReadOnly(unsigned long days);
    void SetChunkRetentionDays(unsigned long days);
    void SetVolId(int volId) { m_nVolId = volId; }
    int GetVolId() const { return m_nVolId; }
    // false when the path does not fit; the media path is then left as it was.
    bool SetPath(char const* path);
    char const* GetPath() const { return m_szPath; }
    long long GetFileNumber() const { return m_nFileNumber; }
    long long GetNumFiles() const { return m_nNumFiles; }
    // The staging buffers grow to whole blocks of the new size. false, with the block size
    // unchanged, for 0, while part of a block is staged, or when the buffers cannot grow.
    bool SetVolBlockSize(unsigned long size);
    long long GetVolBlockSize() const { return m_nVolBlockSize; }
    long long GetFileMarkerSize() const { return m_nFileMarkerSize; }
    void SetHardwareComp(bool on) { m_bHardwareComp = on; }
    bool GetHardwareComp() const { return m_bHardwareComp; }
    void SetStreamId(int id) { m_nStreamId = id; }
    void SetMaxChunkSize(long long size) { m_nChunkEndSize = size; }
    void setChunkPhysicalSizeInDB(long long size) { m_nChunkSizeInDB = size; }
    long long GetCurrentTransferCount() const { return m_nCurrentTransferCount; }
    bool GetCloseChunkFlag() const { return m_bCloseChunk; }
    bool IsMediaTape() const { return m_bMediaTape; }
    void SetCMTDriveHistorySkipCheck(bool on) { m_bCMTDriveHistorySkipCheck = on; }
    void SetDDBRecoveryMode() { m_bDDBRecoveryMode = true; }
    bool IsMetaDataFileSizeZero() const { return m_bMetaDataFileSizeZero; }
    void EnableMux(bool on) { m_bMux = on; }
    long long getMaxDiskSpaceToBeFilled() const { return m_nMaxDiskSpace; }
    void SetWriteRetryOptions(bool enabled, int maxRetries);
    void SetMlmContext(MLMMessageInstance* instance) { m_pMsgInstance = instance; }
    CLoggedOnUser* GetLoggedOnUser() { return &m_LoggedOnUser; }
    int InitLowFragmentationParams(bool) { return 0; }

    // ---- central server, host and SCSI update hooks ----
    int checkAndDoScsiUpdate(int arg, std::string& text, char const* message);
    int doScsiUpdate(int arg, std::string& text, unsigned char mode, char const* message);
    void getLastScsiUpdateTime(unsigned long& t);
    void setLastScsiUpdateTime(unsigned long t);
    // Host name of the physical machine into out (at most kPathSize bytes with the NUL).
    void getLocalHostName(char* out);
    bool GetArdhiverName(std::string& name);

    // ---- mount-path lookup and classification ----
    static constexpr char const* kMountPathRegLockName = "ZQCHMntPathRegLock";
    static constexpr uint32_t kMountPathRegLockMs = 300000;
    // Cached lookup; false with last error 30079.
    bool GetMountPathInfo(unsigned int mountPathId, unsigned int domainId, SMountInfo& result);
    // One registry lookup under the named lock between processes.
    static bool LookupMPInfoFromReg(int mountPathId, int domainId, SMountInfo& result);
    static CYjError GetFSInitParams(unsigned int mountPathId, std::string const& accessPath, int mountPathType,
                                    int subType, std::string const& userName, std::string const& password,
                                    CFSInitParams& result);
    static bool IsDataServerMountPath(std::string const& accessPath);
    static bool ParseDataServerMountPath(std::string const& accessPath, DataServerMountPathInfo& result);
    static bool IsGlusterMountPath(std::string const& path);
    static bool ParseGlusterMountPath(std::string const& path, DataServerMountPathInfo& result);
    static bool IsTallrackPath(std::string const& path);

    // ---- WORM retention and volume size ----
    static constexpr int64_t kRetentionLimit32 = 2147483647;
    static constexpr int64_t kRetentionFoldedMax = 1041397199;
    // Retention end for a change time and a number of days; *capped tells that the folded
    // value had to be cut to the maximum.
    static int64_t RetentionTime(int64_t changeTime, int64_t days, bool smartLock, bool* capped);
    int markFileReadOnly(char const* path);
    int markMagneticPathReadOnly(char const* path);
    int PopulateMagneticVolumeSize();
    long long GetMagneticVolumeSize() const { return m_nVolumeSize; }
    static CYjError DirectoryWalkerStatic(char const* folder, char const* name, bool isFolder, void* fs);
    CYjError DirectoryWalker(char const* folder, char const* name, bool isFolder);

protected:
    // Read's loop; a null buffer passes the bytes over.
    long Take(char* buffer, unsigned long size);
    // Formats into the message buffer (cut to fit) and logs it.
    void SetMessage(int level, char const* format, ...) __attribute__((format(printf, 3, 4)));
    void Log(int level, char const* format, ...) const __attribute__((format(printf, 3, 4)));
    void SetLastError(long long code, char const* text);
    int64_t JobId() const { return m_pJobContext ? m_pJobContext->jobId : 0; }
    bool InitJobClient();
    // One block write with the end-of-media rule: true when the block counts as written.
    bool BlockWritten(long result, int eom) const;
    template <std::size_t Align>
    static bool AllocateBuffer(CAutoMemory<char, Align>& buffer, long long size) {
        return size > 0 && buffer.Allocate(static_cast<uint64_t>(size)) != nullptr;
    }
    // Host name of the central management server, from the media host's settings.
    // *focusFailed (optional) tells that the media host's settings could not be reached.
    static bool GetCentralServerName(std::string& name, bool* focusFailed = nullptr);
    // A number of the media host's settings; false when the value is absent.
    static bool CargohostNumber(char const* name, unsigned long& value);
    // The catalogue run's list of the mount path's chunk files, left open in handle: 0, or
    // -1 with the last error set and one log line. createFailure is the line of a list that
    // cannot be created (one %s, its name); the file systems word it apart.
    int WriteCollectFile(FILE*& handle, CFSInterface* fs, int runNumber, chunkcollect::NameFilter accept,
                         char const* createFailure);
    // The next file of the catalogue run's list in handle: 0, or -1 with the last error set
    // and one log line (no list, unreadable list, end of the list).
    int NextCollectedFile(FILE* handle, std::string& file);
    // Measures the volume folder through fs and records its size with the media manager: 0,
    // or -1 after one log line (`where` names the caller).
    int RecordVolumeSize(CFSInterface* fs, char const* where);

    static constexpr unsigned long long kMB = 1ull << 20;

    char m_szTrailer[kTextSize + 1];
    char m_szHeader[kTextSize + 1];
    bool m_bWriteMode = false;
    char m_szMessage[kTextSize];
    long long m_nLastError = 0;
    std::string m_sErrorString;
    std::string m_sOpenedFile;
    _ZqLogDef* m_pLogDef = nullptr;
    std::unique_ptr<EvDebug> m_pDebug;
    _JobContext* m_pJobContext;
    int fdnative = -1;
    char m_szPath[kPathSize];
    std::string m_sMediaHostName;
    std::string m_sClientName;
    MLMMessageInstance* m_pMsgInstance = nullptr;
    ZQMMreserveMount* m_pReserveMount = nullptr;
    ZQMMvolInfo* m_pVolInfo = nullptr;
    ZQMMdriveInfo* m_pDriveInfo = nullptr;
    int m_nVolId = 0;
    int m_nDomainId = 0;
    long long m_nFileNumber = -1;
    long long m_nFreeKB = 0;
    long long m_nMinFreeKB = 0;
    bool m_bCloseChunk = false;
    long long m_nCurrentTransferCount = 0;
    bool m_bSpanning = false;
    bool m_bMediaTape = false;
    CLoggedOnUser m_LoggedOnUser;
    CAutoMemory<char> m_pWriteBuffer;
    // Refills land on a cache line: the kernel's copy into a buffer 16 bytes past one runs
    // slower (bench/ReadAlignmentBench.cpp), and large heap blocks start just there.
    CAutoMemory<char, automemory::kCacheLine> m_pReadBuffer;
    long long m_nReadBufferSize = 0;
    long long m_nWriteBufferSize = 0;
    long long m_nWriteOffset = 0;
    long long m_nFlushOffset = 0;
    long long m_nReadOffset = 0;
    long long m_nReadEnd = 0;
    long long m_nPhysicalBytes = 0;
    long long m_nLogicalBytes = 0;
    long long m_nVolBlockSize = 0;
    long long m_nNumFiles = 0;
    long long m_nReadableBytes = 0;
    bool m_bHardwareComp = false;
    long long m_nFileMarkerSize = 0;
    long long m_nWriteCachedFileMark = -1;
    long long m_nReadCachedFileMark = -1;
    bool m_bCalculatedSpace = false;
    long long m_nChunkEndSize = 0;
    long long m_nWriteTime = 0;
    int m_nStreamId = -1;
    uint64_t m_nStartTimeMs = 0;
    uint64_t m_nEndTimeMs = 0;
    bool m_bWriteTimerRunning = false;
    long long m_nBytesRead = 0;
    bool m_bReadTimerRunning = false;
    bool m_bDoNotWriteToMedia = false;
    int m_nMediaOpType = 0;
    ZQMMOmlParams* m_pOMLParams = nullptr;
    ZQMMDriveDetails* m_pDriveDetails = nullptr;
    bool m_bChunksReadOnly = false;
    int m_nRetentionDays = 0;
    int m_nFileMarkIncrement = 1;
    bool m_bWriteRetry = false;
    int m_retryWriteCount = 0;
    long long m_nMaxDiskSpace = 0;
    long long m_nSpaceOccupied = 0;
    int m_nArchiveFileKind = 0;
    long long m_nChunkSizeInDB = 0;
    std::string m_sArdhiverName;
    bool m_bDDBRecoveryMode = false;
    bool m_bMetaDataFileSizeZero = false;
    bool m_bMux = false;
    int m_nCloudDeviceType = 0;
    ZqCriticalSection m_csMountPathCache;
    std::list<SMountInfo> m_MountPathCache;
    std::atomic<bool> m_bQuit{false};
    int m_nDataMoverMode = 0;
    bool m_bSmartLockRetention = false;
    bool m_bUpdTransferInfoOnReads = true;
    ZQJobClient* m_pJobClient = nullptr;
    bool m_bCMTDriveHistorySkipCheck = false;
    long long m_nVolumeSize = -1;
    // Used only by the tape file systems.
    bool m_bFileClosed = false;
    char m_szDisplayText[kDisplayTextSize];
    std::string m_sDriveError;

private:
    // Steps of Init; -1 (the last error set) when one fails.
    // The volume's and drive's records, space, file marks and block size from the media
    // manager and the host's settings.
    int InitFromMediaManager(MediaFsInitParams const& params);
    // Read and write buffers of the block size (or the configured sizes); a recycled
    // object keeps its write buffer unless the block size grew.
    int AllocateStreamBuffers(bool reinit);
};

// A media file system on a NAS filer. This library never builds one (none of its media file
// systems answers true to isNAS) and reaches it only for the filer's name when a filer
// cannot connect back.
class NasMfs : public media_fsTapeCat {
public:
    using media_fsTapeCat::media_fsTapeCat;
    std::string GetFilerName() const;

protected:
    std::string m_sFilerName;
};

// A copy of the text with every backslash turned into a forward slash.
std::string convertSlashes(char const* text);

// true when the error means that the file or folder is not there.
bool IsMediaFSItemNotFoundError(CYjError const& error);

// After a failed read or open of a chunk: true when the chunk itself is to be marked bad,
// false when the mount path is to blame. reason (optional) names the deciding rule.
bool IsMarkChunkBadMMError(long long mmError, CFSInitParams* params, std::string path, int* reason);

// Cluster-volume support ("nEnableLibGFAPI"), read once per process: -1 until read.
extern std::atomic<int64_t> lEnableLibGFAPI;
extern std::atomic<bool> bEnableLibGFAPISupport;
