#pragma once
// Helpers shared by the fuzz targets: an exact-size heap copy of the input (so that any
// read past its end is caught) and a private platform home for targets that touch files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/server/ZQJobClient.h"

namespace zqfuzz {

inline std::unique_ptr<char[]> HeapCopy(uint8_t const* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    return copy;
}

// Points ZQ_PLATFORM_HOME at a fresh temporary folder once per process; returns it. In
// memory where the machine has a tmpfs, so that the stand-ins' syncs cost no disk writes.
inline std::string const& PrivateHome() {
    // Never destroyed, so that the exit handler removing the folder can still name it.
    static std::string const* const home = [] {
        std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zqfuzz.XXXXXX" : "/tmp/zqfuzz.XXXXXX";
        char const* dir = ::mkdtemp(tmpl.data());
        if (!dir) std::abort();
        ::setenv("ZQ_PLATFORM_HOME", dir, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(PrivateHome(), ec);
        });
        return new std::string(dir);
    }();
    return *home;
}

// Replaces the file with exactly these bytes.
inline void WriteWhole(std::string const& path, uint8_t const* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// The file's bytes; none when it cannot be read.
inline std::vector<char> ReadWhole(std::string const& path) {
    std::vector<char> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    ::close(fd);
    return out;
}

// Drops a starting input into the folder named by ZQ_FUZZ_SEEDS (scripts/fuzz.sh points
// it at the target's corpus), so that the run starts from what the library really wrote.
inline void WriteSeed(std::string const& name, std::vector<char> const& bytes) {
    char const* dir = std::getenv("ZQ_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    WriteWhole(std::string(dir) + "/seed-" + name, reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

// Drops, when an input ends, what the stand-ins kept of it (recorded calls, recent log
// lines, raised events, job-manager calls). Left to pile up, they leave every input with more allocations than frees, and
// libFuzzer then runs each input twice and a full leak check after it.
class InputScope {
public:
    InputScope() = default;
    InputScope(InputScope const&) = delete;
    InputScope& operator=(InputScope const&) = delete;
    ~InputScope() {
        zqcontrol::Recorder::Clear();
        EvDebug::ClearRecentLines();
        EvEvent::ClearRaised();
        ZQJobClient::ClearCalls();
    }
};

}  // namespace zqfuzz
