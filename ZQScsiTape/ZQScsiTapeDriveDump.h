#pragma once
// The drive-dump option file: one line of it, as the drive reads it.
#include <optional>

namespace zqdrivedump {

constexpr char kOptionFileName[] = "senseKeyListToGetDriveDumpOnWriteFailure";
constexpr char kDumpProgram[] = "unitdumper";
// Lines are read in pieces of at most this many bytes, terminator included.
constexpr int kLineBufferSize = 512;

struct OptionLine {
    enum class Kind { Sense, MMError };
    Kind kind;
    unsigned int asc = 0;   // Sense: as written, possibly wider than a byte
    unsigned int ascq = 0;
    int mmError = 0;        // MMError
};

// A sense line ("ASC ASCQ" in hex, 0x allowed, leading white space allowed, rest ignored)
// unless both are zero, else an error-number line ("MMError" in the first column, then a
// decimal number); nothing for any other line. A number that does not fit 32 bits makes
// the line count as neither.
std::optional<OptionLine> ParseOptionLine(char const* line);

}  // namespace zqdrivedump
