#pragma once
// Writes a dedup chunk through the store the way the deduplicating data mover does, and
// says where everything went. The metadata file holds a chunk header, then per item a
// file-system header (with its metadata index entry), the item's links and a stop record
// (type 0x82). Each link's block (start tag, the block's records, end tag) is stored
// through StartDataFile2/WriteToDataFile, with its SFile index entry; the SFile item
// limit is set so that the blocks fill the chosen number of SFiles.
//
// No test framework inside: the benchmarks and fuzz targets use it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "formats/SIRecords.h"
#include "hostkit/RecordChain.h"

class SingleInstancer_FS;

namespace zqtest {

// Record type of the records inside a stored block; readers treat it as opaque.
inline constexpr uint32_t kBlockRecordType = 0x81;
// Data bytes of each file-system header and stop record.
inline constexpr uint32_t kItemHeaderDataSize = 64;
inline constexpr uint32_t kStopRecordDataSize = 16;

struct DedupChunkLayout {
    int64_t chunkId = 1;
    uint32_t sfiles = 2;
    uint32_t linksPerSFile = 3;
    // Items of the chunk: this many links each (the last item takes what is left).
    uint32_t linksPerItem = 2;
    // Per link, cycled: data bytes of its block, and records (tag headers) they fill.
    std::vector<uint32_t> blockSizes = {700, 3000};
    std::vector<uint32_t> tagCounts = {1, 3};
    uint32_t chunkHeaderSize = 32768;
    // Stream offset of the first tag.
    uint64_t startAfOffset = 0;
    uint32_t engineId = 77;
    uint32_t archiveFileId = 21;
    uint32_t volumeId = 7;
    uint32_t mountPathId = 3;
    // Tag CRCs on links, start and end tags.
    bool tagCrc = false;
    // When not 0, the last of every this many blocks stored has no link in the metadata
    // file (the backup that stored it was pruned): ranges a compactor may drop.
    uint32_t prunedEvery = 0;
};

using SOffset = CLookAheadLinkReader::SOffset;

struct DedupLink {
    SILinkHdrWithTagHdr record;  // as in the metadata file, network order
    std::vector<char> block;     // as in its SFile: start tag, records, end tag
    uint32_t sfile = 0;
    uint64_t sfileOffset = 0;
    size_t item = 0;
    SOffset at;     // the link tag: metadata offset, stream offset of its block, its item
    SOffset after;  // behind the link tag
};

struct DedupItem {
    SOffset at;  // its file-system header; FsOffset is the header's own stream offset
    size_t firstLink = 0;
    size_t links = 0;
    SOffset stopAfter;  // behind its stop record
};

// A stored block that no link points at.
struct DedupPrunedBlock {
    uint32_t sfile = 0;
    uint64_t sfileOffset = 0;
    uint64_t length = 0;
};

struct DedupChunk {
    std::string chunkDir;
    std::string metadataFile;
    std::vector<DedupLink> links;
    std::vector<DedupItem> items;
    std::vector<DedupPrunedBlock> pruned;
    uint64_t metadataSize = 0;
    uint64_t endAfOffset = 0;  // stream offset behind the last record
    std::string SFilePath(uint32_t sfile) const;
    // Offset-queue entries asking for these items, in order; -1 asks for an offset beyond
    // the chunk.
    std::vector<FSRSeekArchive> QueueEntries(std::vector<int> const& itemIndexes) const;
};

// The store has been through Init on its volume folder and has no chunk open; the chunk is
// created, written, checkpointed and closed. Empty on success, else what failed.
std::string WriteDedupChunk(SingleInstancer_FS& store, DedupChunkLayout const& layout, DedupChunk& out);


}  // namespace zqtest
