#include "hostkit/RecordChain.h"

#include <cstring>

#include "platform/base/ZqByteOrder.h"

namespace hostkit {

RecordChain::RecordChain(DataWriterAHBasedAPI& dm, int copyId, int afId, _JobContext& ctx, size_t chainBytes)
    : m_dm(dm), m_copyId(copyId), m_afId(afId), m_ctx(ctx), m_chainBytes(chainBytes) {
    m_buffer.reserve(m_chainBytes + kMaxTagRecordBytes);
}

int RecordChain::Add(uint32_t type, char const* data, size_t size) {
    if (m_buffer.size() + kTagHeaderSize + size > m_chainBytes)
        if (int const r = Flush(); r != 0) return r;
    size_t const at = m_buffer.size();
    if (m_last != kNone) Header(m_last)->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(at));
    m_buffer.resize(at + kTagHeaderSize + size);
    *Header(at) = MakeTagHeader(type, static_cast<uint32_t>(size), static_cast<uint32_t>(m_afId), ++m_seq);
    if (size) std::memcpy(m_buffer.data() + at + kTagHeaderSize, data, size);
    m_last = at;
    m_streamBytes += kTagHeaderSize + size;
    return 0;
}

int RecordChain::Flush() {
    if (m_buffer.empty()) return 0;
    bool newChunk = false;
    unsigned long long written = 0;
    int records = 0;
    int const r = m_dm.WritePipeLineBuffer(m_copyId, m_afId, m_buffer.data(), static_cast<int>(m_buffer.size()),
                                           newChunk, written, records, &m_ctx);
    m_buffer.clear();
    m_last = kNone;
    return r;
}

}  // namespace hostkit
