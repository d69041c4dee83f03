// ZqcMD5 and ZqcSHA512: known digests whatever the split of the input, and a finish that needs room and happens once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/crypto/ZqcHash.h"

namespace {

// Writes two lower-case digits per byte, as the expected digests are written. The zero padding
// matters: byte 0x0b must give "0b", or the text would be short. The buffer holds the two digits
// and the terminating NUL.
std::string Hex(unsigned char const* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

}  // namespace

TEST(ZqcMD5Test, KnownDigestsWhateverTheSplit) {
    struct Case {
        std::string input;
        std::string digest;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (auto const& c : cases) {
        // The bound is inclusive, so either piece may be empty: "abc" is fed as 0+3, 1+2, 2+1 and
        // 3+0 bytes, and the empty input still runs once, with two empty pieces.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            // Each split needs a fresh object, since a finished one takes no more data.
            ZqcMD5 md5;
            ASSERT_TRUE(md5.addData(c.input.data(), split));
            ASSERT_TRUE(md5.addData(c.input.data() + split, c.input.size() - split));
            unsigned char out[ZqcMD5::kDigestSize];
            ASSERT_TRUE(md5.finish(out, sizeof out));
            EXPECT_EQ(Hex(out, sizeof out), c.digest) << c.input << " split " << split;
        }
    }
}

TEST(ZqcMD5Test, FinishNeedsRoomAndHappensOnce) {
    ZqcMD5 md5;
    unsigned char out[ZqcMD5::kDigestSize];
    // A buffer one byte short is refused without using up the single finish: the next call, with
    // full room, succeeds.
    EXPECT_FALSE(md5.finish(out, sizeof out - 1));
    EXPECT_TRUE(md5.finish(out, sizeof out));
    EXPECT_FALSE(md5.finish(out, sizeof out));
    EXPECT_FALSE(md5.addData("x", 1));
}

TEST(ZqcSHA512Test, KnownDigestsWhateverTheSplit) {
    struct Case {
        std::string input;
        std::string digest;
    } const cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (auto const& c : cases) {
        for (size_t split = 0; split <= c.input.size(); ++split) {
            ZqcSHA512 sha;
            ASSERT_TRUE(sha.addData(c.input.data(), split));
            ASSERT_TRUE(sha.addData(c.input.data() + split, c.input.size() - split));
            unsigned char out[ZqcSHA512::kDigestSize];
            // The size the object reports must match the constant that sizes the buffer, since
            // finish is given that room and Hex then reads all of it.
            ASSERT_EQ(sha.digestSize(), sizeof out);
            ASSERT_TRUE(sha.finish(out, sizeof out));
            EXPECT_EQ(Hex(out, sizeof out), c.digest) << c.input << " split " << split;
        }
    }
}
