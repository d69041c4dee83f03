// dmhost verify of a deduplicated archive file: its chunks' stored blocks are read as data verification reads them and the mount path's fragmentation is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

constexpr uint64_t kUnit = 1048576;
constexpr uint64_t kRecordData = 65440;
constexpr uint64_t kTag = 96;

// A unit of this many data bytes as its SFile holds it: start tag, its records, end tag.
uint64_t StoredBytes(uint64_t data) { return data + kTag * ((data + kRecordData - 1) / kRecordData) + 2 * kTag; }

class DmHostVerifyTest : public ZqTestEnv {
protected:
    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int Backup() {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.sources = {Dir("data").string()};
        dmhost::StreamSummary s;
        return dmhost::Backup(o, s, m_error) == 0 ? s.afId : -1;
    }

    dmhost::HostError m_error;
};

}  // namespace

TEST_F(DmHostVerifyTest, VerifyReadsTheStoredBlocksAndReportsTheMountPath) {
    WriteFile(Dir("data") / "a.bin", hostkit::Noise(2 * kUnit + 300000, 1));
    WriteFile(Dir("data") / "b.bin", hostkit::Noise(kUnit + 7, 2));
    uint64_t const stored = 3 * StoredBytes(kUnit) + StoredBytes(300000) + StoredBytes(7);
    int const first = Backup();
    ASSERT_GT(first, 0) << m_error.text;
    int const second = Backup();
    ASSERT_GT(second, first) << m_error.text;

    dmhost::StreamSummary v;
    ASSERT_EQ(dmhost::Verify(first, v, m_error), 0) << m_error.text;
    ASSERT_EQ(v.mountPathReport.size(), 14u);
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    EXPECT_EQ(v.mountPathReport[0], "mount path " + Dir("volume").string() + ":");
    EXPECT_EQ(v.mountPathReport[1], "  Chunks - Total [" + std::to_string(all[0].chunks) + "]");
    EXPECT_EQ(v.mountPathReport[4], "  Sfile containers - Total [1]");
    EXPECT_EQ(v.mountPathReport[7], "  Blks Count - Total [5], Valid [5], PhyRemoved [0], Dormant [0, 0.00%]");
    EXPECT_EQ(v.mountPathReport[13].rfind("  Total - Data Read [" + std::to_string(stored) + "] Bytes, Time [", 0),
              0u)
        << v.mountPathReport[13];

    // The second archive file stored nothing of its own: its chunk has no block to read.
    dmhost::StreamSummary w;
    ASSERT_EQ(dmhost::Verify(second, w, m_error), 0) << m_error.text;
    ASSERT_EQ(w.mountPathReport.size(), 14u);
    EXPECT_EQ(w.mountPathReport[1], "  Chunks - Total [" + std::to_string(all[1].chunks) + "]");
    EXPECT_EQ(w.mountPathReport[0], "mount path " + Dir("volume").string() + ":");
    EXPECT_EQ(w.mountPathReport[7], "  Blks Count - Total [0], Valid [0], PhyRemoved [0], Dormant [0, 0.00%]");
    auto const [ws, wout] = RunDmhost("verify --archive-file " + std::to_string(second));
    ASSERT_EQ(ws, 0) << wout;
    EXPECT_EQ(wout.find("nan"), std::string::npos) << wout;
    EXPECT_EQ(wout.find("mount path :"), std::string::npos) << wout;
    EXPECT_NE(wout.find("verify: mount path " + Dir("volume").string() + ":\n"), std::string::npos) << wout;

    auto const [status, out] = RunDmhost("verify --archive-file " + std::to_string(first));
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify: mount path " + Dir("volume").string() + ":\n"), std::string::npos) << out;
    EXPECT_NE(out.find("verify:   Blks Count - Total [5], Valid [5], PhyRemoved [0], Dormant [0, 0.00%]\n"),
              std::string::npos)
        << out;
}
