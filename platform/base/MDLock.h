#pragma once
// Named lock between processes (and between threads, each holding its own MDLock): an
// open-file-description lock on "<platform home>/locks/<name>.lock". Not re-entrant: a
// second set() on a held lock fails. The lock files stay; removing them would race.
#include <cstdint>
#include <string>

// Waits, through interruptions, until the open file description fd holds an exclusive lock
// on the whole file. 0, or the errno of the failure. Closing the description drops it.
int WaitForWholeFileLock(int fd);

class MDLock {
public:
    explicit MDLock(char const* name);
    ~MDLock();  // releases a held lock
    MDLock(MDLock const&) = delete;
    MDLock& operator=(MDLock const&) = delete;

    // Waits up to timeoutMs platform milliseconds (0xFFFFFFFF: no limit, 0: one try).
    // True when the lock is held.
    bool set(uint32_t timeoutMs);
    // True when a held lock was released.
    bool unset();
    bool isSet() const { return m_fd >= 0; }

    // errno-style cause of the last failure (ETIMEDOUT when the wait ran out) and its text.
    int getLastError() const { return m_lastError; }
    std::string const& getLastErrorText() const { return m_lastErrorText; }
    std::string const& getPath() const { return m_path; }

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    // Lock file name of a lock name: bytes other than letters, digits, '-', '_' and a
    // non-leading '.' are written as %XX, so distinct names never share a file and no
    // name leaves the folder. Empty when the name cannot be used.
    static std::string FileNameOf(std::string const& name);

private:
    void Fail(int err, std::string text);

    std::string m_name;
    std::string m_path;
    int m_fd = -1;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

// Holds an MDLock for a scope when set() succeeds.
class MDLockGuard {
public:
    MDLockGuard(MDLock& lock, uint32_t timeoutMs) : m_lock(lock), m_bHeld(lock.set(timeoutMs)) {}
    ~MDLockGuard() {
        if (m_bHeld) m_lock.unset();
    }
    MDLockGuard(MDLockGuard const&) = delete;
    MDLockGuard& operator=(MDLockGuard const&) = delete;
    bool held() const { return m_bHeld; }

private:
    MDLock& m_lock;
    bool m_bHeld;
};
