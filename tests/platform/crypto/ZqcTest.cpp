// Zqc: key wrap, the configured secret, hex decoding, network and tag-data ciphers, and their refusals of damage.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Pins the key wrap, network and tag-data ciphers to known bytes, and checks that each refuses bad
// keys, lengths and damage. The configured secret is the shared state: wrapKey, unWrapKey and the
// text wrappers depend on it, so tests call SetSecret before using them, except where its absence
// is the point. Refusals are checked by exception type, and by message text where the reason
// matters. The tag-data calls differ: they report failure by returning false.
class ZqcTest : public ZqTestEnv {
protected:
    // A later call replaces the earlier secret, which lets one test switch keys. The assertion is
    // fatal only to this helper, so the calling test continues after a failure.
    void SetSecret(char const* hex) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex), 0);
    }
    // Runs f and hands back the text of its ZqcException. The fallback text contains none of the
    // fragments the tests search for, so a call that wrongly succeeds fails the search too.
    // Exceptions of other types pass through to the test.
    template <class F>
    static std::string ThrownMessage(F f) {
        try {
            f();
        } catch (ZqcException const& e) {
            return e.getMessage();
        }
        return "<nothing thrown>";
    }
};

// RFC 3394 section 4 test vectors.
struct Vector {
    char const* what;
    // Hexadecimal, and handed to SetSecret as it stands.
    char const* kek;
    char const* key;
    // Eight bytes longer than the key, because the wrap adds an integrity block: 16 becomes 24 and
    // 32 becomes 40.
    char const* wrapped;
};
// Other tests pick rows by index: row 0 for a 16-byte secret, row 2 for a 32-byte one. Reordering
// the table changes what they cover.
Vector const kVectors[] = {
    {"4.1 128-bit KEK, 128-bit key", "000102030405060708090A0B0C0D0E0F",
     "00112233445566778899AABBCCDDEEFF", "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"4.3 256-bit KEK, 128-bit key",
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"4.6 256-bit KEK, 256-bit key",
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
};

TEST_F(ZqcTest, WrapAndUnwrapGiveThePublishedBytes) {
    for (Vector const& v : kVectors) {
        SCOPED_TRACE(v.what);
        SetSecret(v.kek);
        ZqcBucket key = Zqc::unWrapKey(v.wrapped);
        // Comparing as text also fixes bin2hex to upper-case digits without separators.
        EXPECT_EQ(Zqc::bin2hex(key), v.key);
        EXPECT_EQ(Zqc::bin2hex(Zqc::wrapKey(Zqc::hex2bin(v.key))), v.wrapped);
    }
}

TEST_F(ZqcTest, DamagedOrForeignWrappedKeyFailsItsIntegrityCheck) {
    Vector const& v = kVectors[2];
    SetSecret(v.kek);
    ZqcBucket wrapped = Zqc::hex2bin(v.wrapped);
    // The positions are the two ends of the leading integrity block, the first byte after it, and
    // the last byte, 39 here.
    for (uint32_t at : {0u, 7u, 8u, wrapped.getSize() - 1}) {
        SCOPED_TRACE(at);
        // A fresh copy each round keeps the damage to a single bit.
        ZqcBucket damaged = wrapped;
        damaged.getData()[at] ^= 0x01;
        EXPECT_THROW(Zqc::unWrapKey(damaged), ZqcException);
        EXPECT_EQ(ERR_peek_error(), 0u);  // nothing stale left for a later, unrelated call
    }
    // Only the first byte differs from the right secret. The length is still valid, so the refusal
    // has to come from the unwrap itself.
    SetSecret("FF023792EF3EDEC1FDAB0DF0EC84806869179602C01648A9DEB7E7DEFF036B32");
    EXPECT_THROW(Zqc::unWrapKey(v.wrapped), ZqException);  // the platform base catches it too
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ZqcTest, WrappedKeyOfWrongLengthIsRefused) {
    SetSecret(kVectors[2].kek);
    // Lengths of 0, 16 and 25 bytes: nothing, one 8-byte unit below the smallest wrapped key, and
    // one byte beyond whole units.
    for (char const* hex : {"", "1FA68B0A8112B447AEF34BD8FB5A7B82",
                            "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE500"}) {
        SCOPED_TRACE(hex);
        // Searching for "length" tells this refusal from a failed integrity check, which would
        // throw the same type.
        EXPECT_NE(ThrownMessage([&] { Zqc::unWrapKey(hex); }).find("length"), std::string::npos);
    }
    // The standard wrap needs at least two 8-byte units, so 8 bytes are too few, and 17 are not a
    // multiple of 8.
    EXPECT_THROW(Zqc::wrapKey(Zqc::hex2bin("0011223344556677")), ZqcException);
    EXPECT_THROW(Zqc::wrapKey(Zqc::hex2bin("00112233445566778899AABBCCDDEEFF00")), ZqcException);
}

TEST_F(ZqcTest, SecretComesOnlyFromConfiguration) {
    char const* wrapped = kVectors[2].wrapped;
    // No secret has been set in this test yet, and the message must name the missing setting.
    EXPECT_NE(ThrownMessage([&] { Zqc::unWrapKey(wrapped); }).find("sKeyWrapSecret"),
              std::string::npos);
    struct Case {
        char const* secret;
        char const* expect;
    } const bad[] = {
        {"not-hex-secret-value", "not a hexadecimal text"},
        {"0011223344", "16, 24 or 32 bytes"},
    };
    for (auto const& c : bad) {
        SCOPED_TRACE(c.secret);
        SetSecret(c.secret);
        std::string message = ThrownMessage([&] { Zqc::unWrapKey(wrapped); });
        EXPECT_NE(message.find(c.expect), std::string::npos) << message;
        EXPECT_EQ(message.find(c.secret), std::string::npos);  // never shown
    }
}

TEST_F(ZqcTest, Hex2BinIsStrict) {
    EXPECT_EQ(Zqc::hex2bin("").getSize(), 0u);
    // Digits of both cases are accepted, even within one byte.
    ZqcBucket b = Zqc::hex2bin("0aFf10");
    ASSERT_EQ(b.getSize(), 3u);
    EXPECT_EQ(b.getData()[0], 0x0a);
    EXPECT_EQ(b.getData()[1], 0xff);
    EXPECT_EQ(b.getData()[2], 0x10);
    // An odd digit count, then prefixes and blanks that a lenient number parser would accept, and
    // last a bad digit after a good one.
    for (char const* bad : {"abc", "zz", "0x12", " 12", "12 ", "1g"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Zqc::hex2bin(bad), ZqcException);
    }
    // Null is an error, unlike the empty text above, which decodes to zero bytes.
    EXPECT_THROW(Zqc::hex2bin(nullptr), ZqcException);
}

TEST_F(ZqcTest, BucketSizeFollowsAnAttachedBuffer) {
    // A null source with a size gives a bucket of that many bytes, which other tests fill in
    // afterwards.
    ZqcBucket own(nullptr, 4);
    EXPECT_EQ(own.getSize(), 4u);
    unsigned char buffer[32] = {1, 2, 3};
    ZqcBucket attached;
    // Attaching borrows the memory without copying it, so the buffer must outlive its use through
    // the bucket.
    attached.attach(buffer, sizeof buffer);
    EXPECT_EQ(attached.getSize(), 32u);
    EXPECT_EQ(attached.getData(), buffer);

    // A copy owns its bytes: later changes of the caller's buffer do not reach it.
    ZqcBucket copy = attached;
    EXPECT_NE(copy.getData(), buffer);
    buffer[0] = 9;
    EXPECT_EQ(copy.getData()[0], 1);
    EXPECT_EQ(copy.getSize(), 32u);

    attached.clear();
    EXPECT_EQ(attached.getSize(), 0u);
    EXPECT_EQ(buffer[1], 2);  // the caller's buffer is left alone

    ZqcBucket moved = std::move(copy);
    EXPECT_EQ(moved.getSize(), 32u);
    EXPECT_EQ(copy.getSize(), 0u);  // NOLINT(bugprone-use-after-move)
    auto const& same = moved;  // the same object under a second name
    // An assignment that released its old bytes before copying would lose them here.
    moved = same;
    EXPECT_EQ(moved.getSize(), 32u);
}

// Reference bytes computed independently (PBKDF2-HMAC-SHA256 of the password, then AES key
// wrap with padding): wrapped keys recorded on media must stay readable.
TEST_F(ZqcTest, NetEncryptGivesTheReferenceBytesAndWholeEightByteUnits) {
    struct Case {
        char const* plain;
        char const* encrypted;
    } const cases[] = {
        {"AB", "5BA9BEB8A5655861B3A4EF1C8013BAB8"},
        {"000102030405060708", "2179A7D8258941032F564AB99E164589E72F29979CBC6CA4"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "3A85A05AD8F30A7AF2B2528CC86BE16B4F16C5E52049834026DC70768C8DB187FBC2E8D0692106DB"},
    };
    // Needed for the wrapKey step at the end of the loop. The reference bytes depend on the
    // password alone.
    SetSecret(kVectors[0].kek);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.plain);
        // Padding to 8 bytes plus an 8-byte block turns 1, 9 and 32 bytes into 16, 24 and 40.
        // Equal input gives equal output, so no random salt may enter.
        ZqcBucket encrypted = Zqc::netEncrypt(Zqc::hex2bin(c.plain), "net-Passw0rd");
        EXPECT_EQ(Zqc::bin2hex(encrypted), c.encrypted);
        EXPECT_EQ(Zqc::bin2hex(Zqc::netDecrypt(encrypted, "net-Passw0rd")), c.plain);
        // What the reservation hands out: the encrypted key, wrapped.
        ZqcBucket wrapped = Zqc::wrapKey(encrypted);
        // The layers come off in reverse order: first the configured secret, then the password.
        // The nesting works because netEncrypt's output meets wrapKey's rule of whole 8-byte
        // units.
        EXPECT_EQ(Zqc::netDecrypt(Zqc::unWrapKey(Zqc::bin2hex(wrapped).c_str()), "net-Passw0rd"),
                  Zqc::hex2bin(c.plain));
    }
}

TEST_F(ZqcTest, NetDecryptRefusesAnotherPasswordDamageAndBadLengths) {
    ZqcBucket encrypted = Zqc::hex2bin("2179A7D8258941032F564AB99E164589E72F29979CBC6CA4");
    EXPECT_THROW(Zqc::netDecrypt(encrypted, "net-Passw0rd!"), ZqcException);
    for (uint32_t at : {0u, 8u, encrypted.getSize() - 1}) {
        SCOPED_TRACE(at);
        ZqcBucket damaged = encrypted;
        damaged.getData()[at] ^= 0x80;
        EXPECT_THROW(Zqc::netDecrypt(damaged, "net-Passw0rd"), ZqcException);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // Each text has an even number of digits, so hex2bin accepts it and the length refusal is
    // netDecrypt's: 0, 8 and 17 bytes.
    for (char const* hex : {"", "5BA9BEB8A5655861", "5BA9BEB8A5655861B3A4EF1C8013BAB800"}) {
        SCOPED_TRACE(hex);
        EXPECT_NE(ThrownMessage([&] { Zqc::netDecrypt(Zqc::hex2bin(hex), "net-Passw0rd"); }).find("length"),
                  std::string::npos);
    }
    // The cast is needed because a braced list must deduce one element type, and a bare nullptr
    // would not match the literal.
    for (char const* password : {static_cast<char const*>(nullptr), ""}) {
        EXPECT_THROW(Zqc::netDecrypt(encrypted, password), ZqcException);
        EXPECT_THROW(Zqc::netEncrypt(Zqc::hex2bin("AB"), password), ZqcException);
    }
    EXPECT_THROW(Zqc::netEncrypt(ZqcBucket(), "net-Passw0rd"), ZqcException);
}

TEST_F(ZqcTest, WrappedTextRoundTripsAndRefusesDamage) {
    SetSecret(kVectors[0].kek);
    for (std::string text : {std::string(), std::string("pw"), std::string(200, 'x')}) {
        SCOPED_TRACE(text.size());
        std::string wrapped = Zqc::wrapText(text.c_str());
        // Searching for an empty text succeeds at position 0, so the leak check makes sense only
        // when there is text.
        if (!text.empty()) {
            EXPECT_EQ(wrapped.find(Zqc::bin2hex(ZqcBucket(text.data(), static_cast<uint32_t>(text.size())))),
                      std::string::npos);
        }
        EXPECT_EQ(Zqc::unWrapText(wrapped.c_str()), text);
    }
    // A wrapped value whose length field claims more than it holds.
    ZqcBucket lying(nullptr, 16);
    // The length is the first four bytes, high byte first. It claims 13 where only 16 - 4 = 12
    // bytes follow. The value is wrapped properly, so only the check of that length can refuse it.
    lying.getData()[3] = 13;
    EXPECT_THROW(Zqc::unWrapText(Zqc::bin2hex(Zqc::wrapKey(lying)).c_str()), ZqcException);
}

// Counter mode with the record's 8-byte and 4-byte parameters as the nonce; reference bytes
// computed independently.
TEST_F(ZqcTest, TagDataCiphersGiveTheReferenceBytesInPlaceOrNot) {
    unsigned char const param8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char const param4[4] = {9, 10, 11, 12};
    // 33 characters: two full 16-byte cipher blocks and one byte more. Counter mode must handle
    // the partial block without making the output longer.
    std::string const plain = "file-system header record data!!x";
    struct Case {
        Zqc::CIPHER type;
        char const* name;
        uint32_t keySize;
        char const* encrypted;
    } const cases[] = {
        {Zqc::CIPHER_AES_128, "AES-128", 16, "E56734AA452EFE10413072A8C3C9FD44F691EC07407174E12AD66CA0271D30787E"},
        {Zqc::CIPHER_AES_256, "AES-256", 32, "5804D06EF510FA8A5A6EC6C1FEF2D00248921DDC03531EF17C798BEAE9C814D77D"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(c.type));
        ASSERT_TRUE(cipher);
        EXPECT_STREQ(Zqc::getCipherName(c.type), c.name);
        std::string out(plain.size(), '\0');
        EXPECT_FALSE(Zqc::encryptTagData(plain.data(), out.data(), static_cast<uint32_t>(plain.size()), param4,
                                         param8, cipher.get()));  // not keyed yet
        ZqcBucket key(nullptr, c.keySize);
        for (uint32_t i = 0; i < c.keySize; ++i) key.getData()[i] = static_cast<unsigned char>(i);
        cipher->setKey(key);
        ASSERT_TRUE(Zqc::encryptTagData(plain.data(), out.data(), static_cast<uint32_t>(plain.size()), param4,
                                        param8, cipher.get()));
        EXPECT_EQ(Zqc::bin2hex(ZqcBucket(out.data(), static_cast<uint32_t>(out.size()))), c.encrypted);
        // Input and output are the same buffer here, while the encryption above used two.
        ASSERT_TRUE(Zqc::decryptTagData(out.data(), out.data(), static_cast<uint32_t>(out.size()), param4, param8,
                                        cipher.get()));
        EXPECT_EQ(out, plain);
    }
}

TEST_F(ZqcTest, CiphersRefuseUnknownTypesWrongKeysAndMissingArguments) {
    EXPECT_EQ(Zqc::createCipher(static_cast<Zqc::CIPHER>(0)), nullptr);
    EXPECT_EQ(Zqc::createCipher(static_cast<Zqc::CIPHER>(77)), nullptr);
    EXPECT_STREQ(Zqc::getCipherName(static_cast<Zqc::CIPHER>(77)), "Unknown");
    std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(Zqc::CIPHER_AES_192));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->getKeySize(), 24u);
    EXPECT_THROW(cipher->setKey(ZqcBucket(nullptr, 16)), ZqcException);
    // A refused key must leave the cipher unkeyed, not half set.
    EXPECT_FALSE(cipher->isKeyed());
    cipher->setKey(ZqcBucket(nullptr, 24));
    unsigned char data[4] = {};
    unsigned char const p8[8] = {};
    unsigned char const p4[4] = {};
    EXPECT_FALSE(Zqc::decryptTagData(data, data, 4, p4, p8, nullptr));
    EXPECT_FALSE(Zqc::decryptTagData(data, data, 4, nullptr, p8, cipher.get()));
    EXPECT_FALSE(Zqc::decryptTagData(nullptr, data, 4, p4, p8, cipher.get()));
    // The control for the three refusals above: with every argument present the same buffers
    // succeed, so each false came from the missing one.
    EXPECT_TRUE(Zqc::decryptTagData(data, data, 4, p4, p8, cipher.get()));
}

// A new key is the random source's: never the zeros its bucket starts as, never the last one.
TEST_F(ZqcTest, RandomKeysAreNeitherBlankNorRepeated) {
    ZqcBucket const a = Zqc::randomKey(32);
    ZqcBucket const b = Zqc::randomKey(32);
    ASSERT_EQ(a.getSize(), 32u);
    ASSERT_EQ(b.getSize(), 32u);
    EXPECT_FALSE(a == ZqcBucket(nullptr, 32));
    EXPECT_FALSE(a == b);
    // Asking for no bytes gives an empty bucket, not an error.
    EXPECT_EQ(Zqc::randomKey(0).getSize(), 0u);
}

}  // namespace
