// ZQMMGroups and ZQMMvolInfo on tape volumes: labelling a new cartridge, the volume's state
// kept in the central database across processes and power losses, mounting into the lab
// drive with its label check, and what the reservation then carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

namespace {

constexpr char kDevice[] = "/dev/nst0";
constexpr char kDrive[] = "d0";
constexpr char kSerial[] = "SN-D0";
constexpr int kTapeGroup = 3;
constexpr int kTapeVolume = 21;
constexpr int kBlockKB = 32;

class TapeVolumeTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ZqTapeDriveConfig drive;
        drive.name = kDrive;
        drive.device = kDevice;
        drive.serial = kSerial;
        ZqTapeLab::AddDrive(drive);
        ASSERT_FALSE(ZQMMGroups::AddGroup(kTapeGroup).IsError());
    }
    void TearDown() override {
        zqcontrol::fs::PowerLoss::Stop();
        ZqTestEnv::TearDown();
    }

    static ZQMMGroupVolume Tape(int volumeId, std::string const& barcode, int state = ZQMMGroups::kActive) {
        ZQMMGroupVolume v;
        v.volumeId = volumeId;
        v.mediaGroupId = kTapeGroup;
        v.mediaType = 100;
        v.mountPath = kDevice;
        v.blockSizeKB = kBlockKB;
        v.barcode = barcode;
        v.uniqueMediaId = "MID-" + barcode;
        v.ardmeshId = 2;
        v.driveId = 5;
        v.state = state;
        return v;
    }

    static std::unique_ptr<ZqTapePT> Raw() {
        std::string name;
        UXScsi::convertToLegato(kDevice, name);
        UXScsiTarget target(name, false);
        return std::make_unique<ZqTapePT>(target, 0);
    }

    // The first record of the tape in the drive (empty when there is none).
    static std::vector<char> FirstRecord() {
        auto tape = Raw();
        unsigned char sense[32];
        tape->testUnitReady(sense, sizeof sense);
        tape->rewind();
        tape->setBlockSize(0);
        std::vector<char> buffer(1 << 20);
        int const n = tape->read(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(buffer.size()));
        buffer.resize(tape->isEOF() || tape->isEOD() ? 0 : static_cast<size_t>(n));
        return buffer;
    }

    // Replaces tape file 0 of the cartridge in the drive with the record.
    static void Relabel(std::vector<char> const& record) {
        auto tape = Raw();
        unsigned char sense[32];
        tape->testUnitReady(sense, sizeof sense);
        tape->rewind();
        tape->setBlockSize(0);
        if (!record.empty()) tape->write(reinterpret_cast<unsigned char const*>(record.data()), static_cast<int>(record.size()));
        tape->setSyncWFM(true);
        tape->writeFileMark();
    }

    static std::string Field(std::vector<char> const& block, zqlabel::Field f) {
        zqlabel::FieldPlace const& s = zqlabel::Place(f);
        return std::string(block.data() + s.offset, ::strnlen(block.data() + s.offset, s.width));
    }
};

// A new tape volume's cartridge comes onto the shelf, into its drive, and gets its label as
// tape file 0; the volume then counts one file.
TEST_F(TapeVolumeTest, AddingATapeVolumeLabelsItsCartridgeInItsDrive) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    EXPECT_NE(ZqTapeLab::StateText(kDrive).find("cartridge = T00001\n"), std::string::npos);
    std::vector<char> const label = FirstRecord();
    ASSERT_EQ(label.size(), static_cast<size_t>(kBlockKB * 1024));
    zqlabel::Label parsed;
    ASSERT_EQ(zqlabel::Parse(label.data(), label.size(), parsed), zqlabel::Fault::None);
    EXPECT_EQ(Field(label, zqlabel::Field::MediaID), "MID-T00001");
    EXPECT_EQ(Field(label, zqlabel::Field::BarCode), "T00001");
    EXPECT_EQ(Field(label, zqlabel::Field::MMSArdmeshId), "2");
    EXPECT_EQ(Field(label, zqlabel::Field::MediaGroupID), "3");
    EXPECT_GT(std::stoll(Field(label, zqlabel::Field::MediaCreationTime)), 0);
    EXPECT_EQ(Field(label, zqlabel::Field::DRPassword), "");
    EXPECT_TRUE(std::all_of(label.begin() + zqlabel::kLabelBytes, label.end(), [](char c) { return c == '\0'; }));

    ZQMMvolInfo vol(kTapeVolume, nullptr);
    EXPECT_EQ(vol.getNumFiles(), 1);
    auto const stored = ZQMMGroups::Volume(kTapeVolume);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->barcode, "T00001");
    EXPECT_EQ(stored->uniqueMediaId, "MID-T00001");

    // A cartridge already on the shelf is taken as it is, and whatever the drive held goes
    // back to the shelf.
    ZqTapeCartridgeConfig small;
    small.barcode = "T00002";
    small.mediaType = 100;
    small.capacity = 1 << 20;
    small.earlyWarning = 1 << 16;
    ZqTapeLab::AddCartridge(small);
    CYjError const added = ZQMMGroups::AddVolume(Tape(kTapeVolume + 1, "T00002", ZQMMGroups::kSpare));
    ASSERT_FALSE(added.IsError()) << added.AsString();
    EXPECT_NE(ZqTapeLab::StateText(kDrive).find("cartridge = T00002\n"), std::string::npos);
    auto const shelf = ZqTapeLab::ShelfBarcodes();
    EXPECT_EQ(shelf, (std::vector<std::string>{"T00001"}));
}

// What a tape volume's calls change lives in the central database: another process sees it,
// and so does the next one after a power loss, with no close in between.
TEST_F(TapeVolumeTest, TheVolumeStateOutlivesItsProcessAndAPowerLoss) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    zqcontrol::fs::PowerLoss::Track(Home());
    int const status = zqtest::InChild([] {
        ZQMMvolInfo vol(kTapeVolume, nullptr);
        int64_t size = 0;
        if (vol.incrNumFiles(2) != 0 || vol.setFileMarker(3, 1, size) != 0 || vol.setFileMarker(2, 2, size) != 0 ||
            vol.markFull(42009, 77) != 0)
            return 1;
        return 0;
    });
    ASSERT_EQ(status, 0);
    zqcontrol::fs::PowerLoss::Cut();
    ZQMMvolInfo vol(kTapeVolume, nullptr);
    EXPECT_EQ(vol.getNumFiles(), 3);
    ZQMMVolumeState const s = ZQMMStandin::Volume(kTapeVolume);
    EXPECT_TRUE(s.full);
    EXPECT_EQ(s.fullReason, 42009);
    EXPECT_EQ(s.fullJobId, 77);
    EXPECT_EQ(s.writeFileMarker, 3);
    EXPECT_EQ(s.readFileMarker, 2);

    ASSERT_EQ(zqtest::InChild([] { return ZQMMvolInfo(kTapeVolume, nullptr).resetFileMarker(0); }), 0);
    zqcontrol::fs::PowerLoss::Cut();
    ZQMMVolumeState const reset = ZQMMStandin::Volume(kTapeVolume);
    EXPECT_EQ(reset.writeFileMarker, -1);
    EXPECT_EQ(reset.readFileMarker, -1);
    EXPECT_EQ(reset.numFiles, 3);
}

// A write mount moves the tape to its start and forgets the cached mark: a power loss after
// the mount must not bring back a mark that no longer tells where the tape stands.
TEST_F(TapeVolumeTest, AWriteMountForgetsTheCachedMarkForGood) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    {
        ZQMMvolInfo vol(kTapeVolume, nullptr);
        int64_t size = 0;
        ASSERT_EQ(vol.setFileMarker(5, 1, size), 0);
    }
    zqcontrol::fs::PowerLoss::Track(Home());
    ASSERT_EQ(zqtest::InChild([] { return ZQMMreserveMount().mountActiveVol("host", kTapeGroup, 0); }), 0);
    zqcontrol::fs::PowerLoss::Cut();
    EXPECT_EQ(ZQMMStandin::Volume(kTapeVolume).writeFileMarker, -1);
}

// Only tape volumes of the central database keep their record there; every other volume
// keeps it in the process, as before, so a change made in a child stays in the child.
TEST_F(TapeVolumeTest, OnlyTapeVolumesKeepTheirRecordInTheDatabase) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    ZQMMGroupVolume disk;
    disk.volumeId = 40;
    disk.mediaGroupId = kTapeGroup;
    disk.mountPath = PathIn("mp");
    ASSERT_FALSE(ZQMMGroups::AddVolume(disk).IsError());
    struct Case {
        int volume;
        int64_t seen;
    };
    for (Case const c : {Case{kTapeVolume, 5}, Case{40, 0}, Case{41, 0}}) {
        SCOPED_TRACE(c.volume);
        int const volume = c.volume;
        ASSERT_EQ(zqtest::InChild([volume] { return ZQMMvolInfo(volume, nullptr).incrNumFiles(4); }), 0);
        EXPECT_EQ(ZQMMvolInfo(volume, nullptr).getNumFiles(), c.seen);
    }
}

// Every way of mounting puts the volume's cartridge into its drive, rewound at the volume's
// block size with the change's unit attention taken, and hands the tape file systems the
// count, the drive's device path and the label parameters.
TEST_F(TapeVolumeTest, EachMountLoadsTheCartridgeAndFillsTheReservation) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume + 1, "T00002", ZQMMGroups::kSpare)).IsError());
    {
        ZQMMvolInfo vol(kTapeVolume, nullptr);
        int64_t size = 0;
        ASSERT_EQ(vol.incrNumFiles(4), 0);
        ASSERT_EQ(vol.setFileMarker(5, 1, size), 0);
    }
    struct Case {
        char const* name;
        int volume;
        std::function<int(ZQMMreserveMount&)> mount;
    };
    Case const cases[] = {
        {"mountActiveVol", kTapeVolume, [](ZQMMreserveMount& r) { return r.mountActiveVol("host", kTapeGroup, 0); }},
        {"reserveMountVol", kTapeVolume, [](ZQMMreserveMount& r) { return r.reserveMountVol("host", kTapeVolume, 0); }},
        {"reserveMountVol in a pool", kTapeVolume,
         [](ZQMMreserveMount& r) { return r.reserveMountVol("host", 1, kTapeVolume, 0); }},
        {"mountVol", kTapeVolume, [](ZQMMreserveMount& r) { return r.mountVol("host", kTapeVolume, 0); }},
        {"replaceActiveVol", kTapeVolume + 1,
         [](ZQMMreserveMount& r) {
             if (r.mountActiveVol("host", kTapeGroup, 0) != 0) return -1;
             return r.replaceActiveVol(kTapeGroup, r.getReservationId(), 0);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Something else in the drive, left at another position and block size.
        (void)ZqTapeLab::Eject(kDrive);
        ZqTapeCartridgeConfig other;
        other.barcode = std::string("X") + std::to_string(&c - cases);
        ZqTapeLab::AddCartridge(other);
        ZqTapeLab::Insert(kDrive, other.barcode);
        ZQMMreserveMount r;
        ASSERT_EQ(c.mount(r), 0) << r.GetLastErrorCode();
        std::string const barcode = c.volume == kTapeVolume ? "T00001" : "T00002";
        EXPECT_NE(ZqTapeLab::StateText(kDrive).find("cartridge = " + barcode + "\n"), std::string::npos);
        EXPECT_NE(ZqTapeLab::StateText(kDrive).find("block_size = " + std::to_string(kBlockKB * 1024) + "\n"),
                  std::string::npos)
            << ZqTapeLab::StateText(kDrive);
        // The next command of this host finds the tape ready at its beginning.
        auto tape = Raw();
        int position = -1;
        EXPECT_NO_THROW(tape->readPosition(position));
        EXPECT_EQ(position, 0);
        if (c.volume != kTapeVolume) continue;
        EXPECT_EQ(r.getNumFilesOnVolume(), 5);
        int64_t mark = 0;
        int kind = 0;
        EXPECT_EQ(r.getNumCachedFileMarkOnVolume(mark, kind), -1) << "the mount moved the tape: no mark holds";
        char mount[64] = {};
        ASSERT_EQ(r.getMntPnt(mount, sizeof mount), 0);
        EXPECT_STREQ(mount, kDevice);
        ASSERT_NE(r.getDriveDetails(), nullptr);
        EXPECT_STREQ(r.getDriveDetails()->m_szDevicePath, kDevice);
        ZQMMOmlParams const* oml = r.getOmlParams();
        ASSERT_NE(oml, nullptr);
        EXPECT_STREQ(oml->m_szUniqueMediaId, "MID-T00001");
        EXPECT_STREQ(oml->m_szDriveSerialNumber, kSerial);
        EXPECT_EQ(oml->m_nAttributes, ZQMMOmlParams::kAttrCheckSerial | ZQMMOmlParams::kAttrTapeAlerts |
                                          ZQMMOmlParams::kAttrPersistentReservation);
        EXPECT_EQ(oml->m_nReservationNumbers[0], r.getReservationId());
        EXPECT_EQ(oml->m_nReservationNumbers[1], 5);
        EXPECT_EQ(oml->m_nReservationNumbers[2], kTapeVolume);
    }
}

// A tape volume known only as a record (no cartridge) mounts without the lab, and its
// cached mark reaches the reservation.
TEST_F(TapeVolumeTest, ARecordOnlyTapeVolumeHandsOnItsCachedMark) {
    ZQMMGroupVolume v = Tape(kTapeVolume, "");
    v.uniqueMediaId.clear();
    ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    ZQMMvolInfo vol(kTapeVolume, nullptr);
    int64_t size = 0;
    ASSERT_EQ(vol.incrNumFiles(9), 0);
    ASSERT_EQ(vol.setFileMarker(7, 1, size), 0);
    ASSERT_EQ(vol.setFileMarker(6, 2, size), 0);
    ZQMMreserveMount r;
    ASSERT_EQ(r.reserveMountVol("host", kTapeVolume, 0), 0);
    EXPECT_EQ(r.getNumFilesOnVolume(), 9);
    int64_t mark = 0;
    int kind = 0;
    ASSERT_EQ(r.getNumCachedFileMarkOnVolume(mark, kind), 0);
    EXPECT_EQ(mark, 6);
    EXPECT_EQ(kind, 2);
}

// The mount reads the label and refuses a medium that is not the volume's.
TEST_F(TapeVolumeTest, AMountRefusesACartridgeWhoseLabelIsNotTheVolumes) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    zqlabel::Label other;
    ASSERT_TRUE(other.Set(zqlabel::Field::Magic, zqlabel::kMagic));
    ASSERT_TRUE(other.Set(zqlabel::Field::MediaID, "MID-ELSEWHERE"));
    std::vector<char> otherBlock(kBlockKB * 1024, '\0');
    std::memcpy(otherBlock.data(), other.Bytes(), zqlabel::kLabelBytes);
    std::vector<char> good = FirstRecord();
    std::vector<char> unterminated = good;
    std::memset(unterminated.data() + zqlabel::Place(zqlabel::Field::MediaID).offset, 'x',
                zqlabel::Place(zqlabel::Field::MediaID).width);
    struct Case {
        char const* name;
        std::vector<char> record;
        int error;
    };
    Case const cases[] = {
        {"another medium's label", otherBlock, static_cast<int>(MMErr::kWrongMediaMounted)},
        {"garbage", std::vector<char>(kBlockKB * 1024, '\x7f'), static_cast<int>(MMErr::kMediaNotVerified)},
        {"a short block", std::vector<char>(good.begin(), good.begin() + 1000), static_cast<int>(MMErr::kMediaNotVerified)},
        {"a field without its end", unterminated, static_cast<int>(MMErr::kMediaNotVerified)},
        {"a label longer than the volume's block", std::vector<char>(kBlockKB * 2048, 'Z'),
         static_cast<int>(MMErr::kMediaNotVerified)},
        {"no label at all", {}, static_cast<int>(MMErr::kMediaNotVerified)},
        {"its own label", good, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Relabel(c.record);
        ZQMMreserveMount r;
        int const rc = r.mountActiveVol("host", kTapeGroup, 0);
        EXPECT_EQ(rc, c.error == 0 ? 0 : -1);
        EXPECT_EQ(r.GetLastErrorCode(), c.error);
        EXPECT_EQ(r.getOmlParams() != nullptr, c.error == 0);
    }
}

TEST(TapeLabelCheckTest, NamesWhatIsWrongWithABlock) {
    zqlabel::Label label;
    ASSERT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic));
    ASSERT_TRUE(label.Set(zqlabel::Field::MediaID, "M1"));
    std::string why;
    EXPECT_EQ(ZQMMGroups::CheckTapeLabel(label.Bytes(), zqlabel::kLabelBytes, "M1", why), 0);
    EXPECT_EQ(ZQMMGroups::CheckTapeLabel(label.Bytes(), zqlabel::kLabelBytes, "M2", why), MMErr::kWrongMediaMounted);
    EXPECT_NE(why.find("M1"), std::string::npos);
    EXPECT_EQ(ZQMMGroups::CheckTapeLabel(label.Bytes(), zqlabel::kLabelBytes - 1, "M1", why), MMErr::kMediaNotVerified);
    EXPECT_EQ(ZQMMGroups::CheckTapeLabel(nullptr, 0, "M1", why), MMErr::kMediaNotVerified);
}

// A label block of the volume's block size with the media id, media group and domain.
std::vector<char> LabelBlock(std::string const& mediaId, std::string const& group, std::string const& domain) {
    zqlabel::Label label;
    EXPECT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic) && label.Set(zqlabel::Field::MediaID, mediaId) &&
                label.Set(zqlabel::Field::MediaGroupID, group) && label.Set(zqlabel::Field::MMSArdmeshId, domain));
    std::vector<char> block(kBlockKB * 1024, '\0');
    std::memcpy(block.data(), label.Bytes(), zqlabel::kLabelBytes);
    return block;
}

// Only a blank cartridge is labelled. One carrying anything where the label belongs is
// refused with one line naming it, and nothing is written to it; a label this media manager
// wrote for the volume (its record kept, the volume's own group and domain) is taken as it is.
TEST_F(TapeVolumeTest, AddingATapeVolumeLabelsOnlyABlankCartridge) {
    struct Case {
        char const* name;
        std::vector<char> record;  // tape file 0 before the volume is added; empty: a mark alone
        bool recorded;             // the media manager's record of having written the label
        int error;
        char const* says;
    } const cases[] = {
        {"another media manager's label", LabelBlock("1-ABC", "3", "2"), false,
         static_cast<int>(MMErr::kWrongMediaMounted),
         "Cartridge F0 carries a label this media manager did not write (media id 1-ABC, media group 3)"},
        {"a label of another media group", LabelBlock("1-ABC", "4", "2"), true,
         static_cast<int>(MMErr::kWrongMediaMounted),
         "Cartridge F1 carries a label of another media group (media id 1-ABC, media group 4)"},
        {"a label of another domain", LabelBlock("1-ABC", "3", "7"), true, static_cast<int>(MMErr::kWrongMediaMounted),
         "Cartridge F2 carries a label of another domain (7) (media id 1-ABC, media group 3)"},
        {"data, no label", std::vector<char>(kBlockKB * 1024, '\x7f'), false,
         static_cast<int>(MMErr::kMediaNotVerified), "Cartridge F3 holds no label of this system"},
        {"a tape file 0 without a record", {}, false, static_cast<int>(MMErr::kMediaNotVerified),
         "Cartridge F4 holds no label of this system (tape file 0 holds no record)"},
        {"its own label", LabelBlock("1-ABC", "3", "2"), true, 0, ""},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "F" + std::to_string(n++);
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = barcode;
        cartridge.mediaType = 100;
        ZqTapeLab::AddCartridge(cartridge);
        (void)ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, barcode);
        Relabel(c.record);
        std::vector<char> const before = FirstRecord();
        {
            centraldb::Connection db;
            ASSERT_FALSE(db.Exec("DELETE FROM mm_label").IsError());
            if (c.recorded) {
                ASSERT_FALSE(db.Exec("INSERT INTO mm_label (media_id, volume_id) VALUES ('1-ABC', ?)",
                                     {int64_t{kTapeVolume + n}})
                                 .IsError());
            }
        }
        ZQMMGroupVolume v = Tape(kTapeVolume + n, barcode);
        v.uniqueMediaId.clear();
        CYjError const e = ZQMMGroups::AddVolume(v);
        EXPECT_EQ(e.IsError() ? MMS2BaseError::ConvertToMMError(e) : 0, c.error) << e.AsString();
        std::string const text = e.Detail() ? e.Detail()->text : "";
        EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
        if (c.error != 0) {
            EXPECT_NE(text.find("nothing was written to it"), std::string::npos) << text;
        }
        EXPECT_EQ(FirstRecord(), before);
        auto const stored = ZQMMGroups::Volume(kTapeVolume + n);
        ASSERT_EQ(stored.has_value(), c.error == 0);
        if (stored) {
            EXPECT_EQ(stored->uniqueMediaId, "1-ABC");
        }
    }
}

// Each label the media manager writes carries a media id of its own (the domain and a random
// part), kept as the volume's, so that the mount tells one home's cartridges from another's.
TEST_F(TapeVolumeTest, EachNewLabelCarriesAMediaIdOfItsOwn) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        ZQMMGroupVolume v = Tape(kTapeVolume + i, "U" + std::to_string(i), i == 0 ? ZQMMGroups::kActive : ZQMMGroups::kSpare);
        v.uniqueMediaId.clear();
        ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
        std::string const onTape = Field(FirstRecord(), zqlabel::Field::MediaID);
        auto const stored = ZQMMGroups::Volume(kTapeVolume + i);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->uniqueMediaId, onTape);
        EXPECT_EQ(onTape.rfind("2-", 0), 0u) << onTape;
        EXPECT_EQ(onTape.size(), 18u) << onTape;
        ids.push_back(onTape);
    }
    EXPECT_NE(ids[0], ids[1]);
    ZQMMreserveMount r;
    EXPECT_EQ(r.mountActiveVol("host", kTapeGroup, 0), 0) << r.GetLastErrorCode();
}

// While a job writes a tape volume, no other job's mount takes its drive: a reader of the
// volume, a second writer of the group, or a mount of another cartridge into that drive gets
// 45002 and the line naming the holder, and the writer's cartridge stays where its head
// stands. The writer's unmount lets the drive go.
TEST_F(TapeVolumeTest, AMountNeverTakesTheDriveOfAnotherJobsVolume) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume, "T00001")).IsError());
    ASSERT_FALSE(ZQMMGroups::AddVolume(Tape(kTapeVolume + 1, "T00002", ZQMMGroups::kSpare)).IsError());
    // A reading mount waits in the drive's line; here its job stops waiting at once.
    std::vector<std::string> told;
    ZQMMreserveMount::SetDriveLineHooks({[&](std::string const& holder) { told.push_back(holder); }, [] { return true; }});
    struct Case {
        char const* name;
        std::function<int(ZQMMreserveMount&)> mount;
        bool waitsInLine;
    };
    Case const cases[] = {
        {"a reader of the volume", [](ZQMMreserveMount& r) { return r.reserveMountVol("host", kTapeVolume, 0); }, true},
        {"a reader in a drive pool", [](ZQMMreserveMount& r) { return r.reserveMountVol("host", 1, kTapeVolume, 0); },
         true},
        {"a second writer of the group", [](ZQMMreserveMount& r) { return r.mountActiveVol("host", kTapeGroup, 0); },
         false},
        {"another cartridge into the drive",
         [](ZQMMreserveMount& r) { return r.reserveMountVol("host", kTapeVolume + 1, 0); }, true},
        {"a mount after an exchange", [](ZQMMreserveMount& r) { return r.mountVol("host", kTapeVolume, 0); }, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        ZQMMreserveMount writer;
        writer.setContextId(701);
        ASSERT_EQ(writer.mountActiveVol("host", kTapeGroup, 0), 0) << writer.GetLastErrorCode();
        // The writer's head past the label, as a backup leaves it.
        auto tape = Raw();
        tape->setBlockSize(0);
        std::vector<char> block(kBlockKB * 1024);
        ASSERT_GT(tape->read(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(block.size())), 0);
        int before = -1;
        tape->readPosition(before);
        std::string const state = ZqTapeLab::StateText(kDrive);

        ZQMMreserveMount other;
        other.setContextId(702);
        EXPECT_EQ(c.mount(other), -1);
        int code = 0;
        char text[256] = {};
        other.GetLastError(code, text, sizeof text);
        std::string const line =
            "Drive d0 is held by job 701 writing volume 21 (T00001), process " + std::to_string(::getpid());
        if (c.waitsInLine) {
            EXPECT_EQ(told, std::vector<std::string>{line});
            EXPECT_EQ(code, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINTR)));
            EXPECT_EQ(std::string(text), line + "; the wait for the drive was stopped");
        } else {
            EXPECT_EQ(code, MMErr::kReservationConflict);
            EXPECT_EQ(std::string(text), line);
        }
        EXPECT_EQ(ZqTapeLab::StateText(kDrive), state);
        int after = -1;
        tape->readPosition(after);
        EXPECT_EQ(after, before);

        ASSERT_EQ(writer.unmountVol("host", kTapeVolume, 1, writer.getReservationId()), 0);
        EXPECT_EQ(c.mount(other), 0) << other.GetLastErrorCode();
        ASSERT_EQ(other.unmountUnreserveVol("host", 1, other.getVolumeID(), other.getReservationId(), 1), 0);
    }
    ZQMMreserveMount::SetDriveLineHooks({});
}

}  // namespace
