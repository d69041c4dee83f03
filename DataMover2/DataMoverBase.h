#pragma once
// The data mover of one backup or restore stream of one media group, and the two abstract
// interfaces through which hosts drive it. Hosts call through the table of virtual
// operations, so the order of the virtual declarations below is an interface: never
// reorder, insert or remove one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DataMoverParams.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/AutoMemory.h"
#include "common/DmJobTypes.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "platform/counters/StopWatch.h"
#include "platform/log/EvEvent.h"
#include "platform/server/JobContext.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQJobPerfManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/threads/ZqSync.h"

// Mount flags of every mount and release call the mover makes.
inline constexpr int kMountFlags = 1;

class ArchiveManagerDS;
class CAfKeys;
class CFSInitParams;
class DataMoverBaseMonitor;
class MLMMessageInstance;
class ZQBkpJobClient;
class ZQGlobalParam;
class ZQMMreserveMount;
struct ZQMMDriveDetails;
struct ZQMMOmlParams;
struct CPrimaryRecord;
struct GetAfileInfoRet_t;
struct DrReaderMetaData;
namespace drscan {
struct DrScanObject;
}
struct Extent_t;
struct ExtentsHdr_t;

enum DataMoverStates : int32_t {
    DM_INVALID = 0,
    DM_UNINITIALIZED = 1,
    DM_INITIALIZING = 2,
    DM_MOUNTING = 3,
    DM_INITIALIZED = 4,
    DM_SEEK = 5,
    DM_WRITE = 6,
    DM_READ = 7,
    DM_NETWORK = 9,
    DM_CREATE = 10,
    DM_OPEN = 11,
    DM_CLOSE_CHUNK = 12,
};

// Job-mode bits a host sets with SetDataMoverJobMode.
enum DataMoverJobMode : int32_t {
    DM_JOB_MODE_DDB_RECON_READER = 0x1,
    DM_JOB_MODE_DV_PHASE2 = 0x2,
    DM_JOB_MODE_HEADERS_AS_STORED = 0x4,
};

// Abstract data writer.
class DataWriterAPI : public MMS2BaseError {
public:
    DataWriterAPI() = default;
    ~DataWriterAPI() override = default;
    DataWriterAPI(DataWriterAPI const&) = delete;
    DataWriterAPI& operator=(DataWriterAPI const&) = delete;

    virtual int Init(DMInitParams const& params, _JobContext* jobContext) = 0;
    virtual bool IsValid() = 0;
    virtual bool IsSingleInstanced() = 0;
    virtual int Destroy(_JobContext* jobContext) = 0;
    virtual void EnableMux(bool enable) = 0;
    virtual void UpdatePerfCounters(_JobPerfCounterCollection*, unsigned int) {}
};

// Data writer driven by the central server.
class DataWriterAHBasedAPI : public DataWriterAPI {
public:
    DataWriterAHBasedAPI() = default;
    ~DataWriterAHBasedAPI() override = default;

    virtual int Create(DMInitParams const& params, DMArchiveFileInit& afInit, _JobContext* jobContext) = 0;
    virtual int Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written,
                      unsigned long long size, int& copyId, _JobContext* jobContext) = 0;
    virtual int WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                                    unsigned long long& written, int& records, _JobContext* jobContext) = 0;
    virtual int Close(int const& afId, _JobContext* jobContext) = 0;
    virtual int CommitData(int const& afId, _JobContext* jobContext) = 0;
    virtual int RegisterForClose(int const& afId, bool& closeNow, _JobContext* jobContext) = 0;
    virtual int PollForClose(int const& afId, bool& closed, _JobContext* jobContext) = 0;
    virtual int setRestartOffset(int afId, long long const& offset, _JobContext* jobContext) = 0;
    virtual int SetDmAsAuxCopyWriter(DMInitParams const& params, _JobContext* jobContext) = 0;
    virtual int GetChunkClosePollTimeInSeconds() = 0;
    virtual void removeAllArchFilesMap() {}
    virtual void setDmAsInlineAuxCopyWriter(bool enable) = 0;
    virtual bool IsInlineAuxCopyEnabled() = 0;
    virtual int GetInLineAuxCopyInfoList(long long jobId, int copyId, InlineAuxCopyInfo* list, int count,
                                         int& filled, _JobContext* jobContext) = 0;
    virtual int GetSizeAndTimeUpdationValues(int afId, int& sizeInterval, int& timeInterval,
                                             _JobContext* jobContext) = 0;
    virtual int BackupExtents(int, unsigned char const*, unsigned long long&, bool&) { return -1; }
    virtual void SetCheckVolumeLock(bool) {}
    virtual int InvalidDataWriterAndReleaseMediaResource(int) { return 0; }
    virtual int getReservationId() = 0;
    virtual int SISiloSrcVolChunkSwitch(int afId, int volumeId, long long chunkId) = 0;
    virtual int HandleEverOpenArchFileSize(int afId, long long physical, long long logical) = 0;
    virtual long long GetChunkId() = 0;
    virtual void SetMetaDataString(std::list<std::string> strings) = 0;
    virtual void setSIDBStoreId(int storeId) = 0;
};

class DataMoverBaseTapeCat;

// Copies the caller's job context into the mover's for one entry point and hands the
// mover's reservation id back when the entry point returns.
class DMJobCtxCopier {
public:
    DMJobCtxCopier(_JobContext* target, _JobContext* source);
    ~DMJobCtxCopier();
    DMJobCtxCopier(DMJobCtxCopier const&) = delete;
    DMJobCtxCopier& operator=(DMJobCtxCopier const&) = delete;

private:
    _JobContext* m_pTarget;
    _JobContext* m_pSource;
};

// Stacks a state for the duration of an entry point.
class DMStateStack {
public:
    DMStateStack(DataMoverBaseTapeCat* mover, DataMoverStates state);
    ~DMStateStack();
    DMStateStack(DMStateStack const&) = delete;
    DMStateStack& operator=(DMStateStack const&) = delete;

private:
    DataMoverBaseTapeCat* m_pDataMover;
    int32_t m_savedState;
};

class DataMoverBaseTapeCat : public DataWriterAHBasedAPI {
    friend class DMStateStack;
    // The monitor thread reads the state, its time, the job list and the stream flag.
    friend class DataMoverBaseMonitor;

public:
    // Kind of a ReadData request.
    enum DMDataType : int32_t { eTagHdr = 1, eTagData = 2 };

    static constexpr int kReadBufferSize = 65536;
    static constexpr int kPerfCounterCount = 5;

    DataMoverBaseTapeCat();
    ~DataMoverBaseTapeCat() override;

    // Slots 4-9.
    int Init(DMInitParams const& params, _JobContext* jobContext) override;
    bool IsValid() override;
    bool IsSingleInstanced() override;
    int Destroy(_JobContext* jobContext) override;
    void EnableMux(bool enable) override;
    void UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int index) override;

    // Slots 10-33.
    int Create(DMInitParams const& params, DMArchiveFileInit& afInit, _JobContext* jobContext) override;

private:
    // Step of Create: the application type and client name the application manager holds
    // for the archive file's subclient. 0, or the failure (reported).
    int ResolveAppTypeAndClient(GetAfileInfoRet_t const& info, int& appType, std::string& clientName);

public:
    int Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written, unsigned long long size,
              int& copyId, _JobContext* jobContext) override;
    int WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                            unsigned long long& written, int& records, _JobContext* jobContext) override;

private:
    // Steps of WritePipeLineBuffer, each answering 0 or -1 (reported).
    struct PipeLineRecord;
    // A record whose buffer size is refused (30018); answers -1.
    int FailTagBufferSize(char const* caller, int afId, int64_t length);
    // 1 when the record goes to media, 0 when it is left out, -1 failed.
    int PipeLineRecordToStore(PipeLineRecord const& rec, CDMArchFileInfo* record, bool auxWriter, char const* kName);
    int StorePipeLineRecord(PipeLineRecord const& rec, int afId, bool auxWriter, CDMArchFileInfo*& record,
                            int& recordAf, bool& newChunk, char const* kName);
    // The auxiliary copy's archive file the record names, created on first use.
    int CreateAuxCopyArchFile(int headerAf, CDMArchFileInfo*& record, int& recordAf, char const* kName);

public:
    int Close(int const& afId, _JobContext* jobContext) override;
    int CommitData(int const& afId, _JobContext* jobContext) override;
    int RegisterForClose(int const& afId, bool& closeNow, _JobContext* jobContext) override;
    int PollForClose(int const& afId, bool& closed, _JobContext* jobContext) override;
    int setRestartOffset(int afId, long long const& offset, _JobContext* jobContext) override;
    int SetDmAsAuxCopyWriter(DMInitParams const& params, _JobContext* jobContext) override;
    int GetChunkClosePollTimeInSeconds() override;
    void removeAllArchFilesMap() override;
    void setDmAsInlineAuxCopyWriter(bool enable) override;
    bool IsInlineAuxCopyEnabled() override;
    int GetInLineAuxCopyInfoList(long long jobId, int copyId, InlineAuxCopyInfo* list, int count, int& filled,
                                 _JobContext* jobContext) override;
    int GetSizeAndTimeUpdationValues(int afId, int& sizeInterval, int& timeInterval,
                                     _JobContext* jobContext) override;
    int BackupExtents(int afId, unsigned char const* data, unsigned long long& size, bool& done) override;
    void SetCheckVolumeLock(bool check) override;
    int InvalidDataWriterAndReleaseMediaResource(int pendingReason) override;
    int getReservationId() override;
    int SISiloSrcVolChunkSwitch(int afId, int volumeId, long long chunkId) override;
    int HandleEverOpenArchFileSize(int afId, long long physical, long long logical) override;
    long long GetChunkId() override;
    void SetMetaDataString(std::list<std::string> strings) override;
    void setSIDBStoreId(int storeId) override;

    // Slots 34-95.
    virtual int ReleaseVolume(bool force);
    virtual int Open(DMOpenArchiveParams const& params);
    virtual int Seek(long long offset, bool logical);
    virtual int Read(char* buffer, DMReadParams& params, bool header);

private:
    // Steps of Read, each answering what Read answers when it ends the read.
    // The archive file's record, with a chunk of it open that has bytes left to read.
    int FindArchFileInOpenChunk(int afId, CDMArchFileInfo*& record);
    // Data read without its header, as the caller counted it.
    int ReadUntaggedData(char* buffer, DMReadParams& params, CDMArchFileInfo& record, int afId);

protected:
    // The chunk ended: fine when it held all the archive file's bytes, damage otherwise.
    int EndOfChunkForRead(CDMArchFileInfo const& record, DMReadParams& params, int afId);

private:
    int CheckReadHeader(char const* buffer, int afId, CDMArchFileInfo const& record, _PIPE_LINE_TAG_HEADER& hbo);
    // Whether a record of the restore takes up where the one before it ended: its number next
    // in the archive file's sequence, its bytes inside the archive file's part of the chunk.
    bool RecordContinues(_PIPE_LINE_TAG_HEADER const& hbo, CDMArchFileInfo& record, int64_t length, int afId);

public:
    virtual int ReadOneTagHeaderAndData(char* buffer);
    virtual int RestoreExtents(ExtentsHdr_t* header, Extent_t* extents);
    virtual int LockVolume(char* path, int volumeId, long timeout);
    virtual int UnlockVolume(char* path, int volumeId, long timeout);
    virtual bool IsInitialized();
    virtual void DrReaderSetAccessPath(char* path);
    virtual void DrReaderSetMediaType(int mediaType);
    virtual int DrReaderInitRestoreMedia();
    virtual int DrReaderSetVolumeBlockSize(int blockSize);
    virtual int DrReaderInitCatalogOperation(int operation);
    virtual int DrReaderGetChunkInformation(DrReaderMetaData& md, bool& done, bool first);
    virtual int DrReaderSetRestoreChunkInformation(DrReaderMetaData& md);
    virtual bool DrReaderIgnoreError(bool& ignore);
    virtual int DrReaderReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk, _PIPE_LINE_TAG_HEADER& hdr);
    virtual void DrReaderSetStartingFileMarkerNumber(int fileMarker);
    virtual int DrReaderOpen();
    virtual int DrReaderClose();
    virtual int DrReaderGetMetaDataTypeAtFileMarker(int fileMarker, int& type, bool& done);
    // The header of the chunk the last type probe found, as the medium gives it (its archive
    // file and chunk number); version 0 when the probe found none, or one it could not parse.
    ChunkHeaderOnMedia const& DrReaderChunkHeader() const { return m_drChunkHeader; }
    // The stored block the record DrReaderReadChunk handed out last was read from, numbered
    // from 1 in the order the chunk's links led to blocks; 0 for a record of the chunk's own.
    uint64_t DrReaderRecordBlock() const { return m_ullDrRecordBlock; }
    // The object the last scan step passed over as cut short by a stopped job, or a volume's
    // chunk-map file it found cut or damaged (its file, else its file number); empty when it
    // passed over none.
    std::string const& DrReaderShortObject() const { return m_sDrShortObject; }
    // The chunk header the last scan step read opens a chunk closed without a record.
    bool DrReaderChunkWithoutRecords() const { return m_bDrChunkWithoutRecords; }
    virtual void DrReaderSetNDMPInformation(std::string const& host, std::string const& user,
                                            std::string const& password);
    virtual void GenerateMetadata(char* text, long length);
    virtual int Open(DmAuxCopyOpenChunkArgs const& args, std::list<AuxCopyDataInfo>& files);
    virtual int ReadForAuxCopy(char* buffer, int size, _PIPE_LINE_TAG_HEADER& hdr, DMReadParams& params,
                               bool& endOfChunk, bool first,
                               int (*callback)(void*, CPrimaryRecord const&, bool, unsigned long long),
                               void* context);

private:
    // Steps of ReadForAuxCopy: 1 go on, 0 the batch ends here, -1 failed (reported).
    // The next record's header, the one saved from the last batch or read from the chunk.
    int TakeAuxCopyHeader(char* at, _PIPE_LINE_TAG_HEADER const& saved, DMReadParams& params, bool& endOfChunk);
    // False (reported as damage) when the record's length cannot be right for a batch of size.
    bool AuxCopyRecordFits(_PIPE_LINE_TAG_HEADER const* h, uint32_t length, int used, int size);
    // Reads and counts the record's data behind its header at at, holding what the chunk cut short.
    int ReadAuxCopyRecordData(char* at, uint32_t length, int& got, bool& endOfChunk);

public:
    virtual int ReadForAuxCopy(char* buffer, DMReadParams& params, bool& endOfChunk, bool first);
    virtual int ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& endOfChunk,
                                             unsigned long long& afId);

private:
    // Step of ReadChunkForIndexFreeRestore when the caller asks for the data, not a tag header.
    int ReadIndexFreeData(char* buffer, DMReadParams& params, bool& endOfChunk, unsigned long long& offset);

public:
    virtual int UndoReadTagHeader(_PIPE_LINE_TAG_HEADER* hdr);
    virtual int CloseForAuxCopy(int const& afId);
    virtual int InitializeDedupDBReconstructorLinkReader();
    // Scans the rest of a version-1 chunk to its chunk trailer, summing its records.
    int DrReaderDetectChunkMapTrailer(long long& physical, long long& logical, bool& incomplete);
    virtual int GetDedupDBReconstructorLinks(char* buffer, int size, int& filled, int& count, bool& done);
    virtual int DeInitializeDedupDBReconstructorLinkReader();
    virtual void resetErrorOccuredFlag();
    virtual void SetQuitFlag();
    virtual int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumeIds,
                                      std::vector<unsigned long long>* chunkIds,
                                      std::vector<unsigned long long>* primaryIds);
    virtual bool IsChunkCorrupted();
    virtual int InitAuxCopyCorruptedChunkInfo(bool enable);
    virtual long long GetOrigChunkId();
    virtual int CreateMediaObjectSpecific(int mediaType);
    virtual int InitMediaObjectSpecific(char const* path);
    virtual int DestroyMediaObjectSpecific();
    virtual int OpenArchFileSpecific();
    virtual int WriteChunkHeader(int const& afId);
    virtual int PadChunkHeaderToBlockBoundary(int afId, bool& padded);
    virtual int ReadChunkHeader(ChunkHeaderOnMedia& header);
    virtual int ReadResidualData(char* buffer, int size);
    virtual int WriteChunkMapTrailer();
    virtual int CloseChunkSpecific();
    virtual int ReadIncrement(int bytesRead, bool header, int dataLength);
    virtual int LazyCreate(int const& afId, _JobContext* jobContext);
    virtual int OpenChunkSpecific();
    virtual int CreateChunkSpecific();
    virtual int MarkChunkBadSpecific();
    virtual int FlushDataBuffer();
    virtual int ReadData(char* buffer, int size, DMDataType kind, int afId);

private:
    // Steps of ReadData, each answering what ReadData answers.
    // Whether the archive file of the last header read is one this mover has open.
    bool LastRecordArchFileOpen();
    // A whole read: the header made ready for handing out, or the data checked against its CRC.
    int CheckWholeRead(char* buffer, int size, DMDataType kind, bool crcChecked, bool crcOnData);
    // A short read: held for an auxiliary copy, else completed from the next chunk.
    int TakeShortRead(char* buffer, int size, DMDataType kind, long got, int afId);
    // A failed read: 0 when the media was put back to try again, else -1.
    int RetryFailedRead(int size, long got, int afId, int& failures);

public:
    virtual int checkMediaSpaceAndSpanIfNeeded(int const& afId, long const& size, bool& newChunk, bool force);
    virtual int SetSeekOffset(long long offset);
    virtual void initRecallSchemeForSingleInstancingFromReg();
    virtual bool CheckQuitFlag();
    virtual int ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& endOfChunk,
                                      unsigned long long& offset);
    virtual long long GetRemainingSpaceInChunk(long long const& wanted);

    // Object, states and errors.
    bool IsZQSingleInstanced() const { return m_bZQSIDevice; }
    bool ShouldDoNetworkCrc32() const { return m_bCrcOnNetwork; }
    void SetState(DataMoverStates state);
    static char const* GetStateString(DataMoverStates state, unsigned int* eventId);
    void SetErrorString(char const* text);
    // The last failure in words: the mover's text and, when its number is the medium's, the
    // medium's own cause, which otherwise only its log line gives.
    std::string FailureText() const;
    void ResetInternalError() { m_bErrorOccured = false; }
    std::shared_ptr<CAfKeys> GetAfKeys();
    void InitCounters();
    void SetMetadatLoc(std::string location);

    // Stream initialisation and host settings.
    void SetDataMoverUserApplicationType(DataMoverUserAppln type);
    void SetRestoreTypeIndex();
    void SetDataMoverJobMode(DataMoverJobMode bits, bool on);

    // Auxiliary copy.
    int CloseAuxCopyWriter(int const& afId);
    // Fills in the archive file of a record read for an auxiliary copy and moves its
    // positions on; handed is the archive file's record when the record goes to the host.
    bool StampAuxCopyRecord(_PIPE_LINE_TAG_HEADER* header, int dataBytes, CDMArchFileInfo*& handed);
    // Hands out, as a batch of its own, the record held from the previous chunk.
    int HandOutHeldRecord(char* buffer, int size, DMReadParams& params);
    bool IsMetaDataFileSizeZero();
    bool getArchFileInfo(int afId, CDMArchFileInfo& info);

    // Chunk limits and progress-update intervals.
    int getMaxChunkSizeAndUpdationValues(int appType, int appId, long long& chunkSize, int& sizeInterval,
                                         int& timeInterval);
    int getAppManagerUpdationValues(int appType, int appId, int& sizeInterval, int& timeInterval,
                                    ZQGlobalParam* param);
    int getArdhiveVersion(char* buffer, int length);
    void SetSequenceNumber(long long sequenceNumber);
    void SetAuxCopyDrivePoolId(int drivePoolId);

    // Registry settings and host identity.
    void GetMountRetryValuesFromRegistry();
    bool getNumberFromReg(char const* section, char const* name, unsigned long& value);
    bool GetArdhiverName(std::string& name);
    bool GetCargohostClientHostName(std::string& name);

    // Job reporting.
    int GetJobType(long long jobId);
    std::string getJobTypeName(long long jobId);
    bool CreateJobClient();
    bool CreateBkpJobClient();
    void SetJobPendingReason(int reason, EvMessageType type, long long jobId, ArgumentInfo const* args);
    void SetJobPendingReasonAuxCopyReader(int reason, EvMessageType type, long long jobId,
                                          ArgumentInfo const* args);
    bool ShouldSendAuxCopyReaderJPR(int jobId, char const* text);
    void SetJobCurrentStateWaiting();
    void SetJobCurrentStateRunning();

    // Reservation monitoring and release.
    int RegisterWithMonitoringThread();
    // 0, or kUnregisteredInvalidated when the monitor invalidated the mover while the
    // monitor lock was left for the unregistration.
    int UnregisterFromMonitoringThread();
    static constexpr int kUnregisteredInvalidated = 1;
    int ReleaseReservation();
    bool MarkMediaAsStuck();

    // Media.
    int GetMediaToWrite(bool span);

private:
    // Steps of GetMediaToWrite. Gives up the full volume before spanning; 0, or the failure.
    int LeaveWriteVolumeForSpan();
    // The drive, volume and store kind of the reservation just mounted.
    void TakeWriteReservation();
    void ReadDedupVolSizeSettings();
    // False (logged) when the media manager handed out no volume or one the stream left.
    bool WriteVolumeUsable();
    // A spanned volume of another block size gets a staging buffer of that size.
    int FitStagingBufferToSpannedVolume();

public:
    int GetMediaToRead(int volumeId);
    int mountVolumeToRead(int volumeId);
    int spanToNewVolumeToRead(int volumeId);
    int ExchangeVolume(int volumeId, bool& exchanged, int rcid);
    int CreateMediaObject();

private:
    // Steps of CreateMediaObject, each answering 0 or -1 (reported).
    int NewMediaObjectOfType(ZQMMreserveMount* reservation, ZQMMDriveDetails* drive);
    // readOnly tells whether the volume keeps its chunks read-only.
    int InitNewMediaObject(ZQMMOmlParams* oml, ZQMMDriveDetails* drive, bool& readOnly);

public:
    // Direct-to-cloud write watchdog of a cloud mount path: 0 the stream may go on, -1 it
    // fails (the path is not reachable from this host, or there is no reservation).
    int CheckMPStatusAndSetClntAdnlSetting();

private:
    // Steps of CheckMPStatusAndSetClntAdnlSetting. False, with the error set, when the
    // cloud mount path cannot be reached.
    bool CloudMountPathReachable(ZQMMreserveMount& reservation, std::string const& root);
    // True when the client's direct-to-cloud writes were turned off.
    bool DisableSkiplaneForClient(std::string const& root, int64_t elapsed);

public:
    int DestroyMediaObject();
    int GetMountInfo();
    static void pathconvert(char* path);
    int mountVolumeToWrite(bool spanning);
    int spanToNewVolumeToWrite(bool ignoreUnmountFailure);
    int handleEndofMedia(int const& archiveFileId);
    bool ShouldCheckDedupVolSizeForSilo();

    // Chunk space limits, in KB.
    int MinChunkFreeKb();
    int MinReserveKb();

    // Mount retries and operator waits.
    bool RetryMount(int error, int volumeId);

private:
    // Steps of RetryMount: whether a synthetic full job, or a restore (mode 2), retries the
    // mount after the media manager error.
    bool RetrySynthFullMount(int error, long long jobId);
    bool RetryRestoreMount(int error);
    // The wrong media was mounted: a counted wait for the media search.
    bool WaitForRightMedia(int volumeId);

public:
    // How long each poll of a media search waits.
    static constexpr int kMediaSearchPollSeconds = 60;
    // How long a counted retry of a backup mount sleeps: the configured minutes, else 120 s.
    int CountedMountRetrySleepSeconds() const;
    bool WaitForMediaSearch(int volumeId);
    bool WaitForMediaImport(int volumeId);
    bool PopUpMessageLocally(char* text);

    // Media types and the cloud mount-path type as the media manager numbers them.
    static constexpr int32_t kMediaTypeMaxTape = 9000;
    // Tape media types above kMediaTypeLastPhysicalTape, up to kMediaTypeLastVirtualTape,
    // are virtual tapes.
    static constexpr int32_t kMediaTypeLastPhysicalTape = 8989;
    static constexpr int32_t kMediaTypeLastVirtualTape = 8999;
    static constexpr int32_t kMediaTypeMagnetic = kMMMediaTypeDisk;
    static constexpr int32_t kMountPathTypeCloud = 7;

    // Stores the error code, reports the pending reason (0: none) and fails the mover.
    void FailWith(int64_t code, int reason, EvMessageType severity = EV_MSG_TYPE_300);
    // A block the medium did not take fails the mover with the medium's number; -1.
    int FailMediaWrite();
    // A NAS block write whose filer could not connect back: names the filer and this host.
    void ReportFilerCannotConnect();
    // Formats the error text in place and logs it.
    void SetErrorStringF(char const* format, ...) __attribute__((format(printf, 2, 3)));
    // False (with the failure recorded) when the archive file is not in the current chunk.
    bool CheckArchFileInChunk(int afId);
    // Takes the archive file's chunk-closed mark: closed tells whether the chunk closed under
    // it; -1 when the mark cannot be read or reset. fn names the caller in the log.
    int TakeChunkClosedState(int afId, char const* fn, bool& closed);

    // Archive-file creation and spanning.
    int CreateNewChunk(int const& afId, bool& newChunk);
    int IsMaxVolumeSizeReachedForSilo(bool& reached);

    // Backup write path.
    int Write2(int const& afId, char const* record, long length, long logical, long uncompressed, bool& closed,
               DmDataType type, bool compressed);
    int MediaWrite(char const* bytes, int size, DmDataType type);
    int GetFreeSpaceinStagingBuffer();
    int DmConvertFromNtoHTagHeader(_PIPE_LINE_TAG_HEADER* out, _PIPE_LINE_TAG_HEADER const* in, int mode,
                                   char const* caller, int afId);
    static long long GetUncompressedBytesForTagHdr(unsigned int type, unsigned int dataSize,
                                                   CDMArchFileInfo const* record);
    int SetFsHdr(_PIPE_LINE_TAG_HEADER const* header);

    // Restore read path.
    long long GetCurrentArchiveFileOffset(bool logical);
    bool IsEndOfChunkReached();
    bool isDataBadOnMedia();
    int RetrySCSIFailure();

    // Chunk response cache: a reply the cache keeps is owned by it.
    GetChunkRetDS_t* FindInChunkResponseCache(GetChunkArgsDS_t const* args);
    bool AddToChunkResponseCache(GetChunkArgsDS_t const* args, GetChunkRetDS_t* reply);

    // Chunk-wise record readers.
    int ReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk);
    int ProcessPartialBytes(char* buffer, DMReadParams& params, bool& endOfChunk, unsigned long long& offset);

    // Archive-file close and chunk commit.
    int WaitForClose(int timeout, _JobContext* jobContext);
    int CloseCurrentDataReaderAndReleaseVolume(bool force);

    // Chunk write life cycle.
    int CreateChunk(int afId);

private:
    // Steps of CreateChunk. A fresh chunk record, refused when the chunk id came back for
    // appending to a medium that cannot append.
    int StartNewChunkInfo();
    // Creates the chunk on the medium, spanning to a new volume while the volume is full.
    int CreateChunkOnMedia(int afId);
    void FillCreateIdentity(MediaFSArchiveFileId_t& id, int afId);
    // 0 with a new volume mounted; otherwise the failure, reported.
    int SpanForNewChunk(std::set<int32_t>& volumesLeft);
    // Tells the archive manager the disk volume of the new chunk.
    int SetVolumeOfNewChunk(int afId);

public:
    int CloseChunk(int afId, bool ignored, bool laptopCommit);

private:
    // Steps of CloseChunk, each answering 0 or -1.
    int CloseWrittenChunk(int afId, bool laptopCommit);
    // Closes a chunk this mover created on the medium and commits it with the archive manager.
    int CommitCreatedChunk(int afId, long long chunkId, bool laptopCommit, long long& nextChunkId);
    int WriteTrailerOfCommittedChunk(long long chunkId);
    int CloseReadChunk(int afId);

public:
    int ArchMgrCloseChunkGetInfo();
    int ArchMgrCloseChunkCommit(bool laptopCommit, long long& nextChunkId);
    int ArchMgrCloseArchiveFile(int afId);
    long long GetChunkRetentionDays();
    static bool IsIndexArchFile(CDMArchFileInfo const* record);
    static bool IsHotTierArchFile(CDMArchFileInfo const* record);
    int enableHardwareEncryptionIfNeeded();
    int disableHardwareEncryptionIfNeeded();
    // 1 with the key of a key text in key (left as it was when there is no network
    // password), or 0 when there is no text or it does not give a key.
    int getKey(char const* keyText, ZqcBucket& key);
    // Key state of a chunk identity from the reservation's key text (2 no key wanted,
    // 0 wanted but not to be had, 1 present); key receives the key whenever one is had.
    int32_t HardwareKeyState(ZqcBucket& key);
    // The archive manager's network password; empty when there is none to be had.
    std::string GetNetworkPassword();
    // 1 with the drive key of a key text in key, else 0 (logged).
    int DecryptDriveKey(char const* keyText, char const* password, ZqcBucket& key);

    // Chunk read life cycle.
    int openNewChunk(int afId, long long offset, bool logical, bool seek, unsigned long long residualBytes,
                     char* residualBuffer);

private:
    // Steps of openNewChunk.
    int FailArchFileNotInChunkMap(int afId);
    // 0 with the next chunk in next, 1 when the archive file has no more chunks, -1 failed.
    int AskForNextChunk(int afId, GetChunkRetDS_t& next);
    // 0 with reply set to the chunk holding the offset, from the cache or in fresh; -1 failed.
    int AskForChunkAtOffset(int afId, long long offset, bool logical, std::unique_ptr<GetChunkRetDS_t>& fresh,
                            GetChunkRetDS_t*& reply);
    // The next volume's reservation and the chunk record from the archive manager's reply.
    int TakeChunkReply(GetChunkRetDS_t& reply, long long offset);
    // Mounts the chunk's volume unless it is the one mounted; 0 or the failure.
    int MountVolumeOfChunk(int afId, int volumeId, long long offset);

public:
    int OpenChunk(int afId, unsigned long long residualBytes, char* residualBuffer);

private:
    // Steps of OpenChunk.
    struct ChunkOpening;
    void LogChunkOpening(char const* what, ChunkOpening const& opening);
    // Reports a chunk the medium would not open; answers -1.
    int FailChunkOpen(int r, ChunkOpening const& opening);
    // Reads the chunk header, relocating the chunk by its trailer after a file mark.
    int ReadHeaderOfOpenedChunk(ChunkHeaderOnMedia& header, ChunkOpening const& opening);
    bool ReadWholeRunOfChunk(char* into, unsigned long want, uint64_t run, char const* note,
                             ChunkOpening const& opening);
    int DiscardBytesBeforeFirstHeader(uint64_t skip, ChunkOpening const& opening);

public:
    // The identity of the current chunk for reading, with the archive file's record.
    void FillReadIdentity(MediaFSArchiveFileId_t& id, CDMArchFileInfo const& record);
    // Relocations after a file mark met where a chunk header was expected.
    static constexpr int kMaxChunkRelocations = 3;

    // Volume size.
    int UpdatePhysicalBytesForMagneticVolumes();

    // Mount-path validity, administrative domains and bad-chunk reporting.
    bool IsMPIdValid(unsigned int mpId, long amId, SMountInfo& info);
    long long GetAMIdToUse();
    unsigned long long GetArdmeshNumber();
    unsigned long long GetArdmeshNumber(unsigned int ardmeshId);
    int GetMediaType();
    int MarkJobAsVerificationFailed();

    // Guards the process-wide mount-path list and the auxiliary-copy reader's
    // pending-reason bookkeeping.
    static ZqCriticalSection m_csLightWeightLock;

    // Decisions of the direct-to-cloud watchdog, shared by every mover of the process:
    // its registry values may need deleting, its disable request still has to go out, its
    // event was raised. Movers of several streams test and change them at once.
    static std::atomic<bool> bRequiredRegistryCleanup;
    static std::atomic<bool> bAddKeyRequuiresSend;
    static std::atomic<bool> bEventRaised;

protected:
    // ---- DR scan steps, shared with the deduplicating mover's scan.
    // The media object's last error and its text become the mover's.
    void DrTakeMediaError();
    int DrOpenObjectAt(int64_t fileNumber);
    // Opens the object at the chunk model's file number, peeks at its first bytes, reads
    // and parses it (a chunk-map trailer whole, copied through GenerateMetadata when asked);
    // 0, or -1 with the error set. The media object is left open.
    int DrReadObjectAtFileNumber(drscan::DrScanObject& object, DrReaderMetaData& md, bool copyTrailer);

private:
    // Steps of DrReadObjectAtFileNumber, each answering 0 or -1 with the error set.
    int DrPeekObject(char* peek);
    int DrChunkMapTrailerSize(char* peek, int& size);
    // A volume's chunk-map file the step cannot take (cut short, or its bytes damaged) is
    // named as passed over, as an object a stopped job left cut is; the caller's error code lets
    // the scan read on. False when the object is none.
    bool DrPassOverDamagedMap(char const* why);

protected:
    // Type 4: the chunk part zeroed and filled from the trailer with the file marker given
    // (and its drive-key text when asked), one entry per archive-file section, in order.
    void DrFillFromChunkMapTrailer(ChunkMapTrailerInfo const& trailer, long long fileMarker, bool withDriveKey,
                                   DrReaderMetaData& md);
    // After a chunk's 1,024-byte header: the rest of its first block, and whether its data
    // lies behind the next file mark (NAS data a filer wrote to attached tape); 0 or -1.
    int DrCheckForNasData(ChunkHeaderOnMedia const& header, bool& skipNextFileMark);
    // Fills the record of a chunk header (types 5 and 6) and scans a version-1 chunk.
    int DrFillFromChunkHeader(ChunkHeaderOnMedia const& header, DrReaderMetaData& md, bool detectTrailer,
                              bool& skipNextFileMark);

    // Refusal of an entry point of a mover that already failed: logs, re-reports the
    // pending reason of the stored error and answers -1.
    int RefuseEntry(int mediaGroupId, long long jobId, bool inInit);

    // Platform calls that belong with the job and message libraries.
    void SetMediaManagerContextId(long long jobId);
    void InitMessageCaches(DMInitParams const& params, bool useCache);
    int GetMediaHostAttributes();
    static bool IsCrcWordByWord();
    void DeleteBkpJobClient();
    void SetDriveStateOffline(int reason);
    int64_t GetReservationChunkSizeMB();

    // Read-path helpers. A record whose header claims more than one record's bytes is
    // damage: refused with DmErr::kTagHeaderConvert and the job's verification marked failed.
    bool RecordLengthFits(_PIPE_LINE_TAG_HEADER const& hbo, char const* caller);
    // A record's data does not match its CRC: DmErr::kDataCrcMismatch with a text naming the
    // archive file, the chunk and where the record starts (in the archive file, or else in
    // the chunk's data).
    void FailDataCrc(char const* caller, int afId, long long offset, bool inArchiveFile);
    // A record a host hands in with a CRC must match it; false (DmErr::kDataCrcMismatch) when
    // it does not.
    bool IncomingCrcMatches(_PIPE_LINE_TAG_HEADER const* nbo, _PIPE_LINE_TAG_HEADER const& hdr, int afId,
                            char const* caller);
    // Converts into hbo the record at offset of a chained pipeline buffer of bufferLength
    // bytes, after checking that its header and data lie inside the buffer and that the next
    // record, when there is one, lies past it and inside too; -1 (reported, 30018) otherwise.
    int TakePipeLineRecord(char const* buffer, int64_t bufferLength, int64_t offset, _PIPE_LINE_TAG_HEADER& hbo,
                           int afId, char const* caller);
    // What the file-system header prepared last says: its item's records are skipped; its
    // item's data counts uncompressed bytes.
    bool FsHdrSkipsRecords() const;
    bool FsHdrDataUncompressed() const;
    // Passes over the records of other archive files that lie whole in the media object's
    // read buffer, checking each header where it lies; stops before anything else, which
    // Read's own loop then reads and reports.
    void PassOverOtherRecords(int afId);
    // Keeps count bytes of src as the start of the held record; false (reported) when they
    // and the residual bytes would not fit the read discard buffer.
    bool HoldPartialBytes(char const* src, int count, bool startsWithHeader);
    // A header handed to the host names the chunk it came from and claims no CRC: the
    // reader has checked it, and the fields it edits are covered by it.
    void MarkHeaderForHandingOut(_PIPE_LINE_TAG_HEADER* h);
    void ResetPartialBytes();
    // What the DR chunk reads share: the end of a chunk (counts 0, end flag), the check that
    // a record's payload fits the caller's 64 KiB buffer behind its header (logged and
    // refused with MMErr::kCorruptData when not), and handing out a whole record.
    int DrReaderChunkEnd(DMReadParams& params, bool& endOfChunk);
    bool DrReaderRecordFits(uint32_t payload, char const* fn);
    void DrReaderHandOut(DMReadParams& params, _PIPE_LINE_TAG_HEADER& hdr, _PIPE_LINE_TAG_HEADER const& converted,
                         int payload);
    enum class TagHeaderRead { kWhole, kEndOfChunk, kShortHeld, kFailed };
    // Reads and counts the next record's header; a short one is held for the next chunk.
    TagHeaderRead ReadNextTagHeader(char* buffer);
    // A record with archive-file id 0 comes from a client that did not multiplex: it belongs
    // to the chunk's lone archive file, whose id goes into its header. In a multiplexed chunk
    // it is refused with multiplexedError as the error text.
    bool AssignLoneArchFileId(_PIPE_LINE_TAG_HEADER* nbo, int& afId, char const* multiplexedError);
    // Host-order header of the record a completed piece belongs to.
    bool HeldRecordHeader(_PIPE_LINE_TAG_HEADER& hbo, char const* caller);

    // Disk file-system parameters of the mounted volume; false (reported) for a data-server
    // path of an unknown protocol.
    bool BuildDiskFSInitParams(CFSInitParams& fs);
    // Sleeps on the platform clock; false, at once or as soon as it is set, when the quit
    // flag ends the wait.
    bool SleepUnlessQuit(uint64_t ms);

    int32_t m_iMediaGroupId = 0;
    int32_t m_blockSize = 0;
    std::unique_ptr<char[]> m_pStagingBuffer;
    int32_t m_writeOffset = 0;
    int32_t m_stagingBufferSize = 0;
    int32_t m_flushOffset = 0;
    std::unique_ptr<char[]> m_pSeekBuffer;
    std::unique_ptr<char[]> m_pReadDiscardBuffer;
    int64_t m_llSequenceNumber = 0;
    std::vector<std::unique_ptr<CAverageCounter>> m_perfCounters;
    _PIPE_LINE_TAG_HEADER m_LastTagHeaderNBO{};
    _PIPE_LINE_TAG_HEADER m_LastTagheaderHBO{};
    bool m_bSeeking = false;
    // Set while Read drops another archive file's record into the read discard buffer:
    // nothing reads those bytes back, so ReadData may pass them over instead of copying.
    bool m_bDroppingData = false;
    ZqCriticalSection m_csDataMover;
    ZqCriticalSection m_csDataMoverMonitor;
    media_fsTapeCat* m_MediaObject = nullptr;
    _ZqLogDef* m_pLogDef = nullptr;
    bool m_bCrcOnMedia = false;
    bool m_bCrcOnNetwork = false;
    MLMMessageInstance* m_pMsgInstance = nullptr;
    ZQMMreserveMount* m_zqmmReserveMount = nullptr;
    bool m_bFirstChunkOpen = true;
    _JobContext m_jobContext{};
    int64_t m_llMountingJobId = 0;
    int32_t m_iJobType = DmJobType::kUnknown;
    int32_t m_iExchangeJobType = 0;
    int32_t m_iVolumeId = 0;
    int32_t m_iDriveId = 0;
    int32_t m_iDrivePoolId = 0;
    int32_t m_iMediaType = 0;
    std::string m_mountPath;
    DataServerMountPathInfo m_dataServerMountPath;
    std::string m_cargohostHostName;
    std::string m_cargohostClientName;
    int32_t m_iAuxCopyDrivePoolId = 0;
    int64_t m_llChunkRetentionDays = 0;
    bool m_bChunkRetentionCached = false;
    ArchiveManagerDS* m_pArchMgr = nullptr;
    ChunkInfo m_chunkInfo;
    int32_t m_iMode = 0;
    DataMoverUserAppln m_userApplicationType = DM_USER_APPLN_DEFAULT;
    bool m_bNRS = false;
    bool m_bNASMoved = false;
    std::atomic<int32_t> m_state{DM_UNINITIALIZED};
    std::atomic<int64_t> m_stateTime{0};
    int32_t m_iMediaReserved = 0;
    int32_t m_iRestoreTypeIndex = 0;
    int32_t m_iMaxMountRetry = 0;
    int32_t m_iMountRetrySleepMins = 0;
    int32_t m_iMountRetryCount = 0;
    int32_t m_iSynthFullRetryCount = 0;
    // Volumes this stream spanned away from; the media manager must not hand one back.
    std::vector<int32_t> m_vecLeftVolumeIds;
    // Wake the waits of media acquisition when the quit flag is set.
    std::mutex m_quitMutex;
    std::condition_variable m_quitCv;
    bool m_bChunkSizeKnown = false;
    int32_t m_iMaxReadRetry = 0;
    bool m_bCloseChunkImmediately = false;
    int32_t m_iWaitBeforeChunkCloseSec = -1;
    bool m_bZQSIDevice = false;
    bool m_bSingleInstanced = false;
    bool m_bCloud = false;
    int32_t m_iCopyId = 0;
    int32_t m_iSourceCopyId = 0;
    int32_t m_iVolumeMountRetryCounter = 0;
    ZQJobClient* m_pJobClient = nullptr;
    std::string m_jobToken;
    DMInitParams* m_pAuxCopyInitParams = nullptr;
    int64_t m_llIndexFreeRecordOffset = 0;
    int32_t m_partialBytesRead = -1;
    int32_t m_partialBytesIndex = 0;
    int32_t m_residualBytesToRead = 0;
    bool m_bPartialHeaderOnly = false;
    std::atomic<bool> m_bErrorOccured{false};
    int32_t m_iPendingReason = 0;
    bool m_bPadHeader = false;
    bool m_bInlineAuxCopyWriter = false;
    int32_t m_nCurrentAFileId = 0;
    ChunkHeaderOnMedia m_drChunkHeader;
    uint64_t m_ullDrRecordBlock = 0;
    std::string m_sDrShortObject;
    bool m_bDrChunkWithoutRecords = false;
    int32_t m_nDrStartFileMarker = 2;
    std::string m_sNDMPHost;
    std::string m_sNDMPUser;
    std::string m_sNDMPPassword;
    bool m_bNDMP = false;
    std::string m_sMetadataLoc;
    DataMoverBaseMonitor* m_pDataWriterMonitor = nullptr;
    bool m_bStartMonitor = false;
    bool m_bRegisteredWithMonitor = false;
    int32_t m_iMonitorThreadRetryValue = 0;
    int32_t m_iMonitorThreadSleepMins = 0;
    bool m_bWriteRetryEnabled = false;
    int32_t m_iMaxWriteRetry = 3;
    // Set when the reservation monitor invalidates the mover; ends read retries.
    std::atomic<bool> m_bInvalidated{false};
    ZQBkpJobClient* m_bkpJobClient = nullptr;
    std::unique_ptr<CSIDBClientApi> m_pSidbApi;
    uint64_t m_ullMaxArchFilesPerChunk = 20;
    std::string m_sAuxCopyReaderJPRText;
    std::string m_sAuxCopyReaderJPRJobs;
    bool m_bDirectSeek = true;
    int32_t m_iSignatureMode = 0;
    uint64_t m_ullIndexFreeArchFileId = 0;
    int32_t m_iVolumeExchangeCounter = 0;
    int32_t m_iMediaAMId = 0;
    bool m_bMuxEnabled = false;
    std::vector<int32_t> m_vecRCIDs;
    uint64_t m_ullMaxDedupVolSize = 0;
    bool m_bSiloToCloud = false;
    bool m_bSilo = false;
    bool m_bDedupVolSizeSettingsRead = false;
    bool m_bCheckDedupVolSize = false;
    int64_t m_llInitialVolSize = -1;
    bool m_bForceEndOfVolume = false;
    int32_t m_jobModeFlags = 0;
    CAutoMemory<uint64_t> m_fsHeaderBuffer;
    struct GetChunkRetDSWrapper {
        std::unique_ptr<GetChunkRetDS_t> reply;
        int64_t ardmeshKey = 0;
        int64_t copyKey = 0;
    };
    std::list<GetChunkRetDSWrapper> m_chunkResponseCache;
    int32_t m_iChunkResponseCacheSize = 10;
    bool m_bChunkResponseCacheOn = true;
    std::atomic<bool> m_bQuitFlag{false};
    bool m_bReadOption = true;
    int64_t m_llReadOptionValue = 0;
    std::shared_ptr<CAfKeys> m_pAfKeys;
    bool m_bSkipDriveHistoryCheck = false;
    bool m_bCorruptedChunk = false;
    bool m_bCloudLaptopClient = false;
    int32_t m_iRecordsCopyId = 0;
    std::map<uint32_t, uint64_t> m_ardmeshNumberCache;
    _PIPE_LINE_TAG_HEADER m_savedSeekTagHeader{};
    bool m_bSavedSeekTagHeaderPending = false;
    int32_t m_iSeekDiscardCount = 0;
    // A direct physical seek skips records unread, so the logical offset it leaves is not
    // known until the chunk is read again from its start.
    bool m_bLogicalOffsetUnknown = false;
    int32_t m_iCachedVolBlockSize = 0;
    bool m_bIsNasToChMoved = false;
    // The held bytes begin with their record's header (else they are data of the record
    // whose header was handed out last).
    bool m_bHeldStartsWithHeader = true;
    // The header the index-free reader handed out last (network order).
    _PIPE_LINE_TAG_HEADER m_lastHandedTagHeaderNBO{};
    bool m_bCheckSkiplaneMountPath = false;
    // When set, the reservation monitor's stuck-state watch logs but raises no event.
    bool m_bNoEventStream = false;
    COffsetQueue* m_pOffsetQueue = nullptr;
    int32_t m_iInitOption = 0;
    // Bytes of the FS-header buffer that the last file-system header record filled.
    int64_t m_llFsHeaderLength = 0;
    // Bytes written to a tape-archived deduplicated volume.
    int64_t m_llDedupVolBytes = 0;

private:
    // Steps of Init. Each failing step answers what Init answers; 0 when it succeeded.
    struct InitFailure;
    // Fails the mover with the failure's code, text and pending reason; answers result.
    int FailInit(InitFailure const& failure, int result);
    // Registry settings of the stream's mode.
    void ReadStreamSettings();
    // The job's clients and message objects, made once per mover.
    int ConnectStreamServices(DMInitParams const& params);
    int PrepareStreamForWrite();
    int PrepareStreamForRead(DMInitParams const& params);

    // Steps of Create. A failure sets the text, code and pending reason and answers
    // DmErr::kDmCreateFailure.
    int FailCreate(int64_t code, int reason, char const* text);
    // The archive file's record of this copy, made by the inline auxiliary-copy writer.
    bool CreateArchiveFileCopy(DMInitParams const& params, int afId);
    // The write buffer, chunk limits and versions, and the first chunk of the stream.
    int StartFirstChunk(DMInitParams const& params, DMArchiveFileInit& afInit, GetAfileInfoRet_t const& info,
                        int appType);

    // Steps of Seek. Positions the media on the block that holds the physical offset and
    // reads up to it: 0 done, -1 failed (reported), 1 when the media cannot seek that way
    // and a read-seek must follow.
    int SeekToBlock(long long offset, CDMArchFileInfo& record);
    // Reads forward, record by record, to the offset or the record holding it; -1 when a
    // header is damaged or the archive file left the map.
    int ReadForwardTo(long long offset, bool logical, int afId, CDMArchFileInfo*& record);
};
