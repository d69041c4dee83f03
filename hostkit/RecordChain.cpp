/*
 * Gathers records, each a network-order header followed by its data, into one buffer that goes to
 * the mover when the next record would take it past chainBytes. Data that is copied in passes
 * through Append, data read straight into the buffer goes to AppendPlaced, and both share the
 * counters that number and link the records. In a deduplicating stream AddPiece also feeds a
 * running SHA-512, which CloseUnit turns into a signature record. Flush has to come last, since
 * destroying a chain sends nothing. The two stored-block functions work the other way: they walk
 * finished bytes, recompute count, length and digest, and compare these with a primary record.
 */
#include "hostkit/RecordChain.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/ZqByteOrder.h"

namespace hostkit {

namespace {
// The header word of a record whose data is encrypted: its upper half not 0.
constexpr uint32_t kEncryptedWord = uint32_t{1} << 16;
}  // namespace

SPlSignatureBuffer MakeSignatureBuffer(uint32_t tagCount, uint64_t dataSize, unsigned char const (&sha512)[64]) {
    SPlSignatureBuffer s;
    s.Version = zqbe::ToBE(kSignatureVersion);
    s.SignatureType = zqbe::ToBE(kSha512SignatureType);
    s.TagCount = zqbe::ToBE(tagCount);
    s.Reserved = 0;
    s.DataSize = zqbe::ToBE(dataSize);
    static_assert(sizeof s.Signature == sizeof sha512);
    std::memcpy(s.Signature, sha512, sizeof s.Signature);
    return s;
}

// On false the sum may be partly filled, so only a true result makes it usable.
bool SumStoredBlock(char const* bytes, size_t size, StoredBlockSum& sum, std::string& why) {
    sum = {};
    // Headers are copied out because record data of odd length can leave the next one unaligned.
    auto header = [&](size_t at) {
        _PIPE_LINE_TAG_HEADER h;
        std::memcpy(&h, bytes + at, sizeof h);
        return h;
    };
    if (size < 2 * sizeof(_PIPE_LINE_TAG_HEADER)) {
        why = "it is " + std::to_string(size) + " bytes long, shorter than its start and end tags";
        return false;
    }
    _PIPE_LINE_TAG_HEADER const start = header(0);
    if (!HasTagHeaderMagic(start) || zqbe::FromBE(start.buf_type) != PL_DM_SI_START) {
        why = "it does not open with a start tag";
        return false;
    }
    sum.identity = BlockIdentityOf(start);
    ZqcSHA512 hash;
    size_t at = sizeof start;
    for (;;) {
        // Here at never exceeds size, so the unsigned subtraction cannot wrap; the length test
        // below subtracts for the same reason instead of adding an untrusted length to at.
        if (size - at < sizeof(_PIPE_LINE_TAG_HEADER)) {
            why = "it ends inside a tag header at byte " + std::to_string(at);
            return false;
        }
        _PIPE_LINE_TAG_HEADER const h = header(at);
        if (!HasTagHeaderMagic(h)) {
            why = "no tag header at byte " + std::to_string(at);
            return false;
        }
        at += sizeof h;
        // The end tag leaves before it is counted or hashed, so a block of just two tags gives 0
        // records and the digest of no data.
        if (zqbe::FromBE(h.buf_type) == PL_DM_SI_END) break;
        uint32_t const length = TagDataLengthNBO(&h);
        if (size - at < length) {
            why = "its record at byte " + std::to_string(at - sizeof h) + " runs past its end";
            return false;
        }
        if (!hash.addData(bytes + at, length)) {
            why = "its data could not be hashed";
            return false;
        }
        ++sum.records;
        sum.dataBytes += length;
        at += length;
    }
    if (at != size) {
        why = "its end tag lies " + std::to_string(size - at) + " bytes before its end";
        return false;
    }
    if (!hash.finish(sum.sha512, sizeof sum.sha512)) {
        why = "its data could not be hashed";
        return false;
    }
    return true;
}

std::string StoredBlockDamage(StoredBlockSum const& sum, CPrimaryRecord const& primary) {
    // The type comes first because the digest comparison at the end means something only for a
    // SHA-512 signature.
    if ((primary.flags & kSignatureTypeMask) != kSha512SignatureType)
        return ": its signature is of type " + std::to_string(primary.flags & kSignatureTypeMask) +
               ", which dmhost does not make";
    if (sum.records != primary.tagHeaderCount || sum.dataBytes != primary.size)
        return " holds " + std::to_string(sum.records) + " records of " + std::to_string(sum.dataBytes) +
               " bytes where its primary names " + std::to_string(primary.tagHeaderCount) + " of " +
               std::to_string(primary.size);
    if (std::memcmp(sum.sha512, primary.signature, sizeof sum.sha512) != 0)
        return ": its data no longer hashes to its signature (SHA-512)";
    return {};
}

RecordChain::RecordChain(DataWriterAHBasedAPI& dm, int copyId, int afId, _JobContext& ctx, size_t chainBytes,
                         bool dedup)
    : m_dm(dm), m_copyId(copyId), m_afId(afId), m_ctx(ctx), m_chainBytes(chainBytes), m_dedup(dedup),
      // Before its last record a buffer holds at most chainBytes, or that record alone.
      m_capacity(std::max<size_t>(chainBytes, kMaxTagRecordBytes) + kMaxTagRecordBytes),
      m_buffer(new char[m_capacity]) {}

int RecordChain::Add(uint32_t type, char const* data, size_t size, uint32_t flags) {
    // Closing the unit first puts its signature directly behind the data it covers; in a plain
    // stream no unit is ever open and this does nothing.
    if (int const r = CloseUnit(); r != 0) return r;
    return Append(type, data, size, flags);
}

size_t RecordChain::DataRoom() const {
    // With 1,000,000 bytes in the open unit, 48,576 remain of its 1,048,576, and the smaller of
    // that and kMaxRecordData is the answer.
    return m_dedup ? std::min<uint64_t>(kMaxRecordData, kDedupUnitBytes - m_unitBytes) : kMaxRecordData;
}

int RecordChain::AddData(char const* data, size_t size) {
    while (size > 0) {
        size_t const n = std::min(size, DataRoom());
        if (int const r = AddPiece(data, n, false); r != 0) return r;
        data += n;
        size -= n;
    }
    return 0;
}

char* RecordChain::DataPlace() { return m_buffer.get() + m_size + kTagHeaderSize; }

int RecordChain::AddPlacedData(size_t size) {
    if (size == 0) return 0;
    // More than DataRoom() would overrun the unit or the record limit, so it is refused before
    // anything changes.
    if (size > DataRoom()) return -1;
    return AddPiece(DataPlace(), size, true);
}

// One data record of at most DataRoom() bytes, its unit closed when it fills it.
int RecordChain::AddPiece(char const* data, size_t size, bool placed) {
    uint32_t const flags = m_dedup ? TAG_FLAG_DEDUPABLE : 0;
    if (m_dedup) {
        if (!m_unitHash) m_unitHash = std::make_unique<ZqcSHA512>();
        // Hashing comes before appending because AppendPlaced may move placed bytes to the
        // buffer's start, after which data no longer points at them.
        if (!m_unitHash->addData(data, size)) return -1;
    }
    if (int const r = placed ? AppendPlaced(PL_DATA, size, flags) : Append(PL_DATA, data, size, flags); r != 0)
        return r;
    if (!m_dedup) return 0;
    ++m_unitRecords;
    m_unitBytes += size;
    return m_unitBytes == kDedupUnitBytes ? CloseUnit() : 0;
}

int RecordChain::EndFile() { return CloseUnit(); }

int RecordChain::CloseUnit() {
    if (m_unitRecords == 0) return 0;
    unsigned char digest[ZqcSHA512::kDigestSize];
    bool const hashed = m_unitHash->finish(digest, sizeof digest);
    m_unitHash.reset();
    if (!hashed) return -1;
    SPlSignatureBuffer const sig = MakeSignatureBuffer(m_unitRecords, m_unitBytes, digest);
    // The counts are cleared before the signature is appended, so the signature belongs to no unit
    // and the next data record starts a new one.
    m_unitRecords = 0;
    m_unitBytes = 0;
    return Append(PL_FS_SIGNATURE, reinterpret_cast<char const*>(&sig), sizeof sig, 0);
}

int RecordChain::Append(uint32_t type, char const* data, size_t size, uint32_t flags) {
    // Sending before the copy matters: DataPlace() depends on m_size, which Send sets back to 0.
    if (m_size + kTagHeaderSize + size > m_chainBytes)
        if (int const r = Send(); r != 0) return r;
    // Longer than any record: the mover is the one to refuse it.
    if (m_size + kTagHeaderSize + size > m_capacity) {
        m_capacity = m_size + kTagHeaderSize + size;
        std::unique_ptr<char[]> larger(new char[m_capacity]);
        std::memcpy(larger.get(), m_buffer.get(), m_size);
        m_buffer = std::move(larger);
    }
    if (size) std::memcpy(DataPlace(), data, size);
    return AppendPlaced(type, size, flags);
}

int RecordChain::AppendPlaced(uint32_t type, size_t size, uint32_t flags) {
    // Say chainBytes is 1,048,576, m_size is 1,000,000 and the placed record takes 60,000 with its
    // header: the first 1,000,000 bytes are sent and the record opens the next buffer. Source and
    // target can overlap, hence memmove.
    if (m_size + kTagHeaderSize + size > m_chainBytes) {
        // The buffer goes as it would have before the record; the record's bytes then move
        // to the start of the next one.
        size_t const from = m_size + kTagHeaderSize;
        if (int const r = Send(); r != 0) return r;
        std::memmove(DataPlace(), m_buffer.get() + from, size);
    }
    size_t const at = m_size;
    // Offsets count from the start of the buffer, so a link never reaches into another buffer.
    if (m_last != kNone) Header(m_last)->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(at));
    *Header(at) = MakeTagHeader(type, static_cast<uint32_t>(size), static_cast<uint32_t>(m_afId), ++m_seq);
    Header(at)->flags = zqbe::ToBE(flags);
    if (m_cipher && EncryptedKind(type, size)) {
        _PIPE_LINE_TAG_HEADER& h = *Header(at);
        h.enc_word = zqbe::ToBE(kEncryptedWord);
        // m_seq was just raised for this header and never goes back, so no two records of a chain
        // share a nonce.
        uint64_t const nonce = zqbe::ToBE(m_seq);
        static_assert(sizeof nonce == sizeof h.enc_param1);
        std::memcpy(h.enc_param1, &nonce, sizeof nonce);
        char* data = m_buffer.get() + at + kTagHeaderSize;
        if (!Zqc::encryptTagData(data, data, static_cast<uint32_t>(size), h.enc_param2, h.enc_param1, m_cipher))
            return -1;
    }
    // The size moves on only now, so a record whose encryption failed is not part of what Send
    // hands over.
    m_size = at + kTagHeaderSize + size;
    m_last = at;
    m_streamBytes += kTagHeaderSize + size;
    return 0;
}

int RecordChain::Flush() {
    if (int const r = CloseUnit(); r != 0) return r;
    return Send();
}

int RecordChain::Send() {
    if (m_size == 0) return 0;
    bool newChunk = false;
    int records = 0;
    int const r = m_dm.WritePipeLineBuffer(m_copyId, m_afId, m_buffer.get(), static_cast<int>(m_size), newChunk,
                                           m_afOffset, records, &m_ctx);
    // The buffer is emptied whatever the mover answered: refused records are dropped, not offered
    // again. Clearing m_last keeps the next record from writing a link into a header already
    // handed over.
    m_size = 0;
    m_last = kNone;
    return r;
}

}  // namespace hostkit
