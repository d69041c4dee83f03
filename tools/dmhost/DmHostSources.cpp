#include "tools/dmhost/DmHostSources.h"

#include "tools/dmhost/DmHostVolumes.h"

namespace fs = std::filesystem;

namespace dmhost {

// Reads what is there, up to want bytes: the bytes read, 0 at the end, -1 (errno set)
// on failure.
ssize_t ReadSome(int fd, char* data, size_t want) {
    for (;;) {
        ssize_t const n = ::read(fd, data, want);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// What changed of a file between its open and the end of its read; empty when its size and
// its modification and change times are as they were.
std::string ChangeWhileRead(struct stat const& before, struct stat const& after) {
    auto const same = [](timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (before.st_size != after.st_size)
        return std::to_string(before.st_size) + " bytes when opened, " + std::to_string(after.st_size) + " after";
    if (!same(before.st_mtim, after.st_mtim)) return "written to";
    // Written to and its modification time set back (as copying tools do), or its mode or
    // owner changed.
    if (!same(before.st_ctim, after.st_ctim)) return "its status changed";
    return {};
}

// What the host writes in the volume folder: the folder, its volumes and their chunk folders.
// Any other folder in it is the user's, backed up as any other.
FolderIds FoldersOfVolume(std::string const& volume) {
    FolderIds out;
    struct stat st {};
    if (volume.empty() || ::stat(volume.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    out.emplace(std::make_pair(st.st_dev, st.st_ino), volume);
    std::error_code ec;
    for (fs::directory_iterator it(volume, ec), end; !ec && it != end; it.increment(ec))
        if (IsVolumeFolder(it->path())) AddVolumeFolders(it->path(), out, false);
    return out;
}

namespace {

// Each source must be a file or a folder, there and open for reading, before an archive file
// is made for them; a link named as a source is followed.
int CheckSources(std::vector<fs::path> const& sources, HostError& error) {
    for (auto const& s : sources) {
        struct stat st {};
        if (::stat(s.c_str(), &st) != 0) return FailErrno(error, errno, "Cannot back up " + s.string());
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return Fail(error, kBadArgument, "Cannot back up " + s.string() + ": it is neither a file nor a folder");
        Fd fd(::open(s.c_str(), O_RDONLY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (!fd.Valid()) return FailErrno(error, errno, "Cannot back up " + s.string());
    }
    return 0;
}

}  // namespace

// The sources as whole paths, each there and readable, none with another's last name, and
// none holding the volume folder; volume is the folder's whole path, empty on tape.
int SourcesOf(BackupOptions const& options, std::string const& volume, std::vector<fs::path>& sources,
              HostError& error) {
    for (auto const& s : options.sources) {
        if (s.empty()) return Fail(error, kBadArgument, "An empty SOURCE names nothing to back up");
        fs::path p = Absolute(s);
        if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "dir/" names dir
        sources.push_back(p);
    }
    // A restore writes each source under its last name.
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = i + 1; j < sources.size(); ++j)
            if (sources[i].filename() == sources[j].filename())
                return Fail(error, kBadArgument,
                            "The sources " + options.sources[i] + " and " + options.sources[j] +
                                " have one last name: a restore would write both to " +
                                (sources[i].filename().empty() ? "one place" : sources[i].filename().string()));
    if (CheckSources(sources, error) != 0) return -1;
    for (size_t i = 0; !volume.empty() && i < sources.size(); ++i)
        if (struct stat st {}; ::stat(sources[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                               !FolderAmong(volume, {{{st.st_dev, st.st_ino}, sources[i].string()}}).empty())
            return Fail(error, kBadArgument,
                        "The volume folder " + options.volume + " lies inside the source " + options.sources[i] +
                            ": the backup would read the chunks it writes");
    return 0;
}

}  // namespace dmhost
