// CYjString and ZqException: empty text never null, appends and deep copies, message and errno kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/base/YjString.h"
#include "platform/base/ZqException.h"

// Pins the behaviour of CYjString that callers lean on: a usable text pointer even when empty,
// null accepted as empty text, and copies that do not share their buffer. ZqException is checked
// separately for keeping its message and errno.
TEST(CYjStringTest, EmptyStringGivesEmptyTextNeverNull) {
    CYjString s;
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_STREQ(static_cast<char const*>(s), "");
    s += nullptr;
    s += "";
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_STREQ(CYjString(nullptr).c_str(), "");

    SYjDirEntry entry;
    EXPECT_STREQ(entry.m_Name.c_str(), "");
    EXPECT_EQ(entry.m_Size, 0u);
}

TEST(CYjStringTest, AppendsAndCopiesDeeply) {
    CYjString s("/mnt");
    s += "/V_12";
    // The length bounds the copy: the first 9 characters are "/CHUNK_99", so "xyz" is left out.
    s.Append("/CHUNK_99xyz", 9);
    EXPECT_STREQ(s.c_str(), "/mnt/V_12/CHUNK_99");
    EXPECT_EQ(s.Length(), std::strlen("/mnt/V_12/CHUNK_99"));

    CYjString copy = s;
    copy += "/x";
    EXPECT_STREQ(s.c_str(), "/mnt/V_12/CHUNK_99");
    EXPECT_STREQ(copy.c_str(), "/mnt/V_12/CHUNK_99/x");

    CYjString assigned;
    assigned = copy;
    copy = "other";
    EXPECT_STREQ(assigned.c_str(), "/mnt/V_12/CHUNK_99/x");

    // Appending or assigning a string's own text.
    CYjString self("ab");
    // The source points into the string's own buffer, so growing must not release the old text
    // before it is copied.
    self += self.c_str();
    EXPECT_STREQ(self.c_str(), "abab");
    self = self.c_str() + 1;
    EXPECT_STREQ(self.c_str(), "bab");
}

TEST(ZqExceptionTest, KeepsMessageAndErrno) {
    try {
        throw ZqException("Cannot impersonate", EACCES);
    } catch (std::exception const& e) {
        // Catching by the base class and casting back shows that ZqException derives publicly from
        // std::exception.
        auto const* z = dynamic_cast<ZqException const*>(&e);
        ASSERT_NE(z, nullptr);
        EXPECT_STREQ(z->getMessage(), "Cannot impersonate");
        EXPECT_STREQ(e.what(), "Cannot impersonate");
        EXPECT_EQ(z->getErrno(), EACCES);
    }
}
