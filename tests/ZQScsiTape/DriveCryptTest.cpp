// ZQScsiTapeDriveCrypt: encryption pages byte for byte, the support probe, key switching and refused commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "ZQScsiTape/ZQScsiTapeDriveCrypt.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "tests/ZQScsiTape/DriveOpsSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/FileBytes.h"

namespace {

namespace zc = zqtapecrypt;
using Bytes_t = std::vector<unsigned char>;

// Printable, so that a log line or a lab file holding it would show.
constexpr char kKeyText[] = "k3y-0123456789-abcdefghijklmnop!";
// sizeof counts the closing zero, hence the minus 1. Key() copies exactly 32 bytes, so a text of
// another length would be cut or read past its end.
static_assert(sizeof kKeyText - 1 == 32);
// MD5 of kKeyText.
constexpr char kKeyDigest[] = "462429F42BCD316AC06534087788EA5E";

Bytes_t Key() { return Bytes_t(kKeyText, kKeyText + 32); }

// Serves the builders that take no argument but the buffer. The buffer is not cleared first, so a
// builder has to write every byte for the comparison to be reliable.
Bytes_t Cdb(void (*build)(unsigned char (&)[zc::kCdbSize])) {
    unsigned char cdb[zc::kCdbSize];
    build(cdb);
    return Bytes_t(cdb, cdb + sizeof cdb);
}

// Same as Cdb for the builder that also takes a page code, which lands high byte first in bytes 2
// and 3.
Bytes_t SpIn(uint16_t page) {
    unsigned char cdb[zc::kCdbSize];
    zc::SecurityProtocolIn(page, cdb);
    return Bytes_t(cdb, cdb + sizeof cdb);
}

// The Set Data Encryption list as the drive receives it, key bytes as given.
Bytes_t List(bool on, unsigned char index, Bytes_t const& key) {
    // 52 bytes are a 20-byte head and a 32-byte key. The length field in bytes 2 and 3 counts what
    // follows it: 0x0030 is 48, or 52 less 4.
    Bytes_t l(52, 0);
    unsigned char const head[] = {0x00, 0x10, 0x00, 0x30, static_cast<unsigned char>(on ? 0x21 : 0x20),
                                  static_cast<unsigned char>(on ? 0x04 : 0x00),
                                  static_cast<unsigned char>(on ? 0x02 : 0x00),
                                  static_cast<unsigned char>(on ? 0x03 : 0x00), index, 0x00};
    std::copy(std::begin(head), std::end(head), l.begin());
    l[18] = 0x00;
    // Bytes 18 and 19 hold the key length, 0x0020 = 32. It stays 32 in the off form too, where the
    // key is all zeros.
    l[19] = 0x20;
    // The copy is limited to the 32 bytes behind the head; a shorter key would leave zeros at the
    // end.
    std::copy_n(key.begin(), std::min<size_t>(key.size(), l.size() - 20), l.begin() + 20);
    return l;
}

// A capabilities page with one descriptor: the algorithm index and DECRYPT_C as given.
Bytes_t Capabilities(unsigned char index, int decrypt, unsigned char length = 40) {
    // 44 bytes: 4 of header and the 40 that the default length promises. A test passes 39 to get a
    // page that is refused.
    Bytes_t p(44, 0);
    p[1] = 0x10;
    p[3] = length;
    p[20] = index;
    // DECRYPT_C sits in bits 2 and 3, so 3 gives 0x0E and 2 gives 0x0A; the low 0x02 is the same
    // in both.
    p[24] = static_cast<unsigned char>((decrypt << 2) | 0x02);
    return p;
}

// Runs a tape drive object against the lab with a WrapImpl in between. The wrapper records each
// command in sent and can answer with a prepared capabilities page or sense, so tests check both
// what the drive object concludes and what it sent.
class DriveCryptTest : public TapeLabTest {
protected:
    // The lab drive is configured before the object is made. The object starts with kAccessNone,
    // and the wrapper is put in before checkStatus and load, so those already run through it.
    std::unique_ptr<ZQScsiTapeDrive> Ready(bool encryption = true) {
        ZqTapeDriveConfig drive = Drive();
        drive.encryption = encryption;
        SetUpDrive(drive);
        auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
        m_impl = new WrapImpl(kDevice);
        ZQScsiTapeDrivePeer::Adopt(*d, m_impl);
        d->checkStatus();
        EXPECT_EQ(d->load(), 0);
        // Drops what the preparation sent, so the counts in the tests start from zero.
        m_impl->sent.clear();
        return d;
    }
    // An index past the end gives an empty block, so a missing command shows up as a failed
    // comparison and not as a read out of range.
    Bytes_t SentCdb(size_t i) const { return i < m_impl->sent.size() ? m_impl->sent[i].cdb : Bytes_t{}; }
    // Writes one 8192-byte block and a file mark, and returns the first code that is not 0. The
    // seed decides the content, so ReadBack can tell one file from another.
    static int WriteFile(ZQScsiTapeDrive& d, unsigned seed) {
        auto const b = Bytes(8192, seed);
        unsigned long put = 0;
        int rc = d.write(b.data(), b.size(), put);
        return rc != 0 ? rc : d.writeFileMark(1);
    }
    static int ReadBack(ZQScsiTapeDrive& d, unsigned seed) {
        Bytes_t buf(8192);
        unsigned long got = 0;
        int const rc = d.read(buf.data(), buf.size(), got);
        if (rc != 0) return rc;
        // 99 marks a read that succeeded with the wrong data, apart from the codes the drive
        // object returns itself.
        return buf == Bytes(8192, seed) ? 0 : 99;
    }
    // Looks for the plain key in the recent log lines and in the regular files below the folder,
    // subfolders included.
    static bool KeyAnywhere(std::string const& folder) {
        for (auto const& line : EvDebug::RecentLines())
            if (line.find(kKeyText) != std::string::npos) return true;
        for (auto const& e : std::filesystem::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file()) continue;
            if (zqtest::FileText(e.path()).find(kKeyText) != std::string::npos) return true;
        }
        return false;
    }

    // Set by the test or by Ready and handed to the drive through Adopt; the fixture does not
    // delete it. The tests use it just while that drive is open.
    WrapImpl* m_impl = nullptr;
};

TEST(DriveCryptBytes, CommandBlocksAndListAreByteExact) {
    EXPECT_EQ(SpIn(zc::kPageSupportedOut),
              (Bytes_t{0xA2, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(SpIn(zc::kPageDataEncryption),
              (Bytes_t{0xA2, 0x20, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
    // The transfer length 0x0034 is 52, the size of the list built below; the two have to change
    // together.
    EXPECT_EQ(Cdb(zc::SecurityProtocolOut),
              (Bytes_t{0xB5, 0x20, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00}));
    unsigned char list[zc::kParameterListSize];
    Bytes_t const key = Key();
    zc::SetDataEncryptionList(true, 0x07, key.data(), list);
    EXPECT_EQ(Bytes_t(list, list + sizeof list), List(true, 0x07, key));
    // The buffer still holds the key from the call before, so the off form must overwrite those 32
    // bytes with zeros. A null key is accepted here.
    zc::SetDataEncryptionList(false, 0x07, nullptr, list);
    EXPECT_EQ(Bytes_t(list, list + sizeof list), List(false, 0x07, Bytes_t(32, 0)));
}

TEST(DriveCryptBytes, SupportedPagesScanStaysInsideThePage) {
    // Entries are two bytes each and start at byte 4; bytes 2 and 3 give the length of the list.
    // With length 2 the scan ends after 0x0001 and misses the 0x0010 behind it. With 0xFFFF the
    // buffer size is the limit: in six bytes the entry at 4 and 5 is still found.
    struct Case {
        char const* name;
        Bytes_t page;
        bool listed;
    } const cases[] = {
        {"listed", {0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x10}, true},
        {"other page code", {0x00, 0x02, 0x00, 0x04, 0x00, 0x01, 0x00, 0x10}, false},
        {"not in the list", {0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x11}, false},
        {"beyond the page length", {0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x10}, false},
        {"odd page length drops the half entry", {0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x10}, false},
        {"length promises more than the buffer", {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01, 0x00}, false},
        {"length promises more, entry inside", {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x10}, true},
        {"too short for a header", {0x00, 0x01, 0x00}, false},
    };
    for (auto const& c : cases) {
        // Exactly the bytes of the case on the heap: a read past them is an overrun.
        auto const copy = std::make_unique<unsigned char[]>(c.page.size());
        std::copy(c.page.begin(), c.page.end(), copy.get());
        EXPECT_EQ(zc::ListsDataEncryptionPage(copy.get(), c.page.size()), c.listed) << c.name;
    }
}

TEST(DriveCryptBytes, CapabilitiesPageNeedsOneWholeDescriptor) {
    // A length of 40 covers the descriptor at bytes 4 to 43, and 39 falls one short. Byte 0 does
    // not matter, as the 0x7F row shows, while 0x11 in byte 1 is refused.
    struct Case {
        unsigned char byte0, byte1, byte3;
        bool accepted;
    } const cases[] = {
        {0x00, 0x10, 40, true}, {0x7F, 0x10, 0xFF, true}, {0x00, 0x10, 39, false}, {0x00, 0x11, 40, false}};
    for (auto const& c : cases) {
        unsigned char page[zc::kPageBufferSize] = {};
        page[0] = c.byte0;
        page[1] = c.byte1;
        page[3] = c.byte3;
        page[20] = 9;
        page[24] = 0x0C;
        EXPECT_EQ(zc::CapabilitiesAccepted(page), c.accepted) << int(c.byte3);
        // The index and capability are read from refused pages as well: these functions check
        // nothing, so a caller has to ask CapabilitiesAccepted first.
        EXPECT_EQ(zc::AlgorithmIndex(page), 9);
        EXPECT_EQ(zc::DecryptCapability(page), 3);
    }
}

TEST_F(DriveCryptTest, SupportIsProbedOnceAndCached) {
    auto d = Ready();
    bool supported = false;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(supported);
    ASSERT_EQ(m_impl->sent.size(), 1u);
    EXPECT_EQ(SentCdb(0), SpIn(zc::kPageSupportedOut));
    EXPECT_EQ(m_impl->sent[0].timeoutMs, 10000u);
    // This setting makes an object that has not probed yet answer no, as the next test shows. Set
    // after the probe, it must not override the cached yes.
    ZQPlatformInfo().setNumber("Cargohost", "bSkipHWEncryptionCheck", 1);
    EvDebug::ClearRecentLines();
    supported = false;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(supported);
    EXPECT_EQ(m_impl->sent.size(), 1u);
    EXPECT_TRUE(LoggedLineEnding("The drive supports data encryption (cached flag)"));
}

// Two roads to no: the drive's page does not list encryption, or the setting skips the probe. Both
// store 0, and both return success.
TEST_F(DriveCryptTest, DriveWithoutEncryptionOrRegistrySkipAnswersNo) {
    {
        auto d = Ready(false);
        bool supported = true;
        EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
        EXPECT_FALSE(supported);
        EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), 0);
        EXPECT_EQ(d->DisableDataEncrypt(), 0);
        // Still the single probe: DisableDataEncrypt relies on the cached no and sends nothing.
        EXPECT_EQ(m_impl->sent.size(), 1u);
    }
    ZQPlatformInfo().setNumber("Cargohost", "bSkipHWEncryptionCheck", 1);
    // A new object is needed because the answer is cached per object. It is not loaded, since
    // nothing may be sent to the drive here.
    auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    m_impl = new WrapImpl(kDevice);
    ZQScsiTapeDrivePeer::Adopt(*d, m_impl);
    EvDebug::ClearRecentLines();
    bool supported = true;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_FALSE(supported);
    EXPECT_TRUE(m_impl->sent.empty());
    EXPECT_TRUE(LoggedLineEnding("Will Skip drive HW Encryption support checking."));
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(LoggedLineEnding("The drive does not support data encryption (cached flag)"));
}

TEST_F(DriveCryptTest, EncryptedBlocksNeedTheKeyToBeReadBack) {
    auto d = Ready();
    Bytes_t key = Key();
    ZqTapeLab::ClearLastCommands();
    EvDebug::ClearRecentLines();
    ASSERT_EQ(d->SetDataEncrypt(32, key.data()), 0);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    // Switching on takes two commands: the capabilities page is read first, as it supplies the
    // algorithm index for the list sent second.
    ASSERT_EQ(m_impl->sent.size(), 2u);
    EXPECT_EQ(SentCdb(0), SpIn(zc::kPageDataEncryption));
    EXPECT_EQ(SentCdb(1), Cdb(zc::SecurityProtocolOut));
    EXPECT_EQ(m_impl->sent[1].direction, 2u);
    EXPECT_EQ(m_impl->sent[1].timeoutMs, 10000u);
    auto const commands = ZqTapeLab::LastCommands();
    ASSERT_EQ(commands.size(), 2u);
    // The lab's record has zeros where the key was, so the key itself is checked through its
    // digest on the next line.
    EXPECT_EQ(commands[1].dataOut, List(true, 0x01, Bytes_t(32, 0)));
    EXPECT_EQ(commands[1].keyDigest, kKeyDigest);

    ASSERT_EQ(WriteFile(*d, 1), 0);
    ASSERT_EQ(WriteFile(*d, 2), 0);
    ASSERT_EQ(d->rewind(), 0);
    EXPECT_EQ(ReadBack(*d, 1), 0);

    // Length 0 with a null key is the request to switch off.
    ASSERT_EQ(d->SetDataEncrypt(0, nullptr), 0);
    EXPECT_FALSE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    EXPECT_EQ(ZqTapeLab::LastCommands().back().dataOut, List(false, 0x01, Bytes_t(32, 0)));
    ASSERT_EQ(d->seekToFileMark(1), 0);
    // The block was written encrypted, so without the key the read fails with 1. It would be 99 if
    // data had come back wrong.
    EXPECT_EQ(ReadBack(*d, 2), 1);

    ASSERT_EQ(d->SetDataEncrypt(32, key.data()), 0);
    ASSERT_EQ(d->rewind(), 0);
    // The second file starts behind the first file mark, so the tape is positioned again before
    // the retry, now with the key.
    ASSERT_EQ(d->seekToFileMark(1), 0);
    EXPECT_EQ(ReadBack(*d, 2), 0);
    EXPECT_FALSE(KeyAnywhere(m_lab));

    // close switches the drive off; the next object of this drive has no key.
    d->close();
    EXPECT_FALSE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    auto const nextOwner = NewDrive(kDevice);
    ZQScsiTapeDrive& next = *nextOwner;
    ASSERT_TRUE(next.isValid());
    next.checkStatus();
    ASSERT_EQ(next.rewind(), 0);
    // Block 1 was read back earlier in this test, so the failure comes from the missing key and
    // not from the tape.
    EXPECT_EQ(ReadBack(next, 1), 1);
    EXPECT_FALSE(KeyAnywhere(m_lab));
}

TEST_F(DriveCryptTest, KeyLengthOtherThan32IsRefusedAndNothingSent) {
    // Length 0 is not in the table because it means switching off. A null key is refused at 32
    // too, where the length alone would be right.
    struct Case {
        unsigned length;
        bool nullKey;
    } const cases[] = {{16, false}, {31, false}, {33, false}, {64, false}, {32, true}, {1, true}};
    auto d = Ready();
    Bytes_t key = Key();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        // Exactly length bytes on the heap: reading more would be an overrun.
        auto const bytes = std::make_unique<unsigned char[]>(c.length);
        EXPECT_EQ(d->SetDataEncrypt(c.length, c.nullKey ? nullptr : bytes.get()), 4);
        EXPECT_EQ(DriveError(*d), MMErr::kInvalidBufferLength);
        // The arguments are checked before any command, so not even the capabilities page is
        // requested.
        EXPECT_TRUE(m_impl->sent.empty());
        EXPECT_FALSE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    }
}

// DECRYPT_C = 3 makes DisableDataEncrypt return success without switching anything, and the
// enabled flag stays true. With 2 the same call goes through and clears it.
TEST_F(DriveCryptTest, ExternalKeyManagerSkipsTheSwitchOff) {
    auto d = Ready();
    Bytes_t key = Key();
    ASSERT_EQ(d->SetDataEncrypt(32, key.data()), 0);
    m_impl->capabilities = Capabilities(0x01, 3);
    m_impl->sent.clear();
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    EXPECT_EQ(m_impl->sent.size(), 2u);  // the probe and the capabilities, no switch
    EXPECT_TRUE(LoggedLineEnding("SZQScsiTapeDrive::DisableDataEncrypt(), DECRYPT_C = 3"));
    EXPECT_TRUE(
        LoggedLineEnding("ZQScsiTapeDrive::DisableDataEncrypt(), drive is controlled by SKM/EK, skip the call"));
    m_impl->capabilities = Capabilities(0x01, 2);
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_FALSE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
}

TEST_F(DriveCryptTest, SwitchOffIsNeverReportedWhileTheDriveEncrypts) {
    auto d = Ready();
    Bytes_t key = Key();
    // An unacceptable capabilities page: switching on fails, switching off while nothing
    // is on only concludes there is no support.
    m_impl->capabilities = Capabilities(0x01, 2, 39);
    std::string text;
    EXPECT_EQ(d->SetDataEncrypt(32, key.data()), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kTapeHardwareError);
    EXPECT_EQ(text, "SP command: algorithm index page is not found");
    // Nothing was switched on, so the unusable page is no error here; the object stores "not
    // supported" and returns 0.
    EXPECT_EQ(d->SetDataEncrypt(0, nullptr), 0);
    EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), 0);

    // The drive encrypts by this object's doing although the cache says "not supported".
    m_impl->capabilities.reset();
    // SetDataEncrypt with a key asks the drive again and does not stop at the cached 0.
    ASSERT_EQ(d->SetDataEncrypt(32, key.data()), 0);
    ASSERT_TRUE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    m_impl->capabilities = Capabilities(0x01, 2, 39);
    // The same page and the same call as before, but encryption is now on. Returning 0 would claim
    // a switch-off that did not happen, so it fails and the enabled flag stays true.
    EXPECT_EQ(d->SetDataEncrypt(0, nullptr), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kTapeHardwareError);
    EXPECT_EQ(text, "SP command: algorithm index page is not found");
    EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), 0);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    // DisableDataEncrypt must not take the shortcut through the cached 0 either while the enabled
    // flag is set.
    EXPECT_EQ(d->DisableDataEncrypt(), 1);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));

    m_impl->capabilities.reset();
    m_impl->sent.clear();
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_FALSE(ZQScsiTapeDrivePeer::EncryptionEnabled(*d));
    // The last command sent is the switch-off itself. If nothing had been sent, size() - 1 would
    // wrap round and SentCdb would return an empty block.
    EXPECT_EQ(SentCdb(m_impl->sent.size() - 1), Cdb(zc::SecurityProtocolOut));
}

TEST_F(DriveCryptTest, RefusedCommandsGive764WithTheSenseText) {
    auto d = Ready();
    Bytes_t key = Key();
    // The wrapper now answers with this sense; the expected text below is looked up from the same
    // three values.
    m_impl->sense = std::array<unsigned char, 3>{0x05, 0x24, 0x00};
    std::string text;
    EXPECT_EQ(d->SetDataEncrypt(32, key.data()), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kTapeHardwareError);
    EXPECT_EQ(text, ZQBaseTapeImpl::GetSCSIErrorCode(5, 0x24, 0));
    // The refused capabilities request ends the call, so the list with the key is not sent.
    EXPECT_EQ(m_impl->sent.size(), 1u);
    // A probe answered with a sense: no support, no error, not asked again.
    bool supported = true;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_FALSE(supported);
    EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), 0);

    d->close();
    // The return value is 1 as for a refused command; the error code is what tells a closed device
    // apart.
    EXPECT_EQ(d->SetDataEncrypt(32, key.data()), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::SetDataEncrypt(): can't access the device.");
}

}  // namespace
