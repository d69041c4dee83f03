#pragma once
// Tape data encryption through the security protocol of SCSI stream devices (protocol 20h):
// the command blocks, the Set Data Encryption parameter list and the pages read back.
#include <cstddef>
#include <cstdint>

namespace zqtapecrypt {

constexpr size_t kCdbSize = 12;
constexpr size_t kPageBufferSize = 512;
constexpr size_t kKeyLength = 32;
constexpr size_t kPageLength = kKeyLength + 16;
constexpr size_t kParameterListSize = kPageLength + 4;
static_assert(kParameterListSize == 52);
constexpr unsigned kTimeoutMs = 10000;

// Pages of the protocol: the list of supported out-pages, and the Set Data Encryption /
// Data Encryption Capabilities page.
constexpr uint16_t kPageSupportedOut = 0x0001;
constexpr uint16_t kPageDataEncryption = 0x0010;
// DECRYPT_C of a drive whose key an external key manager controls.
constexpr int kDecryptExternal = 3;

// SECURITY PROTOCOL IN asking for the page into a kPageBufferSize buffer.
void SecurityProtocolIn(uint16_t page, unsigned char (&cdb)[kCdbSize]);
// SECURITY PROTOCOL OUT carrying the Set Data Encryption parameter list.
void SecurityProtocolOut(unsigned char (&cdb)[kCdbSize]);
// The Set Data Encryption list: on, with the kKeyLength bytes at key; off, with zeros (key
// is not read).
void SetDataEncryptionList(bool on, unsigned char algorithmIndex, unsigned char const* key,
                           unsigned char (&list)[kParameterListSize]);

// Whether page 0001h in the buffer lists the Set Data Encryption page; entries that the
// page length promises beyond the buffer are not there.
bool ListsDataEncryptionPage(unsigned char const* page, size_t size);
// Whether a Data Encryption Capabilities page holds at least one algorithm descriptor.
bool CapabilitiesAccepted(unsigned char const (&page)[kPageBufferSize]);
// Fields of the first algorithm descriptor of an accepted capabilities page.
unsigned char AlgorithmIndex(unsigned char const (&page)[kPageBufferSize]);
int DecryptCapability(unsigned char const (&page)[kPageBufferSize]);

}  // namespace zqtapecrypt
