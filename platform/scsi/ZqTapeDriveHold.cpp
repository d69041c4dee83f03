#include "platform/scsi/ZqTapeDriveHold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

// The lock files (device and inode: a folder has more than one name) of the drives this
// process holds, with how many of its holds have each: the commands of the holder's own tape
// objects pass.
using FileId = std::pair<dev_t, ino_t>;
std::mutex g_heldMutex;
// A forked child shares the holder's lock but is not the holder: it starts with none.
std::map<FileId, int>& HeldHere() {
    static std::map<FileId, int> held;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        held.clear();
        owner = ::getpid();
    }
    return held;
}

FileId IdOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

std::string PathOf(std::string const& folder) { return folder + "/" + ZqTapeDriveHold::kFileName; }

std::string Record(ZqTapeDriveHolder const& h) {
    std::ostringstream out;
    out << "job = " << h.jobId << "\nvolume = " << h.volumeId << "\nbarcode = " << h.barcode
        << "\nmode = " << (h.writing ? "writing" : "reading") << "\npid = " << h.pid << "\n";
    return out.str();
}

// The holder the file names; fields it lacks stay empty.
ZqTapeDriveHolder ReadRecord(int fd, std::string const& drive) {
    ZqTapeDriveHolder h;
    h.drive = drive;
    std::string text;
    char buf[512];
    for (off_t at = 0;;) {
        ssize_t const n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0 || text.size() > 4096) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t const eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string const name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "job") h.jobId = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "volume") h.volumeId = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
        else if (name == "barcode") h.barcode = value;
        else if (name == "mode") h.writing = value == "writing";
        else if (name == "pid") h.pid = std::strtol(value.c_str(), nullptr, 10);
    }
    return h;
}

std::string DriveName(std::string const& folder) { return folder.substr(folder.find_last_of('/') + 1); }

}  // namespace

std::string ZqTapeDriveHolder::Line() const {
    return "Drive " + drive + " is held by job " + std::to_string(jobId) + (writing ? " writing" : " reading") +
           " volume " + std::to_string(volumeId) + " (" + barcode + "), process " + std::to_string(pid);
}

bool ZqTapeDriveHold::Take(ZqTapeDriveHolder const& me, ZqTapeDriveHolder& other) {
    std::string const folder = ZqTapeLab::DriveFolder(me.drive);
    if (m_fd >= 0 && folder != m_folder) Release();
    if (m_fd < 0) {
        int const fd = ::open(PathOf(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            int const err = errno;
            throw ZqScsiNoDevice("cannot open " + PathOf(folder) + ": " + std::strerror(err), err);
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int rc;
        while ((rc = ::fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int const err = errno;
            if (err != EAGAIN && err != EACCES) {
                ::close(fd);
                throw ZqScsiNoDevice("cannot lock " + PathOf(folder) + ": " + std::strerror(err), err);
            }
            other = ReadRecord(fd, me.drive);
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_folder = folder;
        m_id = IdOf(fd);
        std::lock_guard g(g_heldMutex);
        ++HeldHere()[m_id];
    }
    m_holder = me;
    m_holder.pid = static_cast<long>(::getpid());
    std::string const text = Record(m_holder);
    // Readers take what the record says; a short or failed write leaves a holder without
    // its details, never a drive without its hold.
    if (::ftruncate(m_fd, 0) == 0) (void)!::pwrite(m_fd, text.data(), text.size(), 0);
    return true;
}

void ZqTapeDriveHold::Release() {
    if (m_fd < 0) return;
    {
        std::lock_guard g(g_heldMutex);
        auto it = HeldHere().find(m_id);
        if (it != HeldHere().end() && --it->second <= 0) HeldHere().erase(it);
    }
    ::close(m_fd);
    m_fd = -1;
    m_folder.clear();
}

std::optional<ZqTapeDriveHolder> ZqTapeDriveHold::HeldElsewhere(std::string const& driveFolder) {
    int const fd = ::open(PathOf(driveFolder).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    {
        std::lock_guard g(g_heldMutex);
        if (HeldHere().count(IdOf(fd))) {
            ::close(fd);
            return std::nullopt;
        }
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    std::optional<ZqTapeDriveHolder> out;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) out = ReadRecord(fd, DriveName(driveFolder));
    ::close(fd);
    return out;
}
