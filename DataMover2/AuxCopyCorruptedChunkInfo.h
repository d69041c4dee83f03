#pragma once
// A damaged range of one archive file in a deduplicated chunk, and the records that stand in
// for it: one 0x86 tag header without data, then zero-filled data records that together with
// their headers cover the range to the byte.
#include <cstdint>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "common/TagHeader.h"

struct _ZqLogDef;

class AuxCopyCorruptedChunkInfo {
public:
    // Record type of the header that opens a substituted range.
    static constexpr uint32_t kRangeStartType = 0x86;
    // Data bytes of a full substitute record: with its header, 62 KiB.
    static constexpr uint32_t kMaxDataBytes = 63392;

    explicit AuxCopyCorruptedChunkInfo(_ZqLogDef* logDef);
    ~AuxCopyCorruptedChunkInfo();
    AuxCopyCorruptedChunkInfo(AuxCopyCorruptedChunkInfo const&) = delete;
    AuxCopyCorruptedChunkInfo& operator=(AuxCopyCorruptedChunkInfo const&) = delete;

    // The range from afOffset to next.AOffset; false (nothing kept) unless it lies inside
    // the archive file's part of the chunk and ends at that part's end or at a file header
    // the chunk metadata index locates.
    bool Initialize(int afId, unsigned long long afOffset, unsigned long long endOfChunkOffset,
                    ChunkMetaDataIndexEntry& next);
    // The next substitute header, network order; false, writing nothing, when fewer bytes
    // than a header are left.
    bool GetNextTagHdr(_PIPE_LINE_TAG_HEADER* header);
    // n zero bytes of the last header's data.
    bool GetNextTagData(char* buffer, unsigned int n);

    int64_t GetBytesRemianing() const { return m_bytesRemaining; }
    int GetAfId() const { return m_afId; }
    unsigned long long GetNextMetaOffset() const { return m_nextMetaOffset; }
    unsigned long long GetNextNonSIDataOffset() const { return m_nextNonSIDataOffset; }

private:
    int32_t m_afId = 0;
    uint64_t m_size = 0;
    int64_t m_bytesRemaining = 0;
    uint64_t m_afOffset = 0;
    uint64_t m_nextAfOffset = 0;
    uint64_t m_nextMetaOffset = 0;
    uint64_t m_nextNonSIDataOffset = 0;
    bool m_bFirstTagHdrSent = false;
    _ZqLogDef* m_pLogDef = nullptr;
};
