// SingleInstancerIndexFile records: byte images of the index records and the store's SFile
// and compaction-map records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/YjError.h"
#include "tests/MediaFileSystem/IndexTestBytes.h"

using idxtest::Bytes;
using idxtest::PutBE32;
using idxtest::PutBE64;

TEST(IndexRecords, ConstructedValues) {
    SIndexFileHeader h;
    // Starting from 128 zero bytes means that any stray default shows up. The version is copied
    // from the object in host order, so the expectation holds on a host of either byte order.
    std::vector<uint8_t> expect(128, 0);
    std::memcpy(expect.data() + 8, &h.Version, 4);
    EXPECT_EQ(h.Version, 2u);
    EXPECT_EQ(Bytes(h), expect);

    // Bytes returns sizeof(T) bytes and vector comparison checks the length first. These lines
    // therefore pin the record sizes (56, 80 and 32) as well as the zeroed contents, and an added
    // field or padding fails here.
    EXPECT_EQ(Bytes(SSfileContainerIndexEntry()), std::vector<uint8_t>(56, 0));
    EXPECT_EQ(Bytes(SChunkMetaDataIndexEntry()), std::vector<uint8_t>(80, 0));
    EXPECT_EQ(Bytes(SChunkMetaDataIndexEntry90()), std::vector<uint8_t>(32, 0));
    ChunkMetaDataIndexEntry c;
    EXPECT_EQ(c.AOffset + c.MOffset + c.ThirdValue, 0u);
}

// Nearly every byte of the wide fields differs, so a skipped, exchanged or half-converted field
// changes the image at a known offset.
TEST(IndexRecords, SFileRecordConvertsAllButCrc) {
    SSfileContainerIndexEntry r;
    r.ArchiveFileOffset = 0x0102030405060708ull;
    r.ObjectNumber = 0x1112131415161718ull;
    // The value fills only the low half of an eight-byte slot: big-endian, bytes 16 to 19 are zero
    // and 0x21 stands at byte 20. Converting it as a four-byte field would put it in the wrong
    // place.
    r.SFileOffset = 0x21222324ull;
    r.SizeOnDisk = 0x3132333435363738ull;
    r.PrimaryRecordId = 0x4142434445464748ull;
    r.SFileNumber = 0x51525354;
    r.Flags = 1;
    r.Crc = 0xA1B2C3D4;
    r.Dummy = 0x61626364;
    // Saved before conversion because the CRC word must come through both conversions with its
    // bytes unchanged; the image takes it by memcpy, not by PutBE32.
    uint32_t const crcBefore = r.Crc;

    std::vector<uint8_t> expect(56, 0);
    PutBE64(expect, 0, 0x0102030405060708ull);
    PutBE64(expect, 8, 0x1112131415161718ull);
    PutBE64(expect, 16, 0x21222324ull);
    PutBE64(expect, 24, 0x3132333435363738ull);
    PutBE64(expect, 32, 0x4142434445464748ull);
    PutBE32(expect, 40, 0x51525354);
    PutBE32(expect, 44, 1);
    std::memcpy(expect.data() + 48, &crcBefore, 4);  // untouched
    PutBE32(expect, 52, 0x61626364);

    // The record is both the object and the argument, so this covers conversion in place.
    r.ConvertToNBO(&r);
    EXPECT_EQ(Bytes(r), expect);
    // The way back is checked on an eight-byte field, on the word behind the CRC and on the CRC
    // itself, which must not have been swapped in either direction.
    r.ConvertToHBO(&r);
    EXPECT_EQ(r.ObjectNumber, 0x1112131415161718ull);
    EXPECT_EQ(r.Dummy, 0x61626364u);
    EXPECT_EQ(r.Crc, crcBefore);
}

TEST(IndexRecords, ChunkRecordKeepsRawBytesAndCrc) {
    SChunkMetaDataIndexEntry r;
    r.AOffset = 0x0102030405060708ull;
    r.MOffset = 0x1112131415161718ull;
    // Small distinct numbers tell neighbouring slots apart: 3 ends up in byte 23, 4 in byte 31, 5
    // in byte 39, then 6 in byte 43 and 7 in byte 47, as the last two slots are four bytes wide.
    r.ThirdValue = 3;
    r.Reserved1 = 4;
    r.Reserved2 = 5;
    r.Reserved3 = 6;
    r.Dummy = 7;
    // Raw gets 28 different bytes, 0x80 to 0x9B. Swapping it as words would reorder them, so the
    // image shows that it is copied as it stands.
    for (int i = 0; i < 28; ++i) r.Raw[i] = static_cast<uint8_t>(0x80 + i);
    r.Crc = 0x11223344;
    uint32_t const crcBefore = r.Crc;

    std::vector<uint8_t> expect(80, 0);
    PutBE64(expect, 0, 0x0102030405060708ull);
    PutBE64(expect, 8, 0x1112131415161718ull);
    PutBE64(expect, 16, 3);
    PutBE64(expect, 24, 4);
    PutBE64(expect, 32, 5);
    PutBE32(expect, 40, 6);
    PutBE32(expect, 44, 7);
    for (int i = 0; i < 28; ++i) expect[48 + i] = static_cast<uint8_t>(0x80 + i);
    // The CRC is the last word, at 76 = 48 + 28, and stays in host order like that of the SFile
    // record.
    std::memcpy(expect.data() + 76, &crcBefore, 4);

    r.ConvertToNBO(&r);
    EXPECT_EQ(Bytes(r), expect);
    r.ConvertToHBO(&r);
    EXPECT_EQ(r.AOffset, 0x0102030405060708ull);
    EXPECT_EQ(r.Dummy, 7u);
}

TEST(IndexRecords, OldChunkRecordConvertsTrailingWord) {
    SChunkMetaDataIndexEntry90 r;
    r.AOffset = 0x0102030405060708ull;
    r.MOffset = 9;
    r.ThirdValue = 10;
    r.Crc = 0xDEADBEEF;
    r.Trailing = 0x01020304;
    uint32_t const crcBefore = r.Crc;

    std::vector<uint8_t> expect(32, 0);
    PutBE64(expect, 0, 0x0102030405060708ull);
    PutBE64(expect, 8, 9);
    PutBE64(expect, 16, 10);
    // In the 32-byte layout the CRC is not last: it sits at 24, unconverted, while the word after
    // it at 28 is converted. A conversion that stopped at the CRC would leave Trailing in host
    // order.
    std::memcpy(expect.data() + 24, &crcBefore, 4);
    PutBE32(expect, 28, 0x01020304);

    r.ConvertToNBO(&r);
    EXPECT_EQ(Bytes(r), expect);
    r.ConvertToHBO(&r);
    EXPECT_EQ(r.Trailing, 0x01020304u);
}

TEST(StoreRecords, DataFileHeaderVersionOnDisk) {
    SDataFileHeader h;
    std::vector<uint8_t> expect(128, 0);
    std::memcpy(expect.data() + 8, &h.uVersion, 4);
    EXPECT_EQ(Bytes(h), expect);  // host-order 1, everything else zero

    // Seven characters and the terminator fill the eight bytes in front of the version at offset
    // 8.
    std::memcpy(h.szMagic, "SFILHDR", 8);
    h.ConvertToNBO();
    std::vector<uint8_t> disk(128, 0);
    std::memcpy(disk.data(), "SFILHDR", 8);
    PutBE32(disk, 8, 1);
    EXPECT_EQ(Bytes(h), disk);

    struct Case {
        uint8_t bytes[4];
        uint32_t version;
    };
    // The raw bytes are what a file would hold. Read as big-endian, the second row would be
    // 0x01000000, yet it must come out as 1. The last row, 256, shows that other values are still
    // taken as plain big-endian.
    Case const cases[] = {
        {{0, 0, 0, 1}, 1},
        {{1, 0, 0, 0}, 1},  // version 1 stored without conversion (little-endian writer)
        {{0, 0, 0, 2}, 2},
        {{0, 0, 1, 0}, 256},
    };
    for (auto const& c : cases) {
        SDataFileHeader r;
        std::memcpy(&r.uVersion, c.bytes, 4);
        r.ConvertToHBO();
        EXPECT_EQ(r.uVersion, c.version) << int(c.bytes[0]) << int(c.bytes[3]);
    }
}

TEST(StoreRecords, DataHeaderAndCompactionRecords) {
    // Unlike the compaction records below, SDataHeader is not all zero after construction: it is
    // 16 bytes long and its first eight are already filled in.
    std::vector<uint8_t> dataHdr = {0x31, 0x30, 0x44, 0x48, 0x47, 0x41, 0x54, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(SDataHeader()), dataHdr);
    EXPECT_EQ(Bytes(SCompactionMapHeader()), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(Bytes(SCompactionMapEntry()), std::vector<uint8_t>(24, 0));

    SCompactionMapEntry e;
    e.uLogicalOff = 0x1000;
    e.uPhysicalOff = 0x80;
    // Reserved gets distinct bytes because it must reach the disk in the same order, while the two
    // offsets before it are converted.
    for (int i = 0; i < 8; ++i) e.Reserved[i] = static_cast<uint8_t>(0xF0 + i);
    e.ConvertToNBO();
    std::vector<uint8_t> disk(24, 0);
    PutBE64(disk, 0, 0x1000);
    PutBE64(disk, 8, 0x80);
    for (int i = 0; i < 8; ++i) disk[16 + i] = static_cast<uint8_t>(0xF0 + i);
    EXPECT_EQ(Bytes(e), disk);
    e.ConvertToHBO();
    EXPECT_EQ(e.uLogicalOff, 0x1000u);
    EXPECT_EQ(e.uPhysicalOff, 0x80u);

    // This part runs the other way, from stored bytes to a host-order header, so it does not rely
    // on ConvertToNBO being right.
    std::vector<uint8_t> stored(128, 0);
    std::memcpy(stored.data(), "10PMOC", 7);
    PutBE32(stored, 8, 0xCAFEF00D);
    // The sizes agree as in a real map: two entries of 24 bytes make 48.
    PutBE32(stored, 12, 48);
    PutBE32(stored, 16, 2);
    // Each byte behind the three converted words holds its own index, so a shift or swap in the
    // remaining 108 bytes is seen by the last comparison.
    for (int i = 20; i < 128; ++i) stored[i] = static_cast<uint8_t>(i);
    SCompactionMapHeader h;
    std::memcpy(&h, stored.data(), 128);
    h.ConvertToHBO();
    // Here the CRC word is converted along with the sizes, unlike the Crc of the index records
    // above.
    EXPECT_EQ(h.uCrc32, 0xCAFEF00Du);
    EXPECT_EQ(h.uSizeOnMedia, 48u);
    EXPECT_EQ(h.uEntryCount, 2u);
    EXPECT_EQ(std::memcmp(&h, stored.data(), 8), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&h) + 20, stored.data() + 20, 108), 0);
}

// A stored map header is outside input: its sizes must agree and fit the file before
// anything is allocated for the entries.
TEST(StoreRecords, CompactionMapSizesAreCheckedBeforeUse) {
    struct Case {
        char const* name;
        uint32_t size;
        uint32_t count;
        uint64_t available;
        bool ok;
    };
    // Two rows are built to pass a weaker check. 0x80000001 * 24 is 12 * 2^32 + 24, which 32-bit
    // arithmetic would cut to 24, the stated size. 0x0AAAAAAA * 24 is exactly 0xFFFFFFF0, so size
    // and count agree and only the 4096 available bytes refuse it.
    Case const cases[] = {
        {"consistent", 48, 2, 48, true},
        {"room to spare", 24, 1, 1 << 20, true},
        {"no entries", 0, 0, 1024, false},
        {"count without size", 0, 3, 1024, false},
        {"size without count", 24, 0, 1024, false},
        {"size not 24 per entry", 50, 2, 1024, false},
        {"count overflowing 32 bits", 24, 0x80000001u, ~0ull, false},
        {"entries beyond the file", 0xFFFFFFF0u, 0x0AAAAAAAu, 4096, false},
        {"one byte short", 48, 2, 47, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the two sizes are set. The accepted rows thus pass with a zero magic and CRC, which
        // this check does not look at.
        SCompactionMapHeader h;
        h.uSizeOnMedia = c.size;
        h.uEntryCount = c.count;
        CYjError e = h.CheckEntryArea(c.available);
        if (c.ok) {
            EXPECT_FALSE(e.IsError()) << e.AsString();
        } else {
            // Each refusal carries the same code, 1204, and must also bring a detail text.
            EXPECT_TRUE(FXErrorUtil::IsMM(e, 1204)) << e.AsString();
            EXPECT_FALSE(e.Detail()->text.empty());
        }
    }
}
