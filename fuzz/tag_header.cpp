// Pipeline records as they arrive from a peer: a network-order tag header and its data.
#include <cstddef>
#include <cstring>

#include "common/TagHeader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto buf = zqfuzz::HeapCopy(data, size);
    if (size >= sizeof(JXFileHeader)) {
        JXFileHeader jx;
        ConvertJXFileHeaderByteOrder(reinterpret_cast<JXFileHeader const*>(buf.get()), &jx);
        JXFileHeaderVersionFix(&jx);
        // The host converts a received header where it lies; the numbers agree either way.
        JXFileHeader inPlace;
        std::memcpy(&inPlace, buf.get(), sizeof inPlace);
        ConvertJXFileHeaderByteOrderInPlace(&inPlace);
        JXFileHeaderVersionFix(&inPlace);
        if (std::memcmp(&inPlace, &jx, offsetof(JXFileHeader, szText)) != 0) __builtin_trap();
    }
    if (size >= sizeof(JXFileSigOptHeader)) {
        JXFileSigOptHeader sig;
        NetToHostJXFileSigOptHeader(reinterpret_cast<JXFileSigOptHeader const*>(buf.get()), &sig);
    }
    if (size < sizeof(_PIPE_LINE_TAG_HEADER)) return 0;
    auto const* hdr = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.get());
    _PIPE_LINE_TAG_HEADER host;
    convertFromntohTagHeader(&host, hdr);

    // A reader holds the header and then reads as many data bytes as the header names.
    size_t const avail = size - sizeof(_PIPE_LINE_TAG_HEADER);
    uint32_t const len = TagDataLengthNBO(hdr);
    if (len > avail) return 0;
    char const* payload = buf.get() + sizeof(_PIPE_LINE_TAG_HEADER);
    int const required = CalcAndCheckCrc32(hdr, payload, true);
    int const optional = CalcAndCheckCrc32(hdr, payload, false);
    if (required == 0 && optional != 0) __builtin_trap();

    // Storing a CRC over the same record must make it check.
    auto copy = zqfuzz::HeapCopy(data, sizeof(_PIPE_LINE_TAG_HEADER) + len);
    auto* own = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(copy.get());
    if (CalcAndStoreCrc32(own) == 0 &&
        CalcAndCheckCrc32(own, copy.get() + sizeof(_PIPE_LINE_TAG_HEADER), true) != 0)
        __builtin_trap();
    return 0;
}
