/*
 * Builds catalogue records in memory, stores them in a database under the test's home, runs an
 * export over that database and reads the resulting files back. A test fills a Catalogue through
 * its Add methods, adjusts fields through the references they return, and calls Write before
 * Export, since the export reads the database and not the records. The row table gives the readers
 * each file's row size, so rows can be counted from the file length alone.
 */
#pragma once
// A small catalogue written straight into a catalogue database, and the capture files an
// export made of it, read back by name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DR/DRDatabase.h"
#include "tape_catalog/TapeCatHelper.h"
#include "tests/DR/DRDatabaseFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace tapecatcapture {

// The ten row files and their row sizes.
struct RowFile {
    char const* name;
    size_t rowSize;
};
// Tests index this table by number and list expected row counts in its order, so moving an entry
// means changing them too.
inline constexpr RowFile kRowFiles[] = {
    {"APP_Ardmesh", 12728}, {"APP_Client", 6312}, {"APP_Application", 656}, {"archFile", 10300},
    {"archChunkMapping", 96}, {"archChunk", 456},  {"MMVolume", 320},       {"MMMedia", 776},
    {"JMBkpStats", 1656},     {"archFileCopy", 1112},
};
inline constexpr char kMediaInfo[] = "TapeCatMediaInfo";

// A text into a zeroed field, unterminated when it fills the field.
template <size_t N>
void PutText(char (&field)[N], char const* text) {
    // Relies on the field being zeroed: a shorter text gets its NUL from the bytes already there,
    // while "ABCDE" in a four-byte field stores "ABCD" with no NUL.
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// What the catalogue pass would have stored; tests change fields before Write.
struct Catalogue {
    // Held by pointer, so references to archive files and chunks survive later additions; those
    // from AddMap and AddLabel point into the vectors and may dangle after the next one.
    std::vector<std::unique_ptr<AFileMetaDataRec>> aFiles;
    std::vector<std::unique_ptr<ChunkInfoRec>> chunks;
    std::vector<AFileChunkMapRec> maps;
    std::vector<OMLDataRec> labels;

    AFileMetaDataRec& AddAFile(uint32_t id, char const* client, uint32_t appId, uint32_t appType, uint64_t job) {
        aFiles.push_back(drdbtest::AFile(id, appType, job, ("/data/file" + std::to_string(id)).c_str(), true));
        AFileMetaDataRec& af = *aFiles.back();
        PutText(af.clientName, client);
        af.appId = appId;
        af.aGroupId = 4;
        af.copyId = 1;
        af.backupTime = 1700000000;
        std::strcpy(af.productVersion, "11.0");
        return af;
    }
    ChunkInfoRec& AddChunk(uint32_t high, uint32_t low, uint32_t fileMark, uint32_t volumeId, char const* mediaId) {
        chunks.push_back(drdbtest::Chunk(high, low, fileMark));
        ChunkInfoRec& c = *chunks.back();
        c.volumeId = volumeId;
        c.adminDomainIdLow = 5;
        // Sizes grow with the file mark, so chunks can be told apart: mark 2 gives 8192 physical
        // and 8000 logical bytes.
        c.physicalSizeLow = 4096 * fileMark;
        c.logicalSizeLow = 4000 * fileMark;
        PutText(c.mediaId, mediaId);
        std::strcpy(c.diskAccessPath, "/mp/ZQ_MAGNETIC/V_3");
        return c;
    }
    AFileChunkMapRec& AddMap(uint32_t aFileId, uint32_t high, uint32_t low, uint32_t seqNo, uint32_t size) {
        maps.push_back(drdbtest::ChunkMap(aFileId, high, low, seqNo));
        maps.back().physicalSizeLow = size;
        // One less than the physical size, so a mix-up of the two shows: maps of 100, 200 and 300
        // sum to 600 physical but 597 logical.
        maps.back().logicalSizeLow = size - 1;
        return maps.back();
    }
    OMLDataRec& AddLabel(char const* mediaId, char const* domain = "5") {
        labels.push_back(OMLDataRec{});
        OMLDataRec& l = labels.back();
        PutText(l.mediaId, mediaId);
        l.mediaGroupId = 9;
        PutText(l.adminDomainId, domain);
        l.creationTime = 1600000000;
        return l;
    }

    // A fresh database at base holding these records.
    void Write(std::string const& base) const {
        std::filesystem::path const folder = std::filesystem::path(base).parent_path();
        // Deletes everything beside the database too, so base needs a folder of its own.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        CDRDatabase db;
        ASSERT_TRUE(db.Init());
        ASSERT_TRUE(db.CreateDb(base));
        for (auto const& af : aFiles) ASSERT_EQ(db.AddAFileMetaData(af.get()), 0);
        for (auto const& c : chunks) ASSERT_EQ(db.AddChunkData(c.get()), 0);
        // Copied per record, so the call gets a mutable record while this const method leaves its
        // own untouched.
        for (auto m : maps) ASSERT_EQ(db.AddChunkMapRecord(&m), 0);
        for (auto l : labels) ASSERT_EQ(db.AddOMLData(&l), 0);
        db.Done();
    }
};

// Two archive files of one client, application and job on one chunk of one volume.
inline Catalogue TwoFilesOneChunk() {
    // The job number needs more than 32 bits, and both maps name chunk 500, so two mapping rows go
    // with a single chunk row.
    Catalogue c;
    c.AddAFile(11, "alpha", 7, 2, 0x100000021);
    c.AddAFile(12, "alpha", 7, 2, 0x100000021);
    c.AddChunk(0, 500, 1, 3, "MEDIA01");
    c.AddMap(11, 0, 500, 1, 1000);
    c.AddMap(12, 0, 500, 1, 2000);
    c.AddLabel("MEDIA01");
    return c;
}

class TapeCatCaptureTest : public ZqTestEnv {
protected:
    std::string Base() const { return PathIn("db/catalog"); }
    // The slash matters: callers append file names directly to this text.
    std::string Capture() const { return PathIn("capture") + "/"; }

    void SetUp() override {
        ZqTestEnv::SetUp();
        std::filesystem::create_directories(PathIn("capture"));
    }

    // One export on a fresh helper, as the catalogue entry runs it.
    bool Export(std::string const& directory, TapeCatHelper& helper) {
        // The helper belongs to the caller, who can read its error code and file list after the
        // export.
        helper.setCatalogDBName(Base());
        helper.SetMediaId(77);
        return helper.CreateMetadataFiles(directory);
    }
    bool Export(std::string const& directory) {
        TapeCatHelper helper;
        return Export(directory, helper);
    }

    std::filesystem::path RowPath(std::string const& name) const { return Capture() + name; }
    std::filesystem::path CompanionPath(std::string const& name) const { return Capture() + name + ".txt"; }
    std::vector<unsigned char> Rows(std::string const& name) const {
        return zqtest::FileBytes<unsigned char>(RowPath(name));
    }
    // Rows in the file; -1 when it does not exist.
    long RowCount(RowFile const& file) const {
        std::error_code ec;
        auto const size = std::filesystem::file_size(RowPath(file.name), ec);
        if (ec) return -1;
        // A partial row fails the test but does not stop it: 1400 bytes of 656-byte rows leave 88
        // over and still return 2.
        EXPECT_EQ(size % file.rowSize, 0u) << file.name;
        return static_cast<long>(size / file.rowSize);
    }
    // Every file of the capture folder with its bytes.
    std::map<std::string, std::string> Files() const {
        // Sorted by name, so two snapshots compare equal whatever order the folder is listed in.
        std::map<std::string, std::string> out;
        for (auto const& e : std::filesystem::directory_iterator(Capture()))
            out[e.path().filename().string()] = zqtest::FileText(e.path());
        return out;
    }
};

template <class T>
T At(std::vector<unsigned char> const& bytes, size_t offset) {
    T v{};
    // Copying avoids a misaligned read, and a value reaching past the end comes back as zero, so
    // check the size before expecting a zero.
    if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

inline uint32_t Mode(std::filesystem::path const& path) {
    struct stat st{};
    // The mask drops the file type, turning 0100600 into 0600; a failed stat gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace tapecatcapture
