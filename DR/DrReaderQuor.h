#pragma once
// The DR reader front end: reads a tape or disk volume without the central database through
// a data mover of its own in DR-reader mode, and stops a tape scan at the end of a range.
#include <cstdint>
#include <string>

#include "DataMover2/ChunkInfo.h"
#include "platform/server/MMS2BaseError.h"

class DataMoverBaseTapeCat;
class EvDebug;
struct DMReadParams;
struct DrReaderMetaData;
struct _PIPE_LINE_TAG_HEADER;
struct _ZqLogDef;

class DrReaderQuor : public MMS2BaseError {
public:
    // Reader types of InitDrReader.
    static constexpr int kReaderRegular = 0;
    static constexpr int kReaderSingleInstance = 3;

    DrReaderQuor() = default;
    ~DrReaderQuor() override;
    DrReaderQuor(DrReaderQuor const&) = delete;
    DrReaderQuor& operator=(DrReaderQuor const&) = delete;

    int InitDrReader(int readerType);
    void Destroy();
    void SetReadBlockSize(int kb);
    void SetMediaType(int mediaType);
    void SetAccessPath(char const* path);
    void SetStartFileMarker(int fileMarker);
    void SetEndFileMarker(int fileMarker);
    void StopReader();
    void SetNDMPInformation(std::string const& host, std::string const& user, std::string const& password);
    int SetMetadataLoc(std::string location);
    int StartCatalogOperation(int catalogIndex);
    int InitRestoreMedia(int ardmeshId);
    int GetChunkInformation(DrReaderMetaData& md, bool& endOfMedia);
    int SetRestoreChunkInformation(DrReaderMetaData& md);
    int ReadDataFromChunk(char* buffer, DMReadParams& params, bool& endOfChunk, _PIPE_LINE_TAG_HEADER& hdr);
    int FindDataTypeAtCurrentPosition(int& kind, bool& endOfMedia);
    int GetCurrentFileMarker() const { return m_nCurrentFileMarker; }
    // The last failure of its mover in words, with the medium's own cause when it has one.
    std::string FailureText() const;
    // The header of the chunk a restore by file marks found last, as the cartridge gives it;
    // version 0 when it found none.
    ChunkHeaderOnMedia ChunkHeaderRead() const;
    // The stored block the record ReadDataFromChunk handed out last came from, through a link
    // of the chunk (numbered from 1 as the links were followed); 0 for a record of the chunk's own.
    uint64_t RecordBlock() const;
    // The object the last GetChunkInformation passed over as one a stopped job left cut short;
    // empty when it passed over none.
    std::string ShortObject() const;
    // The chunk header the last GetChunkInformation read opens a chunk closed without a record.
    bool ChunkWithoutRecords() const;

protected:
    // Whether the media is tape, where the file-marker range applies.
    bool IsTape() const;
    // Whether the current file marker has passed the end of the range (logged when it has).
    bool PastEndOfRange();
    // The five operations that need a mover fail, logged, when InitDrReader made none.
    bool HaveMover(char const* operation);

    _ZqLogDef* m_pLogDef = nullptr;
    DataMoverBaseTapeCat* m_pDataMover = nullptr;
    int32_t m_nMediaType = 0;
    std::string m_sAccessPath;
    int32_t m_nReadBlockSizeKB = 0;
    int32_t m_nStartFileMarker = 2;
    int32_t m_nEndFileMarker = -1;
    bool m_bStopReader = false;
    int32_t m_nCatalogStarted = 0;
    int32_t m_nCurrentFileMarker = 0;
    std::string m_sNDMPHost;
    std::string m_sNDMPUser;
    std::string m_sNDMPPassword;
    bool m_bNDMP = false;
    EvDebug* m_pEvDebug = nullptr;
};
