#pragma once
// Chunk helpers of the data mover that stand on their own: the pad record that follows an
// auxiliary-copy writer's chunk header, the chunk-map trailer as the writer builds it, and
// the check of a "reuse chunk" answer against the medium. The data mover's chunk life
// cycle calls them.
#include <cstdint>
#include <string>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"

struct CDMArchFileInfo;
class ChunkInfo;
class ZqcBucket;
struct MediaFSArchiveFileId_t;

namespace dmchunkhelper {

// Fills buffer[0 .. freeBytes) with the pad record (tag header in network byte order,
// then zero data) for the archive file. False when fewer than a tag header's bytes are free
// or more than one record holds (64 KiB with its header).
bool FillChunkPadRecord(char* buffer, int freeBytes, int archFileId);

// The current chunk's trailer for the writer: 0 with a buffer of size bytes that the
// caller frees with ChunkInfo::freeChunkMapTrailer, or DmErr::kTrailerBuild and no buffer
// when it cannot be built (a bad block size, no memory, a text that does not fit its slot).
int64_t BuildChunkMapTrailer(ChunkInfo& chunk, int blockSize, std::string const& hostName, char*& buffer,
                             int& size);

// 0 when the chunk may be created; DmErr::kChunkReuse when the archive manager handed back an
// existing chunk and the medium would truncate it instead of appending.
int CheckChunkReuse(ChunkInfo const& chunk, bool mediumAppends);

// The drive key of a key text: the text unwrapped, then decrypted with the network
// password. Throws ZqException when either step fails; the result may be empty.
ZqcBucket RecoverDriveKey(char const* keyText, char const* password);

// An identity with every member cleared, as the media file system expects it (no drive
// encryption wanted).
void ClearIdentity(MediaFSArchiveFileId_t& id);

// Names the archive file of the chunk being written or read in an identity: domain, group,
// file, kind, application, chunk sequence number and copy. Each use adds what else it needs.
void NameArchFile(MediaFSArchiveFileId_t& id, ChunkInfo const& chunk, CDMArchFileInfo const& record, int afId,
                  int32_t kind);

// The media's administrative domain: the number after the key in a media text, the key
// anywhere in it or, with keyFirst, only at its start. False when the key or its number is
// missing or the number does not fit an int (the caller's value then stands).
constexpr char kMediaArdmeshKey[] = ",MEDIAARDMESHID=";
bool MediaArdmeshId(std::string const& text, bool keyFirst, int& id);

}  // namespace dmchunkhelper
