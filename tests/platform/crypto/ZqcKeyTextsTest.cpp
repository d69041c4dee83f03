// Zqc key texts: an archive file's key texts open with the pass phrase alone on any home, older
// texts under a home's key-wrap secret open where it is held, and why they stay shut is said.
#include <gtest/gtest.h>

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "platform/crypto/ZqcKeyTexts.h"
#include "tests/support/DrKeyFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace {

constexpr char kNoSecret[] = "this home holds no key-wrap secret";
constexpr char kOtherSecret[] = "nor does this home's key-wrap secret";
// Another home's secret: 32 bytes in hexadecimal.
constexpr char kAnotherSecret[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class ZqcKeyTextsTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        drkeys::ConfigureKeys();
    }
    static void SetSecret(char const* hex) {
        ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex), 0);
    }
    // Opens both texts with the pass phrase: empty when they open to the keys, else why not.
    static std::string Opens(Zqc::KeyTexts const& t, char const* passPhrase, ZqcBucket const& dataKey) {
        try {
            ZqcBucket const rsa = Zqc::openRsaKeyText(t.rsaKeyText.c_str(), t.dataKeyText.c_str(), passPhrase);
            if (!(rsa == drkeys::RsaKey())) return "another RSA key";
            return Zqc::openDataKeyText(t.dataKeyText.c_str(), rsa) == dataKey ? "" : "another data key";
        } catch (ZqcException const& e) {
            return e.getMessage();
        }
    }
};

struct X509SigFree {
    void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};

// The PBKDF2 iteration count a protected key records.
long Iterations(ZqcBucket const& protectedKey) {
    unsigned char const* p = protectedKey.getData();
    std::unique_ptr<X509_SIG, X509SigFree> sig(d2i_X509_SIG(nullptr, &p, protectedKey.getSize()));
    if (!sig) return -1;
    X509_ALGOR const* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    auto* pbe2 = static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), static_cast<ASN1_TYPE const*>(alg->parameter)));
    if (!pbe2) return -1;
    auto* kdf = static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    long const n = kdf ? ASN1_INTEGER_get(kdf->iter) : -1;
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    return n;
}

// Texts made now open on the writing home, on a home without a key-wrap secret and on one with
// another secret, with the pass phrase; a wrong one is told apart by its cause on each.
TEST_F(ZqcKeyTextsTest, NewTextsOpenWithThePassPhraseAloneOnAnyHome) {
    ZqcBucket const dataKey = afkeys::Key(4);
    Zqc::KeyTexts const texts = Zqc::makeKeyTexts(dataKey, drkeys::RsaKey(), drkeys::kUserPassPhrase);
    // The same kind of text as before: hexadecimal of a wrapped key, the data-key one as long.
    EXPECT_EQ(texts.dataKeyText.size(), drkeys::DataKeyText(dataKey).size());
    EXPECT_NO_THROW(Zqc::hex2bin(texts.rsaKeyText.c_str()));
    struct Home {
        char const* what;
        char const* secret;  // null: the writing home's
        char const* wrongSays;
    } const homes[] = {
        {"writing home", nullptr, kOtherSecret},
        {"new home without a secret", "", kNoSecret},
        {"home with another secret", kAnotherSecret, kOtherSecret},
    };
    for (Home const& h : homes) {
        SCOPED_TRACE(h.what);
        if (h.secret) SetSecret(h.secret);
        EXPECT_EQ(Opens(texts, drkeys::kUserPassPhrase, dataKey), "");
        std::string const wrong = Opens(texts, drkeys::kWrongPassPhrase, dataKey);
        EXPECT_NE(wrong.find(h.wrongSays), std::string::npos) << wrong;
    }
    EXPECT_EQ(Zqc::validateKeyTexts(texts.rsaKeyText.c_str(), texts.dataKeyText.c_str(), drkeys::kWrongPassPhrase), 0);
}

// Texts wrapped under the writing home's secret, as written before: they open where that secret
// is held, and elsewhere the line says the home lacks it.
TEST_F(ZqcKeyTextsTest, OlderTextsUnderAHomeSecretOpenWhereItIsHeld) {
    ZqcBucket const dataKey = afkeys::Key(6);
    Zqc::KeyTexts const texts{drkeys::DataKeyText(dataKey), drkeys::RsaKeyText(drkeys::kUserPassPhrase)};
    EXPECT_EQ(Opens(texts, drkeys::kUserPassPhrase, dataKey), "");
    EXPECT_NE(Opens(texts, drkeys::kWrongPassPhrase, dataKey).find("the pass phrase does not open"), std::string::npos);
    SetSecret("");
    std::string const gone = Opens(texts, drkeys::kUserPassPhrase, dataKey);
    EXPECT_NE(gone.find(kNoSecret), std::string::npos) << gone;
    SetSecret(kAnotherSecret);
    std::string const other = Opens(texts, drkeys::kUserPassPhrase, dataKey);
    EXPECT_NE(other.find(kOtherSecret), std::string::npos) << other;
    SetSecret(afkeys::kSecret);
    EXPECT_EQ(Opens(texts, drkeys::kUserPassPhrase, dataKey), "");
}

// A pass phrase protects a key at the current iteration count; one protected at the old
// default still opens, as its structure records its count.
TEST_F(ZqcKeyTextsTest, KeysAreProtectedAtTheCurrentIterationCountAndOlderOnesOpen) {
    ZqcBucket const now = Zqc::encryptRSAPriKey(drkeys::RsaKey(), drkeys::kUserPassPhrase);
    EXPECT_EQ(Iterations(now), Zqc::kPassPhraseIterations);

    unsigned char const* p = drkeys::RsaKey().getData();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, drkeys::RsaKey().getSize()), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                                  &PKCS8_PRIV_KEY_INFO_free);
    std::unique_ptr<X509_SIG, X509SigFree> old(PKCS8_encrypt(-1, EVP_aes_256_cbc(), drkeys::kUserPassPhrase,
                                                             static_cast<int>(std::strlen(drkeys::kUserPassPhrase)),
                                                             nullptr, 0, 2048, p8.get()));
    ASSERT_TRUE(old);
    int const len = i2d_X509_SIG(old.get(), nullptr);
    ZqcBucket older(nullptr, static_cast<uint32_t>((len + 7) / 8 * 8));
    unsigned char* q = older.getData();
    ASSERT_EQ(i2d_X509_SIG(old.get(), &q), len);
    EXPECT_EQ(Iterations(older), 2048);
    EXPECT_TRUE(Zqc::decryptRSAPriKey(older, drkeys::kUserPassPhrase) == drkeys::RsaKey());
}

// A pass phrase of nothing but blanks protects no key; one with blanks around a word does.
TEST_F(ZqcKeyTextsTest, APassPhraseOfOnlyBlanksProtectsNothing) {
    for (char const* blank : {"", " ", "   ", "\t", " \t "}) {
        SCOPED_TRACE(std::string("[") + blank + "]");
        EXPECT_TRUE(Zqc::isBlankPassPhrase(blank));
        EXPECT_THROW(Zqc::encryptRSAPriKey(drkeys::RsaKey(), blank), ZqcException);
        EXPECT_THROW(Zqc::makeKeyTexts(afkeys::Key(2), drkeys::RsaKey(), blank), ZqcException);
    }
    EXPECT_FALSE(Zqc::isBlankPassPhrase(" a "));
    ZqcBucket const guarded = Zqc::encryptRSAPriKey(drkeys::RsaKey(), " a ");
    EXPECT_TRUE(Zqc::decryptRSAPriKey(guarded, " a ") == drkeys::RsaKey());
}

}  // namespace
