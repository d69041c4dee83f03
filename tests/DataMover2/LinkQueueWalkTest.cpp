// LinkReader with OffsetQueue: a restore's planned seeks steer the link reader as the
// read-ahead does: the data mover resyncs the queue, then for each offset under the
// look-ahead cursor the reader seeks to that item, reads its links up to the stop record
// and steps the cursor on; the walk ends when the queue has no further offset in the chunk.
// It must give exactly the links of the requested items, in the order requested, over a
// chunk the store wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "hostkit/DedupChunkWriter.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

namespace {

using SOffset = CLookAheadLinkReader::SOffset;

class WalkMover : public DataMoverSingleInstancer {
public:
    WalkMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverSingleInstancer::m_pSIFS;
};

class LinkQueueWalkTest : public DedupStoreTest {
protected:
    // The links the walk hands out, as indexes into chunk.links; -1 marks a failed call.
    std::vector<int> Walk(zqtest::DedupChunk const& chunk, COffsetQueue& q, uint32_t headerSize) {
        std::vector<int> got;
        CFSInitParams p;
        p.iMountPathID = 3;
        CLinkReader r(&mover, p, nullptr, false);
        r.SetChunkHeaderSize(headerSize);
        uint64_t const start = chunk.items.front().at.AfOffset;
        if (r.Open(chunk.metadataFile, start, chunk.endAfOffset) != 0) return {-1};
        r.SetStopAtEof(true);
        // The read-ahead's first seek carries the metadata offset of the first tag.
        if (r.Seek(SOffset(headerSize, start, SOffset::kUnset)) != 0) return {-1};
        q.Resync();
        bool advance = false;
        // A queue that never moves on must not hang the test.
        for (int seeks = 0; seeks < 64; ++seeks) {
            if (advance) q.AdvanceNextOffset();
            unsigned long offset = 0;
            if (!q.PeekNextOffset(&offset) || offset < start || offset >= chunk.endAfOffset) break;
            if (r.Seek(SOffset(SOffset::kUnset, offset, offset)) != 0) return got.push_back(-1), got;
            advance = true;
            SILinkHdr* link = nullptr;
            int rc = 0;
            while ((rc = r.GetNextLink(link)) == 0) got.push_back(IndexOf(chunk, *link));
            if (rc != 2) {
                if (rc != 1) got.push_back(-1);
                break;
            }
        }
        r.Close();
        return got;
    }

    static int IndexOf(zqtest::DedupChunk const& chunk, SILinkHdr const& link) {
        for (size_t i = 0; i < chunk.links.size(); ++i)
            if (std::memcmp(&chunk.links[i].record.Link, &link, sizeof link) == 0) return static_cast<int>(i);
        return -1;
    }

    WalkMover mover;
};

TEST_F(LinkQueueWalkTest, WalkFollowingTheQueueGivesTheLinksOfTheRequestedItems) {
    zqtest::DedupChunkLayout layout;
    layout.chunkId = 12;
    layout.sfiles = 2;
    layout.linksPerSFile = 5;
    layout.linksPerItem = 2;  // items 0..4, links 2i and 2i+1
    layout.blockSizes = {300, 1200, 50};
    layout.tagCounts = {1, 2, 3};
    layout.startAfOffset = 7000;
    zqtest::DedupChunk chunk;
    {
        auto writer = Store();
        ASSERT_EQ(zqtest::WriteDedupChunk(*writer, layout, chunk), "");
    }
    ASSERT_EQ(chunk.items.size(), 5u);

    struct Case {
        char const* name;
        std::vector<int> items;  // pushed in this order; -1: an offset beyond the chunk
        size_t popped;           // offsets the restore has passed before the read-ahead starts
        bool index;              // the chunk keeps its metadata index
        std::vector<int> links;
    } const cases[] = {
        {"forward", {1, 3, 4}, 0, true, {2, 3, 6, 7, 8, 9}},
        {"backward through the index", {3, 0, 2}, 0, true, {6, 7, 0, 1, 4, 5}},
        {"backward without an index rewinds and walks", {4, 1, 2, 0}, 0, false, {8, 9, 2, 3, 4, 5, 0, 1}},
        {"the same item twice", {2, 2}, 0, true, {4, 5, 4, 5}},
        {"items the restore has passed are not read", {0, 1, 3, 4}, 2, true, {6, 7, 8, 9}},
        {"an offset beyond the chunk ends the walk", {1, -1, 3}, 0, true, {2, 3}},
        {"the whole queue passed: nothing is read", {0, 1}, 2, true, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const index = chunk.metadataFile + ".idx";
        std::filesystem::copy_file(index, index + ".keep", std::filesystem::copy_options::overwrite_existing);
        if (!c.index) std::filesystem::remove(index);
        auto store = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(layout.chunkId);
        ASSERT_EQ(store->Open(&id, 0), 0) << store->ErrorText();
        mover.m_pSIFS = store.get();

        COffsetQueue q(nullptr);
        std::vector<FSRSeekArchive> entries = chunk.QueueEntries(c.items);
        FSRSeekArchiveArray batch{static_cast<uint32_t>(entries.size()), entries.data()};
        q.PushBack(&batch);
        for (size_t i = 0; i < c.popped; ++i) ASSERT_TRUE(q.PopFront(entries[i].ullOffset));

        EXPECT_EQ(Walk(chunk, q, layout.chunkHeaderSize), c.links);

        mover.m_pSIFS = nullptr;
        EXPECT_EQ(store->Close(), 0);
        std::filesystem::rename(index + ".keep", index);
    }
}

}  // namespace
