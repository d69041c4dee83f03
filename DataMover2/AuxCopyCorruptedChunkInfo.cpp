/*
 * Hands out headers and zero bytes in place of a damaged range, so that a copy can continue behind
 * it. Initialize checks and stores the range, then the caller alternates GetNextTagHdr and
 * GetNextTagData until no header is left. Both count down m_bytesRemaining, so the data fetched
 * after a header must be exactly as long as that header says.
 */
#include "DataMover2/AuxCopyCorruptedChunkInfo.h"

#include <cstring>

#include "common/ZQlog.h"
#include "platform/base/ZqByteOrder.h"

AuxCopyCorruptedChunkInfo::AuxCopyCorruptedChunkInfo(_ZqLogDef* logDef) : m_pLogDef(logDef) {}

AuxCopyCorruptedChunkInfo::~AuxCopyCorruptedChunkInfo() {
    m_afId = 0;
    m_size = 0;
    m_bytesRemaining = 0;
    m_afOffset = 0;
    m_nextAfOffset = 0;
    m_nextMetaOffset = 0;
    m_nextNonSIDataOffset = 0;
    m_bFirstTagHdrSent = false;
}

bool AuxCopyCorruptedChunkInfo::Initialize(int afId, unsigned long long afOffset, unsigned long long endOfChunkOffset,
                                           ChunkMetaDataIndexEntry& next) {
    // Reading can go on only where the index says a file header starts, or nowhere.
    bool const valid = afOffset < next.AOffset && next.AOffset <= endOfChunkOffset &&
                       (next.AOffset == endOfChunkOffset || next.MOffset != 0 || next.ThirdValue != 0);
    // With afOffset 1000 and an end of 9000, a next offset of 5000 without either locator is
    // refused, while 9000 is accepted without one.
    if (!valid) {
        ZQlog(m_pLogDef, 1,
              "Invalid AF offsets: [Afile - %d] [AFOffset - %llu] [NextAFOffset - %llu] [EndOfChunkAFOffset - %llu] "
              "[NextMetaOffset - %llu]",
              afId, afOffset, static_cast<unsigned long long>(next.AOffset), endOfChunkOffset,
              static_cast<unsigned long long>(next.MOffset));
        return false;
    }
    m_afId = afId;
    m_afOffset = afOffset;
    m_nextAfOffset = next.AOffset;
    m_nextMetaOffset = next.MOffset;
    m_nextNonSIDataOffset = next.ThirdValue;
    // The check above made the next offset the larger one, so this cannot wrap and is at least 1.
    m_size = m_nextAfOffset - m_afOffset;
    m_bytesRemaining = static_cast<int64_t>(m_size);
    ZQlog(m_pLogDef, 1,
          "Chunk corruption info: [Afile - %d] [AFOffset - %llu] [NextAFOffset - %llu] [NextMetaOffset - %llu] "
          "[Size -  %llu]",
          m_afId, static_cast<unsigned long long>(m_afOffset), static_cast<unsigned long long>(m_nextAfOffset),
          static_cast<unsigned long long>(m_nextMetaOffset), static_cast<unsigned long long>(m_size));
    return true;
}

// With 96-byte headers, a range of 200000 gives the opening header, three records of 63392 data
// bytes and a last one of 9344, which brings the count to 0.
bool AuxCopyCorruptedChunkInfo::GetNextTagHdr(_PIPE_LINE_TAG_HEADER* header) {
    constexpr int64_t kHdr = kTagHeaderSize;
    uint32_t type = kRangeStartType;
    uint32_t size = 0;
    if (m_bFirstTagHdrSent) {
        if (m_bytesRemaining < kHdr) return false;
        int64_t d = m_bytesRemaining - kHdr;
        // The last record takes the tail, so that no remainder smaller than a header is left.
        if (d > kMaxDataBytes && m_bytesRemaining - (kHdr + kMaxDataBytes) >= kHdr) d = kMaxDataBytes;
        type = PL_DATA;
        size = static_cast<uint32_t>(d);
    }
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->magic, kTagHeaderMagic, sizeof header->magic);
    header->buf_type = zqbe::ToBE(type);
    header->data_size = zqbe::ToBE(size);
    header->stored_size = zqbe::ToBE(size);
    header->afile_id = zqbe::ToBE(static_cast<uint32_t>(m_afId));
    header->enc_word = zqbe::ToBE(uint32_t{7});
    header->flags = zqbe::ToBE(TAG_FLAG_SUBSTITUTE);
    header->key_ref = zqbe::ToBE(static_cast<uint32_t>(m_afId));
    m_bFirstTagHdrSent = true;
    // Only the header is charged here; GetNextTagData charges the data.
    m_bytesRemaining -= kHdr;
    ZQlog(m_pLogDef, 2, "Read From AuxCorrupted Info. TagHdr numberOfBytes = [%d]", kTagHeaderSize);
    return true;
}

bool AuxCopyCorruptedChunkInfo::GetNextTagData(char* buffer, unsigned int n) {
    std::memset(buffer, 0, n);
    m_bytesRemaining -= static_cast<int64_t>(n);
    ZQlog(m_pLogDef, 2, "Read From AuxCorrupted Info. TagData numberOfBytes = [%d]", static_cast<int>(n));
    return true;
}
