#pragma once
// The central database's files: the database and every file SQLite keeps beside it (its
// log, the log's index, a journal). A secret the database writes anywhere is in one of them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/support/FileBytes.h"

namespace zqtest {

struct DbFile {
    std::string name;
    std::string bytes;
    unsigned mode = 0;  // permission bits
};

inline std::vector<DbFile> CentralDatabaseFiles() {
    std::filesystem::path const db = centraldb::DatabasePath();
    std::string const stem = db.filename().string();
    std::vector<DbFile> files;
    for (auto const& e : std::filesystem::directory_iterator(db.parent_path())) {
        std::string const name = e.path().filename().string();
        if (!e.is_regular_file() || name.compare(0, stem.size(), stem) != 0) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        files.push_back({name, zqtest::FileText(e.path()), st.st_mode & 0777u});
    }
    return files;
}

}  // namespace zqtest
