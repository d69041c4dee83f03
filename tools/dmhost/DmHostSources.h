// The example host's walk of a backup's sources.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/RecordChain.h"
#include "tools/dmhost/DmHostSession.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostMover.h"

namespace fs = std::filesystem;

namespace dmhost {

ssize_t ReadSome(int fd, char* data, size_t want);
std::string ChangeWhileRead(struct stat const& before, struct stat const& after);

// The volume folder (whole path; empty on tape), its volumes and their chunk folders.
FolderIds FoldersOfVolume(std::string const& volume);

// Every regular file under the sources, each as a file-header record naming its path
// relative to its source's parent, then its bytes in data records. What cannot be read is
// named in the summary and left out; the rest goes on.
class SourceWalk {
public:
    // writeFailed turns the mover's refusal into the host's error.
    SourceWalk(std::function<int(int)> writeFailed, hostkit::RecordChain& chain, StreamSummary& summary,
               Clock& clock, Progress const& progress, HostError& error)
        : m_writeFailed(std::move(writeFailed)), m_chain(chain), m_summary(summary), m_clock(clock),
          m_progress(progress), m_error(error), m_data(hostkit::kMaxRecordData) {}

    int Source(fs::path const& root) {
        m_base = root.parent_path();
        std::error_code ec;
        // A link named as a source is what the user asked for: it is followed, and what it
        // leads to is backed up under the link's name.
        fs::file_status const st = fs::status(root, ec);
        if (ec) {
            Unreadable(root, ec.message());
            return 0;
        }
        return Entry(root, st, true);
    }

    // The folders of the volume folder the backup writes to, which the walk enters by no path.
    void KeepOut(std::string const& volume) {
        m_volume = volume;
        m_volumeFolders = FoldersOfVolume(volume);
    }

private:
    int Entry(fs::path const& p, fs::file_status st, bool source = false) {
        if (fs::is_directory(st)) return Folder(p);
        if (!fs::is_regular_file(st)) {
            // Links and special files below a source are left out by design; a source was asked for.
            if (source)
                m_summary.notBackedUp.push_back(p.string() + ": neither a file nor a folder");
            else
                ++m_summary.skipped;
            return 0;
        }
        std::string const text = p.lexically_relative(m_base).generic_string();
        // A file header holds its path whole or not at all: a cut one would restore elsewhere.
        if (text.size() > kMaxPathText) {
            m_summary.notBackedUp.push_back(p.string() + ": its path below " + m_base.string() + " is " +
                                            std::to_string(text.size()) + " bytes, more than the " +
                                            std::to_string(kMaxPathText) + " a file header holds");
            return 0;
        }
        if (text.empty() || SafeRelativePath(text) != text) {
            m_summary.notBackedUp.push_back(p.string() + ": its path cannot be named below " + m_base.string());
            return 0;
        }
        return File(p, text, source);
    }

    int Folder(fs::path const& dir) {
        if (LeftOutAsVolume(dir)) return 0;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            Unreadable(dir, ec.message());
            return 0;
        }
        for (fs::directory_iterator const end; it != end;) {
            fs::directory_entry const entry = *it;
            std::error_code sec;
            fs::file_status const st = entry.symlink_status(sec);
            if (sec)
                Unreadable(entry.path(), sec.message());
            else if (Entry(entry.path(), st) != 0)
                return -1;
            it.increment(ec);
            if (ec) {
                Unreadable(dir, ec.message());
                break;
            }
        }
        return 0;
    }

    // source: the file is a source, reached through a link as the user named it.
    int File(fs::path const& file, std::string const& text, bool source) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | (source ? 0 : O_NOFOLLOW)));
        if (!fd.Valid()) {
            // Replaced by a link since the folder was listed: links are not backed up.
            if (errno == ELOOP)
                ++m_summary.skipped;
            else
                Unreadable(file, std::strerror(errno));
            return 0;
        }
        // The header names the file's length as it was opened, and that many bytes follow it;
        // a file that changes meanwhile fails below.
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0) {
            Unreadable(file, std::strerror(errno));
            return 0;
        }
        uint64_t const named = static_cast<uint64_t>(opened.st_size);
        uint64_t left = named;
        auto const upTo = [&left](size_t room) { return static_cast<size_t>(std::min<uint64_t>(room, left)); };
        // The first read comes before the file's header: a file that cannot be read at all
        // leaves nothing in the stream.
        ssize_t n = ReadSome(fd.Get(), m_data.data(), upTo(std::min(m_data.size(), m_chain.DataRoom())));
        if (n < 0) {
            Unreadable(file, std::strerror(errno));
            return 0;
        }
        JXFileHeader const jx = FileHeaderOf(text, named);
        if (Add(PL_FS_HDR, reinterpret_cast<char const*>(&jx), sizeof jx) != 0) return -1;
        // The rest is read straight into the records.
        for (bool first = true; n > 0; first = false) {
            if (int const stop = StopSignal(); stop != 0) return FailStopped(m_error, stop, "Backup");
            int const r = first ? m_chain.AddData(m_data.data(), static_cast<size_t>(n))
                                : m_chain.AddPlacedData(static_cast<size_t>(n));
            if (r != 0) return m_writeFailed(r);
            m_summary.bytes += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
            m_clock.Tick(m_progress, m_summary.bytes);
            n = ReadSome(fd.Get(), m_chain.DataPlace(), upTo(m_chain.DataRoom()));
        }
        // Part of the file is in the stream already; a restore would take it for the whole.
        struct stat ended {};
        if (n < 0 || ::fstat(fd.Get(), &ended) != 0)
            return FailErrno(m_error, errno, "Cannot read " + file.string() + " after a part of it was backed up");
        // A file written to while it was read is in the stream as a mix of before and after
        // that never was the file; nothing can take its records back, so it fails the backup
        // as a read that fails part way does.
        if (std::string const changed = ChangeWhileRead(opened, ended); !changed.empty())
            return Fail(m_error, MMErr::kBusy, file.string() + " changed while it was read (" + changed + ")");
        if (left != 0)
            return Fail(m_error, MMErr::kIoError,
                        "Cannot back up " + file.string() + ": it shrank while it was read (" + std::to_string(named) +
                            " bytes when opened, " + std::to_string(named - left) + " read)");
        if (int const r = m_chain.EndFile(); r != 0) return m_writeFailed(r);
        ++m_summary.files;
        return 0;
    }

    // A folder of the volume folder met inside a source (a mount of it there, or a source
    // inside it) is left out with a line: the backup would read the chunks it writes. The
    // folders are compared, not their names: a bind mount shows one folder under two paths.
    bool LeftOutAsVolume(fs::path const& dir) {
        struct stat st {};
        if (m_volumeFolders.empty() || ::stat(dir.c_str(), &st) != 0) return false;
        auto const at = m_volumeFolders.find({st.st_dev, st.st_ino});
        if (at == m_volumeFolders.end()) return false;
        m_summary.notBackedUp.push_back(dir.string() + ": it is " +
                                        (at->second == m_volume ? "the volume folder " + m_volume
                                                                : at->second + " in the volume folder " + m_volume) +
                                        ", which this backup writes to");
        return true;
    }

    void Unreadable(fs::path const& p, std::string const& why) { m_summary.unreadable.push_back(p.string() + ": " + why); }

    int Add(uint32_t type, char const* data, size_t size) {
        if (int const stop = StopSignal(); stop != 0) return FailStopped(m_error, stop, "Backup");
        int const r = m_chain.Add(type, data, size);
        return r == 0 ? 0 : m_writeFailed(r);
    }

    std::function<int(int)> m_writeFailed;
    hostkit::RecordChain& m_chain;
    StreamSummary& m_summary;
    Clock& m_clock;
    Progress const& m_progress;
    HostError& m_error;
    std::vector<char> m_data;
    fs::path m_base;
    std::string m_volume;
    FolderIds m_volumeFolders;
};

// The sources as whole paths, checked; volume is the folder's whole path, empty on tape.
int SourcesOf(BackupOptions const& options, std::string const& volume, std::vector<fs::path>& sources,
              HostError& error);

}  // namespace dmhost
