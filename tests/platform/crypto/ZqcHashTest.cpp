// ZqcMD5: known digests whatever the split of the input, and a finish that needs room and happens once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/crypto/ZqcHash.h"

namespace {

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
        for (size_t split = 0; split <= c.input.size(); ++split) {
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
    EXPECT_FALSE(md5.finish(out, sizeof out - 1));
    EXPECT_TRUE(md5.finish(out, sizeof out));
    EXPECT_FALSE(md5.finish(out, sizeof out));
    EXPECT_FALSE(md5.addData("x", 1));
}
