#pragma once
// The chunk model of one data mover: the chunk being written or read, the archive files
// that have (or may get) data in it, their sizes and offsets, and the on-media texts that
// describe a chunk (chunk header, chunk-map trailer) and the archive-file texts a DR scan
// finds.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverParams.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/ZQlog.h"
#include "formats/CDMArchFileInfo.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ArchiveManagerMsgs.h"
#include "platform/server/JobContext.h"
#include "platform/threads/ZqSync.h"
#include "common/DmErrorCodes.h"

class CDBConfig;
class CSIDBClientApi;

// A parsed chunk header.
struct ChunkHeaderOnMedia {
    uint64_t HeaderSize = 0;
    uint64_t FileId = 0;
    uint64_t FileSeqNo = 0;
    uint64_t ChunkSeqNo = 0;
    uint64_t ChunkVolFM = 0;
    uint64_t TagHeaderOffset = 0;
    uint32_t ChunkVol = 0;
    bool hasTagHeaderOffset = false;
    int32_t version = 0;
};

class ChunkInfo {
public:
    enum State { kConstructed = 0, kInitialised = 1, kCreated = 2, kClosed = 3, kOpened = 4 };
    static constexpr uint32_t kFlagReadOnly = 0x1;
    static constexpr uint32_t kFlagCRC32 = 0x10;
    static constexpr uint32_t kFlagEncryptedTrailer = 0x20;
    static constexpr uint64_t kCloseFlagKeyOnMedia = 0x100000;
    static constexpr int kDefaultHeaderSize = 1024;
    static constexpr int kTrailerHeaderSection = 2048;
    static constexpr int kTrailerArchFileSection = 10240;

    ChunkInfo();
    ~ChunkInfo();
    ChunkInfo(ChunkInfo const&) = delete;
    ChunkInfo& operator=(ChunkInfo const&) = delete;

    // Construction, initialisation and state.
    bool Init();
    bool isValidObject() const { return m_validObject; }
    bool Init(DMInitParams const& params);
    int getChunkInfoState() const { return m_state; }
    void setChunkInfoState(int state) { m_state = state; }
    bool CreateNewChunkInfo();
    bool CloseChunkInfo();
    bool OpenChunkInfo();

    // Identity, versions and flags.
    int64_t getChunkId() const { return m_chunkId; }
    void setChunkId(long long chunkId);
    int getChunkHeaderVersion() const { return m_chunkHeaderVersion; }
    void setChunkHeaderVersion(int v) { m_chunkHeaderVersion = v; }
    int getChunkHeaderSize() const { return m_chunkHeaderSize; }
    int getArchGroupid() const { return m_archGroupId; }
    void setArchGroupId(int id) { m_archGroupId = id; }
    int getCopyId() const { return m_copyId; }
    void setCopyId(int id) { m_copyId = id; }
    int64_t getArdmeshId() const { return m_ardmeshId; }
    void setArdmeshId(long id) { m_ardmeshId = id; }
    int getStreamId() const { return m_streamId; }
    int getFileNumber() const { return m_fileNumber; }
    void setFileNumber(int n) { m_fileNumber = n; }
    int getVolumeId() const { return m_volumeId; }
    void setVolumeId(int id) { m_volumeId = id; }
    std::string const& getUniqueMediaIdString() const { return m_uniqueMediaIdString; }
    void setUniqueMediaIdString(char const* s) { m_uniqueMediaIdString = s ? s : ""; }
    int64_t getMaxChunkSize() const { return m_chunkSizeLimit; }
    void setMaxChunkSize(long long size) { m_chunkSizeLimit = size; }
    int64_t getTotalPhysicalSize() const { return m_totalPhysicalSize; }
    int64_t getTotalLogicalSize() const { return m_totalLogicalSize; }
    int64_t getTotalUnCompBytesSize() const { return m_totalUncompressedSize; }
    std::string getAHVersion() const { return m_ahVersion; }
    void setAHVersion(std::string const& v) {
        if (!v.empty()) m_ahVersion = v;
    }
    std::string getCHVersion() const { return m_chVersion; }
    void setCHVersion(std::string const& v) {
        if (!v.empty()) m_chVersion = v;
    }
    uint32_t getSIDBEngineId() const { return m_sidbEngineId; }
    void setSIDBEngineId(unsigned int id) { m_sidbEngineId = id; }
    void setChunkAsReadOnly() { m_chunkFlags |= kFlagReadOnly; }
    void setChunkAsCRC32Checked() { m_chunkFlags |= kFlagCRC32; }
    void setChunkFlagForEncryptedTrailers() { m_chunkFlags |= kFlagEncryptedTrailer; }
    bool isTrailerEncrypted() const { return (m_chunkFlags & kFlagEncryptedTrailer) != 0; }
    uint32_t getChunkFlags() const { return m_chunkFlags; }
    void setChunkWriteTime(int t) { m_chunkWriteTime = t; }
    void setJobContext(_JobContext* ctx);
    ZqEvent* getChunkCloseEvent() const { return m_chunkCloseEvent.get(); }
    // Close generations: every CloseChunkInfo counts one. A registration for close notes
    // the count, so a waiter sees a close that happened between its registration and its
    // wait instead of missing the event's pulse.
    void MarkCloseRegistered();
    uint64_t getCloseGeneration();
    // True when a chunk was closed after the last registration, waiting at most ms
    // milliseconds on the platform clock for one.
    bool WaitForCloseAfterRegistration(unsigned long ms);
    bool reuseChunk() const { return m_reuseExistingChunk; }
    ZqcBucket getHardwareEncryptionKeyUsed() const { return m_hwKeyBucket; }
    void setHardwareEncryptionKeyUsed(ZqcBucket key) { m_hwKeyBucket = std::move(key); }
    void setHardwareEncryptionKeyAndClientNameUsed(std::string const& keyForArchMgr, std::string const& keyForTrailer,
                                                   std::string const& clientName, std::string const& aux,
                                                   bool sharedOnMedia);
    void resetHardwareEncryptionKeyAndClientNameUsed();
    void SetMetaDataString(std::list<std::string> strings);

    // Archive-file map.
    int getArchFileInfoMapSize() const { return static_cast<int>(m_archFileMap.size()); }
    bool isValidArchFile(int afId) const { return m_archFileMap.count(afId) != 0; }
    bool getArchFileInfoFromMap(int afId, CDMArchFileInfo& out) const;
    CDMArchFileInfo* getArchFilePtrFromMap(int afId);
    int getLoneArchiveFileId() const;
    int64_t getRunningJobId() const;
    bool isJobRunning(long long jobId) const;
    bool isChunkNonMultiplexedForRead() const;
    // Whether the archive manager listed the archive file as having data in the chunk being read.
    bool isArchFileListedForChunk(int afId) const;
    void getBackupJobIdsForAuxCopy(std::vector<int64_t>& jobs) const;
    void DeleteAllArchFilesFromMap() { m_archFileMap.clear(); }
    bool deleteArchFileInfoFromMap(int afId);

    // Job list; the only part read from another thread (the reservation monitor).
    void AddJobIdToList(long long jobId);
    void RemoveJobIdFromList(long long jobId);
    void getListOfJobs(std::vector<int64_t>& jobs);

    void printToLog();

    // Single records and size totals.
    bool incrementSize(int const& afId, long long physical, long long logical, long long uncompressed, bool set,
                       bool compressed);
    bool checkAndSetTagHeaderSeqNumber(int const& afId, long long seq);
    // The sequence rule on one archive file's record: the first header fixes the start, each
    // further one carries the next number, 0 starts again at 1; false leaves the record as it was.
    static bool TakeTagHeaderSeq(CDMArchFileInfo& record, long long seq);
    void IncrementChunkReadSize(int physical, int second);
    void IncrementChunkReadSize2(long long physical, long long second);
    void DecrementChunkReadSize(int physical) { m_physicalBytesRead -= physical; }
    int64_t getTotalPhysicalSizeReadFromCurrentChunk() const { return m_physicalBytesRead; }
    int64_t getLogicalBytesReadFromCurrentChunk() const { return m_logicalBytesRead; }
    bool IsEndOfChunkReached() const { return m_physicalBytesRead == m_totalPhysicalSize; }
    int64_t GetRemainingSpaceInChunk(long long const& wanted);
    bool isChunkHalfFilledorMore();
    bool getRestartOffset(int afId, long long& offset) const;
    bool setRestartOffset(int afId, long long const& offset);
    bool getJobManagerUpdationValues(int afId, int& size, int& time) const;
    bool setJobManagerUpdationValues(int afId, int size, int time);
    bool setArchFileClosePending(int afId);
    bool resetArchFileCloseState(int afId);
    bool resetAllArchFileCloseState();
    int getCloseArchFileCount() const;
    int getChunkClosedState(int afId, bool& closed) const;
    int resetChunkClosedState(int afId);
    void setEncryptionKeys(int afId, int encType, std::string const& dataEncKey, std::string const& rsaPriKey,
                           int needPassPhrase);
    void setNASObjNameandVersion(int afId, unsigned long version, std::string const& name);
    std::string getClientMachineName(int const& afId);
    bool GetDedupSecondaryObjectsSize(unsigned long long& out) const;

    // Bookkeeping with the archive manager.
    bool addArchFileInfoToMap(CDMArchFileInfo const& rec);
    bool addArchFileInfoToMap(DMInitParams const& params, DMArchiveFileInit const& afInit,
                              GetAfileInfoRet_t const& afInfo, int appType, std::string const& clientName);
    bool addArchFileInfoToMap(int const& afId);
    bool ValidateArchFileMapEntries(int const& afId, _JobContext* ctx, bool& stays);
    bool removeInvalidArchFilesFromMap(_JobContext* ctx);
    static int AttemptNumFromToken(char const* token);
    std::string getJobTokenRunningJobId(long long jobId) const;
    bool initChunk(int afId, GetNewChunkIdRetDS_t* reply);
    bool HandleEverOpenArchFileSize(int afId, long long physical, long long logical);
    bool SISiloSrcVolChunkSwitch(int afId, int volumeId, long long chunkId);
    bool CheckWhetherChunkWillBeCommitted();
    bool fillChunkAfileDetails(CSIDBClientApi* sidb, CloseChunkArgsDS_t*& args, int logLevel, bool includeEmpty,
                               bool last);
    void freeChunkAfileDetails(CloseChunkArgsDS_t*& args) const;
    bool addArchFileDetailsToMapForAuxcopy(CloseChunkInfoRetDS_t& reply);
    bool SetChunkClosedOnArchFiles();
    bool deleteCommitedArchFilesFromMap();
    void ClearAllArchiveFileInfoFromMap();
    bool fillArchivefileCloseArgs(int const& afId, CloseAfileArgsDS_t& args);
    bool UpdateChunkInfo(GetChunkRetDS_t const& reply);
    bool ResetChunkInfo();
    bool addArchFilesToMap(DmAuxCopyOpenChunkArgs const& request, std::list<AuxCopyDataInfo> const& files);

    // Chunk header and pad record.
    char* GetChunkHeader(int afId, unsigned long fileSeqNo, bool nas, unsigned long tagHeaderOffset,
                         int* size = nullptr);
    // The text must be NUL-terminated; the counted form parses a terminated copy.
    int ParseHeader(char const* text, ChunkHeaderOnMedia& out);
    int ParseHeader(char const* text, size_t length, ChunkHeaderOnMedia& out);
    ChunkHeaderOnMedia const& getLastChunkHeader() const { return m_lastChunkHeader; }
    static bool IsChunkHeader(char const* buffer, int length);

    // Chunk-map trailer.
    bool calculateMaxChunkMapTrailerSize(int const& blockSize, int& size, int archFiles);
    bool prepareChunkMapTrailer(int blockSize, char*& buffer, int& size, std::string const& hostName);
    bool prepareChunkMapTrailer(int blockSize, char*& buffer, int& size);
    static void freeChunkMapTrailer(char*& buffer);
    // Writes NULs into the text; never reads past text + length.
    int parseChunkMapTrailer(char* text, int length, ChunkMapTrailerInfo& out);
    bool GetChunkMapTrailerSize(char* text, int length, int& size);
    // One "name value\n" line between cursor and end.
    int GetNextNameValue(char*& cursor, char const* end, char*& name, char*& value);
    static bool IsChunkMapTrailer(char const* buffer, int length);
    // A text from media as a log line may show it: up to its first NUL within length, with
    // the value behind every key-text name of a chunk-map trailer masked.
    static std::string LoggableText(char const* text, size_t length);

    // Archive-file header and trailer and NAS chunk trailer (read only).
    static bool IsArchiveHeader(char const* buffer, int length);
    static bool IsArchiveTrailer(char const* buffer, int length);
    int ParseArchiveFileHeader(char const* text, DrReaderMetaData& md);
    int ParseArchiveFileTrailer(char const* text, DrReaderMetaData& md);
    int ParseChunkTrailer(char const* text, int64_t& physical, int64_t& logical);
    bool UpdateDrRestoreChunkInfo(DrReaderMetaData const& md);

private:
    // Steps of fillChunkAfileDetails; false (logged) when one fails.
    // The chunk's own fields and drive key of a close-chunk request.
    bool FillChunkFields(CloseChunkArgsDS_t& args) const;
    // The deduplication store's configuration and its split count, which the records can hold.
    bool GetDedupSplits(CSIDBClientApi& sidb, CDBConfig const*& cfg, int& splits) const;
    int ParseArchiveText(char const* text, DrReaderMetaData& md, bool trailer);
    int ParseTrailerSection(char* text, char const* end, CDMArchFileInfo& rec);
    void RemoveJobIdLocked(long long jobId);

    std::unique_ptr<_ZqLogDef> m_log;
    std::unique_ptr<ZqEvent> m_chunkCloseEvent;
    ZqMonitor m_closeMonitor;
    uint64_t m_closeGeneration = 0;
    uint64_t m_registeredGeneration = 0;
    int64_t m_chunkId = 0;
    int m_chunkHeaderVersion = 0;
    int m_archGroupId = 0;
    int m_copyId = 0;
    int64_t m_ardmeshId = 0;
    int m_streamId = 0;
    int m_mediaGroupId = 0;
    int m_fileNumber = 0;
    int m_volumeId = 0;
    std::string m_uniqueMediaIdString;
    std::map<int, CDMArchFileInfo> m_archFileMap;
    std::vector<int> m_chunkArchFileIds;  // every archive file of the chunk being read
    int64_t m_chunkSizeLimit = 0;
    int64_t m_totalPhysicalSize = 0;
    int64_t m_totalLogicalSize = 0;
    int64_t m_totalUncompressedSize = 0;
    int64_t m_physicalBytesRead = 0;
    int64_t m_logicalBytesRead = 0;
    std::string m_ahVersion;
    std::string m_chVersion;
    int m_state = kConstructed;
    std::unique_ptr<char[]> m_chunkHeaderBuffer;
    int m_chunkHeaderSize = kDefaultHeaderSize;
    ChunkHeaderOnMedia m_lastChunkHeader;
    bool m_validObject = false;
    uint32_t m_chunkFlags = 0;
    int m_chunkWriteTime = 0;
    _JobContext* m_jobContext = nullptr;
    std::string m_hwKeyTextForArchMgr;
    std::string m_hwKeyTextForTrailer;
    std::string m_hwKeyAux;
    std::string m_hwKeyClientName;
    uint32_t m_sidbEngineId = 0;
    ZqcBucket m_hwKeyBucket;
    bool m_reuseExistingChunk = false;
    std::list<std::string> m_metadataStrings;
    bool m_hwKeySharedOnMedia = false;
    ZqCriticalSection m_jobListLock;
    std::vector<int64_t> m_lstOfJobs;
    bool m_cloudLaptopClient = false;
};
