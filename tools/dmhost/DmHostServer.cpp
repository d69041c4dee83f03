#include "tools/dmhost/DmHostServer.h"

#include "platform/base/ZqTime.h"
#include "platform/server/CentralServerDb.h"
#include "tools/dmhost/DmHostMover.h"

namespace fs = std::filesystem;

namespace dmhost {

// A failed platform call: the media manager's number for it and the error's own text; the
// code locations it passed are for the log, not the user.
int FailFrom(HostError& error, CYjError const& e, char const* what) {
    if (!e.IsError()) return Fail(error, MMErr::kUnknownPlatformError, std::string(what) + ": no answer");
    std::string text = FXErrorUtil::Text(e);
    if (text.empty()) text = "failed";
    return Fail(error, MMS2BaseError::ConvertToMMError(e), std::string(what) + ": " + text);
}

// The central-server settings and media group every run relies on; each step keeps what
// is already there.
int SetUpServer(HostError& error) {
    if (hostkit::SetServerSettings("localhost").IsError())
        return Fail(error, MMErr::kAccessDenied, "Cannot write the registry of the platform home " + ZqPlatformHome());
    if (CYjError e = centraladmin::SetApplication(kAppId, kAppType, kClient); e.IsError())
        return FailFrom(error, e, "Setting up the application");
    if (CYjError e = ZQMMGroups::AddGroup(kMediaGroup); e.IsError())
        return FailFrom(error, e, "Setting up the media group");
    return 0;
}

// The one number a query answers. Its connection is given back before the caller goes on:
// a second connection of the process would sync the database's folder again at its first
// commit.
int QueryNumber(char const* sql, char const* what, int& out, HostError& error) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query(sql, {}, rows); e.IsError() || rows.empty()) return FailFrom(error, e, what);
    out = static_cast<int>(centraldb::AsInt(rows[0][0]));
    return 0;
}

// Made with the time the backup starts and what it reads, for the listing to tell backups apart.
int NewArchiveFile(std::vector<fs::path> const& sources, int& afId, HostError& error) {
    if (QueryNumber("SELECT COALESCE(MAX(afid), 0) + 1 FROM afile", "Numbering the archive file", afId, error) != 0)
        return -1;
    std::vector<std::string> const named(sources.begin(), sources.end());
    if (CYjError e = hostkit::CreateArchiveFile(kHostIds, afId, "dmhost" + std::to_string(afId), ZqTime::WallSeconds(),
                                                named);
        e.IsError())
        return FailFrom(error, e, "Creating the archive file");
    return 0;
}

long long NewJobId() {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000000000LL * 100 + ::getpid() % 100;
}

// The archive manager's record of the archive file on the host's copy: there, and from a
// backup that ended well. A failed one holds no whole backup; one still open has not ended
// (its backup runs, or was killed before it could mark it failed).
int LookUp(int afId, ArchiveFileListing& out, HostError& error) {
    std::vector<ArchiveFileListing> all;
    if (CYjError e = ArchiveManagerDS().listAfiles(all); e.IsError()) return FailFrom(error, e, "Looking up the archive file");
    for (auto const& l : all)
        if (l.afId == afId && l.copyId == kCopy) {
            if (l.failed)
                return Fail(error, DmErr::kArchFileNotFound,
                            "Archive file " + std::to_string(afId) + " was left by a failed backup");
            if (!l.closed)
                return Fail(error, DmErr::kArchFileNotFound,
                            "Archive file " + std::to_string(afId) +
                                " is not closed: its backup is still running or never ended");
            out = l;
            return 0;
        }
    return Fail(error, DmErr::kArchFileNotFound, "Archive file " + std::to_string(afId) + " does not exist");
}

}  // namespace dmhost
