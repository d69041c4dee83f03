// ZQMMGroups on disk volumes: a volume folder is labelled once, by the media manager that
// takes it; a folder another one labelled is refused untouched; volumes are added one at a
// time however many adders race; a folder whose label is not the volume's is not mounted.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

constexpr int kGroup = 3;
constexpr int kVolume = 7;

class DiskVolumeLabelTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
    }
    ZQMMGroupVolume Disk(int volumeId) const {
        ZQMMGroupVolume v;
        v.volumeId = volumeId;
        v.mediaGroupId = kGroup;
        v.mountPath = PathIn("mp");
        v.blockSizeKB = 32;
        return v;
    }
    std::string LabelFile(int volumeId) const {
        return ZQMMGroups::VolumeFolder(Disk(volumeId)) + "/" + zqlabel::kDiskLabelFile;
    }
    static std::string Text(CYjError const& e) { return e.Detail() ? e.Detail()->text : ""; }
};

// Every file of the folder with its bytes.
std::map<std::string, std::string> FolderBytes(std::string const& folder) {
    std::map<std::string, std::string> out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder))
        out[e.path().string()] = e.is_regular_file() ? zqtest::FileText(e.path().string()) : "<folder>";
    return out;
}

std::string LabelBytes(std::string const& mediaId) {
    zqlabel::Label label;
    EXPECT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic) && label.Set(zqlabel::Field::MediaID, mediaId) &&
                label.Set(zqlabel::Field::MediaGroupID, std::to_string(kGroup)) &&
                label.Set(zqlabel::Field::MMSArdmeshId, "1"));
    return std::string(label.Bytes(), zqlabel::kLabelBytes) + std::string(1024, '\0');
}

// A folder that already holds a label is never labelled again: another media manager's
// label (a second platform home on the same mount path) or a label file that is no label
// refuses the volume with one line naming the folder and the media id, and the file stays
// as it was; the label this media manager wrote for the volume is taken as it is.
TEST_F(DiskVolumeLabelTest, AFolderHoldingALabelIsNeverLabelledAgain) {
    struct Case {
        char const* name;
        std::string label;
        bool recorded;
        int error;
        char const* says;
    } const cases[] = {
        {"another media manager's label", LabelBytes("1-0123456789ABCDEF"), false,
         static_cast<int>(MMErr::kWrongMediaMounted),
         " carries a label this media manager did not write (media id 1-0123456789ABCDEF, media group 3): nothing "
         "was written to it"},
        {"a label file that is no label", std::string(4096, 'x'), false, static_cast<int>(MMErr::kMediaNotVerified),
         " holds no label of this system (not a label of this system (no ZQMEDIALABEL)): nothing was written to it"},
        {"its own label", LabelBytes("1-0123456789ABCDEF"), true, 0, ""},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int const volume = kVolume + n++;
        std::filesystem::create_directories(ZQMMGroups::VolumeFolder(Disk(volume)));
        std::ofstream(LabelFile(volume), std::ios::binary) << c.label;
        if (c.recorded) {
            centraldb::Connection db;
            ASSERT_FALSE(db.Exec("INSERT INTO mm_label (media_id, volume_id) VALUES (?, ?)",
                                 {std::string("1-0123456789ABCDEF"), int64_t{volume}})
                             .IsError());
        }
        CYjError const e = ZQMMGroups::AddVolume(Disk(volume));
        EXPECT_EQ(e.IsError() ? MMS2BaseError::ConvertToMMError(e) : 0, c.error) << e.AsString();
        if (c.error != 0) {
            EXPECT_EQ(Text(e), "The volume folder " + ZQMMGroups::VolumeFolder(Disk(volume)) + c.says);
        }
        EXPECT_EQ(zqtest::FileText(LabelFile(volume)), c.label);
        EXPECT_EQ(ZQMMGroups::Volume(volume).has_value(), c.error == 0);
    }
}

// A new folder's label carries a media id of its own, recorded as this media manager's.
TEST_F(DiskVolumeLabelTest, ANewFolderGetsALabelWithAMediaIdOfItsOwn) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Disk(kVolume)).IsError());
    ASSERT_FALSE(ZQMMGroups::AddVolume(Disk(kVolume + 1)).IsError());
    zqlabel::Label a, b;
    std::string const first = zqtest::FileText(LabelFile(kVolume));
    std::string const second = zqtest::FileText(LabelFile(kVolume + 1));
    ASSERT_EQ(zqlabel::Parse(first.data(), first.size(), a), zqlabel::Fault::None);
    ASSERT_EQ(zqlabel::Parse(second.data(), second.size(), b), zqlabel::Fault::None);
    EXPECT_EQ(a.Get(zqlabel::Field::MediaID).rfind("1-", 0), 0u);
    EXPECT_NE(a.Get(zqlabel::Field::MediaID), b.Get(zqlabel::Field::MediaID));
}

// Adders racing for one new volume: one adds it, the others are told it is there; none
// fails with a database's text and the folder keeps the one label.
TEST_F(DiskVolumeLabelTest, AddersRacingForOneVolumeAddItOnce) {
    constexpr int kAdders = 4;
    std::vector<CYjError> results(kAdders);
    std::vector<std::thread> adders;
    for (int i = 0; i < kAdders; ++i)
        adders.emplace_back([this, i, &results] { results[static_cast<size_t>(i)] = ZQMMGroups::AddVolume(Disk(kVolume)); });
    for (auto& t : adders) t.join();
    int added = 0;
    for (CYjError const& e : results) {
        if (!e.IsError()) {
            ++added;
            continue;
        }
        EXPECT_EQ(Text(e), "Volume 7 is a volume of the media manager already") << e.AsString();
    }
    EXPECT_EQ(added, 1);
    std::string const label = zqtest::FileText(LabelFile(kVolume));
    zqlabel::Label parsed;
    ASSERT_EQ(zqlabel::Parse(label.data(), label.size(), parsed), zqlabel::Fault::None);
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    ASSERT_FALSE(db.Query("SELECT media_id FROM mm_label", {}, rows).IsError());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(centraldb::AsText(rows[0][0]), parsed.Get(zqlabel::Field::MediaID));
}

// Each mount of a disk volume, for reading and for writing, first reads the folder's label:
// when it carries another media id (another home's volume copied into the folder), or is
// missing or no label, the mount fails with one line naming the folder, nothing is reserved
// and the folder is left as it was. Its own label mounts.
TEST_F(DiskVolumeLabelTest, AFolderWithoutTheVolumesLabelIsNotMounted) {
    ZQMMGroupVolume v = Disk(kVolume);
    v.state = ZQMMGroups::kActive;
    ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    std::string const own = zqtest::FileText(LabelFile(kVolume));
    zqlabel::Label parsed;
    ASSERT_EQ(zqlabel::Parse(own.data(), own.size(), parsed), zqlabel::Fault::None);
    std::string const ownId = parsed.Get(zqlabel::Field::MediaID);
    std::string const folder = ZQMMGroups::VolumeFolder(v);
    std::ofstream(folder + "/CHUNK_1", std::ios::binary) << "chunk bytes";

    struct Case {
        char const* name;
        std::function<void()> make;
        int error;
        std::string says;
    } const cases[] = {
        {"another home's label", [&] { std::ofstream(LabelFile(kVolume), std::ios::binary) << LabelBytes("1-FEDCBA9876543210"); },
         static_cast<int>(MMErr::kWrongMediaMounted),
         "the label carries media id 1-FEDCBA9876543210, not " + ownId},
        {"no label", [&] { std::filesystem::remove(LabelFile(kVolume)); }, static_cast<int>(MMErr::kMediaNotVerified),
         "its label " + LabelFile(kVolume) + " is missing"},
        {"a label cut short", [&] { std::ofstream(LabelFile(kVolume), std::ios::binary) << own.substr(0, 100); },
         static_cast<int>(MMErr::kMediaNotVerified), "its label cannot be read: label block shorter than a label"},
        {"bytes that are no label", [&] { std::ofstream(LabelFile(kVolume), std::ios::binary) << std::string(4096, 'x'); },
         static_cast<int>(MMErr::kMediaNotVerified),
         "its label cannot be read: not a label of this system (no ZQMEDIALABEL)"},
        {"its own label", [&] { std::ofstream(LabelFile(kVolume), std::ios::binary) << own; }, 0, ""},
    };
    struct Road {
        char const* name;
        std::function<int(ZQMMreserveMount&)> mount;
    } const roads[] = {
        {"reserve and mount to read", [](ZQMMreserveMount& r) { return r.reserveMountVol("mh", kVolume, 1); }},
        {"mount the active volume to write", [](ZQMMreserveMount& r) { return r.mountActiveVol("mh", kGroup, 1); }},
        {"mount the reserved volume", [](ZQMMreserveMount& r) { return r.mountVol("mh", kVolume, 1); }},
    };
    for (Case const& c : cases) {
        c.make();
        for (Road const& road : roads) {
            SCOPED_TRACE(std::string(c.name) + ", " + road.name);
            auto const before = FolderBytes(folder);
            ZQMMreserveMount r;
            int const rc = road.mount(r);
            EXPECT_EQ(FolderBytes(folder), before);
            if (c.error == 0) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(r.Reservation().mountPoint, folder);
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r.GetLastErrorCode(), c.error);
            char text[2048];
            int code = 0;
            r.GetLastError(code, text, sizeof text);
            EXPECT_EQ(std::string(text), "Cannot mount volume 7 at " + folder + ": " + c.says);
            EXPECT_EQ(r.getReservationId(), 0);
            EXPECT_TRUE(r.Reservation().mountPoint.empty());
            centraldb::Connection db;
            std::vector<centraldb::Row> rows;
            ASSERT_FALSE(db.Query("SELECT 1 FROM mm_reservation WHERE mounted = 1", {}, rows).IsError());
            EXPECT_TRUE(rows.empty());
        }
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("DELETE FROM mm_reservation", {}).IsError());
    }
}

// A volume the media manager holds no label record for (added before it kept them) is not
// mounted on the strength of whatever label its folder carries.
TEST_F(DiskVolumeLabelTest, AVolumeWithoutARecordedLabelIsNotMounted) {
    ASSERT_FALSE(ZQMMGroups::AddVolume(Disk(kVolume)).IsError());
    centraldb::Connection db;
    ASSERT_FALSE(db.Exec("DELETE FROM mm_label", {}).IsError());
    ZQMMreserveMount r;
    EXPECT_EQ(r.reserveMountVol("mh", kVolume, 1), -1);
    EXPECT_EQ(r.GetLastErrorCode(), MMErr::kWrongMediaMounted);
    char text[2048];
    int code = 0;
    r.GetLastError(code, text, sizeof text);
    EXPECT_NE(std::string(text).find(", and the media manager recorded no media id for the volume"), std::string::npos)
        << text;
}

}  // namespace
