#pragma once
// The DR restore utility's log: DrLog turns a message or an error into one finished line
// under its lock, DrLogStdio writes the lines, ZQLogFile is the holder the utility embeds.
#include <cstdio>
#include <memory>

#include "platform/threads/ZqSync.h"

class DrLog {
public:
    // Longest text of one line, its newline not counted; longer output is cut there.
    static constexpr size_t kMaxText = 4095;

    DrLog() = default;
    DrLog(DrLog const&) = delete;
    DrLog& operator=(DrLog const&) = delete;

    // The slot order below is the interface.
    virtual ~DrLog();
    // Per-event hooks of a restore; nothing calls them, an outside sink may use them.
    virtual void newJob() {}
    virtual void newAF() {}
    virtual void newChunk() {}
    virtual void newFile(char const* /*name*/) {}
    virtual void newMB(int /*count*/) {}
    virtual void AddFileEntry(char const* /*name*/) {}
    // Output of one finished line (it ends in its newline); called under the lock only.
    virtual void showMessage(char const* line) = 0;
    virtual void showError(char const* line) = 0;
    virtual void showDebug(char const* line) = 0;

    void message(char const* format, ...) __attribute__((format(printf, 2, 3)));
    void error(char const* format, ...) __attribute__((format(printf, 2, 3)));
    void debug(char const* format, ...) __attribute__((format(printf, 2, 3)));

private:
    void Line(bool isError, char const* format, va_list ap) __attribute__((format(printf, 3, 0)));

    ZqCriticalSection m_lock;
};

class DrLogStdio : public DrLog {
public:
    // A null or empty name writes to standard error; a file that cannot be opened throws
    // ZqException.
    explicit DrLogStdio(char const* fileName);
    ~DrLogStdio() override;

    void showMessage(char const* line) override;
    void showError(char const* line) override;
    void showDebug(char const* line) override;

    // Permission bits of a DR log file: its lines can name keys and paths.
    static constexpr unsigned kFileMode = 0640;

private:
    void Prefixed(char const* label, char const* line);

    FILE* m_pFile = nullptr;
};

class ZQLogFile {
public:
    ZQLogFile() = default;
    ~ZQLogFile();
    ZQLogFile(ZQLogFile const&) = delete;
    ZQLogFile& operator=(ZQLogFile const&) = delete;

    // Replaces the log with one on fileName; 0. A failed open throws and leaves no log.
    int init(char const* fileName);
    // One message line; function and level are not written.
    void Debug(char const* function, char const* format, ...) __attribute__((format(printf, 3, 4)));
    void debug(int level, char const* function, char const* format, ...) __attribute__((format(printf, 4, 5)));

private:
    void Message(char const* format, va_list ap) __attribute__((format(printf, 2, 0)));

    std::unique_ptr<DrLog> m_pLog;
};
