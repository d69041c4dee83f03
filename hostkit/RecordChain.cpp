#include "hostkit/RecordChain.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/ZqByteOrder.h"

namespace hostkit {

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

RecordChain::RecordChain(DataWriterAHBasedAPI& dm, int copyId, int afId, _JobContext& ctx, size_t chainBytes,
                         bool dedup)
    : m_dm(dm), m_copyId(copyId), m_afId(afId), m_ctx(ctx), m_chainBytes(chainBytes), m_dedup(dedup) {
    m_buffer.reserve(m_chainBytes + kMaxTagRecordBytes);
}

int RecordChain::Add(uint32_t type, char const* data, size_t size, uint32_t flags) {
    if (int const r = CloseUnit(); r != 0) return r;
    return Append(type, data, size, flags);
}

size_t RecordChain::DataRoom() const {
    return m_dedup ? std::min<uint64_t>(kMaxRecordData, kDedupUnitBytes - m_unitBytes) : kMaxRecordData;
}

int RecordChain::AddData(char const* data, size_t size) {
    while (size > 0) {
        size_t const n = std::min(size, DataRoom());
        if (!m_dedup) {
            if (int const r = Append(PL_DATA, data, n, 0); r != 0) return r;
        } else {
            if (!m_unitHash) m_unitHash = std::make_unique<ZqcSHA512>();
            if (!m_unitHash->addData(data, n)) return -1;
            if (int const r = Append(PL_DATA, data, n, TAG_FLAG_DEDUPABLE); r != 0) return r;
            ++m_unitRecords;
            m_unitBytes += n;
            if (m_unitBytes == kDedupUnitBytes)
                if (int const r = CloseUnit(); r != 0) return r;
        }
        data += n;
        size -= n;
    }
    return 0;
}

int RecordChain::EndFile() { return CloseUnit(); }

int RecordChain::CloseUnit() {
    if (m_unitRecords == 0) return 0;
    unsigned char digest[ZqcSHA512::kDigestSize];
    bool const hashed = m_unitHash->finish(digest, sizeof digest);
    m_unitHash.reset();
    if (!hashed) return -1;
    SPlSignatureBuffer const sig = MakeSignatureBuffer(m_unitRecords, m_unitBytes, digest);
    m_unitRecords = 0;
    m_unitBytes = 0;
    return Append(PL_FS_SIGNATURE, reinterpret_cast<char const*>(&sig), sizeof sig, 0);
}

int RecordChain::Append(uint32_t type, char const* data, size_t size, uint32_t flags) {
    if (m_buffer.size() + kTagHeaderSize + size > m_chainBytes)
        if (int const r = Send(); r != 0) return r;
    size_t const at = m_buffer.size();
    if (m_last != kNone) Header(m_last)->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(at));
    m_buffer.resize(at + kTagHeaderSize + size);
    *Header(at) = MakeTagHeader(type, static_cast<uint32_t>(size), static_cast<uint32_t>(m_afId), ++m_seq);
    Header(at)->flags = zqbe::ToBE(flags);
    if (size) std::memcpy(m_buffer.data() + at + kTagHeaderSize, data, size);
    m_last = at;
    m_streamBytes += kTagHeaderSize + size;
    return 0;
}

int RecordChain::Flush() {
    if (int const r = CloseUnit(); r != 0) return r;
    return Send();
}

int RecordChain::Send() {
    if (m_buffer.empty()) return 0;
    bool newChunk = false;
    int records = 0;
    int const r = m_dm.WritePipeLineBuffer(m_copyId, m_afId, m_buffer.data(), static_cast<int>(m_buffer.size()),
                                           newChunk, m_afOffset, records, &m_ctx);
    m_buffer.clear();
    m_last = kNone;
    return r;
}

}  // namespace hostkit
