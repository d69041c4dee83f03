#pragma once
// Pipeline records as a host builds them: a network-order tag header before each record's
// data, and records gathered into one chained buffer for WritePipeLineBuffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/SIDataBlock.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/crypto/Zqc.h"
#include "platform/crypto/ZqcHash.h"

namespace hostkit {

// Most data one record carries: a header and its data fit the mover's record limit.
inline constexpr size_t kMaxRecordData = kMaxTagRecordBytes - kTagHeaderSize;
// Whether a record of this type and data size goes to the media encrypted when its archive
// file is encrypted: found there without the flag, it is not what the backup wrote.
inline bool EncryptedKind(uint32_t type, size_t size) { return (type == PL_FS_HDR || type == PL_DATA) && size > 0; }
// Most file bytes of one deduplication unit.
inline constexpr size_t kDedupUnitBytes = size_t{1} << 20;
// What a signature record built here says of itself: its layout's version and the
// signature type that stands for SHA-512 of the unit's data.
inline constexpr uint32_t kSignatureVersion = 1;
inline constexpr uint32_t kSha512SignatureType = 1;

// The signature record's data closing a unit of tagCount records holding dataSize bytes.
SPlSignatureBuffer MakeSignatureBuffer(uint32_t tagCount, uint64_t dataSize, unsigned char const (&sha512)[64]);

// What a stored block says of itself, read from its bytes as its SFile holds them (start
// tag, the unit's records, end tag): the identity its start tag carries, its records and
// their data bytes, and the SHA-512 of that data, the signature its unit was given.
struct StoredBlockSum {
    SBlockIdentity identity;
    uint32_t records = 0;
    uint64_t dataBytes = 0;
    unsigned char sha512[ZqcSHA512::kDigestSize] = {};
};
// False, with why, when the bytes are not one whole stored block.
bool SumStoredBlock(char const* bytes, size_t size, StoredBlockSum& sum, std::string& why);
// What in the sum of a stored block is not what its primary promises (its records, their
// bytes, the SHA-512 of their data), as words to follow "the stored block of primary N";
// empty when the block is its primary's. Its start tag's identity is the caller's to check.
std::string StoredBlockDamage(StoredBlockSum const& sum, CPrimaryRecord const& primary);

// Records of one archive file gathered into one chained buffer, each header pointing at the
// next, handed to the mover whenever the next record would make it longer than chainBytes.
// In a deduplicating stream each file's data is cut from its start into units of at most
// kDedupUnitBytes: every record of a unit is flagged deduplicable, and a signature record
// (SHA-512 of the unit's data) closes the unit.
class RecordChain {
public:
    static constexpr size_t kDefaultChainBytes = size_t{1} << 20;

    RecordChain(DataWriterAHBasedAPI& dm, int copyId, int afId, _JobContext& ctx,
                size_t chainBytes = kDefaultChainBytes, bool dedup = false);

    // The record numbered after the one before it; the mover's answer when the buffer had
    // to go first and was refused, else 0. In a deduplicating stream the open unit is
    // closed first.
    int Add(uint32_t type, char const* data, size_t size, uint32_t flags = 0);
    // The next bytes of the current file as data records: in records of at most
    // kMaxRecordData bytes and, in a deduplicating stream, inside its units.
    int AddData(char const* data, size_t size);
    // Bytes the next data record can take: read this many to cut no record short.
    size_t DataRoom() const;
    // Where the next data record's bytes go, with room for DataRoom() of them: a host reads
    // the file straight into the chain, and AddPlacedData(size) makes the bytes read there
    // the record, as AddData would with a copy of them.
    char* DataPlace();
    int AddPlacedData(size_t size);
    // The current file's data ends: its open unit is closed. Nothing in a plain stream.
    int EndFile();
    // What is gathered, the open unit closed first, to the mover; its answer.
    int Flush();

    // File headers and file data from here on go encrypted under the keyed cipher (the
    // caller's, kept alive while the chain lives), each record under a nonce of its own: its
    // sequence number. Never in a deduplicating stream, whose signatures are of plain data.
    void SetCipher(ZqcBlockCipher* cipher) { m_cipher = m_dedup ? nullptr : cipher; }

    uint64_t Records() const { return m_seq; }
    // Records with their headers.
    uint64_t StreamBytes() const { return m_streamBytes; }

private:
    static constexpr size_t kNone = ~size_t{0};
    _PIPE_LINE_TAG_HEADER* Header(size_t at) { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_buffer.get() + at); }
    int Append(uint32_t type, char const* data, size_t size, uint32_t flags);
    // Appends a record whose data already sits behind the chain's end.
    int AppendPlaced(uint32_t type, size_t size, uint32_t flags);
    int AddPiece(char const* data, size_t size, bool placed);
    int Send();
    int CloseUnit();

    DataWriterAHBasedAPI& m_dm;
    int m_copyId;
    int m_afId;
    _JobContext& m_ctx;
    size_t m_chainBytes;
    bool m_dedup;
    size_t m_capacity;
    // Every byte is written before it is sent: no need to clear it first.
    std::unique_ptr<char[]> m_buffer;
    size_t m_size = 0;
    size_t m_last = kNone;
    uint64_t m_seq = 0;
    uint64_t m_streamBytes = 0;
    // Where the next buffer starts in the archive file; the mover moves it on.
    unsigned long long m_afOffset = 0;
    // The open unit: its records, its data bytes and their digest so far.
    uint32_t m_unitRecords = 0;
    uint64_t m_unitBytes = 0;
    std::unique_ptr<ZqcSHA512> m_unitHash;
    ZqcBlockCipher* m_cipher = nullptr;
};

}  // namespace hostkit
