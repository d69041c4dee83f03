#pragma once
// Keys of encrypted archive files as the write path stores them on the media: the built-in
// pass phrase and the master key in the protected configuration, an RSA key protected by a
// pass phrase, the data key under RSA-OAEP, and the XML key description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DR/DRDatabase.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "tests/support/AfKeyFixture.h"

namespace drkeys {

// Where the makers find the master key; the reading side gets it from the key XML.
constexpr char kMasterKeyName[] = "sMasterKey";
// The pass phrase a user chose when the archive file was written.
constexpr char kUserPassPhrase[] = "Correct horse 7";
constexpr char kWrongPassPhrase[] = "correct horse 7";

// 116 hexadecimal digits made from a seed.
inline std::string BuiltInPassPhrase(unsigned seed = 5) {
    static char const digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < Zqc::kBuiltInPassPhraseDigits; ++i) s += digits[(seed * 7 + i * 13) % 16];
    return s;
}

inline ZqcBucket MasterKey() {
    std::string hex;
    EXPECT_NE(ZQPlatformInfo().getString(Zqc::kKeyWrapSecretSection, kMasterKeyName, hex), 0);
    return Zqc::unWrapKey(hex.c_str());
}

// The key-wrap secret, the built-in pass phrase and the master key, stored wrapped.
inline void ConfigureKeys(unsigned seed = 5) {
    ZQPlatformInfo info;
    ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, afkeys::kSecret), 0);
    ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, Zqc::kBuiltInPassPhraseName,
                             Zqc::wrapText(BuiltInPassPhrase(seed).c_str()).c_str()),
              0);
    ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, kMasterKeyName,
                             Zqc::bin2hex(Zqc::wrapKey(afkeys::Key(seed + 100))).c_str()),
              0);
}

// One RSA key per process: making one is slow under the sanitizers.
inline ZqcBucket const& RsaKey() {
    static ZqcBucket const key = Zqc::makeRSAKey(1024);
    return key;
}

inline std::string WrappedHex(ZqcBucket const& bytes) { return Zqc::bin2hex(Zqc::wrapKey(bytes)); }

// The RSA-key text: the RSA key protected by the pass phrase, wrapped.
inline std::string RsaKeyText(char const* passPhrase, ZqcBucket const& rsa = RsaKey()) {
    return WrappedHex(Zqc::encryptRSAPriKey(rsa, passPhrase));
}

// The data-key text: the data key under RSA-OAEP, wrapped; without an RSA key the data key
// itself, wrapped.
inline std::string DataKeyText(ZqcBucket const& dataKey, ZqcBucket const* rsa = &RsaKey()) {
    return WrappedHex(rsa ? Zqc::encryptDataKey(dataKey, *rsa) : dataKey);
}

// One RSAPriKeyInfo element with the master key protected by the built-in pass phrase and
// the RSA key wrapped under the master key.
inline std::string KeyInfoElement(char const* providerType = "1", ZqcBucket const& rsa = RsaKey()) {
    ZqcBucket master = MasterKey();
    std::string masterId = WrappedHex(Zqc::encryptRawKey(master, BuiltInPassPhrase().c_str()));
    std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(Zqc::CIPHER_AES_256));
    cipher->setKey(master);
    std::string priKey = Zqc::bin2hex(ZqcKeyWrap(cipher.get()).wrap(rsa));
    return std::string("<RSAPriKeyInfo KeyProviderType=\"") + providerType + "\" MasterKeyId=\"" + masterId +
           "\" PriKey=\"" + priKey + "\"/>";
}

inline std::string KeyXml(char const* providerType = "1", int elements = 1) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KeyInfo>";
    for (int i = 0; i < elements; ++i) xml += KeyInfoElement(providerType);
    return xml + "</KeyInfo>";
}

// How an archive file's keys are kept, and the texts its record carries.
enum class Kind { BuiltIn, User, Xml, Plain };
struct KeyTexts {
    int32_t encryptionType = Zqc::CIPHER_AES_256;
    uint32_t passPhraseType = 0;
    std::string dataKeyText;
    std::string rsaKeyText;
};

inline KeyTexts Texts(Kind kind, ZqcBucket const& dataKey, char const* userPassPhrase = kUserPassPhrase) {
    KeyTexts t;
    switch (kind) {
        case Kind::BuiltIn:
            t.rsaKeyText = RsaKeyText(BuiltInPassPhrase().c_str());
            t.dataKeyText = DataKeyText(dataKey);
            break;
        case Kind::User:
            t.passPhraseType = 1;
            t.rsaKeyText = RsaKeyText(userPassPhrase);
            t.dataKeyText = DataKeyText(dataKey);
            break;
        case Kind::Xml:
            t.passPhraseType = 2;
            t.rsaKeyText = KeyXml();
            t.dataKeyText = DataKeyText(dataKey);
            break;
        case Kind::Plain:
            t.dataKeyText = DataKeyText(dataKey, nullptr);
            break;
    }
    return t;
}

inline void PutTexts(AFileMetaDataRec& rec, KeyTexts const& t) {
    rec.encryptionType = static_cast<uint32_t>(t.encryptionType);
    rec.passPhraseType = t.passPhraseType;
    std::memset(rec.dataEncKey, 0, sizeof rec.dataEncKey);
    std::memset(rec.rsaPriKey, 0, sizeof rec.rsaPriKey);
    std::memcpy(rec.dataEncKey, t.dataKeyText.data(), std::min(t.dataKeyText.size(), sizeof rec.dataEncKey - 1));
    std::memcpy(rec.rsaPriKey, t.rsaKeyText.data(), std::min(t.rsaKeyText.size(), sizeof rec.rsaPriKey - 1));
}

// Texts no log line may contain.
inline std::vector<std::string> Secrets(ZqcBucket const& dataKey) {
    std::vector<std::string> out = afkeys::Secrets(dataKey);
    out.push_back(BuiltInPassPhrase());
    out.push_back(kUserPassPhrase);
    out.push_back(kWrongPassPhrase);
    out.push_back(Zqc::bin2hex(MasterKey()));
    out.push_back(Zqc::bin2hex(RsaKey()));
    return out;
}

}  // namespace drkeys
