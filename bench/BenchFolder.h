#pragma once
// The scratch folder of a benchmark run, made once per process; the platform's home (and
// with it the debug log) lives there too.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zqbench {

inline std::string const& Folder() {
    static std::string const folder = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zqbench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        ::setenv("ZQ_PLATFORM_HOME", tmpl.c_str(), 1);
        // A run leaves its volumes and logs behind otherwise: gigabytes in the temp folder.
        // The path is kept apart: this string is destroyed before the handler runs.
        static std::string const* const made = new std::string(tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*made, ec);
        });
        return tmpl;
    }();
    return folder;
}

}  // namespace zqbench
