// Capture rows: every byte of each of the ten row types, built by hand from the server's
// table layouts, and the rows the export must refuse rather than write wrong.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "tape_catalog/MediaCatalogInfo.h"
#include "tape_catalog/TapeCatRecords.h"
#include "tape_catalog/TapeCatRows.h"
#include "tests/DR/DRDatabaseFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected row bytes at explicit offsets, integers in host order, the rest zero.
struct Golden {
    // The vector starts zeroed, so a byte that no call below sets is expected to be zero, and a
    // stray value in an unnamed field of a row fails the comparison.
    explicit Golden(size_t size) : bytes(size) {}
    Golden& u32(size_t at, uint32_t v) { return put(at, &v, 4); }
    Golden& u64(size_t at, uint64_t v) { return put(at, &v, 8); }
    Golden& text(size_t at, std::string_view s) { return put(at, s.data(), s.size()); }
    // Each character takes four bytes, the width of wchar_t on Linux. The 36 characters of a GUID
    // text thus cover 144 bytes, from 12560 up to 12704 in the APP_Ardmesh row.
    Golden& wide(size_t at, std::u32string_view s) {
        for (char32_t c : s) {
            u32(at, c);
            at += 4;
        }
        return *this;
    }
    // All setters end here and return the object, so calls chain, and a later one overwrites an
    // earlier one at the same offset.
    Golden& put(size_t at, void const* p, size_t n) {
        EXPECT_LE(at + n, bytes.size());
        std::memcpy(bytes.data() + at, p, n);
        return *this;
    }
    Bytes bytes;
};

template <class Row>
Bytes BytesOf(Row const& row) {
    // Reads the whole object, padding and pointer fields included. A row therefore matches only if
    // its constructor also clears the bytes that no field covers.
    auto const* p = reinterpret_cast<uint8_t const*>(&row);
    return Bytes(p, p + sizeof(Row));
}

// Fills a fresh row and hands back its bytes.
template <class Row, class Fill>
Bytes Built(Fill fill) {
    // The row is destroyed on return; the caller gets a plain copy of its bytes, which owns
    // nothing.
    Row row;
    fill(row);
    return BytesOf(row);
}

template <size_t N>
void Put(char (&field)[N], std::string_view s) {
    // A text as long as the field is allowed and leaves no terminator, which the full-field cases
    // rely on. In a void function the assertion leaves only Put() itself, so the caller goes on
    // with an unfilled field.
    ASSERT_LE(s.size(), N);
    // Copies the text alone, without a terminator: the field must have been zeroed, or the tail of
    // a longer earlier text stays behind it.
    std::memcpy(field, s.data(), s.size());
}

constexpr char kGuid[] = "00000000-0000-0000-0000-000000000000";
constexpr std::u32string_view kWideGuid = U"00000000-0000-0000-0000-000000000000";
// A label's media id that fills its 32-byte field: no terminator, the group id right behind.
constexpr std::string_view kFullMediaId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// The values mostly differ from one another, so that a row which takes a number from the wrong
// field shows up in the byte comparison.
AFileMetaDataRec SampleAf() {
    AFileMetaDataRec af = *drdbtest::AFile(0x1234, 7, 901, "/data/a.bin", true);
    af.appId = 21;
    af.aGroupId = 33;
    af.copyId = 2;
    af.streamId = 5;
    af.backupLevel = 1;
    af.backupTime = 1700000000;
    af.fileType = 4;
    af.encryptionType = 3;
    af.jobIdLow = 900;  // the key was made by an earlier job
    // Six bytes but five letters, since the accented e takes two. The s also ends the \xa9 escape;
    // a letter from a to f in its place would be read as a further hex digit.
    Put(af.clientName, "caf\xc3\xa9s");
    Put(af.productVersion, "9.1");
    Put(af.dataEncKey, "KEYTEXT");
    Put(af.objNameForNAS, "nas/obj");
    return af;
}

ChunkInfoRec SampleChunk() {
    ChunkInfoRec c = *drdbtest::Chunk(1, 2, 3);
    c.adminDomainIdLow = 77;
    c.volumeId = 8;
    // Sizes are split into halves, the high one counting 4 GiB units: 1 and 0x10 join to the
    // 0x100000010 expected in the archChunk row.
    c.physicalSizeLow = 0x10;
    c.physicalSizeHigh = 1;
    c.logicalSizeLow = 0x20;
    c.logicalSizeHigh = 2;
    c.hasTagHeaderOffset = 1;
    return c;
}

AFileChunkMapRec SampleMap() {
    AFileChunkMapRec m = drdbtest::ChunkMap(0x1234, 1, 2, 6);
    // Chosen unlike the chunk's own sizes: 3 and 0x1000 join to 0x300001000. A mapping row that
    // took the chunk's size instead would show 0x100000010.
    m.physicalSizeLow = 0x1000;
    m.physicalSizeHigh = 3;
    m.logicalSizeLow = 0x2000;
    m.logicalSizeHigh = 4;
    m.physicalOffsetLow = 0x30;
    m.physicalOffsetHigh = 5;
    m.logicalOffsetLow = 0x40;
    m.logicalOffsetHigh = 6;
    return m;
}

OMLDataRec SampleLabel() {
    OMLDataRec l{};
    Put(l.mediaId, kFullMediaId);
    l.mediaGroupId = 12;
    // Text here, while the chunk holds the same domain as a number; the APP_Ardmesh row is filled
    // from the text and expects the integer 77.
    Put(l.adminDomainId, "77");
    // The 32-bit pattern of -2 is 0xFFFFFFFE, and the eight-byte field must hold just that, with
    // its upper half zero.
    l.creationTime = -2;  // widened without sign
    return l;
}

struct RowBytesCase {
    char const* name;
    // A function rather than ready bytes, so each row is built, and its inner expectations run,
    // when the loop reaches the case. The lambdas refer to the test's local records, which outlive
    // the table.
    std::function<Bytes()> built;
    Bytes expected;
};

TEST(TapeCatRowsTest, RowsMatchTheTableLayoutsByteForByte) {
    AFileMetaDataRec const af = SampleAf();
    AFileMetaDataRec ownKey = af;  // key made by the job that wrote this copy
    ownKey.jobIdLow = ownKey.createJobIdLow;
    // Starts from ownKey, so the two job ids agree here as well. The expected row still has zero
    // at offset 52: the mark for a key of this job needs a key text too.
    AFileMetaDataRec noKey = ownKey;
    std::memset(noKey.dataEncKey, 0, sizeof noKey.dataEncKey);
    // Texts that fill their fields: never read past them, the NAS name left unterminated.
    AFileMetaDataRec full = af;
    std::string const longName(256, 'n');
    // Fills its field in the row to the last byte, from 8208 up to 10256. Nothing ends it there,
    // and the zero bytes before the value at 10264 must stay zero.
    std::string const nasName(2048, 'x');
    Put(full.aFileName, longName);
    Put(full.objNameForNAS, nasName);
    ChunkInfoRec const chunk = SampleChunk();
    AFileChunkMapRec const map = SampleMap();
    OMLDataRec const label = SampleLabel();

    Golden fileRow = Golden(10300)
                         .u32(0, 0x1234)
                         .text(4, "/data/a.bin")
                         .u32(8200, 2)
                         .u32(8204, 33)
                         .text(8208, "nas/obj")
                         .u32(10264, 21)
                         .u32(10268, 4)
                         .u32(10272, 1700000000)
                         .u32(10276, 901)
                         .u32(10280, 1);
    // Laid over the row with the short texts: the numbers must come out the same, which shows that
    // a full text does not run into its neighbours.
    Golden fullFileRow = fileRow;
    fullFileRow.text(4, longName).text(8208, nasName);
    // The three expected copies build on each other: this one has no key, the next adds the text
    // at 60, and the last sets the mark at 52 for a key made by the same job.
    Golden copyRow = Golden(1112)
                         .u32(0, 0x1234)
                         .u32(4, 2)
                         .u32(8, 2)
                         .u32(16, 1)
                         .u32(20, 5)
                         .u32(24, 3)
                         .u64(32, 0x300001000)
                         .u64(40, 0x400002000)
                         .u32(56, 3);
    Golden keyRow = copyRow;
    keyRow.text(60, "KEYTEXT");
    Golden ownKeyRow = keyRow;
    ownKeyRow.u32(52, 1);

    RowBytesCase const cases[] = {
        {"APP_Ardmesh", [&] { return Built<APP_Ardmesh_t>([&](auto& r) { tapecat::FillArdmesh(r, "77"); }); },
         Golden(12728).u32(0, 2).u32(4, 77).wide(12560, kWideGuid).u32(12724, 1).bytes},
        {"APP_Client, five letters", [&] {
             return Built<APP_Client_t>([&](auto& r) { EXPECT_TRUE(tapecat::FillClient(r, af)); });
         },
         Golden(6312).u32(0, 2).wide(4, U"caf\u00e9s").text(5212, kGuid).bytes},
        {"APP_Application", [&] { return Built<APP_Application_t>([&](auto& r) { tapecat::FillApplication(r, af); }); },
         Golden(656).u32(0, 21).u32(8, 7).u32(20, 21).u32(24, 33).u32(28, 33).text(588, kGuid).bytes},
        {"archFile", [&] { return Built<ArchFile_t>([&](auto& r) { tapecat::FillArchFile(r, af); }); },
         fileRow.bytes},
        {"archFile, full texts", [&] { return Built<ArchFile_t>([&](auto& r) { tapecat::FillArchFile(r, full); }); },
         fullFileRow.bytes},
        {"archChunkMapping", [&] {
             // Sizes and offsets in this row come from the map record, the chunk number and the
             // domain from the chunk, so three records have to agree on one row.
             return Built<ArchChunkMapping_t>([&](auto& r) { tapecat::FillChunkMapping(r, af, map, chunk); });
         },
         Golden(96)
             .u64(0, 0x100000002)
             .u32(8, 0x1234)
             .u32(12, 77)
             .u32(16, 2)
             .u32(20, 6)
             .u64(24, 0x500000030)
             .u64(32, 0x600000040)
             .u64(40, 0x300001000)
             .u64(48, 0x400002000)
             .u32(56, 1)
             .u32(88, 77)
             .u32(92, 901)
             .bytes},
        {"archChunk", [&] { return Built<ArchChunk_t>([&](auto& r) { tapecat::FillChunk(r, af, chunk); }); },
         Golden(456)
             .u64(0, 0x100000002)
             .u32(8, 77)
             .u32(12, 8)
             .u32(16, 3)
             .u32(20, 1700000000)
             .u32(24, 3)
             .u64(288, 0x100000010)
             .u64(296, 0x200000020)
             .u32(304, 10)
             .u32(308, 1)
             .bytes},
        {"MMVolume", [&] { return Built<MMVolume_t>([&](auto& r) { tapecat::FillVolume(r, chunk, label); }); },
         Golden(320).u32(0, 8).text(4, kFullMediaId).u64(120, 100).u32(276, 12).bytes},
        {"MMMedia", [&] { return Built<MMMedia_t>([&](auto& r) { tapecat::FillMedia(r, 3, label); }); },
         Golden(776).u32(0, 3).text(4, kFullMediaId).u64(568, 0xFFFFFFFE).bytes},
        {"JMBkpStats", [&] { return Built<JMBkpStats_t>([&](auto& r) { tapecat::FillBkpStats(r, af); }); },
         Golden(1656).u32(0, 901).u32(4, 2).u32(8, 21).u32(12, 7).u32(20, 33).u32(24, 2).u32(28, 1).bytes},
        {"archFileCopy, key of an earlier job", [&] {
             return Built<ArchFileCopy_t>([&](auto& r) {
                 // Chunk count and the two sizes are passed in and not taken from the record; they
                 // return at the offsets 56, 32 and 40.
                 EXPECT_TRUE(tapecat::FillFileCopy(r, af, 3, 0x300001000, 0x400002000));
             });
         },
         keyRow.bytes},
        {"archFileCopy, key of this job", [&] {
             return Built<ArchFileCopy_t>([&](auto& r) {
                 EXPECT_TRUE(tapecat::FillFileCopy(r, ownKey, 3, 0x300001000, 0x400002000));
             });
         },
         ownKeyRow.bytes},
        {"archFileCopy, no key", [&] {
             return Built<ArchFileCopy_t>([&](auto& r) {
                 EXPECT_TRUE(tapecat::FillFileCopy(r, noKey, 3, 0x300001000, 0x400002000));
             });
         },
         copyRow.bytes},
    };
    for (RowBytesCase const& c : cases) {
        Bytes const got = c.built();
        // Has to stop the test here, because the loop below indexes both arrays by the length of
        // the first.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != c.expected[i]) {
                // Only the first wrong byte of a row is reported, as a shifted field would flood
                // the output; the remaining rows are still compared.
                ADD_FAILURE() << c.name << ": byte " << i << " is " << int(got[i]) << ", expected "
                              << int(c.expected[i]);
                break;
            }
        }
    }
}

TEST(TapeCatRowsTest, KeyTextThatDoesNotFitIsRefusedNeverCut) {
    // The row keeps room for the terminator: 1023 characters fit into its 1024 bytes, one more
    // does not. At 8192 the source field has no terminator, so its length must be taken within the
    // field's bounds.
    struct {
        size_t length;
        bool fits;
    } const cases[] = {{1023, true}, {1024, false}, {8192, false}};  // 8,192: fills its field unterminated
    for (auto const& c : cases) {
        AFileMetaDataRec af = SampleAf();
        std::memset(af.dataEncKey, 0, sizeof af.dataEncKey);
        Put(af.dataEncKey, std::string(c.length, 'k'));
        ArchFileCopy_t row;
        EXPECT_EQ(tapecat::FillFileCopy(row, af, 1, 1, 1), c.fits) << c.length;
        // Bounded by the field size, so a row left without a terminator gives a wrong number here
        // instead of a read past the field.
        size_t const kept = strnlen(row.dataEncKey, sizeof row.dataEncKey);
        // A refusal leaves the key empty, with no shortened text that could pass for a real key.
        EXPECT_EQ(kept, c.fits ? c.length : 0) << c.length;
    }
}

// Restores the process locale a test changed.
struct LocaleGuard {
    // With a null locale the call only asks for the current name. The returned text belongs to the
    // C library and a later setlocale() may overwrite it, hence the copy into a string.
    LocaleGuard() : saved(std::setlocale(LC_ALL, nullptr)) {}
    // Runs on the early return of a failed assertion as well, so later tests do not inherit the
    // changed locale.
    ~LocaleGuard() { std::setlocale(LC_ALL, saved.c_str()); }
    std::string saved;
};

TEST(TapeCatRowsTest, ClientNamesAreUtf8WhateverTheLocale) {
    // The refused texts break the rules of UTF-8 one at a time: c0 af spells a slash in two bytes,
    // e0 80 af in three, ed a0 80 is U+D800 and f4 90 80 80 is U+110000. In length, 255 characters
    // leave one byte of the 256 for the terminator.
    struct {
        char const* name;
        std::string text;
        bool valid;
    } const cases[] = {
        {"empty", "", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xbe", true},
        {"255 characters", std::string(255, 'c'), true},
        {"fills the field unterminated", std::string(256, 'c'), false},
        {"overlong", "a\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut sequence", "ab\xe2\x82", false},
        {"stray continuation", "\x80", false},
        {"Latin-1", "caf\xe9", false},
    };
    LocaleGuard guard;
    for (auto const& c : cases) {
        AFileMetaDataRec af{};
        Put(af.clientName, c.text);
        Bytes rows[2];
        // The C library's own multibyte conversion follows the locale and would treat the accented
        // names differently under these two; the rows have to come out alike.
        char const* const locales[] = {"C.UTF-8", "C"};
        for (int i = 0; i < 2; ++i) {
            // setlocale() returns null and changes nothing when a locale is not installed; without
            // the check both rounds could run under the same one.
            ASSERT_NE(std::setlocale(LC_ALL, locales[i]), nullptr) << locales[i];
            APP_Client_t row;
            EXPECT_EQ(tapecat::FillClient(row, af), c.valid) << c.name << " under " << locales[i];
            if (!c.valid) {
                // The whole name field must be zero after a refusal. For the cut sequence this
                // means that not even the valid ab in front is left.
                Bytes const name(reinterpret_cast<uint8_t const*>(row.clientName),
                                 reinterpret_cast<uint8_t const*>(row.clientName) + sizeof row.clientName);
                EXPECT_EQ(name, Bytes(sizeof row.clientName)) << c.name;
            }
            rows[i] = BytesOf(row);
        }
        // Compares whole rows, so the refused names are held to the same result under both locales
        // too.
        EXPECT_EQ(rows[0], rows[1]) << c.name;
    }
    // A valid name lands as its code points.
    AFileMetaDataRec af{};
    Put(af.clientName, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xbe");
    APP_Client_t row;
    ASSERT_TRUE(tapecat::FillClient(row, af));
    // Nine bytes of text become three characters, of two, three and four bytes. The length 4 is
    // given on both sides to include the terminator, at which a view made from the literal alone
    // would stop.
    EXPECT_EQ(std::u32string_view(reinterpret_cast<char32_t const*>(row.clientName), 4),
              std::u32string_view(U"\u00e9\u20ac\U0001F4BE\0", 4));
}

TEST(TapeCatRowsTest, OwnedArraysAreReleasedButNeverThroughStoredRows) {
    // The leak checker reports an array the destructors did not release.
    {
        APP_Client_t client;
        // No expectation can see the release; these arrays count only in a run with a leak
        // checker, while a double release would crash.
        client.ownedArray = new uint8_t[16];
        MMMedia_t media;
        media.ownedArray = new uint8_t[16];
    }
    // A stored row's pointer field is file data: releasing through it would crash.
    AFileMetaDataRec af = SampleAf();
    APP_Client_t client;
    ASSERT_TRUE(tapecat::FillClient(client, af));
    MMMedia_t media;
    tapecat::FillMedia(media, 3, SampleLabel());
    Bytes clientBytes = BytesOf(client);
    Bytes mediaBytes = BytesOf(media);
    // Overwrites the eight bytes of the pointer in the copy only. The live rows keep their own
    // pointers and are destroyed as usual, and the stored ones must end without a delete on this
    // pattern.
    std::memset(clientBytes.data() + offsetof(APP_Client_t, ownedArray), 0x5A, 8);
    std::memset(mediaBytes.data() + offsetof(MMMedia_t, ownedArray), 0x5A, 8);
    tapecat::StoredRow<APP_Client_t> storedClient;
    // Rows read from a file arrive as raw bytes in the same way, so no constructor sets the
    // pointer field to a usable value.
    std::memcpy(storedClient.bytes(), clientBytes.data(), storedClient.size());
    tapecat::StoredRow<MMMedia_t> storedMedia;
    std::memcpy(storedMedia.bytes(), mediaBytes.data(), storedMedia.size());
    // Must hold although the pointer bytes differ, so the comparison goes by the key fields and
    // not by the whole row.
    EXPECT_TRUE(tapecat::SameKey(storedClient.row(), client));
    EXPECT_TRUE(tapecat::SameKey(storedMedia.row(), media));
}

TEST(TapeCatRowsTest, MediaInfoMessagesCarryTheirNumbers) {
    MediaManager::MediaCatalogInfoResp entry;
    // The value 0x1234 comes out in decimal as 4660, whereas the two check numbers are written as
    // eight hex digits with their leading zeros.
    entry.setint64(4, 10, 0x1234, 0x0A490073, 0x005733AD);
    // The list is filled from a copy, so the expected text also proves that copying a message
    // keeps its properties.
    MediaManager::MediaCatalogInfoResp const copy(entry);
    MediaManager::MediaCatalogInfoRespList list;
    list.setlistobject(1, 1, std::list<MediaManager::MediaCatalogInfoResp>{copy}, 0x0A00002A, 0x00E01DA5);
    std::string xml;
    ASSERT_EQ(list.serialize(xml, false), 0);
    // Compared as one text: the order of the attributes, the case of the hex digits and the
    // absence of line breaks all count.
    EXPECT_EQ(xml,
              "<Message family=\"10\" type=\"79\">"
              "<list property=\"1\" propertyCheck=\"0x00E01DA5\" tag=\"1\" typeCheck=\"0x0A00002A\">"
              "<Message family=\"10\" type=\"111\">"
              "<int64 property=\"4\" propertyCheck=\"0x005733AD\" tag=\"10\" typeCheck=\"0x0A490073\">4660</int64>"
              "</Message></list></Message>");
}

}  // namespace
