#pragma once
// The registry store behind the configuration readers: one text file "registry.ini" in the
// platform home, "[section]" lines and "name = value" lines. Values before the first
// section header belong to the section "". Section and value names match without regard
// to ASCII case; the first matching line wins.
//
// Several processes share the file. Every change rewrites it atomically (temporary file,
// flushed, then rename and a flush of the folder) while holding an open-file-description
// lock on "registry.lock", so no writer loses another's change, nor a power loss an
// acknowledged one; readers re-read the file whenever it changed. The store takes part
// in the file stand-ins' power-loss model (platform/control/FsControl.h) by noting its
// own creates and flushes there.
//
// A damaged file never stops a reader: malformed lines are skipped (and kept as they are
// when the file is rewritten), values under a malformed section header are ignored, and
// the problem is reported once per file version on stderr and as the status of the call.
#include <string>
#include <string_view>
#include <vector>

namespace zqcontrol::registry {
// Operation names for zqcontrol::Faults: every change, every read of a value.
inline constexpr char kOpWrite[] = "registry.write";
inline constexpr char kOpRead[] = "registry.read";
}  // namespace zqcontrol::registry

// Outcome of one registry call: 0, or an errno value with a text for logs.
struct ZqRegStatus {
    unsigned long code = 0;
    std::string text;

    void Clear() {
        code = 0;
        text.clear();
    }
    void Set(int err, std::string why) {
        code = static_cast<unsigned long>(err);
        text = std::move(why);
    }
};

class ZqRegistry {
public:
    static constexpr char const* kFileName = "registry.ini";
    static constexpr char const* kLockName = "registry.lock";
    // Files larger than this are not read (nor overwritten).
    static constexpr size_t kMaxFileBytes = 16u << 20;
    // Longer lines are malformed.
    static constexpr size_t kMaxLineBytes = 64u << 10;
    static constexpr size_t kMaxNameBytes = 1024;

    // Value of section/name. False when absent or unreadable (status says which; a file
    // with malformed lines reports that in preference to plain absence).
    static bool Get(std::string_view section, std::string_view name, std::string& value,
                    ZqRegStatus& status);
    // Writes the value, creating the section when needed.
    static bool Set(std::string_view section, std::string_view name, std::string_view value,
                    ZqRegStatus& status);
    // Removes every line of the value in the section; false (ENOENT) when there was none.
    static bool Delete(std::string_view section, std::string_view name, ZqRegStatus& status);
    // True when a header of the section exists (the section "" always exists).
    static bool HasSection(std::string_view section, ZqRegStatus& status);
    // Names of the section headers as written, in file order (a name may repeat). False
    // only when the file cannot be read.
    static bool Sections(std::vector<std::string>& names, ZqRegStatus& status);

    // Names may not break the line format: no control characters, '[', ']' or '=', no
    // surrounding blanks; value names are not empty and do not start with '#' or ';'.
    static bool ValidSection(std::string_view section);
    static bool ValidName(std::string_view name);
    // Values are one line: no control characters other than tab.
    static bool ValidValue(std::string_view value);

    static std::string FilePath();
};
