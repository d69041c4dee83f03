// The export of a catalogue whose records are damaged: the input becomes the archive-file,
// chunk, chunk-map and label records of a small catalogue (texts unterminated, key texts of any
// length, maps without chunks, chunks without labels). The export either fails with a code
// or leaves whole rows and a complete media-information file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DR/DRDatabase.h"
#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "tape_catalog/TapeCatHelper.h"

namespace {

std::string DbFolder() { return zqfuzz::PrivateHome() + "/db"; }
std::string Capture() { return zqfuzz::PrivateHome() + "/capture/"; }

struct RowFile {
    char const* name;
    size_t rowSize;
};
constexpr RowFile kRowFiles[] = {
    {"APP_Ardmesh", 12728}, {"APP_Client", 6312}, {"APP_Application", 656}, {"archFile", 10300},
    {"archChunkMapping", 96}, {"archChunk", 456},  {"MMVolume", 320},       {"MMMedia", 776},
    {"JMBkpStats", 1656},     {"archFileCopy", 1112},
};

// Bytes of the archive-file record taken from the input: numbers, names and the start of the key.
constexpr size_t kAFileBytes = offsetof(AFileMetaDataRec, dataEncKey) + 256;
// Of the chunk record: its numbers, access path and media id.
constexpr size_t kChunkFrom = offsetof(ChunkInfoRec, chunkIdHigh);
constexpr size_t kChunkTo = offsetof(ChunkInfoRec, hwEncKey);

// The input read front to back; zeros once it is used up.
class Input {
public:
    Input(uint8_t const* data, size_t size) : m_data(data), m_size(size) {}
    void Take(void* out, size_t n) {
        size_t const have = m_at < m_size ? std::min(n, m_size - m_at) : 0;
        if (have) std::memcpy(out, m_data + m_at, have);
        std::memset(static_cast<char*>(out) + have, 0, n - have);
        m_at += have;
    }
    uint8_t Byte() {
        uint8_t b = 0;
        Take(&b, 1);
        return b;
    }

private:
    uint8_t const* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// One archive file, two chunks of it, their maps and one label, the records built as the input
// says: the layout the seed follows.
bool WriteCatalogue(Input& in) {
    std::error_code ec;
    std::filesystem::remove_all(DbFolder(), ec);
    std::filesystem::create_directories(DbFolder());
    CDRDatabase db;
    if (!db.Init() || !db.CreateDb(DbFolder() + "/catalog")) return false;
    int const aFiles = 1 + (in.Byte() & 1);
    for (int i = 0; i < aFiles; ++i) {
        auto af = std::make_unique<AFileMetaDataRec>();
        in.Take(af.get(), kAFileBytes);
        // Key texts around the row's 1,024-byte field.
        if (uint8_t const key = in.Byte(); key & 0x80) std::memset(af->dataEncKey, 'k', 1000 + (key & 0x3f));
        (void)db.AddAFileMetaData(af.get());
    }
    int const chunks = in.Byte() % 4;
    for (int i = 0; i < chunks; ++i) {
        auto chunk = std::make_unique<ChunkInfoRec>();
        in.Take(reinterpret_cast<char*>(chunk.get()) + kChunkFrom, kChunkTo - kChunkFrom);
        (void)db.AddChunkData(chunk.get());
    }
    int const maps = in.Byte() % 5;
    for (int i = 0; i < maps; ++i) {
        AFileChunkMapRec map{};
        in.Take(&map, sizeof map);
        (void)db.AddChunkMapRecord(&map);
    }
    int const labels = in.Byte() % 3;
    for (int i = 0; i < labels; ++i) {
        OMLDataRec label{};
        in.Take(&label, sizeof label);
        (void)db.AddOMLData(&label);
    }
    db.Done();
    return true;
}

void Seed(int files, char const* name);

template <class T>
void Put(std::vector<char>& out, T const& rec, size_t from, size_t to) {
    char const* bytes = reinterpret_cast<char const*>(&rec);
    out.insert(out.end(), bytes + from, bytes + to);
}

// Well-formed catalogues in the input's layout: one archive file in one chunk with its
// label; and two archive files of a client in that chunk, so that the second's rows are
// looked for among those the first wrote (of the same client, or of another).
void Seeds() {
    for (int files = 1; files <= 3; ++files)
        Seed(files, files == 3 ? "two-clients" : files == 2 ? "two-files" : "one-file");
}

void Seed(int files, char const* name) {
    std::vector<char> seed{static_cast<char>(files > 1)};
    for (int i = 0; i < std::min(files, 2); ++i) {
        auto af = std::make_unique<AFileMetaDataRec>();
        af->aFileId = 5 + static_cast<uint32_t>(i);
        af->appType = 2;
        af->createJobIdLow = af->jobIdLow = 9;
        af->isAFileClosed = 1;
        std::strcpy(af->aFileName, i ? "/data/b" : "/data/a");
        std::strcpy(af->clientName, files == 3 && i ? "other" : "client");
        Put(seed, *af, 0, kAFileBytes);
        seed.push_back(0);
    }
    seed.push_back(1);
    auto chunk = std::make_unique<ChunkInfoRec>();
    chunk->chunkIdLow = 77;
    chunk->volumeId = 3;
    chunk->fileMarkNumber = 1;
    std::strcpy(chunk->mediaId, "M-1");
    Put(seed, *chunk, kChunkFrom, kChunkTo);
    seed.push_back(static_cast<char>(std::min(files, 2)));
    for (int i = 0; i < std::min(files, 2); ++i) {
        AFileChunkMapRec map{};
        map.aFileId = 5 + static_cast<uint32_t>(i);
        map.chunkIdLow = 77;
        map.seqNo = 1;
        Put(seed, map, 0, sizeof map);
    }
    seed.push_back(1);
    OMLDataRec label{};
    std::strcpy(label.mediaId, "M-1");
    std::strcpy(label.adminDomainId, "3");
    Put(seed, label, 0, sizeof label);
    zqfuzz::WriteSeed(name, seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    std::filesystem::create_directories(Capture());
    Seeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    Input in(data, size);
    if (!WriteCatalogue(in)) std::abort();
    TapeCatHelper helper;
    helper.setCatalogDBName(DbFolder() + "/catalog");
    helper.SetMediaId(1);
    bool const ok = helper.CreateMetadataFiles(Capture());
    if (!ok) {
        if (helper.getErrorCode() == 0 || helper.getErrorText().empty()) __builtin_trap();
        return 0;
    }
    for (RowFile const& f : kRowFiles) {
        std::error_code ec;
        auto const bytes = std::filesystem::file_size(Capture() + f.name, ec);
        if (!ec && bytes % f.rowSize != 0) __builtin_trap();
    }
    std::ifstream file(Capture() + "TapeCatMediaInfo.txt", std::ios::binary);
    std::string const info{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (info.size() < 4 || info.compare(info.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    return 0;
}
