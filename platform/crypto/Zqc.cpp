/*
 * Handles key material on top of OpenSSL: a byte buffer that wipes what it owns, hexadecimal text,
 * AES key wrap, password-based encryption, counter-mode records and private keys stored under a
 * pass phrase. Public functions check sizes and then call a worker that runs either direction by a
 * flag (Run, NetRun, TagRun, RsaRun). Errors found here leave through Throw, but the tag-data
 * functions return false, validatePassPhrase returns 0 and createCipher returns null. The bytes
 * decryptRSAPriKey gives back are the RSA key that encryptDataKey and decryptDataKey take.
 */
#include "platform/crypto/Zqc.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>

#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"

ZqcBucket::ZqcBucket(void const* data, uint32_t size) { setData(data, size); }

// The new bucket owns its bytes even when the other one is only attached to a buffer, since
// setData allocates and copies.
ZqcBucket::ZqcBucket(ZqcBucket const& other) { setData(other.getData(), other.getSize()); }

ZqcBucket::ZqcBucket(ZqcBucket&& other) noexcept
    : m_pData(std::move(other.m_pData)),
      m_size(other.m_size),
      m_pAttached(other.m_pAttached),
      m_attachedSize(other.m_attachedSize) {
    // The moved-from bucket must read as empty: its memory is gone, so a size left behind would
    // describe bytes it no longer has.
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
        // Wipes the old bytes first; assigning to the unique_ptr alone would free them with their
        // content still in memory.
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

// Only owned memory is wiped and freed. An attached buffer belongs to whoever supplied it, so it
// is merely forgotten.
void ZqcBucket::clear() {
    // Must run before the pointer and m_size are reset. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on memory about to be freed.
    if (m_pData) OPENSSL_cleanse(m_pData.get(), m_size);
    m_pData.reset();
    m_size = 0;
    m_pAttached = nullptr;
    m_attachedSize = 0;
}

// Null data with a size gives that many zero bytes, which is how the functions below allocate
// their output buffers. Size 0 leaves the bucket without memory.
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

// Points at the caller's buffer without copying, so the buffer must outlive its use through this
// bucket. A null buffer is given size 0 whatever the caller passed.
void ZqcBucket::attach(unsigned char* buffer, uint32_t size) {
    clear();
    m_pAttached = buffer;
    m_attachedSize = buffer ? size : 0;
}

bool ZqcBucket::operator==(ZqcBucket const& other) const {
    uint32_t n = getSize();
    if (n != other.getSize()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a key matched. Two empty buckets are equal without touching their pointers.
    return n == 0 || CRYPTO_memcmp(getData(), other.getData(), n) == 0;
}

namespace {

// Gives 0 to 15, or -1 for any other character, NUL included; 'b' and 'B' both give 11.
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
    // A value that is present but empty is treated like a missing one.
    if (!info.getString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex) || hex.empty())
        Throw(place, std::string("key-wrapping secret is not configured (registry value [") +
                         Zqc::kKeyWrapSecretSection + "] " + Zqc::kKeyWrapSecretName + ")");
    ZqcBucket kek;
    try {
        // hex2bin's own message speaks of a digit position; the handler replaces it with one that
        // names the setting.
        kek = Zqc::hex2bin(hex.c_str());
    } catch (ZqcException const&) {
        // The text is the secret itself, so it is wiped on this path too, before the exception
        // leaves.
        OPENSSL_cleanse(hex.data(), hex.size());
        Throw(place, std::string("key-wrapping secret ") + Zqc::kKeyWrapSecretName +
                         " is not a hexadecimal text");
    }
    OPENSSL_cleanse(hex.data(), hex.size());
    // The AES key sizes, which are 32, 48 or 64 hexadecimal digits in the configuration.
    if (kek.getSize() != 16 && kek.getSize() != 24 && kek.getSize() != 32)
        Throw(place, std::string("key-wrapping secret ") + Zqc::kKeyWrapSecretName +
                         " must be 16, 24 or 32 bytes");
    return kek;
}

// Any size other than 16 or 24 selects AES-256, so the size must have been checked first, as Run
// does.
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
ZqcBucket Run(char const* place, bool wrap, ZqcBucket const& in, ZqcBucket const& kek) {
    if (kek.getSize() != 16 && kek.getSize() != 24 && kek.getSize() != 32)
        Throw(place, "a key-encryption key must be 16, 24 or 32 bytes");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Throw(place, "cannot create cipher context");
    // Must come before the init call: OpenSSL refuses wrap-mode ciphers in a context without this
    // flag.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), WrapCipher(kek.getSize()), nullptr, kek.getData(), nullptr,
                          wrap ? 1 : 0) != 1)
        Throw(place, "cannot set up key wrapping");
    // Wrapping adds one 8-byte integrity block: a 32-byte key becomes 40 bytes, and 40 unwrap to
    // 32. The callers' minimum of 24 for wrapped input keeps the subtraction from going below
    // zero.
    uint32_t outSize = wrap ? in.getSize() + 8 : in.getSize() - 8;
    ZqcBucket out(nullptr, outSize);
    int n = 0;
    // Wrap mode handles the whole input in this one call. When unwrapping, the integrity block is
    // checked here, so a wrong key-encryption key shows up as a failure and not as wrong bytes.
    if (EVP_CipherUpdate(ctx.get(), out.getData(), &n, in.getData(),
                         static_cast<int>(in.getSize())) != 1 ||
        static_cast<uint32_t>(n) != outSize) {
        Throw(place, wrap ? "key wrapping failed"
                          : "key unwrapping failed: the wrapped key is damaged or was wrapped "
                            "under another key");
    }
    // The final step has nothing left to write in wrap mode; any output from it is treated as an
    // error.
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.getData() + n, &fin) != 1 || fin != 0)
        Throw(place, "key wrapping did not complete");
    return out;
}

}  // namespace

// Accepts both letter cases and no separators or prefix. An empty text gives an empty bucket; a
// null pointer or an odd number of digits throws.
ZqcBucket Zqc::hex2bin(char const* hex) {
    if (!hex) Throw("Zqc::hex2bin", "no hexadecimal text");
    size_t len = std::strlen(hex);
    if (len % 2 != 0) Throw("Zqc::hex2bin", "hexadecimal text has an odd length");
    if (len / 2 > std::numeric_limits<uint32_t>::max()) Throw("Zqc::hex2bin", "text too long");
    ZqcBucket out(nullptr, static_cast<uint32_t>(len / 2));
    for (size_t i = 0; i < len; i += 2) {
        int hi = HexDigit(hex[i]);
        int lo = HexDigit(hex[i + 1]);
        // The position in the message counts from 0 and names the first bad digit of the pair.
        if (hi < 0 || lo < 0)
            Throw("Zqc::hex2bin",
                  "not a hexadecimal digit at position " + std::to_string(hi < 0 ? i : i + 1));
        // For "4F", hi is 4 and lo is 15, so 4 << 4 | 15 gives the byte 0x4F.
        out.getData()[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

// Writes two upper-case digits per byte, high half first, which hex2bin turns back into the same
// bytes.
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

ZqcBucket Zqc::wrapKey(ZqcBucket const& key) { return wrapKey(key, KeyWrapSecret("Zqc::wrapKey")); }

ZqcBucket Zqc::unWrapKey(ZqcBucket const& wrapped) {
    return unWrapKey(wrapped, KeyWrapSecret("Zqc::unWrapKey"));
}

ZqcBucket Zqc::wrapKey(ZqcBucket const& key, ZqcBucket const& kek) {
    // Plain RFC 3394 wrapping takes whole 8-byte units and at least two of them. The upper limit
    // leaves room for the 8 added bytes, so sizes still fit OpenSSL's int lengths.
    if (key.getSize() < 16 || key.getSize() % 8 != 0 ||
        key.getSize() > std::numeric_limits<int>::max() - 8u)
        Throw("Zqc::wrapKey", "key length must be a multiple of 8 bytes, at least 16");
    return Run("Zqc::wrapKey", true, key, kek);
}

ZqcBucket Zqc::unWrapKey(ZqcBucket const& wrapped, ZqcBucket const& kek) {
    // 24 is the smallest key of 16 bytes plus the integrity block of 8.
    if (wrapped.getSize() < 24 || wrapped.getSize() % 8 != 0 ||
        wrapped.getSize() > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        Throw("Zqc::unWrapKey", "wrapped key length must be a multiple of 8 bytes, at least 24");
    return Run("Zqc::unWrapKey", false, wrapped, kek);
}

// Wraps a 4-byte length, the text and zero padding as if they were a key, since key wrap only
// takes whole 8-byte units. The stored length lets unWrapText cut the padding off again.
std::string Zqc::wrapText(char const* text) {
    if (!text) Throw("Zqc::wrapText", "no text");
    size_t const n = std::strlen(text);
    if (n > std::numeric_limits<int>::max() - 32u) Throw("Zqc::wrapText", "text too long");
    // Rounds up to whole units: 13 characters need 17 bytes and get 24. Five need 9 and get 16,
    // while three need 7, get 8 and are then raised to wrapKey's minimum of 16.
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
    // Checked first, so that the length can be read and size - 4 below cannot wrap around.
    if (!p || size < 4) Throw("Zqc::unWrapText", "stored text is damaged");
    size_t const n = zqbe::Load<uint32_t>(p);
    // The length comes from the stored bytes, so it must fit the space after it before it is used
    // to build the string.
    if (n > size - 4) Throw("Zqc::unWrapText", "stored text is damaged");
    return std::string(reinterpret_cast<char const*>(p) + 4, n);
}

namespace {

// Both ends derive the same key from nothing but the password, so the salt is fixed.
constexpr char kNetSalt[] = "ZQ network key v1";
// The iteration count and key size are part of what both ends must share: changing either, or the
// salt, derives another key, and data from an unchanged end no longer decrypts.
constexpr int kNetIterations = 4096;
constexpr uint32_t kNetKeySize = 32;

ZqcBucket NetKey(char const* place, char const* password) {
    // An empty password is refused like a null one, so no key is ever derived from nothing.
    if (!password || !*password) Throw(place, "no network password");
    ZqcBucket key(nullptr, kNetKeySize);
    // The salt's length leaves out the terminating NUL; counting it in would derive a different
    // key.
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                          reinterpret_cast<unsigned char const*>(kNetSalt), sizeof kNetSalt - 1,
                          kNetIterations, EVP_sha256(), static_cast<int>(kNetKeySize),
                          key.getData()) != 1)
        Throw(place, "cannot derive the network key");
    return key;
}

// AES key wrap with padding (RFC 5649): authenticated, and the output is whole 8-byte units.
ZqcBucket NetRun(char const* place, bool encrypt, ZqcBucket const& in, char const* password) {
    // The key is derived anew on every call, with all its iterations, and wiped when the bucket
    // goes out of scope.
    ZqcBucket key = NetKey(place, password);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Throw(place, "cannot create cipher context");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, key.getData(), nullptr,
                          encrypt ? 1 : 0) != 1)
        Throw(place, "cannot set up the network cipher");
    // Encryption adds up to 7 bytes of padding and an 8-byte block, so 16 spare bytes are enough:
    // 20 bytes pad to 24 and come out as 32, within a buffer of 36. Decrypting those 32 gives 20
    // again.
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
    // Copies only the n bytes produced, dropping the spare room; the working buffer is wiped as it
    // is destroyed.
    return ZqcBucket(out.getData(), static_cast<uint32_t>(n));
}

}  // namespace

ZqcBucket Zqc::netEncrypt(ZqcBucket const& plain, char const* password) {
    // The upper limit keeps the size plus 16 within an int, which OpenSSL uses for lengths.
    if (plain.getSize() == 0 || plain.getSize() > std::numeric_limits<int>::max() - 16u)
        Throw("Zqc::netEncrypt", "nothing to encrypt, or too much");
    return NetRun("Zqc::netEncrypt", true, plain, password);
}

ZqcBucket Zqc::netDecrypt(ZqcBucket const& encrypted, char const* password) {
    // Even one plain byte encrypts to 16: it is padded to 8 and gets the 8-byte block. Anything
    // shorter or not in whole units cannot have come from netEncrypt.
    if (encrypted.getSize() < 16 || encrypted.getSize() % 8 != 0 ||
        encrypted.getSize() > std::numeric_limits<int>::max() - 16u)
        Throw("Zqc::netDecrypt", "encrypted length must be a multiple of 8 bytes, at least 16");
    return NetRun("Zqc::netDecrypt", false, encrypted, password);
}

ZqcBlockCipher::~ZqcBlockCipher() = default;

namespace {

// The one cipher kind that createCipher makes: a type and a key whose size fits it. TagRun asks it
// for the matching counter-mode algorithm.
class AesTagCipher final : public ZqcBlockCipher {
public:
    explicit AesTagCipher(Zqc::CIPHER type) : m_type(type) {}
    void setKey(ZqcBucket const& key) override {
        // Refusing other sizes here is what lets TagRun pass the key on without a length: OpenSSL
        // reads as many bytes as the algorithm needs.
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
    // The cast gives null for a null cipher and for one of another class, so both end in false, as
    // does a cipher that has no key yet.
    auto* aes = dynamic_cast<AesTagCipher*>(cipher);
    if (!aes || !aes->isKeyed() || !param4 || !param8 || (n > 0 && (!in || !out))) return false;
    // An empty record succeeds, but only after the cipher and both parameters have been checked.
    if (n == 0) return true;
    if (n > static_cast<uint32_t>(std::numeric_limits<int>::max())) return false;
    // Bytes 0 to 7 hold param8, 8 to 11 hold param4, and the last four start at zero as the block
    // counter. At 16 bytes a block, a record within int range cannot make the counter run over
    // into the parameters. Counter mode needs a different parameter pair for each record under one
    // key.
    unsigned char iv[16] = {};
    std::memcpy(iv, param8, 8);
    std::memcpy(iv + 8, param4, 4);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int done = 0;
    int fin = 0;
    // True means that the cipher ran over all n bytes, not that the key was the right one: counter
    // mode carries no check value.
    bool ok = EVP_CipherInit_ex(ctx.get(), aes->CtrCipher(), nullptr, aes->key().getData(), iv,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), static_cast<unsigned char*>(out), &done,
                               static_cast<unsigned char const*>(in), static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), static_cast<unsigned char*>(out) + done, &fin) == 1 &&
              static_cast<uint32_t>(done + fin) == n;
    return ok;
}

}  // namespace

// The caller owns the returned object and must give it a key with setKey before the tag-data
// functions accept it. A value outside the three types gives null.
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

// ---- protected private keys, data keys, key wrap under a cipher ----

namespace {

// These deleters let unique_ptr release the OpenSSL objects on every way out, including when Throw
// unwinds the stack.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
    void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

int PassLength(char const* place, std::string_view passPhrase) {
    // Checked before the cast, because OpenSSL takes the length as an int.
    if (passPhrase.size() > Zqc::kMaxPassPhraseBytes) Throw(place, "pass phrase too long");
    return static_cast<int>(passPhrase.size());
}

// A pass phrase given as a C string: up to its NUL.
std::string_view CPassPhrase(char const* place, char const* passPhrase) {
    // Must be caught here: building a string_view from a null pointer is undefined.
    if (!passPhrase) Throw(place, "no pass phrase");
    return passPhrase;
}

// Encrypts the PKCS#8 structure under the pass phrase; DER padded with zeros to whole 8-byte
// units, at least 16.
ZqcBucket Protect(char const* place, PKCS8_PRIV_KEY_INFO* p8, std::string_view passPhrase) {
    int passLen = PassLength(place, passPhrase);
    // Sits in the step that encryptRSAPriKey and encryptRawKey share, so neither can store a key
    // under an empty or blank phrase.
    if (Zqc::isBlankPassPhrase(passPhrase)) Throw(place, "a pass phrase of only blanks protects nothing");
    // With -1 as the scheme, OpenSSL uses PBES2 with the given cipher. The null salt makes it draw
    // a random one, so protecting the same key twice gives different bytes, and results must not
    // be compared to find equal keys.
    std::unique_ptr<X509_SIG, SigFree> sig(PKCS8_encrypt(-1, EVP_aes_256_cbc(), passPhrase.data(), passLen, nullptr,
                                                         0, Zqc::kPassPhraseIterations, p8));
    if (!sig) Throw(place, "cannot protect the key");
    // With a null output the call only reports the encoded length.
    int len = i2d_X509_SIG(sig.get(), nullptr);
    if (len <= 0 || len > std::numeric_limits<int>::max() - 16) Throw(place, "cannot encode the protected key");
    // An encoding of 1329 bytes gets a buffer of 1336; the 7 bytes after it stay zero, which
    // decryptRSAPriKey accepts as padding.
    uint32_t size = (static_cast<uint32_t>(len) + 7) / 8 * 8;
    if (size < 16) size = 16;
    ZqcBucket out(nullptr, size);
    // The encoder moves the pointer it is given to the end of its output, so it gets a copy.
    unsigned char* p = out.getData();
    if (i2d_X509_SIG(sig.get(), &p) != len) Throw(place, "cannot encode the protected key");
    return out;
}

PkeyPtr RsaKey(char const* place, ZqcBucket const& rsaKey) {
    unsigned char const* p = rsaKey.getData();
    if (!p || rsaKey.getSize() > static_cast<uint32_t>(std::numeric_limits<long>::max()))
        Throw(place, "no RSA key");
    // The parser moves p as it reads, which is why p is a local copy. The bytes are the encoding
    // that makeRSAKey and decryptRSAPriKey return.
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaKey.getSize())));
    if (!key) Throw(place, "not an RSA private key");
    return key;
}

ZqcBucket RsaRun(char const* place, bool encrypt, ZqcBucket const& in, ZqcBucket const& rsaKey) {
    PkeyPtr key = RsaKey(place, rsaKey);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The operation must be initialised before the padding is set, since the padding belongs to
    // the running operation.
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
        Throw(place, "cannot set up RSA-OAEP");
    // OAEP also limits the other end: with OpenSSL's default hash a 2048-bit key takes at most 214
    // bytes, enough for a data key but not for bulk data.
    if (in.getSize() == 0) Throw(place, "no key to encrypt or decrypt");
    size_t outLen = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &outLen, in.getData(), in.getSize())
                       : EVP_PKEY_decrypt(ctx.get(), out, &outLen, in.getData(), in.getSize());
    };
    // The first run, without a buffer, only asks for the largest possible size. The second writes
    // the result and sets outLen to the true one.
    if (run(nullptr) != 1 || outLen == 0 || outLen > std::numeric_limits<uint32_t>::max())
        Throw(place, "RSA-OAEP failed");
    ZqcBucket out(nullptr, static_cast<uint32_t>(outLen));
    if (run(out.getData()) != 1)
        Throw(place, encrypt ? "RSA-OAEP encryption failed"
                             : "RSA-OAEP decryption failed: the key is damaged or belongs to another RSA key");
    // Decrypting a 32-byte data key under a 2048-bit RSA key allocates 256 bytes and fills 32, so
    // only outLen bytes are returned.
    return ZqcBucket(out.getData(), static_cast<uint32_t>(outLen));
}

}  // namespace

// An empty phrase counts as blank too. Only spaces and tabs are blanks here; a newline makes the
// phrase non-blank.
bool Zqc::isBlankPassPhrase(std::string_view passPhrase) {
    return passPhrase.find_first_not_of(" \t") == std::string_view::npos;
}

std::string Zqc::builtInPassPhrase() {
    char const* place = "Zqc::builtInPassPhrase";
    ZQPlatformInfo info;
    std::string stored;
    if (!info.getString(kKeyWrapSecretSection, kBuiltInPassPhraseName, stored) || stored.empty())
        Throw(place, std::string("built-in pass phrase is not configured (registry value [") + kKeyWrapSecretSection +
                         "] " + kBuiltInPassPhraseName + ")");
    // The setting holds what wrapText produced, so opening it also needs the configured
    // key-wrapping secret.
    std::string phrase = unWrapText(stored.c_str());
    // Length and digits are both checked, so a value that unwraps properly but is no such phrase
    // is still refused.
    bool ok = phrase.size() == kBuiltInPassPhraseDigits;
    for (char c : phrase) ok = ok && HexDigit(c) >= 0;
    if (!ok) {
        // Wiped before throwing, since the rejected text may still be a secret.
        OPENSSL_cleanse(phrase.data(), phrase.size());
        Throw(place, std::string("built-in pass phrase ") + kBuiltInPassPhraseName + " is not " +
                         std::to_string(kBuiltInPassPhraseDigits) + " hexadecimal digits");
    }
    return phrase;
}

ZqcBucket Zqc::decryptRSAPriKey(ZqcBucket const& protectedKey, char const* passPhrase) {
    return decryptRSAPriKey(protectedKey, CPassPhrase("Zqc::decryptRSAPriKey", passPhrase));
}

// Undoes Protect: parses the encrypted structure, checks the padding, decrypts with the phrase and
// returns the inner key bytes. The algorithm named inside is not looked at, so keys stored by
// encryptRawKey open here as well.
ZqcBucket Zqc::decryptRSAPriKey(ZqcBucket const& protectedKey, std::string_view passPhrase) {
    char const* place = "Zqc::decryptRSAPriKey";
    int passLen = PassLength(place, passPhrase);
    unsigned char const* p = protectedKey.getData();
    uint32_t const size = protectedKey.getSize();
    if (!p || size > static_cast<uint32_t>(std::numeric_limits<long>::max())) Throw(place, "no protected key");
    // Parsing moves p to the end of the structure; start keeps the beginning, so the loop can find
    // where the bucket ends.
    unsigned char const* const start = p;
    std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(size)));
    if (!sig) Throw(place, "not a protected private key");
    // Only the zero padding that made it whole 8-byte units may follow.
    for (unsigned char const* q = p; q < start + size; ++q)
        if (*q != 0) Throw(place, "bytes after the protected private key");
    P8Ptr p8(PKCS8_decrypt(sig.get(), passPhrase.data(), passLen));
    if (!p8) Throw(place, "the pass phrase does not open the private key");
    unsigned char const* pk = nullptr;
    int pkLen = 0;
    if (PKCS8_pkey_get0(nullptr, &pk, &pkLen, nullptr, p8.get()) != 1 || !pk || pkLen <= 0)
        Throw(place, "the private key is empty");
    // pk points into p8, so the bytes must be copied before p8 is freed on return.
    return ZqcBucket(pk, static_cast<uint32_t>(pkLen));
}

// A null phrase is simply not valid, whereas decryptRSAPriKey throws for it.
int Zqc::validatePassPhrase(ZqcBucket const& protectedKey, char const* passPhrase) {
    return passPhrase ? validatePassPhrase(protectedKey, std::string_view(passPhrase)) : 0;
}

int Zqc::validatePassPhrase(ZqcBucket const& protectedKey, std::string_view passPhrase) {
    try {
        // Opens the key in full, so a check costs as much as a decryption; the returned bucket is
        // wiped at once. Any ZqException ends in 0, so the result does not tell a wrong phrase
        // from a damaged key.
        decryptRSAPriKey(protectedKey, passPhrase);
        return 1;
    } catch (ZqException const&) {
        return 0;
    }
}

ZqcBucket Zqc::decryptDataKey(ZqcBucket const& encryptedKey, ZqcBucket const& rsaKey, bool) {
    return RsaRun("Zqc::decryptDataKey", false, encryptedKey, rsaKey);
}

ZqcBucket Zqc::encryptDataKey(ZqcBucket const& dataKey, ZqcBucket const& rsaKey) {
    return RsaRun("Zqc::encryptDataKey", true, dataKey, rsaKey);
}

ZqcBucket Zqc::randomKey(uint32_t size) {
    ZqcBucket key(nullptr, size);
    // Size 0 gives an empty bucket without asking the random source. A failure throws, because the
    // buffer starts as zeros and must not pass for a key.
    if (size > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
        (size > 0 && RAND_bytes(key.getData(), static_cast<int>(size)) != 1))
        Throw("Zqc::randomKey", "the random source gave no key bytes");
    return key;
}

ZqcBucket Zqc::makeRSAKey(int bits) {
    char const* place = "Zqc::makeRSAKey";
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) Throw(place, "cannot make an RSA key of " + std::to_string(bits) + " bits");
    // Going through PKCS#8 and taking the inner bytes gives the same form that decryptRSAPriKey
    // returns, so new and reopened keys can be used alike.
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) Throw(place, "cannot encode the RSA key");
    unsigned char const* pk = nullptr;
    int pkLen = 0;
    if (PKCS8_pkey_get0(nullptr, &pk, &pkLen, nullptr, p8.get()) != 1 || !pk || pkLen <= 0)
        Throw(place, "cannot encode the RSA key");
    return ZqcBucket(pk, static_cast<uint32_t>(pkLen));
}

ZqcBucket Zqc::encryptRSAPriKey(ZqcBucket const& rsaKey, char const* passPhrase) {
    return encryptRSAPriKey(rsaKey, CPassPhrase("Zqc::encryptRSAPriKey", passPhrase));
}

ZqcBucket Zqc::encryptRSAPriKey(ZqcBucket const& rsaKey, std::string_view passPhrase) {
    char const* place = "Zqc::encryptRSAPriKey";
    // Parsing first makes sure that only a real RSA private key is stored; other bytes belong in
    // encryptRawKey.
    PkeyPtr key = RsaKey(place, rsaKey);
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) Throw(place, "cannot encode the RSA key");
    return Protect(place, p8.get(), passPhrase);
}

ZqcBucket Zqc::encryptRawKey(ZqcBucket const& key, char const* passPhrase) {
    return encryptRawKey(key, CPassPhrase("Zqc::encryptRawKey", passPhrase));
}

ZqcBucket Zqc::encryptRawKey(ZqcBucket const& key, std::string_view passPhrase) {
    char const* place = "Zqc::encryptRawKey";
    if (key.getSize() == 0 || key.getSize() > 4096) Throw(place, "key length must be 1 to 4096 bytes");
    P8Ptr p8(PKCS8_PRIV_KEY_INFO_new());
    // Must come from OPENSSL_malloc: once PKCS8_pkey_set0 succeeds, the structure owns the copy
    // and frees it with OpenSSL's own function.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(key.getSize()));
    if (!p8 || !copy) {
        // Either allocation may be the one that failed; OPENSSL_free accepts null.
        OPENSSL_free(copy);
        Throw(place, "out of memory");
    }
    std::memcpy(copy, key.getData(), key.getSize());
    // The algorithm identifier only labels the content; the key itself is stored as it is and not
    // wrapped at this step.
    if (PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(NID_id_aes256_wrap), 0, V_ASN1_UNDEF, nullptr, copy,
                        static_cast<int>(key.getSize())) != 1) {
        // After a failure the copy still belongs to this function, so it is wiped and freed here.
        OPENSSL_clear_free(copy, key.getSize());
        Throw(place, "cannot encode the key");
    }
    return Protect(place, p8.get(), passPhrase);
}

ZqcBucket ZqcKeyWrap::unWrap(ZqcBucket const& wrapped) { return Run(false, wrapped); }

ZqcBucket ZqcKeyWrap::wrap(ZqcBucket const& key) { return Run(true, key); }

// Uses the padded form of AES key wrap, so unlike Zqc::wrapKey it takes keys of any length from 1
// byte up. The two forms do not read each other's output.
ZqcBucket ZqcKeyWrap::Run(bool wrap, ZqcBucket const& in) {
    char const* place = wrap ? "ZqcKeyWrap::wrap" : "ZqcKeyWrap::unWrap";
    if (!m_pCipher || !m_pCipher->isKeyed()) Throw(place, "no keyed cipher");
    EVP_CIPHER const* algo = nullptr;
    // The algorithm follows from the length of the key the cipher holds, not from its declared
    // type.
    switch (m_pCipher->key().getSize()) {
        case 16:
            algo = EVP_aes_128_wrap_pad();
            break;
        case 24:
            algo = EVP_aes_192_wrap_pad();
            break;
        case 32:
            algo = EVP_aes_256_wrap_pad();
            break;
        default:
            Throw(place, "the cipher's key is not an AES key");
    }
    // Wrapped input has at least one 8-byte unit plus the 8-byte block, hence 16; the upper limit
    // keeps the size plus 16 within an int.
    if (in.getSize() == 0 || in.getSize() > std::numeric_limits<int>::max() - 16u ||
        (!wrap && (in.getSize() < 16 || in.getSize() % 8 != 0)))
        Throw(place, wrap ? "nothing to wrap, or too much" : "wrapped key length must be a multiple of 8 bytes, at least 16");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) Throw(place, "cannot create cipher context");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), algo, nullptr, m_pCipher->key().getData(), nullptr, wrap ? 1 : 0) != 1)
        Throw(place, "cannot set up key wrapping");
    // A 33-byte key is padded to 40 and wraps to 48, within the 49 bytes allocated; n then tells
    // the true size.
    ZqcBucket out(nullptr, in.getSize() + 16);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.getData(), &n, in.getData(), static_cast<int>(in.getSize())) != 1 || n <= 0)
        Throw(place, wrap ? "key wrapping failed"
                          : "key unwrapping failed: the wrapped key is damaged or was wrapped under another key");
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.getData() + n, &fin) != 1 || fin != 0)
        Throw(place, "key wrapping did not complete");
    return ZqcBucket(out.getData(), static_cast<uint32_t>(n));
}
