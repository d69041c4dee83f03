#pragma once
// Key buckets and key wrapping (AES key wrap, RFC 3394). The key-encryption key is never
// built in: it is the hexadecimal registry value "sKeyWrapSecret" of section "Cargohost"
// (16, 24 or 32 bytes), read at each call.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
// The same under a key-encryption key the caller gives (16, 24 or 32 bytes).
ZqcBucket wrapKey(ZqcBucket const& key, ZqcBucket const& kek);
ZqcBucket unWrapKey(ZqcBucket const& wrapped, ZqcBucket const& kek);

inline ZqcBucket unWrapKey(char const* hex) { return unWrapKey(hex2bin(hex)); }

// A password or other text wrapped for storage, as hexadecimal: a 4-byte big-endian
// length, the text, zero padding to whole 8-byte units (at least 16).
std::string wrapText(char const* text);
// Throws ZqcException for a damaged or foreign value. The caller wipes the result.
std::string unWrapText(char const* hex);

// Encrypts bytes (at least one) under a key derived from the network password. The result
// is a multiple of 8 bytes, at least 16, so that wrapKey takes it; a null or empty password
// throws ZqcException.
ZqcBucket netEncrypt(ZqcBucket const& plain, char const* password);
// Reverses netEncrypt; another password or damaged bytes throw ZqcException.
ZqcBucket netDecrypt(ZqcBucket const& encrypted, char const* password);

// Cipher algorithms of archive-file keys.
enum CIPHER : int32_t {
    CIPHER_AES_128 = 1,
    CIPHER_AES_192 = 2,
    CIPHER_AES_256 = 3,
};

}  // namespace Zqc

// A block cipher for tag data; made by Zqc::createCipher, keyed before use.
class ZqcBlockCipher {
public:
    virtual ~ZqcBlockCipher();
    // Keys the cipher; a key of another length than the algorithm's throws ZqcException.
    virtual void setKey(ZqcBucket const& key) = 0;
    virtual Zqc::CIPHER getType() const = 0;
    // Key length of the algorithm in bytes.
    virtual uint32_t getKeySize() const = 0;
    bool isKeyed() const { return m_key.getSize() != 0; }
    ZqcBucket const& key() const { return m_key; }

protected:
    ZqcBlockCipher() = default;
    ZqcBucket m_key;
};

namespace Zqc {

// A new unkeyed cipher owned by the caller, or null for an unknown type.
ZqcBlockCipher* createCipher(CIPHER type);
// Display name of a cipher type; "Unknown" for a type that has none.
char const* getCipherName(CIPHER type);

// Decrypts n bytes of a tag record's data into out (which may be in) with a keyed cipher;
// param4 and param8 are the record's 4- and 8-byte encryption parameters as stored.
// False with a null or unkeyed cipher.
bool decryptTagData(void const* in, void* out, uint32_t n, unsigned char const* param4,
                    unsigned char const* param8, ZqcBlockCipher* cipher);
// The twin that makes such data.
bool encryptTagData(void const* in, void* out, uint32_t n, unsigned char const* param4,
                    unsigned char const* param8, ZqcBlockCipher* cipher);

}  // namespace Zqc

// Private keys protected by a pass phrase, and the data keys of archive files. A protected key
// is an encrypted PKCS#8 structure (DER, zero-padded to whole 8-byte units so that wrapKey
// takes it); opened, it gives the private key's own bytes: for an RSA key its PKCS#1 form,
// for a master key stored under the AES key-wrap algorithm its raw bytes.
namespace Zqc {

constexpr char const* kBuiltInPassPhraseName = "sBuiltInPassPhrase";
// PBKDF2 (HMAC-SHA-256) iterations with which a pass phrase protects a key. A protected key
// records its own count, so one protected at another count still opens.
constexpr int kPassPhraseIterations = 600000;
// The longest pass phrase taken.
constexpr size_t kMaxPassPhraseBytes = 65536;

// A pass phrase is the bytes it holds, a NUL byte among them too: given with its length, it is
// taken whole; given as a C string, it ends at its NUL.
// True for a pass phrase of nothing but spaces and tabs (or none): such a one protects
// nothing, and no key is protected with it.
bool isBlankPassPhrase(std::string_view passPhrase);
constexpr size_t kBuiltInPassPhraseDigits = 116;

// The pass phrase keys are protected with when no user chose one: the registry value
// "sBuiltInPassPhrase" of section "Cargohost", stored as wrapText makes it, 116 hexadecimal
// digits. Throws ZqcException when it is missing or malformed; the caller wipes the result.
std::string builtInPassPhrase();

// Opens a protected key; a pass phrase that does not open it, or damaged bytes, throw.
ZqcBucket decryptRSAPriKey(ZqcBucket const& protectedKey, std::string_view passPhrase);
ZqcBucket decryptRSAPriKey(ZqcBucket const& protectedKey, char const* passPhrase);
// Non-zero when the pass phrase opens the protected key; never throws.
int validatePassPhrase(ZqcBucket const& protectedKey, std::string_view passPhrase);
int validatePassPhrase(ZqcBucket const& protectedKey, char const* passPhrase);
// The plain data key of one encrypted with RSA-OAEP (SHA-1) under the public half of the
// PKCS#1 RSA key. The flag selects nothing here; callers pass false.
ZqcBucket decryptDataKey(ZqcBucket const& encryptedKey, ZqcBucket const& rsaKey, bool flag);

// The inverse operations, for whatever makes such keys.
// A new RSA private key in PKCS#1 form.
ZqcBucket makeRSAKey(int bits);
// Protects an RSA key (PKCS#1) under a pass phrase.
ZqcBucket encryptRSAPriKey(ZqcBucket const& rsaKey, std::string_view passPhrase);
ZqcBucket encryptRSAPriKey(ZqcBucket const& rsaKey, char const* passPhrase);
// Protects raw key bytes (a master key) under a pass phrase.
ZqcBucket encryptRawKey(ZqcBucket const& key, std::string_view passPhrase);
ZqcBucket encryptRawKey(ZqcBucket const& key, char const* passPhrase);
// Encrypts a data key with RSA-OAEP (SHA-1) under the RSA key's public half.
ZqcBucket encryptDataKey(ZqcBucket const& dataKey, ZqcBucket const& rsaKey);
// Fresh key bytes from the system's random source; throws ZqcException when it gives none.
ZqcBucket randomKey(uint32_t size);

}  // namespace Zqc

// AES key wrap with padding (RFC 5649) under the key of a keyed AES cipher, which the caller
// keeps alive and keyed for the object's life.
class ZqcKeyWrap {
public:
    explicit ZqcKeyWrap(ZqcBlockCipher* cipher) : m_pCipher(cipher) {}
    // Throws ZqcException for an unkeyed cipher or a damaged or foreign wrapped key.
    ZqcBucket unWrap(ZqcBucket const& wrapped);
    ZqcBucket wrap(ZqcBucket const& key);

private:
    ZqcBucket Run(bool wrap, ZqcBucket const& in);
    ZqcBlockCipher* m_pCipher;
};
