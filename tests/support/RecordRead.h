#pragma once
// Whole archive files read record by record through a mover, and lists of records compared.
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverParams.h"
#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"

namespace zqtest {

// Empty when the two lists of records are equal, else where they first differ.
inline std::string Difference(std::vector<std::vector<char>> const& got, std::vector<std::vector<char>> const& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " records instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return "record " + std::to_string(i) + " differs";
    return {};
}

// A whole archive file as a host reads it, a header request then a data request a record,
// until two header requests in a row give no bytes (the end of the last chunk, then of the
// archive file). Empty when every request succeeded, else the request that failed.
inline std::string RestoreByHeaderAndData(DataMoverBaseTapeCat& dm, std::vector<std::vector<char>>& out) {
    std::vector<char> buf(kMaxTagRecordBytes + kTagHeaderSize);
    for (int empty = 0; empty < 2;) {
        DMReadParams rp;
        rp.readTagHeader = true;
        if (dm.Read(buf.data(), rp, false) != 0 || rp.physicalBytesRead < 0)
            return "header read after " + std::to_string(out.size()) + " records";
        if (rp.physicalBytesRead == 0) {
            ++empty;
            continue;
        }
        empty = 0;
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data());
        uint32_t const len = TagDataLengthNBO(h);
        DMReadParams dp;
        dp.physicalBytesToBeRead = static_cast<int32_t>(len);
        dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
        if (dm.Read(buf.data() + kTagHeaderSize, dp, false) != 0 || dp.physicalBytesRead != static_cast<int32_t>(len))
            return "data read after " + std::to_string(out.size()) + " records";
        out.emplace_back(buf.begin(), buf.begin() + kTagHeaderSize + len);
    }
    return {};
}

}  // namespace zqtest
