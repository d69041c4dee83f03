#include "platform/crypto/ZqcKeyTexts.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

// Labels keep the two derived keys apart from each other and from any other use of the bytes.
constexpr char kRsaTextLabel[] = "ZQ RSA-key text v1";
constexpr char kDataTextLabel[] = "ZQ data-key text v1";
constexpr uint32_t kKekSize = 32;
// Why the texts stay shut; what this home's secret did follows.
constexpr char kWrongPassPhrase[] =
    "the pass phrase is wrong: it does not open the key texts (texts written before pass phrases alone "
    "opened them also need the key-wrap secret of the home that wrote them, ";
// The wrap's stretch is part of the texts' stored format: unlike the protection inside, the
// texts do not record it, so every text written opens at this count alone, whatever count
// later protections take.
constexpr int kRsaTextWrapIterations = 600000;

[[noreturn]] void ThrowKeyText(char const* place, std::string message) {
    throw ZqcException(place, std::move(message), __FILE__, __LINE__, -1);
}

// The RSA-key text's wrapping key: the pass phrase stretched as hard as the protection inside
// it (at the count the texts were made with), so that trying a guess against the wrap costs
// no less than against the key itself.
// The salt is the wrapped data key beside it, random and of this archive file alone.
ZqcBucket RsaTextKek(char const* place, std::string_view passPhrase, ZqcBucket const& wrappedDataKey) {
    size_t const n = passPhrase.size();
    if (n > Zqc::kMaxPassPhraseBytes) ThrowKeyText(place, "pass phrase too long");
    std::string salt(kRsaTextLabel);
    salt.append(reinterpret_cast<char const*>(wrappedDataKey.getData()), wrappedDataKey.getSize());
    ZqcBucket kek(nullptr, kKekSize);
    if (PKCS5_PBKDF2_HMAC(passPhrase.data(), static_cast<int>(n), reinterpret_cast<unsigned char const*>(salt.data()),
                          static_cast<int>(salt.size()), kRsaTextWrapIterations, EVP_sha256(),
                          static_cast<int>(kKekSize), kek.getData()) != 1)
        ThrowKeyText(place, "cannot derive the key of the pass phrase");
    return kek;
}

// The data-key text's wrapping key: a digest of the RSA key, which only the pass phrase opens.
ZqcBucket DataTextKek(char const* place, ZqcBucket const& rsaKey) {
    ZqcBucket kek(nullptr, kKekSize);
    unsigned int size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kDataTextLabel, sizeof kDataTextLabel - 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), rsaKey.getData(), rsaKey.getSize()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), kek.getData(), &size) != 1 || size != kKekSize)
        ThrowKeyText(place, "cannot derive the key of the RSA key");
    return kek;
}

bool HomeHoldsSecret() {
    try {
        Zqc::wrapKey(ZqcBucket(nullptr, 16));
        return true;
    } catch (ZqcException const&) {
        return false;
    }
}

}  // namespace

Zqc::KeyTexts Zqc::makeKeyTexts(ZqcBucket const& dataKey, ZqcBucket const& rsaKey, std::string_view passPhrase) {
    char const* place = "Zqc::makeKeyTexts";
    ZqcBucket const wrappedDataKey = wrapKey(encryptDataKey(dataKey, rsaKey), DataTextKek(place, rsaKey));
    ZqcBucket const guarded = encryptRSAPriKey(rsaKey, passPhrase);
    KeyTexts texts;
    texts.dataKeyText = bin2hex(wrappedDataKey);
    texts.rsaKeyText = bin2hex(wrapKey(guarded, RsaTextKek(place, passPhrase, wrappedDataKey)));
    return texts;
}

ZqcBucket Zqc::openRsaKeyText(char const* rsaKeyText, char const* dataKeyText, std::string_view passPhrase) {
    char const* place = "Zqc::openRsaKeyText";
    ZqcBucket const wrapped = hex2bin(rsaKeyText);
    ZqcBucket guarded;
    // Texts written before pass phrases alone opened them are wrapped under the writing home's
    // secret: tried first, as it costs nothing when it does not open them.
    try {
        guarded = unWrapKey(wrapped);
    } catch (ZqcException const&) {
        try {
            guarded = unWrapKey(wrapped, RsaTextKek(place, passPhrase, hex2bin(dataKeyText)));
        } catch (ZqcException const&) {
            // Texts of either kind look alike: the pass phrase is what is most likely wrong,
            // the home's secret what older texts need besides.
            ThrowKeyText(place, std::string(kWrongPassPhrase) +
                                    (HomeHoldsSecret() ? "and this home's does not open them)"
                                                       : "and this home holds none)"));
        }
    }
    return decryptRSAPriKey(guarded, passPhrase);
}

int Zqc::validateKeyTexts(char const* rsaKeyText, char const* dataKeyText, std::string_view passPhrase) {
    try {
        openRsaKeyText(rsaKeyText, dataKeyText, passPhrase);
        return 1;
    } catch (ZqException const&) {
        return 0;
    }
}

ZqcBucket Zqc::openDataKeyText(char const* dataKeyText, ZqcBucket const& rsaKey) {
    char const* place = "Zqc::openDataKeyText";
    ZqcBucket const wrapped = hex2bin(dataKeyText);
    ZqcBucket encrypted;
    try {
        encrypted = unWrapKey(wrapped);
    } catch (ZqcException const&) {
        encrypted = unWrapKey(wrapped, DataTextKek(place, rsaKey));
    }
    return decryptDataKey(encrypted, rsaKey, false);
}
