/*
 * Gives a tape drive to one holder at a time, across processes, by an open-file-description lock
 * on a file in the drive's folder that also carries a text record of the holder. Take tries the
 * lock once; TakeInLine draws a numbered ticket first and calls Take only while no live waiter has
 * a lower number. The lock alone decides who holds: the record is written after the lock is won
 * and only tells others who has it. A table of the lock files held here, under one mutex, lets
 * HeldElsewhere pass over this process's own drives.
 */
#include "platform/scsi/ZqTapeDriveHold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/base/ZqTime.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

// The lock files (device and inode: a folder has more than one name) of the drives this
// process holds, with how many of its holds have each: the commands of the holder's own tape
// objects pass.
using FileId = std::pair<dev_t, ino_t>;
// Callers of HeldHere lock this before the call and keep it while they use the reference; the
// owner check inside relies on it too.
std::mutex g_heldMutex;
// A forked child shares the holder's lock but is not the holder: it starts with none.
std::map<FileId, int>& HeldHere() {
    static std::map<FileId, int> held;
    static pid_t owner = ::getpid();
    // Entries copied by fork speak of the parent's holds: left in, they would make HeldElsewhere
    // tell the child that the parent's drives are not held.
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

// One "name = value" line per field, the form ReadRecord splits again, such as "volume = 12". The
// drive is not written: the reader knows it from the folder.
std::string Record(ZqTapeDriveHolder const& h) {
    std::ostringstream out;
    out << "job = " << h.jobId << "\nvolume = " << h.volumeId << "\nbarcode = " << h.barcode
        << "\nmode = " << (h.writing ? "writing" : "reading") << "\npid = " << h.pid << "\nasks = " << h.asks
        << "\n";
    return out.str();
}

// The holder the file names; fields it lacks stay empty.
ZqTapeDriveHolder ReadRecord(int fd, std::string const& drive) {
    ZqTapeDriveHolder h;
    h.drive = drive;
    std::string text;
    char buf[512];
    // The size is tested before each append, so the text stops at 4096 + 512 = 4608 bytes at most.
    // A read error ends the loop like the end of the file, and what came before it is still
    // parsed.
    for (off_t at = 0;;) {
        ssize_t const n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0 || text.size() > 4096) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Split at the first " = ", so a value may hold the same characters; a line without it,
        // such as one cut short, is skipped.
        size_t const eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string const name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "job") h.jobId = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "volume") h.volumeId = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
        else if (name == "barcode") h.barcode = value;
        else if (name == "mode") h.writing = value == "writing";
        else if (name == "pid") h.pid = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "asks") h.asks = value;
    }
    return h;
}

// "/lab/D1" gives "D1". Without a slash, npos + 1 wraps to 0 and the whole string is the name.
std::string DriveName(std::string const& folder) { return folder.substr(folder.find_last_of('/') + 1); }

std::atomic<bool> g_operator{false};

// The error number is an argument because callers that close or unlink first must save errno
// before those calls can change it.
[[noreturn]] void LineFailure(char const* what, std::string const& path, int err) {
    throw ZqScsiNoDevice(std::string("cannot ") + what + " " + path + ": " + std::strerror(err), err);
}

bool Lock(int fd, int cmd) {
    // The zeroed fields matter: start and length 0 cover the whole file however long it grows, and
    // the F_OFD commands demand a pid of 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    while ((rc = ::fcntl(fd, cmd, &fl)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Whether a live open file description other than this one holds the file's lock.
bool Locked(std::string const& path) {
    // A file that cannot be opened, such as a ticket its waiter has just removed, counts as not
    // locked. Closing this descriptor leaves a lock held through another description in place,
    // even one of this process; with classic POSIX locks the close would drop it.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool const locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// The drive's line: "line.lock" keeps the last ticket drawn and is locked while a ticket is
// drawn or the line looked at; "line/<ticket>" is a waiter's, locked for as long as it waits.
// A ticket whose lock is gone belongs to a waiter that died: the next look removes it.
class LineLock {
public:
    explicit LineLock(std::string const& folder) : m_path(folder + "/line.lock") {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) LineFailure("open", m_path, errno);
        if (!Lock(m_fd, F_OFD_SETLKW)) {
            // The destructor does not run for a constructor that throws, so the descriptor is
            // closed by hand.
            int const err = errno;
            ::close(m_fd);
            LineFailure("lock", m_path, err);
        }
    }
    ~LineLock() { ::close(m_fd); }
    LineLock(LineLock const&) = delete;
    LineLock& operator=(LineLock const&) = delete;

    // Reading, adding one and writing back are a single step to other processes, since the object
    // holds the lock for its whole life. An empty file counts as 0 and gives ticket 1; "41" gives
    // 42.
    uint64_t Draw() {
        char text[32] = {};
        ssize_t const n = ::pread(m_fd, text, sizeof text - 1, 0);
        uint64_t const next = (n > 0 ? std::strtoull(text, nullptr, 10) : 0) + 1;
        std::string const out = std::to_string(next) + "\n";
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
            LineFailure("write", m_path, errno);
        return next;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// Twenty digits hold the largest 64-bit number, so names sort as their numbers do: ticket 42 is
// eighteen zeros and 42.
std::string TicketName(uint64_t n) {
    char name[24];
    std::snprintf(name, sizeof name, "%020" PRIu64, n);
    return name;
}

class Ticket {
public:
    explicit Ticket(std::string const& folder) : m_line(folder + "/line") {
        // Kept to the end of the constructor: First takes the same lock, so it cannot meet the new
        // file before it is locked and remove it as a dead waiter's.
        LineLock lock(folder);
        if (::mkdir(m_line.c_str(), 0700) != 0 && errno != EEXIST) LineFailure("make", m_line, errno);
        for (;;) {
            m_number = lock.Draw();
            m_path = m_line + "/" + TicketName(m_number);
            // O_EXCL keeps two waiters off one ticket. If the number is already in use, as after
            // the counter file was lost and counting began again at 1, the next one is drawn.
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (m_fd >= 0) break;
            if (errno != EEXIST) LineFailure("make", m_path, errno);
        }
        if (!Lock(m_fd, F_OFD_SETLK)) {
            int const err = errno;
            ::unlink(m_path.c_str());
            ::close(m_fd);
            LineFailure("lock", m_path, err);
        }
        std::string const pid = std::to_string(::getpid()) + "\n";
        (void)!::pwrite(m_fd, pid.data(), pid.size(), 0);
    }
    ~Ticket() {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    Ticket(Ticket const&) = delete;
    Ticket& operator=(Ticket const&) = delete;

    // Whether no live waiter drew an earlier ticket; the dead ones' tickets go.
    bool First(std::string const& folder) const {
        LineLock lock(folder);
        DIR* dir = ::opendir(m_line.c_str());
        if (!dir) LineFailure("read", m_line, errno);
        bool first = true;
        while (dirent const* e = ::readdir(dir)) {
            char* end = nullptr;
            uint64_t const n = std::strtoull(e->d_name, &end, 10);
            // Passes over names that are not plain numbers, this ticket and later ones. For ticket
            // 7, a dead 5 is removed, a live 6 makes the answer false and 9 is left alone; the
            // loop goes on after a live one to clear the rest.
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || *end != '\0' || n >= m_number) continue;
            std::string const path = m_line + "/" + e->d_name;
            if (Locked(path)) first = false;
            else ::unlink(path.c_str());
        }
        ::closedir(dir);
        return first;
    }

private:
    std::string m_line, m_path;
    uint64_t m_number = 0;
    int m_fd = -1;
};

}  // namespace

std::string ZqTapeDriveHolder::Line() const {
    return "Drive " + drive + " is held by job " + std::to_string(jobId) + (writing ? " writing" : " reading") +
           " volume " + std::to_string(volumeId) + " (" + barcode + "), process " + std::to_string(pid);
}

bool ZqTapeDriveHold::Take(ZqTapeDriveHolder const& me, ZqTapeDriveHolder& other) {
    std::string const folder = ZqTapeLab::DriveFolder(me.drive);
    // The old drive goes before the new one is tried, so a false return or a throw after this
    // leaves the hold with no drive.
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
            // These two mean that another description has the lock; any other error is a failure
            // of the file itself and is thrown.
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
    // Reached with a new lock and with a drive already held; the latter only gets its record
    // rewritten.
    m_holder = me;
    m_holder.pid = static_cast<long>(::getpid());
    WriteRecord();
    return true;
}

bool ZqTapeDriveHold::TakeInLine(ZqTapeDriveHolder const& me, ZqTapeDriveHolder& other,
                                 std::function<bool()> const& stop,
                                 std::function<void(ZqTapeDriveHolder const&)> const& waiting) {
    std::string const folder = ZqTapeLab::DriveFolder(me.drive);
    // A ticket here would put the holder behind waiters who wait for it to let go, and neither
    // would move.
    if (m_fd >= 0 && folder == m_folder) return Take(me, other);
    Ticket const ticket(folder);
    bool told = false;
    for (;;) {
        bool const first = ticket.First(folder);
        if (first && Take(me, other)) return true;
        // At the head of the line, coming here means Take failed and filled other. Further back
        // the holder has to be looked up, and when none is found waiting is not told yet.
        bool held = first;
        if (!first)
            if (auto h = HeldElsewhere(folder)) {
                other = *h;
                held = true;
            }
        if (held && !told && waiting) {
            waiting(other);
            told = true;
        }
        if (stop && stop()) return false;
        ZqTime::SleepMs(kLinePollMs);
    }
}

void ZqTapeDriveHold::Ask(std::string const& barcode, std::string const& cartridgeIn) {
    if (m_fd < 0) return;
    m_holder.asks = barcode;
    m_holder.barcode = cartridgeIn;
    WriteRecord();
}

void ZqTapeDriveHold::WriteRecord() {
    // Written in place, not renamed over the old file: the lock belongs to this inode, and a new
    // file under the name would carry none.
    std::string const text = Record(m_holder);
    // Readers take what the record says; a short or failed write leaves a holder without
    // its details, never a drive without its hold.
    if (::ftruncate(m_fd, 0) == 0) (void)!::pwrite(m_fd, text.data(), text.size(), 0);
}

void ZqTapeDriveHold::Release() {
    if (m_fd < 0) return;
    {
        // The entry goes before the close drops the lock. The other way round, another process
        // could take the drive while the table still listed it as this one's.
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
        // Asked before the lock, because F_OFD_GETLK reports a lock held through this process's
        // other descriptors just like a stranger's.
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

void ZqTapeDriveHold::ActAsOperator() { g_operator = true; }

bool ZqTapeDriveHold::OperatorMayChange(ZqTapeDriveHolder const& holder) { return g_operator && !holder.asks.empty(); }
