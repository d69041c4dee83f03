#pragma once
// Running the dmhost program from the tests and laying out the files it is given.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace dmhosttest {

inline void WriteFile(std::filesystem::path const& p, std::string const& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Exit status and what the command wrote to standard output and error.
inline std::pair<int, std::string> RunDmhost(std::string const& args) {
    std::string const command = std::string(DMHOST_BINARY) + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int const status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 255, out};
}

}  // namespace dmhosttest
