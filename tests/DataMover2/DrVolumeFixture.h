#pragma once
// Fixture of the DR scan and read tests: the objects a backup leaves on a volume (archive-file
// header and trailer texts, chunk headers of version 1 and 2, tag records in network order, a
// version-1 chunk trailer, a chunk-map trailer), written as tape files onto a lab cartridge or
// as chunk files into a disk volume folder, and a data mover in DR-reader mode over either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/TagHeader.h"
#include "hostkit/HostStream.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/scsi/ZqTapeLab.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/ChunkMapTrailerText.h"
#include "tests/support/LabDrive.h"
#include "tests/support/ZqTestEnv.h"

namespace drvolume {

inline constexpr char kDriveName[] = "d0";
inline constexpr char kDevice[] = "/dev/nst0";
inline constexpr char kBarcode[] = "DR0001";
inline constexpr int kTapeMediaType = 100;
// Media types above this one (up to kLastVirtualTape) are virtual tapes.
inline constexpr int kVirtualTapeMediaType = 8995;
inline constexpr int kDiskMediaType = 10001;
// Small blocks keep the volumes tiny: the first block of a chunk is its header and 3 KiB.
inline constexpr int kBlockKB = 4;
inline constexpr int kBlock = kBlockKB * 1024;
inline constexpr int kHeaderBytes = kDrReaderPeekSize;
inline constexpr int kTagBytes = kTagHeaderSize;
inline constexpr int kVolumeId = 7;

// A text that does not run to the end of its object is padded with blanks to the size the
// writer gives it.
inline std::string Padded(std::string text, size_t size = kHeaderBytes) {
    if (text.size() < size) text.resize(size, ' ');
    return text;
}

// Archive-file header (or trailer) text of version 1 or 2, padded to 1,024 bytes.
inline std::string ArchiveFileText(bool trailer, int version, int afId, std::string const& name = "a b",
                                   std::string const& client = "host1") {
    std::string const tag = trailer ? "ARCHIVE_FILE_TRAILER_VERSION" : "ARCHIVE_FILE_HEADER_VERSION";
    std::string const v = std::to_string(version);
    std::string t = tag + " " + v + " \n " + (trailer && version == 2 ? "TrailerSize" : "HeaderSize") +
                    " 512 \n FileId " + std::to_string(afId) +
                    " \n FileSeqNo 1 \n StreamId 6 \n ArchiveFileGroup grp \n AgroupId 3 \n CopyId 7 \n AppId 55 \n ";
    if (version == 2)
        t += "JobId 12\n AppType 29 \n BackupLevel 1 \n BackupTime 1700 \n FileType 1 \n SubAppType 2 \n ClientName " +
             client + " \n ArchiveFileName " + name + " \n TesmarVersion 11 x \n";
    if (trailer) t += " PhysicalFileSize 100\nLogicalFileSize 200\n";
    if (trailer)
        t += version == 2 ? "ARCHIVE_FILE_TRAILER_END 2 \n" : "ARCHIVE_FILE_TRAILER_VERSION 1 \n";
    else
        t += "ARCHIVE_FILE_HEADER_END " + v + " \n";
    return Padded(t);
}

struct ChunkHeaderFields {
    int version = 1;
    int headerSize = kHeaderBytes;
    int afId = 4;
    int fileSeqNo = 1;
    int chunkSeqNo = 1;
    int volume = kVolumeId;
    int volumeFileMark = 2;
};

// A chunk header of version 1 or 3 (the keyword layout) or 2 (with a tag-header offset),
// padded to 1,024 bytes.
inline std::string ChunkHeaderText(ChunkHeaderFields const& f) {
    std::string const v = std::to_string(f.version);
    std::string const common = "HeaderSize " + std::to_string(f.headerSize) + " FileId " + std::to_string(f.afId) +
                               " FileSeqNo " + std::to_string(f.fileSeqNo) + " ChunkSeqNo " +
                               std::to_string(f.chunkSeqNo) + " ChunkVol " + std::to_string(f.volume) +
                               " ChunkVolFM " + std::to_string(f.volumeFileMark);
    if (f.version == 2)
        return Padded("CHUNK_HEADER_VERSION 2 " + common + " TagHeaderOffset 0 CHUNK_HEADER_END 2");
    return Padded("CHUNK_HEADER_VERSION " + v + " \n " + common + " \n CHUNK_HEADER_END " + v + " \n");
}

// One tag record in network order: the 96-byte header and n payload bytes derived from seed.
inline std::string TagRecord(uint32_t afId, uint32_t n, unsigned seed = 1, uint32_t type = 1) {
    _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(type, n, afId, seed);
    std::string r(reinterpret_cast<char const*>(&h), sizeof h);
    for (uint32_t i = 0; i < n; ++i) r += static_cast<char>('a' + (i * 7 + seed) % 26);
    return r;
}

// A record that fills what is left of a chunk's first block behind its 1,024-byte header.
inline std::string FirstBlockRecord(uint32_t afId, int block = kBlock) {
    return TagRecord(afId, static_cast<uint32_t>(block - kHeaderBytes - kTagBytes), 99);
}

// A version-1 chunk trailer, padded to 1,024 bytes.
inline std::string ChunkTrailerV1(long long physical, long long logical, int afId = 4) {
    return Padded("CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n FileId " + std::to_string(afId) +
                  " \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol " + std::to_string(kVolumeId) +
                  " \n ChunkVolFM 2 \n ChunkLogicalSize " + std::to_string(logical) + " \n ChunkPhysicalSize " +
                  std::to_string(physical) + " \n CHUNK_TRAILER_END 1 \n");
}

// One archive-file section of a chunk-map trailer.
struct TrailerSection {
    int afId = 4;
    int appType = 29;
    std::string name = "docs";
    long long physical = 1000;
    long long logical = 2000;
    int chunkSeq = 1;
    std::string dataKey;  // "DataEncKey" text
    std::string rsaKey;   // "RsaPriKey" text
};

struct TrailerFields {
    long long chunkId = 4711;
    int fileMark = 2;
    int volumeId = kVolumeId;
    std::string hwKey;  // "HwEncKey" text
    // "TrailerSize" value: -1 its own length, a text of its own when set (e.g. garbage).
    long long trailerSize = -1;
    std::string trailerSizeText;
    bool withTrailerSize = true;
    std::vector<TrailerSection> sections{TrailerSection{}};
};

// A chunk-map trailer laid out as the writer lays it (header section, then one section a
// file, each padded with '0', no terminator).
inline std::string ChunkMapTrailer(TrailerFields const& f) {
    size_t const size = ChunkInfo::kTrailerHeaderSection + f.sections.size() * ChunkInfo::kTrailerArchFileSection;
    std::string h = "CHUNK_MAP_TRAILER_VERSION 5\n";
    if (f.withTrailerSize)
        h += "TrailerSize " +
             (f.trailerSizeText.empty() ? std::to_string(f.trailerSize < 0 ? static_cast<long long>(size) : f.trailerSize)
                                        : f.trailerSizeText) +
             "\n";
    h += "NumberOfArchFilesInChunk " + std::to_string(f.sections.size()) + "\nArdmeshId 2\nChunkId " +
         std::to_string(f.chunkId) + "\nArchGroupId 3\nCopyId 5\nStreamId 6\nMediaGroupId 1\nFileMarkNumber " +
         std::to_string(f.fileMark) + "\nVolumeId " + std::to_string(f.volumeId) +
         "\nTotalPhysicalChunkSize 3000\nTotalLogicalChunkSize 6000\nTesmarVersion 11.40\nuniqueMediaIdString "
         "MEDIA-7\nHwEncKey " + f.hwKey + "\nSIDBEngineId 0\nCargohostVersion 11.40\n";
    std::vector<std::string> sections;
    for (TrailerSection const& s : f.sections)
        sections.push_back("ArchiveFileVersion 2\nArchFileId " + std::to_string(s.afId) +
                           "\nIsArchFileClosed 1\nAppId 55\nJobId 12\nCreateJobId 11\nAppType " +
                           std::to_string(s.appType) + "\nBackupLevel 1\nBackupTime 1700\nFileType 1\nFileSeqNo 1\n"
                           "ClientName host1\nArchiveFileName " + s.name + "\nChunkSeqNumber " +
                           std::to_string(s.chunkSeq) + "\nPhysicalSizeInChunk " + std::to_string(s.physical) +
                           "\nLogicalSizeInChunk " + std::to_string(s.logical) +
                           "\nPhysicalOffsetForChunk 0\nLogicalOffsetForChunk 0\nEncryptionType " +
                           (s.dataKey.empty() ? "0" : "3") + "\nNeedPassPhrase 0\nDataEncKey " + s.dataKey +
                           "\nRsaPriKey " + s.rsaKey + "\nObjNameForNAS N/A\nObjNameVersionForNAS 0\n");
    return zqtest::ChunkMapTrailerText(h, sections);
}

// A version-1 chunk as it lies in its tape file: header, a record filling the first block,
// the records, then the chunk trailer (omitted when withTrailer is false).
inline std::string ChunkV1(std::vector<uint32_t> const& payloads, bool withTrailer = true, int afId = 4) {
    ChunkHeaderFields h;
    h.afId = afId;
    std::string c = ChunkHeaderText(h) + FirstBlockRecord(static_cast<uint32_t>(afId));
    long long physical = 0, logical = 0;
    unsigned seed = 1;
    for (uint32_t n : payloads) {
        c += TagRecord(static_cast<uint32_t>(afId), n, seed++);
        physical += kTagBytes + n;
        logical += n;
    }
    if (withTrailer) c += ChunkTrailerV1(physical, logical, afId);
    return c;
}

// The blocks of a tape file: the bytes cut into whole blocks, the last one padded with '0'
// as the writer pads it.
inline std::vector<std::string> Blocks(std::string bytes, int block = kBlock) {
    if (bytes.empty()) return {};
    size_t const b = static_cast<size_t>(block);
    bytes.resize((bytes.size() + b - 1) / b * b, '0');
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += b) out.push_back(bytes.substr(at, b));
    return out;
}

// The data mover in DR-reader mode with its members in reach.
class DrMover : public DataMoverBaseTapeCat {
public:
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_bNDMP;
    using DataMoverBaseTapeCat::m_bStartMonitor;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iMediaType;
    using DataMoverBaseTapeCat::m_MediaObject;
    using DataMoverBaseTapeCat::m_mountPath;
    using DataMoverBaseTapeCat::m_nDrStartFileMarker;
    using DataMoverBaseTapeCat::m_sMetadataLoc;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::m_userApplicationType;
    int ErrorCode() const { return getErrorCode(); }
    void SetErrorCode(int code) { setErrorCode(code); }
};

// A DR scan step as it came back.
struct Step {
    int result = 0;
    bool end = false;
    int code = 0;
    int fileNumberBefore = 0;
    int fileNumberAfter = 0;
    DrReaderMetaData md;
};

class DrVolumeTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqtest::SetUpLabDrive(PathIn("lab"), kDriveName, kDevice, "SN-D0", kBarcode, kTapeMediaType);
        std::filesystem::create_directories(MetadataDir());
    }
    void TearDown() override {
        ZqTapeLab::MediaErrorAt(kDriveName, std::nullopt);
        ::unsetenv("ZQ_TAPE_LAB");
        ZqTestEnv::TearDown();
    }

    std::string MetadataDir() const { return PathIn("drmeta"); }

    // Writes the tape files from the beginning of the cartridge, each of whole blocks and
    // closed by one file mark (the last one left open when closeLast is false).
    static void WriteTape(std::vector<std::string> const& files, bool closeLast = true, int block = kBlock) {
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(
            ZQScsiTapeDrive::instance(kTapeMediaType, kDevice, token, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        ASSERT_EQ(d->load(), 0);
        ASSERT_EQ(d->rewind(), 0);
        ASSERT_TRUE(d->SetBlockSize(static_cast<unsigned long>(block)));
        for (size_t i = 0; i < files.size(); ++i) {
            for (std::string const& b : Blocks(files[i], block)) {
                unsigned long put = 0;
                ASSERT_EQ(d->write(reinterpret_cast<unsigned char const*>(b.data()), b.size(), put), 0);
            }
            if (closeLast || i + 1 < files.size()) {
                ASSERT_EQ(d->writeFileMark(1), 0);
            }
        }
    }

    // Bytes appended behind the cartridge's last record: a record torn by a crash. The drive
    // lost power with it; its power-on report is taken, as the first program after it would.
    static void TearTapeTail(std::string const& bytes) {
        std::string const path = tapetest::CartridgePath(kBarcode);
        ASSERT_FALSE(path.empty());
        std::ofstream(path, std::ios::binary | std::ios::app).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        long long const token = 1;
        std::unique_ptr<ZQScsiTapeDrive> d(
            ZQScsiTapeDrive::instance(kTapeMediaType, kDevice, token, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        d->checkStatus();
    }

    // Index among the cartridge's records (marks counted) of tape file f's first block.
    static uint64_t FirstRecordOf(size_t f) {
        tapetest::Cartridge const c = tapetest::ReadCartridge(kBarcode);
        EXPECT_LT(f, c.files.size());
        return f < c.files.size() && !c.files[f].blocks.empty() ? c.files[f].blocks.front().record : 0;
    }

    // A disk volume folder holding the chunk files, as the disk file system hands them out;
    // names must start with "CHUNK".
    std::string DiskVolume(std::vector<std::pair<std::string, std::string>> const& files) {
        std::string const folder = PathIn("disk/ZQ_MAGNETIC/V_" + std::to_string(++m_diskVolumes));
        std::filesystem::create_directories(folder);
        for (auto const& [name, bytes] : files)
            std::ofstream(folder + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return folder;
    }

    // A mover in DR-reader mode over the access path, its catalogue scan started at the file
    // number; 0, or the first failing call's result.
    int StartScan(DrMover& dm, int mediaType, std::string const& accessPath, int startFileNumber = 1,
                  int blockKB = kBlockKB) {
        dm.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
        if (dm.Init(dmhost::ReadParams(600), nullptr) != 0) return -1;
        std::string path = accessPath;
        dm.DrReaderSetAccessPath(path.data());
        dm.DrReaderSetMediaType(mediaType);
        dm.SetMetadatLoc(MetadataDir());
        if (int const r = dm.DrReaderInitRestoreMedia(); r != 0) return r;
        if (int const r = dm.DrReaderSetVolumeBlockSize(blockKB); r != 0) return r;
        dm.DrReaderSetStartingFileMarkerNumber(startFileNumber);
        return dm.DrReaderInitCatalogOperation(0);
    }

    // One scan step with the detect-trailer option on.
    static Step Next(DrMover& dm, bool detectTrailer = true) {
        Step s;
        s.fileNumberBefore = dm.m_chunkInfo.getFileNumber();
        s.result = dm.DrReaderGetChunkInformation(s.md, s.end, detectTrailer);
        s.code = dm.ErrorCode();
        s.fileNumberAfter = dm.m_chunkInfo.getFileNumber();
        return s;
    }

    // Steps until the end of the volume or a failure (at most limit steps).
    static std::vector<Step> Scan(DrMover& dm, int limit = 64) {
        std::vector<Step> steps;
        for (int i = 0; i < limit; ++i) {
            steps.push_back(Next(dm));
            if (steps.back().end || steps.back().result != 0) return steps;
        }
        ADD_FAILURE() << "the scan never ends";
        return steps;
    }

    int m_diskVolumes = 0;
};

}  // namespace drvolume
