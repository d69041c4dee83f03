#pragma once
// Reader of one stored object of a deduplicated chunk, reached through a link: an object
// of the older per-object layout (SI version 0), one behind a reference header in the
// chunk metadata file (SI version 1), or a block in an SFile container (SI version 2).
// Every data file may have been compacted, so offsets go through the file's compaction
// map. Failures blamed on the stored data give -1, the others -2, so that the caller
// marks primary records bad only when the data is at fault.
#include <cstdint>
#include <memory>
#include <string>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "formats/SIRecords.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjError.h"
#include "platform/fs/FSInitParams.h"

class CBufferedFileReader;
struct _ZqLogDef;

class CSIFile {
public:
    // SI versions: where ReadMetaData takes the object's tag stream from.
    static constexpr int kSIVersionObjectFile = 0;
    static constexpr int kSIVersionReferenceHdr = 1;
    static constexpr int kSIVersionSFile = 2;

    // Chunk block probe of the older layout: the first tag header of the chunk metadata
    // file lies at one of these powers of two.
    static constexpr uint64_t kMinChunkBlockSize = 0x8000;
    static constexpr uint64_t kMaxChunkBlockSize = 0x80000;

    // Block header in front of an object that SI version 1 reads from the data file.
    static constexpr uint32_t kDataHeaderSize = sizeof(SDataHeader);

    // An SFile shorter than this holds no block.
    static constexpr uint64_t kMinSFileSize = 16;

    // Retries on chunks of the scale-out storage's cluster volumes.
    static constexpr int kRetryCount = 3;
    static constexpr unsigned kRetryPauseMs = 100;

    // Result of Seek for a logical offset inside a compaction hole.
    static constexpr int kOffsetInHole = WinErr::kMisuse;
    static constexpr uint32_t kReadBad = 0xFFFFFFFFu;
    static constexpr uint32_t kReadNotBad = 0xFFFFFFFEu;

    // What a reader opens once every open of an SFile failed: the SFile itself after an
    // interrupted compaction of it was recovered, or the compactor's packed copy while the
    // compactor holds the chunk mid-switch with the SFile already gone. `file` is empty when
    // the recovery failed otherwise; `error` keeps the recovery's failure either way.
    struct SFileRecovery {
        CYjError error;
        std::string file;
    };
    static SFileRecovery RecoverSFileForRead(CFSInitParams& params, std::string const& sfile);

    explicit CSIFile(_ZqLogDef* logDef);
    virtual ~CSIFile();
    CSIFile(CSIFile const&) = delete;
    CSIFile& operator=(CSIFile const&) = delete;

    int Init(CFSInitParams* params, unsigned long long chunkId, unsigned int volumeId, bool flag);
    int DeInit();

    int OpenDataFile_5(unsigned long long afOffset, unsigned long long metaOffset, int objectNumber,
                       unsigned long long objectOffset, bool dedup);
    int OpenDataFile_1(unsigned long long referenceOffset);
    int OpenDataFile_4(unsigned int objectNumber, unsigned int sfileNumber, unsigned int openFlags, bool flag);
    int OpenDataFileAndSeek(unsigned int objectNumber, unsigned int sfileNumber, unsigned long long logicalOffset,
                            unsigned int openFlags);
    int IsSFileValid(unsigned int sfileNumber);
    int Seek(unsigned long long logicalOffset);
    int CloseDataFile();

    unsigned int ReadMetaData(void* buffer, unsigned int size);
    unsigned int ReadData(void* buffer, unsigned int size);
    void ToString();

    unsigned int GetVolumeId() const { return m_uVolumeId; }
    unsigned long long GetChunkId() const { return m_ullChunkId; }
    int GetSFileNumber() const { return m_iSFileNumber; }
    std::string const& GetChunkDirName() const { return m_strChunkDir; }
    CYjError GetLastError() const { return m_LastError; }

private:
    CYjError OpenWithRetry(CBufferedFileReader* reader, char const* path, int flags, int mode);
    CYjError ReadWithRetry(CBufferedFileReader* reader, char* buffer, unsigned int size, unsigned int* count,
                           bool& retryPath);
    // Keeps the error and answers -1 when the bad-chunk decision on the path blames the
    // stored data, else -2.
    int Classify(char const* where, CYjError const& error, std::string const& path);
    // Runs body as the mount path's user; a platform exception gives -2.
    template <class Body>
    int Impersonated(char const* where, Body&& body);
    bool IsRetryPath() const;
    int DataOpenFlags(int flags) const;
    int OpenMetaData(char const* where);
    int LoadCompactionMap(char const* where, std::string const& classifyPath);
    static unsigned int ReadResult(int classified);

    std::unique_ptr<CBufferedFileReader> m_pMetaDataReader;
    std::unique_ptr<CBufferedFileReader> m_pDataReader;
    std::string m_strChunkDir;
    // The cluster-volume answer for the chunk folder it was asked about: asking costs a
    // registry read and a stat, and every read of a restore would ask again.
    mutable std::string m_strRetryPathDir;
    mutable bool m_bRetryPath = false;
    mutable bool m_bRetryPathKnown = false;
    std::string m_strMetaDataFile;
    std::string m_strDataFile;
    std::string m_strChunkPath;
    void* m_pUserToken = nullptr;
    uint32_t m_uVolumeId = ~0u;
    uint64_t m_ullChunkId = ~0ull;
    _ZqLogDef* m_pLogDef;
    uint64_t m_ullChunkBlockSize = 0;
    int32_t m_iSIVersion = 0;
    int32_t m_iSFileNumber = 0;
    uint64_t m_ullLastSeekOffset = 0;
    CYjError m_LastError;
    CFSInitParams m_InitParams;
    CSFileCompactionMap m_CompactionMap;
};
