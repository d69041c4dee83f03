// SFileContainerHeader: the SFile container header and the older data header, byte for
// byte.
#include <cstring>
#include <vector>

#include "MediaFileSystem/SFileContainerHeader.h"
#include "platform/server/MMErrorCodes.h"
#include "gtest/gtest.h"

namespace {

// The copy covers the struct's whole object representation, so one vector comparison checks each
// field, its byte order and the zero bytes between and after the fields.
std::vector<unsigned char> Bytes(void const* p, size_t n) {
    auto const* b = static_cast<unsigned char const*>(p);
    return {b, b + n};
}

// A header as it would lie on disk: magic, four version bytes, zeros.
std::vector<unsigned char> Header(char const* magic8, std::vector<unsigned char> version) {
    std::vector<unsigned char> h(128, 0);
    // Eight bytes are copied without looking for a terminator, so the literal must supply all
    // eight. That lets a case put a letter where the NUL belongs.
    std::memcpy(h.data(), magic8, 8);
    std::memcpy(h.data() + 8, version.data(), 4);
    return h;
}

TEST(SFileContainerHeaderTest, NewSFileHeaderIsGolden) {
    SDataFileHeader const h = sifs::MakeSFileHeader();
    std::vector<unsigned char> expected(128, 0);
    std::memcpy(expected.data(), "SFILHDR\0", 8);
    // The version lies big-endian at bytes 8 to 11, so version 1 is 00 00 00 01 and only byte 11
    // is set.
    expected[11] = 1;
    EXPECT_EQ(Bytes(&h, sizeof h), expected);
    EXPECT_EQ(sifs::kSFileFirstBlockOffset, 128u);
}

TEST(SFileContainerHeaderTest, ParseAcceptsOnlyItsMagicAndGivesTheVersionInHostOrder) {
    struct Case {
        char const* what;
        std::vector<unsigned char> bytes;
        bool sfile;  // else NFILE expected
        bool ok;
        // Bytes {1, 0, 0, 0} read as big-endian would give 0x01000000, yet version 1 is expected
        // for them. The bytes 9, 9, 9, 9 give the same number in either order.
        uint32_t version;
    } const cases[] = {
        {"written", Header("SFILHDR\0", {0, 0, 0, 1}), true, true, 1},
        {"compacted", Header("SFILHDR\0", {0, 0, 0, 2}), true, true, 2},
        {"version 1 left unconverted", Header("SFILHDR\0", {1, 0, 0, 0}), true, true, 1},
        {"eighth byte not NUL", Header("SFILHDRX", {0, 0, 0, 1}), true, false, 0},
        {"NFILE where an SFile belongs", Header("NFILHDR\0", {0, 0, 0, 1}), true, false, 0},
        {"zeros", std::vector<unsigned char>(128, 0), true, false, 0},
        {"NFILE, any version", Header("NFILHDR\0", {9, 9, 9, 9}), false, true, 0x09090909},
        {"SFILE where the NFILE belongs", Header("SFILHDR\0", {0, 0, 0, 1}), false, false, 0},
    };
    for (auto const& c : cases) {
        SDataFileHeader h;
        CYjError e = c.sfile ? sifs::ParseDataFileHeader(c.bytes.data(), c.bytes.size(), sifs::kSFileMagic, &h)
                             : sifs::ParseDataFileHeader(c.bytes.data(), c.bytes.size(), sifs::kNFileMagic, &h);
        EXPECT_EQ(!e.IsError(), c.ok) << c.what << ": " << e.AsString();
        // The header is inspected only after a successful parse, since h starts out uninitialised.
        if (c.ok) EXPECT_EQ(h.uVersion, c.version) << c.what;
        else EXPECT_TRUE(FXErrorUtil::IsMM(e, MMErr::kCorruptData)) << c.what;
    }
}

TEST(SFileContainerHeaderTest, TruncatedHeadersAreCorruptNotRead) {
    auto const full = Header("SFILHDR\0", {0, 0, 0, 1});
    // Eight bytes hold the complete magic and 127 is one short of a header, so a matching magic
    // must not make up for missing length.
    for (size_t n : {size_t{0}, size_t{8}, size_t{127}}) {
        // A buffer of exactly n bytes, so that ASan sees any read past it.
        std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<long>(n));
        CYjError e = sifs::ParseDataFileHeader(cut.data(), n, sifs::kSFileMagic, nullptr);
        EXPECT_TRUE(FXErrorUtil::IsMM(e, MMErr::kCorruptData)) << n;
        EXPECT_NE(e.AsString().find("truncated"), std::string::npos) << e.AsString();
    }
    // The stated size is sufficient here, so the null pointer itself has to be caught.
    EXPECT_TRUE(sifs::ParseDataFileHeader(nullptr, 128, sifs::kSFileMagic, nullptr).IsError());
    for (size_t n : {size_t{0}, size_t{15}}) {
        std::vector<unsigned char> cut(n, 0);
        EXPECT_TRUE(FXErrorUtil::IsMM(sifs::CheckDataHeader(cut.data(), n), MMErr::kCorruptData)) << n;
    }
}

TEST(SFileContainerHeaderTest, DataHeaderDependsOnItsSignatureOnly) {
    unsigned char good[16];
    std::memcpy(good, "10DHGAT\0", 8);
    // The filler after the signature is arbitrary, to show that those eight bytes do not influence
    // the check.
    std::memset(good + 8, 0xAB, 8);
    EXPECT_FALSE(sifs::CheckDataHeader(good, sizeof good).IsError());
    SDataHeader fresh;
    EXPECT_FALSE(sifs::CheckDataHeader(&fresh, sizeof fresh).IsError());
    unsigned char bad[16];
    std::memcpy(bad, good, 16);
    // Byte 7 held the signature's NUL. The seven letters before it still match, so only a
    // comparison of all eight bytes rejects this header.
    bad[7] = 'X';
    CYjError e = sifs::CheckDataHeader(bad, sizeof bad);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, MMErr::kCorruptData));
    EXPECT_NE(e.AsString().find("10DHGATX"), std::string::npos) << e.AsString();
}

}  // namespace
