#pragma once
// A DR reader front end over volumes the example host wrote, the central database gone: the
// backup, the scan to the end flag and the read-back of a chunk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DR/DrReaderQuor.h"
#include "DataMover2/DataMoverParams.h"
#include "DataMover2/DrReaderMetaData.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/LabDrive.h"
#include "tests/support/ZqTestEnv.h"
#include "tools/dmhost/DmHostSession.h"

namespace drquor {

namespace fs = std::filesystem;

constexpr int kBlockKB = 32;
constexpr int kDisk = 10001;

// One scan step as it came back.
struct Step {
    int result = 0;
    bool end = false;
    int code = 0;
    DrReaderMetaData md;
};

class DrReaderQuorVolumeFixture : public zqtest::LabTestEnv {
protected:

    static void WriteText(fs::path const& p, std::string const& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }

    // A few hundred KB backed up by the example host; the archive file.
    int BackUp(dmhost::BackupOptions options) {
        fs::path const src = PathIn("src");
        fs::create_directories(src / "a");
        WriteText(src / "small.txt", "small");
        WriteText(src / "a/mid.bin", hostkit::Noise(300000, 1));
        WriteText(src / "a/more.bin", hostkit::Noise(200000, 2));
        options.blockKB = kBlockKB;
        options.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::Backup(options, summary, error), 0) << error.text;
        return summary.afId;
    }

    // A backup onto a new dedup store in "disk"; the archive file, and the volume folder that
    // holds the dedup marker.
    int BackUpToDedupStore(std::string& folder) {
        dmhost::BackupOptions options;
        options.volume = PathIn("disk");
        options.dedup = true;
        int const af = BackUp(options);
        for (auto const& e : fs::recursive_directory_iterator(options.volume))
            if (hostkit::IsDedupVolume(e.path().string())) folder = e.path().string();
        EXPECT_FALSE(folder.empty());
        return af;
    }

    // The central database gone, nothing recorded yet: what the DR reader does from here on
    // cannot reach the central server.
    static void ForgetTheCentralServer() {
        fs::remove(centraldb::DatabasePath());
        zqcontrol::Recorder::Clear();
    }
    // A reader of deduplicated data looks a link's mount path up in the host's own registry
    // (the file-system agent's entries), which is no central server.
    static void ExpectNoCentralServerCall(bool hostRegistry = false) {
        for (auto const& call : zqcontrol::Recorder::Calls())
            if (call.op.rfind("CLoggedOnUser::", 0) != 0 && call.op.rfind("CImpersonator::", 0) != 0 &&
                !(hostRegistry && call.op.rfind("ZQPI_FileSystemAgent::", 0) == 0))
                ADD_FAILURE() << "central-server call " << call.op << " " << call.detail;
        EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
    }

    // A front end of the reader type with a catalogue scan started on the volume.
    void Start(DrReaderQuor& dr, std::string const& path, int mediaType,
               int readerType = DrReaderQuor::kReaderRegular) {
        fs::create_directories(PathIn("meta"));
        dr.SetAccessPath(path.c_str());
        ASSERT_EQ(dr.InitDrReader(readerType), 0);
        ASSERT_EQ(dr.SetMetadataLoc(PathIn("meta")), 0);
        dr.SetMediaType(mediaType);
        dr.SetReadBlockSize(kBlockKB);
        ASSERT_EQ(dr.InitRestoreMedia(dmhost::kArdmesh), 0);
        ASSERT_EQ(dr.StartCatalogOperation(0), 0);
    }

    static std::vector<Step> Scan(DrReaderQuor& dr) {
        std::vector<Step> steps;
        for (int i = 0; i < 40; ++i) {
            Step& s = steps.emplace_back();
            s.result = dr.GetChunkInformation(s.md, s.end);
            s.code = dr.getErrorCode();
            if (s.end) return steps;
        }
        ADD_FAILURE() << "the scan never ends";
        return steps;
    }

    // The records of the chunk a trailer step describes, read back until the end flag.
    static std::vector<std::vector<char>> ReadBack(DrReaderQuor& dr, DrReaderMetaData& md) {
        std::vector<std::vector<char>> out;
        EXPECT_EQ(dr.SetRestoreChunkInformation(md), 0);
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (int i = 0; i < 10000; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            int const r = dr.ReadDataFromChunk(buffer.data(), rp, end, hdr);
            EXPECT_EQ(r, 0);
            if (r != 0 || end) return out;
            out.emplace_back(buffer.begin(), buffer.begin() + rp.physicalBytesRead);
            auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
            EXPECT_EQ(hdr.data_size, zqbe::FromBE(nbo->data_size));
            EXPECT_EQ(rp.archFileId, static_cast<int>(zqbe::FromBE(nbo->afile_id)));
        }
        ADD_FAILURE() << "the chunk never ends";
        return out;
    }
};

}  // namespace drquor
