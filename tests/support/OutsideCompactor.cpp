// The outside compactor in a child process: it takes the SFile's whole-file lock and holds it while the test works.
#include "tests/support/OutsideCompactor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/YjFile.h"
#include "tests/support/InChild.h"

namespace zqtest {
namespace {

// The zeroed l_len stretches the lock to the end of the file however it grows. F_SETLK fails at
// once when another process holds a conflicting lock. The lock belongs to the process and goes
// when that process closes any descriptor of the file.
bool ClassicWholeFileLock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace

OutsideLockHolder::OutsideLockHolder(std::string const& lockFile) {
    if (::pipe(m_Ready) != 0 || ::pipe(m_Go) != 0) return;
    m_Pid = ::fork();
    if (m_Pid == 0) {
        int const fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        char c = fd >= 0 && ClassicWholeFileLock(fd) ? 'y' : 'n';
        (void)!::write(m_Ready[1], &c, 1);
        (void)!::read(m_Go[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // The read blocks until the child has tried the lock, so Holding() is settled when the
    // constructor returns.
    m_bHolding = m_Pid > 0 && ::read(m_Ready[0], &c, 1) == 1 && c == 'y';
}

OutsideLockHolder::~OutsideLockHolder() {
    char c = 'g';
    (void)!::write(m_Go[1], &c, 1);
    // The child's exit releases the lock, so waiting for it means the file is free once the
    // destructor returns.
    if (m_Pid > 0) ::waitpid(m_Pid, nullptr, 0);
    for (int fd : {m_Ready[0], m_Ready[1], m_Go[0], m_Go[1]}) ::close(fd);
}

int AsOutsideCompactor(std::string const& chunkFolder, std::function<int()> const& body) {
    return InChild([&] {
        std::string const index = CYjPath::Append(chunkFolder, "SFILE_CONTAINER.idx");
        int const fd = ::open(index.c_str(), O_RDWR);
        // Taken after the fork, since a child does not inherit such locks; fd stays open to keep
        // it during body.
        if (fd < 0 || !ClassicWholeFileLock(fd)) return 254;
        return body();
    });
}

}  // namespace zqtest
