#pragma once
// A chunk-map trailer laid out as the writer lays it: the header text in its section, then one
// section a file, each padded with '0' and without a terminator.
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"

namespace zqtest {

inline std::string ChunkMapTrailerText(std::string const& header, std::vector<std::string> const& sections) {
    std::string t = header;
    t.resize(ChunkInfo::kTrailerHeaderSection, '0');
    for (auto const& s : sections) {
        std::string slot = s;
        slot.resize(ChunkInfo::kTrailerArchFileSection, '0');
        t += slot;
    }
    return t;
}

}  // namespace zqtest
