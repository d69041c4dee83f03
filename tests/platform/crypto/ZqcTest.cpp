#include <gtest/gtest.h>

#include <string>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "tests/support/ZqTestEnv.h"

namespace {

class ZqcTest : public ZqTestEnv {
protected:
    void SetSecret(char const* hex) {
        ZQPlatformInfo info;
        ASSERT_NE(info.setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex), 0);
    }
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
    char const* kek;
    char const* key;
    char const* wrapped;
};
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
        EXPECT_EQ(Zqc::bin2hex(key), v.key);
        EXPECT_EQ(Zqc::bin2hex(Zqc::wrapKey(Zqc::hex2bin(v.key))), v.wrapped);
    }
}

TEST_F(ZqcTest, DamagedOrForeignWrappedKeyFailsItsIntegrityCheck) {
    Vector const& v = kVectors[2];
    SetSecret(v.kek);
    ZqcBucket wrapped = Zqc::hex2bin(v.wrapped);
    for (uint32_t at : {0u, 7u, 8u, wrapped.getSize() - 1}) {
        SCOPED_TRACE(at);
        ZqcBucket damaged = wrapped;
        damaged.getData()[at] ^= 0x01;
        EXPECT_THROW(Zqc::unWrapKey(damaged), ZqcException);
    }
    SetSecret("FF0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    EXPECT_THROW(Zqc::unWrapKey(v.wrapped), ZqException);  // the platform base catches it too
}

TEST_F(ZqcTest, WrappedKeyOfWrongLengthIsRefused) {
    SetSecret(kVectors[2].kek);
    for (char const* hex : {"", "1FA68B0A8112B447AEF34BD8FB5A7B82",
                            "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE500"}) {
        SCOPED_TRACE(hex);
        EXPECT_NE(ThrownMessage([&] { Zqc::unWrapKey(hex); }).find("length"), std::string::npos);
    }
    EXPECT_THROW(Zqc::wrapKey(Zqc::hex2bin("0011223344556677")), ZqcException);
    EXPECT_THROW(Zqc::wrapKey(Zqc::hex2bin("00112233445566778899AABBCCDDEEFF00")), ZqcException);
}

TEST_F(ZqcTest, SecretComesOnlyFromConfiguration) {
    char const* wrapped = kVectors[2].wrapped;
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
    ZqcBucket b = Zqc::hex2bin("0aFf10");
    ASSERT_EQ(b.getSize(), 3u);
    EXPECT_EQ(b.getData()[0], 0x0a);
    EXPECT_EQ(b.getData()[1], 0xff);
    EXPECT_EQ(b.getData()[2], 0x10);
    for (char const* bad : {"abc", "zz", "0x12", " 12", "12 ", "1g"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Zqc::hex2bin(bad), ZqcException);
    }
    EXPECT_THROW(Zqc::hex2bin(nullptr), ZqcException);
}

TEST_F(ZqcTest, BucketSizeFollowsAnAttachedBuffer) {
    ZqcBucket own(nullptr, 4);
    EXPECT_EQ(own.getSize(), 4u);
    unsigned char buffer[32] = {1, 2, 3};
    ZqcBucket attached;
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
    moved = moved;
    EXPECT_EQ(moved.getSize(), 32u);
}

}  // namespace
