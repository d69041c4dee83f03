/*
 * Keeps the registry as parsed lines that remember their raw text, so a rewrite reproduces the
 * lines it did not change. Lookups run through Read(), which takes g_mutex, lets Refresh() parse
 * the file again if its stat data changed, and searches the shared g_cache. Changes run through
 * Modify(), which takes g_mutex and then the lock file, edits a copy of the parsed lines and
 * replaces the file by rename. The cache is dropped after a write, so the next call loads the new
 * file.
 */
#include "platform/config/ZqRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/MDLock.h"
#include "platform/base/ZqNameValue.h"
#include "platform/base/PlatformHome.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters, which would refuse UTF-8 text.
bool HasControl(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
    }
    return false;
}

// Whether a line as read holds anything but blanks (a CR left by a foreign editor counts).
bool HasText(std::string_view raw) { return raw.find_first_not_of(" \t") != std::string_view::npos; }

// An empty text passes, which is what admits the section ""; ValidName() refuses it for values.
// Surrounding blanks are refused because Parse() trims names, so " a" could be written but not
// found again.
bool ValidKeyText(std::string_view s) {
    if (s.size() > ZqRegistry::kMaxNameBytes || HasControl(s)) return false;
    if (s.find_first_of("[]=") != std::string_view::npos) return false;
    return s == ZqTrim(s);
}

// A value that starts with a quote or has surrounding blanks is written in quotes, so
// that reading it back gives the same text.
std::string FormatValueLine(std::string_view name, std::string_view value) {
    // A value "x" that includes its quotes is stored as ""x"", and Parse() takes off just the
    // outer pair. A quote at the end alone needs no wrapping, since Parse() strips quotes only
    // when both ends have one.
    bool quote =
        !value.empty() && (value.front() == '"' || ZqIsBlank(value.front()) || ZqIsBlank(value.back()));
    if (!quote) return ZqFormatNameValue(name, value);
    return ZqFormatNameValue(name, '"' + std::string(value) + '"');
}

// Serialize() writes raw and nothing else; the other fields serve lookups. A change to a value
// must therefore set raw as well, or it does not reach the file.
struct Line {
    enum Kind { Other, Section, Value, Bad };
    std::string raw;
    Kind kind = Other;
    // Section the line belongs to; none after a malformed section header.
    std::optional<std::string> owner;
    std::string name;
    std::string value;
};

struct Parsed {
    std::vector<Line> lines;
    size_t badCount = 0;
    size_t firstBad = 0;  // 1-based line number
};

Parsed Parse(std::string_view text) {
    Parsed out;
    // An engaged empty string is the section "", while an empty optional means no section at all.
    std::optional<std::string> current = std::string();
    size_t lineNo = 0;
    while (!text.empty()) {
        // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines.
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;

        Line line;
        line.raw = std::string(raw);
        std::string_view l = raw;
        // The CR is dropped for reading but stays in raw, so untouched lines of a CRLF file keep
        // their endings.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // Control characters make the line bad before it is read, so CR and LF never reach
        // the trims below.
        std::string_view t = ZqTrim(l);
        // Tested before the comment check, so a comment line that is too long or holds control
        // characters counts as malformed too.
        bool bad = l.size() > ZqRegistry::kMaxLineBytes || HasControl(l);
        if (!bad && !t.empty() && t.front() != '#' && t.front() != ';') {
            if (t.front() == '[') {
                // "[ a ]" names the section "a", and "[]" goes back to the section "". A header
                // without its closing bracket keeps its whole text here and fails the next test.
                std::string_view inner =
                    t.size() >= 2 && t.back() == ']' ? ZqTrim(t.substr(1, t.size() - 2)) : t;
                if (t.back() == ']' && ValidKeyText(inner)) {
                    line.kind = Line::Section;
                    current = std::string(inner);
                } else {
                    // Values under a damaged header cannot be placed; ignore them.
                    bad = true;
                    current.reset();
                }
            } else if (auto nv = ZqSplitNameValue(t); nv && ZqRegistry::ValidName(nv->name)) {
                std::string_view v = ZqTrim(nv->value);
                // The size test keeps a value of one single quote from being taken as both the
                // opening and the closing one.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                    v = v.substr(1, v.size() - 2);
                line.kind = Line::Value;
                line.name = std::string(nv->name);
                line.value = std::string(v);
            } else {
                bad = true;
            }
        }
        if (bad) {
            line.kind = Line::Bad;
            if (out.badCount++ == 0) out.firstBad = lineNo;
        }
        // Set after the header was handled, so a header line belongs to the section it opens, and
        // a damaged header to none.
        line.owner = current;
        out.lines.push_back(std::move(line));
    }
    return out;
}

// A line without an owner matches no section, not even "".
bool InSection(Line const& line, std::string_view section) {
    return line.owner && ZqIEquals(*line.owner, section);
}

// The result points into p and is valid while p is unchanged; for the cached lines that means
// while g_mutex is held.
Line const* Find(Parsed const& p, std::string_view section, std::string_view name) {
    for (Line const& line : p.lines)
        if (line.kind == Line::Value && InSection(line, section) && ZqIEquals(line.name, name))
            return &line;
    return nullptr;
}

bool SectionExists(Parsed const& p, std::string_view section) {
    if (section.empty()) return true;
    for (Line const& line : p.lines)
        if (line.kind == Line::Section && InSection(line, section)) return true;
    return false;
}

// Where a new value of the section goes: after the last non-blank line of the section's
// first block; npos when the section has no header yet.
size_t InsertPoint(Parsed const& p, std::string_view section) {
    // For the lines "[a]", "x = 1", "", "[b]" and section "a", the scan starts at 1, moves the
    // result to 2 after "x = 1", passes the blank line and stops at "[b]". The new value goes in
    // at 2, ahead of the blank line. For section "" the scan starts at the top of the file.
    size_t i = 0;
    if (!section.empty()) {
        while (i < p.lines.size() &&
               !(p.lines[i].kind == Line::Section && InSection(p.lines[i], section)))
            ++i;
        if (i == p.lines.size()) return std::string::npos;
        ++i;
    }
    size_t after = i;
    for (; i < p.lines.size(); ++i) {
        Line const& line = p.lines[i];
        // Comments and malformed lines inside the block belong to it and are passed over. Any
        // header ends it, even a repeated one of the same section, and so does a damaged one, as
        // it has no owner.
        bool ownsLine = line.kind != Line::Section && InSection(line, section);
        if (!ownsLine) break;
        if (HasText(line.raw)) after = i + 1;
    }
    return after;
}

// Guarded by g_mutex. With loaded set and fd at -1 the file was missing or could not be opened or
// read, and the next Refresh() tries again.
struct Cache {
    std::string path;
    bool loaded = false;
    int fd = -1;  // held so that the inode of the cached version cannot be reused
    struct stat st {};
    Parsed parsed;
    int loadErr = 0;
    std::string loadErrText;
};

std::mutex g_mutex;
Cache g_cache;

void DropCache() {
    if (g_cache.fd >= 0) ::close(g_cache.fd);
    g_cache.fd = -1;
    g_cache.loaded = false;
    g_cache.parsed = Parsed();
    g_cache.loadErr = 0;
    g_cache.loadErrText.clear();
}

// A replacement by rename shows as another inode even if size and time are equal; size and
// modification time show edits made in place.
bool SameVersion(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string BadLinesText(std::string const& path, Parsed const& p) {
    return "registry file " + path + ": " + std::to_string(p.badCount) +
           " malformed line(s) ignored, first at line " + std::to_string(p.firstBad);
}

// Brings the cache up to the file's current version. Caller holds g_mutex.
void Refresh(std::string const& path) {
    if (g_cache.path != path) {
        DropCache();
        g_cache.path = path;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        DropCache();
        g_cache.loaded = true;
        // A missing file is an empty registry, so the first Set() can create it. Other errors have
        // to be kept, because Modify() would otherwise write a new file over values it never saw.
        if (err != ENOENT) {
            g_cache.loadErr = err;
            g_cache.loadErrText = "cannot read registry file " + path + ": " + std::strerror(err);
        }
        return;
    }
    if (g_cache.loaded && g_cache.fd >= 0 && SameVersion(st, g_cache.st)) return;

    DropCache();
    g_cache.loaded = true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // fstat() overwrites the earlier result, so that st describes the file actually opened even if
    // another process renamed a new one into place since stat().
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        if (err == ENOENT) return;
        g_cache.loadErr = err;
        g_cache.loadErrText = "cannot read registry file " + path + ": " + std::strerror(err);
        return;
    }
    // A version that cannot be read is remembered too, so it is reported only once.
    g_cache.fd = fd;
    g_cache.st = st;
    // With fd and st already stored, the next Refresh() finds the same version and returns early
    // with loadErr still set, without printing again.
    auto fail = [&](int err, std::string why) {
        g_cache.loadErr = err;
        g_cache.loadErrText = std::move(why);
        std::fprintf(stderr, "zqplatform: %s\n", g_cache.loadErrText.c_str());
    };
    if (!S_ISREG(st.st_mode))
        return fail(EINVAL, "registry file " + path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > ZqRegistry::kMaxFileBytes)
        return fail(EFBIG, "registry file " + path + " is too large (" +
                               std::to_string(st.st_size) + " bytes)");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // May pass: try again on the next call.
            int err = errno;
            ::close(fd);
            g_cache.fd = -1;
            return fail(err, "cannot read registry file " + path + ": " + std::strerror(err));
        }
        // The file became shorter after fstat(); what was read so far is parsed.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    g_cache.parsed = Parse(text);
    if (g_cache.parsed.badCount > 0)
        std::fprintf(stderr, "zqplatform: %s\n", BadLinesText(path, g_cache.parsed).c_str());
}

// Holds the writers' lock between processes for one change.
class WriterLock {
public:
    // The lock sits on a file of its own because the registry file is replaced at each change: a
    // lock on the old inode would not hold back a writer that opens the new one. The constructor
    // has no result, so callers must ask Error() before relying on the lock.
    explicit WriterLock(std::string const& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_err = errno;
            return;
        }
        if ((m_err = WaitForWholeFileLock(m_fd)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~WriterLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing the description drops the lock
    }
    WriterLock(WriterLock const&) = delete;
    WriterLock& operator=(WriterLock const&) = delete;
    int Error() const { return m_err; }

private:
    int m_fd = -1;
    int m_err = 0;
};

// The rename is durable only once the folder is: a power loss before would bring back the
// previous file.
bool SyncFolder(std::string const& folder, ZqRegStatus& status) {
    if (zqcontrol::fs::SkippingFsync()) return true;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        status.Set(err, "cannot flush folder " + folder + ": " + std::strerror(err));
        return false;
    }
    ::close(fd);
    zqcontrol::fs::NoteFolderSynced(folder);
    return true;
}

bool WriteAtomically(std::string const& folder, std::string const& path, std::string const& text,
                     ZqRegStatus& status) {
    // One fixed name is enough because the caller holds the writers' lock. It lies beside the
    // target, as rename() cannot cross file systems.
    std::string tmp = path + ".tmp";
    // A temporary left by a writer that died goes first; the new one is a file of its own.
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto fail = [&](char const* what) {
        // errno is saved first, since close() and unlink() may change it.
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        status.Set(err, std::string(what) + " " + tmp + ": " + std::strerror(err));
        return false;
    };
    if (fd < 0) return fail("cannot create");
    zqcontrol::fs::NoteCreated(fd, tmp);
    // The mode given to open() is reduced by the umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail("cannot set mode of");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    // The content must be on disk before the rename, or a power loss could leave the registry's
    // name on an incomplete file.
    if (!zqcontrol::fs::SkippingFsync()) {
        if (::fsync(fd) != 0) return fail("cannot flush");
        zqcontrol::fs::NoteFlushed(fd, tmp);
    }
    if (::close(fd) != 0) {
        // Cleared so that fail() does not close the number a second time; another thread may have
        // been given it by then.
        fd = -1;
        return fail("cannot close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot replace registry file with");
    // A failure here comes after the rename: the caller gets false although the new content is
    // already in place and readers will see it.
    return SyncFolder(folder, status);
}

// Each line gets a newline, so a file that lacked the last one gains it when rewritten. Modify()
// compares two serialized texts, so that difference alone causes no write.
std::string Serialize(Parsed const& p) {
    std::string text;
    for (Line const& line : p.lines) {
        text += line.raw;
        text += '\n';
    }
    return text;
}

std::string Home() { return ZqPlatformHome(); }

bool CheckNames(std::string_view section, std::string_view name, ZqRegStatus& status) {
    if (!ZqRegistry::ValidSection(section)) {
        status.Set(EINVAL, "invalid registry section name");
        return false;
    }
    if (!ZqRegistry::ValidName(name)) {
        status.Set(EINVAL, "invalid registry value name");
        return false;
    }
    return true;
}

bool Injected(char const* op, ZqRegStatus& status) {
    if (auto f = zqcontrol::Faults::Check(op)) {
        // A fault without a code becomes EIO, because a status of 0 would read as success.
        status.Set(f->code ? static_cast<int>(f->code) : EIO,
                   std::string("injected failure of ") + op);
        return true;
    }
    return false;
}

// Refreshes the cache and reports a file that could not be read. Caller holds g_mutex.
bool Load(std::string const& path, ZqRegStatus& status) {
    Refresh(path);
    if (g_cache.loadErr == 0) return true;
    status.Set(g_cache.loadErr, g_cache.loadErrText);
    return false;
}

// Runs a reader on the current version of the file, under g_mutex.
template <class Use>
bool Read(std::string const& path, ZqRegStatus& status, Use use) {
    // g_mutex is not recursive, so the reader passed in must not call back into the registry. It
    // also has to copy out what it needs, as the parsed lines may be replaced once the mutex is
    // released.
    std::lock_guard<std::mutex> guard(g_mutex);
    return Load(path, status) && use(g_cache.parsed);
}

// Applies one change under both locks; `change` edits the parsed file and answers
// whether anything is to be written.
template <class Change>
bool Modify(ZqRegStatus& status, Change change) {
    if (Injected(zqcontrol::registry::kOpWrite, status)) return false;
    std::string home = Home();
    std::string path = home + "/" + ZqRegistry::kFileName;
    std::lock_guard<std::mutex> guard(g_mutex);
    // Taken before Load(), so that the version edited is the latest one. Loading first would let
    // another process write in between, and its change would be lost.
    WriterLock lock(home + "/" + ZqRegistry::kLockName);
    if (lock.Error() != 0) {
        status.Set(lock.Error(),
                   std::string("cannot lock registry: ") + std::strerror(lock.Error()));
        return false;
    }
    // Never replace a file that could not be read: its values would be lost.
    if (!Load(path, status)) return false;
    // The edit is made on a copy, so the cache still matches the file when the change is refused
    // or the write fails.
    Parsed edited = g_cache.parsed;
    if (!change(edited)) return false;
    std::string text = Serialize(edited);
    // A host sets its values again at every start: a file that holds them already stays as
    // it is, and costs no syncs.
    if (text == Serialize(g_cache.parsed)) return true;
    if (!WriteAtomically(home, path, text, status)) return false;
    // The edited copy is not kept as the cache, since fd and st would still describe the replaced
    // file.
    DropCache();
    return true;
}

}  // namespace

bool ZqRegistry::ValidSection(std::string_view section) { return ValidKeyText(section); }

bool ZqRegistry::ValidName(std::string_view name) {
    // Parse() takes a line starting with '#' or ';' as a comment, so a value with such a name
    // could not be read back.
    return !name.empty() && name.front() != '#' && name.front() != ';' && ValidKeyText(name);
}

bool ZqRegistry::ValidValue(std::string_view value) {
    // The limit is 65536 - 1024 - 8 = 64504 bytes. This leaves room for the longest name, the
    // separator and added quotes; a line beyond kMaxLineBytes would be malformed when read back.
    return value.size() <= kMaxLineBytes - kMaxNameBytes - 8 && !HasControl(value);
}

// Readers leave the home as it is: a missing home reads as an empty registry.
std::string ZqRegistry::FilePath() { return ZqPlatformHomePath() + "/" + kFileName; }

bool ZqRegistry::Get(std::string_view section, std::string_view name, std::string& value,
                     ZqRegStatus& status) {
    status.Clear();
    if (!CheckNames(section, name, status)) return false;
    if (Injected(zqcontrol::registry::kOpRead, status)) return false;
    std::string path = FilePath();
    return Read(path, status, [&](Parsed const& p) {
        if (Line const* line = Find(p, section, name)) {
            value = line->value;
            return true;
        }
        // The bad lines may be anywhere in the file, as one of them could be the value asked for.
        // A value that is found succeeds in spite of them, and one that is not leaves the caller's
        // string untouched.
        if (p.badCount > 0)
            status.Set(EBADMSG, BadLinesText(path, p));
        else
            status.Set(ENOENT, "registry value [" + std::string(section) + "] " +
                                   std::string(name) + " not found");
        return false;
    });
}

bool ZqRegistry::HasSection(std::string_view section, ZqRegStatus& status) {
    status.Clear();
    if (!ValidSection(section)) {
        status.Set(EINVAL, "invalid registry section name");
        return false;
    }
    std::string path = FilePath();
    return Read(path, status, [&](Parsed const& p) {
        if (SectionExists(p, section)) return true;
        status.Set(ENOENT, "registry section [" + std::string(section) + "] not found");
        return false;
    });
}

bool ZqRegistry::Sections(std::vector<std::string>& names, ZqRegStatus& status) {
    status.Clear();
    names.clear();
    if (Injected(zqcontrol::registry::kOpRead, status)) return false;
    std::string path = FilePath();
    return Read(path, status, [&](Parsed const& p) {
        // Parse() gives each section line an owner, so it can be dereferenced here. Values at the
        // top of the file add no name, as "" is listed only for a written "[]".
        for (Line const& line : p.lines)
            if (line.kind == Line::Section) names.push_back(*line.owner);
        return true;
    });
}

bool ZqRegistry::Set(std::string_view section, std::string_view name, std::string_view value,
                     ZqRegStatus& status) {
    status.Clear();
    if (!CheckNames(section, name, status)) return false;
    if (!ValidValue(value)) {
        status.Set(EINVAL, "registry value " + std::string(name) +
                               " refused: control characters or too long");
        return false;
    }
    return Modify(status, [&](Parsed& p) {
        Line line;
        line.kind = Line::Value;
        line.owner = std::string(section);
        line.name = std::string(name);
        line.value = std::string(value);
        line.raw = FormatValueLine(name, value);
        // Changes the first match, the same line Find() returns; later duplicates stay in the
        // file, hidden behind it.
        for (Line& old : p.lines) {
            if (old.kind == Line::Value && InSection(old, section) && ZqIEquals(old.name, name)) {
                old.raw = FormatValueLine(old.name, value);  // keeps the name as written
                old.value = line.value;
                return true;
            }
        }
        size_t at = InsertPoint(p, section);
        if (at != std::string::npos) {
            p.lines.insert(p.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
            return true;
        }
        // Puts a blank line before the new header unless the file is empty or already ends in one.
        // The section "" does not get this far, since InsertPoint() has a place for it even in an
        // empty file.
        if (!p.lines.empty() && HasText(p.lines.back().raw)) p.lines.push_back(Line());
        Line header;
        header.kind = Line::Section;
        header.owner = std::string(section);
        header.raw = "[" + std::string(section) + "]";
        p.lines.push_back(std::move(header));
        p.lines.push_back(std::move(line));
        return true;
    });
}

bool ZqRegistry::Delete(std::string_view section, std::string_view name, ZqRegStatus& status) {
    status.Clear();
    if (!CheckNames(section, name, status)) return false;
    return Modify(status, [&](Parsed& p) {
        size_t before = p.lines.size();
        // All matches have to go: if just the first were removed, a duplicate hidden behind it
        // would become the value.
        std::erase_if(p.lines, [&](Line const& l) {
            return l.kind == Line::Value && InSection(l, section) && ZqIEquals(l.name, name);
        });
        // Answering false makes Modify() return without writing, and the status set below reaches
        // the caller.
        if (p.lines.size() != before) return true;
        status.Set(ENOENT, "registry value [" + std::string(section) + "] " + std::string(name) +
                               " not found");
        return false;
    });
}
