#pragma once
// The data mover of deduplicated storage: a DataMoverBaseTapeCat whose chunks keep each
// stored block once, in SFile containers of the dedup store, and stand for it in the chunk
// metadata file by a link tag.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/SIDataBlock.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "common/AsyncMsgQueue.h"
#include "common/CPtr.h"
#include "formats/SIRecords.h"
#include "platform/counters/CounterGroup.h"
#include "platform/server/ZQJobPerfManager.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBMessages.h"
#include "platform/threads/ZqSync.h"

class CFSInterface;
class CHybridVolumesIndexFile;
class CLinkReader;
class CSIFile;
class CSignatureQuery;
class SingleInstancer_FS;
struct ReadPrimary;
struct _SDDBMntPathInfo;

class DataMoverSingleInstancer : public DataMoverBaseTapeCat {
    // The link readers read the mover's store, counter group and cloud-laptop flag.
    friend class CLinkReader;

public:
    DataMoverSingleInstancer(bool device, bool cloud);
    ~DataMoverSingleInstancer() override;

    // The metadata offset of an item start through the chunk metadata index of the open
    // chunk: 0 found; 1 no usable index (version -1); 2 no entry, index below version 3;
    // 3 no entry, index of version 3 or later. The key must match an item start exactly.
    int GetMetadataOffset(unsigned long long archiveFileOffset, unsigned long long* metaDataOffset);

    // Length in the archive-file stream of the block a link stands for: its data as stored
    // plus the 96-byte tag headers it holds (its start and end tags in the SFile are not
    // counted). HBO takes host-order records, NBO network-order ones.
    static uint64_t GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& primary);
    static uint64_t GetLinkedDataPhysicalSizeHBO(SILinkHdr* link);
    static uint64_t GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& primary);
    static uint64_t GetLinkedDataPhysicalSizeNBO(SILinkHdr* link);
    // The block's size before compression when that is larger than its stored size.
    static uint64_t GetLinkedDataLogicalSizeNBO(SILinkHdr* link);
    static uint64_t GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link);
    static bool IsLinkedDataCompressedNBO(SILinkHdr* link);

    // ---- Readless copy: link checks against the target store's database.
    // The look-ahead readers read the cloud device type and the readless flag.
    friend class CLookAheadLinkReader;
    friend class CSfileMultiBlkRdr;

public:
    // Sends one link (tag header and link, network order, as read) to be checked; the copy
    // sent carries the current time. 0, or -1 when no request is free or sending failed.
    int SubmitLinkForChecking(_PIPE_LINE_TAG_HEADER* tagNBO, SILinkHdr* linkNBO);
    // The oldest answer, waiting for it only after a flush request: 1 with the answered
    // request; -1 with it when the database reported an error, -1 without one when
    // collecting failed; 0 without one when nothing is pending or ready, or readless is off.
    int CheckAsyncLinkCheckQueue(CAsyncLinkCheckMsg*& answer);
    // Makes the next collections wait when link checks are pending; false when none are.
    bool MarkAsyncLinkCheckQueueForFlush();
    // Drops every pending link check; 0, or the queue's error.
    int CleanupAsyncLinkCheckQueue();
    // No cache mount path: hybrid volumes are not served.
    int GetCacheMPIdForHybridVolume() { return 0; }

protected:
    int32_t m_iWebDeviceType = 0;  // cloud storage device type; 0 for other stores
    bool m_bReadlessMode = false;
    std::unique_ptr<CAsyncMsgQueue<CAsyncLinkCheckMsg>> m_pLinkCheckQ;
    bool m_bLinkCheckFlushMarked = false;
    // ---- End of the readless copy.

protected:
    // ---- Look-ahead reading: where the restore stands, as the read-ahead needs it.
    int m_iCurReadAfId = 0;      // archive file being restored
    int32_t m_iRestoreType = 0;  // restore type of the host's initialisation parameters
    // ---- End of look-ahead reading.

protected:
    // ---- Media object and database connection (with the object's own operations).
public:
    void UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int index) override;
    void setSIDBStoreId(int storeId) override;
    void resetErrorOccuredFlag() override;
    void SetQuitFlag() override;
    int CreateMediaObjectSpecific(int mediaType) override;
    int DestroyMediaObjectSpecific() override;

    // Where ReadDataSpecific reads: the tag stream, or the data source of the stream state.
    enum DMReadFrom : int32_t;

    // The mover's own operations, behind the base's in the table of virtual operations.
    virtual int ReadDataSpecific(char* buf, int n, DMDataType dataType, DMReadFrom from, int archiveFileId);
    virtual long long getPhysicalStartOffsetforCurrChunkForAuxCopy();
    virtual int ReadChunkPrimaryData(int flags, bool checkIndexAccess, uint32_t sfileLimit, char* buffer,
                                     uint32_t bufferSize, uint64_t& neededSize, uint32_t& sfileNumber,
                                     std::vector<ReadPrimary>& primaries, uint64_t& highestSfileOffset,
                                     _SDDBMntPathInfo& mpInfo, bool& endOfChunk);
    virtual int ReadPrimaryDataIds(std::vector<uint64_t>& ids, uint32_t idLimit, bool& endOfChunk,
                                   bool checkIndexAccess);
    virtual int InitPrimaryFile(uint64_t chunkId, int volumeId, int mountPathId, uint64_t domainId,
                                _SDDBMntPathInfo* mpInfo, int engineId);
    virtual int DeInitPrimaryFile();

    // Connects to the deduplication database of the stream's store, or checks the connection
    // made before: 0, or the client's error code (also the mover's last error code).
    int ConnectSIDB();
    // Reports the job pending reason of a failed ConnectSIDB.
    void SetPendingReasonSIDBConnect(int code);
    // Has the media manager clone the database key of an archive file and copy, once per pair.
    bool CloneSIDBKey(int storeId, int archiveFileId, uint32_t copyId);
    // Logs a host-order primary record.
    void DumpPrimaryRecord(CPrimaryRecord* primary);

    // Indexes of m_vRateCounters.
    enum RateCounter : int { kRawIO, kIO, kGetLink, kSyncReadAhead, kAddRef, kQueryInsert, kRateCounterCount };

    static ZqCriticalSection m_dataVerfActivityLock;
    static CHybridVolumesIndexFile* s_pHybVols;

    // Settings taken from the registry are kept within these bounds.
    static constexpr uint64_t kMaxDedupBufQueueLen = 1024;
    static constexpr uint64_t kMaxDedupBufSizeLimit = uint64_t{64} << 20;
    static constexpr uint64_t kMaxChunkSizeGBLimit = ~uint64_t{0} >> 30;

protected:
    void InitCtrs();
    // Messages that name their source line are written only from this debug level on.
    bool DebugLevelAtLeast(int level) const;
    // Replaces the database client, never while the insert queue has requests in flight on
    // it; 0, or the code ConnectSIDB answers.
    int NewSidbClient();

    // ---- Data blocks and the query-and-insert pipeline.

    // ---- Stored blocks, link tags and bad chunks.

    // ---- Media buffers, commits and chunk close.

    // ---- Write entry.

protected:
    // Write-side state, in declaration order.
    int32_t m_nSIMode = 0;
    int32_t m_nSavedSIMode = 0;
    std::string m_sPrimaryDataFile;
    int32_t m_nMetaBufUsed = 0;
    int32_t m_nMetaBufWritten = 0;
    std::unique_ptr<char[]> m_pMetaBuf;
    int32_t m_nDataBufUsed = 0;
    int32_t m_nDataBufWritten = 0;
    std::unique_ptr<char[]> m_pDataBuf;
    int32_t m_nReadBufFilled = 0;
    int32_t m_nReadBufPos = 0;
    std::unique_ptr<char[]> m_pReadBuf;
    uint64_t m_ullCurAfOffset = 0;
    uint64_t m_ullItemAfOffset = ~uint64_t{0};
    uint64_t m_ullDataFileMetaOffset = 0;
    uint64_t m_ullMetaOffset = 0;
    int32_t m_nCurAfId = 0;
    std::vector<uint64_t> m_vClonedKeys;
    int32_t m_nObjectNumber = 0;
    CPrimaryRecord m_RefHdrPrimary;
    uint32_t m_uCurEngineId = 0;
    SingleInstancer_FS* m_pSIFS = nullptr;
    bool m_bIsSIData = false;
    uint64_t m_ullBlkUncompBytes = 0;
    SDataBlock* m_pCurBlk = nullptr;
    uint64_t m_ullBlkSeqSubmitted = 0;
    uint64_t m_ullBlkSeqNext = 1;
    uint32_t m_nMaxAddRefQueueLen = 0;
    uint32_t m_nDedupBlockSize = 0;
    uint32_t m_nMaxDedupBufSize = 0;
    uint32_t m_nNonDedupBufSize = 0;
    SDataBlockQ m_BlkQ;
    int32_t m_BytesInMetadataBuf = 0;
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> m_InsertQ;
    uint32_t m_nCurSFileNumber = ~uint32_t{0};
    uint64_t m_ullCurSFileOffset = 0;
    bool m_bUseCommitByRange = false;
    bool m_bWaitForCommitResponse = false;
    std::vector<SIDBCommitPrimaryData> m_vCommitPrimaryData;
    std::vector<SIDBCommitAndUpdateRecordsRequestParam> m_vCommitAndUpdate;
    uint64_t m_ullCommitThreshold = 1;
    uint64_t m_ullMarkInaccessibleBad = 0;
    uint64_t m_ullScratchMemorySize = 0;
    uint64_t m_ullLookForAltPrimary = 0;
    bool m_bRecallUsingFileName = true;
    bool m_bUseLookAhead = true;
    uint64_t m_nLookAheadLinkSlots = 16;
    CPtr<CCounterGroup> m_pCounterGroup;
    uint32_t m_nSignaturesSinceCommit = 0;
    bool m_bNewReadless = false;
    bool m_bThresholdFromSource = false;
    bool m_bDebugTraceTag = false;
    ZqCriticalSection m_lockMetaOffset;
    uint64_t m_ullMaxChunkSize = uint64_t{64} << 30;
    uint64_t m_ullDisableMediaBasedChunkSize = 0;
    int64_t m_llNewBytesSinceCommit = 0;
    std::unique_ptr<CSIFile> m_pPrimaryFile;
    std::unique_ptr<CFSInterface> m_pPrimaryFileFS;
    bool m_bUsingPrimaryFile = false;
    bool m_bLinkDataOpen = false;
    bool m_bProcessingLink = false;
    uint64_t m_ullLinksSent = 0;
    uint64_t m_ullBytesSaved = 0;
    _PIPE_LINE_TAG_HEADER m_PendingTagHdr{};
    bool m_bTagHdrPending = false;
    CAsyncLinkCheckMsg* m_pCurLinkCheckMsg = nullptr;
    CCounters m_Counters;
    std::vector<CPtr<CAvgRateCounter>> m_vRateCounters;
    uint64_t m_ullAuxPhysBytesRead = 0;
    bool m_bReconsReaderOpen = false;
    std::unique_ptr<CLinkReader> m_pReconsLinkReader;
    uint32_t m_nQueryArchiveFileId = 0;
    CSignatureQuery* m_pSignatureQuery = nullptr;
    ZqCriticalSection m_lockSigQuery;
    bool m_bFlushSignatureQueries = false;
    CAsyncLinkCheckMsg m_LinkCheckMsg;
    uint32_t m_nNextQueryId = 0;
    uint64_t m_ullLinkBytesRead = 0;
    bool m_bHighLatency = false;
    bool m_bUseCacheDb = false;
    bool m_bThresholdSent = false;
    uint32_t m_nSignatureCommitThreshold = 4096;
    bool m_bReadlessSuspended = false;
    uint32_t m_nReadlessAfId = 0;
    uint32_t m_nCacheDbSize = 0;
    int64_t m_llSfileIdxPos = -1;
    SSfileContainerIndexEntry m_SFileIndexEntry;
    bool m_bSfileOpened = false;
    bool m_bSeekInsideLink = false;
};
