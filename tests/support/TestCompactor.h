#pragma once
// A compactor as the outside one works, for the tests of compaction recovery: it drops
// logical ranges of an SFile with the map merge, writes the packed copy beside the SFile
// as ".compact2" and switches it in. Every file call goes through the platform's
// interfaces, so a fault plan can kill it at any one of them.
#include <sys/types.h>

#include <cstdint>
#include <functional>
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

// A second process that holds a classic whole-file write lock on a file, the outside
// compactor's lock, until it is destroyed.
class OutsideLockHolder {
public:
    explicit OutsideLockHolder(std::string const& lockFile);
    ~OutsideLockHolder();
    OutsideLockHolder(OutsideLockHolder const&) = delete;
    OutsideLockHolder& operator=(OutsideLockHolder const&) = delete;
    bool Holding() const { return m_bHolding; }
    pid_t Pid() const { return m_Pid; }

private:
    int m_Ready[2] = {-1, -1};
    int m_Go[2] = {-1, -1};
    pid_t m_Pid = -1;
    bool m_bHolding = false;
};

// Runs `body` in a forked child that first takes the outside compactor's classic lock on
// the chunk's SFile-container index; the child's exit status, 255 for a crash, 254 when
// the lock could not be taken.
int AsOutsideCompactor(std::string const& chunkFolder, std::function<int()> const& body);

}  // namespace zqtest
