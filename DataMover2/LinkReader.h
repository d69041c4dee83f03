#pragma once
// Walks the tag stream of one chunk metadata file and hands out its dedup links in file
// order, keeping track of where each tag lies in the file and in the archive-file stream
// the tags stand for (a link counts there as the block it stands for).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/LookAheadLinkReader.h"
#include "common/BufferedFileReader.h"
#include "common/CPtr.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/counters/CounterGroup.h"
#include "platform/fs/FSInitParams.h"
#include "platform/log/EvDebug.h"

class DataMoverSingleInstancer;

class CLinkReader {
public:
    using SOffset = CLookAheadLinkReader::SOffset;

    // The probe for the first tag when the chunk header size is not known.
    static constexpr uint32_t kFirstProbeOffset = 32768;
    static constexpr uint32_t kLastProbeOffset = 4194304;
    // No record's data is read past this.
    static constexpr uint32_t kMaxTagDataSize = 65536;

    // Indexes of m_Counters.
    enum { kCtrMdRead, kCtrMdSeek, kCtrMdSeekRead, kCtrMdGetOffset, kCtrCount };

    CLinkReader(DataMoverSingleInstancer* dataMover, CFSInitParams params, EvDebug* debug, bool checkCrc);
    // Without a data mover: Seek cannot be used.
    CLinkReader(CFSInitParams params, EvDebug* debug, bool checkCrc);
    CLinkReader(CLinkReader const&) = delete;
    CLinkReader& operator=(CLinkReader const&) = delete;

    // 0 makes Open probe for the first tag.
    void SetChunkHeaderSize(uint32_t size) { m_uChunkHeaderSize = size; }
    // 0, or -1 with the last media-manager error set. Start and end bound the archive-file
    // range the reader serves.
    int Open(std::string const& path, uint64_t start, uint64_t end);
    void SetStopAtEof(bool stop) { m_bStopAtEof = stop; }
    // 0 when positioned at the tag of the target, -1 otherwise.
    int Seek(SOffset const& target);
    // 0 a link (out points at it, network order), 1 end of file, 2 a stop record passed,
    // -1 error; out is null unless 0.
    int GetNextLink(SILinkHdr*& out);

    _PIPE_LINE_TAG_HEADER* GetTagHdr() { return &m_TagHdr; }
    SILinkHdr* GetCurLink() { return &m_Link; }
    SOffset& GetOffset() { return m_Offset; }
    uint64_t GetFsHdrOffset() const { return m_Offset.FsOffset; }
    int GetLastMMErrorCode() const { return m_nLastMMError; }
    // Where the record last read, or the one that failed, begins in the metadata file.
    uint64_t GetRecordOffset() const { return m_ullRecordAt; }

    // Reads forward to the next tag magic and stands at it: 0 found, 1 end of file, -1 error.
    int ScanForNextTagHdr();
    int Close();

    // Steps of the walk: 0 or -1 (ReadTagHeader also 1 at the end of the file).
    int ReadTagHeader();
    int SkipTagData();
    int ReadLinkData();
    // With the CRC check on, a record passed over is read and checked as a link is. 0 or -1.
    int CheckSkippedRecord();

private:
    void InitCommon(CFSInitParams const& params, EvDebug* debug, bool checkCrc);
    // Every message starts with its function's name; detail messages only from level 3.
    void Log(bool detail, char const* format, ...) __attribute__((format(printf, 3, 4)));
    void SetConvertedError(CYjError const& error);
    // A failed read or seek leaves the file somewhere inside or past the record the position
    // names: the position becomes unknown, so that no later Seek takes it for the file's.
    // Returns -1.
    int PositionLost();
    // A counted read of the metadata file; false (logged, error set) when the read fails.
    bool ReadMetadata(void* into, unsigned int length, unsigned int& count, char const* fn, char const* what);
    uint32_t CurType() const;
    // Bytes the current record occupies after its header: stored size, else data size.
    uint32_t CurDataLength() const;
    // The reader's position for a message; -1 (logged) when it cannot be asked.
    long long PositionForLog(char const* function);

    CPtr<CAvgRateCounter> m_Counters[kCtrCount];
    SILinkHdr m_Link;
    _PIPE_LINE_TAG_HEADER m_TagHdr{};
    CBufferedFileReader m_Reader;
    std::string m_sMetadataFile;
    EvDebug* m_pDebug = nullptr;
    EvDebug m_Debug;
    SOffset m_Offset;
    int m_nLastMMError = 0;
    DataMoverSingleInstancer* m_pDataMover = nullptr;
    bool m_bStopAtEof = false;
    uint32_t m_uChunkHeaderSize = 0;
    uint64_t m_StartOffset = SOffset::kUnset;
    uint64_t m_EndOffset = SOffset::kUnset;
    uint64_t m_ullJobId = 0;
    uint64_t m_ullRecordAt = 0;
    std::vector<char> m_SkippedData;
    std::unique_ptr<CCounters> m_pCounters;
    bool m_bCheckCRC = false;
    bool m_bCloud = false;
};
