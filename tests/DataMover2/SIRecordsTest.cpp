// SIRecords: defaults, the link's network-order media image, reference-header offsets and the sizes of linked data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "formats/SIRecords.h"
#include "tests/support/FreshBytes.h"

namespace {

using ImageBytes = std::vector<unsigned char>;

// Copies the object's raw memory, padding included, into a vector. Vector equality compares length
// as well as content, so each test that compares such an image with a fixed-size expectation also
// pins the struct's size.
template <class T>
ImageBytes ByteImage(T const& v) {
    ImageBytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Writes a big-endian value at an offset of the expected image, independently of the structs.
void Put(ImageBytes& b, size_t at, uint64_t v, int width) {
    // The most significant byte goes first: 0x1234 with width 4 is shifted by 24, 16, 8 and 0 and
    // gives 00 00 12 34. Bits of v above the width are dropped, and nothing checks that at + width
    // stays inside the image, so callers must size it first.
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
}

// A host-order link with a different value in every field, and its media image written
// field by field at fixed offsets, so that a moved or resized struct member shows.
SILinkHdr SampleLink() {
    SILinkHdr l;
    l.Version = 1;
    l.EngineId = 0x0A0B0C0D;
    CPrimaryRecord& p = l.Primary;
    p.reserved0 = 0x11;
    p.flags = 0x41;
    p.volumeId = 0x1234;
    p.backupTime = 0x5F000001;
    // Gives 0xC0 to 0xFF, so all 64 bytes differ and a shifted or reversed signature cannot
    // compare equal.
    for (int i = 0; i < 64; ++i) p.signature[i] = static_cast<uint8_t>(0xC0 + i);
    p.mountPathId = 0x21;
    p.archiveFileId = 0x22;
    p.objectNumber = 0x23;
    p.reserved1 = 1;
    p.tagHeaderCount = 3;
    p.uncompressedSize = 5000;
    p.id = 0xF000000000000ABCull;
    p.size = 1000;
    p.chunkId = 0x0102030405060708ull;
    p.archiveFileOffset = 0x1122334455667788ull;
    // The SFile number sits in the high 32 bits and the offset in the low 32, here 7 and 0x200.
    // The value is swapped as one 8-byte integer, so the SFile number comes first in the media
    // image.
    p.objMetaOffset = (uint64_t{7} << 32) | 0x200;
    p.metaOffset = 0x99AABBCCDDEEFF00ull;
    CSecondaryRecord& s = l.Secondary;
    s.reserved0 = 0x31;
    s.reserved1 = 0x32;
    s.archiveFileId = 0x33;
    s.reserved2 = 0x34;
    s.id = 0x3536373839303132ull;
    // Copied from the primary, so p.id has to be assigned before this line; objMetaOffset below
    // depends on the same order.
    s.primaryId = p.id;
    s.archiveFileOffset = 0x4142434445464748ull;
    s.objMetaOffset = p.objMetaOffset;
    return l;
}

// The layout is 8 bytes of link head, 152 of primary from offset 8 and 48 of secondary from 160,
// which makes 208. The writes cover every byte. Small values are repeated here as literals, so a
// change to one in SampleLink must be made here too; the wide ones are read from the sample, but
// their offsets stay fixed.
ImageBytes SampleLinkMedia() {
    ImageBytes b(208, 0);
    SILinkHdr const l = SampleLink();
    Put(b, 0, 1, 4);
    Put(b, 4, 0x0A0B0C0D, 4);
    size_t const P = 8;
    Put(b, P + 0, 0x11, 4);
    Put(b, P + 4, 0x41, 4);
    Put(b, P + 8, 0x1234, 4);
    Put(b, P + 12, 0x5F000001, 4);
    // The signature is a byte array and keeps its order on the media; only integers are swapped.
    for (int i = 0; i < 64; ++i) b[P + 16 + i] = static_cast<unsigned char>(0xC0 + i);
    Put(b, P + 80, 0x21, 4);
    Put(b, P + 84, 0x22, 4);
    Put(b, P + 88, 0x23, 4);
    Put(b, P + 92, 1, 4);
    Put(b, P + 96, 3, 4);
    Put(b, P + 100, 5000, 4);
    Put(b, P + 104, l.Primary.id, 8);
    Put(b, P + 112, 1000, 8);
    Put(b, P + 120, l.Primary.chunkId, 8);
    Put(b, P + 128, l.Primary.archiveFileOffset, 8);
    Put(b, P + 136, l.Primary.objMetaOffset, 8);
    Put(b, P + 144, l.Primary.metaOffset, 8);
    size_t const S = 160;
    Put(b, S + 0, 0x31, 4);
    Put(b, S + 4, 0x32, 4);
    Put(b, S + 8, 0x33, 4);
    Put(b, S + 12, 0x34, 4);
    Put(b, S + 16, l.Secondary.id, 8);
    Put(b, S + 24, l.Secondary.primaryId, 8);
    Put(b, S + 32, l.Secondary.archiveFileOffset, 8);
    Put(b, S + 40, l.Secondary.objMetaOffset, 8);
    return b;
}

}  // namespace

TEST(SIRecordsTest, DefaultsOfEveryRecord) {
    EXPECT_EQ(FreshBytes<SILinkHdr>(), ByteImage(SILinkHdr{}));
    SILinkHdr const fresh;
    EXPECT_EQ(fresh.Version, 1u);
    EXPECT_EQ(fresh.EngineId, 1u);
    ImageBytes const freshImage = ByteImage(fresh);
    // Past Version and EngineId, both 1, the whole of the two records must start as zero: 208 - 8
    // = 200 bytes.
    EXPECT_EQ(ImageBytes(freshImage.begin() + 8, freshImage.end()), ImageBytes(200, 0));
    EXPECT_EQ(FreshBytes<SIDBRecords>(), ImageBytes(208, 0));
    EXPECT_EQ(FreshBytes<SingleInstanceReferenceHdrEx>(), ImageBytes(496, 0));
    auto const withTag = FreshBytes<SILinkHdrWithTagHdr>();
    // The link follows a 96-byte tag header. Comparing through to the end also shows that nothing
    // comes after it.
    EXPECT_EQ(ImageBytes(withTag.begin() + 96, withTag.end()), ByteImage(fresh));
}

TEST(SIRecordsTest, LinkInNetworkOrderIsTheMediaImage) {
    SILinkHdr l = SampleLink();
    ConvertByteOrder(&l);
    EXPECT_EQ(ByteImage(l), SampleLinkMedia());
    // Its own inverse.
    ConvertByteOrder(&l);
    EXPECT_EQ(ByteImage(l), ByteImage(SampleLink()));

    // Without the secondary, bytes 160 to 207 stay in host order.
    SILinkHdr partial = SampleLink();
    // The link head and the primary are still converted here, so only the tail of the expected
    // image is replaced with host-order bytes below.
    ConvertByteOrderExcludeSecondary(&partial);
    ImageBytes want = SampleLinkMedia();
    ImageBytes const host = ByteImage(SampleLink());
    std::copy(host.begin() + 160, host.end(), want.begin() + 160);
    EXPECT_EQ(ByteImage(partial), want);

    // The mover's converters of the bare records and the client's agree.
    ImageBytes const media = SampleLinkMedia();
    CPrimaryRecord p = SampleLink().Primary;
    // The input is already in host order despite the function's name. Reversing bytes is the same
    // operation in both directions, so the result must be the media form.
    ConvertToHostByteOrder(&p);
    EXPECT_EQ(ByteImage(p), ImageBytes(media.begin() + 8, media.begin() + 160));
    CSecondaryRecord s = SampleLink().Secondary;
    ConvertToHostByteOrder(&s);
    EXPECT_EQ(ByteImage(s), ImageBytes(media.begin() + 160, media.end()));
}

TEST(SIRecordsTest, ReferenceHeaderFieldsLandAtTheirOffsets) {
    SingleInstanceReferenceHdrEx h;
    std::memcpy(h.TagHdr.magic, kTagHeaderMagic, 8);
    h.TagHdr.buf_type = zqbe::ToBE(PL_DM_SI_METADATA_REF_HDR_START);
    // Copies four characters and the terminator. The rest of Name has to be zero already from
    // construction, because the expected image is zero there.
    std::strcpy(h.Name, "SI_7");
    h.Version = zqbe::ToBE(uint32_t{2});
    h.DataOffset = zqbe::ToBE(uint64_t{0x0102030405060708ull});
    h.Recs.HasRecords = zqbe::ToBE(uint32_t{1});
    h.Recs.IsPrimary = zqbe::ToBE(uint32_t{1});
    h.Recs.Primary = SampleLink().Primary;
    h.Recs.Secondary = SampleLink().Secondary;
    // The records have their own converters, while the header's scalar fields were converted one
    // by one above. Converting a record twice would put it back into host order.
    ConvertByteOrder(&h.Recs.Primary);
    ConvertByteOrder(&h.Recs.Secondary);

    // Zero fill also stands for the bytes no field is written to, such as 228 to 231 between
    // Version and DataOffset, so the header must leave those zero.
    ImageBytes want(496, 0);
    std::memcpy(want.data(), kTagHeaderMagic, 8);
    // Written as a number rather than the constant, so renumbering the record type fails here.
    Put(want, 32, 0x8b, 4);
    std::memcpy(want.data() + 96, "SI_7", 4);
    Put(want, 224, 2, 4);
    Put(want, 232, 0x0102030405060708ull, 8);
    Put(want, 288, 1, 4);
    Put(want, 292, 1, 4);
    ImageBytes const link = SampleLinkMedia();
    // Skips the link's 8-byte head. The remaining 200 bytes start at 296 and end exactly at 496,
    // the size of the header.
    std::copy(link.begin() + 8, link.end(), want.begin() + 296);
    EXPECT_EQ(ByteImage(h), want);
}

// Physical size is the stored size plus 96 bytes per tag header: 1000 + 3 * 96 = 1288. Data counts
// as compressed only when the uncompressed size exceeds the stored size, so 0, 999 and 1000
// against 1000 do not, while 5000 does and becomes the logical size. The 70000 tags in the last
// row would not fit a 16-bit count.
TEST(SIRecordsTest, SizesOfTheLinkedData) {
    struct Case {
        uint64_t size;
        uint32_t tags;
        uint32_t uncompressed;
        uint64_t physical;
        uint64_t logical;
        bool compressed;
    } const cases[] = {
        {1000, 3, 0, 1288, 1000, false},
        {1000, 3, 1000, 1288, 1000, false},
        {1000, 3, 999, 1288, 1000, false},
        {1000, 0, 5000, 1000, 5000, true},
        {0x200000, 70000, 0, 0x200000 + 96ull * 70000, 0x200000, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size * 1000 + c.tags);
        SILinkHdr host;
        host.Primary.size = c.size;
        host.Primary.tagHeaderCount = c.tags;
        host.Primary.uncompressedSize = c.uncompressed;
        // A converted copy, so that the HBO calls get host order and the NBO calls get network
        // order from the same values.
        SILinkHdr net = host;
        ConvertByteOrder(&net);
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(host.Primary), c.physical);
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(&host), c.physical);
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(net.Primary), c.physical);
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&net), c.physical);
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataLogicalSizeNBO(&net), c.logical);
        // Expected to be the stored size in every row, compressed or not.
        EXPECT_EQ(DataMoverSingleInstancer::GetLinkedDataCompressedLogicalSizeNBO(&net), c.size);
        EXPECT_EQ(DataMoverSingleInstancer::IsLinkedDataCompressedNBO(&net), c.compressed);
    }
}

// A link must be exactly 208 bytes, while the offset header is accepted at 8 and at 40 but not at
// 7. The lengths leave out the 96-byte tag header: a full reference header is 496 - 96 = 400, and
// 192 is the part before the records, 288 - 96. The start record may have either length, the end
// record only 192.
TEST(SIRecordsTest, DedupRecordLengthsTheirReadersNeed) {
    struct Case {
        uint32_t type;
        uint64_t length;
        bool fits;
    } const cases[] = {
        {PL_DM_SI_LINK, 208, true},
        {PL_DM_SI_LINK, 207, false},
        {PL_DM_SI_LINK, 209, false},
        {PL_DM_SI_LINK, 0, false},
        {PL_DM_SI_METADATA_OFFSET_HDR, 40, true},
        {PL_DM_SI_METADATA_OFFSET_HDR, 8, true},
        {PL_DM_SI_METADATA_OFFSET_HDR, 7, false},
        {PL_DM_SI_METADATA_OFFSET_HDR, 0, false},
        {PL_DM_SI_METADATA_REF_HDR_START, 192, true},
        {PL_DM_SI_METADATA_REF_HDR_START, 400, true},
        {PL_DM_SI_METADATA_REF_HDR_START, 191, false},
        {PL_DM_SI_METADATA_REF_HDR_START, 399, false},
        {PL_DM_SI_METADATA_REF_HDR_END, 192, true},
        {PL_DM_SI_METADATA_REF_HDR_END, 400, false},
        {PL_DM_SI_START, 0, true},
        {PL_DM_SI_END, 0, true},
    };
    for (auto const& c : cases) {
        // The stream keeps its number base, so std::dec is needed for the length to print in
        // decimal.
        SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " length " << c.length);
        EXPECT_EQ(DedupRecordLengthFits(c.type, c.length), c.fits);
    }
}

TEST(SIRecordsTest, LinkInvariantsOfEveryWrittenLink) {
    // Builds a new valid link for each row, so one row's change cannot leak into the next. Both
    // ids are 42 because the secondary must name its primary.
    auto sound = [] {
        SILinkHdr l;
        l.EngineId = 77;
        l.Primary.objMetaOffset = (uint64_t{3} << 32) | 4096;
        l.Primary.size = 1000;
        l.Primary.id = 42;
        l.Secondary.primaryId = 42;
        return l;
    };
    struct Case {
        char const* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(SILinkHdr&);
        bool sound;
    } const cases[] = {
        {"as written", [](SILinkHdr&) {}, true},
        {"bounds reached", [](SILinkHdr& l) { l.Primary.objMetaOffset = (uint64_t{0x4000} << 32) | 0x40000000; l.Primary.size = 0x200000; }, true},
        {"no location", [](SILinkHdr& l) { l.Primary.objMetaOffset = 0; }, false},
        {"SFile number past the bound", [](SILinkHdr& l) { l.Primary.objMetaOffset = uint64_t{0x4001} << 32; }, false},
        {"offset past the bound", [](SILinkHdr& l) { l.Primary.objMetaOffset = (uint64_t{1} << 32) | 0x40000001; }, false},
        {"size past the bound", [](SILinkHdr& l) { l.Primary.size = 0x200001; }, false},
        {"secondary of another primary", [](SILinkHdr& l) { l.Secondary.primaryId = 43; }, false},
        {"no engine", [](SILinkHdr& l) { l.EngineId = 0; }, false},
        {"tag count past any block", [](SILinkHdr& l) { l.Primary.tagHeaderCount = 0xFFFFFFFF; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SILinkHdr l = sound();
        c.change(l);
        EXPECT_EQ(DataMoverSingleInstancer::IsLinkSound(l), c.sound);
        // As a std::string the name is compared by text; comparing the char pointers with literals
        // would compare addresses. Renaming either of the two rows below means changing the
        // literal here as well.
        std::string const name = c.name;
        // The record check receives only the two records, so it cannot see EngineId, and it also
        // accepts the huge tag count. Those two rows therefore fail IsLinkSound but pass here; in
        // all others both checks agree.
        bool const recordsSound = c.sound || name == "no engine" || name == "tag count past any block";
        EXPECT_EQ(LinkRecordsWithinFormat(l.Primary, l.Secondary), recordsSound);
    }
}
