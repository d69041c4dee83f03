#pragma once
// The catalogue-and-restore utility of the DR side: reads a volume's label, catalogues what
// the DR reader finds on it into the catalogue database, and restores archive files chunk by
// chunk from that catalogue without the central server. The outside DR tool derives from it;
// the tape catalogue uses it as it stands.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DR/DRDatabase.h"
#include "DR/DrLog.h"
#include "DR/DrReaderQuor.h"
#include "DataMover2/DrReaderMetaData.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/threads/ZqSync.h"

class ZQJobQuery;
class ZQOnMediaLabelLib;
class ZqcBlockCipher;
class ZqcBucket;

// Where an interrupted catalogue pass stopped.
class TapeCatRestartStr {
public:
    TapeCatRestartStr() = default;
    TapeCatRestartStr(TapeCatRestartStr const& other) = default;
    TapeCatRestartStr& operator=(TapeCatRestartStr const& other) = default;
    ~TapeCatRestartStr() = default;

    std::string barCode;
    int32_t fileMark = -1;
};

// Last error codes of the utility (the tape catalogue uses the same range).
namespace DrUtilErr {
inline constexpr int kNone = -1;
inline constexpr int kLabelOrReaderSetUp = 64004;
inline constexpr int kNoLabel = 64012;
inline constexpr int kLabelRecord = 64013;
inline constexpr int kCatalogStart = 64014;
inline constexpr int kNextObject = 64015;
inline constexpr int kMediaPassword = 64016;
// The catalogue's own: the medium holds archive-file ids that name other archive files in it.
inline constexpr int kArchiveFileIdTaken = 64017;
}  // namespace DrUtilErr

// What the utility asks of its user through the display callback.
namespace DrDisplay {
inline constexpr int kRequest = 0;
inline constexpr int kInfo = 1;
inline constexpr int kVerifyPassword = 2;
inline constexpr int kAskPassPhrase = 3;
inline constexpr int kPassPhraseFailed = 4;
inline constexpr int kErrorOnce = 5;
inline constexpr int kFileSize = 6;
}  // namespace DrDisplay

// Media types the utility tells apart: 1 to 9000 tape, this one disk.
inline constexpr int kDrDiskMediaType = kMMMediaTypeDisk;
inline constexpr int kDrTapeMediaType = 1;

class CDRRestoreUtil {
public:
    using NewAFCB = void (*)(AFileMetaDataRec const& rec, void* context);
    using DisplayCB = bool (*)(std::string& text, int kind, void* context);

    explicit CDRRestoreUtil(CDRDatabase* db);
    CDRRestoreUtil(CDRDatabase* db, char* accessPath, int mediaType);
    CDRRestoreUtil();
    // Not virtual: each owner deletes the object through its own type.
    ~CDRRestoreUtil();
    CDRRestoreUtil(CDRRestoreUtil const&) = delete;
    CDRRestoreUtil& operator=(CDRRestoreUtil const&) = delete;

    // The slot order below is the interface.
    virtual bool RestoreOperation(unsigned long aFileId, int* status);
    virtual bool RestoreOperation(unsigned long aFileId);
    virtual void SetRestoreLocation(char* path);
    virtual bool FinalizeRestore(bool);
    virtual void SetStartFileMarker(int fileMarker);
    virtual void SetEndFileMarker(int fileMarker);
    virtual bool InitializeForRestore(char const* name);

    // ---- set-up ----
    void InternalInit(CDRDatabase* db, char const* accessPath, int mediaType);
    void SetLogFileName(char const* name);
    void SetCatalogDbPath(std::string path);
    void SetJobId(unsigned long jobId);
    void SetSingleInstancedData(bool singleInstanced);
    void SetNewAFCB(NewAFCB callback, void* context);
    void SetDisplayCB(DisplayCB callback, void* context);
    bool JobQueryInit();
    void SetLastErrorMsg(char const* text);

    // ---- queries ----
    int GetLastErrorCode() const { return m_nLastErrorCode; }
    std::string const& GetLastErrorMsg() const { return m_sLastErrorMsg; }
    bool IfEndOfTapeReached() const { return m_bEndOfTapeReached; }
    // The last pass read a label and then found no object on the medium: a blank medium.
    bool FoundNothing() const { return m_bFoundNothing; }
    int GetBlockSize() const { return m_nBlockSize; }
    bool isStopOperation();
    bool DisplayMsg(std::string& text, int kind);

    // ---- registry items of the key "DR" ----
    bool GetRegisteryItemValue(char const* name, char* buffer, int size);
    bool SetRegisteryItemValue(char const* name, char const* value);

    // ---- on-media label ----
    bool readOML();
    bool readOML(int blockBytes);

private:
    // The label's block off the medium at the size, and the block size the medium uses.
    bool readLabelBlock(int blockBytes, char*& buffer, int32_t& usedBytes);
    // The label whole: its magic, and every field ending inside its width.
    bool checkLabel(char const* buffer, int32_t usedBytes, int blockBytes);
    void logLabel();
    // The label's medium in the catalogue, added when it is not there yet.
    bool recordLabel();
    // Whether the cartridge loaded for the chunk, or the disk volume folder at its access
    // path, carries the media id the catalogue recorded for it: another home's medium under
    // that barcode or path is never read for it.
    bool isCataloguedMedium(ChunkInfoRec const& chunk);

public:
    // False when the catalogue folder cannot hold the label's copy whole.
    bool GenerateOMLfile(char* buffer, int length);
    ZQOnMediaLabelLib* CreateOMLLibObject(int mediaType, char* accessPath);
    void DeleteOMLLibObject(ZQOnMediaLabelLib* lib);
    bool verifyMediaPassword();

    // ---- catalogue pass ----
    bool CatalogOperation();

    // The first file mark a catalogue pass reads: the label's file stands before it.
    static constexpr int kFirstCatalogFileMark = 2;
    // A chunk of a tape whose header the pass read, by its archive file, its number in it and
    // the file mark it stands at.
    struct ChunkOnTape {
        uint32_t aFileId = 0;
        uint32_t seqNo = 0;
        int fileMark = 0;
    };
    // What the last pass over a tape saw of the tape's extent, which the catalogue cannot hold.
    struct CatalogPassEnd {
        std::string barcode;
        // The first file mark read; past kFirstCatalogFileMark the tape's start was not read.
        int startedAt = kFirstCatalogFileMark;
        // The first file mark left unread when the pass stopped at its end file mark; 0 when it
        // read on to the tape's end.
        int stoppedBefore = 0;
        // The chunk whose header was read last and whose chunk map never followed before the
        // tape ended: the tape is cut inside it.
        std::optional<ChunkOnTape> cutInside;
        // The chunk whose header was read last and whose chunk map lies past the end file mark
        // the pass stopped at: the pass read part of it, its archive file not at all.
        std::optional<ChunkOnTape> mapUnread;
        // The objects passed over as too short to tell, as a job stopped while writing them leaves
        // them (a file, else the object's file number); on disk as on tape.
        std::vector<std::string> cutShort;
    };
    // Empty barcode when the last pass read no tape (cutShort holds what disk gave too).
    CatalogPassEnd const& LastPassEnd() const { return m_passEnd; }

private:
    // The medium's label read and its password checked, and the reader ready.
    bool startCatalogPass();
    // The pass's file marks: from a restart point of this medium, else from the first object.
    void setCatalogFileMarks(std::string const& barCode, TapeCatRestartStr& point);
    // Every object of the medium stored in the catalogue; false when the pass stops early.
    bool readCatalogObjects(std::string const& barCode, TapeCatRestartStr& point, bool& handled, bool& stored);
    bool storeCatalogRecord(DrReaderMetaData& record);
    // The first chunk of an archive file closed without a record (a backup of no files): no
    // chunk map names it, so its header alone records the archive file, closed and empty.
    bool storeArchiveFileWithoutRecords(DrReaderMetaData const& record);
    // A plain disk volume names a chunk in its chunk-map trailer and holds it in a file of its
    // own, read in either order: a chunk is catalogued only once its file's header was read
    // too. Those whose file was not read at the end of the pass add only their archive files,
    // neither closed by them nor whole.
    bool checksChunkFiles() const;
    bool chunkFileRead(DrReaderMetaData const& record) const;
    bool noteChunkFileRead(DrReaderMetaData const& record);
    bool storeUnreadChunks();
    // The refusal naming every id of the medium that the catalogue holds for another.
    bool refuseTakenIds();
    // What the reader's end leaves: a restart point when the volume was not read to its end,
    // else the catalogue's completion.
    bool endCatalogPass(std::string const& barCode, TapeCatRestartStr& point, bool handled, bool stored);

public:
    bool InitializeDrReader();
    int ReadRestartString(TapeCatRestartStr& point);
    bool WriteRestartString(TapeCatRestartStr point);
    // The job's restart file in the catalogue folder; empty when there is no folder.
    static std::string RestartFileName(std::string const& catalogDbPath, uint64_t jobId);
    bool FillArchiveFileMetada(DrReaderMetaData* record);
    bool FillChunkMetadata(DrReaderMetaData* record);
    bool AppendOracleCatalog();
    void printDRMetaData(DrReaderMetaData* record);

    // ---- restore selection ----
    bool InitializeForRestore(unsigned long aFileId);
    bool InitializeForMultiplexedRestore();
    bool InitializeForFMRestore(unsigned long aFileId);
    void addFileToRestore(unsigned long aFileId);
    void SetRestoreFileNames(bool flag, std::string text);
    void clearAllMaps();
    void printRestoreChunks();

    // ---- restore reading ----
    bool ReadData(char* buffer, int size, unsigned long& bytesRead, unsigned long& extra, bool& moreData);
    bool ReadDataFromCurrentChunk(char* buffer, unsigned long& bytesRead, unsigned long& extra, bool& moreData);
    bool ReadDataFromNewChunk(bool& chunkReady);

private:
    // The archive files of the restore that the chunk holds, into the reader's record of it.
    bool listChunkArchiveFiles(AFileChunkMapRec const& head, ChunkInfoRec const& chunk, DrReaderMetaData& md);
    // The reader on the chunk's medium: re-made for another media type, another volume asked for.
    bool moveToChunkVolume(AFileChunkMapRec const& head, ChunkInfoRec const& chunk);

public:
    bool ReadDataForNewFMChunk(bool& chunkReady);
    static void displayRestoreFileName(std::string& name, void* context);
    static void displayRestoreFileSize(std::string& text, void* context);

    // ---- encrypted archive files ----
    bool checkAndPrepareForEncryptedData();

private:
    // The cipher of one archive file of the restore into its slot; true when it needs none.
    bool prepareAFileCipher(uint64_t aFileId, ZqcBlockCipher*& slot);
    // The data key from the record's key texts, unlocking its RSA key with the built-in
    // pass phrase or else one of the user's.
    bool unlockDataKey(AFileMetaDataRec const& rec, std::string const& dataKeyText, std::string const& rsaKeyText,
                       std::string const& clientName, ZqcBucket& dataKey, ZqcBucket& rsaKey);
    // A pass phrase that opens the RSA-key text, and the RSA key it opens: a cached one, else
    // asked of the user until one does or none is given. The texts are opened per pass phrase:
    // later ones are wrapped under a key the pass phrase gives.
    bool findPassPhrase(AFileMetaDataRec const& rec, std::string const& clientName, std::string const& dataKeyText,
                        std::string const& rsaKeyText, std::string& passPhrase, ZqcBucket& rsaKey);

public:
    bool retriveEncryptionKeys(AFileMetaDataRec* rec, ZqcBucket& dataKey, ZqcBucket& rsaKey);
    void SetPassPhrase(std::string passPhrase);
    bool VerifyPassword();

    // One per process.
    static ZqCriticalSection multiThreadCatalogLock;
    static ZqCriticalSection multiThreadStartCatalogLock;
    static bool isMultiThreaded;
    static ZqCriticalSection* multiThreadStopByUserLock;
    static bool* multiThreadStopByUser;
    static std::string m_sBarCode;
    static bool m_bErrorThrownToUser;

    // Name of the restart-string file's stem and of the saved label file.
    static constexpr char kRestartFileStem[] = "restart_string";
    // The restart line: kRestartBarCodeKey, the barcode, kRestartFileMarkKey, the file mark.
    static constexpr char kRestartBarCodeKey[] = "BarCode:";
    static constexpr char kRestartFileMarkKey[] = " FM:";
    // Longest restart line read back, its NUL included.
    static constexpr int kRestartLineBytes = 512;
    static constexpr char kSavedLabelFile[] = "MEDIA_LABEL";
    // The marker file of a deduplicated disk volume.
    static constexpr char kSingleInstanceMarker[] = ".zqsivolume";

protected:
    // The label field's text in the stored copy (NUL-terminated inside its width).
    char const* OMLField(zqlabel::Field f) const { return m_szOML + zqlabel::Place(f).offset; }
    // The tape label probe over the block sizes, each try a readOML at one size in bytes.
    bool ProbeTapeLabel(bool (*tryRead)(CDRRestoreUtil& self, int blockBytes));

    ZQJobQuery* m_pJobQuery = nullptr;
    std::string m_sCatalogDbPath;
    uint64_t m_nJobId = 0;
    int32_t m_nLastErrorCode = DrUtilErr::kNone;
    std::string m_sLastErrorMsg;
    bool m_bEndOfTapeReached = false;
    std::string m_sAccessPath;
    uint64_t m_nAFileId = 0;
    int32_t m_nMediaType = 0;
    bool m_bNdmpBlockSizeProbed = false;
    uint64_t m_nTotalBytes = 0;
    std::list<AFileChunkMapRec> m_lstRestoreChunks;
    DrReaderQuor m_drReader;
    char m_szOML[zqlabel::kLabelBytes] = {};
    NewAFCB m_pfnNewAFCB = nullptr;
    void* m_pNewAFCBCtx = nullptr;
    DisplayCB m_pfnDisplayCB = nullptr;
    void* m_pDisplayCBCtx = nullptr;
    int32_t m_nStartFileMarker = 0;
    int32_t m_nEndFileMarker = 0;
    int32_t m_nEncryptionType = 0;
    std::list<std::string> m_lstPassPhrases;
    bool m_bStopByUser = false;
    std::string m_sRestoreLocation;
    ZQLogFile m_log;
    CDRDatabase* m_pDatabase = nullptr;
    int32_t m_nBlockSize = 32;
    bool m_bDrReaderInitialized = false;
    int32_t m_nRestoreStatus = 0;
    bool m_bASRRestore = false;
    std::map<uint64_t, ZqcBlockCipher*> m_mapAFileCiphers;
    bool m_bRestoreFileNames = false;
    std::string m_sRestoreFileNames;
    uint64_t m_nBytesRestored = 0;
    char m_szProgress[268] = {};
    int32_t m_nAMId = 0;

public:
    // Written by the tape catalogue between construction and the pass; no setters.
    bool m_bNdmp = false;
    std::string m_sNdmpHost;
    std::string m_sNdmpString2;
    std::string m_sNdmpString3;
    int32_t m_nNdmpNumber = 0;

protected:
    bool m_bSingleInstanced = false;

private:
    // Notes in m_mapIdClashes each archive file of the record that is not the one the
    // catalogue holds under its id (another job, name, time...), whose chunks it holds on
    // media of another domain or media group, or whose chunk it holds on another medium;
    // true while none of this medium's is.
    bool CheckIdsAreOurs(DrReaderMetaData const& record);
    // The first chunk of the archive file the catalogue holds; null when none.
    std::unique_ptr<ChunkInfoRec> CataloguedChunkOf(uint32_t aFileId);
    // Whether the chunk's medium and this one carry labels of one domain and media group; a
    // label the catalogue does not hold, or a field it leaves empty, proves nothing.
    bool OfThisMediumsHome(ChunkInfoRec const& chunk);
    std::string ThisMedium() const;

    bool m_bFoundNothing = false;
    // Archive-file id -> the medium the catalogue holds that id's archive file on.
    std::map<uint32_t, std::string> m_mapIdClashes;
    // Archive-file id -> the media id of the medium last found of the home of the media the
    // catalogue holds that archive file on: each archive file is looked up once a medium.
    std::map<uint32_t, std::string> m_mapHomeChecked;
    // The chunk files whose header the pass read, by volume id, archive-file id and chunk
    // number; the chunk-map trailers whose chunk file it has not read yet.
    std::set<std::tuple<int64_t, int64_t, int64_t>> m_chunkFilesRead;
    std::list<DrReaderMetaData> m_chunksUnread;
    CatalogPassEnd m_passEnd;
    // The tape chunk whose header the pass read last, while no chunk map of it has followed.
    std::optional<ChunkOnTape> m_headerWithoutMap;
    // Follows the tape's chunk headers and chunk maps for m_passEnd.
    void noteTapeObject(DrReaderMetaData const& record, int fileMark);

    // The common tail of both catalogued restore set-ups: media type, access path, ciphers
    // and reader for the head of the restore list; then moving the reader onto it.
    bool PrepareFirstChunk(char const* function, bool logMediaChange);
    bool StandOnFirstChunk();
};
