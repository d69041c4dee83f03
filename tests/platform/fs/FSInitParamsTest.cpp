// CFSInitParams: defaults, copies, cloud types, the password wiped with its user record, and the recursive lock.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "platform/fs/FSInitParams.h"

// Checks the parameter record that file system objects are created from: its defaults, its copies,
// its type predicates, the wiping of its password and its process-wide lock. Most tests build
// their own CFSInitParams and share nothing. The wipe test places a CFSUser in raw storage to look
// at the bytes after destruction, and the lock test uses the one static mutex, which it must leave
// released.
TEST(CFSInitParamsTest, DefaultsOfEveryField) {
    CFSInitParams p;
    EXPECT_EQ(p.iType, 0u);
    EXPECT_EQ(p.iSubType, -1);
    EXPECT_EQ(p.ullJobId, 0u);
    EXPECT_EQ(p.uReadOptions, 0u);
    EXPECT_EQ(p.Host.uPort, 0u);
    EXPECT_TRUE(p.Host.sHost.empty() && p.Host.sPath.empty() && p.Host.sVolume.empty());
    EXPECT_TRUE(p.User.sUserName.empty() && p.User.sPassword.empty());
    EXPECT_EQ(p.User.ullToken, 0u);
    EXPECT_TRUE(p.sClientName.empty());
    EXPECT_EQ(p.iMountPathID, 0);
    EXPECT_EQ(p.iCacheMountPathID, 0);
    EXPECT_TRUE(p.sReserved.empty());
    EXPECT_EQ(p.uReserved, 0u);
}

TEST(CFSInitParamsTest, CopyAndAssignmentCarryEveryField) {
    CFSInitParams a;
    a.iType = 2;
    // Every field gets a value other than its default, so a field that a copy forgets shows up as
    // a mismatch.
    a.iSubType = 3;
    a.ullJobId = 0x1122334455667788ull;
    a.uReadOptions = 0xFFFFFFFFu;
    a.Host.uPort = 24007;
    a.Host.sHost = "ds1";
    a.Host.sPath = "/mnt/mp1";
    a.Host.sVolume = "gv0";
    a.User.sUserName = "backup";
    a.User.sPassword = "a password longer than any short-string buffer";
    a.User.ullToken = 77;
    a.sClientName = "mediahost";
    a.iMountPathID = 12;
    a.iCacheMountPathID = 13;
    a.sReserved = "x";
    a.uReserved = 9;

    // The fields are listed by hand, so a new member of CFSInitParams has to be added here and to
    // the assignments above to be covered.
    auto check = [&](CFSInitParams const& b) {
        EXPECT_EQ(b.iType, a.iType);
        EXPECT_EQ(b.iSubType, a.iSubType);
        EXPECT_EQ(b.ullJobId, a.ullJobId);
        EXPECT_EQ(b.uReadOptions, a.uReadOptions);
        EXPECT_EQ(b.Host.uPort, a.Host.uPort);
        EXPECT_EQ(b.Host.sHost, a.Host.sHost);
        EXPECT_EQ(b.Host.sPath, a.Host.sPath);
        EXPECT_EQ(b.Host.sVolume, a.Host.sVolume);
        EXPECT_EQ(b.User.sUserName, a.User.sUserName);
        EXPECT_EQ(b.User.sPassword, a.User.sPassword);
        EXPECT_EQ(b.User.ullToken, a.User.ullToken);
        EXPECT_EQ(b.sClientName, a.sClientName);
        EXPECT_EQ(b.iMountPathID, a.iMountPathID);
        EXPECT_EQ(b.iCacheMountPathID, a.iCacheMountPathID);
        EXPECT_EQ(b.sReserved, a.sReserved);
        EXPECT_EQ(b.uReserved, a.uReserved);
    };
    CFSInitParams copy(a);
    check(copy);
    CFSInitParams assigned;
    // Assignment must replace a password already present, not only fill an empty one.
    assigned.User.sPassword = "old";
    assigned = a;
    check(assigned);
    auto const& same = assigned;
    assigned = same;  // self-assignment keeps everything
    check(assigned);
}

TEST(CFSInitParamsTest, CloudAndHybridCloudTypes) {
    // Types 1, 4 and 6 are cloud, and of these 4 and 6 are hybrid too. A hybrid type therefore
    // answers true to both questions.
    struct Case {
        uint32_t type;
        bool cloud;
        bool hybridCloud;
    } const cases[] = {{0, false, false}, {1, true, false}, {2, false, false}, {3, false, false},
                       {4, true, true},   {5, false, false}, {6, true, true},  {7, false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        CFSInitParams p;
        p.iType = c.type;
        EXPECT_EQ(p.IsFSTypeCloud(), c.cloud);
        EXPECT_EQ(p.IsFSTypeHybridCloud(), c.hybridCloud);
    }
}

TEST(CFSInitParamsTest, PasswordIsWipedWhenTheUserRecordDies) {
    // A short password lives inside the object itself, so its bytes can be inspected after
    // the destructor ran. Only the bytes the password was written to are looked at: the
    // rest of the object's storage was never written.
    static char const kSecret[] = "s3cr3t!";
    // The storage outlives the object built in it, so its bytes can still be read after the
    // destructor.
    alignas(CFSUser) unsigned char storage[sizeof(CFSUser)];
    auto* user = new (storage) CFSUser;
    user->sPassword = kSecret;
    // Address and length are taken while the string is alive, since it can't be asked afterwards.
    auto const* where = reinterpret_cast<unsigned char const*>(user->sPassword.data());
    size_t const n = user->sPassword.size();
    ASSERT_EQ(n, sizeof kSecret - 1);
    // Stops the test if the library put the text on the heap, because that memory would be freed
    // before the loop below reads it.
    ASSERT_TRUE(where >= storage && where + n <= storage + sizeof storage);
    ASSERT_EQ(std::memcmp(where, kSecret, n), 0);
    user->~CFSUser();
    // Any changed value passes, not just zero. The secret has no zero bytes, so a wipe with zeros
    // changes all seven.
    for (size_t i = 0; i < n; ++i) EXPECT_NE(where[i], static_cast<unsigned char>(kSecret[i])) << "byte " << i;
}

TEST(CFSInitParamsTest, ProcessWideLockIsRecursive) {
    std::lock_guard outer(CFSInitParams::m_ReadWriteLock);
    // The same thread already holds the lock, and a recursive mutex grants it again.
    EXPECT_TRUE(CFSInitParams::m_ReadWriteLock.try_lock());
    // Pairs with the successful try_lock. Without it the lock would stay held after the guard
    // releases its own level.
    CFSInitParams::m_ReadWriteLock.unlock();
}
