#pragma once
// Chunk helpers of the data mover that stand on their own: the pad record that follows an
// auxiliary-copy writer's chunk header, and the check of a "reuse chunk" answer against
// the medium. The data mover's chunk life cycle calls them.
#include <cstdint>
#include "common/DmErrorCodes.h"

class ChunkInfo;

namespace dmchunkhelper {

constexpr int kTagHeaderSize = 96;
constexpr uint32_t kPadRecordType = 0x98;
// Error code of a chunk the archive manager handed back on a medium that cannot append.

// Fills buffer[0 .. freeBytes) with the pad record (tag header in network byte order,
// then zero data) for the archive file. False when fewer than 96 bytes are free or more
// than one record holds (64 KiB with its header).
bool FillChunkPadRecord(char* buffer, int freeBytes, int archFileId);

// 0 when the chunk may be created; DmErr::kChunkReuse when the archive manager handed back an
// existing chunk and the medium would truncate it instead of appending.
int CheckChunkReuse(ChunkInfo const& chunk, bool mediumAppends);

}  // namespace dmchunkhelper
