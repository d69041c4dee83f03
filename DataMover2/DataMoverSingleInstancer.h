#pragma once
// The data mover of deduplicated storage: a DataMoverBaseTapeCat whose chunks keep each
// stored block once, in SFile containers of the dedup store, and stand for it in the chunk
// metadata file by a link tag.
#include <atomic>
#include <list>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/AuxCopyCorruptedChunkInfo.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/ReadPrimary.h"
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
class CStoredBlockCheck;
class SingleInstancer_FS;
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
    // Whether a host-order link is one a writer can have stored: its records within the
    // format, an engine, and a block no longer than a reader takes.
    static bool IsLinkSound(SILinkHdr const& link);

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

    // The substitutes of a block the target store knows, delivered by the data read that
    // follows their header: the link with the target's primary (208 or -1), a signature
    // record's header (0) and data (88 or -1), a client-side dedup record (240 or -1).
    int ReadLinkInfo(char* dst, int size);
    int ConstructSignatureTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO);
    int ConstructSignatureTagDataNBO(CAsyncLinkCheckMsg const* answer, SPlSignatureBuffer* out, int size);
    int ReadCLDedupInfo(char* dst, int size);
    // The dedup store's readless settings for the host, from the media manager: 0 or -1.
    int useReadlessDedupe(unsigned int jobId, int copyId, int streamReaderId, bool& useReadless,
                          unsigned int& cacheDbSize, bool& highLatency, unsigned int& storeValue);
    bool IsReadlessEnabled() const { return m_bReadlessMode; }
    // Raises the job pending reason of a dedup-database result, or of a message id on the
    // database route (with the copy id) or the cache-database route.
    void SetPendingReasonReadless(int sidbResult);
    void SetPendingReasonReadless(unsigned int messageId, bool databaseRoute, unsigned int copyId);

    // ---- Readless copy, signature queries (the variant of m_bNewReadless).
    int InitializeSignatureQuery(bool& newReadless);
    int UninitializeSignatureQuery();
    int SubmitLinkForSignatureQuery(_PIPE_LINE_TAG_HEADER* tagNBO, SILinkHdr* linkNBO);
    int GetResponseSignatureQuery();
    int GetPendingResponseSignatureQuery();
    int CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& answer);
    int MarkSignatureQueryForFlush();
    int CleanupSignatureQuery();
    int GetQueryPropFromList(unsigned int id, _QueryMessageProp& prop);
    // What the query object builds for the reader: the high-latency threshold record's
    // header (with m_nCurAfId) and its 240 bytes; the header of a client-side dedup record
    // (0x142) or of a signature record (0x140) standing for the current answer's block.
    // 0 (the data: 240) or -1.
    int BuildThresholdTagNBO(_PIPE_LINE_TAG_HEADER* tagNBO);
    int ReadThresholdRecord(char* dst, int size);
    int BuildCLDedupTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO);
    int BuildQuerySignatureTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO);

protected:
    int32_t m_iWebDeviceType = 0;  // cloud storage device type; 0 for other stores
    bool m_bReadlessMode = false;
    std::unique_ptr<CAsyncMsgQueue<CAsyncLinkCheckMsg>> m_pLinkCheckQ;
    bool m_bLinkCheckFlushMarked = false;
    // The reader's side of the copy: the high-latency threshold record is still owed; an
    // answer's substitute is due at the next data read; that substitute's bytes (n or -1,
    // 0 when the answer was given up).
    bool ThresholdRecordDue() const;
    bool SubstituteDue() const;
    // A block of the signature-query copy has handed out all its bytes, but the signature
    // its end tag becomes is still owed: the chunk is not done yet.
    bool SignatureOwed() const;
    // The tag stream has been read past the read offsets: links whose answers are still to
    // be handed out, and the record held back behind them.
    bool ReadlessReadAhead() const;
    // Bytes of the archive file's stream that a record handed out (header, network order,
    // and its size bytes of data behind it) stands for: a readless substitute its stored
    // block, a signature record or threshold record nothing, any other record itself.
    int64_t StreamBytesOf(char const* record, uint32_t size) const;
    int ReadSubstitute(char* buf, int n, bool fromMetaData);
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

private:
    // The steps of CreateMediaObjectSpecific: the store's mount paths (the reserved one, then
    // the volume's others), the ring of dedup blocks with its sizes, the chunk size limit.
    void AddStoreMountPaths(CFSInitParams const& params, ZQMMreserveMount* reservation);
    void InitDedupBlockQueue(class ZQPlatformInfo& info);
    void ReadMaxChunkSize(class ZQPlatformInfo& info);

public:
    int DestroyMediaObjectSpecific() override;

    // Where ReadDataSpecific reads: the tag stream (the chunk metadata file, or the open
    // link's block), or the data source the stream state chooses.
    enum DMReadFrom : int32_t { eReadFromMetaData = 0, eReadFromData = 1 };
    // Asked about each link's primary when links are not followed; 0 accepts the primary.
    typedef int (*LPFN_IS_PRIMARY_VALID)(void* context, CPrimaryRecord const& primary, bool isAlternate,
                                         unsigned long long physicalSize);

    // The mover's own operations, behind the base's in the table of virtual operations.
    virtual int ReadDataSpecific(char* buf, int n, DMDataType dataType, DMReadFrom from, int archiveFileId);

private:
    // The steps of ReadDataSpecific: n bytes, or 0, -1 or -2 as ReadDataSpecific gives them.
    int ReadTagStreamBytes(char* buf, int n, int archiveFileId, long long chunkId);
    int ReadDataSourceBytes(char* buf, int n, DMDataType dataType, int archiveFileId, long long chunkId);
    int ReadShortOfWanted(int wanted, int got, int site, int archiveFileId, long long chunkId);
    // "stored block of primary P in SFile n at offset o of chunk C (file)" while a link's
    // block is read; empty otherwise.
    std::string StoredBlockBeingRead() const;
    // "CRC failure on the data of a record of the metadata file F of chunk C", of the open chunk.
    std::string MetadataCrcFailure() const;
    // A tag header kept for its data's check; data checked against the header's length and CRC.
    bool ReadBytesCheckOut(char* buf, int r, DMDataType dataType);

public:
    virtual long long getPhysicalStartOffsetforCurrChunkForAuxCopy();
    virtual int ReadChunkPrimaryData(int flags, bool checkIndexAccess, uint32_t sfileLimit, char* buffer,
                                     uint32_t bufferSize, uint64_t& neededSize, uint32_t& sfileNumber,
                                     std::vector<ReadPrimary>& primaries, uint64_t& highestSfileOffset,
                                     _SDDBMntPathInfo& mpInfo, bool& endOfChunk);

private:
    // The steps of ReadChunkPrimaryData. The first two return true when the call ends with
    // result: the index opened at the chunk's first entry, then the walk to the first valid
    // entry of SFile sfileNumber or later.
    bool StartChunkPrimaryData(bool listing, bool checkIndexAccess, uint32_t bufferSize, uint64_t& neededSize,
                               uint32_t& sfileNumber, _SDDBMntPathInfo& mpInfo, int& result);
    bool SkipToChunkPrimaryRun(uint32_t sfileLimit, uint32_t& sfileNumber, _SDDBMntPathInfo& mpInfo,
                               bool& endOfChunk, int& result);
    int OpenChunkPrimarySfile(int flags, uint32_t& sfileNumber);
    // The entries of one run into primaries, total their bytes; 0 or the index error.
    int CollectChunkPrimaryRun(uint32_t bufferSize, uint32_t sfileNumber, std::vector<ReadPrimary>& primaries,
                               uint64_t& highestSfileOffset, _SDDBMntPathInfo& mpInfo, bool& endOfChunk,
                               uint64_t& total);
    int ReadChunkPrimaryRun(char* buffer, uint64_t start, uint64_t total, _SDDBMntPathInfo& mpInfo);

public:
    virtual int ReadPrimaryDataIds(std::vector<uint64_t>& ids, uint32_t idLimit, bool& endOfChunk,
                                   bool checkIndexAccess);
    virtual int InitPrimaryFile(uint64_t chunkId, int volumeId, int mountPathId, uint64_t domainId,
                                _SDDBMntPathInfo* mpInfo, int engineId);
private:
    // Its step: the primary file's store parameters from the mount path's information.
    void FillPrimaryFileParams(CFSInitParams& params, SMountInfo const& info, int volumeId, int mountPathId,
                               int32_t cacheMountPath);
public:
    virtual int DeInitPrimaryFile();

    // Connects to the deduplication database of the stream's store, or checks the connection
    // made before: 0, or the client's error code (also the mover's last error code).
    int ConnectSIDB();
    // Kind of the media-manager message contexts the mover opens.
    static constexpr int kMsgInstanceKind = 2;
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
    // Makes the tail slot of the ring the current block of type 0 (records for the chunk
    // metadata file) or 1 (deduplicable data), first letting the head leave a full ring.
    int AllocDataBlock(int BlockType, int site);
    // Hands the current block over: type 0 becomes complete, type 1 goes to the database.
    int SubmitDataBlock();
    int SubmitAndAllocDataBlock(int BlockType, int site);
    // The oldest submitted block; null when none is pending or its sequence is wrong.
    SDataBlock* GetHeadBlock();
    // Collects the oldest query-and-insert answer and completes (and stores) its block.
    int WaitInsertQueue();
    int WaitAndProcessHeadBlock();
    int WaitAndProcessAllBlocks();
    // Lets complete blocks leave the ring from its head, in stream order.
    int ProcessCompletedBlocks();
    // Append one record to the current data (type 1) or metadata (type 0) block; size or
    // an error.
    int WriteToDataFileCache(char const* data, int size, int* err);
    int WriteToMetaDataCache(char const* data, int size, int* err);
    // Completes the current deduplicable block from its signature record and submits it.
    bool OnPlFsSignature(SPlSignatureBuffer* sig, uint32_t afId);
    // The current block cannot take size more bytes.
    bool BlockCannotTake(int size) const;
    // Appends to the current block, growing its buffer in 4 KiB steps up to its limit.
    bool AppendToCurrentBlock(char const* data, int size);

    // ---- Stored blocks, link tags and bad chunks.
    // Reserves the SFile slot of the next stored block, once per block.
    int StartDataFile();
    // The 96-byte start and end tags of a stored block, into the current SFile; the end tag
    // stores 96 into written when given.
    // The start tag names the block it opens (its primary's id and signature).
    int WriteDedupStartTag(int* written, CPrimaryRecord const& block);
    int WriteDedupEndTag(int* written);
    // A start or end tag of a stored block into the current SFile; block names a start
    // tag's block.
    int WriteDedupTag(uint32_t type, char const* name, int* written, CPrimaryRecord const* block);
    // Stores a new block: its slot and location, start tag, the records as received, end tag.
    int WriteDedupBlock(SDataBlock* block);
    // Checks a link and appends its 304-byte link tag to the chunk metadata file; stores 304
    // into written when given. The records stay in host order.
    int WriteLinkTag(CPrimaryRecord* primary, CSecondaryRecord* secondary, int* written);
    // A block the database answered, leaving the ring (fromRing) or the client-side path:
    // its link, for a new one its index entry and commit entry, the archive file's
    // counters, and a commit when one is due.
    int OnDedupBlockComplete(SDataBlock* block, bool fromRing);
    // Reports the chunk of the link being read as bad; 0.
    int MarkSfileChunkBad();
    // Reports what is missing on the mount path of a primary that cannot be opened.
    void CheckAndMarkPrimarySIDBRecordsBad(void* logonToken, std::string mountPath, CPrimaryRecord primary,
                                           bool newFormat);
    // Records the chunks and primaries in the dedup database, so that no later backup
    // references a block stored there: 0, or the database's code.
    int StoreBadChunkInfoInDB(std::vector<unsigned int>* volumeIds, std::vector<unsigned long long>* chunkIds,
                              std::vector<unsigned long long>* primaryIds) override;

    // ---- Media buffers, commits and chunk close.
    // Flushes the metadata file and the SFiles, then commits the pending database updates.
    int FlushAndUpdateDDB();
    // The chunk metadata file (pad: the older layout's last block padded with '0').
    int FlushMetaDataBuffer(bool pad);
    // The SFiles and their index, waiting for the delayed flushes.
    int FlushDataFileBuffer();
    int FlushDataBuffer() override;
    // Staging writes of the older layout (not a deduplicating device): size, the count a
    // short write with an error reached, or -1.
    int WriteToMetaDataStaging(char const* data, int size, int* err);
    int WriteToDataFileStaging(char const* data, int size, int* err);
    // One staging buffer of the older layout, written through to the metadata or the data file.
    int WriteStaged(std::unique_ptr<char[]>& buffer, int32_t& used, int32_t& written, bool toMetaData,
                    char const* data, int size, int* err);
    int WriteChunkHeader(int const& afId) override;
    int CreateChunkSpecific() override;
    int checkMediaSpaceAndSpanIfNeeded(int const& afId, long const& size, bool& newChunk, bool force) override;
    long long GetRemainingSpaceInChunk(long long const& wanted) override;
    int MarkChunkBadSpecific() override;
    // 1 for success, 0 for failure, as the base's chunk close reads it.
    int CloseChunkSpecific() override;
private:
    // Its steps: the read side's close; the index sizes added to the archive file's metadata.
    int CloseStoreReadChunk(char const* kName);
    bool AddIndexSizesToArchiveFile(char const* kName);
protected:
    // Cloud limits of a chunk's index files: a new chunk starts when one is reached.
    static constexpr uint64_t kCloudSfileIndexLimit = 66584576;
    static constexpr uint64_t kCloudMetadataIndexLimit = 267911168;
    // Stream bytes since the last commit above which a commit is due.
    static constexpr int64_t kCommitBytesLimit = 0xFFFFFFFFll;

    // ---- Write entry.
    // The auxiliary-copy writer's start of an archive file it meets first: closes the chunk
    // of the one before, creates it in a chunk and places the archive-file offset where the
    // archive manager has it start. 0, or the failed step's result.
    int StartAuxCopyArchiveFile(int afId, bool& newChunk, unsigned long long& afOffset, int& flags);
    int Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written, unsigned long long afOffset,
              int& flags, _JobContext* jobContext) override;
    int WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                            unsigned long long& afOffset, int& flags, _JobContext* jobContext) override;
    // Writes the record at buffer + cursor and moves the cursor to the next one (more
    // turns false after the last). size is the buffer's length, -1 for a lone record.
    int WriteATagHdrDataPair(int afId, char const* buffer, int64_t size, bool& newChunk, unsigned long long& afOffset,
                             bool& more, int64_t& cursor, DMDataWritten& written, int& flags, bool& resetMetaOffset,
                             _JobContext* jobContext);

private:
    // The steps of WriteATagHdrDataPair. -1 after the size refusal is logged and failed with.
    int RefuseTagRecordSize(int afId, int64_t shown);
    // The record's size for its type and its CRC as it came in.
    bool AcceptIncomingRecord(int afId, _PIPE_LINE_TAG_HEADER const* nbo, _PIPE_LINE_TAG_HEADER const& hdr);
    void TraceIncomingRecord(_PIPE_LINE_TAG_HEADER const& hdr, char const* data);
    // The record's archive file (the stream's when the record names none), begun first
    // on an auxiliary copy; null when there is none.
    CDMArchFileInfo* ArchiveFileOfIncomingRecord(int afId, _PIPE_LINE_TAG_HEADER* nbo, _PIPE_LINE_TAG_HEADER& hdr,
                                                 bool& newChunk, unsigned long long& afOffset, int& flags);
    // The archive-file offset and the chunk's sizes moved by a written record.
    void AccountWrittenRecord(_PIPE_LINE_TAG_HEADER const& hdr, char const* data, CDMArchFileInfo* af,
                              unsigned long long& afOffset, DMDataWritten& written, long long logical,
                              long long uncompressed);

protected:
    // The deduplicating device's path for one network-order record.
    int WriteATagHdrDataPairForZQSIDevice(_PIPE_LINE_TAG_HEADER* nbo, bool& newChunk);

private:
    // The steps of WriteATagHdrDataPairForZQSIDevice, on one SDeviceRecord.
    struct SDeviceRecord;
    // The chunk-metadata index entry of an item header.
    int IndexItemHeader();
    int WriteRecordWithoutSignatures(SDeviceRecord const& rec);
    // A signature (PL_FS_SIGNATURE or a client-side one) handed to its handler; it ends a run.
    int TakeSignatureRecord(SDeviceRecord const& rec, bool& newChunk);
    // A deduplicable record after non-deduplicable ones opens a block of its own.
    int StartDedupRun(SDeviceRecord const& rec);
    int AppendDeviceRecordToMetaData(SDeviceRecord const& rec, bool inRun);

protected:
    // ---- Client-side deduplication: signatures the client's database answered (0x142)
    // and ready client links (0x8d), whose references are added asynchronously.
    bool OnPlFsCLDedupSignature(char const* data, uint32_t afId, bool& newChunk);

private:
    // The steps of OnPlFsCLDedupSignature, sharing one SClientSignature.
    struct SClientSignature;
    // A threshold the source asked for; true when that was all it asked.
    bool TakeClientSignatureThreshold(SClientSignature const& sig);
    // The archive file, and the current block alone, outside the queue, with the database reached.
    bool PrepareClientSignatureBlock(SClientSignature& sig, uint32_t afId);
    void LoadClientSignatureRecords(SClientSignature& sig);
    // The answer's kind against the block's bytes: a cache-database answer confirmed, a
    // sealed-store block cloned, a client's block of the size its primary gives.
    bool CheckClientSignatureAnswer(SClientSignature& sig, uint32_t afId);
    bool ConfirmCacheDbSignature(SClientSignature& sig);
    bool CloneSealedStoreBlock(SClientSignature& sig, uint32_t afId);
    bool StampNewClientPrimary(SClientSignature const& sig, uint32_t afId);
    // A new block written and queued for commit; the block then completes.
    bool CompleteClientSignatureBlock(SClientSignature const& sig);
    bool AccountClientSignatureBlock(SClientSignature const& sig, uint32_t afId);

protected:
    int OnWritePlDmSiLink(uint32_t linkOffset);
    // Takes the oldest add-reference answer, waiting up to timeoutSec seconds (0: not at
    // all), and rewrites its link in its block: 0 (also with nothing in flight), 53013 when
    // no answer came, or the client's error.
    int WaitAddRefQueue(int timeoutSec);
    // One add-reference request in flight: the ring slot holding the link, the client's
    // request id, the link's offset in that slot's buffer.
    struct SAddRefCtx {
        int32_t iBlockIndex = -1;
        uint64_t ullRequestId = 0;
        uint32_t uLinkOffset = 0;
    };
    // Oldest first; at most m_nMaxAddRefQueueLen.
    std::list<SAddRefCtx> m_AddRefList;
    // ---- End of client-side deduplication.

    // ---- Older single-instance write path (a mover without the device flag): each run of
    // deduplicable records goes to a data file of its own, marked in the metadata by
    // reference headers. One network-order record; 0 or -1.
    int WriteATagHdrDataPairForSI(_PIPE_LINE_TAG_HEADER* nbo, bool& newChunk, bool& resetMetaOffset);
private:
    // Its steps: a run's data file and start record; an item header's metadata-offset record.
    int StartRunDataFileForSI(int afId, int& err);
    int WriteMetadataOffsetForSI(int afId, bool newChunk, bool& resetMetaOffset, int& err);
protected:
    // Ends the run: end record, data-file flush and close, then a pending PL_DATA record.
    int writeReferenceHDREnd(int afId, int size, _PIPE_LINE_TAG_HEADER* hdr, char const* rec, int& err);
    // Room asked for before each record outside a deduplicable run (device path) and before
    // each item header (older path).
    static constexpr long kItemSpaceCheckBytes = 0x2800;
    // The record's archive-file offset, which an item header of the older path keeps.
    unsigned long long m_ullOlderRecordAfOffset = 0;
    // One of this path's own records (network order, size bytes in all) into the metadata
    // staging: CRC-present bit cleared, the CRC stored when the tag-CRC setting is on.
    bool StageOwnRecord(_PIPE_LINE_TAG_HEADER* record, int size, int& err);
    // The media object's last error becomes the mover's; -1.
    int FailWithMediaError();
    // Restore's handlers of the reference-header start (0x8b) and end (0x8c) bodies. The
    // start's records are read only from an extended body: a short one carries none.
    bool OnPlRefHdrStart(char* body, uint64_t bodySize = kRefHdrShortBodySize);
    bool OnPlRefHdrEnd(char* body);
    // ---- End of the older reference-header scheme.

    // ---- DR reader on dedup chunks.
public:
    int DrReaderGetChunkInformation(DrReaderMetaData& md, bool& endOfMedia, bool detectTrailer) override;
    int DrReaderReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk, _PIPE_LINE_TAG_HEADER& hdr) override;

protected:
    // One scan step between the media object's open and close: 0, or -1 with the error set.
    int DrScanObjectAtFileNumber(DrReaderMetaData& md);

public:
    // ---- Dedup-database reconstruction: every link of the open chunk's metadata file.
    int InitializeDedupDBReconstructorLinkReader() override;
    int GetDedupDBReconstructorLinks(char* buffer, int size, int& filled, int& count, bool& done) override;
    int DeInitializeDedupDBReconstructorLinkReader() override;
    // Size of one entry GetDedupDBReconstructorLinks places: the link's tag header, then the link.
    static constexpr int kReconsLinkEntrySize = static_cast<int>(sizeof(SILinkHdrWithTagHdr));

protected:
    // False (logged under fn) when the reserved mount path is a data-server path of a
    // configuration type no file-system interface serves.
    bool DataServerTypeValid(char const* fn);
    // The link reader's file-system parameters over the chunk's metadata file.
    bool BuildReconsFSInitParams(std::string const& metadataFile, CFSInitParams& params);

protected:
    // ---- Restore reading: the tag stream, its data sources and link tags.
public:
    int Read(char* buf, DMReadParams& params, bool headerAndData) override;

private:
    // The chunk that holds the reader's next bytes opened, when the one open does not.
    bool OpenChunkForRead(int afId, DMReadParams const& params, CDMArchFileInfo*& af);
    // The archive file has no bytes in the chunk (logged).
    bool NothingToReadInChunk(int afId, CDMArchFileInfo const& af);
    int ReadRecordData(char* buf, DMReadParams& params, CDMArchFileInfo& af, int afId);
    int ReadRecordHeader(char* buf, DMReadParams& params, bool headerAndData, CDMArchFileInfo& af);

public:
    // The next record's tag header, network order into buf and host order into hdr: 96, 0 at
    // the end of the chunk's tag stream, -1, or -2 when the store (not the chunk) failed.
    int ReadTagHeader(char* buf, tag_header_t& hdr, bool followLinks, LPFN_IS_PRIMARY_VALID isPrimaryValid,
                      void* context);

private:
    // Where a step of a walk over the tag stream leaves it: on to the walk's next step, on to
    // the next record, out with the record to hand out, or out with the walk's result.
    enum class EReadStep : int { kGoOn, kNextRecord, kHandOut, kReturn };
    // What the steps of ReadTagHeader share about the record being read.
    struct STagHeaderRead;
    int HandOutThresholdTag(STagHeaderRead& w);
    // An answered link from the link checker, in place of a header read from media.
    EReadStep TakeAnsweredLink(STagHeaderRead& w);
    // The header saved by a seek, the one held for the link checker, or the next on media.
    EReadStep TakeStoredTagHeader(STagHeaderRead& w);
    EReadStep HoldOrHandOutRecord(STagHeaderRead& w);
    EReadStep ReadDedupRecordData(STagHeaderRead& w);
    // Offset, reference-header and block start/end records.
    EReadStep OnStreamMarker(STagHeaderRead& w);
    // The end of a block the target lacked becomes the signature that stands for it.
    EReadStep EndLinkWithSignature(STagHeaderRead& w);
    EReadStep OnLinkRecord(STagHeaderRead& w, bool followLinks, LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context);
    int HandOutTagHeader(STagHeaderRead& w);

public:
    // The next tag header as stored: dedup records come back, links are not followed.
    int ReadTagHeaderNoQuery(char* buf, tag_header_t& hdr);

protected:
    // A link whose primary the check refused: true when the database names another copy of
    // its block that the check accepts.
    bool TakeAlternatePrimary(SILinkHdr* link, LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context);
    // The chunk metadata file: bytes read (fewer at its end), or the store's negative result.
    int ReadFromMetaData(char* buf, unsigned long n);
    bool OnPlSiLink(tag_header_t* tag, char* data);
    // startNBO: the start tag as read, which must name the block the link was opened for.
    bool OnPlSiStart(_PIPE_LINE_TAG_HEADER const* startNBO, char* data);
    // A record read from an open link's SFile block: its start tag first, then only records
    // a block can hold, up to its end tag. False, with 1204, for anything else.
    bool AcceptLinkedRecord(_PIPE_LINE_TAG_HEADER const* nbo, char const* who);
    bool OnPlSiEnd(char* data);
    // A chunk opened for reading: the read block size from the media, the read buffer empty.
    void ResetReadBuffer();

    // ---- Auxiliary copy: records of a dedup chunk, links followed, for a copy writer.
public:
    int ReadForAuxCopy(char* buffer, DMReadParams& params, bool& endOfChunk, bool unused) override;
    int ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedHeader, DMReadParams& params,
                       bool& endOfChunk, bool validateLinksOnly, LPFN_IS_PRIMARY_VALID isPrimaryValid,
                       void* context) override;

private:
    // The steps of the batch ReadForAuxCopy. The first three give 1 (the record goes on), 0
    // (the batch ends whole) or -1: the next tag header, room for the record in the batch
    // (else its header saved for the next call), its data.
    int ReadAuxBatchTagHeader(char* at, bool validateLinksOnly, LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context,
                              CFSInitParams& fsParams, bool& endOfChunk);
    int FitAuxBatchRecord(char const* at, uint32_t size, int used, int bufferSize,
                          _PIPE_LINE_TAG_HEADER& savedHeader, DMReadParams& params);
    int ReadAuxBatchRecordData(char* at, uint32_t size, int recordAf);
    // Marks the chunk bad when the error code blames it rather than the store.
    void MarkAuxChunkBadIfItsFault(CFSInitParams& fsParams);

protected:
    // A link is being followed and its block gave other than the bytes the link announced.
    bool LinkReadMismatch() const;
    // Says so: r bytes came where the link announced more, while reading the header or data.
    void LogLinkReadMismatch(int r, char const* reading, int line);
    // ---- End of the auxiliary copy.

    // ---- Corrupted-range substitution and index-free restore.
public:
    // The last read failed on damaged data (a bad tag header, a data CRC, a short read).
    bool IsChunkCorrupted() override;
    // The chunk the damaged data lies in: the open link's SFile chunk, else the chunk read.
    long long GetOrigChunkId() override;
    // Starts handing out substitutes for the range from the failed record (headerFailed:
    // its header read failed; else its data read) to the next file header: 1, or 0 refused.
    int InitAuxCopyCorruptedChunkInfo(bool headerFailed) override;
    // One index-free read answered from the substitute range: 0 or -1.
    int ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& endOfChunk,
                              unsigned long long& recordOffset) override;
    int ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& endOfChunk,
                                     unsigned long long& recordOffset) override;

private:
    // The steps of ReadChunkForIndexFreeRestore: a record's header, or its data.
    int IndexFreeReadTagHeader(char* buffer, DMReadParams& params, bool& endOfChunk, unsigned long long& recordOffset);
    // ReadTagHeader gave r, not a header: the chunk's end, or a failure.
    int IndexFreeTagHeaderNotRead(int r, DMReadParams& params, bool& endOfChunk);
    int IndexFreeReadTagData(char* buffer, DMReadParams& params, unsigned long long& recordOffset);
    // Counts the data read into the chunk's read size; advance: how far it moves the reader.
    bool CountIndexFreeTagData(char const* buffer, int n, int64_t& advance);

protected:
    // Ends the substitution and puts the readers at the next file header; false when reading
    // cannot go on behind the substitute.
    bool OnEndOfProcessCorruptedBytes();
    // Forgets the tag stream's buffered bytes and any link being read.
    bool ResetReaderState();
    // A substitution still under way: the chunk may be neither opened nor closed (logged
    // under who).
    bool CorruptedRangePending(char const* who);
    std::unique_ptr<AuxCopyCorruptedChunkInfo> m_pCorruptedChunkInfo;
    // ---- End of the corrupted-range substitution.

    // ---- Seeking and chunk opening for restore.
public:
    int Seek(long long offset, bool logical) override;

private:
    // The steps of Seek: the offset's chunk opened, the reader put at its item directly
    // where the chunk tells where items lie (walk false), the result judged.
    bool SeekNeedsAnotherChunk(long long offset, bool logical, CDMArchFileInfo const& record);
    int OpenChunkForSeek(long long offset, bool logical, int afId, CDMArchFileInfo*& record);
    void NoteSeekItemOffset(long long offset);
    int SeekDirectly(long long offset, bool logical, CDMArchFileInfo& record, bool& walk);
    void StandAtItemStart(CDMArchFileInfo& record, long long offset, uint64_t metaOffset);
    int ConcludeSeek(long long offset, bool logical, bool found, CDMArchFileInfo const& record);

protected:
    int OpenChunkSpecific() override;
    void initRecallSchemeForSingleInstancingFromReg() override;
    // Reads the tag stream on from where the reader stands until the read offset (logical
    // or physical) reaches offset, opening only a link whose block holds it: 0 when the walk
    // ended (the caller judges where it stands; found: a logical walk stopped at the record
    // holding the offset), -1 when it failed.
    int SeekWalk(long long offset, bool logical, int afId, bool& found);

private:
    // What the steps of SeekWalk share.
    struct SSeekWalk;
    // The walk's ways out on a short read (0) and on damage (-1).
    int SeekReadFailed(long long offset);
    int SeekFoundDamage();
    void TraceSeek(SSeekWalk const& w, char const* what);
    EReadStep ReadSeekTagHeader(SSeekWalk& w);
    // A record that is not a dedup record: read past, or the walk stops at it.
    EReadStep SeekPastPlainRecord(SSeekWalk& w);
    EReadStep SeekThroughDedupRecord(SSeekWalk& w);
    // A link: its block stepped over, or opened when it holds the offset.
    EReadStep SeekOverLink(SSeekWalk& w, char* data);

    // ---- Opening a link's data.
protected:
    // Opens the data a link's primary (host order) names, trying the database's alternates
    // when it cannot be opened; leaves m_pPrimaryFile at the block's start tag.
    bool OpenLink(CPrimaryRecord primary, CSecondaryRecord secondary);

private:
    // The steps of OpenLink for one primary: its mount path, its reader opened (0 or the
    // open's result), a failure logged and the primary's records marked bad, the
    // database's alternates asked for once.
    bool LinkMountPathInfo(CPrimaryRecord const& current, long long amId, SMountInfo& mp);
    int OpenLinkReader(CPrimaryRecord const& current, SMountInfo const& mp);
    void OnLinkReaderOpenFailure(CPrimaryRecord const& current, SMountInfo const& mp, int result);
    bool FetchAlternatePrimaries(CPrimaryRecord& current, CSecondaryRecord const& sec,
                                 std::vector<CPrimaryRecord>& alternates);

protected:
    // Copies a primary's whole stored block into buffer and restamps its tag headers with
    // afId (a fresh CRC where one is kept).
    bool ReadSfileData(uint32_t afId, uint32_t& keyReference, CPrimaryRecord const& primary, char* buffer,
                       uint64_t size, bool& encrypted);

private:
    // The steps of the cloning ReadSfileData: the stored block read whole from start, then
    // its records checked and restamped.
    bool ReadClonedBlock(uint32_t afId, CPrimaryRecord const& primary, CFSInitParams& params, uint64_t start,
                         char const* path, char* buffer, uint64_t size);
    bool RestampClonedRecords(uint32_t afId, uint32_t& keyReference, CPrimaryRecord const& primary, uint64_t start,
                              char const* path, char* buffer, uint64_t size);

protected:
    bool ReadSfileData(uint32_t afId, CPrimaryRecord const& primaryNBO, std::string& buffer);

public:
    // Reads the start tag of the stored block that a link's primary (host order) names, opened
    // as OpenLink opens it but on a reader of its own, with no alternates tried and no damage
    // reported: a database reconstruction checks that each link leads to its own block. 0
    // with the identity the tag carries, or a media-manager code with why there is none (also
    // in the error text). With `block`, the stored block's bytes from its start tag on, as many
    // as its primary names (start and end tag included), or fewer where its SFile ends.
    int ReadLinkedBlockIdentity(CPrimaryRecord const& primary, SBlockIdentity& found, std::string& why,
                                std::vector<char>* block = nullptr);

    // ---- Primary-data reading for data verification.
protected:
    int GetDataVerfErrorForSFileIndexOpenFailure(int indexResult, bool fromAccessProbe);
    int CheckChunkFolderAccess(std::string const& chunkFolder);
    // Checks a mount-path root needs in a row before it counts as accessible: read once per
    // process from the registry (0 until read), at least 1.
    static uint32_t MountPathAccessCheckAttempts();
    static std::atomic<uint32_t> s_uMaxAttemptCount;
    // Logs where the reader stands in the chunk and in the primary file, after a read error.
    void LogPrimaryFileDetails();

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
    int32_t m_nReadBufSize = 0;    // bytes m_pReadBuf holds
    int32_t m_nReadBlockSize = 0;  // bytes of one read block of the chunk being read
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
    // A backup's look at the block of a primary the database would reference (writing only).
    std::shared_ptr<CStoredBlockCheck> m_pStoredBlockCheck;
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
    // Links whose blocks were opened for reading.
    uint64_t m_ullLinksOpened = 0;
    // The last read of the tag stream met the end of the chunk metadata file.
    bool m_bTagStreamEnded = false;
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
    std::list<_SignatureRespParam> m_SigRespList;
    std::list<_QueryMessageProp> m_QueryPropList;
    int64_t m_llSfileIdxPos = -1;
    SSfileContainerIndexEntry m_SFileIndexEntry;
    bool m_bSfileOpened = false;
    // The store that reads the SFile-container index of the chunk being verified. Its own,
    // never m_pSIFS: that one may be the media object.
    std::unique_ptr<SingleInstancer_FS> m_pPrimarySIFS;
    bool m_bSeekInsideLink = false;
    // Where the reader stands in the SFile-container block of the open link.
    enum class BlockFrame { kNone, kStartDue, kRecords };
    BlockFrame m_eBlockFrame = BlockFrame::kNone;
};
