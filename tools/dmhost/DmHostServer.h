// The example host's set-up of the central server and its archive files.
#pragma once

#include <filesystem>
#include <vector>

#include "tools/dmhost/DmHostSession.h"

namespace dmhost {

// The central-server settings and media group every run relies on.
int SetUpServer(HostError& error);
// The one number a query answers.
int QueryNumber(char const* sql, char const* what, int& out, HostError& error);
// A new archive file of the sources.
int NewArchiveFile(std::vector<std::filesystem::path> const& sources, int& afId, HostError& error);
long long NewJobId();
// The archive manager's record of a closed archive file from a backup that ended well.
int LookUp(int afId, ArchiveFileListing& out, HostError& error);

}  // namespace dmhost
