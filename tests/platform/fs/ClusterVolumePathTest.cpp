// ScaleOutStorage: the one test of whether a chunk lives on a cluster volume: the product's
// mount prefix as text, or a cluster volume configured for this host.
#include <gtest/gtest.h>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/ScaleOutStorage.h"
#include "tests/support/ZqTestEnv.h"

class ClusterVolumePathTest : public ZqTestEnv {};

TEST_F(ClusterVolumePathTest, MountPrefixOrConfiguredVolume) {
    std::string const configured = PathIn("cluster/vol1");
    struct Case {
        std::string path;
        bool onCluster;
        bool onClusterAnyCase;  // with the prefix compared without regard to case
    };
    Case const cases[] = {
        {"/gm/glus", true, true},
        {"/gm/glus/mp1/V_7/CHUNK_5", true, true},
        {"/gm/glusx/mp1", true, true},  // the prefix is compared as text over its length
        {"/gm/glu", false, false},
        {"/GM/GLUS/mp1", false, true},
        {"/Gm/gLuS", false, true},
        {"/GM/GLU", false, false},
        {"/mnt/gm/glus/mp1", false, false},
        {configured, true, true},
        {configured + "/V_7/CHUNK_5", true, true},
        {configured + "x/V_7", false, false},
        {PathIn("cluster"), false, false},
    };
    for (bool withVolume : {false, true}) {
        if (withVolume) {
            std::string const entry = configured + "|gh|24007|vol1";
            ASSERT_NE(ZQPlatformInfo().setString(gm_storage::kSection, gm_storage::kGlusterVolumes, entry.c_str()), 0);
        }
        for (auto const& c : cases) {
            SCOPED_TRACE(c.path);
            bool const configuredRow = c.path.rfind(configured, 0) == 0;
            bool const volumeCounts = withVolume || !configuredRow;
            EXPECT_EQ(gm_storage::is_cluster_volume_path(c.path), c.onCluster && volumeCounts);
            EXPECT_EQ(gm_storage::is_cluster_volume_path(c.path, gm_storage::PrefixCase::Ignored),
                      c.onClusterAnyCase && volumeCounts);
        }
    }
}
