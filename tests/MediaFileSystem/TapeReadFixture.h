#pragma once
// Fixture of the tape read tests: tapes written straight through a lab drive object, in the
// layout [label][mark][data][mark][trailer][mark]..., and identities of their chunks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "platform/control/ZqControl.h"
#include "tests/MediaFileSystem/TapeFsFixture.h"
#include "tests/support/ChunkMapTrailerText.h"

class TapeReadTest : public TapeFsTest {
protected:
    // A trailer of one archive-file section fits one block.
    static constexpr int kBlockKB = 16;
    static constexpr long kBlock = kBlockKB * 1024;
    static constexpr long long kChunkIdBase = 8589934592LL;

    // One tape file: its blocks as written.
    using TapeFile = std::vector<std::string>;

    struct LabChunk {
        long long id = 0;
        long long fileNumber = 0;  // the identity's N: the data tape file is N - 1
        std::string data;          // whole blocks
    };

    void SetUp() override {
        TapeFsTest::SetUp();
        auto r = reservation.Reservation();
        r.blockSizeKB = kBlockKB;
        reservation.SetReservation(r);
    }

    // Distinct bytes for each seed; never the text a trailer starts with.
    static std::string Block(unsigned seed) {
        std::string b(static_cast<size_t>(kBlock), '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0x7F);
        b[0] = static_cast<char>('a' + seed % 26);
        return b;
    }

    static std::string Trailer(long long chunkId, long long fileMark) {
        std::string const header = "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize " +
                                   std::to_string(ChunkInfo::kTrailerHeaderSection + ChunkInfo::kTrailerArchFileSection) +
                                   "\nNumberOfArchFilesInChunk 1\nArdmeshId 2\nChunkId " + std::to_string(chunkId) +
                                   "\nFileMarkNumber " + std::to_string(fileMark) + "\nVolumeId " +
                                   std::to_string(kVol) + "\nTesmarVersion 11.40\nuniqueMediaIdString " + kMediaId +
                                   "\n";
        std::string t = zqtest::ChunkMapTrailerText(header, {"ArchiveFileVersion 2\nArchFileId 4\n"});
        t.resize(static_cast<size_t>(kBlock), '0');
        return t;
    }

    // Writes the files, each closed by one mark, from the beginning of the tape.
    void WriteTape(std::vector<TapeFile> const& files) {
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(kMediaType, kDevice, token, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        ASSERT_EQ(d->load(), 0);
        ASSERT_EQ(d->rewind(), 0);
        ASSERT_TRUE(d->SetBlockSize(kBlock));
        for (auto const& f : files) {
            for (auto const& b : f) {
                unsigned long put = 0;
                ASSERT_EQ(d->write(reinterpret_cast<unsigned char const*>(b.data()), b.size(), put), 0);
            }
            ASSERT_EQ(d->writeFileMark(1), 0);
        }
    }

    // A label and the chunks, chunk k (from 1) with dataBlocks[k-1] blocks: its data tape
    // file is 2k - 1, its trailer file 2k.
    std::vector<LabChunk> WriteChunks(std::vector<int> const& dataBlocks) {
        std::vector<TapeFile> files{{Block(0)}};
        std::vector<LabChunk> chunks;
        for (size_t k = 1; k <= dataBlocks.size(); ++k) {
            LabChunk c;
            c.id = kChunkIdBase + static_cast<long long>(k);
            c.fileNumber = static_cast<long long>(2 * k);
            TapeFile data;
            for (int b = 0; b < dataBlocks[k - 1]; ++b) {
                data.push_back(Block(static_cast<unsigned>(k * 10 + static_cast<size_t>(b))));
                c.data += data.back();
            }
            files.push_back(data);
            files.push_back({Trailer(c.id, c.fileNumber)});
            chunks.push_back(c);
        }
        WriteTape(files);
        return chunks;
    }

    static MediaFSArchiveFileId_t Identity(LabChunk const& c) {
        MediaFSArchiveFileId_t id;
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nFileNumber = c.fileNumber;
        id.m_nChunkId = c.id;
        id.m_nChunkHeaderVersion = 3;
        id.m_nPhysicalSize = static_cast<int64_t>(c.data.size());
        id.m_nHardwareKeyState = tapefs::kTrailerNoKey;
        return id;
    }

    // The next n bytes through the base's Read; what Read returned in *result.
    static std::string ReadBytes(media_fsTapeCat& fs, size_t n, long* result = nullptr) {
        std::string out(n, '\0');
        long const got = fs.Read(out.data(), static_cast<unsigned long>(n));
        if (result) *result = got;
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    // A read-mode directly attached tape file system.
    std::unique_ptr<NtTapePeer> Reader() { return Tape(2); }

    static uint64_t Calls(char const* op) { return zqcontrol::Faults::CallCount(op); }
};
