// cargohostFSMountPath: mount-path descriptions from the registry, the data-server path
// grammar and the classification of access paths.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/MDLock.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/fs/FSInitParams.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"
#include "tests/support/FileBytes.h"

namespace {

// Checks how mount paths are stored in the registry, looked up by mount path id and domain, and
// sorted into local, cloud, data-server and cluster-volume paths. Entries written by AddEntry or
// as raw registry text are read back through the lookup, which parses data-server paths on the
// way; other tests call the parsers directly. The fixture resets two process-wide variables around
// each of its tests, because the cluster-volume setting is read once and then remembered. It also
// stores the wrapping secret, without which an entry with a password is refused.
class MountPathTest : public MediaFsTest {
protected:
    // The value -1 means the setting has not been read yet. Without this reset, the first test to
    // ask for a cluster volume would decide the answer for the tests after it.
    void SetUp() override {
        MediaFsTest::SetUp();
        lEnableLibGFAPI = -1;
        bEnableLibGFAPISupport = false;
        SetReg("sKeyWrapSecret", "00CF3BA3E3CC6CC2887CA4115725F521");
    }
    // Resets the same variables again, so that tests of other fixtures in the process do not
    // inherit an enabled state.
    void TearDown() override {
        lEnableLibGFAPI = -1;
        bEnableLibGFAPISupport = false;
        MediaFsTest::TearDown();
    }
    // Sets the stored count to index + 1, so entries must be added in ascending order: adding
    // index 0 after index 1 would lower the count to 1 and hide the second entry. The two setters
    // report success differently, the first with 1 and the second with 0. A failed ASSERT leaves
    // only this helper, not the test that called it.
    static void AddEntry(int index, int mpId, int amId, char const* path, char const* password = "s3cret") {
        ZQPI_FileSystemAgent agent;
        ASSERT_EQ(agent.setMagneticMountPath(index, mpId, amId, path, "backup", password, 0, 0, 4, 0x800), 1)
            << agent.getLastErrorText();
        ASSERT_EQ(agent.setMagneticMountPathCount(index + 1), 0);
    }
};

// A path has the form protocol|number|number|host|number|path. The host may be empty, but an empty
// number, an empty path or a further bar fails the parse. Numbers take their leading digits, so
// "12ab" gives 12 and "x" gives 0, and a value too large is held at UINT32_MAX. SAN and FC share
// protocol 1.
TEST(DataServerPathTest, GrammarOfDataServerPaths) {
    struct Case {
        char const* path;
        bool parses;
        // Follows from the prefix alone and is set even when the parse fails, so the flag does not
        // show that the other fields are usable.
        bool flag;
        int protocol;
        uint32_t first, second, third;
        char const* host;
        char const* sub;
    } const cases[] = {
        {"IP|1|2|host|3|/a/b", true, true, 4, 1, 2, 3, "host", "/a/b"},
        {"IP|1|2||3|/a", true, true, 4, 1, 2, 3, "", "/a"},
        {"IP|1||h|3|/a", false, true, 4, 1, 0, 0, "", ""},
        {"IP|1|2|h|3|/a|b", false, true, 4, 1, 2, 3, "h", ""},
        {"NFS|1|2|h|3|/a", false, false, -1, 0, 0, 0, "", ""},
        {"SAN|x|2|h|3|/a", true, true, 1, 0, 2, 3, "h", "/a"},
        {"FC|7|8|h|9|/f", true, true, 1, 7, 8, 9, "h", "/f"},
        {"ISCSI|12ab|2|h|3|/i", true, true, 2, 12, 2, 3, "h", "/i"},
        {"IP|1|2|h|3|", false, true, 4, 1, 2, 3, "h", ""},
        {"IP|1|2|h", false, true, 4, 1, 2, 0, "", ""},
        {"ip|1|2|h|3|/a", false, false, -1, 0, 0, 0, "", ""},
        {"IP|99999999999|2|h|3|/a", true, true, 4, UINT32_MAX, 2, 3, "h", "/a"},
    };
    for (auto const& c : cases) {
        // A new object for each row: a failed parse leaves the fields it had already filled, and
        // the rows check exactly which ones.
        DataServerMountPathInfo info;
        EXPECT_EQ(media_fsTapeCat::ParseDataServerMountPath(c.path, info), c.parses) << c.path;
        EXPECT_EQ(info.bIsDataServMP, c.flag) << c.path;
        EXPECT_EQ(info.nProtocol, c.protocol) << c.path;
        EXPECT_EQ(info.nFirstNumber, c.first) << c.path;
        EXPECT_EQ(info.nSecondNumber, c.second) << c.path;
        EXPECT_EQ(info.nThirdNumber, c.third) << c.path;
        EXPECT_EQ(info.sHost, c.host) << c.path;
        EXPECT_EQ(info.sPath, c.sub) << c.path;
    }
}

TEST_F(MountPathTest, ClassificationIsCaseSensitiveAndScaleOutStorageIsOffByDefault) {
    for (char const* p : {"IP|x", "SAN|x", "FC|x", "ISCSI|x"}) EXPECT_TRUE(media_fsTapeCat::IsDataServerMountPath(p)) << p;
    // The prefix has to stand at the start, in capitals and with its bar. "IPX|1" fails on the
    // bar, "/mnt/IP|" on the position. The cluster path is not recognised because nothing is
    // configured yet.
    for (char const* p : {"ip|1|2|h|3|/a", "/mnt/IP|", "IPX|1", "/gm/glus/vol1/mp"}) {
        EXPECT_FALSE(media_fsTapeCat::IsDataServerMountPath(p)) << p;
    }
    EXPECT_FALSE(media_fsTapeCat::IsTallrackPath("/gm/glus/vol1/mp"));

    // Configured, but cluster volumes stay off until the host enables them; the setting is
    // read once per process.
    ZQPlatformInfo info;
    ASSERT_NE(info.setString("ScaleOutStorage", "sGlusterVolumes", "/gm/glus|gh|24007|vol1"), 0);
    ASSERT_NE(info.setString("ScaleOutStorage", "sMarloxPaths", "/marlox"), 0);
    // The first question reads the missing setting and stores 0. That is why the registry change
    // below has no effect until the variable is put back to -1.
    EXPECT_FALSE(media_fsTapeCat::IsGlusterMountPath("/gm/glus/a"));
    EXPECT_EQ(lEnableLibGFAPI.load(), 0);
    SetReg("nEnableLibGFAPI", "1");
    EXPECT_FALSE(media_fsTapeCat::IsGlusterMountPath("/gm/glus/a"));
    lEnableLibGFAPI = -1;
    EXPECT_TRUE(media_fsTapeCat::IsGlusterMountPath("/gm/glus/a"));
    EXPECT_TRUE(bEnableLibGFAPISupport.load());
    // The configured prefix must end at a path separator or at the end of the path; a longer name
    // that merely begins with it does not match.
    EXPECT_FALSE(media_fsTapeCat::IsGlusterMountPath("/gm/glusx/a"));
    EXPECT_TRUE(media_fsTapeCat::IsDataServerMountPath("/gm/glus/a"));
    // Two separate lists lead to this answer: the configured cluster volumes and the paths of
    // sMarloxPaths.
    EXPECT_TRUE(media_fsTapeCat::IsTallrackPath("/marlox/x"));
    EXPECT_TRUE(media_fsTapeCat::IsTallrackPath("/gm/glus"));
    EXPECT_FALSE(media_fsTapeCat::IsTallrackPath("/marloxy"));

    DataServerMountPathInfo ds;
    // The entry reads prefix|host|port|volume. The parser cuts the prefix off the path, so
    // "/gm/glus/mp1/V_1" leaves "/mp1/V_1", and the one host fills both host fields.
    ASSERT_TRUE(media_fsTapeCat::ParseGlusterMountPath("/gm/glus/mp1/V_1", ds));
    EXPECT_TRUE(ds.bIsDataServMP);
    EXPECT_EQ(ds.nProtocol, 3);
    EXPECT_EQ(ds.sHost, "gh");
    EXPECT_EQ(ds.sClusterHost, "gh");
    EXPECT_EQ(ds.nPort, 24007u);
    EXPECT_EQ(ds.sVolume, "vol1");
    EXPECT_EQ(ds.sPath, "/mp1/V_1");
    // Unlike the data-server parser, which may leave fields half filled, a path that matches no
    // volume leaves the result as it was.
    DataServerMountPathInfo untouched;
    EXPECT_FALSE(media_fsTapeCat::ParseGlusterMountPath("/other", untouched));
    EXPECT_FALSE(untouched.bIsDataServMP);
}

// The result type follows from the input: a plain path gives 0, a non-zero device type gives 1
// with the sub-type passed on, and a data-server path gives 2 with its protocol number as
// sub-type.
TEST_F(MountPathTest, ParameterBlockOfEachKindOfMountPath) {
    CFSInitParams local;
    EXPECT_FALSE(media_fsTapeCat::GetFSInitParams(11, "/mnt/mp", 0, 0, "u", "p", local).IsError());
    EXPECT_EQ(local.iType, 0u);
    EXPECT_EQ(local.Host.sPath, "/mnt/mp");
    EXPECT_EQ(local.iMountPathID, 11);
    EXPECT_EQ(local.User.sUserName, "u");

    CFSInitParams cloud;
    EXPECT_FALSE(media_fsTapeCat::GetFSInitParams(12, "bucket/x", 7, 59, "u", "p", cloud).IsError());
    EXPECT_EQ(cloud.iType, 1u);
    EXPECT_EQ(cloud.iSubType, 59);

    CFSInitParams ds;
    EXPECT_FALSE(media_fsTapeCat::GetFSInitParams(13, "IP|1|2|dshost|3|/data/mp", 0, 0, "u", "p", ds).IsError());
    EXPECT_EQ(ds.iType, 2u);
    EXPECT_EQ(ds.iSubType, 4);
    EXPECT_EQ(ds.Host.sHost, "dshost");
    EXPECT_EQ(ds.Host.sPath, "/data/mp");
    EXPECT_FALSE(ds.sClientName.empty());

    // Both failures carry code 103 and are told apart by their text. The first path does not
    // parse. The second parses well, as the grammar table shows, but its protocol 1 is not
    // supported here.
    CFSInitParams bad;
    CYjError e = media_fsTapeCat::GetFSInitParams(14, "IP|1||h|3|/a", 0, 0, "u", "p", bad);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 103));
    EXPECT_NE(e.AsString().find("Cannot parse dataserver mountpath info [IP|1||h|3|/a]."), std::string::npos);
    e = media_fsTapeCat::GetFSInitParams(15, "SAN|1|2|h|3|/a", 0, 0, "u", "p", bad);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 103));
    EXPECT_NE(e.AsString().find("Unsupported dataserver type [1]."), std::string::npos);
}

// Counts registry look-ups to show what the object remembers. A record found is kept under its id
// and its own domain, while a failed look-up is not kept. The retry setting is taken up by an
// object that already exists.
TEST_F(MountPathTest, LookupReadsTheRegistryOnceAndRetriesDomainTwoWhenAsked) {
    AddEntry(0, 31, 5, "/mnt/a");
    AddEntry(1, 32, 2, "IP|1|2|dsh|3|/b");
    ScriptedMedium fs(&ctx);
    char const* kLookup = "ZQPI_FileSystemAgent::getMagneticMountPathInfo";

    SMountInfo info;
    ASSERT_TRUE(fs.GetMountPathInfo(31, 5, info));
    EXPECT_EQ(info.sMountPath, "/mnt/a");
    EXPECT_EQ(info.sUserName, "backup");
    EXPECT_EQ(info.sPassword, "s3cret");
    EXPECT_EQ(info.iNumber, 4);
    EXPECT_EQ(info.iAttributes, 0x800);
    EXPECT_EQ(info.hLogonToken, 0u);
    ASSERT_TRUE(fs.GetMountPathInfo(31, 5, info));
    // Two requests, one registry look-up: the second was answered from memory.
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 1u);

    // Domain 5 has no entry for 32; without the retry setting the lookup fails.
    EXPECT_FALSE(fs.GetMountPathInfo(32, 5, info));
    EXPECT_EQ(fs.MediaFSGetLastError(), 30079);
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 2u);

    SetReg("RetryMPLookupOnAMIdFailure", "1");
    ASSERT_TRUE(fs.GetMountPathInfo(32, 5, info));
    EXPECT_EQ(info.iAMId, 2);
    EXPECT_TRUE(info.DataServer.bIsDataServMP);
    EXPECT_EQ(info.DataServer.sHost, "dsh");
    // One look-up for domain 5 and one for domain 2 bring the count from 2 to 4.
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 4u);
    // The record is cached under domain 2: asking for domain 5 reads the registry again.
    ASSERT_TRUE(fs.GetMountPathInfo(32, 5, info));
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 6u);
    ASSERT_TRUE(fs.GetMountPathInfo(32, 2, info));
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 6u);

    // Domain 2 itself never retries.
    EXPECT_FALSE(fs.GetMountPathInfo(99, 2, info));
    // A single look-up, from 6 to 7, although the retry setting is still on.
    EXPECT_EQ(zqcontrol::Recorder::Count(kLookup), 7u);
}

TEST_F(MountPathTest, RetryAfterAMalformedEntryKeepsNothingOfIt) {
    AddEntry(0, 41, 5, "IP|7||h|3|/a");  // the parse stops after filling flag, protocol and first number
    AddEntry(1, 41, 2, "/mnt/local");
    SetReg("RetryMPLookupOnAMIdFailure", "1");
    ScriptedMedium fs(&ctx);
    SMountInfo info;
    ASSERT_TRUE(fs.GetMountPathInfo(41, 5, info));
    EXPECT_EQ(info.iAMId, 2);
    EXPECT_EQ(info.sMountPath, "/mnt/local");
    // The first entry left the flag true, protocol 4 and first number 7 behind. The local entry
    // found on the retry must show the defaults instead, or a local folder would be treated as a
    // data server.
    EXPECT_FALSE(info.DataServer.bIsDataServMP);
    EXPECT_EQ(info.DataServer.nProtocol, -1);
    EXPECT_EQ(info.DataServer.nFirstNumber, 0u);
}

// An id is compared as the full number stored, not cut to 32 bits first. 4294967297 is 2^32 + 1
// and -4294967295 is 1 - 2^32; cut down, both would be 1 and would answer for a mount path that is
// not theirs.
TEST_F(MountPathTest, RegistryIdsOutsideThirtyTwoBitsNameNoEntry) {
    struct Case {
        char const* storedId;
        int askedId;
        bool found;
    } const cases[] = {
        {"4294967297", 1, false},  // cut to 32 bits it would be 1
        {"-4294967295", 1, false},
        {"2147483648", INT32_MIN, false},
        {"2147483647", INT32_MAX, true},
        {"-1", -1, true},
        {"1", 1, true},
    };
    ZQPlatformInfo info;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.storedId);
        AddEntry(0, 0, 5, "/mnt/id");
        // The setter takes an int and cannot store such ids, so a valid entry is written first and
        // its id is then replaced as text.
        ASSERT_NE(info.setString(ZQPI_FileSystemAgent::EntrySection(0).c_str(), "nMountPathId", c.storedId), 0);
        SMountInfo found;
        EXPECT_EQ(media_fsTapeCat::LookupMPInfoFromReg(c.askedId, 5, found), c.found);
    }
}

// The stored count only bounds the entries; the look-up costs reads per entry present,
// never per number up to the count (a damaged count of millions once hung it).
TEST_F(MountPathTest, LookupReadsOnlyTheEntriesPresentWhateverTheStoredCount) {
    // Builds one entry as raw registry text. This allows section names and gaps in the numbering
    // that the normal setter would not produce.
    auto entry = [](char const* section, char const* id, char const* path) {
        return std::string("[FileSystemAgent\\") + section + "]\nnMountPathId = " + id + "\nnAmId = 2\nsMountPath = " +
               path + "\n";
    };
    // Indexes 0 and 7 with nothing between them, the second in small letters: finding "/c" also
    // shows that the section name is matched without regard to case. With a count of 7 the valid
    // indexes are 0 to 6, so the second entry drops out.
    std::string const twoEntries =
        entry("MagneticMountPath0", "1", "/a") + entry("magneticmountpath7", "3", "/c");
    struct Case {
        char const* what;
        std::string text;
        int mountPathId;
        char const* path;  // null: no entry answers
    } const cases[] = {
        {"count far beyond the last entry",
         "[FileSystemAgent]\nnMagneticMountPathCount = 20000\n" + twoEntries, 3, "/c"},
        {"no entry of these ids", "[FileSystemAgent]\nnMagneticMountPathCount = 20000\n" + twoEntries, 9, nullptr},
        {"entry at the count is beyond it", "[FileSystemAgent]\nnMagneticMountPathCount = 7\n" + twoEntries, 3,
         nullptr},
        {"index with a leading zero names no entry",
         "[FileSystemAgent]\nnMagneticMountPathCount = 20\n" + entry("MagneticMountPath07", "3", "/c"), 3, nullptr},
        {"lowest index wins, not the first in the file",
         "[FileSystemAgent]\nnMagneticMountPathCount = 20\n" + entry("MagneticMountPath3", "5", "/three") +
             entry("MagneticMountPath1", "5", "/one"),
         5, "/one"},
        // Found by fuzzing: a count of nearly fifteen million and no valid entry.
        {"fuzzed registry",
         "[FileSystemAgent]\nnMagneticMountPathCount = 14967297\nnAmId = 2\n\n[FileSysteticMountPath0]\n"
         "nMountPathId = 4294967297\nnAmId = 2\nsMountPath = /x\n",
         1, nullptr},
    };
    std::string const file = ZqRegistry::FilePath();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // A new file each time, so the store cannot take it for the version it has.
            std::ofstream out(file + ".new", std::ios::trunc);
            out << c.text;
        }
        // The stream went out of scope in the block above, so the text is completely written
        // before the rename puts the file in place.
        ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
        // Done just before the look-up, because the limit on registry reads below is meant for one
        // row.
        zqcontrol::Faults::Clear();
        ZQPI_FileSystemAgent agent;
        std::string path, user, password;
        int type = 0, subType = 0, number = 0, attributes = 0;
        // Asks the agent directly, so neither the record cache of a media object nor the named
        // lock plays a part in the number of reads.
        int const found =
            agent.getMagneticMountPathInfo(c.mountPathId, 2, path, user, password, type, subType, number, attributes);
        // Stops the table at the first row that walks, before the fuzzed one would hang.
        ASSERT_LE(zqcontrol::Faults::CallCount(zqcontrol::registry::kOpRead), 40u);
        EXPECT_EQ(found, c.path ? 1 : 0);
        if (c.path) EXPECT_EQ(path, c.path);
        else EXPECT_EQ(agent.getLastError(), static_cast<unsigned long>(ENOENT));
    }
}

// The port must consist of digits alone and lie between 0 and 65535. A sign, a leading space or
// trailing text is refused, which is stricter than the numbers of a data-server path, where "12ab"
// counts as 12. A bad port drops the whole entry, so the path is no cluster path at all.
TEST_F(MountPathTest, ClusterVolumeEntryWithABadPortIsNoClusterVolume) {
    SetReg("nEnableLibGFAPI", "1");
    ZQPlatformInfo info;
    struct Case {
        char const* port;
        bool accepted;
        uint32_t value;
    } const cases[] = {
        {"24007", true, 24007}, {"0", true, 0},    {"65535", true, 65535}, {"abc", false, 0},
        {"-1", false, 0},       {"", false, 0},    {"24007x", false, 0},   {" 24007", false, 0},
        {"+1", false, 0},       {"65536", false, 0}, {"4294967296", false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.port);
        std::string const entry = std::string("/gm/glus|gh|") + c.port + "|vol1";
        ASSERT_NE(info.setString("ScaleOutStorage", "sGlusterVolumes", entry.c_str()), 0);
        EXPECT_EQ(media_fsTapeCat::IsGlusterMountPath("/gm/glus/mp1"), c.accepted);
        DataServerMountPathInfo ds;
        EXPECT_EQ(media_fsTapeCat::ParseGlusterMountPath("/gm/glus/mp1", ds), c.accepted);
        // A refused entry leaves the new object's port at 0, which differs from the accepted port
        // "0" only in the return value.
        EXPECT_EQ(ds.nPort, c.value);
    }
}

// Storing the entry succeeds, because the path is not parsed until the look-up. There the extra
// bar fails the parse and with it the whole look-up.
TEST_F(MountPathTest, MalformedDataServerEntryFailsTheLookup) {
    AddEntry(0, 40, 2, "IP|1|2|h|3|/a|b");
    SMountInfo info;
    EXPECT_FALSE(media_fsTapeCat::LookupMPInfoFromReg(40, 2, info));
}

// The look-up takes the named lock before it reads the registry, and gives up after five minutes.
// Under the manual clock the 300000 ms pass without a real wait. The count of zero shows that the
// registry was not read without the lock.
TEST_F(MountPathTest, HeldNamedLockTimesTheLookupOutWithoutTouchingTheRegistry) {
    AddEntry(0, 31, 5, "/mnt/a");
    zqcontrol::Clock::SetManual();
    MDLock other(media_fsTapeCat::kMountPathRegLockName);
    ASSERT_TRUE(other.set(0));
    SMountInfo info;
    uint64_t const start = ZqTime::NowMs();
    EXPECT_FALSE(media_fsTapeCat::LookupMPInfoFromReg(31, 5, info));
    EXPECT_GE(ZqTime::NowMs() - start, 300000u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::config::kOpZQPIFileSystemAgentGetMagneticMountPathInfo), 0u);
    other.unset();
    EXPECT_TRUE(media_fsTapeCat::LookupMPInfoFromReg(31, 5, info));
}

TEST_F(MountPathTest, PasswordIsNeitherStoredInClearNorLogged) {
    AddEntry(0, 31, 5, "/mnt/a", "VerySecretWord!");
    ScriptedMedium fs(&ctx);
    SMountInfo info;
    ASSERT_TRUE(fs.GetMountPathInfo(31, 5, info));
    EXPECT_EQ(info.sPassword, "VerySecretWord!");
    // A look-up that fails is included on purpose, so that its log lines are among those searched
    // below.
    EXPECT_FALSE(fs.GetMountPathInfo(31, 6, info));

    std::string const text = zqtest::FileText(PathIn("registry.ini"));
    // Proves that the text read really holds the entry; with an empty text, the check for the
    // password would pass for nothing.
    EXPECT_NE(text.find("/mnt/a"), std::string::npos);
    EXPECT_EQ(text.find("VerySecretWord"), std::string::npos);
    for (auto const& line : EvDebug::RecentLines()) EXPECT_EQ(line.find("VerySecretWord"), std::string::npos) << line;

    // Without the wrapping secret a password is refused rather than written in clear.
    DeleteReg("sKeyWrapSecret");
    ZQPI_FileSystemAgent agent;
    EXPECT_EQ(agent.setMagneticMountPath(1, 33, 5, "/mnt/c", "u", "pw", 0, 0, 0, 0), 0);
    // An empty password needs no wrapping, so the entry is accepted without the secret.
    EXPECT_EQ(agent.setMagneticMountPath(1, 33, 5, "/mnt/c", "u", "", 0, 0, 0, 0), 1);
    // A stored password that no longer unwraps fails the lookup.
    EXPECT_FALSE(media_fsTapeCat::LookupMPInfoFromReg(31, 5, info));
}

}  // namespace
