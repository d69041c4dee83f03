#pragma once
// A dedup chunk written through the store as the deduplicating mover writes it, and
// readers bound to it: the fixture of the SFile data-file reader's tests.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "common/ZQlog.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqControl.h"
#include "platform/identity/LoggedOnUser.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

class SIFileTest : public DedupStoreTest {
protected:
    static constexpr int64_t kChunk = 50;
    static constexpr unsigned kTagSize = 96;

    // Readers impersonate the mount path's user, as on a media host.
    void SetUp() override {
        DedupStoreTest::SetUp();
        ASSERT_TRUE(user.Init("backup", nullptr, true));
        fsParams.User.ullToken = reinterpret_cast<uintptr_t>(user.GetToken());
    }

    struct Block {
        unsigned object = 0;
        Slot slot;
        std::vector<char> bytes;
    };

    // A block as stored: its data size and tag count give size + 96 * (tags + 2) bytes
    // (start tag, the block's own tags, end tag). The store treats them as opaque.
    static std::vector<char> StoredBlock(unsigned size, unsigned tags, unsigned seed) {
        return Pattern(size + kTagSize * (tags + 2), seed);
    }

    // Five blocks, two to an SFile: SFiles 1, 2 and 3. One block is larger than the
    // reader's buffer, so reads also bypass it.
    void WriteChunk(int64_t chunk = kChunk) {
        SetRegNumber("MaxSFileContainerItems", 2);
        struct Shape {
            unsigned size, tags;
        };
        Shape const shapes[] = {{100, 1}, {5000, 3}, {70000, 2}, {1, 0}, {300, 5}};
        auto w = Store();
        ASSERT_EQ(Create(*w, ChunkId(chunk)), 0);
        unsigned object = 0;
        for (auto const& s : shapes) {
            ++object;
            Block b{object, {}, StoredBlock(s.size, s.tags, object + static_cast<unsigned>(chunk))};
            b.slot = PutBlock(*w, object, b.bytes, nullptr);
            blocks.push_back(b);
        }
        ASSERT_EQ(Checkpoint(*w), 0);
        ASSERT_EQ(w->Close(), 0);
        ASSERT_GE(blocks.back().slot.sfile, 2u) << "the chunk must span SFiles";
    }

    std::unique_ptr<CSIFile> Reader(int64_t chunk = kChunk, CFSInitParams* params = nullptr) {
        auto r = std::make_unique<CSIFile>(&logDef);
        EXPECT_EQ(r->Init(params ? params : &fsParams, static_cast<unsigned long long>(chunk), kVol, false), 0);
        return r;
    }

    // Reads n bytes of the tag stream; the result's size is what the read returned.
    static std::vector<char> ReadMeta(CSIFile& r, size_t n, unsigned* result = nullptr) {
        std::vector<char> out(n);
        unsigned const got = r.ReadMetaData(out.data(), static_cast<unsigned>(n));
        if (result) *result = got;
        out.resize(got <= n ? got : 0);
        return out;
    }
    static std::vector<char> ReadDataBytes(CSIFile& r, size_t n, unsigned* result = nullptr) {
        std::vector<char> out(n);
        unsigned const got = r.ReadData(out.data(), static_cast<unsigned>(n));
        if (result) *result = got;
        out.resize(got <= n ? got : 0);
        return out;
    }

    static int Open(CSIFile& r, Block const& b) {
        return r.OpenDataFileAndSeek(b.object, b.slot.sfile, b.slot.offset, 0);
    }

    static int64_t MMOf(CYjError const& e) { return FXErrorUtil::Number(e); }

    static void Write(std::string const& path, std::vector<char> const& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    static void Truncate(std::string const& path, uintmax_t size) { std::filesystem::resize_file(path, size); }

    CLoggedOnUser user;
    _ZqLogDef logDef;
    std::vector<Block> blocks;
};
