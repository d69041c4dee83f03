#pragma once
// Key buckets and key wrapping (AES key wrap, RFC 3394). The key-encryption key is never
// built in: it is the hexadecimal registry value "sKeyWrapSecret" of section "Cargohost"
// (16, 24 or 32 bytes), read at each call.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/ZqException.h"

// Failure of a crypto operation; callers that catch ZqException catch it too.
class ZqcException : public ZqException {
public:
    using ZqException::ZqException;
};

// Bytes of a key: owned, or a caller's buffer attached without copying. Owned bytes are
// wiped when they are released.
class ZqcBucket {
public:
    ZqcBucket() = default;
    ZqcBucket(void const* data, uint32_t size);
    ZqcBucket(ZqcBucket const& other);
    ZqcBucket(ZqcBucket&& other) noexcept;
    ZqcBucket& operator=(ZqcBucket const& other);
    ZqcBucket& operator=(ZqcBucket&& other) noexcept;
    ~ZqcBucket();

    // The attached buffer's length when one is attached, else the bucket's own size.
    uint32_t getSize() const { return m_pAttached ? m_attachedSize : m_size; }
    // The attached buffer when one is attached, else the owned bytes (null when empty).
    unsigned char* getData() { return m_pAttached ? m_pAttached : m_pData.get(); }
    unsigned char const* getData() const { return m_pAttached ? m_pAttached : m_pData.get(); }

    // Replaces the contents with a copy of the bytes.
    void setData(void const* data, uint32_t size);
    // Uses the caller's buffer (which must outlive the attachment) in place of own bytes.
    void attach(unsigned char* buffer, uint32_t size);
    // Wipes and drops the owned bytes and forgets an attached buffer.
    void clear();

    bool operator==(ZqcBucket const& other) const;

private:
    std::unique_ptr<unsigned char[]> m_pData;
    uint32_t m_size = 0;
    unsigned char* m_pAttached = nullptr;
    uint32_t m_attachedSize = 0;
};

namespace Zqc {

constexpr char const* kKeyWrapSecretSection = "Cargohost";
constexpr char const* kKeyWrapSecretName = "sKeyWrapSecret";

// Bytes of a hexadecimal text (either case, even length, nothing else); throws
// ZqcException otherwise.
ZqcBucket hex2bin(char const* hex);
// Upper-case hexadecimal text of the bytes.
std::string bin2hex(ZqcBucket const& bytes);

// Wraps key bytes (a multiple of 8, at least 16) under the configured secret.
ZqcBucket wrapKey(ZqcBucket const& key);
// Unwraps; a wrong length, a missing secret or a failed integrity check throws ZqcException.
ZqcBucket unWrapKey(ZqcBucket const& wrapped);

inline ZqcBucket unWrapKey(char const* hex) { return unWrapKey(hex2bin(hex)); }

}  // namespace Zqc
