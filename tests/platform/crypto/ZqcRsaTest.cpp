// Zqc: keys protected by a pass phrase, RSA-OAEP data keys, key wrap under a cipher and the built-in pass phrase.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "tests/support/DrKeyFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Checks that protected keys and data keys open only with the right secret, and that wrong or
// damaged input ends in a ZqcException instead of wrong bytes. The fixture loads the test keys
// before each test, so bodies can take an RSA key, raw keys and pass phrases from the helper
// namespaces. Most tests follow one path: encrypt or wrap, open again and compare, then change one
// thing and expect a refusal. The last test works through the stored configuration value, which it
// overwrites row by row.
class ZqcRsaTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        drkeys::ConfigureKeys();
    }
};

TEST_F(ZqcRsaTest, ProtectedKeyOpensOnlyWithItsPassPhrase) {
    ZqcBucket const& rsa = drkeys::RsaKey();
    ZqcBucket raw = afkeys::Key(3);
    struct Case {
        char const* what;
        ZqcBucket plain;
        ZqcBucket protectedKey;
    } const cases[] = {
        {"RSA key", rsa, Zqc::encryptRSAPriKey(rsa, drkeys::kUserPassPhrase)},
        {"raw key", raw, Zqc::encryptRawKey(raw, drkeys::kUserPassPhrase)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both kinds of key must come out in whole 8-byte units.
        EXPECT_EQ(c.protectedKey.getSize() % 8, 0u);
        EXPECT_TRUE(Zqc::decryptRSAPriKey(c.protectedKey, drkeys::kUserPassPhrase) == c.plain);
        // validatePassPhrase reports by value where decryptRSAPriKey throws, so each outcome is
        // asserted through both calls.
        EXPECT_NE(Zqc::validatePassPhrase(c.protectedKey, drkeys::kUserPassPhrase), 0);
        EXPECT_THROW(Zqc::decryptRSAPriKey(c.protectedKey, drkeys::kWrongPassPhrase), ZqcException);
        EXPECT_EQ(Zqc::validatePassPhrase(c.protectedKey, drkeys::kWrongPassPhrase), 0);
        EXPECT_EQ(Zqc::validatePassPhrase(c.protectedKey, ""), 0);
        EXPECT_EQ(Zqc::validatePassPhrase(c.protectedKey, nullptr), 0);
    }
}

TEST_F(ZqcRsaTest, DamagedProtectedKeyIsRefusedNeverOpened) {
    ZqcBucket good = Zqc::encryptRSAPriKey(drkeys::RsaKey(), drkeys::kUserPassPhrase);
    struct Damage {
        char const* what;
        uint32_t size;
        int flip;  // byte to flip, -1 none
    } const damages[] = {
        {"empty", 0, -1},
        {"cut in its header", 4, -1},
        {"cut in its body", good.getSize() / 2, -1},
        {"byte flipped in the salt", good.getSize(), 30},
        {"byte flipped in the first ciphertext block", good.getSize(), 100},
        {"non-zero byte in the padding", good.getSize() + 8, static_cast<int>(good.getSize()) + 3},
    };
    for (Damage const& d : damages) {
        SCOPED_TRACE(d.what);
        ZqcBucket bad(nullptr, d.size);
        // The smaller size bounds the copy: a cut key takes its prefix, the padded one takes all
        // of good and keeps its zero tail.
        if (d.size > 0) std::memcpy(bad.getData(), good.getData(), std::min(d.size, good.getSize()));
        if (d.flip >= 0) bad.getData()[d.flip] ^= 0x5A;
        EXPECT_THROW(Zqc::decryptRSAPriKey(bad, drkeys::kUserPassPhrase), ZqcException);
        EXPECT_EQ(Zqc::validatePassPhrase(bad, drkeys::kUserPassPhrase), 0);
    }
}

TEST_F(ZqcRsaTest, DataKeyComesBackOnlyUnderItsRsaKey) {
    ZqcBucket dataKey = afkeys::Key(9);
    ZqcBucket encrypted = Zqc::encryptDataKey(dataKey, drkeys::RsaKey());
    // RSA output is as long as the modulus: 1024 bits / 8 = 128 bytes, whatever the data key's
    // length.
    EXPECT_EQ(encrypted.getSize(), 128u);
    EXPECT_TRUE(Zqc::decryptDataKey(encrypted, drkeys::RsaKey(), false) == dataKey);

    // Same modulus size as the first key, so the refusal can't come from a length mismatch.
    ZqcBucket other = Zqc::makeRSAKey(1024);
    EXPECT_THROW(Zqc::decryptDataKey(encrypted, other, false), ZqcException);
    ZqcBucket damaged = encrypted;
    damaged.getData()[60] ^= 1;
    EXPECT_THROW(Zqc::decryptDataKey(damaged, drkeys::RsaKey(), false), ZqcException);
    EXPECT_THROW(Zqc::decryptDataKey(encrypted, afkeys::Key(1), false), ZqcException);
}

TEST_F(ZqcRsaTest, KeyWrapUnderCipherGivesThePublishedBytes) {
    // RFC 5649 section 6, the 20-byte key.
    std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(Zqc::CIPHER_AES_192));
    cipher->setKey(Zqc::hex2bin("5840DF6E29B02AF1AB493B705BF16EA1AE8338F4DCC176A8"));
    ZqcKeyWrap wrap(cipher.get());
    char const* const key = "C37B7E6492584340BED12207808941155068F738";
    char const* const wrapped = "138BDEAA9B8FA7FC61F97742E72248EE5AE6AE5360D1AE6A5F54F373FA543B6A";
    // The 20-byte key is padded to 24 and gains an 8-byte integrity block, giving 32 bytes.
    // Unwrapping must drop the padding and return exactly 20.
    EXPECT_EQ(Zqc::bin2hex(wrap.wrap(Zqc::hex2bin(key))), wrapped);
    EXPECT_EQ(Zqc::bin2hex(wrap.unWrap(Zqc::hex2bin(wrapped))), key);

    ZqcBucket damaged = Zqc::hex2bin(wrapped);
    damaged.getData()[5] ^= 1;
    EXPECT_THROW(wrap.unWrap(damaged), ZqcException);
    // Eight bytes hold the integrity block alone, with no key data behind it.
    EXPECT_THROW(wrap.unWrap(Zqc::hex2bin("138BDEAA9B8FA7FC")), ZqcException);
    std::unique_ptr<ZqcBlockCipher> unkeyed(Zqc::createCipher(Zqc::CIPHER_AES_256));
    EXPECT_THROW(ZqcKeyWrap(unkeyed.get()).unWrap(Zqc::hex2bin(wrapped)), ZqcException);
}

TEST_F(ZqcRsaTest, BuiltInPassPhraseComesOnlyFromItsWrappedValue) {
    EXPECT_EQ(Zqc::builtInPassPhrase(), drkeys::BuiltInPassPhrase());
    ZQPlatformInfo info;
    struct Case {
        char const* what;
        std::string stored;
    } const cases[] = {
        {"missing", ""},
        {"stored plain", drkeys::BuiltInPassPhrase()},
        {"too short", Zqc::wrapText(drkeys::BuiltInPassPhrase().substr(1).c_str())},
        {"not hexadecimal", Zqc::wrapText(("G" + drkeys::BuiltInPassPhrase().substr(1)).c_str())},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, Zqc::kBuiltInPassPhraseName, c.stored.c_str()), 0);
        try {
            Zqc::builtInPassPhrase();
            // EXPECT_THROW would discard the exception, and its message is needed in the handler.
            ADD_FAILURE() << "accepted";
        } catch (ZqcException const& e) {
            // Characters 1 to 20 occur in all three non-empty rows, also where the first character
            // was dropped or replaced by G, so one search detects a leak from each.
            EXPECT_EQ(std::string(e.getMessage()).find(drkeys::BuiltInPassPhrase().substr(1, 20)), std::string::npos);
        }
    }
}

}  // namespace
