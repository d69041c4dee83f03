// The power-loss model's side for SQLite. SQLite does its own file I/O, which the file
// stand-ins never see; the SQLite-backed stand-ins open their databases through this layer,
// so that what SQLite syncs, creates and folder-syncs is noted as theirs is, and one
// PowerLoss::Cut drops both. Tests fail SQLite's writes, syncs, truncations and deletions
// here too, as a failing disk would.
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"

namespace zqcontrol::fs {
namespace {

sqlite3_vfs* Unix() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find("unix");
    return vfs;
}

// SQLite's own system calls. A file it creates is noted on open; a folder it opens only to
// sync it, closing it right after, so the close notes the folder's sync. Overriding them
// is the only way to see what SQLite does to folders: its file layer never shows it.
using OpenCall = int (*)(char const*, int, int);
using OpenFolderCall = int (*)(char const*, int*);
using CloseCall = int (*)(int);
OpenCall g_open = nullptr;
OpenFolderCall g_openFolder = nullptr;
CloseCall g_close = nullptr;

// Nothing to destroy: SQLite syncs folders from exit handlers too (the central database's log
// is checkpointed at exit), which run after the thread's own destructors.
struct FolderBeingSynced {
    int fd = -1;
    char path[PATH_MAX] = {};
};
thread_local FolderBeingSynced t_syncing;

int OpenCreating(char const* path, int flags, int mode) {
    bool const creates = (flags & O_CREAT) != 0 && PowerLoss::Tracking() && ::access(path, F_OK) != 0;
    int const fd = g_open(path, flags, mode);
    if (fd >= 0 && creates) NoteCreated(fd, path);
    return fd;
}

// Takes the folder of the file as SQLite does.
int OpenFolderToSync(char const* file, int* fd) {
    int const rc = g_openFolder(file, fd);
    if (rc == SQLITE_OK) {
        std::string folder = std::filesystem::path(file).parent_path().string();
        if (folder.empty()) folder = ".";
        // A longer name could not have been opened.
        std::snprintf(t_syncing.path, sizeof t_syncing.path, "%s", folder.c_str());
        t_syncing.fd = *fd;
    }
    return rc;
}

int CloseNotingFolderSync(int fd) {
    if (fd >= 0 && fd == t_syncing.fd) {
        t_syncing.fd = -1;
        NoteFolderSynced(t_syncing.path);
    }
    return g_close(fd);
}

// SQLite hands out raw memory of szOsFile bytes: ours, then the unix layer's file.
struct File {
    sqlite3_file base;
    std::string* path;  // null for a file without a name (a temporary one)
};

sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

[[noreturn]] void DieInSqliteModel(std::string const& what) {
    std::fprintf(stderr, "zqcontrol power-loss model: %s\n", what.c_str());
    std::abort();
}

// Read through SQLite's own descriptor: closing another one of the file would drop the
// process's locks on it.
std::string Contents(sqlite3_file* real, std::string const& path) {
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) DieInSqliteModel("cannot size " + path);
    std::string bytes(static_cast<size_t>(size), '\0');
    constexpr sqlite3_int64 kPiece = 1 << 20;
    for (sqlite3_int64 at = 0; at < size; at += kPiece) {
        int const n = static_cast<int>(std::min(kPiece, size - at));
        if (real->pMethods->xRead(real, bytes.data() + at, n, at) != SQLITE_OK) DieInSqliteModel("cannot read " + path);
    }
    return bytes;
}

// The fault a test armed for one of SQLite's file calls, if it fails.
std::optional<Fault> Failing(char const* op) {
    auto f = Faults::Check(op);
    return f && f->Fails() ? f : std::nullopt;
}

int Write(sqlite3_file* f, void const* b, int n, sqlite3_int64 o) {
    if (auto fault = Failing(kOpSqliteWrite)) {
        if (fault->kind == Fault::Kind::Torn && fault->maxBytes > 0)
            R(f)->pMethods->xWrite(R(f), b, static_cast<int>(std::min<uint64_t>(fault->maxBytes, uint64_t(n))), o);
        return SQLITE_IOERR_WRITE;
    }
    return R(f)->pMethods->xWrite(R(f), b, n, o);
}

int Truncate(sqlite3_file* f, sqlite3_int64 n) {
    if (Failing(kOpSqliteTruncate)) return SQLITE_IOERR_TRUNCATE;
    return R(f)->pMethods->xTruncate(R(f), n);
}

int Sync(sqlite3_file* f, int flags) {
    if (Failing(kOpSqliteSync)) return SQLITE_IOERR_FSYNC;
    sqlite3_file* const real = R(f);
    int const rc = real->pMethods->xSync(real, flags);
    std::string const* path = reinterpret_cast<File*>(f)->path;
    if (rc == SQLITE_OK && path && PowerLoss::Tracking()) NoteFlushed(*path, Contents(real, *path));
    return rc;
}

int Close(sqlite3_file* f) {
    File* const w = reinterpret_cast<File*>(f);
    sqlite3_file* const real = R(f);
    int const rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    delete w->path;
    w->path = nullptr;
    return rc;
}

sqlite3_io_methods const kMethods = {
    3,
    Close,
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), b, n, o); },
    Write,
    Truncate,
    Sync,
    [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); },
    [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); },
    [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); },
    [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); },
    [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); },
    [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
    [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); },
    [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return R(f)->pMethods->xShmMap(R(f), pg, sz, ext, p);
    },
    [](sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); },
    [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
    [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return R(f)->pMethods->xFetch(R(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return R(f)->pMethods->xUnfetch(R(f), o, p); },
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* const w = reinterpret_cast<File*>(f);
    sqlite3_file* const real = R(f);
    real->pMethods = nullptr;
    w->path = name ? new std::string(name) : nullptr;
    int const rc = Unix()->xOpen(Unix(), name, real, flags, outFlags);
    // SQLite closes a file whose open failed only when the layer left it methods.
    w->base.pMethods = real->pMethods ? &kMethods : nullptr;
    if (!w->base.pMethods) {
        delete w->path;
        w->path = nullptr;
    }
    return rc;
}

int Delete(sqlite3_vfs*, char const* name, int syncFolder) {
    if (Failing(kOpSqliteDelete)) return SQLITE_IOERR_DELETE;
    return Unix()->xDelete(Unix(), name, syncFolder);
}

template <typename Call>
Call Override(char const* name, Call ours) {
    sqlite3_vfs* const u = Unix();
    auto const theirs = reinterpret_cast<Call>(u->xGetSystemCall(u, name));
    if (!theirs || u->xSetSystemCall(u, name, reinterpret_cast<sqlite3_syscall_ptr>(ours)) != SQLITE_OK)
        DieInSqliteModel(std::string("cannot take over SQLite's ") + name);
    return theirs;
}

}  // namespace

char const* SqliteVfs() {
    static char const* const name = [] {
        if (!Unix()) DieInSqliteModel("SQLite has no unix file layer");
        g_open = Override<OpenCall>("open", OpenCreating);
        g_openFolder = Override<OpenFolderCall>("openDirectory", OpenFolderToSync);
        g_close = Override<CloseCall>("close", CloseNotingFolderSync);
        static sqlite3_vfs vfs = *Unix();
        vfs.pNext = nullptr;
        vfs.zName = "zqpowerloss";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + Unix()->szOsFile;
        vfs.xOpen = Open;
        vfs.xDelete = Delete;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) DieInSqliteModel("cannot register the SQLite layer");
        return vfs.zName;
    }();
    return name;
}

}  // namespace zqcontrol::fs
