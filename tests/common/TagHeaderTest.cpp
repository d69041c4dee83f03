// TagHeader: the pipeline tag header's layout and byte-order conversion, its CRC, and the JX file header conversion.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "tests/support/RefCrc.h"

namespace {

using Bytes = std::array<unsigned char, 96>;

// One header as it arrives on the wire: every field distinct, big-endian.
Bytes GoldenWire() {
    Bytes b{};
    // Eight bytes are copied, so the terminating NUL is part of the magic.
    std::memcpy(&b[0x00], "TAGHD01", 8);
    for (int i = 0; i < 8; ++i) b[0x08 + i] = static_cast<unsigned char>(0x01 + i);  // chunk id
    for (int i = 0; i < 8; ++i) b[0x10 + i] = static_cast<unsigned char>(0x11 + i);  // sequence
    for (int i = 0; i < 8; ++i) b[0x18 + i] = static_cast<unsigned char>(0xa0 + i);  // encryption parameter
    // Writes the most significant byte first by shifting, so the image does not depend on the
    // host's byte order or on the conversion under test: 200 becomes 00 00 00 c8.
    auto put32 = [&](size_t off, uint32_t v) {
        b[off] = static_cast<unsigned char>(v >> 24);
        b[off + 1] = static_cast<unsigned char>(v >> 16);
        b[off + 2] = static_cast<unsigned char>(v >> 8);
        b[off + 3] = static_cast<unsigned char>(v);
    };
    put32(0x20, 0x80);          // buf_type
    put32(0x24, 200);           // data size
    // Differs from the stored size on purpose, which makes the conversion replace the marker 5 at
    // 0x44 with 1.
    put32(0x28, 100);           // stored size
    put32(0x2c, 0x01020304);    // archive file
    put32(0x30, 0x0a0b0c0d);
    put32(0x34, 0x0e0f1011);
    put32(0x38, 0x1000);        // next header
    put32(0x3c, 0x00070007);    // encryption word
    b[0x40] = 0xb0;
    b[0x41] = 0xb1;
    b[0x42] = 0xb2;
    b[0x43] = 0xb3;
    put32(0x44, 5);             // stored-form marker
    // Contains bit 0x2, the one that says a CRC is present.
    put32(0x48, 0x43);          // flags
    for (int i = 0; i < 4; ++i) b[0x4c + i] = static_cast<unsigned char>(0xc0 + i);
    // These 16 bytes span key_ref, reserved6 and crc32, so the CRC field holds dc dd de df.
    for (int i = 0; i < 16; ++i) b[0x50 + i] = static_cast<unsigned char>(0xd0 + i);
    return b;
}

uint32_t Be32(uint32_t host) { return zqbe::ToBE(host); }

using zqtest::RefCrc32;

}  // namespace

TEST(TagHeaderTest, StructLaysEveryFieldAtItsWireOffset) {
    Bytes const wire = GoldenWire();
    _PIPE_LINE_TAG_HEADER h;
    // Clearing first gives defined content to any byte the assignments miss, so a gap shows as a
    // mismatch with the wire image, which has no zero there.
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "TAGHD01", 8);
    // Swapping to and from big-endian is the same operation, so ntohll also serves to build the
    // wire form.
    h.chunk_id = ntohll(0x0102030405060708ull);
    h.seq_no = ntohll(0x1112131415161718ull);
    for (int i = 0; i < 8; ++i) h.enc_param1[i] = static_cast<uint8_t>(0xa0 + i);
    h.buf_type = Be32(0x80);
    h.data_size = Be32(200);
    h.stored_size = Be32(100);
    h.afile_id = Be32(0x01020304);
    h.reserved1 = Be32(0x0a0b0c0d);
    h.reserved2 = Be32(0x0e0f1011);
    h.next_hdr_offset = Be32(0x1000);
    h.enc_word = Be32(0x00070007);
    h.reserved3 = 0xb0;
    h.reserved4[0] = 0xb1;
    h.reserved4[1] = 0xb2;
    h.reserved5 = 0xb3;
    h.stored_form = Be32(5);
    h.flags = Be32(0x43);
    for (int i = 0; i < 4; ++i) h.enc_param2[i] = static_cast<uint8_t>(0xc0 + i);
    h.key_ref = Be32(0xd0d1d2d3);
    for (int i = 0; i < 8; ++i) h.reserved6[i] = static_cast<uint8_t>(0xd4 + i);
    h.crc32 = Be32(0xdcdddedf);
    EXPECT_EQ(std::memcmp(&h, wire.data(), 96), 0);
}

TEST(TagHeaderTest, ConvertsNumbersAndCarriesTheOtherBytes) {
    Bytes wire = GoldenWire();
    wire[7] = 'X';  // recognised by its first 7 bytes; the copy gets its NUL back
    _PIPE_LINE_TAG_HEADER h;
    ASSERT_EQ(convertFromntohTagHeader(&h, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(wire.data())), 0);

    EXPECT_EQ(std::memcmp(h.magic, "TAGHD01", 8), 0);
    EXPECT_EQ(h.chunk_id, 0x0102030405060708ull);
    EXPECT_EQ(h.seq_no, 0x1112131415161718ull);
    EXPECT_EQ(h.buf_type, 0x80u);
    EXPECT_EQ(h.data_size, 200u);
    EXPECT_EQ(h.stored_size, 100u);
    EXPECT_EQ(h.afile_id, 0x01020304u);
    EXPECT_EQ(h.reserved1, 0x0a0b0c0du);
    EXPECT_EQ(h.reserved2, 0x0e0f1011u);
    EXPECT_EQ(h.next_hdr_offset, 0x1000u);
    EXPECT_EQ(h.enc_word, 0x00070007u);
    EXPECT_EQ(h.stored_form, 1u);  // stored and data sizes differ
    EXPECT_EQ(h.flags, 0x43u);
    auto const* out = reinterpret_cast<unsigned char const*>(&h);
    EXPECT_EQ(std::memcmp(out + 0x18, &wire[0x18], 8), 0);
    EXPECT_EQ(std::memcmp(out + 0x40, &wire[0x40], 4), 0);
    EXPECT_EQ(std::memcmp(out + 0x4c, &wire[0x4c], 4), 0);
    // key_ref and crc32 lie in this range and are not converted: they stay big-endian in the
    // result, unlike the numbers checked above.
    EXPECT_EQ(std::memcmp(out + 0x50, &wire[0x50], 16), 0);
}

TEST(TagHeaderTest, StoredFormMarkerIsForcedOnlyWhenSizesDiffer) {
    // A stored size of 0 does not count as differing: 0 against 200 keeps the marker 5. With 100
    // or 300 against 200 the result is 1, whatever marker arrived.
    struct Case {
        uint32_t stored, data, marker, expected;
    } const cases[] = {{0, 200, 5, 5}, {200, 200, 5, 5}, {100, 200, 5, 1}, {300, 200, 0, 1}};
    for (auto const& c : cases) {
        Bytes wire = GoldenWire();
        auto* src = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(wire.data());
        src->stored_size = Be32(c.stored);
        src->data_size = Be32(c.data);
        src->stored_form = Be32(c.marker);
        _PIPE_LINE_TAG_HEADER h;
        ASSERT_EQ(convertFromntohTagHeader(&h, src), 0);
        EXPECT_EQ(h.stored_form, c.expected) << c.stored << "/" << c.data;
    }
}

TEST(TagHeaderTest, InPlaceConversionEqualsSeparateConversion) {
    Bytes wire = GoldenWire();
    _PIPE_LINE_TAG_HEADER separate;
    // This must run before the in-place call, which overwrites the wire bytes it reads from.
    ASSERT_EQ(convertFromntohTagHeader(&separate, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(wire.data())), 0);
    auto* inPlace = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(wire.data());
    ASSERT_EQ(convertFromntohTagHeader(inPlace, inPlace), 0);
    EXPECT_EQ(std::memcmp(inPlace, &separate, 96), 0);
}

TEST(TagHeaderTest, BadInputIsRefusedAndTheDestinationUntouched) {
    struct Case {
        char const* name;
        // The two null cases carry a correct magic, so the null pointer alone is the reason for
        // the refusal.
        char magic[8];
        bool nullSrc, nullDst;
    } const cases[] = {
        {"wrong version", {'T', 'A', 'G', 'H', 'D', '0', '2', 0}, false, false},
        {"cut magic", {'T', 'A', 'G', 'H', 'D', '0', 0, 0}, false, false},
        {"zeros", {0, 0, 0, 0, 0, 0, 0, 0}, false, false},
        {"lower case", {'t', 'a', 'g', 'h', 'd', '0', '1', 0}, false, false},
        {"null source", {'T', 'A', 'G', 'H', 'D', '0', '1', 0}, true, false},
        {"null destination", {'T', 'A', 'G', 'H', 'D', '0', '1', 0}, false, true},
    };
    for (auto const& c : cases) {
        Bytes wire = GoldenWire();
        std::memcpy(wire.data(), c.magic, 8);
        Bytes dst;
        // The fill pattern makes any write to the destination visible, even one made before the
        // refusal.
        dst.fill(0xab);
        int rc = convertFromntohTagHeader(c.nullDst ? nullptr : reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(dst.data()),
                                          c.nullSrc ? nullptr : reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(wire.data()));
        EXPECT_EQ(rc, -1) << c.name;
        for (unsigned char v : dst) ASSERT_EQ(v, 0xab) << c.name;
    }
}

TEST(TagHeaderTest, NtohllReadsBigEndianAndIsItsOwnInverse) {
    unsigned char const mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v;
    // Copying the bytes gives v their memory order on this host, which is how a field looks when
    // read straight from a received header.
    std::memcpy(&v, mem, 8);
    EXPECT_EQ(ntohll(v), 0x0102030405060708ull);
    EXPECT_EQ(ntohll(ntohll(0x1122334455667788ull)), 0x1122334455667788ull);
}

// --- CRC of a record ---

class TagCrcTest : public ::testing::Test {
protected:
    // A heap record of exactly header + n data bytes, so any overread is caught.
    void Build(uint32_t n) {
        m_rec.reset(new unsigned char[96 + n]);
        m_n = n;
        Bytes wire = GoldenWire();
        std::memcpy(m_rec.get(), wire.data(), 96);
        // With a stored size of 0 the CRC functions take the length from data_size.
        Hdr()->stored_size = 0;
        Hdr()->data_size = Be32(n);
        // Bit 0x2 is left clear, so the header starts without a CRC and CalcAndStoreCrc32 has to
        // set it, giving 0x43.
        Hdr()->flags = Be32(0x41);
        Hdr()->crc32 = 0;
        // The low byte of i * 7 + 3 runs through all 256 values before it repeats, so neighbouring
        // bytes differ: 3, 10, 17 and so on.
        for (uint32_t i = 0; i < n; ++i) m_rec[96 + i] = static_cast<unsigned char>(i * 7 + 3);
    }
    // Valid until the next Build, which frees the record and allocates a new one; the same holds
    // for Data().
    _PIPE_LINE_TAG_HEADER* Hdr() { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_rec.get()); }
    unsigned char* Data() { return m_rec.get() + 96; }

    std::unique_ptr<unsigned char[]> m_rec;
    uint32_t m_n = 0;
};

TEST_F(TagCrcTest, StoresTheStandardCrcOfHeaderAndDataBigEndian) {
    // This is the published check value of CRC-32, so the reference is proven before the code is
    // measured against it.
    EXPECT_EQ(RefCrc32("123456789", 9), 0xCBF43926u);
    Build(1000);
    ASSERT_EQ(CalcAndStoreCrc32(Hdr()), 0);

    unsigned char const* rec = m_rec.get();
    EXPECT_EQ(rec[0x48 + 3], 0x43);  // CRC-present flag set, other flags kept
    // The CRC covers the first 92 header bytes, skips its own 4 and goes on with the data: 92 +
    // 1,000 = 1,092 bytes here. The flags are among them, so the flag has to be set before the CRC
    // is computed.
    std::vector<unsigned char> covered(rec, rec + 92);
    covered.insert(covered.end(), rec + 96, rec + 96 + m_n);
    uint32_t const want = RefCrc32(covered.data(), covered.size());
    unsigned char const be[4] = {static_cast<unsigned char>(want >> 24), static_cast<unsigned char>(want >> 16),
                                 static_cast<unsigned char>(want >> 8), static_cast<unsigned char>(want)};
    EXPECT_EQ(std::memcmp(rec + 92, be, 4), 0);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), true), 0);
}

TEST_F(TagCrcTest, DetectsAFlippedByteAnywhere) {
    Build(300);
    ASSERT_EQ(CalcAndStoreCrc32(Hdr()), 0);
    // The positions are the edges of the covered ranges and one inside: a sequence number byte,
    // byte 91 just before the CRC field, the first data byte and the last one.
    for (size_t pos : {size_t{0x10}, size_t{0x5b}, size_t{96}, size_t{96 + 299}}) {
        m_rec[pos] ^= 0x01;
        EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), false), 1) << pos;
        // Undoes the flip, so each round checks a single changed byte and the record is intact
        // afterwards.
        m_rec[pos] ^= 0x01;
    }
    // The data may lie apart from the header.
    std::vector<unsigned char> copy(Data(), Data() + m_n);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), copy.data(), false), 0);
}

TEST_F(TagCrcTest, StoredSizeDecidesTheCoveredLength) {
    Build(64);
    // Using this length would run far past the 64 data bytes allocated. A non-zero stored size
    // takes precedence over it.
    Hdr()->data_size = Be32(5000);  // logical size; only 64 bytes are stored
    Hdr()->stored_size = Be32(64);
    ASSERT_EQ(CalcAndStoreCrc32(Hdr()), 0);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), true), 0);
}

TEST_F(TagCrcTest, HeaderWithoutCrcPassesUnlessOneIsRequired) {
    Build(10);
    // Build leaves the CRC flag clear. Such a header gives 0 when the last argument is false and
    // 1, the same result as a mismatch, when it is true.
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), false), 0);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), true), 1);
}

TEST_F(TagCrcTest, OversizedOrMissingDataIsRefusedWithoutReading) {
    Build(0);
    EXPECT_EQ(CalcAndStoreCrc32(Hdr()), 0);  // empty record: header only
    // With a length of 0 there is nothing to read, so a null data pointer is accepted; with 16
    // bytes, further down, it gives -1.
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), nullptr, true), 0);

    Build(0);
    // A record may hold 65,536 bytes including its header, so 65,440 of data is the limit and this
    // is one more. No data was allocated, so the length must be refused before any byte is read.
    Hdr()->data_size = Be32(65536 - 96 + 1);  // corrupt length past the record limit
    EXPECT_EQ(CalcAndStoreCrc32(Hdr()), -1);
    EXPECT_EQ(Hdr()->crc32, 0u);
    // The refused store is followed by setting the CRC flag by hand; without it the check could
    // pass the header as one that has no CRC and not reach the length.
    Hdr()->flags = Be32(0x2);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), false), -1);

    Build(16);
    ASSERT_EQ(CalcAndStoreCrc32(Hdr()), 0);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), nullptr, false), -1);
    EXPECT_EQ(CalcAndStoreCrc32(nullptr), -1);
    EXPECT_EQ(CalcAndCheckCrc32(nullptr, Data(), false), -1);
}

TEST_F(TagCrcTest, LargestRecordIsCovered) {
    // 65,440 data bytes and the 96-byte header make exactly 65,536, the largest size still
    // accepted.
    Build(65536 - 96);
    ASSERT_EQ(CalcAndStoreCrc32(Hdr()), 0);
    EXPECT_EQ(CalcAndCheckCrc32(Hdr(), Data(), true), 0);
}

// --- file header ---

namespace {

// The numeric part as it arrives: byte i is i + 1, so every field holds its own non-zero
// value, and the first text byte follows.
JXFileHeader WireFileHeader() {
    JXFileHeader h;
    InitializeJXFileHeader(&h);
    auto* b = reinterpret_cast<unsigned char*>(&h);
    // The numeric part is 132 bytes long, so the values run from 1 to 132 without wrapping, and
    // the first byte of a field is its offset plus one.
    for (size_t i = 0; i < offsetof(JXFileHeader, szText); ++i) b[i] = static_cast<unsigned char>(i + 1);
    std::snprintf(h.szText, sizeof h.szText, "%s", "client/path");
    return h;
}

// Each expected number is its wire bytes read most significant first: u32_28 lies at offset 40, so
// it starts with 41, or 0x29. The raw fields keep their bytes in order.
void ExpectHostFields(JXFileHeader const& h) {
    EXPECT_EQ(h.uVersion, 0x01020304u);
    EXPECT_EQ(h.u32_04, 0x05060708u);
    EXPECT_EQ(h.u32_08, 0x090a0b0cu);
    EXPECT_EQ(h.u32_0c, 0x0d0e0f10u);
    EXPECT_EQ(h.u64_10, 0x1112131415161718ull);
    EXPECT_EQ(h.u64_18, 0x191a1b1c1d1e1f20ull);
    EXPECT_EQ(h.u64_20, 0x2122232425262728ull);
    EXPECT_EQ(h.u32_28, 0x292a2b2cu);
    EXPECT_EQ(h.u32_2c, 0x2d2e2f30u);
    EXPECT_EQ(h.ullFlags, 0x3132333435363738ull);
    EXPECT_EQ(h.u64_38, 0x393a3b3c3d3e3f40ull);
    EXPECT_EQ(h.u64_40, 0x4142434445464748ull);
    EXPECT_EQ(h.u64_48, 0x494a4b4c4d4e4f50ull);
    EXPECT_EQ(h.u64_50, 0x5152535455565758ull);
    EXPECT_EQ(h.u64_58, 0x595a5b5c5d5e5f60ull);
    EXPECT_EQ(h.u32_60, 0x61626364u);
    EXPECT_EQ(std::memcmp(h.raw_64, "\x65\x66\x67\x68", 4), 0);
    EXPECT_EQ(h.u32_68, 0x696a6b6cu);
    EXPECT_EQ(h.u32_6c, 0x6d6e6f70u);
    EXPECT_EQ(std::memcmp(h.raw_70, "\x71\x72\x73\x74", 4), 0);
    EXPECT_EQ(h.u32_74, 0x75767778u);
    EXPECT_EQ(std::memcmp(h.raw_78, "\x79\x7a\x7b\x7c", 4), 0);
    EXPECT_EQ(h.u32_7c, 0x7d7e7f80u);
    EXPECT_EQ(h.uAppType, 0x81828384u);
    EXPECT_STREQ(h.szText, "client/path");
}

}  // namespace

TEST(JXFileHeaderTest, ConvertsEveryNumericFieldAndKeepsRawBytes) {
    JXFileHeader h = WireFileHeader();
    ConvertJXFileHeaderByteOrderInPlace(&h);
    ExpectHostFields(h);

    JXFileHeader copy;
    // The fill shows up in any field that the copying conversion fails to write.
    std::memset(&copy, 0x5a, sizeof copy);
    JXFileHeader const wire = WireFileHeader();
    EXPECT_EQ(ConvertJXFileHeaderByteOrder(&wire, &copy), 0);
    ExpectHostFields(copy);
    EXPECT_EQ(copy.szText[100], '\0');  // after the terminator: NUL, not the old fill
}

TEST(JXFileHeaderTest, CopiedTextIsAlwaysTerminated) {
    JXFileHeader src = WireFileHeader();
    // Leaves the source without any terminator, so the conversion has to put one in the last place
    // and gives up the final character: 1,027 remain.
    std::memset(src.szText, 'T', sizeof src.szText);
    JXFileHeader dst;
    EXPECT_EQ(ConvertJXFileHeaderByteOrder(&src, &dst), 0);
    EXPECT_EQ(dst.szText[1027], '\0');
    EXPECT_EQ(std::strlen(dst.szText), 1027u);
    EXPECT_EQ(ConvertJXFileHeaderByteOrder(nullptr, &dst), -1);
    EXPECT_EQ(ConvertJXFileHeaderByteOrder(&src, nullptr), -1);
}

TEST(JXFileHeaderTest, VersionFixMovesFlagBitsOnlyForOldRecordsOfNamedTypes) {
    // For versions 0 and 1 with types 25, 43 and 96, the moved bit n lands on 63 - n: bit 0 on 63
    // and bit 6 on 57, with the old place cleared. Version 2, and type 26 even in version 1, keep
    // their flags.
    struct Case {
        uint32_t version, app;
        uint64_t flags, expected;
    } const cases[] = {
        {1, 43, (1ull << 0) | (1ull << 6), (1ull << 57) | (1ull << 63)},
        {0, 25, 1ull << 6, 1ull << 57},
        {1, 96, 1ull << 0, 1ull << 63},
        {1, 30, 0x30, 0x30},
        {2, 43, (1ull << 0) | (1ull << 6), (1ull << 0) | (1ull << 6)},
        {1, 26, (1ull << 0) | (1ull << 6), (1ull << 0) | (1ull << 6)},
    };
    for (auto const& c : cases) {
        JXFileHeader h;
        InitializeJXFileHeader(&h);
        h.uVersion = c.version;
        h.uAppType = c.app;
        h.ullFlags = c.flags;
        JXFileHeaderVersionFix(&h);
        EXPECT_EQ(h.ullFlags, c.expected) << c.version << "/" << c.app;
    }
    // Both functions return nothing, so the check is simply that a null pointer is accepted
    // without a crash.
    JXFileHeaderVersionFix(nullptr);
    InitializeJXFileHeader(nullptr);
}

TEST(JXFileHeaderTest, SignatureOptionHeaderIsCopiedUnchanged) {
    JXFileSigOptHeader src, dst;
    // Neighbouring bytes differ, so a byte swap anywhere in the header would show in the
    // comparison.
    for (size_t i = 0; i < sizeof src.bytes; ++i) src.bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(NetToHostJXFileSigOptHeader(&src, &dst), 0);
    EXPECT_EQ(std::memcmp(&src, &dst, sizeof src), 0);
    EXPECT_EQ(NetToHostJXFileSigOptHeader(nullptr, &dst), -1);
}
