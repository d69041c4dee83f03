// ZQUnixTapeImpl: slots, the tape object per access type, the lock, exceptions and drive conditions as numbers.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <new>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/VirtualSlot.h"

namespace {

namespace op = zqcontrol::scsi;
using zqtest::Slot;

// Runs ZQUnixTapeImpl against the drives of ZqTapeLab and checks, for its calls, the returned bool
// together with the error number and text they leave behind. A test sets up a drive, gets an
// object from Open or Loaded, provokes a failure through a planned exception, a drive condition or
// a bad argument, and reads the result through Error. The number is sticky: a later success does
// not clear it, so tests call SetErrorCode(0, "") where an old number could pass for a new one.
// Output arguments start with odd values to show which of them a failing call writes.
class UnixTapeImplTest : public TapeLabTest {};

// An override shares the slot of the base method. If a signature drifted apart, the method would
// become a new virtual with a slot of its own, and calls through a base pointer would miss it.
// ResetBus is compared with a fixed index, 47, instead of a base slot, so adding or removing a
// virtual before it shows up here.
TEST(UnixTapeImplSlots, OverridesKeepTheBaseSlotsAndResetBusComesLast) {
    using B = ZQBaseTapeImpl;
    using U = ZQUnixTapeImpl;
    EXPECT_EQ(Slot(&U::QueryPRReg), Slot(&B::QueryPRReg));
    EXPECT_EQ(Slot(&U::ResetDrive), Slot(&B::ResetDrive));
    EXPECT_EQ(Slot(&U::DoWriteFileMark), Slot(&B::DoWriteFileMark));
    EXPECT_EQ(Slot(&U::CleanDrive), Slot(&B::CleanDrive));
    EXPECT_EQ(Slot(&U::GetMediaType), Slot(&B::GetMediaType));
    EXPECT_EQ(Slot(&U::setWriteMode), Slot(&B::setWriteMode));
    EXPECT_EQ(Slot(&U::ResetBus), 45 + 2);
}

TEST_F(UnixTapeImplTest, AccessTypeDecidesTheTapeObject) {
    SetUpDrive();
    // The announcement is null for the access types that build no tape object, and the log check
    // is then skipped.
    struct Case {
        int accessType;
        bool valid;
        char const* announcement;
    } const cases[] = {
        {0, true, "Instantiating the ZqTapePT class ......."},
        {1, true, "Instantiating the ZqTapePT class ......."},
        {3, true, "Instantiating the ZqTapeDual class ......."},
        {2, false, nullptr},
        {4, false, nullptr},
    };
    // Types 2 and 4 leave a null tape object but the error number stays 0: construction alone does
    // not report an unsupported access type, so callers have to ask IsValid. The log is cleared
    // before each Open, because the lines of the previous case would otherwise satisfy the checks.
    for (auto const& c : cases) {
        EvDebug::ClearRecentLines();
        auto impl = Open(c.accessType);
        EXPECT_EQ(impl->IsValid(), c.valid) << c.accessType;
        EXPECT_EQ(impl->GetUxTape() != nullptr, c.valid) << c.accessType;
        EXPECT_EQ(Error(*impl), 0u) << c.accessType;
        if (c.announcement) {
            EXPECT_TRUE(LoggedLineEnding(c.announcement)) << c.accessType;
        }
        // The comparison works both ways: the lock is reported for types 0, 1 and 3, and must not
        // be reported for 2 and 4, where there is no tape object to lock for.
        EXPECT_EQ(LoggedLineEnding("Success to set lock for /dev/nst0"), c.valid) << c.accessType;
        if (c.accessType == 3) {
            EXPECT_NE(dynamic_cast<ZqTapeDual*>(impl->GetUxTape()), nullptr);
        }
    }
}

TEST_F(UnixTapeImplTest, ConstructionFailuresLeaveNoTapeObject) {
    ZqTapeLab::AddDrive(Drive());
    std::string text;
    // Unlike an unsupported access type, a path without a drive does leave a number,
    // kNoMediaObject. A known drive that is switched off, tested next, ends the same way.
    auto unknown = std::make_unique<ZQUnixTapeImpl>("/dev/nst9", 0, 11);
    EXPECT_FALSE(unknown->IsValid());
    EXPECT_EQ(Error(*unknown), static_cast<unsigned long>(MMErr::kNoMediaObject));

    ZqTapeLab::PowerOff(kDrive, true);
    auto off = Open();
    EXPECT_FALSE(off->IsValid());
    EXPECT_EQ(Error(*off), static_cast<unsigned long>(MMErr::kNoMediaObject));

    // The constructor taking an address throws instead of leaving an invalid object. The type is
    // checked here and the message in the try block below; that block alone would pass if nothing
    // were thrown.
    EXPECT_THROW(ZQUnixTapeImpl(3, 11), ZqException);
    try {
        ZQUnixTapeImpl byAddress(3, 11);
    } catch (ZqException const& e) {
        EXPECT_STREQ(e.getMessage(), "You have to pass SCSI address or access path to initialize ZQScsiTape on UNIX.");
        EXPECT_STREQ(e.getPlace(), "ZQUnixTapeImpl::ZQUnixTapeImpl");
    }
}

TEST_F(UnixTapeImplTest, LockThatCannotBeTakenDropsTheTapeObject) {
    SetUpDrive();
    // A plain file now stands where the lock folder is expected, so no lock file can be created
    // below it. The temporary stream is closed at the end of this statement, before Open runs.
    std::ofstream(PathIn("locks")) << "not a folder";
    auto impl = Open();
    EXPECT_FALSE(impl->IsValid());
    EXPECT_EQ(impl->GetUxTape(), nullptr);
    std::string text;
    // The text names the serial number and not the device path, since the lock belongs to the
    // drive.
    EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kNoMediaObject));
    EXPECT_EQ(text, "could not lock drive SN-D0");
}

TEST_F(UnixTapeImplTest, DriveWithoutSerialWorksUnlockedAndSaysSo) {
    // With an empty serial number there is nothing to name the lock after. The object stays
    // usable, in contrast to a lock that has a name but cannot be taken.
    SetUpDrive(Drive(""));
    auto impl = Open();
    EXPECT_TRUE(impl->IsValid());
    EXPECT_TRUE(LoggedLineEnding("Failed to get serial number in ZQBaseTapeImpl::postOpenLock()."));
    bool level1 = false;
    // Both fragments have to be in the same line: the text alone would not show that it was logged
    // at level 1.
    for (auto const& l : EvDebug::RecentLines())
        level1 = level1 || (l.find(" L1 ") != std::string::npos &&
                            l.find("used without the drive lock") != std::string::npos);
    EXPECT_TRUE(level1);
    EXPECT_TRUE(impl->DoRewind(0));
}

TEST_F(UnixTapeImplTest, EveryOperationWithoutTapeObjectTracesAndGives40012) {
    SetUpDrive();
    // Access type 2 gives an object whose tape pointer is null, which is the state all the calls
    // below run in.
    auto impl = Open(2);
    std::vector<unsigned char> buf(16);
    // None of these starting values is what a refused call would write, so the checks after the
    // loop can tell an untouched output from one that was reset.
    unsigned long done = 77;
    int position = 5, media = 6, last = 9;
    unsigned char key = 0, asc = 0, ascq = 0;
    std::vector<std::string> keys;
    std::string s;
    unsigned long type = 0;
    // The name is also the method name expected in the trace line, so it has to match the method
    // exactly.
    struct Case {
        char const* name;
        std::function<bool()> call;
    } const cases[] = {
        {"QueryPRReg", [&] { return impl->QueryPRReg(keys); }},
        {"QueryPRRsrv", [&] { return impl->QueryPRRsrv(s, type); }},
        {"Register_PR", [&] { return impl->Register_PR("K1", false); }},
        {"Reserve_PR", [&] { return impl->Reserve_PR("K1"); }},
        {"Clear_PR", [&] { return impl->Clear_PR("K1", "", 2); }},
        {"ReserveDrive", [&] { return impl->ReserveDrive(); }},
        {"ReleaseDrive", [&] { return impl->ReleaseDrive(); }},
        {"ResetDrive", [&] { return impl->ResetDrive(); }},
        {"ResetBus", [&] { return impl->ResetBus(); }},
        {"DoCheckStatus", [&] { return impl->DoCheckStatus(0); }},
        {"DoRewind", [&] { return impl->DoRewind(0); }},
        {"DoUnload", [&] { return impl->DoUnload(0); }},
        {"DoForwardFileMark", [&] { return impl->DoForwardFileMark(1, 0); }},
        {"DoBackwardFileMark", [&] { return impl->DoBackwardFileMark(1, 0); }},
        {"DoRead", [&] { return impl->DoRead(buf.data(), buf.size(), done, 0); }},
        {"DoWrite", [&] { return impl->DoWrite(buf.data(), buf.size(), done, 0); }},
        {"DoWriteFileMark", [&] { return impl->DoWriteFileMark(1, 0, false); }},
        {"GetDeviceSerialNumber", [&] { return impl->GetDeviceSerialNumber(s); }},
        {"SetCompression", [&] { return impl->SetCompression(true); }},
        {"DoReadTapePosition", [&] { return impl->DoReadTapePosition(position); }},
        {"SetBlockSize", [&] { return impl->SetBlockSize(512); }},
        {"ForwardToEODForWorm", [&] { return impl->ForwardToEODForWorm(2, last); }},
        {"SendSCSICommand", [&] { return impl->SendSCSICommand(1, 1000, buf.data(), 6, nullptr, 0, key, asc, ascq); }},
        {"GetMediaType", [&] { return impl->GetMediaType(media); }},
    };
    for (auto const& c : cases) {
        // All the cases expect the same number and text, so without this reset a method that set
        // no error would pass on the leftovers of the one before it.
        impl->SetErrorCode(0, "");
        EvDebug::ClearRecentLines();
        EXPECT_FALSE(c.call()) << c.name;
        std::string text;
        EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kNoMediaObject)) << c.name;
        EXPECT_EQ(text, "ZqTape object has not been initialized yet.") << c.name;
        EXPECT_TRUE(LoggedLineEnding(std::string("Device [/dev/nst0] - call ZQUnixTapeImpl::") + c.name + "()."))
            << c.name;
    }
    // Refused calls treat their outputs differently. The byte count, position and media type keep
    // the caller's values, while the last file mark becomes 0 and the three sense bytes become
    // 0xFF, which keeps them from reading as a sense of 0/0/0.
    EXPECT_EQ(done, 77u);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(media, 6);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(key, 0xFF);
    EXPECT_EQ(asc, 0xFF);
    EXPECT_EQ(ascq, 0xFF);

    // Loading traces nothing; it fails the same way.
    EvDebug::ClearRecentLines();
    EXPECT_FALSE(impl->DoLoad(0));
    EXPECT_FALSE(LoggedLineEnding("call ZQUnixTapeImpl::DoLoad()."));
    unsigned long lun = 3;
    EXPECT_FALSE(impl->GetLun(lun));
    EXPECT_EQ(lun, 3u);

    // CleanDrive(5) is refused for its argument even though there is no tape object either, so the
    // number is kBadParameter and not 40012. The reset keeps the 40012 of earlier calls out of the
    // comparison.
    impl->SetErrorCode(0, "");
    EXPECT_FALSE(impl->CleanDrive(5));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kBadParameter));
}

// One row per catch clause, and per branch of the clauses that convert sense or status.
TEST_F(UnixTapeImplTest, LibraryExceptionsMapToTheirNumbers) {
    struct Row {
        char const* name;
        ZqTapeRaise raise;
        // A status of -1 lets the sense bytes count; with a status given they are passed over.
        // Sense 4/3A/0 in a HardwareError gives 770 with status -1 but 764 with status 2, and
        // 0/0C/0 in a TapeException gives 843 or 790 in the same way.
        int key, asc, ascq, status;
        // For the specific exception types the type alone decides: rows 6, 7 and 8 carry the same
        // sense 5/24/0 yet give 103, 763 and 710. Only clauses 9, 19 and 20 convert, and their
        // fallback for the unknown sense 5/20/0 differs: 764 for HardwareError, 47999 for the
        // other two. In clause 20 the SCSI statuses 18h and 08h give the numbers of the
        // reservation conflict and busy exceptions, 45002 and 761.
        unsigned long code;
    } const rows[] = {
        {"1 EOT", ZqTapeRaise::EOT, 0xD, 0, 2, -1, 974},
        {"2 EOD", ZqTapeRaise::EOD, 8, 0, 5, -1, 773},
        {"3 WriteProtect", ZqTapeRaise::WriteProtect, 7, 0x27, 0, -1, 766},
        {"4 NoMedia", ZqTapeRaise::NoMedia, 2, 0x3A, 0, -1, 770},
        {"5 NeedCleaning", ZqTapeRaise::NeedCleaning, 0, 0, 0x17, -1, 793},
        {"6 InvalidBufferLength", ZqTapeRaise::InvalidBufferLength, 5, 0x24, 0, -1, 103},
        {"7 InvalidBlockSize", ZqTapeRaise::InvalidBlockSize, 5, 0x24, 0, -1, 763},
        {"8 UnSupportedBlockSize", ZqTapeRaise::UnSupportedBlockSize, 5, 0x24, 0, -1, 710},
        {"9 HardwareError converted", ZqTapeRaise::HardwareError, 4, 0x3A, 0, -1, 770},
        {"9 HardwareError unknown sense", ZqTapeRaise::HardwareError, 5, 0x20, 0, -1, 764},
        {"9 HardwareError no sense", ZqTapeRaise::HardwareError, 4, 0x3A, 0, 2, 764},
        {"10 MediumError", ZqTapeRaise::MediumError, 3, 0x11, 0, -1, 843},
        {"11 ScsiBusy", ZqTapeRaise::ScsiBusy, 0, 0, 0, -1, 761},
        {"12 CleaningMediaDetected", ZqTapeRaise::CleaningMediaDetected, 2, 0x30, 3, -1, 40032},
        {"13 MediaChanged", ZqTapeRaise::MediaChanged, 6, 0x28, 0, -1, 768},
        {"14 FileMarkDetected", ZqTapeRaise::FileMarkDetected, 0, 0, 1, -1, 786},
        {"15 ScsiNoDevice", ZqTapeRaise::ScsiNoDevice, 0, 0, 0, -1, 40012},
        {"16 InvalidHandle", ZqTapeRaise::InvalidHandle, 0, 0, 0, -1, 40012},
        {"17 ReservationConflict", ZqTapeRaise::ReservationConflict, 0, 0, 0, -1, 45002},
        {"18 IncompatibleMedium", ZqTapeRaise::IncompatibleMedium, 3, 0x30, 0, -1, 40067},
        {"19 TapeException converted", ZqTapeRaise::TapeException, 0, 0x0C, 0, -1, 843},
        {"19 TapeException CRC", ZqTapeRaise::TapeException, 3, 0x10, 0, -1, 762},
        {"19 TapeException unknown sense", ZqTapeRaise::TapeException, 5, 0x20, 0, -1, 47999},
        {"19 TapeException no sense", ZqTapeRaise::TapeException, 0, 0x0C, 0, 2, 790},
        {"20 ScsiException sense", ZqTapeRaise::ScsiException, 0, 0x03, 0, -1, 764},
        {"20 ScsiException sense unknown", ZqTapeRaise::ScsiException, 5, 0x20, 0, -1, 47999},
        {"20 ScsiException status 2", ZqTapeRaise::ScsiException, 0, 0, 0, 2, 790},
        {"20 ScsiException status 18h", ZqTapeRaise::ScsiException, 0, 0, 0, 0x18, 45002},
        {"20 ScsiException status 08h", ZqTapeRaise::ScsiException, 0, 0, 0, 0x08, 761},
        {"21 ZqException", ZqTapeRaise::ZqException, 0, 0, 0, -1, 790},
    };
    SetUpDrive();
    auto impl = Loaded();
    for (auto const& r : rows) {
        // The failure is planned for the next rewind only, so the rewind after the loop succeeds
        // without any clean-up.
        ZqTapeLab::FailNth(op::kOpRewind, 1, r.raise, r.key, r.asc, r.ascq, r.status);
        EXPECT_FALSE(impl->DoRewind(0)) << r.name;
        std::string text;
        EXPECT_EQ(Error(*impl, &text), r.code) << r.name;
        // The text comes from the exception whichever clause catches it; only the number depends
        // on the clause.
        EXPECT_EQ(text, "planned failure of ZqTape::rewind") << r.name;
    }
    // A success after a failure leaves the failure in place.
    EXPECT_TRUE(impl->DoRewind(0));
    // 790 is the number of the last row, still there after a successful rewind.
    EXPECT_EQ(Error(*impl), 790u);

    // bad_alloc is not turned into a number: it leaves DoRewind as an exception. The error is
    // reset first because the 790 from above would hide whether one was recorded.
    ZqTapeLab::FailNth(op::kOpRewind, 1, ZqTapeRaise::BadAlloc);
    impl->SetErrorCode(0, "");
    EXPECT_THROW(impl->DoRewind(0), std::bad_alloc);
    EXPECT_EQ(Error(*impl), 0u);
}

// The clauses again, raised by the drive's own conditions.
TEST_F(UnixTapeImplTest, DriveConditionsMapToTheirNumbers) {
    ZqTapeDriveConfig drive = Drive();
    // The drive takes media type 100 only, so the cartridge of type 200 below is refused. The 1
    // MiB block limit is what the 2 MiB block size exceeds.
    drive.mediaTypes = {100};
    drive.maxBlock = 1u << 20;
    ZqTapeCartridgeConfig small = Cartridge();
    small.capacity = 64 * 1024;
    small.earlyWarning = 16 * 1024;
    SetUpDrive(drive, small);
    ZqTapeCartridgeConfig protectedCart = Cartridge("VOLWP");
    protectedCart.writeProtected = true;
    ZqTapeLab::AddCartridge(protectedCart);
    ZqTapeCartridgeConfig foreign = Cartridge("VOLFOREIGN");
    foreign.mediaType = 200;
    ZqTapeLab::AddCartridge(foreign);
    ZqTapeCartridgeConfig cleaning = Cartridge("CLN001");
    cleaning.cleaning = true;
    cleaning.cleaningUses = 5;
    ZqTapeLab::AddCartridge(cleaning);

    auto const data = Bytes(100, 1);
    std::vector<unsigned char> in(1 << 16);
    unsigned long done = 0;
    // Adding a cartridge to the lab does not put it in the drive; this lambda does, after taking
    // out the one before.
    auto swap = [&](char const* barcode) {
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, barcode);
    };
    // The call is an argument of this lambda, so it has finished before the body reads the error.
    // The text only has to be non-empty, as its wording differs from one condition to the next.
    auto expect = [](ZQUnixTapeImpl& impl, bool ok, unsigned long code, char const* name) {
        EXPECT_FALSE(ok) << name;
        std::string text;
        EXPECT_EQ(Error(impl, &text), code) << name;
        EXPECT_FALSE(text.empty()) << name;
    };

    auto impl = Loaded();
    // This has to come before the first write: with no data and no mark on the tape, spacing
    // forward runs straight into end of data.
    expect(*impl, impl->DoForwardFileMark(1, 0), 773, "EOD spacing over a blank tape");
    ASSERT_TRUE(impl->DoWrite(data.data(), data.size(), done, 0));
    ASSERT_TRUE(impl->DoRewind(0));
    // With fixed blocks of 512 the next two reads fail for different reasons. 100 is no multiple
    // of 512, so the length itself is wrong (103); 512 is a valid length, but the block on tape
    // has 100 bytes (763).
    ASSERT_TRUE(impl->SetBlockSize(512));
    expect(*impl, impl->DoRead(in.data(), 100, done, 0), 103, "length not a multiple of the block size");
    expect(*impl, impl->DoRead(in.data(), 512, done, 0), 763, "fixed read of a 100-byte block");
    expect(*impl, impl->SetBlockSize(2u << 20), 710, "block size beyond the limits");
    // Back to variable blocks. The 100-byte writes below would otherwise fail for their length and
    // not for the condition under test.
    ASSERT_TRUE(impl->SetBlockSize(0));
    ZqTapeLab::MediaErrorAt(kDrive, 0);
    // The medium error sits at block 0, so the head has to be there before the read.
    ASSERT_TRUE(impl->DoRewind(0));
    expect(*impl, impl->DoRead(in.data(), in.size(), done, 0), 843, "medium error at block 0");
    ZqTapeLab::MediaErrorAt(kDrive, std::nullopt);

    ZqTapeLab::NeedsCleaning(kDrive, true);
    expect(*impl, impl->DoWrite(data.data(), data.size(), done, 0), 793, "drive needs cleaning");
    // Each condition is lifted before the next case, or it would answer in place of the one under
    // test.
    ZqTapeLab::NeedsCleaning(kDrive, false);

    {
        auto const other = OpenAsOtherHost();
        // ReserveDrive reports success with a non-zero value. The reservation is released inside
        // this block because it would also stop the cases that follow.
        ASSERT_NE(other->ReserveDrive(), 0);
        expect(*impl, impl->DoWrite(data.data(), data.size(), done, 0), 45002, "reserved by another initiator");
        other->ReleaseDrive();
    }

    swap("VOLWP");
    // A SCSI drive can answer the first command after a cartridge change with a unit attention.
    // The status check goes first and its result is ignored, so that the next call meets the
    // cartridge's own condition.
    impl->DoCheckStatus(0);
    // A write-protected cartridge loads normally and fails only when written, whereas the foreign
    // one below already fails to load.
    ASSERT_TRUE(impl->DoLoad(0));
    expect(*impl, impl->DoWrite(data.data(), data.size(), done, 0), 766, "write-protected cartridge");

    swap("VOLFOREIGN");
    impl->DoCheckStatus(0);
    expect(*impl, impl->DoLoad(0), 40067, "media type the drive does not take");

    swap("CLN001");
    impl->DoCheckStatus(0);
    expect(*impl, impl->DoRead(in.data(), in.size(), done, 0), 40032, "cleaning cartridge");

    ZqTapeLab::Eject(kDrive);
    impl->DoCheckStatus(0);
    expect(*impl, impl->DoRewind(0), 770, "no cartridge");

    // Switching the drive off comes last because nothing can be tested on it afterwards.
    ZqTapeLab::PowerOff(kDrive, true);
    expect(*impl, impl->DoRewind(0), 40012, "drive switched off");
}

TEST_F(UnixTapeImplTest, LengthsBeyondThirtyTwoBitsAreRefusedBeforeTheCall) {
    SetUpDrive();
    auto impl = Loaded();
    std::vector<unsigned char> buf(64, 0x5A);
    unsigned long done = 99;
    // 4 GiB + 10 cut to 32 bits is 10, a harmless length that fits the 64-byte buffer. A missing
    // range check would therefore show as a successful call and not as a crash. The cases with
    // 2^31 cover the other limit: one more than the largest int, it would turn negative.
    unsigned long const huge = (4ul << 30) + 10;
    int before = -1, after = -1;
    ASSERT_TRUE(impl->DoReadTapePosition(before));

    struct Case {
        char const* name;
        std::function<bool()> call;
        // Lengths and mark counts give 103, but an oversized block size has its own number, 763.
        unsigned long code;
    } const cases[] = {
        {"write", [&] { return impl->DoWrite(buf.data(), huge, done, 0); }, 103},
        {"write 2^31", [&] { return impl->DoWrite(buf.data(), 1ul << 31, done, 0); }, 103},
        {"read", [&] { return impl->DoRead(buf.data(), huge, done, 0); }, 103},
        {"forward", [&] { return impl->DoForwardFileMark(huge, 0); }, 103},
        {"backward", [&] { return impl->DoBackwardFileMark(1ul << 31, 0); }, 103},
        {"block size", [&] { return impl->SetBlockSize(huge); }, 763},
    };
    for (auto const& c : cases) {
        impl->SetErrorCode(0, "");
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(Error(*impl), c.code) << c.name;
    }
    // Neither the refused reads nor the refused writes touched the count. The read at the end does
    // reach the drive, and there the count becomes 0.
    EXPECT_EQ(done, 99u);
    ASSERT_TRUE(impl->DoReadTapePosition(after));
    EXPECT_EQ(after, before);
    // Nothing reached the tape: a read at the start meets end of data.
    ASSERT_TRUE(impl->DoRewind(0));
    EXPECT_FALSE(impl->DoRead(buf.data(), buf.size(), done, 0));
    EXPECT_EQ(Error(*impl), 773u);
    EXPECT_EQ(done, 0u);
}

TEST_F(UnixTapeImplTest, ShortReadsAndWritesFailWithTheirNumbers) {
    SetUpDrive();
    auto impl = Loaded();
    unsigned long done = 0;
    auto const a = Bytes(1000, 1), b = Bytes(1000, 2);
    // The tape now holds block a at position 0, a file mark at 1, and block b at 2 and 3, with end
    // of data at 4. Positions count marks as well as blocks.
    ASSERT_TRUE(impl->DoWrite(a.data(), a.size(), done, 0));
    ASSERT_TRUE(impl->DoWriteFileMark(1, 0, false));
    ASSERT_TRUE(impl->DoWrite(b.data(), b.size(), done, 0));
    ASSERT_TRUE(impl->DoWrite(b.data(), b.size(), done, 0));
    struct Case {
        char const* name;
        int startRecord;      // records read before the short one
        uint64_t cap;         // bytes one read moves
        unsigned long code;
        char const* text;
        unsigned long got;
        // With 300 bytes per read, the first case gets 300 of block a, then meets the mark and
        // stops behind it at 2. The second gets 300 from each of the two b blocks, 600 in all, and
        // ends at 4. What was left of a block after a short read is skipped, so the buffer does
        // not hold one whole block.
        int endRecord;        // where the head is afterwards
    } const cases[] = {
        // The rest is read into the same buffer, yet the block counts as failed.
        {"short, its rest meets a mark", 0, 300, 786, "End of tape file encountered", 300, 2},
        {"short, its rest is the next block", 2, 300, 764, "IO Device Error", 600, 4},
        {"nothing read at end of data", 4, 300, 773, "End of data encountered", 0, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(impl->DoRewind(0));
        std::vector<unsigned char> in(1000);
        // Results are ignored because the read that meets the file mark fails, yet it moves the
        // head past the mark. Two reads therefore lead to position 2, and four to end of data.
        for (int i = 0; i < c.startRecord; ++i) impl->DoRead(in.data(), in.size(), done, 0);
        // The cap is set after positioning and removed right after the read under test, so it
        // shapes no other transfer.
        zqcontrol::Faults::ShortIo(op::kOpRead, c.cap);
        done = 99;
        EXPECT_FALSE(impl->DoRead(in.data(), in.size(), done, 0));
        zqcontrol::Faults::Clear();
        std::string text;
        EXPECT_EQ(Error(*impl, &text), c.code);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(done, c.got);
        int position = -1;
        ASSERT_TRUE(impl->DoReadTapePosition(position));
        EXPECT_EQ(position, c.endRecord);
    }

    // A write that puts less than the block on tape.
    ASSERT_TRUE(impl->DoRewind(0));
    // Spacing over the mark puts the head at position 2, so the short write starts over the first
    // b block.
    ASSERT_TRUE(impl->DoForwardFileMark(1, 0));
    zqcontrol::Faults::ShortIo(op::kOpWrite, 400);
    done = 0;
    EXPECT_FALSE(impl->DoWrite(b.data(), b.size(), done, 0));
    zqcontrol::Faults::Clear();
    std::string text;
    // A write that moves 400 of 1000 bytes counts as the logical end of tape, and the caller still
    // learns how much was written.
    EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kLogicalEndOfTape));
    EXPECT_EQ(text, "Logical EOT encountered");
    EXPECT_EQ(done, 400u);
}

TEST_F(UnixTapeImplTest, AWormWalkFromANegativeFileMarkIsRefusedWithoutMoving) {
    SetUpDrive();
    auto impl = Loaded();
    unsigned long done = 0;
    auto const a = Bytes(100, 1);
    ASSERT_TRUE(impl->DoWrite(a.data(), a.size(), done, 0));
    ASSERT_TRUE(impl->DoWriteFileMark(2, 0, false));
    // The two ends of the negative range. INT_MIN matters on its own because its negation does not
    // fit an int.
    for (int start : {-1, INT_MIN}) {
        SCOPED_TRACE(start);
        int last = 7;
        impl->SetErrorCode(0, "");
        EXPECT_FALSE(impl->ForwardToEODForWorm(start, last));
        EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kBadParameter));
        // The output is set to 0 even though the call is refused, so a caller must not take it for
        // a result without checking the return value.
        EXPECT_EQ(last, 0);
        int position = -1;
        ASSERT_TRUE(impl->DoReadTapePosition(position));
        // One block and two marks put the head at 3, and a refused walk must leave it there.
        EXPECT_EQ(position, 3) << "not moved";
    }
    int last = -1;
    ASSERT_TRUE(impl->DoRewind(0));
    // 0 is the smallest start that is accepted. From the beginning of the tape the walk passes
    // both marks and reports 2.
    EXPECT_TRUE(impl->ForwardToEODForWorm(0, last));
    EXPECT_EQ(last, 2);
}

}  // namespace
