#include "common/TagHeader.h"

#include <cstring>

#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"

namespace {

constexpr size_t kTagCrcOffset = offsetof(_PIPE_LINE_TAG_HEADER, crc32);
constexpr size_t kJXNumericBytes = 133;  // numeric part and the first text byte

// The header is packed, so its fields are converted by value, never through references.
// From a separate source: each field is one narrow load and one narrow store, never a
// wide load of bytes just stored narrow (which stalls on every record).
void ConvertTagHeaderFields(_PIPE_LINE_TAG_HEADER& d, _PIPE_LINE_TAG_HEADER const& s) {
    d.chunk_id = zqbe::FromBE(s.chunk_id);
    d.seq_no = zqbe::FromBE(s.seq_no);
    d.buf_type = zqbe::FromBE(s.buf_type);
    d.data_size = zqbe::FromBE(s.data_size);
    d.stored_size = zqbe::FromBE(s.stored_size);
    d.afile_id = zqbe::FromBE(s.afile_id);
    d.reserved1 = zqbe::FromBE(s.reserved1);
    d.reserved2 = zqbe::FromBE(s.reserved2);
    d.next_hdr_offset = zqbe::FromBE(s.next_hdr_offset);
    d.enc_word = zqbe::FromBE(s.enc_word);
    d.stored_form = zqbe::FromBE(s.stored_form);
    d.flags = zqbe::FromBE(s.flags);
}

void ConvertJXNumericFields(JXFileHeader& h) {
    zqbe::Flip(h.uVersion, h.u32_04, h.u32_08, h.u32_0c, h.u64_10, h.u64_18, h.u64_20, h.u32_28, h.u32_2c,
               h.ullFlags, h.u64_38, h.u64_40, h.u64_48, h.u64_50, h.u64_58, h.u32_60, h.u32_68, h.u32_6c,
               h.u32_74, h.u32_7c, h.uAppType);
}

// Length of the data that follows a header, or -1 when header and data would exceed
// the record limit (a corrupt length must not send us reading past the record).
int64_t CheckedDataLength(_PIPE_LINE_TAG_HEADER const* pHdrNBO) {
    uint32_t const len = TagDataLengthNBO(pHdrNBO);
    if (len > kMaxTagRecordBytes - sizeof(_PIPE_LINE_TAG_HEADER)) return -1;
    return len;
}

uint32_t RecordCrc(unsigned char const* hdr, unsigned char const* data, size_t len) {
    CYjCRC32 crc;
    crc.UpdateCRC32(hdr, kTagCrcOffset);
    if (len) crc.UpdateCRC32(data, len);
    return crc.GetCRC32();
}

}  // namespace

_PIPE_LINE_TAG_HEADER MakeTagHeader(uint32_t type, uint32_t dataSize, uint32_t archiveFileId, uint64_t seqNo,
                                    uint32_t nextOffset) {
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, kTagHeaderMagic, sizeof h.magic);
    h.seq_no = zqbe::ToBE(seqNo);
    h.buf_type = zqbe::ToBE(type);
    h.data_size = zqbe::ToBE(dataSize);
    h.afile_id = zqbe::ToBE(archiveFileId);
    h.next_hdr_offset = zqbe::ToBE(nextOffset);
    return h;
}

extern "C" int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* pDst, _PIPE_LINE_TAG_HEADER const* pSrc) {
    if (!pDst || !pSrc) return -1;
    _PIPE_LINE_TAG_HEADER in;  // pDst may be pSrc
    std::memcpy(&in, pSrc, sizeof in);
    if (!HasTagHeaderMagic(in)) return -1;

    // Unconverted bytes (encryption parameters, bytes without a role, trailer) come over
    // as they are; the numeric fields are converted on top.
    std::memcpy(pDst, &in, sizeof in);
    std::memcpy(pDst->magic, kTagHeaderMagic, sizeof kTagHeaderMagic);
    ConvertTagHeaderFields(*pDst, in);
    uint32_t const stored = zqbe::FromBE(in.stored_size);
    if (stored != 0 && stored != zqbe::FromBE(in.data_size)) pDst->stored_form = 1;
    return 0;
}

extern "C" uint64_t ntohll(uint64_t value) { return zqbe::FromBE(value); }

extern "C" void InitializeJXFileHeader(JXFileHeader* pHdr) {
    if (pHdr) std::memset(pHdr, 0, sizeof *pHdr);
}

extern "C" void ConvertJXFileHeaderByteOrderInPlace(JXFileHeader* pHdr) {
    if (!pHdr) return;
    JXFileHeader copy;
    std::memcpy(&copy, pHdr, kJXNumericBytes);
    ConvertJXNumericFields(copy);
    std::memcpy(pHdr, &copy, kJXNumericBytes);
}

extern "C" int ConvertJXFileHeaderByteOrder(JXFileHeader const* pSrc, JXFileHeader* pDst) {
    if (!pSrc || !pDst) return -1;
    if (pSrc != pDst) {
        std::memcpy(pDst, pSrc, kJXNumericBytes);
        std::strncpy(pDst->szText, pSrc->szText, sizeof pDst->szText);
    }
    ConvertJXFileHeaderByteOrderInPlace(pDst);
    pDst->szText[sizeof pDst->szText - 1] = '\0';
    return 0;
}

extern "C" void JXFileHeaderVersionFix(JXFileHeader* pHdr) {
    if (!pHdr || pHdr->uVersion > 1) return;
    uint32_t const app = pHdr->uAppType;
    if (app != 25 && app != 30 && app != 43 && app != 96) return;
    uint64_t flags = pHdr->ullFlags;
    if (flags & (1ull << 6)) {
        flags &= ~(1ull << 6);
        flags |= 1ull << 57;
    }
    if (flags & 1ull) {
        flags &= ~1ull;
        flags |= 1ull << 63;
    }
    pHdr->ullFlags = flags;
}

extern "C" int NetToHostJXFileSigOptHeader(JXFileSigOptHeader const* pSrc, JXFileSigOptHeader* pDst) {
    if (!pSrc || !pDst) return -1;
    std::memmove(pDst, pSrc, sizeof *pDst);
    return 0;
}

extern "C" int CalcAndStoreCrc32(_PIPE_LINE_TAG_HEADER* pHdrNBO) {
    if (!pHdrNBO) return -1;
    int64_t const len = CheckedDataLength(pHdrNBO);
    if (len < 0) return -1;
    // The flag is part of the covered bytes, so it is set before the CRC is taken.
    pHdrNBO->flags = zqbe::ToBE(zqbe::FromBE(pHdrNBO->flags) | TAG_FLAG_CRC_PRESENT);
    auto const* hdr = reinterpret_cast<unsigned char const*>(pHdrNBO);
    pHdrNBO->crc32 = zqbe::ToBE(RecordCrc(hdr, hdr + sizeof(_PIPE_LINE_TAG_HEADER), static_cast<size_t>(len)));
    return 0;
}

extern "C" int CalcAndCheckCrc32(_PIPE_LINE_TAG_HEADER const* pHdrNBO, void const* pData, bool bRequireCrc) {
    if (!pHdrNBO) return -1;
    if (!(zqbe::FromBE(pHdrNBO->flags) & TAG_FLAG_CRC_PRESENT)) return bRequireCrc ? 1 : 0;
    int64_t const len = CheckedDataLength(pHdrNBO);
    if (len < 0 || (len > 0 && !pData)) return -1;
    uint32_t const crc = RecordCrc(reinterpret_cast<unsigned char const*>(pHdrNBO),
                                   static_cast<unsigned char const*>(pData), static_cast<size_t>(len));
    return crc == zqbe::FromBE(pHdrNBO->crc32) ? 0 : 1;
}
