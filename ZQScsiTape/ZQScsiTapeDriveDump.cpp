// Drive dumps on write failure: the operator's option file and the run of the dump program.
#include "ZQScsiTape/ZQScsiTapeDriveDump.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/base/ZqTime.h"
#include "platform/base/zqcast.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/threads/ZqProcess.h"

namespace zqdrivedump {

namespace {

constexpr char kMMErrorWord[] = "MMError";

// One "%x" conversion: white space, an optional 0x, hex digits; false unless it fits 32 bits.
bool Hex(char const*& at, unsigned int& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long const v = std::strtoull(at, &end, 16);
    // No digits at all leave end where the scan began, so an empty line stops here.
    if (end == at) return false;
    at = end;
    // strtoull reports only an overflow of its own wider type through errno, so the 32-bit limit
    // needs a test of its own: 1FFFFFFFF converts without ERANGE and is turned down by UINT_MAX.
    if (errno == ERANGE || v > UINT_MAX) return false;
    out = static_cast<unsigned int>(v);
    return true;
}

}  // namespace

std::optional<OptionLine> ParseOptionLine(char const* line) {
    char const* at = line;
    OptionLine sense{OptionLine::Kind::Sense};
    // The second number is scanned from where the first one ended, so "3b 00 some text" gives asc
    // 0x3b and ascq 0 and the text is not looked at. A line that starts with MMError fails at its
    // first letter and drops through to the other form.
    if (Hex(at, sense.asc) && Hex(at, sense.ascq)) {
        if (sense.asc == 0 && sense.ascq == 0) return std::nullopt;
        return sense;
    }
    size_t const word = std::strlen(kMMErrorWord);
    // The compare starts at the line itself, not at the scan pointer, so a blank before the word
    // disqualifies the line.
    if (std::strncmp(line, kMMErrorWord, word) != 0) return std::nullopt;
    char const* number = line + word;
    char* end = nullptr;
    errno = 0;
    long long const v = std::strtoll(number, &end, 10);
    // The range is tested on the wide value, before the cast to int could change it. The word with
    // no number behind it leaves end equal to number and is dropped as well.
    if (end == number || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    OptionLine mm{OptionLine::Kind::MMError};
    mm.mmError = static_cast<int>(v);
    return mm;
}

}  // namespace zqdrivedump

namespace {

namespace zd = zqdrivedump;

// Log lines of the dump are built in a buffer of this size and cut to fit it.
constexpr size_t kMessageSize = 1024;
constexpr int kProcessErrorSize = 256;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
// fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A null directory becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string BaseHome() {
    ZQPI_PlatformBase platform;
    char const* home = platform.getBaseHomeDirectory();
    return home ? home : "";
}

// A device path that would not stay one argument, or could forge a log line.
bool UnsafeDevicePath(std::string const& path) {
    // The bytes are taken as unsigned char because isspace and iscntrl are undefined for negative
    // values other than EOF, which bytes above 0x7F give where char is signed.
    for (unsigned char c : path)
        if (std::isspace(c) || std::iscntrl(c)) return true;
    return false;
}

}  // namespace

// Answers 1 only when the operation is the write-failure one and m_lastErrorCode is among the
// numbers gathered from the option file; a file that cannot be opened means 0. The file is read
// anew on each such call, so an edit takes effect at the next failure.
int ZQScsiTapeDrive::isOptionToGetDriveDumpSet(unsigned int operation) {
    Trace("isOptionToGetDriveDumpSet");
    if (operation != kDumpOnWriteFailure) return 0;
    std::string const path = BaseHome() + "/" + zd::kOptionFileName;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file) return 0;
    std::set<int> chosen;
    char line[zd::kLineBufferSize] = {};
    char message[kMessageSize];
    // A line longer than the buffer arrives in pieces of up to 511 characters, and each piece is
    // parsed as a line of its own.
    while (std::fgets(line, sizeof line, file.get())) {
        if (auto const entry = zd::ParseOptionLine(line)) {
            if (entry->kind == zd::OptionLine::Kind::Sense) {
                // Only the low byte of each number goes into the conversion, while the message
                // below prints it as written: 0x13b is converted as 0x3b.
                int const number = MMS2BaseError::ConvertSCSIErrorToMMError(
                    0, static_cast<unsigned char>(entry->asc & 0xFF), static_cast<unsigned char>(entry->ascq & 0xFF));
                chosen.insert(number);
                std::snprintf(message, sizeof message,
                              "User has set option to get Drive Dump on Write Failure with sense keys ASC = 0x%02x, "
                              "ASCQ = 0x%02x which translate to MM Error %d.",
                              entry->asc, entry->ascq, number);
            } else {
                chosen.insert(entry->mmError);
                std::snprintf(message, sizeof message,
                              "User has set option to get Drive Dump on Write Failure for MM Error %d.",
                              entry->mmError);
            }
            LogEventMessage(-1, message);
        }
        std::memset(line, 0, sizeof line);
    }
    if (chosen.count(m_lastErrorCode) == 0) return 0;
    std::snprintf(message, sizeof message,
                  "Error code is %d. So get drive dump for this error code as per user selection", m_lastErrorCode);
    LogEventMessage(-1, message);
    return 1;
}

// Runs the dump program and waits for it, so the caller is held up meanwhile. The outcome goes to
// the log alone, since nothing is returned.
void ZQScsiTapeDrive::getDriveDump() {
    Trace("getDriveDump");
    ZqProcess process;
    char error[kProcessErrorSize] = {};
    // The argument string begins with the bare program name, as an argument vector does; the full
    // path goes to StartProcess separately.
    std::string const commandLine = std::string(zd::kDumpProgram) + " -a " + m_devicePath + " -j " +
                                    std::to_string(zqcast::lld(ZqTime::WallSeconds()));
    std::string const program = BaseHome() + "/" + zd::kDumpProgram;
    std::string const both = program + " " + commandLine;
    LogDump(1, "Starting new Process to get Drive Dump: " + both + ".");
    // The command line is split on blanks: a path with white space would become other
    // arguments of the dump program.
    if (UnsafeDevicePath(m_devicePath)) {
        LogDump(-1, "Device path holds white space or a control character: no drive dump taken.");
        return;
    }
    if (!process.StartProcess(program.c_str(), commandLine.c_str(), error, sizeof error, 0)) {
        LogDump(-1, "Failed to Start Process: " + both + " to get Drive Dump. Error- " + error);
        return;
    }
    int status = 0;
    if (!process.WaitForProcessToEnd(status, error, sizeof error, -1))
        LogDump(-1, "Failed to Wait for Command Completion: " + both + " to get Drive Dump. Error- " + error);
    else if (status == 0)
        LogDump(-1, "Successfully generated Drive Dump...");
    else
        LogDump(-1, "Failed to Wait for process " + both + " Completion. Status code: " + std::to_string(status));
}

void ZQScsiTapeDrive::LogDump(int level, std::string text) {
    // The text is taken by value so that it can be cut in place, to 1022 characters.
    if (text.size() > kMessageSize - 2) text.resize(kMessageSize - 2);
    LogEventMessage(level, text);
}
