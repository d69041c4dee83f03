#pragma once
// Pipeline records as a host builds them: a network-order tag header before each record's
// data, and records gathered into one chained buffer for WritePipeLineBuffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"

namespace hostkit {

// Records of one archive file gathered into one chained buffer, each header pointing at the
// next, handed to the mover whenever the next record would make it longer than chainBytes.
class RecordChain {
public:
    static constexpr size_t kDefaultChainBytes = size_t{1} << 20;

    RecordChain(DataWriterAHBasedAPI& dm, int copyId, int afId, _JobContext& ctx,
                size_t chainBytes = kDefaultChainBytes);

    // The record numbered after the one before it; the mover's answer when the buffer had
    // to go first and was refused, else 0.
    int Add(uint32_t type, char const* data, size_t size);
    // What is gathered, to the mover; its answer.
    int Flush();

    uint64_t Records() const { return m_seq; }
    // Records with their headers.
    uint64_t StreamBytes() const { return m_streamBytes; }

private:
    static constexpr size_t kNone = ~size_t{0};
    _PIPE_LINE_TAG_HEADER* Header(size_t at) { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_buffer.data() + at); }

    DataWriterAHBasedAPI& m_dm;
    int m_copyId;
    int m_afId;
    _JobContext& m_ctx;
    size_t m_chainBytes;
    std::vector<char> m_buffer;
    size_t m_last = kNone;
    uint64_t m_seq = 0;
    uint64_t m_streamBytes = 0;
};

}  // namespace hostkit
