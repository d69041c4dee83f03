/*
 * Gives disk tests a RealMagneticFS whose inner state can be read from outside. DiskTest takes the
 * context, the parameters and the volume folder from VolumeFolderTest, points the access path at
 * that folder and hands out a TestDisk after Init. The accessors return members as they stand at
 * the call, so a test runs an operation on the object first and then looks at the flags and
 * counters.
 */
#pragma once
// A disk volume folder in the test's platform home, and a disk file system on it that
// shows its inner state.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/control/FsControl.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"
#include "tests/support/FileBytes.h"

using zqtest::FileBytes;

class TestDisk : public RealMagneticFS {
public:
    TestDisk(_JobContext* ctx, CFSInitParams& params) : RealMagneticFS(ctx, params, 0) {}
    std::string const& ChunkFileName() const { return m_sChunkFileName; }
    bool DiskFull() const { return m_bDiskFull; }
    bool VolumeFull() const { return m_bSpanning; }
    bool CloseChunkFlag() const { return m_bCloseChunk; }
    long long LastWriteCount() const { return m_llLastWriteCount; }
    long long FreeKB() const { return m_nFreeKB; }
    unsigned long long SpaceCheckInterval() const { return m_ullSpaceCheckInterval; }
    long long ReadableBytes() const { return m_nReadableBytes; }
    std::string const& ErrorText() const { return m_sErrorString; }
    void SetMediaOpType(int t) { m_nMediaOpType = t; }
};

class DiskTest : public VolumeFolderTest {
protected:
    static constexpr long kBlock = 64 * 1024;

    MediaFsInitParams DiskParams(int mode = 1) {
        MediaFsInitParams p = Params(mode);
        p.m_sAccessPath = volume;
        return p;
    }

    // A failed Init is recorded without ending the test, so the caller still receives the object;
    // the error text is in the failure message.
    std::unique_ptr<TestDisk> Disk(int mode = 1) {
        auto fs = std::make_unique<TestDisk>(&ctx, fsParams);
        EXPECT_EQ(fs->Init(DiskParams(mode), false), 0) << fs->ErrorText();
        return fs;
    }

    // 131 is odd, so the bytes run through all 256 values before they repeat. Byte 1 with seed 1
    // is 131 + 7 = 138.
    static std::vector<char> Pattern(size_t n, unsigned seed) {
        std::vector<char> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
        return v;
    }

    static void WriteFile(std::string const& path, size_t n) {
        std::ofstream out(path, std::ios::binary);
        out << std::string(n, 'x');
    }

    static MediaFSArchiveFileId_t ChunkId(int64_t chunkId, int kind = MediaFSArchiveFileId_t::KIND_CHUNK) {
        MediaFSArchiveFileId_t id = Chunk(kind);
        id.m_nChunkId = chunkId;
        id.m_nArchFileId = 21;
        return id;
    }
};
