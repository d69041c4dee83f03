// SingleInstancerIndexFileCache, index files through the page cache: header and record
// images on disk, record positions in both layouts, eviction and reuse, gaps, faults of the
// file underneath.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileInterface.h"
#include "tests/MediaFileSystem/IndexTestBytes.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using idxtest::Bytes;
using idxtest::PutBE32;
using idxtest::PutBE64;
using idxtest::FileBytes;
using idxtest::RefCrc32;
using idxtest::WriteFile;

namespace {

// Drives the cache of an index object on a file opened directly, without the header and
// size checks of a full open.
template <class R, const char* M>
class TestIndex : public CIndexFile<R, M> {
    using Base = CIndexFile<R, M>;

public:
    using Page = typename Base::Page;
    using Base::EvictPage;
    using Base::m_bDirty;
    using Base::m_Hdr;
    using Base::m_Lru;
    using Base::m_MaxPages;
    using Base::m_Mode;
    using Base::m_Pages;
    using Base::m_Pos;
    using Base::m_Size;

    // The alignment is set here because Attach reads no header, and record offsets depend on it: 0
    // gives the flat layout, 512 the aligned one.
    TestIndex(CFSInitParams* params, uint32_t align) : Base(nullptr, params) { m_Hdr.AlignSize = align; }

    // Does the part of an open that the cache needs: the handle, the mode, a position of 0 and the
    // size found on disk. Mode 1 opens read-only, any other value read-write. It has to run before
    // reads and writes. With create the file is emptied, so the size starts at 0.
    CYjError Attach(std::string const& path, int mode, bool create = false) {
        int flags = (mode == 1 ? CFileInterface::kOpenReadOnly : CFileInterface::kOpenReadWrite) |
                    CFileInterface::kOpenLargeFile;
        if (create) flags |= CFileInterface::kOpenCreate | CFileInterface::kOpenTruncate;
        CYjError e = this->m_pFp->Open(path.c_str(), flags, 0600);
        if (e.IsError()) return e;
        // Reached only with an open file, so a failed open leaves path, mode, position and size as
        // they were.
        this->m_FilePath = path;
        m_Mode = mode;
        m_Pos = 0;
        uint64_t size = 0;
        e = this->m_pFp->GetSize(&size);
        m_Size = size;
        return e;
    }

    // Writes every dirty page back and forgets all pages, as a flush and close would.
    CYjError DropCache() {
        // A read-only object may not write to its file, so modified pages are thrown away here.
        // List and map are emptied together, since the list holds bare pointers to the pages.
        if (m_Mode == 1) {
            m_Lru.clear();
            m_Pages.clear();
            return CYjError::Success();
        }
        // EvictPage writes a modified page back and moves it out of the cache into p, which frees
        // it at the end of the round. An error stops the loop, and the page that failed stays
        // cached with those after it.
        while (!m_Pages.empty()) {
            std::unique_ptr<Page> p;
            CYjError e = EvictPage(p);
            if (e.IsError()) return e;
        }
        return CYjError::Success();
    }

    // Page numbers from the next victim at the front to the most recently used page at the back.
    std::vector<uint64_t> LruOrder() const {
        std::vector<uint64_t> v;
        for (auto* p : m_Lru) v.push_back(p->PageNo);
        return v;
    }

    // The record is not const because WriteEntry stores the CRC in it; the other fields are back
    // in host order afterwards. Positions may be written in any order, and a write past the end
    // leaves a gap of zeros before it.
    CYjError PutEntry(int64_t position, R& record) {
        CYjError e = this->Seek(this->CalculateOffset(position), 0);
        return e.IsError() ? e : this->WriteEntry(record);
    }

    // Reads through the cache at an absolute offset. When the file ends early, the bytes that
    // exist are still copied and the position moves past them before the error comes back.
    CYjError ReadAt(uint64_t offset, char* buf, unsigned n) {
        this->Seek(static_cast<int64_t>(offset), 0);
        return this->Read(buf, n);
    }
};

// Works on the file itself, behind the cache, so a page that is already loaded does not show the
// change. A second call with the same arguments restores the byte.
void FlipBit(std::string const& path, uint64_t offset, int bit) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ (1 << bit));
    // The read moved the stream on by one byte, so the write needs its own seek. A file stream
    // also requires a seek between reading and writing.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
}

// Per record type: a record for position i, and its stored image built independently of
// the code under test.
struct SFileTraits {
    using Rec = SSfileContainerIndexEntry;
    using Index = TestIndex<Rec, g_szSFileIndexHdrMagic>;
    // The CRC at byte 48 covers the 48 bytes before it. Dummy sits behind it at 52, so a change to
    // that word neither alters the CRC nor breaks it.
    static constexpr uint32_t kCrcAt = 48;
    static constexpr bool kFlagInsideCrc = false;
    static void ToggleFlag(Rec& r) { r.Dummy ^= 1; }
    static Rec Make(uint64_t i) {
        Rec r;
        // The base lies above 4 GiB, so an offset cut to 32 bits shows up in the comparison.
        // Position 2 gives 0x1000000006.
        r.ArchiveFileOffset = 0x1000000000ull + i * 3;
        r.ObjectNumber = i + 1;
        r.SFileOffset = 128 + i * 4096;
        r.SizeOnDisk = 4096 + 288;
        r.PrimaryRecordId = (0x3ull << 60) | (i * 7);
        r.SFileNumber = static_cast<uint32_t>(1 + i / 100);
        r.Flags = 1;
        // One record in five carries a non-zero word, starting with position 4, so both kinds pass
        // through the file.
        r.Dummy = (i % 5 == 4) ? 0xD0D0D0D0 : 0;
        return r;
    }
    // Puts each field big-endian at a fixed byte. The CRC can only be added once the first 48
    // bytes are in place, because it is computed from the stored bytes and not from the struct in
    // host order.
    static std::vector<uint8_t> Stored(Rec const& r) {
        std::vector<uint8_t> b(56, 0);
        PutBE64(b, 0, r.ArchiveFileOffset);
        PutBE64(b, 8, r.ObjectNumber);
        PutBE64(b, 16, r.SFileOffset);
        PutBE64(b, 24, r.SizeOnDisk);
        PutBE64(b, 32, r.PrimaryRecordId);
        PutBE32(b, 40, r.SFileNumber);
        PutBE32(b, 44, r.Flags);
        PutBE32(b, 48, RefCrc32(b.data(), 48));
        PutBE32(b, 52, r.Dummy);
        return b;
    }
    // Crc is left out of the comparison: Make does not set it, while a record that was written or
    // read holds it in stored form.
    static bool Same(Rec const& a, Rec const& b) {
        return a.ArchiveFileOffset == b.ArchiveFileOffset && a.ObjectNumber == b.ObjectNumber &&
               a.SFileOffset == b.SFileOffset && a.SizeOnDisk == b.SizeOnDisk &&
               a.PrimaryRecordId == b.PrimaryRecordId && a.SFileNumber == b.SFileNumber && a.Flags == b.Flags &&
               a.Dummy == b.Dummy;
    }
};

struct ChunkTraits {
    using Rec = SChunkMetaDataIndexEntry;
    using Index = TestIndex<Rec, g_szChunkIndexHdrMagic>;
    // Here the CRC is the last word and covers the 76 bytes before it. The flag at byte 44 lies
    // inside that range, so two records that differ only in the flag have different CRCs.
    static constexpr uint32_t kCrcAt = 76;
    static constexpr bool kFlagInsideCrc = true;
    static void ToggleFlag(Rec& r) { r.Dummy ^= 1; }
    static Rec Make(uint64_t i) {
        Rec r;
        r.AOffset = 0x200000000ull + i * 65536;
        r.MOffset = i * 304;
        r.ThirdValue = i ^ 0x5A5A;
        r.Reserved1 = i * 11;
        r.Reserved2 = i * 13;
        r.Reserved3 = static_cast<uint32_t>(i * 17);
        r.Dummy = (i % 7 == 6) ? 1 : 0;
        // The bytes rise by one from a start that depends on the position, so a shifted or
        // reversed copy is noticed. Position 3 gives 3, 4, 5 and so on up to 30.
        for (int k = 0; k < 28; ++k) r.Raw[k] = static_cast<uint8_t>(i + k);
        return r;
    }
    static std::vector<uint8_t> Stored(Rec const& r) {
        std::vector<uint8_t> b(80, 0);
        PutBE64(b, 0, r.AOffset);
        PutBE64(b, 8, r.MOffset);
        PutBE64(b, 16, r.ThirdValue);
        PutBE64(b, 24, r.Reserved1);
        PutBE64(b, 32, r.Reserved2);
        PutBE32(b, 40, r.Reserved3);
        PutBE32(b, 44, r.Dummy);
        // Raw is a byte array and is copied without swapping. It fills bytes 48 to 75, right up to
        // the CRC.
        std::memcpy(b.data() + 48, r.Raw, 28);
        PutBE32(b, 76, RefCrc32(b.data(), 76));
        return b;
    }
    static bool Same(Rec const& a, Rec const& b) {
        return a.AOffset == b.AOffset && a.MOffset == b.MOffset && a.ThirdValue == b.ThirdValue &&
               a.Reserved1 == b.Reserved1 && a.Reserved2 == b.Reserved2 && a.Reserved3 == b.Reserved3 &&
               a.Dummy == b.Dummy && std::memcmp(a.Raw, b.Raw, 28) == 0;
    }
};

struct Chunk90Traits {
    using Rec = SChunkMetaDataIndexEntry90;
    using Index = TestIndex<Rec, g_szChunkIndexHdrMagic>;
    // The CRC covers the three 64-bit fields. The trailing word at byte 28 follows it and is not
    // protected.
    static constexpr uint32_t kCrcAt = 24;
    static constexpr bool kFlagInsideCrc = false;
    static void ToggleFlag(Rec& r) { r.Trailing ^= 1; }
    static Rec Make(uint64_t i) {
        Rec r;
        r.AOffset = 0x300000000ull + i * 4096;
        r.MOffset = i * 96;
        // Position 0 gives a value with all 64 bits set, and small positions keep the upper half
        // at ones, so a lost upper half is noticed.
        r.ThirdValue = ~i;
        // The product is cut to its low 32 bits. Position 255 still fits as 0xFFFFFFFF; position
        // 256 gives 0x101010100, which becomes 0x01010100.
        r.Trailing = static_cast<uint32_t>(i * 0x01010101u);
        return r;
    }
    static std::vector<uint8_t> Stored(Rec const& r) {
        std::vector<uint8_t> b(32, 0);
        PutBE64(b, 0, r.AOffset);
        PutBE64(b, 8, r.MOffset);
        PutBE64(b, 16, r.ThirdValue);
        PutBE32(b, 24, RefCrc32(b.data(), 24));
        PutBE32(b, 28, r.Trailing);
        return b;
    }
    static bool Same(Rec const& a, Rec const& b) {
        return a.AOffset == b.AOffset && a.MOffset == b.MOffset && a.ThirdValue == b.ThirdValue &&
               a.Trailing == b.Trailing;
    }
};

using SFileTestIndex = SFileTraits::Index;

// Tests hand a pointer to m_Params to their index objects. As a fixture member it outlives them,
// since they are locals of the test body.
class IndexFileTest : public ZqTestEnv {
protected:
    CFSInitParams m_Params;
};

// Each typed test runs once for each of the three record layouts. The fixture depends on the type
// parameter, so test bodies must reach its members through this->.
template <class T>
class IndexRecordIoTest : public IndexFileTest {};
using RecordTypes = ::testing::Types<SFileTraits, ChunkTraits, Chunk90Traits>;
TYPED_TEST_SUITE(IndexRecordIoTest, RecordTypes);

// Checks the reference itself against the well-known CRC-32 value of these nine digits. The
// expected images in the tests below are built with RefCrc32, so an error in it would make their
// comparisons worthless.
TEST(IndexCrcReference, CheckValue) {
    EXPECT_EQ(RefCrc32(reinterpret_cast<uint8_t const*>("123456789"), 9), 0xCBF43926u);
}

// ---- Positions -----------------------------------------------------------------------

class IndexPositions : public ZqTestEnv {};

// Aligned records start at byte 512 and do not straddle a 512-byte block. Nine records of 56 bytes
// take 504, so position 9 skips 8 bytes and starts at 1024. Six of 80 bytes take 480, and sixteen
// of 32 fill a block exactly. Flat records follow the 128-byte header without gaps, so position 9
// of the 56-byte record is at 128 + 504 = 632.
TEST_F(IndexPositions, AlignedAndFlatOffsets) {
    struct Case {
        uint32_t recSize;
        uint32_t align;
        int64_t position;
        int64_t offset;
    };
    Case const cases[] = {
        {56, 512, 0, 512},   {56, 512, 1, 568},   {56, 512, 8, 960},   {56, 512, 9, 1024}, {56, 512, 10, 1080},
        {80, 512, 0, 512},   {80, 512, 5, 912},   {80, 512, 6, 1024},  {32, 512, 0, 512},  {32, 512, 15, 992},
        {32, 512, 16, 1024}, {56, 0, 0, 128},     {56, 0, 9, 632},     {80, 0, 2, 288},    {32, 0, 3, 224},
    };
    // Offsets are pure arithmetic on the header's alignment, so no file is attached and the params
    // can be null.
    SFileTraits::Index s(nullptr, 0);
    ChunkTraits::Index c(nullptr, 0);
    Chunk90Traits::Index o(nullptr, 0);
    for (auto const& k : cases) {
        SCOPED_TRACE(testing::Message() << k.recSize << "/" << k.align << " record " << k.position);
        s.m_Hdr.AlignSize = c.m_Hdr.AlignSize = o.m_Hdr.AlignSize = k.align;
        int64_t off = k.recSize == 56 ? s.CalculateOffset(k.position)
                      : k.recSize == 80 ? c.CalculateOffset(k.position)
                                        : o.CalculateOffset(k.position);
        EXPECT_EQ(off, k.offset);
    }
}

// Walks 60000 positions in both layouts and notes the first record whose first and last byte lie
// in different pages. Aligned records stay inside their 512-byte block, and blocks divide a page
// evenly, so none of them may cross.
TYPED_TEST(IndexRecordIoTest, PositionIsInverseOfOffsetAndPagesAreCrossedOnlyFlat) {
    typename TypeParam::Index idx(nullptr, 0);
    uint32_t const e = sizeof(typename TypeParam::Rec);
    for (uint32_t align : {0u, 512u}) {
        idx.m_Hdr.AlignSize = align;
        int64_t firstCrossing = -1;
        for (int64_t i = 0; i < 60000; ++i) {
            int64_t const off = idx.CalculateOffset(i);
            ASSERT_EQ(idx.CalculatePosition(off), i);
            ASSERT_EQ(idx.CalculatePosition(off + e - 1), i);  // any byte of the record
            if (firstCrossing < 0 && off / IDX_PAGE_SIZE != (off + e - 1) / IDX_PAGE_SIZE) firstCrossing = i;
        }
        // A page has 32768 bytes. Flat record 582 of 56 bytes runs from 32720 to 32775, over the
        // first boundary. With 80 bytes that boundary falls exactly between two records, as (32768
        // - 128) / 80 = 408, and the first crossing is record 817, from 65488 to 65567. The
        // 32-byte record does not cross at all, because both the header and the page are multiples
        // of 32.
        int64_t const expected = align ? -1 : (e == 56 ? 582 : e == 80 ? 817 : -1);
        EXPECT_EQ(firstCrossing, expected) << "align " << align;
    }
}

// An aligned file may end inside a record, and whole records are counted: 1080 bytes hold nine in
// the first block and one at 1024, while 1070 cuts the tenth and leaves 9. A flat file has to be
// the header plus an exact multiple of the record size; a single byte over or a cut record gives
// error 1204.
TEST_F(IndexPositions, EntriesFromFileSize) {
    struct Case {
        char const* name;
        uint32_t align;
        uint64_t size;
        bool ok;
        uint64_t entries;
    };
    Case const cases[] = {
        {"aligned header only", 512, 128, true, 0},
        {"aligned below first record", 512, 567, true, 0},
        {"aligned one record", 512, 568, true, 1},
        {"aligned ten records", 512, 1080, true, 10},
        {"aligned last record cut", 512, 1070, true, 9},
        {"flat empty", 0, 128, true, 0},
        {"flat five", 0, 128 + 5 * 56, true, 5},
        {"flat one byte over", 0, 128 + 5 * 56 + 1, false, 0},
        {"flat record cut", 0, 128 + 5 * 56 - 3, false, 0},
        {"flat shorter than header", 0, 100, false, 0},
    };
    SFileTestIndex idx(nullptr, 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        idx.m_Hdr.AlignSize = c.align;
        // A start value that no case expects, so a call that succeeds without setting n is noticed
        // even where 0 is the right answer.
        uint64_t n = 99;
        CYjError e = idx.EntriesFromSize(c.size, n);
        EXPECT_EQ(e.IsError(), !c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.entries);
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
        }
    }
}

// ---- Header --------------------------------------------------------------------------

TEST_F(IndexFileTest, HeaderImageOnDisk) {
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    SFileTestIndex idx(&m_Params, 512);
    ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
    std::memcpy(idx.m_Hdr.Signature, g_szSFileIndexHdrMagic, 8);
    idx.m_Hdr.Version = 4;
    idx.m_Hdr.Reserved = 0x0A0B0C0D;
    idx.m_Hdr.DummyEntries = 3;
    // Eight different bytes, so neither a wrong byte order nor two swapped halves can pass.
    idx.m_Hdr.TotalEntries = 0x0102030405060708ull;
    idx.m_Hdr.EngineId = 77;
    for (int i = 0; i < 84; ++i) idx.m_Hdr.Reserved2[i] = static_cast<uint8_t>(i + 1);

    ASSERT_FALSE(idx.WriteHeader().IsError());
    EXPECT_EQ(idx.m_Hdr.Version, 4u);  // back in host order
    EXPECT_EQ(idx.m_Hdr.TotalEntries, 0x0102030405060708ull);
    EXPECT_EQ(idx.m_Size, 128u);
    EXPECT_TRUE(idx.m_bDirty);
    EXPECT_EQ(FileBytes<uint8_t>(path).size(), 0u);  // nothing reaches the file before write-back

    // The expected image has its integers big-endian, with the constructor's alignment at byte 32.
    // The CRC at 124 covers the 124 bytes before it, so it is put in last.
    std::vector<uint8_t> expect(128, 0);
    std::memcpy(expect.data(), "SFILIDX", 8);
    PutBE32(expect, 8, 4);
    PutBE32(expect, 12, 0x0A0B0C0D);
    PutBE64(expect, 16, 3);
    PutBE64(expect, 24, 0x0102030405060708ull);
    PutBE32(expect, 32, 512);
    PutBE32(expect, 36, 77);
    for (int i = 0; i < 84; ++i) expect[40 + i] = static_cast<uint8_t>(i + 1);
    PutBE32(expect, 124, RefCrc32(expect.data(), 124));

    ASSERT_FALSE(idx.DropCache().IsError());
    EXPECT_EQ(FileBytes<uint8_t>(path), expect);

    // Starts with alignment 0, so the 512 found in the header afterwards must have come from the
    // file.
    SFileTestIndex back(&m_Params, 0);
    ASSERT_FALSE(back.Attach(path, 1).IsError());
    ASSERT_FALSE(back.ReadHeader().IsError());
    EXPECT_EQ(Bytes(back.m_Hdr), expect);  // left in stored order for the opener to convert
}

// How strict the CRC check is depends on the version. Version 1 accepts a wrong value, version 2
// accepts a stored 0 but no other mismatch, and version 3 treats 0 like any other value. The
// signature has to match in all eight bytes, the closing NUL included.
TEST_F(IndexFileTest, HeaderChecksBySignatureVersionAndCrc) {
    enum CrcKind { Good, Zero, Bad };
    struct Case {
        char const* name;
        char const* signature;
        uint32_t version;
        CrcKind crc;
        bool ok;
    };
    Case const cases[] = {
        {"v1 ignores a wrong crc", "SFILIDX", 1, Bad, true},
        {"v2 with crc 0 unchecked", "SFILIDX", 2, Zero, true},
        {"v2 with a wrong crc", "SFILIDX", 2, Bad, false},
        {"v2 good", "SFILIDX", 2, Good, true},
        {"v3 checks a crc of 0", "SFILIDX", 3, Zero, false},
        {"v4 good", "SFILIDX", 4, Good, true},
        {"v4 wrong crc", "SFILIDX", 4, Bad, false},
        {"other signature", "CHNKIDX", 4, Good, false},
        {"signature without NUL", "SFILIDXX", 4, Good, false},
    };
    std::string const path = PathIn("hdr.idx");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> h(128, 0);
        // A seven-letter signature keeps the zero of the cleared buffer as its eighth byte. The
        // eight-letter one fills the field and leaves no terminator.
        std::memcpy(h.data(), c.signature, std::min<size_t>(8, std::strlen(c.signature)));
        PutBE32(h, 8, c.version);
        PutBE32(h, 32, 512);
        uint32_t const crc = RefCrc32(h.data(), 124);
        // The bad value differs from the right one in a single bit, and the CRC is taken while its
        // own field is still outside the range it covers.
        PutBE32(h, 124, c.crc == Good ? crc : c.crc == Zero ? 0 : crc ^ 0x100);
        WriteFile(path, h);

        SFileTestIndex idx(&m_Params, 0);
        ASSERT_FALSE(idx.Attach(path, 1).IsError());
        CYjError e = idx.ReadHeader();
        EXPECT_EQ(e.IsError(), !c.ok) << e.AsString();
        if (!c.ok) {
            EXPECT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
        }
    }
}

TEST_F(IndexFileTest, TruncatedHeaderIsCorrupt) {
    std::string const path = PathIn("short.idx");
    // 127 is one byte short of a header, and 0 is a file with nothing in it. The error text has to
    // name the size at which the file really ends.
    for (size_t size : {size_t{0}, size_t{100}, size_t{127}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> h(size, 0);
        // Files with room for it get the right signature, so that the missing length is what makes
        // the read fail.
        if (size >= 8) std::memcpy(h.data(), "SFILIDX", 8);
        WriteFile(path, h);
        SFileTestIndex idx(&m_Params, 0);
        ASSERT_FALSE(idx.Attach(path, 1).IsError());
        CYjError e = idx.ReadHeader();
        ASSERT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
        EXPECT_NE(e.Detail()->text.find("ends at [" + std::to_string(size) + "]"), std::string::npos)
            << e.AsString();
    }
}

// ---- Records -------------------------------------------------------------------------

TYPED_TEST(IndexRecordIoTest, RecordImagesAndCrcRange) {
    using T = TypeParam;
    std::string const path = this->PathIn("rec.idx");
    typename T::Index idx(&this->m_Params, 512);
    ASSERT_FALSE(idx.Attach(path, 2, true).IsError());

    // b differs from a only in its flag word: the dummy flag, or the trailing word of the
    // 32-byte record.
    auto a = T::Make(1);
    // Copied before the first PutEntry, which stores a CRC in a.
    auto b = a;
    T::ToggleFlag(b);
    ASSERT_FALSE(idx.PutEntry(0, a).IsError());
    ASSERT_FALSE(idx.PutEntry(1, b).IsError());
    EXPECT_TRUE(T::Same(a, T::Make(1)));  // back in host order
    std::vector<uint8_t> const imageA = T::Stored(a);
    EXPECT_EQ(std::memcmp(&a.Crc, imageA.data() + T::kCrcAt, 4), 0);  // CRC kept as stored
    ASSERT_FALSE(idx.DropCache().IsError());

    std::vector<uint8_t> const file = FileBytes<uint8_t>(path);
    size_t const e = sizeof(a);
    ASSERT_EQ(file.size(), 512 + 2 * e);
    // No header was written, so the first record at 512 left a gap in front of it, and write-back
    // must fill that gap with zeros.
    EXPECT_TRUE(std::all_of(file.begin(), file.begin() + 512, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 512, file.begin() + 512 + static_cast<long>(e)), imageA);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 512 + static_cast<long>(e), file.end()), T::Stored(b));
    // Compares the two stored CRCs. They are equal for the 56-byte and 32-byte records, whose flag
    // lies behind the CRC, and differ for the 80-byte record.
    bool const sameCrc = std::memcmp(file.data() + 512 + T::kCrcAt, file.data() + 512 + e + T::kCrcAt, 4) == 0;
    EXPECT_EQ(sameCrc, !T::kFlagInsideCrc);
}

// Flips each bit of the middle record in turn, reads the record and flips the bit back. For the
// 56-byte record bytes 0 to 51 must fail and bytes 52 to 55 must pass. The 32-byte record passes
// from byte 28 on, and the 80-byte record fails everywhere. The CRC's own four bytes count as
// protected too.
TYPED_TEST(IndexRecordIoTest, FlippedBitFailsTheCrcAndLeavesStoredOrder) {
    using T = TypeParam;
    std::string const path = this->PathIn("flip.idx");
    typename T::Index idx(&this->m_Params, 512);
    ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
    for (int64_t i = 0; i < 3; ++i) {
        auto r = T::Make(static_cast<uint64_t>(i));
        ASSERT_FALSE(idx.PutEntry(i, r).IsError());
    }
    ASSERT_FALSE(idx.DropCache().IsError());

    size_t const e = sizeof(typename T::Rec);
    uint64_t const at = static_cast<uint64_t>(idx.CalculateOffset(1));
    for (size_t bit = 0; bit < e * 8; ++bit) {
        SCOPED_TRACE(testing::Message() << "byte " << bit / 8 << " bit " << bit % 8);
        FlipBit(path, at + bit / 8, static_cast<int>(bit % 8));
        // Taken after the flip, so a failed read has to hand over the damaged bytes just as they
        // are in the file, without converting them to host order.
        std::vector<uint8_t> const file = FileBytes<uint8_t>(path);
        std::vector<uint8_t> const stored(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + e));
        typename T::Rec r;
        CYjError err = idx.GetEntry(1, r);
        if (bit / 8 < T::kCrcAt + 4) {
            ASSERT_TRUE(FXErrorUtil::IsMM(err, 1204)) << err.AsString();
            ASSERT_EQ(Bytes(r), stored);
        } else {
            ASSERT_FALSE(err.IsError()) << err.AsString();
        }
        FlipBit(path, at + bit / 8, static_cast<int>(bit % 8));
        // The cached page must go, or the next round would read the old copy and miss the new
        // flip.
        ASSERT_FALSE(idx.DropCache().IsError());  // clean pages: nothing written back
    }
    // With all flips undone the record reads normally again, which shows that the loop itself left
    // the file unchanged.
    typename T::Rec r;
    ASSERT_FALSE(idx.GetEntry(1, r).IsError());
    EXPECT_TRUE(T::Same(r, T::Make(1)));
}

TEST_F(IndexFileTest, TruncatedRecordIsCorrupt) {
    std::string const path = PathIn("cut.idx");
    SFileTestIndex idx(&m_Params, 512);
    ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
    for (int64_t i = 0; i < 10; ++i) {
        auto r = SFileTraits::Make(static_cast<uint64_t>(i));
        ASSERT_FALSE(idx.PutEntry(i, r).IsError());
    }
    ASSERT_FALSE(idx.DropCache().IsError());
    // Record 9 runs from 1024 to 1080, so this cuts off its last 10 bytes. Record 8 ends at 1016
    // and stays whole.
    std::filesystem::resize_file(path, 1070);

    // The size is read in Attach, so it takes a new object to see the shortened file.
    SFileTestIndex cut(&m_Params, 512);
    ASSERT_FALSE(cut.Attach(path, 1).IsError());
    SFileTraits::Rec r;
    ASSERT_FALSE(cut.GetEntry(8, r).IsError());
    CYjError e = cut.GetEntry(9, r);
    ASSERT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
    EXPECT_NE(e.Detail()->text.find("ends at [1070]"), std::string::npos) << e.AsString();
}

// ---- Many records through the cache -------------------------------------------------

// Records written in a shuffled order (so most writes land beyond the end or in pages
// that were evicted), checked by reads in between, then compared with an image built
// independently, and read back through a fresh cache.
TYPED_TEST(IndexRecordIoTest, ThousandsOfRecordsSurviveEvictionAndGaps) {
    using T = TypeParam;
    size_t const e = sizeof(typename T::Rec);
    // Rounded down: 48 pages are 1572864 bytes, which hold 28086 records of 56 bytes, 19660 of 80
    // or 49152 of 32.
    uint64_t const n = 48ull * IDX_PAGE_SIZE / e;  // 48 pages: well past the 32-page cache
    for (uint32_t align : {0u, 512u}) {
        SCOPED_TRACE(testing::Message() << "align " << align);
        std::string const path = this->PathIn("many" + std::to_string(align) + ".idx");
        typename T::Index idx(&this->m_Params, align);
        ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
        // One signature serves all record types here. The test does not read the header back
        // through an index, so it only has to agree with the image built below.
        std::memcpy(idx.m_Hdr.Signature, g_szSFileIndexHdrMagic, 8);
        idx.m_Hdr.TotalEntries = n;
        ASSERT_FALSE(idx.WriteHeader().IsError());

        std::vector<uint64_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        // The seed is fixed for each layout and record size, so a failing order can be repeated.
        // Aligned 56-byte records use 512 + 56 = 568.
        std::mt19937_64 rng(align + e);
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t k = 0; k < order.size(); ++k) {
            auto r = T::Make(order[k]);
            ASSERT_FALSE(idx.PutEntry(static_cast<int64_t>(order[k]), r).IsError());
            ASSERT_LE(idx.m_Pages.size(), 32u);
            if (k % 7 == 6) {
                // Chooses among the first k + 1 entries of the order, which are the positions
                // written so far. Another position could be a gap or lie past the end.
                uint64_t const back = order[rng() % (k + 1)];
                typename T::Rec got;
                CYjError err = idx.GetEntry(static_cast<int64_t>(back), got);
                ASSERT_FALSE(err.IsError()) << back << " " << err.AsString();
                ASSERT_TRUE(T::Same(got, T::Make(back))) << back;
            }
        }
        ASSERT_FALSE(idx.DropCache().IsError());

        // Ends with the last record and starts as zeros. The unused bytes at the end of aligned
        // blocks stay zero, so the comparison with the file covers the padding as well.
        std::vector<uint8_t> image(static_cast<size_t>(idx.CalculateOffset(static_cast<int64_t>(n - 1)) + e), 0);
        SIndexFileHeader h;
        std::memcpy(h.Signature, g_szSFileIndexHdrMagic, 8);
        // These bytes are in host order, so version, record count, alignment and CRC are put over
        // them big-endian. The index above was given no version, so the 2 is the one a new header
        // starts with.
        std::vector<uint8_t> hb = Bytes(h);
        PutBE32(hb, 8, 2);
        PutBE64(hb, 24, n);
        PutBE32(hb, 32, align);
        PutBE32(hb, 124, RefCrc32(hb.data(), 124));
        std::copy(hb.begin(), hb.end(), image.begin());
        for (uint64_t i = 0; i < n; ++i) {
            auto const s = T::Stored(T::Make(i));
            std::copy(s.begin(), s.end(), image.begin() + idx.CalculateOffset(static_cast<int64_t>(i)));
        }
        ASSERT_TRUE(FileBytes<uint8_t>(path) == image);

        // Starts with no pages and reads only, so the records must come from the file and not from
        // what the writer had cached.
        typename T::Index fresh(&this->m_Params, align);
        ASSERT_FALSE(fresh.Attach(path, 1).IsError());
        for (uint64_t i = 0; i < n; ++i) {
            typename T::Rec got;
            ASSERT_FALSE(fresh.GetEntry(static_cast<int64_t>(i), got).IsError()) << i;
            ASSERT_TRUE(T::Same(got, T::Make(i))) << i;
        }
    }
}

// ---- Cache behaviour ----------------------------------------------------------------

class IndexCacheTest : public IndexFileTest {
protected:
    // A file of `pages` full pages, every byte of page p holding p.
    std::string MakePagedFile(int pages) {
        std::string const path = PathIn("pages.idx");
        std::vector<uint8_t> b(static_cast<size_t>(pages) * IDX_PAGE_SIZE);
        // Page 39, for example, is filled with the byte 39. Up to 256 pages can be told apart this
        // way.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i / IDX_PAGE_SIZE);
        WriteFile(path, b);
        return path;
    }
    // Brings the page into the cache if needed, makes it the most recently used and checks that
    // its content belongs to it. A failed assertion leaves only this function, so the calling test
    // goes on.
    static void Touch(SFileTestIndex& idx, uint64_t page) {
        char c = 0;
        ASSERT_FALSE(idx.ReadAt(page * IDX_PAGE_SIZE + 5, &c, 1).IsError());
        ASSERT_EQ(static_cast<uint8_t>(c), static_cast<uint8_t>(page));
    }
};

TEST_F(IndexCacheTest, LeastRecentlyUsedPageIsReused) {
    std::string const path = MakePagedFile(40);
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());
    for (uint64_t p = 0; p < 32; ++p) Touch(idx, p);
    // Page 0 was the oldest. Reading it again moves it to the back and makes page 1 the next
    // victim.
    Touch(idx, 0);
    // Kept to compare addresses: the object has to leave entry 1 and turn up again under entry 32.
    SFileTestIndex::Page* const lru = idx.m_Pages.at(1).get();
    Touch(idx, 32);
    EXPECT_EQ(idx.m_Pages.size(), 32u);
    EXPECT_EQ(idx.m_Pages.count(1), 0u);
    EXPECT_EQ(idx.m_Pages.count(0), 1u);
    EXPECT_EQ(idx.m_Pages.at(32).get(), lru);  // the victim's page object, reused
    // The full order is 2 to 31, then 0, then 32.
    std::vector<uint64_t> order = idx.LruOrder();
    EXPECT_EQ(order.front(), 2u);
    EXPECT_EQ(order[order.size() - 2], 0u);
    EXPECT_EQ(order.back(), 32u);
}

TEST_F(IndexCacheTest, RecordAcrossPagesMovesBothPages) {
    std::string const path = PathIn("cross.idx");
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
    for (int64_t i = 0; i <= 600; ++i) {
        auto r = SFileTraits::Make(static_cast<uint64_t>(i));
        ASSERT_FALSE(idx.PutEntry(i, r).IsError());
    }
    ASSERT_EQ(idx.CalculateOffset(582), 32720);  // 48 bytes in page 0, 8 in page 1
    ASSERT_FALSE(idx.DropCache().IsError());
    SFileTraits::Rec r;
    // Records 600 and 0 lie in pages 1 and 0, so these two reads set up a known order with page 0
    // as the latest.
    ASSERT_FALSE(idx.GetEntry(600, r).IsError());
    ASSERT_FALSE(idx.GetEntry(0, r).IsError());
    ASSERT_EQ(idx.LruOrder(), (std::vector<uint64_t>{1, 0}));
    ASSERT_FALSE(idx.GetEntry(582, r).IsError());
    EXPECT_TRUE(SFileTraits::Same(r, SFileTraits::Make(582)));
    // The read took page 0 first and page 1 after it, which turns the order round. Had only one of
    // the pages been moved, the order would show it.
    EXPECT_EQ(idx.LruOrder(), (std::vector<uint64_t>{0, 1}));
}

// Covers two ways past the 32-page limit. A read-only object cannot write a modified page back, so
// evicting one would lose its content; it takes clean pages as victims and grows when there are
// none. A raised limit keeps clean pages as well.
TEST_F(IndexCacheTest, ReadOnlyObjectKeepsModifiedPagesAndChangeFileModeNeverEvicts) {
    std::string const path = MakePagedFile(40);
    {
        SFileTestIndex ro(&m_Params, 0);
        ASSERT_FALSE(ro.Attach(path, 1).IsError());
        char const x = 'x';
        for (uint64_t p = 0; p < 32; ++p) {
            ro.Seek(static_cast<int64_t>(p * IDX_PAGE_SIZE), 0);
            ASSERT_FALSE(ro.Write(&x, 1).IsError());  // stands in for replayed journal pages
        }
        Touch(ro, 32);  // every cached page is modified: the cache grows
        EXPECT_EQ(ro.m_Pages.size(), 33u);
        for (uint64_t p = 33; p < 40; ++p) Touch(ro, p);  // the one clean page is the victim
        EXPECT_EQ(ro.m_Pages.size(), 33u);
        for (uint64_t p = 0; p < 32; ++p) EXPECT_EQ(ro.m_Pages.count(p), 1u) << p;
        EXPECT_EQ(ro.m_Pages.count(39), 1u);
    }
    SFileTestIndex journaled(&m_Params, 0);
    ASSERT_FALSE(journaled.Attach(path, 2).IsError());
    // With the limit at the largest 32-bit value, 40 pages fit without an eviction, and so without
    // a write-back caused by one.
    journaled.m_MaxPages = 0xFFFFFFFFu;
    for (uint64_t p = 0; p < 40; ++p) Touch(journaled, p);
    EXPECT_EQ(journaled.m_Pages.size(), 40u);
    EXPECT_EQ(FileBytes<uint8_t>(path).size(), 40u * IDX_PAGE_SIZE);
}

// Reading page 32 needs room, which means writing page 0 back first. If that write fails, the read
// reports its error, and page 0 must stay cached, marked as modified and first in line. Otherwise
// the changed byte would be lost.
TEST_F(IndexCacheTest, FailedWriteBackLeavesCacheUnchanged) {
    std::string const path = MakePagedFile(40);
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());
    char const y = 'y';
    for (uint64_t p = 0; p < 32; ++p) {
        idx.Seek(static_cast<int64_t>(p * IDX_PAGE_SIZE + 9), 0);
        ASSERT_FALSE(idx.Write(&y, 1).IsError());
    }
    std::vector<uint64_t> const before = idx.LruOrder();

    // Only the first write fails, so the second attempt below can succeed.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, EIO);
    char c = 0;
    CYjError e = idx.ReadAt(32 * IDX_PAGE_SIZE, &c, 1);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    EXPECT_EQ(idx.LruOrder(), before);
    EXPECT_EQ(idx.m_Pages.at(0)->Modified, 1);

    Touch(idx, 32);  // the next attempt writes page 0 back and goes on
    EXPECT_EQ(idx.m_Pages.count(0), 0u);
    EXPECT_EQ(FileBytes<uint8_t>(path)[9], 'y');
}

TEST_F(IndexCacheTest, ShortWriteBackIsAnError) {
    std::string const path = MakePagedFile(2);
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());
    char const y = 'y';
    ASSERT_FALSE(idx.Write(&y, 1).IsError());
    // Each write now takes at most 1000 of the 32768 bytes in the page. A short read is continued,
    // but a short write counts as an error, and the page stays modified because the file did not
    // receive all of it.
    zqcontrol::Faults::ShortIo(zqcontrol::fs::kOpWrite, 1000);
    EXPECT_TRUE(idx.DropCache().IsError());
    EXPECT_EQ(idx.m_Pages.at(0)->Modified, 1);
}

TEST_F(IndexCacheTest, ReadsAndWritesAtTheEnd) {
    std::string const path = PathIn("end.idx");
    WriteFile(path, std::vector<uint8_t>(200, 0xEE));
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());

    char buf[100] = {};
    // A read of no bytes succeeds and does not load a page.
    ASSERT_FALSE(idx.Read(buf, 0).IsError());
    EXPECT_TRUE(idx.m_Pages.empty());
    // Asks for bytes 150 to 249 of a file with 200.
    CYjError e = idx.ReadAt(150, buf, 100);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
    EXPECT_EQ(idx.m_Pos, 200u);  // the 50 bytes that exist were copied
    EXPECT_EQ(static_cast<uint8_t>(buf[49]), 0xEE);

    ASSERT_FALSE(idx.m_bDirty);
    // Even a write of no bytes marks the object as dirty.
    ASSERT_FALSE(idx.Write(buf, 0).IsError());
    EXPECT_TRUE(idx.m_bDirty);

    char const data[4] = {1, 2, 3, 4};
    // The position may lie beyond the end. The write there extends the size to 1004, and bytes 200
    // to 999, which nobody wrote, must reach the file as zeros.
    idx.Seek(1000, 0);
    ASSERT_FALSE(idx.Write(data, 4).IsError());
    EXPECT_EQ(idx.m_Size, 1004u);
    ASSERT_FALSE(idx.DropCache().IsError());
    std::vector<uint8_t> const file = FileBytes<uint8_t>(path);
    ASSERT_EQ(file.size(), 1004u);
    EXPECT_TRUE(std::all_of(file.begin() + 200, file.begin() + 1000, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(file[1003], 4);
}

// A page object taken from an eviction still holds its old bytes; none of them may reach
// the file in front of a write that starts inside a fresh page.
TEST_F(IndexCacheTest, ReusedPageNeverLeaksIntoAGap) {
    std::string const path = MakePagedFile(40);
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());
    // Starts at page 1 because page 0 is filled with zeros, and a leak of those could not be told
    // from a cleared gap.
    for (uint64_t p = 1; p <= 32; ++p) Touch(idx, p);  // full cache, victim holds 0x01 bytes
    char const data[4] = {9, 9, 9, 9};
    // The file ends with page 39, so page 40 has nothing on disk to load, and its first 100 bytes
    // belong to no write.
    idx.Seek(40 * IDX_PAGE_SIZE + 100, 0);
    ASSERT_FALSE(idx.Write(data, 4).IsError());
    ASSERT_FALSE(idx.DropCache().IsError());
    std::vector<uint8_t> const file = FileBytes<uint8_t>(path);
    ASSERT_EQ(file.size(), 40u * IDX_PAGE_SIZE + 104);
    EXPECT_TRUE(std::all_of(file.begin() + 40 * IDX_PAGE_SIZE, file.begin() + 40 * IDX_PAGE_SIZE + 100,
                            [](uint8_t x) { return x == 0; }));
}

// Network and cloud files may return fewer bytes than asked before the end of the file.
// A page must still be loaded whole, or its write-back would cut off the records behind.
TEST_F(IndexCacheTest, ShortReadsNeverTruncateAPage) {
    std::string const path = PathIn("short.idx");
    uint64_t const n = 1500;  // about 2.6 pages
    {
        SFileTestIndex idx(&m_Params, 0);
        ASSERT_FALSE(idx.Attach(path, 2, true).IsError());
        for (uint64_t i = 0; i < n; ++i) {
            auto r = SFileTraits::Make(i);
            ASSERT_FALSE(idx.PutEntry(static_cast<int64_t>(i), r).IsError());
        }
        ASSERT_FALSE(idx.DropCache().IsError());
    }
    std::vector<uint8_t> const before = FileBytes<uint8_t>(path);

    // Set before the index is opened and left on, so the reads at the end of the test come in
    // short pieces too.
    zqcontrol::Faults::ShortIo(zqcontrol::fs::kOpRead, 1000);
    SFileTestIndex idx(&m_Params, 0);
    ASSERT_FALSE(idx.Attach(path, 2).IsError());
    auto r = SFileTraits::Make(10);
    ASSERT_FALSE(idx.PutEntry(10, r).IsError());  // loads page 0 in short pieces
    // Both records are rewritten with the content they already have, so the file must stay the
    // same byte for byte. This one lies in page 2, the last page, which holds 84128 - 65536 =
    // 18592 bytes.
    auto last = SFileTraits::Make(n - 1);
    ASSERT_FALSE(idx.PutEntry(static_cast<int64_t>(n - 1), last).IsError());
    // Page 0 alone takes 33 reads of at most 1000 bytes.
    EXPECT_GT(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpRead), 30u);
    // A load that stopped after its first piece would leave 1000 here.
    EXPECT_EQ(idx.m_Pages.at(0)->Size, IDX_PAGE_SIZE);
    ASSERT_FALSE(idx.DropCache().IsError());
    EXPECT_TRUE(FileBytes<uint8_t>(path) == before);

    // DropCache emptied the cache, so this loop loads the pages again through short reads.
    for (uint64_t i = 0; i < n; ++i) {
        SFileTraits::Rec got;
        ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(i), got).IsError()) << i;
        ASSERT_TRUE(SFileTraits::Same(got, SFileTraits::Make(i))) << i;
    }
}

}  // namespace
