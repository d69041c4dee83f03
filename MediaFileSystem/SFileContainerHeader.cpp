/*
 * Builds and checks the fixed headers that mark data files and the objects of the older scheme.
 * Both checks take the same path: length first, then a copy of the bytes into a local struct, then
 * the magic, with failures turned into corrupt-data errors by one shared helper. Nothing here
 * opens or reads a file; callers hand in bytes they have already read.
 */
#include "MediaFileSystem/SFileContainerHeader.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/server/MMErrorCodes.h"

namespace sifs {

namespace {

// The magic as printable text for messages: it comes from the disk.
std::string Printable(char const (&magic)[8]) {
    std::string out;
    for (char c : magic) {
        if (c == '\0') break;
        // The cast matters: isprint is undefined for negative values, which a plain char can hold
        // for bytes from 0x80 up.
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return out;
}

CYjError ContainerCorrupt(FXCodeLocation const& where, std::string text) {
    return FXErrorUtil::Make(where, FXErrorUtil::kFamilyMM, MMErr::kCorruptData, std::move(text));
}

}  // namespace

SDataFileHeader MakeSFileHeader() {
    SDataFileHeader header;
    std::memcpy(header.szMagic, kSFileMagic, sizeof header.szMagic);
    header.ConvertToNBO();
    return header;
}

CYjError ParseDataFileHeader(void const* bytes, size_t length, char const (&magic)[8], SDataFileHeader* header) {
    if (!bytes || length < sizeof(SDataFileHeader))
        return ContainerCorrupt(FXCODELOCATION, "Data file header truncated: " + std::to_string(bytes ? length : 0) + " of " +
                                           std::to_string(sizeof(SDataFileHeader)) + " bytes");
    SDataFileHeader h;
    // The copy lets the caller's buffer have any alignment, and the buffer stays unchanged when
    // the fields are turned to host order.
    std::memcpy(static_cast<void*>(&h), bytes, sizeof h);
    if (std::strncmp(h.szMagic, magic, sizeof h.szMagic) != 0)
        return ContainerCorrupt(FXCODELOCATION, "Data file contains invalid header [" + Printable(h.szMagic) + "], expected [" +
                                           std::string(magic) + "]");
    h.ConvertToHBO();
    // Written only after both checks pass, so on an error the caller's struct keeps its old
    // content; null asks for the check alone.
    if (header) *header = h;
    return CYjError::Success();
}

CYjError CheckDataHeader(void const* bytes, size_t length) {
    if (!bytes || length < sizeof(SDataHeader))
        return ContainerCorrupt(FXCODELOCATION, "Data header truncated: " + std::to_string(bytes ? length : 0) + " of " +
                                           std::to_string(sizeof(SDataHeader)) + " bytes");
    SDataHeader h;
    std::memcpy(static_cast<void*>(&h), bytes, sizeof h);
    if (std::strncmp(h.szMagic, kDataHeaderSignature, sizeof h.szMagic) != 0)
        return ContainerCorrupt(FXCODELOCATION, "Cannot validate the signature in the data file: found [" + Printable(h.szMagic) +
                                           "]");
    return CYjError::Success();
}

}  // namespace sifs
