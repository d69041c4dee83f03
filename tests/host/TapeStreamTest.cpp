// DataMoverBase onto a lab tape through the tape file system: the layout of the chunks on
// the cartridge, the volume's file count, no tape motion between archive files of one
// mount, and the archive files back byte for byte, or failing where records are out of order.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "common/DmErrorCodes.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/host/DmHost.h"
#include "hostkit/TapeCartridge.h"

using namespace dmhost;

namespace {

constexpr size_t kStreamBlock = kBlockKB * 1024;

class TapeStreamTest : public DmTapeHostTest {};

std::vector<std::vector<char>> Records(unsigned seed, std::vector<size_t> const& sizes) {
    std::vector<std::vector<char>> out;
    for (size_t i = 0; i < sizes.size(); ++i)
        out.push_back(Record(PL_DATA, 0, sizes[i], seed + static_cast<unsigned>(i)));
    return out;
}

// Two archive files, a chunk each, after the label: [label][mark] then per chunk
// [data][mark][trailer][mark], each data file the chunk header and the records padded with
// '0' to whole blocks, each trailer naming its own tape file; the file count grows by two per
// chunk, and the second archive file starts where the first left the tape.
TEST_F(TapeStreamTest, TwoArchiveFilesLieOnTheCartridgeChunkByChunkAndComeBack) {
    std::map<int, std::vector<std::vector<char>>> written = {
        {41, Records(1, {5000, 40000, 777})},   // more than one block
        {42, Records(9, {100, 20000})},
    };
    for (auto const& [af, r] : written) AddArchiveFile(af);
    HostMover dm;
    BackUpOnTape(dm, 41, written[41]);
    uint64_t const forward = zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpForwardFileMarks);
    uint64_t const backward = zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpBackwardFileMarks);
    uint64_t const rewinds = zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpRewind);
    BackUpOnTape(dm, 42, written[42]);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpForwardFileMarks), forward);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpBackwardFileMarks), backward);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpRewind), rewinds);
    EXPECT_EQ(dm.Destroy(nullptr), 0);

    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 2u);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(kBarcode);
    ASSERT_TRUE(tape.found);
    EXPECT_TRUE(tape.readable);
    ASSERT_EQ(tape.files.size(), 5u);
    for (auto const& f : tape.files) {
        EXPECT_TRUE(f.markAfter);
        for (auto const& b : f.blocks) EXPECT_EQ(b.bytes.size(), kStreamBlock);
    }
    // The label: one block of its own, naming the cartridge.
    ASSERT_EQ(tape.files[0].blocks.size(), 1u);
    std::string const label(tape.files[0].blocks[0].bytes.begin(), tape.files[0].blocks[0].bytes.end());
    EXPECT_NE(label.find(kBarcode), std::string::npos);
    for (size_t i = 0; i < parts.size(); ++i) {
        auto const& p = parts[i];
        SCOPED_TRACE(p.afId);
        int const dataFile = 1 + 2 * static_cast<int>(i);
        EXPECT_EQ(p.volumeId, kTapeVolume);
        ExpectChunkFile(ParseChunk(tape.files[dataFile].Bytes()), written[static_cast<int>(p.afId)], kStreamBlock);
        std::vector<char> const trailer = tape.files[dataFile + 1].Bytes();
        EXPECT_TRUE(ChunkInfo::IsChunkMapTrailer(trailer.data(), static_cast<int>(trailer.size())));
        EXPECT_EQ(FileMarkNumberOf(tape.files[dataFile + 1].blocks.front().bytes), dataFile + 1);
    }
    ZQMMvolInfo volume(kTapeVolume, nullptr);
    EXPECT_EQ(volume.getNumFiles(), 5);

    for (auto const& [af, records] : written) {
        SCOPED_TRACE(af);
        HostMover reader;
        ASSERT_EQ(reader.Init(ReadParams(800 + af, kTapeGroup), nullptr), 0) << reader.m_szErrorString;
        ASSERT_EQ(reader.Open(OpenParams(af)), 0) << reader.m_szErrorString;
        std::vector<std::vector<char>> restored;
        ASSERT_EQ(RestoreAll(reader, restored), 0) << reader.m_szErrorString;
        EXPECT_EQ(Masked(restored), Masked(records));
        reader.Destroy(nullptr);
    }
}

// Two records a block each swapped on the cartridge, each block's check right: the restore
// fails where the first of them comes, with the two records before it handed out.
TEST_F(TapeStreamTest, TwoRecordsSwappedOnTheCartridgeFailTheRestoreWhereTheyLie) {
    // The first record fills the block behind the chunk header; each after it one block.
    std::vector<size_t> sizes{kStreamBlock - kHeaderBytes - kTagBytes};
    sizes.resize(5, kStreamBlock - kTagBytes);
    auto records = Records(1, sizes);
    AddArchiveFile(43);
    HostMover dm;
    BackUpOnTape(dm, 43, records);
    EXPECT_EQ(dm.Destroy(nullptr), 0);

    tapetest::Cartridge tape = tapetest::ReadCartridge(kBarcode);
    ASSERT_EQ(tape.files.size(), 3u);
    auto& blocks = tape.files[1].blocks;
    ASSERT_EQ(blocks.size(), 5u);
    std::swap(blocks[2].bytes, blocks[3].bytes);
    {
        tapetest::CartridgeRewriter rewrite(kTapeDrive, kBarcode);
        for (auto const& f : tape.files) {
            for (auto const& b : f.blocks) rewrite.Block(b.bytes.data(), b.bytes.size());
            if (f.markAfter) rewrite.Mark();
        }
    }

    HostMover reader;
    ASSERT_EQ(reader.Init(ReadParams(843, kTapeGroup), nullptr), 0) << reader.m_szErrorString;
    ASSERT_EQ(reader.Open(OpenParams(43)), 0) << reader.m_szErrorString;
    std::vector<std::vector<char>> restored;
    EXPECT_EQ(RestoreAll(reader, restored), -1);
    EXPECT_EQ(reader.m_iErrorCode, DmErr::kTagHeaderConvert);
    EXPECT_NE(std::string(reader.m_szErrorString).find("Record 4 of archive file 43 comes where record 3 belongs"),
              std::string::npos)
        << reader.m_szErrorString;
    EXPECT_EQ(Masked(restored), Masked(std::vector<std::vector<char>>(records.begin(), records.begin() + 2)));
    reader.Destroy(nullptr);
}

}  // namespace
