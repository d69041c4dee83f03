// DmMedia and dmchunkhelper: drive encryption of chunks as the data mover switches it (on
// after the header, off before a clear trailer, the chunk's key on the drive when reading),
// the key of a key text, the key state of a chunk identity, and the list of a job's inline
// auxiliary copies.
#include <memory>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/DataMover2/MoverFixture.h"
#include "tests/support/AfKeyFixture.h"

namespace {

// These two go into m_iMediaType. The tests take kTape for a medium whose drive is asked about
// encryption, and kDisk for one where the same requests make no drive call.
constexpr int kTape = 8;
constexpr int kDisk = DataMoverBaseTapeCat::kMediaTypeMagnetic;
// These go into m_iMode. The mode decides where the mover looks for a key: a writer goes by its
// reservation, a reader by the key stored in m_chunkInfo.
constexpr int kWrite = 1;
constexpr int kRead = 2;
constexpr int kBlock = 4096;

using Call = ScriptedMedium::EncryptionCall;

// A mover on a scripted drive that supports encryption, with its own reservation and
// archive-manager client.
class KeyMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_pStagingBuffer;
    using DataMoverBaseTapeCat::m_stagingBufferSize;

    // The medium is reachable both as m_MediaObject and as medium, so support and refusal flags
    // that a test sets after construction act on the very drive the mover talks to. Support starts
    // at 1, and a test for a drive without it must set 0 itself.
    KeyMover(int mediaType, int mode, bool staged = true) {
        m_iMediaType = mediaType;
        m_iMode = mode;
        m_iMediaGroupId = 12;
        medium = new ScriptedMedium(&m_jobContext);
        medium->encryptionSupport = 1;
        m_MediaObject = medium;
        m_zqmmReserveMount = new ZQMMreserveMount();
        m_pArchMgr = new ArchiveManagerDS();
        // No staging buffer makes any flush fail, so a flush that must not happen shows.
        if (staged) {
            // Both sizes have to match the length of the buffer allocated on the next line,
            // because a flush works from these fields.
            m_blockSize = m_stagingBufferSize = kBlock;
            m_pStagingBuffer = std::make_unique<char[]>(kBlock);
        }
    }
    // Describes what the media manager granted. A writer needs encrypt to be true before it uses
    // keyText. encryptedTrailers matters to HardwareKeyState, which reports a chunk with clear
    // trailers differently even when its key was obtained.
    void Reserve(bool encrypt, std::string keyText, bool encryptedTrailers = false) {
        ZQMMReservation r;
        r.hardwareEncryption = encrypt;
        r.mediaHardwareKey = std::move(keyText);
        r.hardwareEncryptedTrailers = encryptedTrailers;
        m_zqmmReserveMount->SetReservation(r);
    }
    // Reduces the recorded calls to their kinds in call order, so a test can compare the whole
    // sequence without naming the key bytes.
    std::vector<Call::Kind> Kinds() const {
        std::vector<Call::Kind> k;
        for (Call const& c : medium->encryptionCalls) k.push_back(c.kind);
        return k;
    }
    // Gives the key of the latest call of whatever kind, so it has to be read before encryption is
    // disabled, when a KeyCleared call becomes the last one. Without calls it returns an empty
    // vector, since back() on an empty list is undefined.
    std::vector<unsigned char> LastKey() const {
        return medium->encryptionCalls.empty() ? std::vector<unsigned char>{} : medium->encryptionCalls.back().key;
    }

    ScriptedMedium* medium;
};

// The braces select the constructor that takes a pair of iterators, as pointers do not convert to
// unsigned char. The result is a copy, independent of the bucket.
std::vector<unsigned char> Bytes(ZqcBucket const& b) { return {b.getData(), b.getData() + b.getSize()}; }

// The text with one hexadecimal digit changed into another.
std::string Damaged(std::string text, size_t at) {
    // The new digit differs from the old one whatever that was, and length and hexadecimal form
    // stay intact: "a3" changed at 0 becomes "03", and "03" becomes "13". The position must lie
    // inside the text.
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
}

}  // namespace

// Holds one key in two forms: key is the plain bucket and text is the same key as the media
// manager would hand it out. A test gives text to the mover and expects key to come back or to
// reach the drive.
class DriveEncryptionTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        // Tests that set no network password themselves rely on this set-up for one that opens
        // text.
        afkeys::ConfigureSecrets();
        key = afkeys::Key(3);
        text = afkeys::KeyText(key);
    }
    ZqcBucket key;
    std::string text;
};

// All that could prompt a drive call is present: the request, the key text and a key in the chunk.
// The media type alone must rule it out, and without a staging buffer even an attempted flush
// would turn the 0 into -1.
TEST_F(DriveEncryptionTest, OnDiskNothingHappensWhateverIsAsked) {
    for (int mode : {kWrite, kRead}) {
        SCOPED_TRACE(mode);
        KeyMover dm(kDisk, mode, false);
        dm.Reserve(true, text);
        dm.m_chunkInfo.setHardwareEncryptionKeyUsed(key);
        EXPECT_EQ(dm.enableHardwareEncryptionIfNeeded(), 0);
        EXPECT_EQ(dm.disableHardwareEncryptionIfNeeded(), 0);
        EXPECT_TRUE(dm.medium->encryptionCalls.empty());
    }
}

// The reservation carries a usable key text but no request, which shows that the request flag
// decides and not the presence of a key.
TEST_F(DriveEncryptionTest, AWriterNotAskedNeverFlushesNorTouchesTheDrive) {
    KeyMover dm(kTape, kWrite, false);
    dm.Reserve(false, text);
    EXPECT_EQ(dm.enableHardwareEncryptionIfNeeded(), 0);
    EXPECT_EQ(dm.disableHardwareEncryptionIfNeeded(), 0);
    EXPECT_TRUE(dm.medium->encryptionCalls.empty());
}

// The drive gets the medium's own key, the one a restore unwraps from the same text.
TEST_F(DriveEncryptionTest, AWriterGivesTheDriveTheMediumsKey) {
    KeyMover dm(kTape, kWrite);
    dm.Reserve(true, text);
    ASSERT_EQ(dm.enableHardwareEncryptionIfNeeded(), 0);
    // Support is asked before the key is handed over, so a drive that cannot encrypt is not given
    // one.
    EXPECT_EQ(dm.Kinds(), (std::vector<Call::Kind>{Call::Support, Call::KeySet}));
    EXPECT_EQ(dm.LastKey(), Bytes(key));
    EXPECT_FALSE(dm.m_bErrorOccured);
    EXPECT_NE(Log().find("CHUNK 0 will be Encrypted using Hardware Encryption."), std::string::npos);

    ASSERT_EQ(dm.disableHardwareEncryptionIfNeeded(), 0);
    EXPECT_EQ(dm.Kinds().back(), Call::KeyCleared);
}

// The cases stop at different points of enabling. The recorded calls show how far each came: a key
// that cannot be prepared ends after Support, and a refusing drive is the one that also sees
// KeySet.
TEST_F(DriveEncryptionTest, AWriterFailsWhenTheDriveCannotEncryptOrTheKeyCannotBeHad) {
    struct Case {
        char const* name;
        int support;
        bool refuseKey;
        char const* password;
        std::string keyText;
        int64_t code;  // 0: no new error code
        // Goes with the code: 0 when the failure leaves no pending reason either.
        int reason;
        // The full sequence expected, so an extra call fails the case as well as a lacking one.
        std::vector<Call::Kind> calls;
        char const* logged;
    };
    Case const cases[] = {
        {"drive without support", 0, false, afkeys::kNetPassword, text, DmErr::kHwEncryptionUnsupported,
         DmEvent::kHwEncryptionUnsupported, {Call::Support},
         "User has selected to use hardware encryption feature but it's not supported by the device being used. "
         "Failing the operation.."},
        {"drive refuses the key", 1, true, afkeys::kNetPassword, text, DmErr::kHwEncryptionEnable,
         DmEvent::kHwEncryptionEnable, {Call::Support, Call::KeySet},
         "Failed to enable hardware encryption on hardware device as per user selection."},
        {"no network password", 1, false, "", text, 0, 0, {Call::Support},
         "After enabling hardware encryption, netpass is empty or failed to scramble encryption key. 0, 0 "},
        {"key of another password", 1, false, "other-pass", text, 0, 0, {Call::Support},
         "After enabling hardware encryption, netpass is empty or failed to scramble encryption key. 10, 0 "},
        {"media manager has no key", 1, false, afkeys::kNetPassword, ZQMMreserveMount::kKeyFailure, 0, 0,
         {Call::Support}, "failed to scramble encryption key. 12, 0 "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The key text was wrapped during SetUp, so changing the password here makes the same text
        // impossible to open.
        ASSERT_FALSE(centraladmin::SetNetworkPassword(c.password).IsError());
        KeyMover dm(kTape, kWrite);
        dm.Reserve(true, c.keyText);
        dm.medium->encryptionSupport = c.support;
        dm.medium->refuseKey = c.refuseKey;
        // The result is the one sign of failure common to these cases. When the key cannot be
        // prepared, the error code and the pending reason stay 0, so a caller must not judge by
        // those two.
        EXPECT_EQ(dm.enableHardwareEncryptionIfNeeded(), -1);
        EXPECT_EQ(dm.Kinds(), c.calls);
        EXPECT_EQ(dm.m_iErrorCode, c.code);
        EXPECT_EQ(dm.m_iPendingReason, c.reason);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
}

// The empty call list shows that the flush comes even before the question of support. That order
// matters because data still buffered from before the switch would otherwise be written with the
// key already on the drive.
TEST_F(DriveEncryptionTest, AFailedFlushFailsBeforeTheDriveIsAsked) {
    KeyMover dm(kTape, kWrite, false);
    dm.Reserve(true, text);
    EXPECT_EQ(dm.enableHardwareEncryptionIfNeeded(), -1);
    EXPECT_TRUE(dm.medium->encryptionCalls.empty());
    EXPECT_NE(Log().find("FlushDataBuffer() failed just before setting Hardware Encryption Key on Tape Drive"),
              std::string::npos);
}

// A reader ignores the encryption request and key text of its reservation. The first mover has
// both and still makes no call, while the second has neither and sets the key found in its chunk
// information.
TEST_F(DriveEncryptionTest, AReaderPutsTheChunksKeyOnTheDriveOnlyWhenItHasOne) {
    KeyMover clear(kTape, kRead);
    clear.Reserve(true, text);
    EXPECT_EQ(clear.enableHardwareEncryptionIfNeeded(), 0);
    EXPECT_EQ(clear.disableHardwareEncryptionIfNeeded(), 0);
    EXPECT_TRUE(clear.medium->encryptionCalls.empty());

    KeyMover encrypted(kTape, kRead);
    encrypted.m_chunkInfo.setHardwareEncryptionKeyUsed(key);
    ASSERT_EQ(encrypted.enableHardwareEncryptionIfNeeded(), 0);
    // A writer records Support and then KeySet; a reader goes straight to KeySet without asking
    // for support.
    EXPECT_EQ(encrypted.Kinds(), std::vector<Call::Kind>{Call::KeySet});
    EXPECT_EQ(encrypted.LastKey(), Bytes(key));
    ASSERT_EQ(encrypted.disableHardwareEncryptionIfNeeded(), 0);
    EXPECT_EQ(encrypted.Kinds().back(), Call::KeyCleared);
}

// The clear cases call disable without enabling first. The decision to clear therefore rests on
// the reservation or the chunk's key, not on a memory of an earlier enable call.
TEST_F(DriveEncryptionTest, ADriveRefusingTheKeyOrItsRemovalFailsTheCall) {
    struct Case {
        char const* name;
        int mode;
        bool enable;
        int64_t code;
        int reason;
        char const* logged;
    };
    Case const cases[] = {
        {"reader's key", kRead, true, DmErr::kHwEncryptionEnable, DmEvent::kHwEncryptionEnable,
         "Failed to set hardware encryption Key on hardware device while restoring from Encrypted chunk."},
        {"reader's clear", kRead, false, DmErr::kHwEncryptionDisable, DmEvent::kHwEncryptionDisable,
         "Failed to disable hardware encryption on hardware device before reading chunk map trailer."},
        {"writer's clear", kWrite, false, DmErr::kHwEncryptionDisable, DmEvent::kHwEncryptionDisable,
         "Failed to disable hardware encryption on hardware device before writing chunk map trailer."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMover dm(kTape, c.mode);
        dm.Reserve(true, text);
        // Needed by the reader cases, since a reader without a chunk key would return 0 and never
        // reach the refusal.
        dm.m_chunkInfo.setHardwareEncryptionKeyUsed(key);
        // Both refusals are switched on at once; the mode and the enable column determine which of
        // them the call meets.
        dm.medium->refuseKey = dm.medium->refuseClear = true;
        EXPECT_EQ(c.enable ? dm.enableHardwareEncryptionIfNeeded() : dm.disableHardwareEncryptionIfNeeded(), -1);
        EXPECT_EQ(dm.m_iErrorCode, c.code);
        EXPECT_EQ(dm.m_iPendingReason, c.reason);
        EXPECT_TRUE(dm.m_bErrorOccured);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
}

// Result and bucket are checked separately because they can disagree: without a network password
// the result is 1, yet no key is delivered. A result of 1 alone does not prove that the bucket
// holds the key.
TEST_F(DriveEncryptionTest, GetKeyUnwrapsAndDecryptsWithTheNetworkPassword) {
    // Differs both from the expected key and from an empty bucket, so a bucket that was cleared or
    // partly written is told apart from one left alone.
    ZqcBucket const kept = afkeys::Key(90);
    struct Case {
        char const* name;
        char const* password;
        std::string keyText;
        int result;
        bool gotKey;     // else the bucket is left as it was
        char const* logged;
    };
    // The broken texts fail in different ways. Dropping 16 digits removes 8 whole bytes, dropping
    // one leaves an odd number of digits, the damaged one keeps its length but has one byte
    // altered, and "0g" replaces the first two digits so that the length still fits.
    Case const cases[] = {
        {"key text", afkeys::kNetPassword, text, 1, true, nullptr},
        {"no text", afkeys::kNetPassword, "", 0, false, nullptr},
        {"no network password", "", text, 1, false, nullptr},
        {"another password", "other-pass", text, 0, false, "Zqc::netDecrypt threw exception... "},
        {"not a wrapped key", afkeys::kNetPassword, "00112233", 0, false, "Zqc::netDecrypt threw exception... "},
        {"cut by one unit", afkeys::kNetPassword, text.substr(0, text.size() - 16), 0, false,
         "Zqc::netDecrypt threw exception... "},
        {"cut by one digit", afkeys::kNetPassword, text.substr(0, text.size() - 1), 0, false,
         "Zqc::netDecrypt threw exception... "},
        {"a byte damaged", afkeys::kNetPassword, Damaged(text, text.size() / 2), 0, false,
         "Zqc::netDecrypt threw exception... "},
        {"not hexadecimal", afkeys::kNetPassword, "0g" + text.substr(2), 0, false,
         "Zqc::netDecrypt threw exception... "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(centraladmin::SetNetworkPassword(c.password).IsError());
        KeyMover dm(kTape, kRead);
        ZqcBucket out = kept;
        EXPECT_EQ(dm.getKey(c.keyText.c_str(), out), c.result);
        EXPECT_EQ(out, c.gotKey ? key : kept);
        // A null entry makes no claim about the log; it does not demand that nothing was written.
        if (c.logged) {
            EXPECT_NE(Log().find(c.logged), std::string::npos);
        }
    }
    // The null pointer is tested apart from the table because the table's std::string cannot hold
    // one. It gives the same result as an empty text.
    KeyMover dm(kTape, kRead);
    ZqcBucket out;
    EXPECT_EQ(dm.getKey(nullptr, out), 0);
}

// A key that cannot be had marks the chunk as encrypted without its key (0), never as a
// clear one (2).
TEST_F(DriveEncryptionTest, KeyStateOfAChunkIdentity) {
    struct Case {
        char const* name;
        char const* password;
        std::string keyText;
        bool encryptedTrailers;
        // State 0 covers two situations that the bucket tells apart: it is empty when the key
        // could not be had, and filled when the key is there but the trailers were written in the
        // clear. State 1 needs both the key and encrypted trailers.
        int32_t state;
        bool gotKey;
    };
    // kKeyNoData and kKeyFailure arrive in the place of a key text. They must lead to 0, whereas a
    // text that is really empty means a chunk without encryption and gives 2.
    Case const cases[] = {
        {"no key text", afkeys::kNetPassword, "", true, 2, false},
        {"media manager has no data", afkeys::kNetPassword, ZQMMreserveMount::kKeyNoData, true, 0, false},
        {"media manager failed", afkeys::kNetPassword, ZQMMreserveMount::kKeyFailure, true, 0, false},
        {"no network password", "", text, true, 0, false},
        {"key text of another password", "other-pass", text, true, 0, false},
        {"trailers in the clear", afkeys::kNetPassword, text, false, 0, true},
        {"key present", afkeys::kNetPassword, text, true, 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(centraladmin::SetNetworkPassword(c.password).IsError());
        KeyMover dm(kTape, kRead);
        // The request flag stays false throughout, so the state follows from the key text and the
        // trailer flag alone.
        dm.Reserve(false, c.keyText, c.encryptedTrailers);
        // Starts with a foreign key so that the expected empty bucket proves the call cleared it.
        // getKey differs here: it leaves the bucket as it was on failure.
        ZqcBucket out = afkeys::Key(90);
        EXPECT_EQ(dm.HardwareKeyState(out), c.state);
        EXPECT_EQ(out, c.gotKey ? key : ZqcBucket());
    }
}

TEST_F(DriveEncryptionTest, InlineAuxCopiesAreListedUpToTheCapacity) {
    KeyMover dm(kTape, kWrite);
    ZQMMReservation r;
    // Each entry is media group, copy and stream, as the checks on list[0] show with 21, 2 and 5.
    r.inlineAuxCopies = {{21, 2, 5}, {22, 3, 6}, {23, 4, 7}};
    dm.m_zqmmReserveMount->SetReservation(r);
    dm.m_chunkInfo.setCopyId(9);

    // There is room for two of the three copies. The third is dropped without an error: the call
    // returns 0 and count says 2.
    InlineAuxCopyInfo list[2];
    int count = -1;
    _JobContext ctx{};
    ASSERT_EQ(dm.GetInLineAuxCopyInfoList(4711, 17, list, 2, count, &ctx), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0].mediaGroupId, 21);
    EXPECT_EQ(list[0].copyId, 2);
    EXPECT_EQ(list[0].streamId, 5);
    EXPECT_EQ(list[1].mediaGroupId, 22);
    EXPECT_EQ(list[1].streamId, 6);
    auto const calls = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMreserveMountGetInlineAuxCopyInformation);
    ASSERT_EQ(calls.size(), 1u);
    // The request consists of the two ids passed in, then media group 12 from the KeyMover
    // constructor and copy 9 from the chunk information.
    EXPECT_EQ(calls[0].detail, "4711 17 12 9");
    EXPECT_NE(Log().find("Inline Auxcopy Info : Media Group [22], Copy [3], Stream Id [6]"), std::string::npos);
    EXPECT_EQ(Log().find("Media Group [23]"), std::string::npos);

    // With more room than copies, count gives the number found, 3, and not the capacity of 4.
    InlineAuxCopyInfo all[4];
    ASSERT_EQ(dm.GetInLineAuxCopyInfoList(4711, 17, all, 4, count, &ctx), 0);
    EXPECT_EQ(count, 3);

    // The array still holds three entries from the call before. A failing call must therefore set
    // count to 0, or a caller would take those old entries for its answer; the -1 shows that count
    // is really written.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountGetInlineAuxCopyInformation, 1,
                               FXErrorUtil::kFamilyMM, 5);
    count = -1;
    EXPECT_EQ(dm.GetInLineAuxCopyInfoList(4711, 17, all, 4, count, &ctx), -1);
    EXPECT_EQ(count, 0);
}
