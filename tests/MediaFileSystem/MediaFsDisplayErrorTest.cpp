// cargohostFSError DisplayError: exact text, pending cause, event code, message type and
// arguments.
#include "platform/server/MMS2BaseError.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"

namespace {

// Joins kind and text, as in "11:Lib1", so that one vector comparison checks both and a failure
// prints readable values.
std::vector<std::string> Texts(std::vector<EvArgument> const& args) {
    std::vector<std::string> out;
    for (auto const& a : args) out.push_back(std::to_string(a.kind) + ":" + a.AsText());
    return out;
}

}  // namespace

class DisplayErrorTest : public MediaFsTest {
protected:
    void SetUp() override {
        // The base fixture has to be set up first. The rest links the volume to medium 55 and its
        // barcode, and the drive to its library and drive names, from which the tape location text
        // is made.
        MediaFsTest::SetUp();
        ZQMMVolumeState v;
        v.mediaId = 55;
        ZQMMStandin::SetVolume(kVol, v);
        ZQMMStandin::SetMedium(55, {"BC0001", {}, {}});
        ZQMMStandin::SetDrive(kDrive, {"Lib1", "Drv1"});
    }
};

TEST_F(DisplayErrorTest, TableOverCodeAndMediumKind) {
    // This must equal the mount path of the object that Ready returns, as it is expected in the
    // texts and in the arguments.
    std::string const p = "/mnt/vol7";
    // Kind 0 puts the tape location in front of the message and kind 1 the disk location. Kind 2
    // has a text of its own and does not use the message passed in.
    std::string const tape = "Error occurred in Library [Lib1], Drive Name [Drv1], Barcode [BC0001], Path [" + p + "]. ";
    std::string const disk = "Error occurred in Magnetic Media, Path [" + p + "]. ";
    // The arguments come in a fixed order: first the location (four for tape, one for disk or
    // cloud), then the event code as kind 6, then whatever the message itself needs. Rows with
    // cause 0 still expect the error text, but no event: code 766 raises one for tape and none for
    // disk. For 4242 the text set beforehand is kept behind the prefix, and its event code comes
    // from MMS2BaseError.
    struct Case {
        unsigned long code;
        int kind;
        std::string text;         // full error text after the call
        int cause;                // 0: no event
        int type;
        unsigned eventCode;
        std::vector<std::string> args;
    } const cases[] = {
        {993, 1, disk + "Failed to write to media. Check whether the path " + p + " is accessible", 0x28000041, 100,
         0x28000044, {"11:" + p, "6:" + std::to_string(0x28000044), "11:" + p}},
        {996, 0, tape + "Failed to write to media. Check whether the path " + p + " is accessible. Permission denied Error",
         0x28000040, 100, 0x2800007B,
         {"11:Lib1", "11:Drv1", "11:BC0001", "11:" + p, "6:" + std::to_string(0x2800007B), "11:" + p}},
        {767, 1, disk + "Failed to write to media. The mount path " + p +
                     " is full Add a new mount path to a different disk so that the job can resume ",
         0x28000041, 500, 0x2800004D, {"11:" + p, "6:" + std::to_string(0x2800004D), "11:" + p}},
        {766, 0, tape + "Failed to write to media. The media is write protected Please change the write protect "
                        "settings on the tape and retry the job",
         0x28000040, 100, 0x28000056, {"11:Lib1", "11:Drv1", "11:BC0001", "11:" + p, "6:" + std::to_string(0x28000056)}},
        {766, 1, disk + "Failed to write to media. The media is write protected Please change the write protect "
                        "settings on the tape and retry the job",
         0, 0, 0, {}},
        {790, 0, tape + "Failed to write to media. Unable to communicate with the device Lib1 Please check whether the "
                        "correct version of drivers have been installed for this devicePlease check whether the "
                        "device have been configured properly",
         0x28000040, 100, 0x28000042,
         {"11:Lib1", "11:Drv1", "11:BC0001", "11:" + p, "6:" + std::to_string(0x28000042), "11:Lib1"}},
        {982, 0, tape + "Failed to write to media. Unable to communicate with the device Lib1 Please check whether the "
                        "correct version of drivers have been installed for this device ",
         0x28000040, 100, 0x28000054,
         {"11:Lib1", "11:Drv1", "11:BC0001", "11:" + p, "6:" + std::to_string(0x28000054), "11:Drv1"}},
        {975, 0, tape + "Failed to write to media. Backup file already exists on the path " + p +
                     "  This could be due to an error in previous deconfiguration of mount path " + p,
         0x28000040, 300, 0x28000046,
         {"11:Lib1", "11:Drv1", "11:BC0001", "11:" + p, "6:" + std::to_string(0x28000046), "11:" + p, "11:" + p}},
        {762, 1, disk + "Failed to write to media. The drive reported a CRC error This could be due to a bad block on "
                        "the disk. Please run disk utilities to correct this problem.",
         0, 0, 0, {}},
        {1207, 1, disk + "Failed to write to media. The specified Network path is not accessible", 0x28000041, 300,
         0x28000077, {"11:" + p, "6:" + std::to_string(0x28000077), "11:mh01"}},
        {751, 1, disk + "Failed to write to media. User impersonation failed.", 0x28000041, 300,
         static_cast<unsigned>(MMS2BaseError::getEvEventErrorCodeID(751)),
         {"11:" + p, "6:" + std::to_string(MMS2BaseError::getEvEventErrorCodeID(751))}},
        {1000, 2, "Error occurred in Cloud Storage Library Path [" + p + "], Error Code [1000].", 0x2800006D, 100,
         static_cast<unsigned>(MMS2BaseError::getEvEventErrorCodeID(1000)),
         {"11:" + p, "6:" + std::to_string(MMS2BaseError::getEvEventErrorCodeID(1000))}},
        {4242, 1, disk + "Failed to write to media. previous text", 0x28000041, 300,
         static_cast<unsigned>(MMS2BaseError::getEvEventErrorCodeID(4242)),
         {"11:" + p, "6:" + std::to_string(MMS2BaseError::getEvEventErrorCodeID(4242))}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " kind " << c.kind);
        // Calls are recorded across objects, so without clearing them a row would also count the
        // events of the rows before it.
        ZQJobClient::ClearCalls();
        auto fs = Ready();
        // Shows for each row whether the old text is replaced or, as for 4242, carried over.
        fs->SetErrorText("previous text");
        fs->DisplayError(c.code, c.kind, "Failed to write to media");
        EXPECT_EQ(fs->ErrorText(), c.text);
        auto calls = ZQJobClient::Calls();
        std::vector<ZQJobClientCall> events;
        // Other job client calls may be recorded too; only the event calls are compared.
        for (auto const& k : calls) {
            if (k.op == "setPendingCauseAndEvent") events.push_back(k);
        }
        if (c.cause == 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Must be fatal, because events[0] is read next. A failure here also ends the test, so
        // later rows are not run.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].cause, c.cause);
        // The severity is 6 in every row that raises an event, so it is not part of the table.
        EXPECT_EQ(events[0].severity, 6);
        EXPECT_EQ(events[0].messageType, c.type);
        EXPECT_EQ(events[0].eventCode, c.eventCode);
        EXPECT_EQ(Texts(events[0].args), c.args);
    }
}

TEST_F(DisplayErrorTest, NothingHappensForTheDrReaderOrCodeZero) {
    auto fs = Ready();
    fs->SetErrorText("kept");
    // Code 0 is tried before the operation type changes, so each of the two conditions is shown to
    // be enough by itself. Code 993 on a disk would otherwise change the text and raise an event,
    // as the table shows.
    fs->DisplayError(0, 1, "x");
    fs->SetMediaOpType(DM_USER_APPLN_DR_READER);
    fs->DisplayError(993, 1, "x");
    EXPECT_EQ(fs->ErrorText(), "kept");
    EXPECT_TRUE(ZQJobClient::Calls().empty());
}

TEST_F(DisplayErrorTest, TapeWithoutBarcodeHasNoLocationAndNoEvent) {
    // Replaces the medium from SetUp; an empty barcode is enough to lose the whole location.
    ZQMMStandin::SetMedium(55, {"", {}, {}});
    auto fs = Ready();
    fs->DisplayError(766, 0, "Failed to write to media");
    // rfind with position 0 tests for a prefix: the text starts with the message, with no "Error
    // occurred in Library" before it. In the table the same code and kind, with a barcode, give
    // both the location and an event.
    EXPECT_EQ(fs->ErrorText().rfind("Failed to write to media. The media is write protected", 0), 0u);
    for (auto const& k : ZQJobClient::Calls()) EXPECT_NE(k.op, "setPendingCauseAndEvent");
}

TEST_F(DisplayErrorTest, CleaningIsMarkedOnTheDrive) {
    auto fs = Ready();
    // The effect is checked on the drive's state, not in the text or the events.
    fs->DisplayError(793, 0, "x");
    EXPECT_TRUE(ZQMMStandin::Drive(kDrive).needsCleaning);
}

TEST_F(DisplayErrorTest, NoCentralServerMeansNoJobClient) {
    auto fs = Ready();
    // Removed only after Ready, so the object is built with the value still present and the
    // failure falls inside DisplayError.
    DeleteReg("sArdhiverHostName");
    fs->SetErrorText("kept");
    fs->DisplayError(993, 1, "x");
    // The two accessors read different strings: the error text stays as it was, while the failure
    // is reported through GetErrorString.
    EXPECT_EQ(fs->ErrorText(), "kept");
    EXPECT_STREQ(fs->GetErrorString(), "Failed to instantiate the Job Client object ");
}

TEST_F(DisplayErrorTest, ErrorStringAccessors) {
    auto fs = Ready();
    fs->SetErrorText("0123456789abcdef");
    char buf[8];
    // The copy is cut to the buffer: eight bytes hold seven characters and the terminator.
    fs->GetDataBaseErrorString(buf, sizeof buf);
    EXPECT_STREQ(buf, "0123456");
    // 2 is ENOENT, and the text is the one the platform gives for that errno value.
    EXPECT_STREQ(fs->GetWindowsErrorString(2), "No such file or directory");
    fs->SetErrorString(std::string(2000, 'm').c_str());
    // A text of 2000 characters is shortened to 1023, not refused.
    EXPECT_EQ(std::strlen(fs->GetErrorString()), 1023u);
}
