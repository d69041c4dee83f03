// ZQPassword: the network password the host and the archive manager share, kept wrapped at rest, and its faults.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/config/ZQPassword.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ArchiveManagerDS.h"
#include "tests/support/CentralDbFiles.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Follows the network password from centraladmin::SetNetworkPassword to its two readers, the
// host's ZQPlatformInfo with ZQPassword and the ArchiveManagerDS. Both need the key-wrap secret in
// the configuration, so tests call SetSecret before storing a password, and changing the secret
// afterwards makes the stored one unreadable. Further tests cover the buffer rules of decrypt and
// planned faults in the host's two steps.
constexpr char kPassword[] = "Net-Pw 7q";

class NetworkPasswordTest : public ZqTestEnv {
protected:
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    static void SetSecret(char const* hex) {
        ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, hex), 0);
    }
    // What the host's configuration gives: 1 and the text, or 0.
    static int HostPassword(std::string& text) {
        ZQPlatformInfo info;
        ZQPassword password;
        if (info.findNetworkPassword(&password) == 0) return 0;
        char buffer[512];
        // length goes in as the room in the buffer and comes back as the length of the text,
        // without its NUL.
        unsigned long length = sizeof buffer;
        if (password.decrypt(buffer, &length) == 0) return 0;
        text.assign(buffer, length);
        return 1;
    }
};

TEST_F(NetworkPasswordTest, HostAndArchiveManagerGiveTheSamePasswordKeptWrappedAtRest) {
    std::string text;
    ArchiveManagerDS am;
    EXPECT_EQ(HostPassword(text), 0);
    EXPECT_TRUE(am.getNetworkPassword(text).IsError());
    // No secret to wrap it with: refused rather than stored in clear.
    EXPECT_TRUE(centraladmin::SetNetworkPassword(kPassword).IsError());

    SetSecret("00CF3BA3E3CC6CC2887CA4115725F521");
    ASSERT_FALSE(centraladmin::SetNetworkPassword(kPassword).IsError());
    ASSERT_EQ(HostPassword(text), 1);
    EXPECT_EQ(text, kPassword);
    // Cleared so that the match below cannot come from the host's earlier result.
    text.clear();
    ASSERT_FALSE(am.getNetworkPassword(text).IsError());
    EXPECT_EQ(text, kPassword);

    std::vector<zqtest::DbFile> const files = zqtest::CentralDatabaseFiles();
    ASSERT_FALSE(files.empty());
    for (zqtest::DbFile const& f : files) {
        SCOPED_TRACE(f.name);
        // Searches the raw bytes, so a clear copy anywhere in a database file would be found, not
        // just one in a live record.
        EXPECT_EQ(f.bytes.find(kPassword), std::string::npos);
        EXPECT_EQ(f.mode & 077u, 0u);
    }

    // Wrapped under another secret: neither side hands out anything.
    SetSecret("FF6BF8A31FF687C6CFF0DA41AF4467E5");
    // Only the first byte of the secret differs, yet the password stored under the old one must
    // not come out, not even garbled.
    EXPECT_EQ(HostPassword(text), 0);
    EXPECT_TRUE(am.getNetworkPassword(text).IsError());
}

TEST_F(NetworkPasswordTest, DecryptNeedsRoomForTheTextAndItsNul) {
    SetSecret("00CF3BA3E3CC6CC2887CA4115725F521");
    ASSERT_FALSE(centraladmin::SetNetworkPassword(kPassword).IsError());
    ZQPlatformInfo info;
    ZQPassword password;
    ASSERT_NE(info.findNetworkPassword(&password), 0);
    struct Case {
        unsigned long size;
        int result;
    } const cases[] = {{sizeof kPassword - 1, 0}, {sizeof kPassword, 1}, {0, 0}};
    // The password has 9 characters and sizeof counts its NUL, so 9 bytes are too few and 10 are
    // just enough.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[32];
        std::fill(std::begin(buffer), std::end(buffer), 'Z');
        unsigned long length = c.size;
        EXPECT_EQ(password.decrypt(buffer, &length), c.result);
        if (c.result) {
            EXPECT_STREQ(buffer, kPassword);
            EXPECT_EQ(length, sizeof kPassword - 1);
        } else {
            // A refused call must not leave the start of the password in the buffer either.
            EXPECT_EQ(std::string(buffer, c.size).find("Net"), std::string::npos);
        }
    }
    EXPECT_EQ(ZQPassword().decrypt(nullptr, nullptr), 0);
    unsigned long length = 8;
    char buffer[8];
    EXPECT_EQ(ZQPassword().decrypt(buffer, &length), 0);  // nothing found into it
}

TEST_F(NetworkPasswordTest, PlannedFaultsFailEachStep) {
    SetSecret("00CF3BA3E3CC6CC2887CA4115725F521");
    ASSERT_FALSE(centraladmin::SetNetworkPassword(kPassword).IsError());
    std::string text;
    for (char const* op : {zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword,
                           zqcontrol::config::kOpZQPasswordDecrypt}) {
        SCOPED_TRACE(op);
        zqcontrol::Faults::FailNth(op, 1, 0, 5);
        EXPECT_EQ(HostPassword(text), 0);
        EXPECT_EQ(HostPassword(text), 1);
    }
    // Two steps with two calls each make 4: a call that fails by plan is recorded too, and storing
    // the password adds none.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword), 4u);
}

}  // namespace
