#pragma once
// Platform debug logger. Lines go to "EvDebug.log" in the platform home; the last lines
// are also kept in memory so that tests can read what was logged.
#include <cstdint>
#include <string>
#include <vector>

class EvDebug {
public:
    EvDebug();
    explicit EvDebug(char const* module);
    virtual ~EvDebug() = default;

    void debug(int level, char const* format, ...) __attribute__((format(printf, 3, 4)));
    void DebugLvl(char const* function, int level, long long jobId, char const* format, ...)
        __attribute__((format(printf, 5, 6)));
    void debugLvl(char const* function, int level, long long jobId, char const* format, ...)
        __attribute__((format(printf, 5, 6)));
    // Writes the text as it stands: percent signs are data, never a format.
    void Text(int level, char const* text);

    // The last lines written by any logger of this process (at most a few thousand).
    static std::vector<std::string> RecentLines();
    static void ClearRecentLines();
    // The file the lines go to.
    static std::string LogFilePath();

private:
    void Emit(int level, char const* function, long long jobId, std::string const& text);
    std::string m_module;
};
