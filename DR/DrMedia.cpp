/*
 * Moves data to and from a backup medium through system or drive calls and turns their failures
 * into an error code and text on the object. Tape routes the results of its drive calls through
 * Result, and its transfers first pass BadBuffer and DriveAtBlockSize, which make sure the buffer
 * holds a block and the drive has the block size. Magnetic works on one file descriptor and
 * reports through SystemError. A later success does not clear the stored error, so it means
 * something only after a call that returned false.
 */
#include "DR/DrMedia.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

namespace {

std::atomic<bool> g_scsiLoggerSet{false};

}  // namespace

void ZQScsiLogger(int /*level*/, std::string const& /*text*/) {}

void SetZQScsiLogger() { g_scsiLoggerSet.store(true, std::memory_order_relaxed); }

Tape::Tape() { SetZQScsiLogger(); }

Tape::~Tape() { close(); }

// The common exit of the drive operations. On failure it asks the drive for its last error, so
// m_pDrive must still be held, and stores that code converted to the server's numbering. On
// success only m_nLastResult changes.
bool Tape::Result(int result) {
    m_nLastResult = result;
    if (result == ZQScsiTapeDrive::kResultOk) return true;
    std::string text;
    int const code = m_pDrive->getLastError(text);
    m_sErrorText = text;
    m_nErrorCode = static_cast<int32_t>(MMS2BaseError::ZQScsiTapeErrorConvertToMMError(code));
    return false;
}

bool Tape::create(std::string device, int mediaType) {
    // A valid drive is kept whatever device is named, so changing to another device needs a
    // close() first. An invalid one left by a failed create is released and replaced here.
    if (!m_pDrive || !m_pDrive->isValid()) {
        if (m_bNDMP && m_sNdmpPassword.empty()) return false;
        close();
        long long const jobToken = -1;
        std::string const none;
        m_pDrive = ZQScsiTapeDrive::instance(mediaType, device, jobToken, 0, m_bNDMP ? m_sNdmpServer : none,
                                             m_bNDMP ? m_sNdmpUser : none, m_bNDMP ? m_sNdmpPassword : none, -1);
        if (!m_pDrive) return false;
        // The invalid object stays held, because Result reads the error text from it; the next
        // create or close frees it.
        if (!m_pDrive->isValid()) return Result(m_pDrive->ConvertToZQScsiTapeDriveError());
    }
    m_nMarkType = m_pDrive->markType();
    m_nMarkSize = m_pDrive->markSize();
    return true;
}

void Tape::close() {
    if (!m_pDrive) return;
    m_pDrive->close();
    // Tape owns the object that instance() returned, and deletes it after closing it.
    delete m_pDrive;
    m_pDrive = nullptr;
    // A drive obtained later has not been given our block size, so the first transfer must send it
    // again.
    m_bBlockSizeOnDrive = false;
}

// The rewind is tried only after a load that succeeded, so the stored error belongs to the step
// that failed.
bool Tape::prepareTape() { return Result(m_pDrive->load()) && Result(m_pDrive->rewind()); }

bool Tape::rewindTape() { return Result(m_pDrive->rewind()); }

bool Tape::unloadTape() { return Result(m_pDrive->unload()); }

bool Tape::seekToFileMarker(int count) {
    if (count >= 1) return Result(m_pDrive->forwardFileMark(static_cast<unsigned long>(count)));
    // A count of -2 goes back over 2 marks, and 0 asks for a backward move of 0. Widening to 64
    // bits before negating keeps the lowest int, whose positive value does not fit in an int, from
    // overflowing.
    return Result(m_pDrive->backwardFileMark(static_cast<unsigned long>(-static_cast<int64_t>(count))));
}

bool Tape::setTapeParameters(int blockSize) {
    // Only remembered here, so it may be called before a drive is held.
    m_nBlockSize = blockSize;
    m_bBlockSizeOnDrive = false;
    return true;
}

// A drive keeps the block size its last user left, and transfers must run at ours. It is
// given at the first transfer, not at create: there it would meet the unit attention of a
// freshly inserted cartridge and fail a create that needs no command.
bool Tape::DriveAtBlockSize() {
    if (m_bBlockSizeOnDrive) return true;
    if (!m_pDrive->SetBlockSize(static_cast<unsigned long>(m_nBlockSize)))
        return Result(m_pDrive->ConvertToZQScsiTapeDriveError());
    // Set only after the drive accepted the size; after a failure the next transfer tries again.
    m_bBlockSizeOnDrive = true;
    return true;
}

// True means refused. The reason is stored directly, without Result, since the drive was not
// involved and has no error to report. With a block size of 65536 a length of 32768 is refused,
// while 131072 passes and still moves only 65536 bytes.
bool Tape::BadBuffer(int length, unsigned long const* done) {
    if (done && length >= m_nBlockSize) return false;
    m_nLastResult = ZQScsiTapeDrive::kResultInvalidArgument;
    m_nErrorCode = static_cast<int32_t>(MMErr::kInvalidBufferLength);
    m_sErrorText = done ? "Buffer of " + std::to_string(length) + " bytes is shorter than the block size " +
                              std::to_string(m_nBlockSize) + "."
                        : std::string("No count to report the transfer in.");
    return true;
}

bool Tape::read(char* buffer, int length, unsigned long* done) {
    if (BadBuffer(length, done) || !DriveAtBlockSize()) return false;
    return Result(m_pDrive->read(reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned long>(m_nBlockSize),
                                 *done));
}

bool Tape::write(char const* buffer, int length, unsigned long* done) {
    if (BadBuffer(length, done) || !DriveAtBlockSize()) return false;
    return Result(m_pDrive->write(reinterpret_cast<unsigned char const*>(buffer),
                                  static_cast<unsigned long>(m_nBlockSize), *done));
}

bool Tape::writeFileMark() { return Result(m_pDrive->writeFileMark(1)); }

bool Tape::setDriveHarwareCompression(bool on) { return Result(m_pDrive->setCompression(on)); }

Magnetic::~Magnetic() { close(); }

// Takes the error number by value, so the calls made here cannot disturb it. The text is taken
// from the returned pointer because this form of strerror_r may answer with a string of its own
// and leave buf untouched.
bool Magnetic::SystemError(int err) {
    m_nErrorCode = err;
    char buf[256];
    char const* text = ::strerror_r(err, buf, sizeof buf);
    m_sErrorText = text && *text ? text : "Unknown error";
    return false;
}

// Works from the leaf upwards: for "/a/b/c" with only "/a" present, the call for "/a/b/c" first
// calls itself for "/a/b", which finds "/a" and makes "/a/b", and then makes "/a/b/c". An existing
// directory counts as success, any other existing file as ENOTDIR.
bool Magnetic::createDirectory(char const* path) {
    struct stat st {};
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return SystemError(ENOTDIR);
    }
    // Only a missing path can be cured by creating it; other failures, such as a denied search,
    // are reported as they are.
    if (errno != ENOENT) return SystemError(errno);
    size_t const len = std::strlen(path);
    if (len >= kPathBytes) return SystemError(ENAMETOOLONG);
    char parent[kPathBytes];
    std::memcpy(parent, path, len + 1);
    char* const slash = std::strrchr(parent, '/');
    if (!slash) return SystemError(ENOENT);
    *slash = '\0';
    // The result is not needed: if the parent is still absent, the mkdir below fails and reports
    // it, and if another process made it meanwhile, the mkdir succeeds. For "/x" the parent is cut
    // to nothing and the step is skipped.
    if (parent[0]) createDirectory(parent);
    if (::mkdir(path, 0777) != 0) return SystemError(errno);
    return true;
}

bool Magnetic::create(std::string path, int /*mediaType*/) {
    // The object holds a single descriptor, so the earlier file is closed before its number is
    // overwritten.
    close();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SystemError(errno);
    m_nDescriptor = fd;
    return true;
}

bool Magnetic::open(std::string path) {
    close();
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(errno);
    m_nDescriptor = fd;
    return true;
}

void Magnetic::close() {
    if (m_nDescriptor < 0) return;
    ::close(m_nDescriptor);
    m_nDescriptor = -1;
}

bool Magnetic::read(char* buffer, int length, unsigned long* done) {
    ssize_t const n = ::read(m_nDescriptor, buffer, static_cast<size_t>(length));
    if (n < 0) return SystemError(errno);
    if (done) *done = static_cast<unsigned long>(n);
    return true;
}

bool Magnetic::write(char const* buffer, int length, unsigned long* done) {
    // One system call, not repeated: fewer bytes than length may be written and the call still
    // returns true, so the caller has to compare done with length. Unlike on tape, done may be
    // null.
    ssize_t const n = ::write(m_nDescriptor, buffer, static_cast<size_t>(length));
    if (n < 0) return SystemError(errno);
    if (done) *done = static_cast<unsigned long>(n);
    return true;
}
