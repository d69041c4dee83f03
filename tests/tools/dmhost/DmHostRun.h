#pragma once
// Running the dmhost program from the tests and laying out the files it is given.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tests/support/FileBytes.h"

namespace dmhosttest {

inline void WriteFile(std::filesystem::path const& p, std::string const& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Each file's size and digest by its path below root: a difference shows without pages of
// bytes.
inline std::map<std::string, std::string> Tree(std::filesystem::path const& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::string const bytes = zqtest::FileText(e.path());
            out[e.path().lexically_relative(root).generic_string()] =
                std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
        }
    return out;
}

// Exit status and what the command wrote to standard output and error. env: assignments
// the command runs with (e.g. another platform home), none when empty.
inline std::pair<int, std::string> RunDmhost(std::string const& args, std::string const& env = "") {
    std::string const command = (env.empty() ? "" : env + " ") + std::string(DMHOST_BINARY) + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int const status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 255, out};
}

}  // namespace dmhosttest
