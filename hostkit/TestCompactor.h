#pragma once
// A compactor as the outside one works, for the tests of compaction recovery and the fuzz
// targets that read a compacted chunk: it drops logical ranges of an SFile with the map
// merge, writes the packed copy beside the SFile as ".compact2" and switches it in. Every
// file call goes through the platform's interfaces, so a fault plan can kill it at any one
// of them. The outside compactor's lock, held from a second process, is in
// tests/support/OutsideCompactor.h.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/fs/FSInitParams.h"

namespace zqtest {

struct DroppedRange {
    uint64_t offset = 0;  // logical
    uint64_t length = 0;
};

// Compacts the SFile at `sfile` (version 1, or already compacted) by the ranges, in
// ascending order, and switches the copy in. The copy's bytes and its name are made
// durable before the switch, the switch after it. Holes that change nothing leave the
// file alone.
CYjError CompactSFile(CFSInitParams const& params, std::string const& sfile, std::vector<DroppedRange> const& holes);

}  // namespace zqtest
