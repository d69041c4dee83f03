#pragma once
// Fixture of the tape write-side tests: a labelled lab cartridge, chunks written through the
// base's Create/Write2/Write/Close as the data mover writes them, and the cartridge's
// records read straight from its tape file.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "tests/MediaFileSystem/TapeFsFixture.h"
#include "tests/support/FileBytes.h"

namespace tapewrite {

// One record of a cartridge's tape file.
struct Record {
    bool mark = false;
    bool encrypted = false;
    std::string bytes;  // stored bytes of a block (cipher text when encrypted)
    bool operator==(Record const& o) const {
        return mark == o.mark && encrypted == o.encrypted && bytes == o.bytes;
    }
};

inline uint32_t Be32(std::string const& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The records of a tape file (64-byte header, then 16-byte record headers and their bytes).
inline std::vector<Record> ReadRecords(std::string const& path) {
    std::string const all = zqtest::FileText(path);
    std::vector<Record> out;
    size_t at = 64;
    while (at + 16 <= all.size()) {
        unsigned char const kind = static_cast<unsigned char>(all[at]);
        unsigned char const flags = static_cast<unsigned char>(all[at + 1]);
        uint32_t const stored = Be32(all, at + 4);
        if (at + 16 + stored > all.size()) break;
        Record r;
        r.mark = kind == 2;
        r.encrypted = (flags & 1) != 0;
        r.bytes = all.substr(at + 16, stored);
        out.push_back(std::move(r));
        at += 16 + stored;
    }
    return out;
}

inline Record Mark() { return Record{true, false, {}}; }
inline Record Block(std::string bytes) { return Record{false, false, std::move(bytes)}; }

}  // namespace tapewrite

class TapeWriteTest : public TapeFsTest {
public:
    static constexpr int kBlockKB = 4;
    static constexpr long kBlock = kBlockKB * 1024;

protected:

    void SetUp() override {
        TapeFsTest::SetUp();
        auto r = reservation.Reservation();
        r.blockSizeKB = kBlockKB;
        r.numFilesOnVolume = 1;
        r.cachedFileMark = -1;
        reservation.SetReservation(r);
        Label();
    }

    std::string CartridgePath(std::string const& barcode = kBarcode) const {
        return ZqTapeLab::DriveFolder(kDriveName) + "/" + barcode + ".zqtape";
    }
    std::vector<tapewrite::Record> Records(std::string const& barcode = kBarcode) const {
        return tapewrite::ReadRecords(CartridgePath(barcode));
    }

    // A drive object of the lab drive outside any file system, the cartridge change heard.
    static std::unique_ptr<ZQScsiTapeDrive> RawDrive() {
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(kMediaType, kDevice, token, 0, "", "", "", -1));
        d->checkStatus();
        return d;
    }

    // Tape file 0: one block of label text and a mark; the volume then holds one file.
    void Label() {
        auto d = RawDrive();
        ASSERT_EQ(d->load(), 0);
        ASSERT_TRUE(d->SetBlockSize(kBlock));
        std::string label(kBlock, ' ');
        label.replace(0, 5, "LABEL");
        unsigned long put = 0;
        d->write(reinterpret_cast<unsigned char const*>(label.data()), kBlock, put);
        d->writeFileMark(1);
        d->rewind();
    }

    // Marks and blocks after file 0 that stand for chunks written earlier, leaving the head
    // at the end of data.
    void AppendFiles(int files) {
        auto d = RawDrive();
        ASSERT_TRUE(d->SetBlockSize(kBlock));
        d->rewind();
        ASSERT_EQ(d->forwardFileMark(1), 0);
        for (int i = 0; i < files; ++i) {
            std::string b(kBlock, static_cast<char>('a' + i));
            unsigned long put = 0;
            d->write(reinterpret_cast<unsigned char const*>(b.data()), kBlock, put);
            d->writeFileMark(1);
        }
    }

    // The trailer text of a chunk whose trailer file is the given tape file, on the medium.
    static std::string TrailerText(long long fileNumber, char const* mediaId = kMediaId) {
        char head[512];
        std::snprintf(head, sizeof head,
                      "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize %ld\nChunkId 900%lld\nVolumeId %d\nFileMarkNumber "
                      "%lld\nTesmarVersion 11.0\nuniqueMediaIdString %s\nHwEncKey \n",
                      kBlock, fileNumber, kVol, fileNumber, mediaId);
        std::string t(head);
        t.resize(kBlock, '0');
        return t;
    }

    // Chunk data of n bytes: whole blocks go through Write2, a tail through Write, which
    // Close pads with '0'.
    static std::string Data(size_t n, char seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
        return s;
    }

    // Creates and writes one archive file of the kind; the result of Close (or -1 before).
    static int WriteFile(media_fsTapeCat& fs, std::string const& bytes, int kind) {
        MediaFSArchiveFileId_t id = Chunk(kind);
        if (fs.Create(&id, 0) != 0) return -1;
        size_t at = 0;
        for (; at + kBlock <= bytes.size(); at += kBlock) {
            bool eom = false;
            if (fs.Write2(bytes.data() + at, kBlock, eom) != kBlock) return -1;
        }
        if (at < bytes.size() && fs.Write(bytes.data() + at, bytes.size() - at) < 0) return -1;
        return fs.Close();
    }

    // One chunk: its data file and its trailer file naming the file number the data mover
    // reads after the data file is closed.
    static int WriteChunk(media_fsTapeCat& fs, std::string const& data) {
        if (WriteFile(fs, data, MediaFSArchiveFileId_t::KIND_CHUNK) != 0) return -1;
        return WriteFile(fs, TrailerText(fs.GetFileNumber()), MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER);
    }

    static std::string Padded(std::string data) {
        data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '0');
        return data;
    }

    // Records of a chunk as it must stand on tape.
    static std::vector<tapewrite::Record> ChunkRecords(std::string const& data, long long trailerFile) {
        std::vector<tapewrite::Record> out;
        std::string const padded = Padded(data);
        for (size_t at = 0; at < padded.size(); at += kBlock) out.push_back(tapewrite::Block(padded.substr(at, kBlock)));
        out.push_back(tapewrite::Mark());
        out.push_back(tapewrite::Block(TrailerText(trailerFile)));
        out.push_back(tapewrite::Mark());
        return out;
    }

    void SetCachedMark(long long mark, long long numFiles) {
        auto r = reservation.Reservation();
        r.cachedFileMark = mark;
        r.cachedFileMarkKind = mark < 0 ? 0 : 1;
        r.numFilesOnVolume = numFiles;
        reservation.SetReservation(r);
    }

    static uint64_t Spacings() { return zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpForwardFileMarks); }
    static uint64_t Rewinds() { return zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpRewind); }
    static uint64_t BackSpacings() { return zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpBackwardFileMarks); }
    static uint64_t Reads() { return zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpRead); }
};
