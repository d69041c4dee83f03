// SFileCompactionMap: translation, the loaders from an open SFile and from a read slot, and
// the map object's copying and dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/MediaFileSystem/SFileTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace sftest;
namespace fsctl = zqcontrol::fs;

namespace {

// GetPhysicalOffset returns this where a logical offset has no place in the file, so it can never
// be a real offset.
constexpr uint64_t kNone = ~0ull;

class CompactionMapTest : public ZqTestEnv {
protected:
    // Opens an SFile of these bytes and leaves the position at `position`.
    std::unique_ptr<CFileInterface> OpenSFile(std::vector<uint8_t> const& bytes, uint64_t position = 0) {
        // The running number gives each opened SFile a file of its own, and m_Files - 1 names the
        // latest one.
        std::string const path = PathIn("SFILE_" + std::to_string(m_Files++));
        idxtest::WriteFile(path, bytes);
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(m_Params));
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_FALSE(f->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError());
        EXPECT_FALSE(f->Seek(static_cast<int64_t>(position), 0, nullptr).IsError());
        return f;
    }

    static uint64_t Position(CFileInterface& f) {
        uint64_t at = 0;
        // A move by zero from the current position changes nothing and reports where the file
        // stands.
        EXPECT_FALSE(f.Seek(0, 1, &at).IsError());
        return at;
    }

    // This way in skips the loaders and their checks: the CRC stays unset, and entries with
    // impossible offsets go in too, which the translation cases need. The map must keep its own
    // copy, as the stored bytes are gone on return.
    static void Load(CSFileCompactionMap& map, std::vector<MapEntry> const& entries) {
        std::vector<uint8_t> const stored = EntryBytes(entries);
        SCompactionMapHeader h;
        h.uEntryCount = static_cast<uint32_t>(entries.size());
        h.uSizeOnMedia = static_cast<uint32_t>(stored.size());
        map.Unserialize(reinterpret_cast<SCompactionMapEntry const*>(stored.data()), h);
    }

    CFSInitParams m_Params;
    int m_Files = 0;
};

// Earlier steps of the same test count as well, unless the recent lines are cleared first.
bool Logged(std::string const& text) {
    for (auto const& line : EvDebug::RecentLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(CompactionMapTest, TranslatesThroughValidRangesAndHoles) {
    struct Case {
        char const* name;
        std::vector<MapEntry> map;
        uint64_t logical;
        uint64_t physical;
        uint64_t pruner;  // the result in pruner mode
    };
    // The physical gap gives a range its length: 804 - 304 = 500 bytes, so logical 128 to 627 are
    // kept and the hole runs from 628 to 1127. The first physical offset is 304 because two
    // 128-byte headers and two 24-byte entries come before the data.
    std::vector<MapEntry> const two = {{128, 304}, {1128, 804}};
    // A physical offset must lie past the 128-byte SFile header and may exceed its logical one by
    // no more than the map takes up. One entry takes 128 + 24 = 152 bytes, so logical 1000 may
    // reach 1152: a start of 280 gives just that, 281 gives 1153 and is refused. In a hole, pruner
    // mode answers with the start of the next range.
    Case const cases[] = {
        {"empty map", {}, 5000, 5000, 5000},
        {"one entry, its start", {{128, 280}}, 128, 280, 280},
        {"one entry, open to the end", {{128, 280}}, 1000, 1152, 1152},
        {"last byte before the hole", two, 627, 803, 803},
        {"first dropped byte", two, 628, kNone, 804},
        {"inside the hole", two, 700, kNone, 804},
        {"exact hit", two, 1128, 804, 804},
        {"last range", two, 2000, 1676, 1676},
        {"before the first entry", {{500, 304}}, 300, kNone, 304},
        {"exact hit inside the header", {{128, 100}}, 128, kNone, kNone},
        {"exact hit beyond the map's room", {{128, 1000}}, 128, kNone, kNone},
        {"translation beyond the map's room", {{128, 281}}, 1000, kNone, kNone},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        // An empty map can be loaded directly, but a stored map without entries counts as damage.
        // For that case the file below is therefore one that has no map at all.
        Load(map, c.map);
        EXPECT_EQ(map.GetPhysicalOffset(c.logical, false), c.physical);
        EXPECT_EQ(map.GetPhysicalOffset(c.logical, true), c.pruner);

        // The one-shot form over an SFile with that map: 774 where there is no place.
        auto f = OpenSFile(c.map.empty() ? SFileHeader(1) : SFileWithMap(c.map, 4096));
        unsigned long physical = 0;
        // Both calls use the same open file, which works because the loader puts the position back
        // after reading.
        CYjError e = sifs::GetCompactedOffset(f.get(), c.logical, false, physical);
        if (c.physical == kNone) {
            ASSERT_TRUE(FXErrorUtil::IsWin32(e, 774)) << e.AsString();
            EXPECT_EQ(e.Detail()->text, "Invalid logical offset encountered.");
        } else {
            EXPECT_FALSE(e.IsError()) << e.AsString();
        }
        // The output is set on failure too. The comparison with kNone relies on unsigned long
        // being 64 bits wide.
        EXPECT_EQ(physical, c.physical);
        e = sifs::GetCompactedOffset(f.get(), c.logical, true, physical);
        EXPECT_EQ(e.IsError(), c.pruner == kNone);
        EXPECT_EQ(physical, c.pruner);
    }
    // The logged hole start is worked out from the entries: 128 + (804 - 304) = 628.
    EXPECT_TRUE(Logged("Logical offset [700] is within a hole. Hole starts at [628]. [128] -> [304]. [1128] -> [804]."));
    EXPECT_TRUE(Logged("Logical offset [628] is within a hole. Hole starts at [628]. [128] -> [304]. [1128] -> [804]. "
                       "Pruner mode [false]."));
    EXPECT_TRUE(Logged("Error: Invalid Phy Offset found [100/128]. Map Entries [1]"));
}

TEST_F(CompactionMapTest, FileLoaderRefusesDamageAndRestoresThePosition) {
    std::vector<MapEntry> const entries = {{128, 304}, {1128, 804}};
    // The file is 2304 bytes long: the SFile header at 0, the map header at 128, the 48 bytes of
    // entries at 256, and the data from 304 on.
    std::vector<uint8_t> const good = SFileWithMap(entries, 2000);
    uint32_t const crc = EntriesCrc(entries);
    auto withMapHeader = [&](MapHeader const& h) { return WithMapHeader(good, h); };
    auto truncated = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    std::vector<uint8_t> badSFile = good;
    badSFile[0] = 'X';
    std::vector<uint8_t> flippedEntry = good;
    // Byte 30 of the entries falls in the second one, which covers 24 to 47. The stored CRC stays
    // as it was, so the mismatch shows after the entries have been read.
    flippedEntry[256 + 30] ^= 1;

    // Reads: a refused map is refused before its entries are read or allocated.
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        uint64_t reads;
    };
    // The read count tells how far the loader came: one read for the SFile header, a second for
    // the map header, a third for the entries. The product 24 * 200'000'000u wraps to 505,032,704
    // in 32 bits, which is still far beyond the end of the file.
    Case const cases[] = {
        {"SFile magic", badSFile, 1},
        {"empty file", {}, 1},
        {"SFile header cut", truncated(100), 1},
        {"map header missing", truncated(128), 2},
        {"map header cut", truncated(200), 2},
        {"entries end one byte past the file's end", truncated(256 + 47), 2},
        {"map magic", withMapHeader({"10PMOD", crc, 48, 2}), 2},
        {"no entries", withMapHeader({"10PMOC", crc, 0, 0}), 2},
        {"count without size", withMapHeader({"10PMOC", crc, 0, 2}), 2},
        {"size not 24 per entry", withMapHeader({"10PMOC", crc, 47, 2}), 2},
        {"size beyond the file's end", withMapHeader({"10PMOC", crc, 24 * 200'000'000u, 200'000'000u}), 2},
        // 2000 data bytes and 48 bytes of entries hold 85 entries at most.
        {"more entries than the file holds", withMapHeader({"10PMOC", crc, 24 * 90u, 90u}), 2},
        {"CRC", withMapHeader({"10PMOC", crc ^ 1, 48, 2}), 3},
        {"entry changed under its CRC", flippedEntry, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Position 77 is no boundary of the format, so finding it again shows it was restored. The
        // empty file has to start at 0 instead.
        auto f = OpenSFile(c.bytes, std::min<uint64_t>(77, c.bytes.size()));
        CSFileCompactionMap map;
        // The map starts out with one recognisable entry, so a load that fails halfway and touches
        // it would be noticed.
        Load(map, {{128, 999}});
        // The counts start after the file is opened, so they hold the loader's own calls.
        zqcontrol::Faults::Clear();
        CYjError err = sifs::GetCompactionMap(f.get(), map);
        EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpRead), c.reads);
        EXPECT_TRUE(FXErrorUtil::IsMM(err, MMErr::kCorruptData)) << err.AsString();
        EXPECT_EQ(map.Header().uEntryCount, 1u) << "a failed load leaves the map";
        EXPECT_EQ(map.Entries()[0].uPhysicalOff, 999u);
        EXPECT_EQ(Position(*f), std::min<uint64_t>(77, c.bytes.size()));
    }

    auto f = OpenSFile(good, 300);
    CSFileCompactionMap map;
    ASSERT_FALSE(sifs::GetCompactionMap(f.get(), map).IsError());
    EXPECT_EQ(Position(*f), 300u);
    EXPECT_EQ(map.Header().uEntryCount, 2u);
    EXPECT_EQ(map.Header().uCrc32, crc);
    EXPECT_EQ(map.Entries()[1].uLogicalOff, 1128u);
    EXPECT_EQ(map.SFilePath(), PathIn("SFILE_" + std::to_string(m_Files - 1)));

    // A file of this older kind has no map. That is a successful load with an empty result, not
    // damage.
    auto v1 = OpenSFile(SFileHeader(1));
    CSFileCompactionMap empty;
    ASSERT_FALSE(sifs::GetCompactionMap(v1.get(), empty).IsError());
    EXPECT_TRUE(empty.Empty());
}

TEST_F(CompactionMapTest, FileLoaderPassesFileErrorsOn) {
    std::vector<uint8_t> const good = SFileWithMap({{128, 280}}, 100);
    CSFileCompactionMap map;
    EXPECT_TRUE(FXErrorUtil::IsMM(sifs::GetCompactionMap(nullptr, map), MMErr::kInvalidInput));
    // A file object that was never opened is turned down like a null one, before a file operation
    // could give an error of its own.
    std::unique_ptr<CFileInterface> closed(CFileInterface::GetFileInterfaceInstance(m_Params));
    EXPECT_TRUE(FXErrorUtil::IsMM(sifs::GetCompactionMap(closed.get(), map), MMErr::kInvalidInput));

    struct Case {
        char const* op;
        uint64_t nth;
    };
    // The cases fail the loader's calls one after another. The size is asked for because the
    // entries are checked against the end of the file. The last seek matters even after a good
    // load, since the caller would otherwise go on from an unexpected position.
    Case const cases[] = {
        {fsctl::kOpSeek, 1},  // the position query
        {fsctl::kOpSeek, 2},  // to the start
        {fsctl::kOpRead, 1},  {fsctl::kOpRead, 2}, {fsctl::kOpRead, 3},
        {fsctl::kOpGetSize, 1},
        {fsctl::kOpSeek, 3},  // back to the saved position, after a good load
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
        auto f = OpenSFile(good);
        // This must come after OpenSFile, whose own seek would otherwise be counted as the first
        // and shift the numbers by one.
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(c.op, c.nth, FXErrorUtil::kFamilyErrNo, EIO);
        CYjError err = sifs::GetCompactionMap(f.get(), map);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO)) << err.AsString();
        // A fault that is still waiting must not strike while the next case opens its file.
        zqcontrol::Faults::Clear();
    }
}

TEST_F(CompactionMapTest, SlotLoaderAsksForTheSizeTheMapNeeds) {
    // 50 entries take 1200 bytes: a 1024-byte slot is too short, one of 2048 holds them.
    std::vector<MapEntry> entries;
    // Each range keeps 900 of its 1000 logical bytes and leaves a hole of 100. The data starts at
    // 1456, which is 256 bytes of headers plus 50 * 24 bytes of entries.
    for (uint64_t i = 0; i < 50; ++i) entries.push_back({128 + 1000 * i, 1456 + 900 * i});
    std::string const path = PathIn("SFILE_50");
    idxtest::WriteFile(path, SFileWithMap(entries, 50000));
    int const fd = CAsyncIoManager2::OpenForNativeAsyncRead(path.c_str(), false, nullptr);
    ASSERT_GE(fd, 0);

    int required = 0;
    CSFileCompactionMap map;
    // The order is that of a caller who tries a small slot, learns the size needed and comes back
    // with a larger one. The descriptor belongs to the test and serves both managers.
    for (uint32_t blockSize : {1024u, 2048u}) {
        CAsyncIoManager2 mgr;
        mgr.InitializeMgr(nullptr, nullptr, blockSize);
        IoSlot* slot = mgr.AllocateSlot(0);
        slot->fd = fd;
        ASSERT_EQ(mgr.SubmitRead(slot, blockSize, false, nullptr), 0);
        // The loader parses what is already in the slot's buffer, so the read has to be complete
        // before it is called.
        ASSERT_EQ(slot->WaitForIO(true), 0);
        CYjError err = sifs::GetCompactionMapBySlot(slot, map, required);
        if (blockSize == 1024) {
            EXPECT_TRUE(FXErrorUtil::IsMM(err, MMErr::kReadTooShort)) << err.AsString();
            // The size asked for covers the map from the start of the file, headers included. Of
            // the 1024 bytes read, 256 were headers, which leaves the 768 bytes of entries named
            // in the log.
            EXPECT_EQ(required, 1456);
            EXPECT_TRUE(map.Empty());
            EXPECT_TRUE(Logged("Error: Compac map size is greater than slot size. SlotSize [1024], TransSize [1024], "
                               "EntrySize [Actual:1200, Read:768], EntryCount [50]"));
        } else {
            EXPECT_FALSE(err.IsError()) << err.AsString();
        }
        // The slot goes back while its manager still exists, since the manager ends with this
        // round of the loop.
        mgr.FreeSlot(slot);
    }
    CAsyncIoManager2::Close(fd);
    ASSERT_EQ(map.Header().uEntryCount, 50u);
    // This offset lies 5 bytes into the last range: logical 49133 becomes 1456 + 44100 + 5 =
    // 45561.
    EXPECT_EQ(map.GetPhysicalOffset(128 + 1000 * 49 + 5, false), 1456u + 900 * 49 + 5);
}

TEST_F(CompactionMapTest, SlotLoaderParsesOnlyWhatTheReadDelivered) {
    std::vector<MapEntry> const entries = {{128, 304}, {1128, 804}};
    std::vector<uint8_t> const good = SFileWithMap(entries, 1000);
    uint32_t const crc = EntriesCrc(entries);
    auto withMapHeader = [&](MapHeader const& h) { return WithMapHeader(good, h); };
    std::vector<uint8_t> badSFile = good;
    badSFile[1] = 'x';

    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;  // what the buffer holds
        uint64_t read;                // what the read delivered
        bool failed;                  // the read reported an error
        uint64_t offset;
        int64_t mm;
    };
    // INT_MAX / 24 is 89,478,485, so one more entry makes 2,147,483,664 bytes. That is just above
    // INT_MAX yet fits an unsigned 32-bit field, so count and size agree and the limit itself has
    // to refuse it.
    uint32_t const huge = (INT_MAX / 24) + 1;
    // A map cut short among its entries can be cured by a larger read and gets an error of its
    // own. A cut header does not, since the size needed is not known yet. A slot read from
    // elsewhere in the file is refused even if its bytes look like a map.
    Case const cases[] = {
        {"the whole map", good, good.size(), false, 0, 0},
        {"failed read over an earlier good one", good, good.size(), true, 0, MMErr::kCorruptData},
        {"SFile header cut", good, 127, false, 0, MMErr::kCorruptData},
        {"map header cut", good, 255, false, 0, MMErr::kCorruptData},
        {"entries cut", good, 256 + 47, false, 0, MMErr::kReadTooShort},
        {"not the start of the file", good, good.size(), false, 4096, MMErr::kCorruptData},
        {"SFile magic", badSFile, good.size(), false, 0, MMErr::kCorruptData},
        {"map magic", withMapHeader({"10PMOX", crc, 48, 2}), good.size(), false, 0, MMErr::kCorruptData},
        {"no entries", withMapHeader({"10PMOC", crc, 0, 0}), good.size(), false, 0, MMErr::kCorruptData},
        {"size not 24 per entry", withMapHeader({"10PMOC", crc, 50, 2}), good.size(), false, 0, MMErr::kCorruptData},
        {"size above INT_MAX", withMapHeader({"10PMOC", crc, 24 * huge, huge}), good.size(), false, 0,
         MMErr::kCorruptData},
        {"CRC", withMapHeader({"10PMOC", crc + 1, 48, 2}), good.size(), false, 0, MMErr::kCorruptData},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        IoSlot slot;
        // The buffer holds the full bytes of the case whatever the read is said to have delivered.
        // In the cut cases a loader that ignored uBytesRead would find a complete map and succeed.
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        buffer.resize(4096);
        slot.pBuffer = buffer.data();
        slot.uBufSize = 4096;
        slot.uBytesRead = c.read;
        slot.uOffset = c.offset;
        if (c.failed) slot.LastError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO);
        CSFileCompactionMap map;
        // The odd starting value shows whether the output was written. It changes to 256 + 48 =
        // 304 for a read that was too short and stays -7 for the other errors.
        int required = -7;
        CYjError err = sifs::GetCompactionMapBySlot(&slot, map, required);
        if (c.mm == 0) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ(map.GetPhysicalOffset(2000, false), 1676u);
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(err, c.mm)) << err.AsString();
            EXPECT_TRUE(map.Empty());
            EXPECT_EQ(required, c.mm == MMErr::kReadTooShort ? 256 + 48 : -7);
        }
        // The vector owns this memory and is destroyed before the slot, so the slot must let go of
        // the pointer first.
        slot.pBuffer = nullptr;
    }
}

TEST_F(CompactionMapTest, CopiesKeepTheirOwnLoggerAndDumpTheMap) {
    // The borrowing maps keep a pointer to this logger, so it is declared before them and outlives
    // them.
    EvDebug outside("outside");
    CSFileCompactionMap own(nullptr, 42);
    CSFileCompactionMap borrowed(&outside, 43);
    Load(own, {{128, 304}, {1128, 804}});
    // The source gets a time so that the zero found in the copy proves that timings stay behind.
    own.UpdateAddrTransTime(2.0f);

    CSFileCompactionMap copy;
    copy = own;
    EXPECT_NE(copy.Logger(), own.Logger()) << "the copy logs through its own logger";
    EXPECT_EQ(copy.AvgAddrTransTime(), 0.0f);
    EXPECT_EQ(copy.Header().uEntryCount, 2u);
    EXPECT_EQ(copy.GetPhysicalOffset(2000, false), 1676u);
    // The second assignment replaces everything the copy had: it takes over the borrowed logger
    // and loses its entries, as the source is empty.
    copy = borrowed;
    EXPECT_EQ(copy.Logger(), &outside);
    EXPECT_TRUE(copy.Empty());

    // Clearing the lines ties the checks below to the dumps and not to earlier output.
    EvDebug::ClearRecentLines();
    own.Dump("Title");
    // The hole is 1128 - 628 = 500 bytes long. The last entry is printed without lengths because
    // no further entry bounds its range.
    EXPECT_TRUE(Logged("[Title] Hole no [0]. Logical offset [128]. Physical offset [304]. Valid range len [500]. "
                       "Hole start offset [628]. Hole len [500]."));
    EXPECT_TRUE(Logged("[Title] Hole no [1]. Logical offset [1128]. Physical offset [804]."));
    borrowed.Dump("Nothing");
    EXPECT_TRUE(Logged("[Nothing] [Map Empty]."));

    CSFileCompactionMap avg;
    // The average is taken over all calls: (1 + 2 + 6) / 3 = 3. A mean of just the last two values
    // would give 4.
    for (float s : {1.0f, 2.0f, 6.0f}) avg.UpdateAddrTransTime(s);
    EXPECT_FLOAT_EQ(avg.AvgAddrTransTime(), 3.0f);
    EXPECT_EQ(avg.AddrTransCount(), 3u);
}

}  // namespace
