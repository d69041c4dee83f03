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
#include <string_view>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "platform/crypto/ZqcKeyTexts.h"
#include "tests/support/DrKeyFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// A wrong pass phrase is said first; what older texts need besides, after it.
constexpr char kWrongPhrase[] = "the pass phrase is wrong: it does not open the key texts (texts written before";
constexpr char kNoSecret[] = "also need the key-wrap secret of the home that wrote them, and this home holds none)";
constexpr char kOtherSecret[] =
    "also need the key-wrap secret of the home that wrote them, and this home's does not open them)";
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
    static std::string Opens(Zqc::KeyTexts const& t, std::string_view passPhrase, ZqcBucket const& dataKey) {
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

// Key texts as they were written to media once; the texts do not record the wrap's count, so
// these open only while it is what they were made at.
constexpr char kMadePassPhrase[] = "a stored format, 7 times";
constexpr char kMadeDataKey[] = "5A0F3C1E2D4B69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";
// Texts made now: the RSA-key text wrapped under the pass phrase stretched at 600,000
// iterations, the RSA key inside protected at 600,000.
constexpr char kMadeRsaKeyText[] =
    "4A8DF098C36068C1016DE5E893B0D57FF98B9B841E61FC2D611BEFE40DCB95042643673755BEFFF2E7B3719AA44E052B"
    "2536A683BC3C42D3C5D494E6845AC7106BFE1D746D66CFB9E6FA55F9B3785015C0B0C6C8735728767897F069E80E07BD"
    "6113F6651737DFA6A474F9741A6A4BD8C5537AD9797F62201F042443508221A9B2DEFD18933DA89ABB0F4FDA0590E5CB"
    "BADDB9468CE4044D042E087A5A17B182E47C66D5E9DD8BF9267973BD68A48372C3497180FA5D569368CB6C70DC7E6763"
    "A6F96D512531FAFAF5FC2D91237D12462FC49167ACA00D86F4365FF2072F048A19A4F997F03215B94748AA284EBD72FF"
    "6AAF64978CCE8EA87BFA8D3D7A18D38C89785BF76C487F13EEA1D015AA44C86F760040AEC0EBBCC72D971ED751FF206B"
    "D450260C08D2FFC4B340E1BFBA1D80B49F20A204F5DC41A116D2E831C61833CD65E19AF965D9B2E1B2129F51DAD68956"
    "ADB7DC70F3AFB6A069D72301A78B0FE707E519A7605C0F7293CA2AD4363B65C236468813733269AA0B67E892571EEB14"
    "44F5D9A7496EB84D0A5A67C465399DE58A8D4CD7561CE55B1BD054248823EA92D56BCE5D1105A86C7060492B8DFE1937"
    "58AF548969C187D52267A941CF47E484D13447E3840EEEBEF0883E8686D491A122DD8E6D67675C85F24D15230F9D25A2"
    "0ADB3686F13579C20B9692E76BF854623FEB7DE3A6E251FB2A6BEDD96D811405F0FA34618DC25ED4159E1DB14AEBDD10"
    "646B0955B645F895D5D243168B22C72AE131E5A66B17AA0AEFC5D879B9831D4D593D97815DB9EC548989C787196DD86B"
    "397C5ACADBB13BFB083CE69686EA81BBA8CC7E4AEA616E6B48A85C1B7FB1C8D892A41BE16E07BE786D6637D663CB61EC"
    "5B12D45E49743A8857227DAD292F8E11759A212BAFD183C38A87A60D28B9C1BA3BCBB31F9884C1C38E37C5F829CDDA33"
    "BA022A03F98F2D4189F0616F129D51E524C697E43E893FC4B7EAFC543659C849B6DE8F49884EDC44C0F6DADE87A57EEA"
    "2924E4ADCC7AEE123CC9D1155CCB7065DB47F66A6048007BDF2CB03B19A8C212";
constexpr char kMadeDataKeyText[] =
    "C187B05FD26CA5488DBA6AD47A55799F8EFC0CC66084C85D0A388846F311B09FE2E5607B07C196E803EF084B2293E715"
    "C80F0F9FE0ACEC76064699652F82CDBB87EFA01B875EEFD39768FBE20F62F41DF8BAA7B9937C6F6A7203AFECDE7F99E6"
    "28C740B827E4506AE48DFB06D67E9DD65408FCC3EF7C60BFABC5B858146AF05781EDA2C149D4E8B0";
// Texts written before the count was raised: wrapped under the writing home's key-wrap secret,
// the RSA key inside protected at 2,048.
constexpr char kOlderHomeSecret[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr char kOlderRsaKeyText[] =
    "E2B1EC455C9D9092C214CE2AD391931CE62072846CC914A3D6225C4E28A35F9B7DA055745A964C12DC98FCE463DD91FF"
    "B25D29D129C4E24E338141FF7202F76E0291F1B28F0100157469CB5D85DA13CAC0667C62B62D369D2C63A22573D4B8FE"
    "F244A6FA6552C39445A33269F9537B1802F946D5C2B8821F9FBA60D83492AC2A3A23C157327942D7DCEE0CC6DFA6A191"
    "BC6A4636F7CED674F5E81A0401FC900FCB636F95236AB8BAF8F5112FBAE20C81D165F8D772C0CA6E41521585CBCCA4BE"
    "8EF27B66142213384C817B5D4DC016F0AFAC79864243194D4866AF583D5E304522D2F582D648BEA6F9BA2D950DE0ABC7"
    "1AEF164335BB3AB091D30311F0E653F78B715E1ABA233B0CAC4EDFFFDD81053376D380E653F03596C862E137759ABAF3"
    "C48F566A6E4CCF225F0BB9D54A54F336BD0B71EA65B277B27CA85C1DB45114D43D9B4F1128EF51059A183EA2542FEE7D"
    "E8130AADA24D99393614EC81BDBE5C0521461876EBE016AC07FF67FFCBD6CF8850A15D5B6CB4299B10AE1D1323D27497"
    "BF3E19A0021754F17CACBA2A83FEAC9EE8FA39092D5ADB62C11ECF25CE40DFC1D5D9886000C4108CBFCE3BAC03825B6C"
    "58D5F2BD04B9545E397A72BF30B77366B81759CEE5F15341640F9DE8DA8D9B20447DF8BF8944A12D0278C3A9BFBEE845"
    "A5B351B1B2637712B5C9BEEA76592A35AFE9D5F28DA969A2D2FE24239D4005677458EAA733B898AAEB64A83FBCDD5B54"
    "E282225F1573F4430308A307A9557F403206166C73E43B9A477ECB8C8B6CCEEE98DF68984C3AC5F71B4F5D8D350F8814"
    "8842468C56FF2F90276511238399F823CFDCC3FB2A8B1E92EFF6D651867B73B0EA3C0E6727F5BF362109B29BAB4D843A"
    "CDEEB07E8B0629B16DA8CFBDFCB6548588B1BAD77F6E9DB4A0F61937B19F118C574AA23DD517320E7CAF3535FF1DFAB1"
    "6B18782D2A1BEABCA607F95C75BB878F938F9E57DAB25F9ACE4F90502DE3E21B4510D0495AC7A7B372335CFBDF6CBE69"
    "89A15B034A9B59E4FD5835ADCD219736240118122C8A053E30D3B8D48BFCF498";
constexpr char kOlderDataKeyText[] =
    "678216FFF31BB16330341E7565CDED94F57CABBF74A25AE3913896DF0BCEDBAE027F4DA66A372AD79B515D4A906DEDBB"
    "3F3C2CEAE3BDD451CA64234B17EBB3306D80E41D0C1EF9607CFC033A41373EB0DC89AFBB1CE878B443DA445AD85599A1"
    "8E12D8C246689FA7C8C51463408F955895E644061A11B5068C7CB7CB1C8C91F0D23C7841AD1C9340";

// The RSA-key text's wrapping key, derived here as the format lays it down.
ZqcBucket WrapKeyOfMadeTexts(char const* passPhrase, char const* dataKeyText) {
    std::string salt = "ZQ RSA-key text v1";
    ZqcBucket const wrappedDataKey = Zqc::hex2bin(dataKeyText);
    salt.append(reinterpret_cast<char const*>(wrappedDataKey.getData()), wrappedDataKey.getSize());
    ZqcBucket kek(nullptr, 32);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(passPhrase, static_cast<int>(std::strlen(passPhrase)),
                                reinterpret_cast<unsigned char const*>(salt.data()), static_cast<int>(salt.size()),
                                600000, EVP_sha256(), 32, kek.getData()),
              1);
    return kek;
}

// The key texts are a stored format: texts made once open with their pass phrase (and with no
// other), the protection inside them records the count it was made at, and texts made now are
// made the same way.
TEST_F(ZqcKeyTextsTest, KeyTextsMadeOnceOpenWithTheirPassPhrase) {
    ZqcBucket const dataKey = Zqc::hex2bin(kMadeDataKey);
    struct Made {
        char const* what;
        Zqc::KeyTexts texts;
        char const* secret;  // the home's key-wrap secret
        long iterations;     // of the protection inside
    } const made[] = {
        {"made now", {kMadeDataKeyText, kMadeRsaKeyText}, "", 600000},
        {"made under a home secret at the older count", {kOlderDataKeyText, kOlderRsaKeyText}, kOlderHomeSecret, 2048},
    };
    for (Made const& m : made) {
        SCOPED_TRACE(m.what);
        SetSecret(m.secret);
        ZqcBucket rsa;
        ASSERT_NO_THROW(rsa = Zqc::openRsaKeyText(m.texts.rsaKeyText.c_str(), m.texts.dataKeyText.c_str(),
                                                  kMadePassPhrase));
        EXPECT_TRUE(Zqc::openDataKeyText(m.texts.dataKeyText.c_str(), rsa) == dataKey);
        EXPECT_EQ(Zqc::validateKeyTexts(m.texts.rsaKeyText.c_str(), m.texts.dataKeyText.c_str(), "a stored format"), 0);
        ZqcBucket const wrapped = Zqc::hex2bin(m.texts.rsaKeyText.c_str());
        ZqcBucket const kek = *m.secret ? Zqc::hex2bin(m.secret)
                                        : WrapKeyOfMadeTexts(kMadePassPhrase, m.texts.dataKeyText.c_str());
        ZqcBucket const inside = Zqc::unWrapKey(wrapped, kek);
        EXPECT_EQ(Iterations(inside), m.iterations);
    }
    SetSecret("");
    Zqc::KeyTexts const now = Zqc::makeKeyTexts(dataKey, drkeys::RsaKey(), kMadePassPhrase);
    ZqcBucket inside;
    ASSERT_NO_THROW(inside = Zqc::unWrapKey(Zqc::hex2bin(now.rsaKeyText.c_str()),
                                            WrapKeyOfMadeTexts(kMadePassPhrase, now.dataKeyText.c_str())));
    EXPECT_EQ(Iterations(inside), 600000);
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
        EXPECT_EQ(wrong.find(kWrongPhrase), 0u) << wrong;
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
    EXPECT_EQ(gone.find(kWrongPhrase), 0u) << gone;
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

// A pass phrase is all its bytes: one that holds a NUL byte opens what it protects whole, and
// neither the part before the NUL nor the same bytes as a C string (cut there) opens it.
TEST_F(ZqcKeyTextsTest, APassPhraseIsAllItsBytes) {
    using namespace std::string_view_literals;
    std::string_view const whole = "Correct\0horse 7"sv;
    std::string const stored(whole);
    ZqcBucket const dataKey = afkeys::Key(3);
    Zqc::KeyTexts const texts = Zqc::makeKeyTexts(dataKey, drkeys::RsaKey(), whole);
    EXPECT_EQ(Opens(texts, stored, dataKey), "");
    EXPECT_EQ(Zqc::validateKeyTexts(texts.rsaKeyText.c_str(), texts.dataKeyText.c_str(), stored.c_str()), 0);
    ZqcBucket const guarded = Zqc::encryptRSAPriKey(drkeys::RsaKey(), whole);
    EXPECT_NE(Zqc::validatePassPhrase(guarded, whole), 0);
    EXPECT_EQ(Zqc::validatePassPhrase(guarded, stored.c_str()), 0);
    ZqcBucket const cut = Zqc::encryptRawKey(afkeys::Key(5), stored.c_str());
    EXPECT_NE(Zqc::validatePassPhrase(cut, "Correct"), 0);
    EXPECT_EQ(Zqc::validatePassPhrase(cut, whole), 0);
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
