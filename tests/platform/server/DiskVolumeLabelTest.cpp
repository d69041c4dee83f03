// ZQMMGroups on disk volumes: a volume folder is labelled once, by the media manager that
// takes it; a folder another one labelled is refused untouched; volumes are added one at a
// time however many adders race.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string LabelBytes(std::string const& mediaId) {
    zqlabel::Label label;
    EXPECT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic) && label.Set(zqlabel::Field::MediaID, mediaId) &&
                label.Set(zqlabel::Field::MediaGroupID, std::to_string(kGroup)) &&
                label.Set(zqlabel::Field::MMSArdmeshId, "1"));
    return std::string(label.Bytes(), zqlabel::kLabelBytes) + std::string(1024, '\0');
}

}  // namespace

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
