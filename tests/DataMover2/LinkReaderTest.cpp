// LinkReader over chunk metadata files built record by record: links come out in order with
// their positions, seeks take each way there, and damaged files fail with their codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "common/DmErrorCodes.h"
#include "platform/base/YjError.h"
#include "platform/base/ZqAssert.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"

namespace {

namespace fsctl = zqcontrol::fs;
using SOffset = CLookAheadLinkReader::SOffset;
// Marks a part of an offset as not known. Which parts of a target are set decides how the reader
// seeks: with MdOffset it goes straight there, with AfOffset and FsOffset it asks the index, and
// with AfOffset alone it walks the tags.
constexpr uint64_t kUnset = SOffset::kUnset;

template <class T>
std::string Image(T const& v) {
    // The object's raw bytes, so comparing two images covers byte order and every field at once.
    return std::string(reinterpret_cast<char const*>(&v), sizeof v);
}

// A stored size of 0 means that dataSize bytes follow the header; otherwise storedSize bytes
// follow and dataSize is larger, as for a compressed record. The magic must have at least as many
// bytes as the header's field, terminating zero included.
std::string HeaderText(uint32_t type, uint32_t dataSize, uint32_t storedSize = 0, char const* magic = kTagHeaderMagic) {
    _PIPE_LINE_TAG_HEADER h{};
    std::memcpy(h.magic, magic, sizeof h.magic);
    h.buf_type = zqbe::ToBE(type);
    h.data_size = zqbe::ToBE(dataSize);
    h.stored_size = zqbe::ToBE(storedSize);
    return Image(h);
}

// The network-order link of a block of `size` data bytes that held `tags` tag headers.
SILinkHdr LinkBody(uint64_t size, uint32_t tags, uint64_t id) {
    SILinkHdr l;
    l.EngineId = 5;
    l.Primary.flags = kPrimaryFlagInSFile;
    l.Primary.size = size;
    l.Primary.tagHeaderCount = tags;
    // The id goes into several fields, so links with different ids differ in their bytes and a
    // comparison tells which one was read.
    l.Primary.id = id;
    l.Primary.objMetaOffset = (uint64_t{1} << 32) | (id * 4096);
    l.Secondary.primaryId = id;
    l.Secondary.id = id + 100;
    // Last, because the fields above are set in host order.
    ConvertByteOrder(&l);
    return l;
}

// A chunk metadata file built record by record, with where each record lies in the file
// and in the archive-file stream before and after it.
struct MetaFile {
    // The header and data are kept exactly as written, to be compared with what the reader hands
    // out. The offsets in `at` still carry the FsOffset of the item before, even when the record
    // itself starts a new item.
    struct Rec {
        uint32_t type;
        SOffset at;
        SOffset after;
        std::string header;
        std::string data;
    };

    explicit MetaFile(uint32_t headerSize, uint64_t start = 0)
        : bytes(headerSize, '\x5a'), next(headerSize, start, kUnset) {}

    // A record of `length` bytes on media; compressed ones carry a larger data size.
    MetaFile& Add(uint32_t type, uint32_t length, bool compressed = false) {
        // The fill byte depends on the record's number, '0' for the first and '1' for the second,
        // so data read from the wrong record is noticed.
        std::string data(length, static_cast<char>(0x30 + recs.size()));
        // File and stream move by the same amount here. Add(2, 50, true) writes a header with data
        // size 150 and stored size 50, followed by 50 bytes, and both offsets grow by 96 + 50 =
        // 146.
        Put(type, compressed ? HeaderText(type, length + 100, length) : HeaderText(type, length), data,
            uint64_t{length} + 96);
        return *this;
    }
    // A link takes 96 + 208 = 304 bytes in the file but stands for a whole block in the stream:
    // Link(5000, 0) moves the file offset by 304 and the stream offset by 5000. The id is the
    // record's number counted from 1 over records of all types, so the first link in Items() has
    // id 3.
    MetaFile& Link(uint64_t size, uint32_t tags) {
        SILinkHdr const body = LinkBody(size, tags, recs.size() + 1);
        Put(PL_DM_SI_LINK, HeaderText(PL_DM_SI_LINK, 208), Image(body), size + 96ull * tags);
        return *this;
    }
    // Appends bytes without recording them or moving `next`. Use it after the last Add or Link, as
    // a record added behind it would get wrong positions.
    MetaFile& Raw(std::string const& b) {
        bytes += b;
        return *this;
    }

    // The pointers lead into recs and hold until the next record is added, which may move the
    // vector's storage.
    std::vector<Rec const*> Links() const {
        std::vector<Rec const*> out;
        for (auto const& r : recs)
            if (r.type == PL_DM_SI_LINK) out.push_back(&r);
        return out;
    }
    // The first link behind record i.
    Rec const* LinkAfter(size_t i) const {
        // Null when no link follows.
        for (size_t k = i + 1; k < recs.size(); ++k)
            if (recs[k].type == PL_DM_SI_LINK) return &recs[k];
        return nullptr;
    }

    std::string bytes;
    std::vector<Rec> recs;
    SOffset next;

private:
    void Put(uint32_t type, std::string const& header, std::string const& data, uint64_t streamBytes) {
        Rec r{type, next, next, header, data};
        r.after.MdOffset = next.MdOffset + header.size() + data.size();
        r.after.AfOffset = next.AfOffset + streamBytes;
        // An item's header sets FsOffset to its own start in the stream. The records behind it
        // inherit the value through `next` until another item begins.
        if (type == PL_FS_HDR) r.after.FsOffset = next.AfOffset;
        bytes += header + data;
        next = r.after;
        recs.push_back(r);
    }
};

// Opens up the members the tests set directly: the store that answers index lookups, the counter
// group and the cloud laptop flag.
class LinkReaderMover : public DataMoverSingleInstancer {
public:
    LinkReaderMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverSingleInstancer::m_bCloudLaptopClient;
    using DataMoverSingleInstancer::m_pCounterGroup;
    using DataMoverSingleInstancer::m_pSIFS;
};

class LinkReaderTest : public DedupStoreTest {
protected:
    static constexpr uint32_t kHdr = 4096;
    // Differs from kHdr, so that a file offset used in place of a stream offset shows up in the
    // checks.
    static constexpr uint64_t kStart = 5000;
    // Far behind the last record of these files, so the range end plays no part unless a test
    // opens the reader with an end of its own.
    static constexpr uint64_t kEnd = kStart + (uint64_t{1} << 30);
    static constexpr int64_t kChunk = 9;

    // Lies in the store's directory for chunk kChunk, so a store opened on that chunk looks up the
    // same file the reader reads. The 9 in the name has to match kChunk.
    std::string Path() const { return ChunkDir(kChunk) + "/CHUNK_META_DATA_9"; }

    void Write(std::string const& bytes, std::string const& path) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Truncates the file, so nothing of a previous case is left. The temporary stream closes
        // at the end of the statement, which puts the bytes in the file before a reader opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    CFSInitParams ReaderParams() const {
        CFSInitParams p;
        p.iType = 0;
        p.ullJobId = 5;
        p.iMountPathID = 3;
        return p;
    }

    // A reader with the mover, opened on the file and standing at its first tag.
    std::unique_ptr<CLinkReader> Opened(MetaFile const& f, bool crc = false, bool seek = true) {
        Write(f.bytes, Path());
        auto r = std::make_unique<CLinkReader>(&mover, ReaderParams(), nullptr, crc);
        // Without a chunk header size Open probes for the first tag, and it does not find one at
        // 4096 (see OpenProbesForTheFirstTag).
        r->SetChunkHeaderSize(kHdr);
        EXPECT_EQ(r->Open(Path(), kStart, kEnd), 0);
        if (seek) {
            // Open alone leaves the position in the stream unknown. This seek pairs file offset
            // 4096 with stream offset 5000, and later positions are counted on from there.
            EXPECT_EQ(r->Seek(SOffset(kHdr, kStart, kUnset)), 0);
        }
        return r;
    }

    // The next link is this record, byte for byte, and the position stands behind it.
    static void NextIs(CLinkReader& r, MetaFile::Rec const* want) {
        SILinkHdr* out = nullptr;
        ASSERT_EQ(r.GetNextLink(out), 0);
        // The link handed out is the reader's own current link, not a copy, so it must be compared
        // before the next call overwrites it.
        ASSERT_EQ(out, r.GetCurLink());
        EXPECT_EQ(Image(*out), want->data);
        EXPECT_EQ(Image(*r.GetTagHdr()), want->header);
        EXPECT_EQ(r.GetOffset(), want->after);
        EXPECT_EQ(r.GetFsHdrOffset(), want->after.FsOffset);
    }

    static void ReadAll(CLinkReader& r) {
        SILinkHdr* out = nullptr;
        int rc = 0;
        // Leaves the loop on any result other than 0, so a stop record (2) or a failure (-1) is
        // reported by the check below.
        while ((rc = r.GetNextLink(out)) == 0) {
        }
        EXPECT_EQ(rc, 1);
    }

    // Two items with links, a compressed record and an empty one among them.
    static MetaFile Items() {
        // In file and stream offsets, the first item starts at 4096 and 5000, the second at 5142
        // and 11726, the third at 5969 and 12298. The two drift apart because a link is 304 bytes
        // in the file whatever the size of its block.
        MetaFile f(kHdr, kStart);
        f.Add(PL_FS_HDR, 100).Add(2, 50, true).Link(1000, 3).Link(5000, 0).Add(0x81, 0);
        f.Add(PL_FS_HDR, 20).Link(64, 1).Add(2, 7).Link(1, 2);
        f.Add(PL_FS_HDR, 30).Link(300, 4);
        return f;
    }
    // Indexes of the three item starts in Items().
    static constexpr size_t kFs0 = 0, kFs1 = 5, kFs2 = 9;

    LinkReaderMover mover;
};

TEST_F(LinkReaderTest, LinksComeOutInOrderByteForByteWithTheirPositions) {
    MetaFile const f = Items();
    auto r = Opened(f);
    auto const links = f.Links();
    ASSERT_EQ(links.size(), 5u);
    for (auto const* l : links) NextIs(*r, l);
    // A link of 1000 bytes that held 3 headers: 304 bytes of metadata, 1288 of stream.
    EXPECT_EQ(links[0]->after.MdOffset - links[0]->at.MdOffset, 304u);
    EXPECT_EQ(links[0]->after.AfOffset - links[0]->at.AfOffset, 1288u);
    // The third link is the first one of the second item, so its FsOffset has moved on to that
    // item's start, 11726.
    EXPECT_EQ(links[2]->after.FsOffset, f.recs[kFs1].at.AfOffset);

    // The file ends right behind a record: the end, quietly, on every further call.
    EvDebug::ClearRecentLines();
    // A non-null start value shows that reaching the end sets the pointer to null.
    SILinkHdr* out = reinterpret_cast<SILinkHdr*>(1);
    EXPECT_EQ(r->GetNextLink(out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(r->GetNextLink(out), 1);
    EXPECT_EQ(r->GetLastMMErrorCode(), 0);
    // Reaching the end is no error, so neither an error code nor a log line may come of it.
    EXPECT_TRUE(EvDebug::RecentLines().empty());

    // The database rebuild: no mover, the whole file, no seek; the same links.
    CLinkReader rebuild(ReaderParams(), nullptr, false);
    rebuild.SetChunkHeaderSize(kHdr);
    // A range of 0 to 0 reads the whole file. With no seek the position in the stream is not
    // known, so only the links' bytes are compared here.
    ASSERT_EQ(rebuild.Open(Path(), 0, 0), 0);
    for (auto const* l : links) {
        ASSERT_EQ(rebuild.GetNextLink(out), 0);
        EXPECT_EQ(Image(*out), l->data);
    }
    EXPECT_EQ(rebuild.GetNextLink(out), 1);
    EXPECT_EQ(rebuild.Close(), 0);
}

TEST_F(LinkReaderTest, StopRecordEndsTheCallOnlyWhenAsked) {
    MetaFile f(kHdr, kStart);
    f.Link(10, 1).Add(kStopRecordType, 12).Link(20, 2);
    struct Case {
        bool stop;
        // The results of successive calls. With the stop asked for they are link, stop record (2),
        // link, end (1); without it the stop record is passed over like any other record that is
        // no link.
        std::vector<int> results;
    } const cases[] = {{false, {0, 0, 1}}, {true, {0, 2, 0, 1}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stop);
        auto r = Opened(f);
        r->SetStopAtEof(c.stop);
        std::vector<int> got;
        SILinkHdr* out = nullptr;
        int rc;
        do {
            rc = r->GetNextLink(out);
            got.push_back(rc);
            if (rc == 2) {
                EXPECT_EQ(out, nullptr);
                // The stop record is already consumed when 2 is returned, so the next call goes on
                // behind it and does not meet it again.
                EXPECT_EQ(r->GetOffset(), f.recs[1].after);
            }
        } while (rc == 0 || rc == 2);
        EXPECT_EQ(got, c.results);
        // Neither the stop nor the end clears the current link: the last one read can still be had
        // from GetCurLink.
        EXPECT_EQ(Image(*r->GetCurLink()), f.recs[2].data);
    }
}

TEST_F(LinkReaderTest, OpenProbesForTheFirstTag) {
    // The offsets that are found are 32 KiB times a power of two: 1, 2 and 128. 48 KiB and 3 MiB
    // lie between two doublings, and a tag at 4096 lies before the first.
    struct Case {
        char const* name;
        uint32_t firstTag;
        bool found;
    } const cases[] = {
        {"32 KiB", 32768, true},        {"64 KiB", 65536, true},        {"4 MiB", 4194304, true},
        {"48 KiB", 49152, false},       {"3 MiB", 3145728, false},      {"file under 32 KiB", 4096, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MetaFile f(c.firstTag, kStart);
        f.Link(100, 1);
        Write(f.bytes, Path());
        // SetChunkHeaderSize is left out on purpose, as that is what makes Open probe.
        CLinkReader r(&mover, ReaderParams(), nullptr, false);
        EvDebug::ClearRecentLines();
        ASSERT_EQ(r.Open(Path(), kStart, kEnd), c.found ? 0 : -1);
        if (!c.found) {
            EXPECT_EQ(r.GetLastMMErrorCode(), MMErr::kCorruptData);
            EXPECT_TRUE(LoggedLineEnding("CLinkReader::Open: Cannot find the 1st tag header."));
            continue;
        }
        // Open stands at the first tag.
        SILinkHdr* out = nullptr;
        ASSERT_EQ(r.GetNextLink(out), 0);
        EXPECT_EQ(Image(*out), f.recs[0].data);
        // The probe's offset stays as the chunk header size: a rewind lands on it.
        ASSERT_EQ(r.Seek(f.recs[0].after), 0);
        ASSERT_EQ(r.Seek(SOffset(kUnset, kStart, kUnset)), 0);
        EXPECT_EQ(r.GetOffset(), SOffset(c.firstTag, kStart, kUnset));
        NextIs(r, &f.recs[0]);
    }
}

TEST_F(LinkReaderTest, SeekTakesEachWayToItsTarget) {
    MetaFile const f = Items();
    auto const& fs1 = f.recs[kFs1];
    auto const& fs2 = f.recs[kFs2];
    // A target with a file offset is reached directly. One with just a stream offset is walked to
    // from the current position when it lies ahead, and from the first tag when it lies behind.
    // 11736 falls inside the record from 11726 to 11842, so the walk passes it and fails; 13109 is
    // one byte behind the last record, so the walk runs out of tags.
    struct Case {
        char const* name;
        bool fromEnd;  // else from the first tag
        SOffset target;
        int result;
        std::optional<SOffset> offset;  // the position afterwards when positioned
        MetaFile::Rec const* next;
        char const* logged;
    } const cases[] = {
        {"direct forward", false, fs1.at, 0, fs1.at, f.LinkAfter(kFs1), nullptr},
        {"direct backward", true, fs1.at, 0, fs1.at, f.LinkAfter(kFs1), nullptr},
        {"walk forward", false, SOffset(kUnset, fs2.at.AfOffset, kUnset), 0, fs2.at, f.LinkAfter(kFs2), nullptr},
        {"rewind and walk", true, SOffset(kUnset, fs1.at.AfOffset, kUnset), 0, fs1.at, f.LinkAfter(kFs1), nullptr},
        {"rewind to the range start", true, SOffset(kUnset, kStart, kUnset), 0, SOffset(kHdr, kStart, kUnset),
         f.LinkAfter(kFs0), nullptr},
        {"inside a record", false, SOffset(kUnset, fs1.at.AfOffset + 10, kUnset), -1, std::nullopt, nullptr,
         "Failed to seek to Af offset"},
        {"behind the last tag", false, SOffset(kUnset, f.next.AfOffset + 1, kUnset), -1, std::nullopt, nullptr,
         "Cannot read tag header from the metadata file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Opened(f);
        // Puts the reader behind the last record, at stream offset 13108, so that the target lies
        // behind it.
        if (c.fromEnd) ReadAll(*r);
        EvDebug::ClearRecentLines();
        EXPECT_EQ(r->Seek(c.target), c.result);
        // Failed seeks carry no expected position, so none is checked for them.
        if (c.offset) {
            EXPECT_EQ(r->GetOffset(), *c.offset);
        }
        if (c.next) NextIs(*r, c.next);
        if (c.logged) {
            bool seen = false;
            // Looks through all the recent lines, as the message need not be the last one logged.
            for (auto const& line : EvDebug::RecentLines()) seen |= line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(seen);
        }
    }
}

TEST_F(LinkReaderTest, SeekToWhereTheReaderStandsTouchesNoFile) {
    MetaFile const f = Items();
    auto r = Opened(f);
    ASSERT_EQ(r->Seek(f.recs[kFs1].at), 0);
    uint64_t const seeks = zqcontrol::Faults::CallCount(fsctl::kOpSeek);
    uint64_t const reads = zqcontrol::Faults::CallCount(fsctl::kOpRead);
    // An FsOffset would normally send the seek to the index; here the stream offset already
    // matches the position, which settles it first.
    EXPECT_EQ(r->Seek(SOffset(kUnset, f.recs[kFs1].at.AfOffset, f.recs[kFs1].at.AfOffset)), 0);
    // The file offset belongs to the third item but is not used either: the matching stream offset
    // decides, and the position checked below is still the second item's.
    EXPECT_EQ(r->Seek(SOffset(f.recs[kFs2].at.MdOffset, f.recs[kFs1].at.AfOffset, kUnset)), 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpSeek), seeks);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpRead), reads);
    EXPECT_EQ(r->GetOffset(), f.recs[kFs1].at);
    NextIs(*r, f.LinkAfter(kFs1));
}

TEST_F(LinkReaderTest, SeekChecksItsTargetAndRange) {
    MetaFile const f = Items();
    auto const& fs1 = f.recs[kFs1];
    // The range includes its start and excludes its end: a start of 11727 and an end of 11726 both
    // refuse the target 11726. An end of 0 is refused except on a cloud laptop. The target without
    // a stream offset is reported by the assertion, yet the seek goes through and returns 0.
    struct Case {
        char const* name;
        uint64_t start, end;
        bool laptop;
        bool withMover;
        SOffset target;
        int result;
        char const* asserted;
    } const cases[] = {
        {"unknown position", kStart, kEnd, false, true, SOffset(kUnset, fs1.at.AfOffset, kUnset), -1, nullptr},
        {"target before the range", fs1.at.AfOffset + 1, kEnd, false, true, fs1.at, -1,
         "Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset"},
        {"target at the range end", kStart, fs1.at.AfOffset, false, true, fs1.at, -1,
         "Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset"},
        {"range end 0", 0, 0, false, true, fs1.at, -1, "m_EndOffset != 0"},
        {"range end 0 on a cloud laptop", 0, 0, true, true, fs1.at, 0, nullptr},
        {"target without a stream offset", kStart, kEnd, true, true, SOffset(fs1.at.MdOffset, kUnset, kUnset), 0,
         "Offset.AfOffset != (uint64_t)-1"},
        {"index seek without a mover", kStart, kEnd, false, false,
         SOffset(kUnset, fs1.at.AfOffset, fs1.at.AfOffset), -1, "m_pDataMover != NULL"},
    };
    Write(f.bytes, Path());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, since the mover is shared by all of them and would keep the flag of
        // the one before.
        mover.m_bCloudLaptopClient = c.laptop;
        auto r = c.withMover ? std::make_unique<CLinkReader>(&mover, ReaderParams(), nullptr, false)
                             : std::make_unique<CLinkReader>(ReaderParams(), nullptr, false);
        r->SetChunkHeaderSize(kHdr);
        // There is no first seek here, so the position is unknown. That is what makes the first
        // case fail, while a target with a file offset does not need one.
        ASSERT_EQ(r->Open(Path(), c.start, c.end), 0);
        // Cleared after Open, so the assertions counted below are the seek's own.
        zqcontrol::Recorder::Clear();
        EXPECT_EQ(r->Seek(c.target), c.result);
        auto const calls = zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert);
        if (c.asserted) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_NE(calls[0].detail.find(c.asserted), std::string::npos) << calls[0].detail;
        } else {
            EXPECT_TRUE(calls.empty());
        }
        // A refused target is no file error, so the reader's error code stays 0.
        EXPECT_EQ(r->GetLastMMErrorCode(), 0);
    }
}

TEST_F(LinkReaderTest, IndexSeekTakesEachAnswerOfTheMetadataIndex) {
    MetaFile const f = Items();
    auto const& fs1 = f.recs[kFs1];
    auto const& fs2 = f.recs[kFs2];
    // An index entry for the item start that points at the next item: where the reader
    // lands tells whether the index was asked.
    auto record = [](uint64_t key, uint64_t md, bool old) {
        // The old entry has 32 bytes with its CRC at 24, the newer one 80 bytes with its CRC at
        // 76. Both hold the stream offset at 0 and the file offset at 8, in big-endian order.
        std::vector<uint8_t> b(old ? 32 : 80, 0);
        idxtest::PutBE64(b, 0, key);
        idxtest::PutBE64(b, 8, md);
        size_t const crcAt = old ? 24 : 76;
        // Computed last, as the CRC covers all the bytes in front of it.
        idxtest::PutBE32(b, crcAt, idxtest::RefCrc32(b.data(), crcAt));
        return b;
    };
    // The answer is what GetMetadataOffset returns: 0 for found, 1 without an index, and 2 or 3
    // for a missing entry, depending on the index version. A key one byte too high, 11727, gives
    // an index that opens but has no entry for 11726.
    struct Case {
        char const* name;
        int version;  // 0: no index file
        uint64_t key;
        int answer;
    } const cases[] = {
        {"no index", 0, 0, 1},
        {"below version 3, found", 2, fs1.at.AfOffset, 0},
        {"below version 3, no entry", 2, fs1.at.AfOffset + 1, 2},
        {"version 3, found", 3, fs1.at.AfOffset, 0},
        {"version 3, no entry", 3, fs1.at.AfOffset + 1, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the index of the case before as well; otherwise a leftover one could answer in
        // its place.
        std::filesystem::remove_all(ChunkDir(kChunk));
        Write(f.bytes, Path());
        if (c.version) {
            auto const image = idxtest::IndexImage(idxtest::HeaderImage("CHNKIDX", c.version, 0, 1), 0,
                                                   {record(c.key, fs2.at.MdOffset, c.version < 3)});
            Write(std::string(image.begin(), image.end()), Path() + ".idx");
        }
        auto store = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(kChunk);
        ASSERT_EQ(store->Open(&id, false), 0) << store->ErrorText();
        // The mover looks offsets up through this store, so it has to be set before
        // GetMetadataOffset and before the reader's index seek.
        mover.m_pSIFS = store.get();

        unsigned long long md = 0;
        EXPECT_EQ(mover.GetMetadataOffset(fs1.at.AfOffset, &md), c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(md, fs2.at.MdOffset);
        }

        auto r = Opened(f);
        // From the end of the file the target lies behind the reader, so a plain walk forward
        // cannot reach it.
        ReadAll(*r);
        EXPECT_EQ(r->Seek(SOffset(kUnset, fs1.at.AfOffset, fs1.at.AfOffset)), 0);
        if (c.answer == 0) {
            // The file offset is the one from the index, 5969, while the stream offset stays the
            // requested 11726. The mismatch is planted by the test and proves that the index was
            // followed.
            EXPECT_EQ(r->GetOffset(), SOffset(fs2.at.MdOffset, fs1.at.AfOffset, fs1.at.AfOffset));
            SILinkHdr* out = nullptr;
            ASSERT_EQ(r->GetNextLink(out), 0);
            EXPECT_EQ(Image(*out), f.LinkAfter(kFs2)->data);
        } else {
            // Without an answer from the index the reader rewinds and walks the tags, which leads
            // to the item's true place. FsOffset is then that of the item before, as in fs1.at.
            EXPECT_EQ(r->GetOffset(), fs1.at);
            NextIs(*r, f.LinkAfter(kFs1));
        }
        // Taken back before the store is closed and destroyed, so the mover is not left with a
        // pointer to a dead store.
        mover.m_pSIFS = nullptr;
        EXPECT_EQ(store->Close(), 0);
    }
}

TEST_F(LinkReaderTest, DamagedFilesFailWithTheirCodes) {
    // The file really holds as many bytes as the header states, so the refusal is due to the
    // length and not to the file ending early.
    auto badLink = [](uint32_t length) {
        return HeaderText(PL_DM_SI_LINK, length) + std::string(length, '\xee');
    };
    auto crcLink = [](bool damage) {
        SILinkHdrWithTagHdr tag;
        std::memcpy(&tag.TagHdr, HeaderText(PL_DM_SI_LINK, 208).data(), 96);
        tag.Link = LinkBody(77, 1, 9);
        // The CRC is stored over the good bytes first; flipping one bit of the link afterwards
        // makes the two disagree.
        EXPECT_EQ(CalcAndStoreCrc32(&tag.TagHdr), 0);
        if (damage) reinterpret_cast<char*>(&tag.Link)[100] ^= 1;
        return Image(tag);
    };
    // A link must be exactly 208 bytes, so 207 and 209 fail alike. These checks work on the header
    // alone and leave the previous link in place. A link cut short by the end of the file or
    // failing its CRC is found out after its data was read into the current link, so the previous
    // one is lost.
    struct Case {
        char const* name;
        std::string tail;
        bool crc;
        int result;
        int64_t error;
        bool linkKept;  // refused before anything reached the link handed out before
    } const cases[] = {
        {"tag cut at 50 bytes", HeaderText(2, 10).substr(0, 50), false, -1, MMErr::kCorruptData, true},
        {"wrong magic", HeaderText(2, 0, 0, "TAGHD02"), false, -1, DmErr::kTagHeaderConvert, true},
        {"link length 0", badLink(0), false, -1, MMErr::kCorruptData, true},
        {"link length 207", badLink(207), false, -1, MMErr::kCorruptData, true},
        {"link length 209", badLink(209), false, -1, MMErr::kCorruptData, true},
        {"link length 65537", badLink(65537), false, -1, MMErr::kCorruptData, true},
        {"link stored in 100 bytes", HeaderText(PL_DM_SI_LINK, 208, 100) + std::string(100, '\xee'), false, -1,
         MMErr::kCorruptData, true},
        {"link past the end", HeaderText(PL_DM_SI_LINK, 208) + std::string(100, '\xee'), false, -1,
         MMErr::kCorruptData, false},
        {"record past the end", HeaderText(PL_FS_HDR, 1000) + std::string(10, 'x'), false, -1, MMErr::kCorruptData,
         true},
        {"CRC mismatch", crcLink(true), true, -1, DmErr::kDataCrcMismatch, false},
        {"CRC checked and good", crcLink(false), true, 0, 0, false},
        {"CRC mismatch unchecked", crcLink(true), false, 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MetaFile f(kHdr, kStart);
        // A good link comes first, so there is a current link that the damaged record behind it
        // can keep or overwrite.
        f.Link(500, 2).Raw(c.tail);
        auto r = Opened(f, c.crc);
        NextIs(*r, &f.recs[0]);
        SILinkHdr* out = nullptr;
        EXPECT_EQ(r->GetNextLink(out), c.result);
        EXPECT_EQ(r->GetLastMMErrorCode(), c.error);
        if (c.result != 0) {
            EXPECT_EQ(out, nullptr);
            if (c.linkKept) {
                EXPECT_EQ(Image(*r->GetCurLink()), f.recs[0].data);
            }
        } else {
            // Unchecked, the damaged body is handed out as stored.
            EXPECT_EQ(Image(*out), c.tail.substr(96));
        }
    }
}

TEST_F(LinkReaderTest, FileFailuresGiveTheConvertedError) {
    MetaFile f(kHdr, kStart);
    f.Link(500, 2);
    Write(f.bytes, Path());
    struct Case {
        char const* op;
        int err;
        // Tells which call meets the fault. With a chunk header size set, Open opens the file and
        // seeks to the first tag, while the first read comes with GetNextLink.
        bool inOpen;
        int64_t mmError;
    } const cases[] = {
        {fsctl::kOpOpen, EIO, true, MMErr::kIoError},
        {fsctl::kOpOpen, EACCES, true, MMErr::kAccessDenied},
        {fsctl::kOpSeek, EIO, true, MMErr::kIoError},
        {fsctl::kOpRead, EIO, false, MMErr::kIoError},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.err));
        CLinkReader r(&mover, ReaderParams(), nullptr, false);
        r.SetChunkHeaderSize(kHdr);
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.err, 0);
        int const opened = r.Open(Path(), kStart, kEnd);
        SILinkHdr* out = nullptr;
        // When the open itself is meant to fail, its result is used and no link is asked for.
        int const result = c.inOpen ? opened : r.GetNextLink(out);
        // Cleared before the checks, so a fault that did not fire cannot spill over into the next
        // case.
        zqcontrol::Faults::Clear();
        EXPECT_EQ(opened, c.inOpen ? -1 : 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(r.GetLastMMErrorCode(), c.mmError);
    }
}

// One transient read error inside a link's record: the reader no longer knows where its
// file stands, so a seek to that link takes the file there again (or, by a walk, fails
// plainly) instead of reading on from the middle of the record.
TEST_F(LinkReaderTest, AFailedReadLeavesNoPositionASeekWouldTrust) {
    constexpr uint32_t kWindow = CBufferedFileReader::kDefaultBufferSize;
    struct Case {
        char const* name;
        // Counted from kWindow, the first case puts the 96-byte tag header and 100 of the 208 link
        // bytes before it and 108 behind. The second splits the tag header itself into 50 and 46
        // bytes.
        uint32_t linkTagAt;  // where the link's tag header starts in the file
        char const* logged;
    } const cases[] = {
        // Both fail in the read that refills the reader's buffer.
        {"link data across the buffer's end", kWindow - 96 - 100, "ReadLinkData: Cannot read link header"},
        {"tag header across the buffer's end", kWindow - 50, "CLinkReader::ReadTagHeader: Cannot read tag header"},
    };
    for (auto const& c : cases) {
        for (bool direct : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (direct ? ", direct seek" : ", walk"));
            MetaFile f(kHdr, kStart);
            // The length is chosen so that 4096 bytes of chunk header, a 96-byte tag header and
            // the filler end exactly at linkTagAt.
            f.Add(PL_FS_HDR, c.linkTagAt - kHdr - 96).Link(1000, 3).Link(200, 1);
            auto const* link = &f.recs[1];
            ASSERT_EQ(link->at.MdOffset, c.linkTagAt);
            auto r = Opened(f);
            EvDebug::ClearRecentLines();
            // Just one read fails and the file itself stays good, so the later seek and reads can
            // succeed on the same reader.
            zqcontrol::Faults::FailOnlyNth({fsctl::kOpRead}, 2, FXErrorUtil::kFamilyErrNo, EIO);
            SILinkHdr* out = nullptr;
            EXPECT_EQ(r->GetNextLink(out), -1);
            zqcontrol::Faults::Clear();
            EXPECT_EQ(r->GetLastMMErrorCode(), MMErr::kIoError);
            bool hit = false;
            for (auto const& line : EvDebug::RecentLines()) hit |= line.find(c.logged) != std::string::npos;
            // Makes sure that the fault struck the intended part of the record; if the buffer's
            // size or alignment changed, the rest of the test would prove nothing.
            ASSERT_TRUE(hit) << "the fault met the link's record";
            // A default offset means no known position. If the old one were kept, the seek to
            // link->at below would be taken for a seek to where the reader stands and would not
            // move the file.
            EXPECT_EQ(r->GetOffset(), SOffset());

            if (!direct) {
                EXPECT_EQ(r->Seek(SOffset(kUnset, link->at.AfOffset, kUnset)), -1) << "no walk from nowhere";
                // Resynchronised on the next tag, the reader reads on, its position unknown.
                ASSERT_EQ(r->ScanForNextTagHdr(), 0);
                // The scan passes over the rest of the broken record, so the next link is the one
                // behind it. A tag does not say where it lies in the stream, hence the position
                // stays unknown.
                ASSERT_EQ(r->GetNextLink(out), 0);
                EXPECT_EQ(Image(*out), f.recs[2].data);
                EXPECT_EQ(r->GetOffset(), SOffset());
            }
            // A target with a file offset needs no known position, so this seek puts file and
            // stream back in step.
            ASSERT_EQ(r->Seek(link->at), 0);
            NextIs(*r, link);
            NextIs(*r, &f.recs[2]);
        }
    }
}

TEST_F(LinkReaderTest, ScanFindsTheNextTagHeader) {
    std::string const tag = HeaderText(2, 0);
    // In the third case the text is TAGHD0TAGHD0TAGHD01: two starts of the magic break off right
    // before the real one. A search that skipped ahead too far after a mismatch would miss it.
    struct Case {
        char const* name;
        std::string before;
        int result;
    } const cases[] = {
        {"at once", "", 0},
        {"behind garbage", std::string(70000, 'g'), 0},
        {"behind a cut magic", std::string("TAGHD0") + "TAGHD0", 0},
        {"none", std::string(100, 'g'), 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MetaFile f(kHdr, kStart);
        f.Raw(c.before);
        if (c.result == 0) f.Raw(tag);
        // No seek, so the reader stands at 4096, where the bytes to be searched begin.
        auto r = Opened(f, false, false);
        EXPECT_EQ(r->ScanForNextTagHdr(), c.result);
        if (c.result != 0) continue;
        // The scan stops in front of the tag header and does not consume it, so it can be read
        // whole here.
        ASSERT_EQ(r->ReadTagHeader(), 0);
        EXPECT_EQ(Image(*r->GetTagHdr()), tag);
        // The tag has no data, so the file ends right behind its header and the next read gives
        // the end, 1.
        EXPECT_EQ(r->ReadTagHeader(), 1);
    }
}

TEST_F(LinkReaderTest, CountersLiveUnderTheMoversGroup) {
    auto group = std::make_shared<CCounterGroup>("mover");
    // Set before Opened builds the reader, whose counters are looked up below under this group.
    // The 3 in the group's name is the mount path id from ReaderParams.
    mover.m_pCounterGroup = CPtr<CCounterGroup>(group);
    MetaFile const f = Items();
    auto r = Opened(f);
    ReadAll(*r);
    ASSERT_EQ(r->Seek(SOffset(kUnset, f.recs[kFs1].at.AfOffset, kUnset)), 0);
    std::string const sep = CCounterGroup::s_Separator;
    auto mine = group->FindGroup("LookAhead" + sep + "LinkReader" + sep + "MPId 3");
    ASSERT_TRUE(mine);
    auto read = mine->FindAvgRateCounter("MdRead");
    ASSERT_TRUE(read);
    // Every header and link read, with their bytes.
    EXPECT_GT(read->Samples(), f.recs.size());
    // Items() has 11 records, 5 of them links, which makes at least 96 * 11 + 208 * 5 = 2096
    // bytes. It is a lower bound because the walk of the second seek reads headers again.
    EXPECT_GE(read->TotalValue(), 96 * f.recs.size() + 208 * f.Links().size());
    EXPECT_GE(mine->FindAvgRateCounter("MdSeek")->Samples(), 2u);
    // Only the second seek had to read tags on its way; the first, in Opened, went straight to a
    // file offset.
    EXPECT_EQ(mine->FindAvgRateCounter("MdSeekRead")->Samples(), 1u);
    // The target had no FsOffset, so the index was not asked.
    EXPECT_EQ(mine->FindAvgRateCounter("MdGetOffset")->Samples(), 0u);
}

}  // namespace
