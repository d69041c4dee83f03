#include "common/TagHeader.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "platform/base/YjCRC.h"

namespace {

uint32_t Get32(unsigned char const* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
void Put32(unsigned char* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, sizeof v); }
uint64_t Get64(unsigned char const* p, size_t off) {
    uint64_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
void Put64(unsigned char* p, size_t off, uint64_t v) { std::memcpy(p + off, &v, sizeof v); }

void Convert32(unsigned char* p, size_t off) { Put32(p, off, ntohl(Get32(p, off))); }
void Convert64(unsigned char* p, size_t off) { Put64(p, off, ntohll(Get64(p, off))); }

constexpr size_t kTagCrcOffset = offsetof(_PIPE_LINE_TAG_HEADER, crc32);
constexpr size_t kJXNumericBytes = 133;  // numeric part and the first text byte

void ConvertJXNumericPart(unsigned char* p) {
    static constexpr size_t k32[] = {0x00, 0x04, 0x08, 0x0c, 0x28, 0x2c, 0x60, 0x68, 0x6c, 0x74, 0x7c, 0x80};
    static constexpr size_t k64[] = {0x10, 0x18, 0x20, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58};
    for (size_t off : k32) Convert32(p, off);
    for (size_t off : k64) Convert64(p, off);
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

uint32_t TagDataLengthNBO(_PIPE_LINE_TAG_HEADER const* pHdrNBO) {
    uint32_t const stored = ntohl(pHdrNBO->stored_size);
    return stored ? stored : ntohl(pHdrNBO->data_size);
}

extern "C" int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* pDst, _PIPE_LINE_TAG_HEADER const* pSrc) {
    if (!pDst || !pSrc) return -1;
    unsigned char in[sizeof(_PIPE_LINE_TAG_HEADER)];
    std::memcpy(in, pSrc, sizeof in);
    if (std::memcmp(in, kTagHeaderMagic, 7) != 0) return -1;

    // Unconverted bytes (encryption parameters, bytes without a role, trailer) come over
    // as they are; the numeric fields are converted on top.
    unsigned char out[sizeof(_PIPE_LINE_TAG_HEADER)];
    std::memcpy(out, in, sizeof out);
    std::memcpy(out, kTagHeaderMagic, sizeof kTagHeaderMagic);
    for (size_t off : {0x08, 0x10}) Convert64(out, off);
    for (size_t off : {0x20, 0x24, 0x28, 0x2c, 0x30, 0x34, 0x38, 0x3c, 0x44, 0x48}) Convert32(out, off);
    uint32_t const dataSize = Get32(out, 0x24);
    uint32_t const storedSize = Get32(out, 0x28);
    if (storedSize != 0 && storedSize != dataSize) Put32(out, 0x44, 1);

    std::memcpy(pDst, out, sizeof out);
    return 0;
}

extern "C" uint64_t ntohll(uint64_t value) {
    if (ntohl(0xff00u) == 0xff00u) return value;
    return __builtin_bswap64(value);
}

extern "C" void InitializeJXFileHeader(JXFileHeader* pHdr) {
    if (pHdr) std::memset(pHdr, 0, sizeof *pHdr);
}

extern "C" void ConvertJXFileHeaderByteOrderInPlace(JXFileHeader* pHdr) {
    if (!pHdr) return;
    unsigned char copy[kJXNumericBytes];
    std::memcpy(copy, pHdr, sizeof copy);
    ConvertJXNumericPart(copy);
    std::memcpy(pHdr, copy, sizeof copy);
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
    pHdrNBO->flags = htonl(ntohl(pHdrNBO->flags) | TAG_FLAG_CRC_PRESENT);
    auto const* hdr = reinterpret_cast<unsigned char const*>(pHdrNBO);
    pHdrNBO->crc32 = htonl(RecordCrc(hdr, hdr + sizeof(_PIPE_LINE_TAG_HEADER), static_cast<size_t>(len)));
    return 0;
}

extern "C" int CalcAndCheckCrc32(_PIPE_LINE_TAG_HEADER const* pHdrNBO, void const* pData, bool bRequireCrc) {
    if (!pHdrNBO) return -1;
    if (!(ntohl(pHdrNBO->flags) & TAG_FLAG_CRC_PRESENT)) return bRequireCrc ? 1 : 0;
    int64_t const len = CheckedDataLength(pHdrNBO);
    if (len < 0 || (len > 0 && !pData)) return -1;
    uint32_t const crc = RecordCrc(reinterpret_cast<unsigned char const*>(pHdrNBO),
                                   static_cast<unsigned char const*>(pData), static_cast<size_t>(len));
    return crc == ntohl(pHdrNBO->crc32) ? 0 : 1;
}
