/*
 * Turns a lock name into a file under the platform home and holds an exclusive
 * open-file-description lock on it. The constructor only works out the path; set() opens the file
 * and either blocks in the kernel or polls until a deadline. A non-negative m_fd is the sole mark
 * of a held lock, from a successful set() until unset() closes it. Failures of set() go through
 * Fail and leave m_fd alone.
 */
#include "platform/base/MDLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/PlatformHome.h"
#include "platform/base/ZqTime.h"

namespace {
// Limit on the escaped name, before ".lock" is added: 66 escaped bytes make 198 characters and
// pass, 67 make 201 and are refused.
constexpr size_t kMaxFileName = 200;
constexpr uint64_t kPollStepMs = 10;
}  // namespace

int WaitForWholeFileLock(int fd) {
    // The zeroed start and length mean the whole file whatever its size, and open-file-description
    // locks require a zero l_pid.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// "a b/c" becomes "a%20b%2Fc.lock" and ".x" becomes "%2Ex.lock"; '%' is itself escaped, which
// keeps the mapping one to one.
std::string MDLock::FileNameOf(std::string const& name) {
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    if (out.empty() || out.size() > kMaxFileName) return {};
    return out + ".lock";
}

MDLock::MDLock(char const* name) : m_name(name ? name : "") {
    std::string file = FileNameOf(m_name);
    if (!file.empty()) m_path = ZqPlatformHome() + "/locks/" + file;
}

MDLock::~MDLock() { unset(); }

void MDLock::Fail(int err, std::string text) {
    m_lastError = err;
    m_lastErrorText = std::move(text);
}

bool MDLock::set(uint32_t timeoutMs) {
    // A second open would create another description that conflicts with our own lock, and an
    // unlimited wait would then never end.
    if (m_fd >= 0) {
        Fail(EDEADLK, "named lock " + m_name + " is already held by this object");
        return false;
    }
    if (m_path.empty()) {
        Fail(EINVAL, "named lock name is empty or too long");
        return false;
    }
    std::string dir = m_path.substr(0, m_path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail(errno, "cannot create lock folder " + dir + ": " + std::strerror(errno));
        return false;
    }
    // An exclusive lock needs a descriptor open for writing. O_CLOEXEC keeps a started program
    // from inheriting the descriptor and so holding the lock after unset().
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Fail(errno, "cannot open lock file " + m_path + ": " + std::strerror(errno));
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (timeoutMs == kInfinite) {
        if (int const err = WaitForWholeFileLock(fd); err != 0) {
            ::close(fd);
            Fail(err, "cannot lock " + m_path + ": " + std::strerror(err));
            return false;
        }
        m_fd = fd;
        return true;
    }
    // Poll so that the wait runs on the platform clock.
    uint64_t const deadline = ZqTime::NowMs() + timeoutMs;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            m_fd = fd;
            return true;
        }
        int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR) {
            ::close(fd);
            Fail(err, "cannot lock " + m_path + ": " + std::strerror(err));
            return false;
        }
        uint64_t now = ZqTime::NowMs();
        if (now >= deadline) break;
        // The last sleep is cut to the time left, and one more try follows it: 25 ms is slept as
        // 10, 10 and 5.
        ZqTime::SleepMs(std::min(kPollStepMs, deadline - now));
    }
    ::close(fd);
    Fail(ETIMEDOUT,
         "named lock " + m_name + " not obtained within " + std::to_string(timeoutMs) + " ms");
    return false;
}

bool MDLock::unset() {
    if (m_fd < 0) return false;
    ::close(m_fd);  // closing the only descriptor of the description drops the lock
    m_fd = -1;
    return true;
}
