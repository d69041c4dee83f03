#include "platform/crypto/Zqc.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"

ZqcBucket::ZqcBucket(void const* data, uint32_t size) { setData(data, size); }

ZqcBucket::ZqcBucket(ZqcBucket const& other) { setData(other.getData(), other.getSize()); }

ZqcBucket::ZqcBucket(ZqcBucket&& other) noexcept
    : m_pData(std::move(other.m_pData)),
      m_size(other.m_size),
      m_pAttached(other.m_pAttached),
      m_attachedSize(other.m_attachedSize) {
    other.m_size = 0;
    other.m_pAttached = nullptr;
    other.m_attachedSize = 0;
}

ZqcBucket& ZqcBucket::operator=(ZqcBucket const& other) {
    if (this != &other) setData(other.getData(), other.getSize());
    return *this;
}

ZqcBucket& ZqcBucket::operator=(ZqcBucket&& other) noexcept {
    if (this != &other) {
        clear();
        m_pData = std::move(other.m_pData);
        m_size = other.m_size;
        m_pAttached = other.m_pAttached;
        m_attachedSize = other.m_attachedSize;
        other.m_size = 0;
        other.m_pAttached = nullptr;
        other.m_attachedSize = 0;
    }
    return *this;
}

ZqcBucket::~ZqcBucket() { clear(); }

void ZqcBucket::clear() {
    if (m_pData) OPENSSL_cleanse(m_pData.get(), m_size);
    m_pData.reset();
    m_size = 0;
    m_pAttached = nullptr;
    m_attachedSize = 0;
}

void ZqcBucket::setData(void const* data, uint32_t size) {
    // Copy first: the source may be this bucket's own bytes.
    std::unique_ptr<unsigned char[]> bytes;
    if (size > 0) {
        bytes.reset(new unsigned char[size]);
        if (data)
            std::memcpy(bytes.get(), data, size);
        else
            std::memset(bytes.get(), 0, size);
    }
    clear();
    m_pData = std::move(bytes);
    m_size = size;
}

void ZqcBucket::attach(unsigned char* buffer, uint32_t size) {
    clear();
    m_pAttached = buffer;
    m_attachedSize = buffer ? size : 0;
}

bool ZqcBucket::operator==(ZqcBucket const& other) const {
    uint32_t n = getSize();
    if (n != other.getSize()) return false;
    return n == 0 || CRYPTO_memcmp(getData(), other.getData(), n) == 0;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void Throw(char const* place, std::string message) {
    // What the crypto library queued for this failure is told by the exception; left in the
    // thread's queue it would be found by some later, unrelated call.
    ERR_clear_error();
    throw ZqcException(place, std::move(message), __FILE__, __LINE__, -1);
}

// The key-encryption key from configuration; never logged.
ZqcBucket KeyWrapSecret(char const* place) {
    ZQPlatformInfo info;
    std::string hex;
    if (!info.getString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex) || hex.empty())
        Throw(place, std::string("key-wrapping secret is not configured (registry value [") +
                         Zqc::kKeyWrapSecretSection + "] " + Zqc::kKeyWrapSecretName + ")");
    ZqcBucket kek;
    try {
        kek = Zqc::hex2bin(hex.c_str());
    } catch (ZqcException const&) {
        OPENSSL_cleanse(hex.data(), hex.size());
        Throw(place, std::string("key-wrapping secret ") + Zqc::kKeyWrapSecretName +
                         " is not a hexadecimal text");
    }
    OPENSSL_cleanse(hex.data(), hex.size());
    if (kek.getSize() != 16 && kek.getSize() != 24 && kek.getSize() != 32)
        Throw(place, std::string("key-wrapping secret ") + Zqc::kKeyWrapSecretName +
                         " must be 16, 24 or 32 bytes");
    return kek;
}

EVP_CIPHER const* WrapCipher(uint32_t kekSize) {
    switch (kekSize) {
        case 16:
            return EVP_aes_128_wrap();
        case 24:
            return EVP_aes_192_wrap();
        default:
            return EVP_aes_256_wrap();
    }
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One RFC 3394 pass with the default initial value; out holds in's size +8 or -8.
ZqcBucket Run(char const* place, bool wrap, ZqcBucket const& in) {
    ZqcBucket kek = KeyWrapSecret(place);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Throw(place, "cannot create cipher context");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), WrapCipher(kek.getSize()), nullptr, kek.getData(), nullptr,
                          wrap ? 1 : 0) != 1)
        Throw(place, "cannot set up key wrapping");
    uint32_t outSize = wrap ? in.getSize() + 8 : in.getSize() - 8;
    ZqcBucket out(nullptr, outSize);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.getData(), &n, in.getData(),
                         static_cast<int>(in.getSize())) != 1 ||
        static_cast<uint32_t>(n) != outSize) {
        Throw(place, wrap ? "key wrapping failed"
                          : "key unwrapping failed: the wrapped key is damaged or was wrapped "
                            "under another secret");
    }
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.getData() + n, &fin) != 1 || fin != 0)
        Throw(place, "key wrapping did not complete");
    return out;
}

}  // namespace

ZqcBucket Zqc::hex2bin(char const* hex) {
    if (!hex) Throw("Zqc::hex2bin", "no hexadecimal text");
    size_t len = std::strlen(hex);
    if (len % 2 != 0) Throw("Zqc::hex2bin", "hexadecimal text has an odd length");
    if (len / 2 > std::numeric_limits<uint32_t>::max()) Throw("Zqc::hex2bin", "text too long");
    ZqcBucket out(nullptr, static_cast<uint32_t>(len / 2));
    for (size_t i = 0; i < len; i += 2) {
        int hi = HexDigit(hex[i]);
        int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            Throw("Zqc::hex2bin",
                  "not a hexadecimal digit at position " + std::to_string(hi < 0 ? i : i + 1));
        out.getData()[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

std::string Zqc::bin2hex(ZqcBucket const& bytes) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.getSize() * 2u);
    for (uint32_t i = 0; i < bytes.getSize(); ++i) {
        out += digits[bytes.getData()[i] >> 4];
        out += digits[bytes.getData()[i] & 0xF];
    }
    return out;
}

ZqcBucket Zqc::wrapKey(ZqcBucket const& key) {
    if (key.getSize() < 16 || key.getSize() % 8 != 0 ||
        key.getSize() > std::numeric_limits<int>::max() - 8u)
        Throw("Zqc::wrapKey", "key length must be a multiple of 8 bytes, at least 16");
    return Run("Zqc::wrapKey", true, key);
}

ZqcBucket Zqc::unWrapKey(ZqcBucket const& wrapped) {
    if (wrapped.getSize() < 24 || wrapped.getSize() % 8 != 0 ||
        wrapped.getSize() > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        Throw("Zqc::unWrapKey", "wrapped key length must be a multiple of 8 bytes, at least 24");
    return Run("Zqc::unWrapKey", false, wrapped);
}

std::string Zqc::wrapText(char const* text) {
    if (!text) Throw("Zqc::wrapText", "no text");
    size_t const n = std::strlen(text);
    if (n > std::numeric_limits<int>::max() - 32u) Throw("Zqc::wrapText", "text too long");
    size_t size = (4 + n + 7) / 8 * 8;
    if (size < 16) size = 16;
    ZqcBucket plain(nullptr, static_cast<uint32_t>(size));
    zqbe::Store(plain.getData(), static_cast<uint32_t>(n));
    std::memcpy(plain.getData() + 4, text, n);
    return bin2hex(wrapKey(plain));
}

std::string Zqc::unWrapText(char const* hex) {
    ZqcBucket plain = unWrapKey(hex);
    unsigned char const* p = plain.getData();
    uint32_t const size = plain.getSize();
    if (!p || size < 4) Throw("Zqc::unWrapText", "stored text is damaged");
    size_t const n = zqbe::Load<uint32_t>(p);
    if (n > size - 4) Throw("Zqc::unWrapText", "stored text is damaged");
    return std::string(reinterpret_cast<char const*>(p) + 4, n);
}

namespace {

// Both ends derive the same key from nothing but the password, so the salt is fixed.
constexpr char kNetSalt[] = "ZQ network key v1";
constexpr int kNetIterations = 4096;
constexpr uint32_t kNetKeySize = 32;

ZqcBucket NetKey(char const* place, char const* password) {
    if (!password || !*password) Throw(place, "no network password");
    ZqcBucket key(nullptr, kNetKeySize);
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                          reinterpret_cast<unsigned char const*>(kNetSalt), sizeof kNetSalt - 1,
                          kNetIterations, EVP_sha256(), static_cast<int>(kNetKeySize),
                          key.getData()) != 1)
        Throw(place, "cannot derive the network key");
    return key;
}

// AES key wrap with padding (RFC 5649): authenticated, and the output is whole 8-byte units.
ZqcBucket NetRun(char const* place, bool encrypt, ZqcBucket const& in, char const* password) {
    ZqcBucket key = NetKey(place, password);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Throw(place, "cannot create cipher context");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, key.getData(), nullptr,
                          encrypt ? 1 : 0) != 1)
        Throw(place, "cannot set up the network cipher");
    ZqcBucket out(nullptr, in.getSize() + 16);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.getData(), &n, in.getData(),
                         static_cast<int>(in.getSize())) != 1 || n <= 0)
        Throw(place, encrypt ? "network encryption failed"
                             : "network decryption failed: the bytes are damaged or were "
                               "encrypted under another password");
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.getData() + n, &fin) != 1 || fin != 0)
        Throw(place, "network cipher did not complete");
    return ZqcBucket(out.getData(), static_cast<uint32_t>(n));
}

}  // namespace

ZqcBucket Zqc::netEncrypt(ZqcBucket const& plain, char const* password) {
    if (plain.getSize() == 0 || plain.getSize() > std::numeric_limits<int>::max() - 16u)
        Throw("Zqc::netEncrypt", "nothing to encrypt, or too much");
    return NetRun("Zqc::netEncrypt", true, plain, password);
}

ZqcBucket Zqc::netDecrypt(ZqcBucket const& encrypted, char const* password) {
    if (encrypted.getSize() < 16 || encrypted.getSize() % 8 != 0 ||
        encrypted.getSize() > std::numeric_limits<int>::max() - 16u)
        Throw("Zqc::netDecrypt", "encrypted length must be a multiple of 8 bytes, at least 16");
    return NetRun("Zqc::netDecrypt", false, encrypted, password);
}

ZqcBlockCipher::~ZqcBlockCipher() = default;

namespace {

class AesTagCipher final : public ZqcBlockCipher {
public:
    explicit AesTagCipher(Zqc::CIPHER type) : m_type(type) {}
    void setKey(ZqcBucket const& key) override {
        if (key.getSize() != getKeySize())
            Throw("ZqcBlockCipher::setKey", std::string(Zqc::getCipherName(m_type)) + " takes a " +
                                                std::to_string(getKeySize()) + "-byte key, not " +
                                                std::to_string(key.getSize()));
        m_key = key;
    }
    Zqc::CIPHER getType() const override { return m_type; }
    uint32_t getKeySize() const override {
        switch (m_type) {
            case Zqc::CIPHER_AES_128:
                return 16;
            case Zqc::CIPHER_AES_192:
                return 24;
            default:
                return 32;
        }
    }
    EVP_CIPHER const* CtrCipher() const {
        switch (m_type) {
            case Zqc::CIPHER_AES_128:
                return EVP_aes_128_ctr();
            case Zqc::CIPHER_AES_192:
                return EVP_aes_192_ctr();
            default:
                return EVP_aes_256_ctr();
        }
    }

private:
    Zqc::CIPHER m_type;
};

// Counter mode keeps the record's size; the two parameters of the record make the nonce.
bool TagRun(bool encrypt, void const* in, void* out, uint32_t n, unsigned char const* param4,
            unsigned char const* param8, ZqcBlockCipher* cipher) {
    auto* aes = dynamic_cast<AesTagCipher*>(cipher);
    if (!aes || !aes->isKeyed() || !param4 || !param8 || (n > 0 && (!in || !out))) return false;
    if (n == 0) return true;
    if (n > static_cast<uint32_t>(std::numeric_limits<int>::max())) return false;
    unsigned char iv[16] = {};
    std::memcpy(iv, param8, 8);
    std::memcpy(iv + 8, param4, 4);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int done = 0;
    int fin = 0;
    bool ok = EVP_CipherInit_ex(ctx.get(), aes->CtrCipher(), nullptr, aes->key().getData(), iv,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), static_cast<unsigned char*>(out), &done,
                               static_cast<unsigned char const*>(in), static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), static_cast<unsigned char*>(out) + done, &fin) == 1 &&
              static_cast<uint32_t>(done + fin) == n;
    return ok;
}

}  // namespace

ZqcBlockCipher* Zqc::createCipher(CIPHER type) {
    switch (type) {
        case CIPHER_AES_128:
        case CIPHER_AES_192:
        case CIPHER_AES_256:
            return new AesTagCipher(type);
    }
    return nullptr;
}

char const* Zqc::getCipherName(CIPHER type) {
    switch (type) {
        case CIPHER_AES_128:
            return "AES-128";
        case CIPHER_AES_192:
            return "AES-192";
        case CIPHER_AES_256:
            return "AES-256";
    }
    return "Unknown";
}

bool Zqc::decryptTagData(void const* in, void* out, uint32_t n, unsigned char const* param4,
                         unsigned char const* param8, ZqcBlockCipher* cipher) {
    return TagRun(false, in, out, n, param4, param8, cipher);
}

bool Zqc::encryptTagData(void const* in, void* out, uint32_t n, unsigned char const* param4,
                         unsigned char const* param8, ZqcBlockCipher* cipher) {
    return TagRun(true, in, out, n, param4, param8, cipher);
}
