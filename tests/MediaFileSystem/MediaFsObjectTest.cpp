// cargohostFS, the media file-system object: its virtual table, identity record and
// initialisation.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"
#include "tests/support/VirtualSlot.h"

namespace {

using zqtest::Slot;

}  // namespace

// A virtual method inserted, removed or moved shifts the slot of those declared after it, so one
// change in the middle makes a whole run of lines fail. A new method passes this table only if it
// comes after slot 51.
TEST(MediaFsVirtualTable, SlotsKeepTheirFixedOrder) {
    using M = media_fsTapeCat;
    struct Expect {
        long got;
        long slot;
        char const* name;
    } const table[] = {
        {Slot(&M::ConvertAndSetLastMMError), 2, "ConvertAndSetLastMMError"},
        {Slot(&M::CheckQuitFlag), 3, "CheckQuitFlag"},
        // slots 4 and 5: the two destructors
        {Slot(&M::WriteIntercept), 6, "WriteIntercept"},
        {Slot(&M::WriteInterceptPadding), 7, "WriteInterceptPadding"},
        {Slot(&M::shouldFlushBuffer), 8, "shouldFlushBuffer"},
        {Slot(&M::closeDeviceHandle), 9, "closeDeviceHandle"},
        {Slot(&M::setMaxChunkSize), 10, "setMaxChunkSize"},
        {Slot(&M::WriteMediaHeader), 11, "WriteMediaHeader"},
        {Slot(&M::WriteMediaTrailer), 12, "WriteMediaTrailer"},
        {Slot(&M::isNAS), 13, "isNAS"},
        {Slot(&M::isInitialized), 14, "isInitialized"},
        {Slot(&M::getBlockSize), 15, "getBlockSize"},
        {Slot(&M::WriteRetrySupported), 16, "WriteRetrySupported"},
        {Slot(&M::WriteFileMark), 17, "WriteFileMark"},
        {Slot(&M::InitRecycled), 18, "InitRecycled"},
        {Slot(&M::InitSpecific), 19, "InitSpecific"},
        {Slot(&M::CreateSpecific), 20, "CreateSpecific"},
        {Slot(&M::OpenSpecific), 21, "OpenSpecific"},
        {Slot(&M::CloseSpecific), 22, "CloseSpecific"},
        {Slot(&M::WriteToMedia), 23, "WriteToMedia"},
        {Slot(&M::ReadFromMedia), 24, "ReadFromMedia"},
        {Slot(&M::GetMarkType), 25, "GetMarkType"},
        {Slot(&M::UpdateNumPhysicalBytes), 26, "UpdateNumPhysicalBytes"},
        {Slot(&M::getFreeSpaceFromMedia), 27, "getFreeSpaceFromMedia"},
        {Slot(&M::GetRemainingSpace), 28, "GetRemainingSpace"},
        {Slot(&M::ReInitializeMedia), 29, "ReInitializeMedia"},
        {Slot(&M::InitCatalogOperationOnMedia), 30, "InitCatalogOperationOnMedia"},
        {Slot(&M::RepositionMediaForWrite), 31, "RepositionMediaForWrite"},
        {Slot(&M::SetSeekOffset), 32, "SetSeekOffset"},
        {Slot(&M::WriteToDataFile), 33, "WriteToDataFile"},
        {Slot(&M::WriteToMetaData), 34, "WriteToMetaData"},
        {Slot(&M::StartDataFile), 35, "StartDataFile"},
        {Slot(&M::EndDataFile), 36, "EndDataFile"},
        {Slot(&M::getSingleInstanceID), 37, "getSingleInstanceID"},
        {Slot(&M::OpenDataFile), 38, "OpenDataFile"},
        {Slot(&M::ReadFromDataFile), 39, "ReadFromDataFile"},
        {Slot(&M::ReadFromMetaData), 40, "ReadFromMetaData"},
        {Slot(&M::GetMetaDataSeekOffset), 41, "GetMetaDataSeekOffset"},
        {Slot(&M::GetTesmarVersionFromChunkMapTrailer), 42, "GetTesmarVersionFromChunkMapTrailer"},
        {Slot(&M::resetDataFileNumber), 43, "resetDataFileNumber"},
        {Slot(&M::validateChunkSize), 44, "validateChunkSize"},
        {Slot(&M::isHardWareEncryptionSupported), 45, "isHardWareEncryptionSupported"},
        {Slot(&M::enableHardwareEncryption), 46, "enableHardwareEncryption"},
        {Slot(&M::disableHardwareEncryption), 47, "disableHardwareEncryption"},
        {Slot(&M::CheckAndRecallVolumeFromTape), 48, "CheckAndRecallVolumeFromTape"},
        {Slot(&M::ReleaseSiloVolResourceLock), 49, "ReleaseSiloVolResourceLock"},
        {Slot(&M::LocateChunk), 50, "LocateChunk"},
        {Slot(&M::SetQuitFlag), 51, "SetQuitFlag"},
    };
    // EXPECT lets the loop go on after a mismatch, so the output names all moved methods and the
    // first of them points to the place of the change.
    for (auto const& e : table) EXPECT_EQ(e.got, e.slot) << e.name;
}

// The record's size and the places of its members are fixed: a member added in front of a checked
// one, or a wider type, moves the offsets behind it even where the total stays 256.
TEST(MediaFsIdentity, IsTwoHundredFiftySixBytesWithFixedOffsets) {
    MediaFSArchiveFileId_t id;
    EXPECT_EQ(sizeof id, 256u);
    // Distance in bytes from the start of the record, measured on a live object, so it needs no
    // assumption about the kind of class.
    auto off = [&](void const* p) { return static_cast<char const*>(p) - reinterpret_cast<char const*>(&id); };
    EXPECT_EQ(off(&id.m_nKind), 12);
    EXPECT_EQ(off(&id.m_nAppId), 16);
    EXPECT_EQ(off(&id.m_nFileNumber), 24);
    EXPECT_EQ(off(&id.m_nChunkId), 32);
    EXPECT_EQ(off(&id.m_nChunkHeaderVersion), 40);
    EXPECT_EQ(off(&id.m_nChunkSeqNumber), 48);
    EXPECT_EQ(off(&id.m_nPhysicalSize), 64);
    EXPECT_EQ(off(&id.m_pOMLParams), 88);
    EXPECT_EQ(off(&id.m_bReuse), 96);
    EXPECT_EQ(off(&id.m_HardwareKey), 104);
    // Defaults the constructor gives.
    EXPECT_EQ(id.m_nHardwareKeyState, 2);
    EXPECT_FALSE(id.m_bReuse);
    EXPECT_FALSE(id.m_bReadHint);
    EXPECT_FALSE(id.m_bHotTier);
    EXPECT_EQ(id.m_HardwareKey.getSize(), 0u);
}

// The scripted answers are used up in order: -1 makes Init ask once more, and 256 is then taken.
// The reservation itself still says 64, so a result of 256 KB can only come from the second
// answer.
TEST_F(MediaFsTest, InitAsksTheBlockSizeAgainAfterMinusOne) {
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "-1");
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "256");
    ScriptedMedium fs(&ctx);
    ASSERT_EQ(fs.Init(Params(), false), 0) << fs.ErrorText();
    // The media manager answers in KB while the medium keeps bytes, so 256 becomes 262144. With no
    // buffer sizes set, both buffers are one block long.
    EXPECT_EQ(fs.GetVolBlockSize(), 256 * 1024);
    EXPECT_EQ(fs.WriteBufferSize(), 256 * 1024);
    EXPECT_EQ(fs.ReadBufferSize(), 256 * 1024);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB), 2u);
    EXPECT_TRUE(fs.isInitialized());
    // The count of files comes from the reservation, whereas the current file number is -1 after
    // Init because no object has been created or opened yet.
    EXPECT_EQ(fs.GetNumFiles(), 3);
    EXPECT_EQ(fs.GetFileNumber(), -1);
    EXPECT_STREQ(fs.GetPath(), "/mnt/vol7");
    // The medium cannot tell its free space: the reservation's answer counts.
    EXPECT_EQ(fs.FreeKB(), 5000);
}

// Each case breaks one thing that Init depends on and expects a nonzero result together with the
// number and text of just that step. The path of 1024 characters is the shortest that fails, as
// 1023 and the terminator still fit.
TEST_F(MediaFsTest, InitFailuresSetTheirErrors) {
    struct Case {
        char const* name;
        // Gets both the fixture and the parameter block, since some faults lie in the settings or
        // scripts and others in the parameters.
        std::function<void(MediaFsTest&, MediaFsInitParams&)> arrange;
        long long error;
        char const* text;
    } const cases[] = {
        {"block size 0",
         [](MediaFsTest&, MediaFsInitParams&) { zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "0"); },
         30043, "Failed to determine the block size that will be used to write or read from the media"},
        {"block size -1 twice",
         [](MediaFsTest&, MediaFsInitParams&) {
             // A single -1 would be asked again and answered by the reservation with 64, so it
             // takes two in a row to make Init fail. A 0, as in the case before, fails at the
             // first answer.
             zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "-1");
             zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "-1");
         },
         30043, "Failed to determine the block size that will be used to write or read from the media"},
        {"logon fails",
         [](MediaFsTest&, MediaFsInitParams&) {
             // Makes the first logon after this point fail, which is the one Init does.
             zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCLoggedOnUserLogon, 1, FXErrorUtil::kFamilyErrNo, 1);
         },
         751, "Impersonate user has failed."},
        {"no central server", [](MediaFsTest&, MediaFsInitParams&) { DeleteReg("sArdhiverHostName"); }, 30048,
         "Failed to get the host name of the central management server"},
        {"path too long",
         [](MediaFsTest&, MediaFsInitParams& p) { p.m_sAccessPath = std::string(1024, 'p'); }, 30044,
         "The access path of the media is too long"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A case can leave answers or faults unused, and one of them deletes the server name. All
        // three are put back here, so the order of the cases does not matter.
        zqcontrol::Script::Clear();
        zqcontrol::Faults::Clear();
        SetReg("sArdhiverHostName", "cs01");
        auto p = Params();
        // Runs after the block is made and before Init, the only point where a change to p still
        // counts.
        c.arrange(*this, p);
        // A new object for each case, so an error kept from the case before cannot pass for the
        // expected one.
        ScriptedMedium fs(&ctx);
        EXPECT_NE(fs.Init(p, false), 0);
        EXPECT_EQ(fs.MediaFSGetLastError(), c.error);
        EXPECT_EQ(fs.ErrorText(), c.text);
    }
}

// The second call brings another volume, another path and another block size, so that even a
// partial takeover before the refusal would show in one of the getters.
TEST_F(MediaFsTest, SecondInitIsRefusedAndLeavesTheObjectWorking) {
    auto fs = Ready(64);
    fs->SetPath("/mnt/vol7");
    auto other = Params();
    other.m_nVolId = 99;
    other.m_sAccessPath = "/elsewhere";
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "512");
    // The false matters: with true as second argument, an initialised medium does accept a new
    // Init.
    EXPECT_EQ(fs->Init(other, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30042);
    EXPECT_EQ(fs->ErrorText(), "Trying to re-initialize an already initialized media");
    EXPECT_EQ(fs->GetVolId(), kVol);
    EXPECT_STREQ(fs->GetPath(), "/mnt/vol7");
    EXPECT_EQ(fs->GetVolBlockSize(), 64 * 1024);
    EXPECT_TRUE(fs->isInitialized());

    // Still writes as before.
    auto id = Chunk();
    // Exactly one block of 64 KB is written, which would go wrong if the refused call had changed
    // the block size or released a buffer.
    ASSERT_EQ(fs->Create(&id, 0), 0);
    std::vector<char> block(64 * 1024, 'b');
    bool eom = false;
    EXPECT_EQ(fs->Write2(block.data(), block.size(), eom), static_cast<long>(block.size()));
    EXPECT_EQ(fs->Close(), 0);
}

// The path has room for 1024 bytes with its terminator, so 1023 characters are the longest that
// fit. A longer one is refused whole instead of being cut, and the old path stays, as the leading
// 'a' shows.
TEST_F(MediaFsTest, SetPathRefusesWhatDoesNotFit) {
    ScriptedMedium fs(&ctx);
    EXPECT_TRUE(fs.SetPath(std::string(1023, 'a').c_str()));
    EXPECT_EQ(std::strlen(fs.GetPath()), 1023u);
    EXPECT_FALSE(fs.SetPath(std::string(1024, 'b').c_str()));
    EXPECT_EQ(fs.GetPath()[0], 'a');
}

// A size that is not set gives one block. A set size is rounded up to whole blocks: 100 KB with
// blocks of 64 KB needs two, hence 128 KB. The two settings are independent, so each case leaves
// the other buffer at one block.
TEST_F(MediaFsTest, ReadAndWriteBufferSizesFollowTheSettings) {
    struct Case {
        long readKB, writeKB;  // 0: not set
        int blockKB;
        long long readBytes, writeBytes;
    } const cases[] = {
        {0, 0, 64, 64 * 1024, 64 * 1024},
        {1024, 0, 64, 1024 * 1024, 64 * 1024},
        {16, 0, 64, 64 * 1024, 64 * 1024},         // below one block: one block
        {100, 0, 64, 128 * 1024, 64 * 1024},       // rounded to whole blocks
        {0, 100, 64, 64 * 1024, 128 * 1024},
        {0, 256, 64, 64 * 1024, 256 * 1024},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.readKB << "/" << c.writeKB << "/" << c.blockKB);
        // The settings live on in the platform home from one case to the next, so a size of 0 has
        // to delete the value that an earlier case wrote.
        if (c.readKB) SetRegNumber("dwReadBufferKB", static_cast<unsigned long>(c.readKB)); else DeleteReg("dwReadBufferKB");
        if (c.writeKB) SetRegNumber("dwWriteBufferKB", static_cast<unsigned long>(c.writeKB)); else DeleteReg("dwWriteBufferKB");
        // Comes after the settings, because the buffer sizes are worked out during Init.
        auto fs = Ready(c.blockKB);
        EXPECT_EQ(fs->ReadBufferSize(), c.readBytes);
        EXPECT_EQ(fs->WriteBufferSize(), c.writeBytes);
    }
}

// Both buffers were made for blocks of 64 KB. Had Init only raised the block size, the next fill
// of 256 KB would run past their end.
TEST_F(MediaFsTest, ReinitWithALargerBlockGrowsBothBuffers) {
    auto fs = Ready(64);
    // Overrides the 64 that Ready left in the reservation, for the next question only.
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "256");
    ASSERT_EQ(fs->Init(Params(2), true), 0) << fs->ErrorText();
    EXPECT_EQ(fs->GetVolBlockSize(), 256 * 1024);
    EXPECT_EQ(fs->ReadBufferSize(), 256 * 1024);
    EXPECT_EQ(fs->WriteBufferSize(), 256 * 1024);

    // A whole large buffer can now be refilled and written without overrunning (ASan).
    fs->readSource.assign(600 * 1024, 'r');
    auto id = Chunk();
    // Has to agree with the length of readSource, as Chunk leaves it at 0.
    id.m_nPhysicalSize = 600 * 1024;
    ASSERT_EQ(fs->Open(&id, false), 0);
    std::vector<char> out(600 * 1024);
    EXPECT_EQ(fs->Read(out.data(), out.size()), static_cast<long>(out.size()));
    EXPECT_EQ(fs->Close(), 0);

    ASSERT_EQ(fs->Create(&id, 0), 0);
    // One block exactly, so Close has nothing to fill up and the stored object must equal the data
    // byte for byte.
    std::vector<char> block(256 * 1024, 'w');
    bool eom = false;
    EXPECT_EQ(fs->Write(block.data(), block.size()), static_cast<long>(block.size()));
    EXPECT_EQ(fs->Close(), 0);
    ASSERT_EQ(fs->objects.size(), 1u);
    EXPECT_EQ(fs->objects[0], block);
    (void)eom;
}

// Init succeeds with neither a reservation nor a server name, which would fail it for other
// applications. The block size is then a fixed 32 KB and the media manager is not asked.
TEST_F(MediaFsTest, DrReaderInitialisesWithoutTheMediaManager) {
    ScriptedMedium fs(&ctx);
    auto p = Params(2);
    p.m_nUserApplicationType = DM_USER_APPLN_DR_READER;
    p.m_pReserveMount = nullptr;
    DeleteReg("sArdhiverHostName");
    ASSERT_EQ(fs.Init(p, false), 0);
    EXPECT_EQ(fs.GetVolBlockSize(), 32768);
    EXPECT_EQ(fs.ReadBufferSize(), 32768);
    EXPECT_EQ(fs.WriteBufferSize(), 32768);
    // Success of Init does not mean initialised here: isInitialized stays false and getBlockSize
    // answers -1, while GetVolBlockSize gives the size in use. Code that handles this reader must
    // not take isInitialized as the result of Init.
    EXPECT_FALSE(fs.isInitialized());
    EXPECT_EQ(fs.getBlockSize(), -1);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB), 0u);

    // The write buffer grows with the block: Write and Close move whole blocks only.
    EXPECT_EQ(fs.SetDrReaderVolumeBlockSize(128), 0);
    EXPECT_EQ(fs.GetVolBlockSize(), 128 * 1024);
    EXPECT_EQ(fs.ReadBufferSize(), 128 * 1024);
    ASSERT_EQ(fs.WriteBufferSize(), 128 * 1024);

    // Close of a write has no volume record to update, but the staged bytes still go out.
    auto id = Chunk();
    ASSERT_EQ(fs.Create(&id, 0), 0);
    // One whole block and 100 bytes, so the last 100 are still in the write buffer when Close is
    // called.
    std::vector<char> const data(128 * 1024 + 100, 'd');
    EXPECT_EQ(fs.Write(data.data(), data.size()), static_cast<long>(data.size()));
    // The result is -1 even though the data is complete on the medium. The error tells of the
    // missing volume record, so it must not be read as lost data.
    EXPECT_EQ(fs.Close(), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), 30046);
    ASSERT_EQ(fs.objects.size(), 1u);
    // Two blocks: the 100 bytes left over are filled up to a whole block with 130972 characters
    // '0', not with zero bytes.
    std::vector<char> expected(2 * 128 * 1024, '0');
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(fs.objects[0], expected);
}

// A medium initialised through the media manager takes its block size from there. The call is
// refused and must leave the size in use as it was.
TEST_F(MediaFsTest, SetDrReaderBlockSizeIsOnlyForTheDrReader) {
    auto fs = Ready();
    EXPECT_EQ(fs->SetDrReaderVolumeBlockSize(128), -1);
    EXPECT_EQ(fs->GetVolBlockSize(), 64 * 1024);
}

// Kind 1 fills the mark for writing and kind 2 the one for reading, and the other stays -1, which
// stands for no mark. An unknown kind such as 3, a mark of -1 or the setting that turns caching
// off leaves both at -1.
TEST_F(MediaFsTest, CachedFileMarksFollowTheKindTheMediaManagerGives) {
    struct Case {
        int64_t mark;
        int kind;
        bool cachingDisabled;
        long long write, read;
    } const cases[] = {
        {12, 1, false, 12, -1}, {12, 2, false, -1, 12}, {12, 3, false, -1, -1},
        {-1, 1, false, -1, -1}, {12, 2, true, -1, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mark << "/" << c.kind << "/" << c.cachingDisabled);
        // Written in each case, also as 0, because the value outlasts the case. It has to be there
        // before Ready, as Init does the choosing.
        SetRegNumber("DisableFileMarkCaching", c.cachingDisabled ? 1 : 0);
        auto r = reservation.Reservation();
        r.cachedFileMark = c.mark;
        r.cachedFileMarkKind = c.kind;
        reservation.SetReservation(r);
        auto fs = Ready();
        EXPECT_EQ(fs->WriteCachedMark(), c.write);
        EXPECT_EQ(fs->ReadCachedMark(), c.read);
    }
}

// The reservation says 0 for both media, so the two results differ by the mode alone: the writer
// turns the 0 into 1, and the reader keeps a 0 that it never asked about.
TEST_F(MediaFsTest, FreeSpaceIsAskedOnlyWhenWriting) {
    auto r = reservation.Reservation();
    r.freeBytesKB = 0;
    reservation.SetReservation(r);
    auto writer = Ready(64, 1);
    EXPECT_EQ(writer->FreeKB(), 1);  // 0 from the media manager becomes 1
    auto reader = Ready(64, 2);
    EXPECT_EQ(reader->FreeKB(), 0);
    // Counts over both media: the one question is the writer's, so the reader added none.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountGetFreeBytesKB), 1u);
}

// Backslashes are replaced one for one, so a double one becomes a double slash and is not merged.
// A null pointer gives an empty string.
TEST(MediaFsFreeFunctions, ConvertSlashesAndItemNotFound) {
    EXPECT_EQ(convertSlashes("a\\b\\\\c/d"), "a/b//c/d");
    EXPECT_EQ(convertSlashes(""), "");
    EXPECT_EQ(convertSlashes(nullptr), "");

    // The number counts only together with its family. Of the errno values, 2 (no entry), 20 (not
    // a directory) and also 14 (bad address) mean not found, whereas 13 (permission denied) does
    // not. Of the Windows codes, 2 and 3 do and 5 (access denied) does not. Success is never a
    // missing item.
    struct Case {
        CYjError error;
        bool notFound;
    } const cases[] = {
        {FXErrorUtil::ErrorMM(FXCODELOCATION, 993), true},
        {FXErrorUtil::ErrorMM(FXCODELOCATION, 1005), true},
        {FXErrorUtil::ErrorMM(FXCODELOCATION, 996), false},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, 2), true},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, 20), true},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, 14), true},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, 13), false},
        {FXErrorUtil::ErrorWin32(FXCODELOCATION, 3, "x"), true},
        {FXErrorUtil::ErrorWin32(FXCODELOCATION, 2, "x"), true},
        {FXErrorUtil::ErrorWin32(FXCODELOCATION, 5, "x"), false},
        {CYjError::Success(), false},
    };
    for (auto const& c : cases) EXPECT_EQ(IsMediaFSItemNotFoundError(c.error), c.notFound) << c.error.AsString();
}

// The medium keeps the error's number and its words for a host to show: its text with the
// system's text of its errno, once, and none of the code locations the log gets.
TEST_F(MediaFsTest, ConvertAndSetLastMMErrorKeepsNumberAndText) {
    // The cases differ in where the system's text comes from. Without a message it stands alone; a
    // message that already ends with it must not get it twice; a message without it gets it
    // appended after a colon. The errno is turned into the media manager's number, such as ENOSPC
    // into kDiskFull.
    struct Case {
        CYjError error;
        int64_t number;
        std::string text;
    } const cases[] = {
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOSPC), MMErr::kDiskFull, std::strerror(ENOSPC)},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOENT, "Cannot open file [f]: %s", std::strerror(ENOENT)), MMErr::kItemNotFound,
         std::string("Cannot open file [f]: ") + std::strerror(ENOENT)},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "Cannot open file [f]"), MMErr::kAccessDenied,
         std::string("Cannot open file [f]: ") + std::strerror(EACCES)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedMedium fs(&ctx);
        // The number is both returned and stored, so callers can use either.
        EXPECT_EQ(fs.ConvertAndSetLastMMError(c.error), c.number);
        EXPECT_EQ(fs.MediaFSGetLastError(), c.number);
        EXPECT_EQ(fs.ErrorText(), c.text);
    }
    // The static form accepts a null medium and answers with a number of its own instead of
    // reading through the pointer.
    EXPECT_EQ(media_fsTapeCat::MediaFSGetLastError(nullptr), 40012);
}

TEST_F(MediaFsTest, CentralServerNameTellsWhichStepFailed) {
    ScriptedMedium fs(&ctx);
    // A leftover value, so that the test sees whether the name is really replaced on success and
    // emptied on failure.
    std::string name = "stale";
    ASSERT_TRUE(fs.GetArdhiverName(name));
    EXPECT_EQ(name, "cs01");

    // Both failures look alike to the caller, false and an empty name. Only the log tells them
    // apart.
    struct Case {
        bool focusFails;
        char const* logged;
    } const cases[] = {
        {true, "Failed to Set Cargohost Platform Info focus"},
        {false, "Failed to Get Cargohost's Ardhive Host Name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logged);
        if (c.focusFails) {
            // Hits just the next focus call. The deletion in the other branch is lasting, which is
            // why that case comes last.
            zqcontrol::Faults::FailNth(zqcontrol::config::kOpZQPIPlatformBaseSetFocus, 1, FXErrorUtil::kFamilyErrNo, EIO);
        } else {
            DeleteReg("sArdhiverHostName");
        }
        // Lines of earlier lookups must go, or the search below could find a message that this
        // call did not write.
        EvDebug::ClearRecentLines();
        name = "stale";
        EXPECT_FALSE(fs.GetArdhiverName(name));
        EXPECT_TRUE(name.empty());
        bool found = false;
        // Looks for a part of the line, since log lines may carry more than the message.
        for (auto const& line : EvDebug::RecentLines()) found = found || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

namespace {

// The smallest NAS file system a filer's media host could build: nothing reaches a medium.
class FilerFs : public NasMfs {
public:
    // The name goes into the member inherited from NasMfs, which GetFilerName reads.
    FilerFs(_JobContext* ctx, std::string filer) : NasMfs(ctx) { m_sFilerName = std::move(filer); }
    int isNAS() override { return 1; }  // as the filer's own file system answers
    int InitSpecific() override { return 0; }
    int CreateSpecific(MediaFSArchiveFileId_t const*) override { return 0; }
    int OpenSpecific(MediaFSArchiveFileId_t const*) override { return 0; }
    int CloseSpecific(long) override { return 0; }
    // Transfers fail while the open, create and close steps succeed, so a test that moved data
    // through this class by mistake would notice.
    long WriteToMedia(char const*, long, int*) override { return -1; }
    long ReadFromMedia(char*, long) override { return -1; }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long*) override { return -1; }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
};

}  // namespace

// The filer name is not part of the general media interface. Code that holds a media_fsTapeCat has
// to cast to NasMfs first and must expect null for other media.
TEST_F(MediaFsTest, NasFileSystemNamesItsFiler) {
    FilerFs nas(&ctx, "filer-07");
    media_fsTapeCat& asMedia = nas;
    EXPECT_EQ(asMedia.isNAS(), 1);
    auto const* found = dynamic_cast<NasMfs const*>(&asMedia);
    ASSERT_NE(found, nullptr);
    std::string name = found->GetFilerName();
    EXPECT_EQ(name, "filer-07");
    name[0] = 'X';  // a copy: the file system keeps its own
    EXPECT_EQ(found->GetFilerName(), "filer-07");
    EXPECT_EQ(FilerFs(&ctx, "").GetFilerName(), "");

    ScriptedMedium disk(&ctx);
    EXPECT_EQ(disk.isNAS(), 0);
    // Goes up to the base first, so that the cast down is decided at run time from the real type,
    // as in code that only knows the interface.
    EXPECT_EQ(dynamic_cast<NasMfs*>(static_cast<media_fsTapeCat*>(&disk)), nullptr);
}
