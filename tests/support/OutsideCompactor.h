#pragma once
// The outside compactor as a second process: it holds its classic whole-file lock while the
// test's process works beside it.
#include <sys/types.h>

#include <functional>
#include <string>

namespace zqtest {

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
