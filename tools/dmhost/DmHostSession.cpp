#include "tools/dmhost/DmHostSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "DataMover2/DataMoverBase.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "platform/base/PlatformHome.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace fs = std::filesystem;

namespace dmhost {
namespace {

// Host-side failures that are not the library's: bad arguments, files of the host.
constexpr int64_t kHostFailure = 1;
// Bytes of records gathered before one WritePipeLineBuffer call.
constexpr size_t kChainBytes = size_t{1} << 20;
constexpr size_t kMaxRecordData = kMaxTagRecordBytes - kTagHeaderSize;

// The mover as a host holds it: the error text the library left is the host's to show.
class HostMover : public DataMoverBaseTapeCat {
public:
    std::string ErrorText() const { return m_szErrorString; }
};

int Fail(HostError& error, int64_t code, std::string text) {
    error.code = code;
    error.text = std::move(text);
    return -1;
}

// A failed library call: its number (the call's own answer when the mover kept none) and
// the mover's text.
int FailFrom(HostError& error, HostMover const& dm, int answer, char const* what) {
    int64_t code = dm.getErrorCode();
    if (code == 0) code = answer > 0 ? answer : kHostFailure;
    std::string text = dm.ErrorText();
    if (text.empty()) {
        char const* advice = MMS2BaseError::getAdvise(code);
        text = std::string(advice ? advice : "failed") + " (the log in " + ZqPlatformHome() + " says more)";
    }
    return Fail(error, code, std::string(what) + ": " + text);
}

int FailFrom(HostError& error, CYjError const& e, char const* what) {
    return Fail(error, FXErrorUtil::Number(e), std::string(what) + ": " + e.AsString());
}

class Clock {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    // Reports at most twice a second.
    void Tick(Progress const& progress, uint64_t bytes) {
        if (!progress) return;
        double const now = Seconds();
        if (now - m_lastReport < 0.5) return;
        m_lastReport = now;
        progress(bytes, now);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_lastReport = 0;
};

// The central-server settings and media group every run relies on; each step keeps what
// is already there.
int SetUpServer(HostError& error) {
    ZQPlatformInfo info;
    bool ok = info.setString(ZqRegNames::kCargohost, "sArdhiverHostName", "localhost") != 0 &&
              info.setString("", "sProductVersion", "11.0.0") != 0 &&
              info.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0") != 0 &&
              // No reservation monitor runs beside this host.
              info.setNumber(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread", 1) != 0;
    if (!ok) return Fail(error, kHostFailure, "Cannot write the registry of the platform home " + ZqPlatformHome());
    if (CYjError e = centraladmin::SetApplication(kAppId, kAppType, kClient); e.IsError())
        return FailFrom(error, e, "Setting up the application");
    if (CYjError e = ZQMMGroups::AddGroup(kMediaGroup); e.IsError())
        return FailFrom(error, e, "Setting up the media group");
    return 0;
}

// The active disk volume of the media group on this folder with this block size: the one
// there is, else a new one that takes over from the previous active volume.
int UseVolume(std::string const& folder, int blockKB, HostError& error) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    CYjError e = db.Query("SELECT volume_id, mount_path, block_kb FROM mm_volume WHERE group_id = ? AND state = ?",
                          {int64_t{kMediaGroup}, int64_t{ZQMMGroups::kActive}}, rows);
    if (e.IsError()) return FailFrom(error, e, "Looking up the volume");
    // A volume whose folder is gone cannot take more data: a new one replaces it.
    for (auto const& r : rows)
        if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(centraldb::AsInt(r[0])));
            v && centraldb::AsText(r[1]) == folder && centraldb::AsInt(r[2]) == blockKB &&
            fs::is_directory(ZQMMGroups::VolumeFolder(*v)))
            return 0;
    for (auto const& r : rows)
        if (e = ZQMMGroups::SetVolumeState(static_cast<int32_t>(centraldb::AsInt(r[0])), ZQMMGroups::kRetired);
            e.IsError())
            return FailFrom(error, e, "Retiring the previous volume");
    rows.clear();
    if (e = db.Query("SELECT COALESCE(MAX(volume_id), 0) + 1 FROM mm_volume", {}, rows); e.IsError() || rows.empty())
        return FailFrom(error, e, "Numbering the new volume");
    ZQMMGroupVolume v;
    v.volumeId = static_cast<int32_t>(centraldb::AsInt(rows[0][0]));
    v.mediaGroupId = kMediaGroup;
    v.mediaType = ZQMMGroups::kDiskMediaType;
    v.mountPath = folder;
    v.mountPathId = v.volumeId;
    v.blockSizeKB = blockKB;
    v.state = ZQMMGroups::kActive;
    if (e = ZQMMGroups::AddVolume(v); e.IsError()) return FailFrom(error, e, "Adding the volume");
    return 0;
}

int NewArchiveFile(int& afId, HostError& error) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query("SELECT COALESCE(MAX(afid), 0) + 1 FROM afile", {}, rows); e.IsError() || rows.empty())
        return FailFrom(error, e, "Numbering the archive file");
    afId = static_cast<int>(centraldb::AsInt(rows[0][0]));
    CreateAfileArgsDS_t a;
    a.uArdmeshId = kArdmesh;
    a.uArchGroupId = kArchGroup;
    a.uArchFileId = static_cast<uint32_t>(afId);
    a.uCopyId = kCopy;
    a.ullAppId = kAppId;
    a.ullFileType = 1;
    a.sArchFileName = "dmhost" + std::to_string(afId);
    if (CYjError e = ArchiveManagerDS().createAfile(a); e.IsError()) return FailFrom(error, e, "Creating the archive file");
    return 0;
}

long long NewJobId() {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000000000LL * 100 + ::getpid() % 100;
}

DMInitParams InitParams(long long jobId, bool write) {
    DMInitParams p;
    p.bWriteMode = write;
    p.iMediaGroupId = kMediaGroup;
    p.llArdmeshId = kArdmesh;
    p.llAppId = kAppId;
    p.llAppType = kAppType;
    p.iStreamId = 1;
    p.llArchGroupId = kArchGroup;
    p.iCopyId = kCopy;
    p.llJobId = jobId;
    std::snprintf(p.szClientName, sizeof p.szClientName, "%s", kMediaHost);
    std::snprintf(p.szJobToken, sizeof p.szJobToken, "%lld:1:1", jobId);
    return p;
}

// The media host's attribute word for one run; put back as it was afterwards.
class HostAttributes {
public:
    explicit HostAttributes(int64_t bits) {
        ZQMMhostInfo host(nullptr);
        m_saved = host.getHostAttribute(kMediaHost);
        ZQMMStandin::SetHostAttribute(kMediaHost, (m_saved < 0 ? 0 : m_saved) | bits);
    }
    ~HostAttributes() { ZQMMStandin::SetHostAttribute(kMediaHost, m_saved < 0 ? 0 : m_saved); }
    HostAttributes(HostAttributes const&) = delete;
    HostAttributes& operator=(HostAttributes const&) = delete;

private:
    int64_t m_saved = -1;
};

// Pipeline records gathered into one chained buffer, handed to the mover when full.
class RecordChain {
public:
    RecordChain(HostMover& dm, int afId, _JobContext& ctx) : m_dm(dm), m_afId(afId), m_ctx(ctx) {
        m_buffer.reserve(kChainBytes + kMaxTagRecordBytes);
    }

    int Add(uint32_t type, char const* data, size_t size, HostError& error) {
        if (m_buffer.size() + kTagHeaderSize + size > kChainBytes && Flush(error) != 0) return -1;
        size_t const at = m_buffer.size();
        if (m_last != kNone) Header(m_last)->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(at));
        m_buffer.resize(at + kTagHeaderSize + size);
        _PIPE_LINE_TAG_HEADER* h = Header(at);
        std::memset(h, 0, sizeof *h);
        std::memcpy(h->magic, kTagHeaderMagic, sizeof h->magic);
        h->seq_no = zqbe::ToBE(static_cast<uint64_t>(++m_seq));
        h->buf_type = zqbe::ToBE(type);
        h->data_size = zqbe::ToBE(static_cast<uint32_t>(size));
        h->afile_id = zqbe::ToBE(static_cast<uint32_t>(m_afId));
        if (size) std::memcpy(m_buffer.data() + at + kTagHeaderSize, data, size);
        m_last = at;
        m_streamBytes += kTagHeaderSize + size;
        return 0;
    }

    int Flush(HostError& error) {
        if (m_buffer.empty()) return 0;
        bool newChunk = false;
        unsigned long long written = 0;
        int records = 0;
        int const r = m_dm.WritePipeLineBuffer(kCopy, m_afId, m_buffer.data(), static_cast<int>(m_buffer.size()),
                                               newChunk, written, records, &m_ctx);
        m_buffer.clear();
        m_last = kNone;
        return r == 0 ? 0 : FailFrom(error, m_dm, r, "Writing the backup stream");
    }

    uint64_t Records() const { return m_seq; }
    uint64_t StreamBytes() const { return m_streamBytes; }

private:
    static constexpr size_t kNone = ~size_t{0};
    _PIPE_LINE_TAG_HEADER* Header(size_t at) { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(m_buffer.data() + at); }

    HostMover& m_dm;
    int m_afId;
    _JobContext& m_ctx;
    std::vector<char> m_buffer;
    size_t m_last = kNone;
    uint64_t m_seq = 0;
    uint64_t m_streamBytes = 0;
};

// One regular file: its header record, then its bytes in data records.
int BackupFile(RecordChain& chain, fs::path const& file, std::string const& text, StreamSummary& summary,
               Clock& clock, Progress const& progress, HostError& error) {
    int const fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ++summary.skipped;
        return 0;
    }
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    JXFileHeader jx;
    InitializeJXFileHeader(&jx);
    std::snprintf(jx.szText, sizeof jx.szText, "%s", text.c_str());
    ConvertJXFileHeaderByteOrderInPlace(&jx);
    if (chain.Add(kFileHeaderRecord, reinterpret_cast<char const*>(&jx), sizeof jx, error) != 0) return -1;
    std::vector<char> data(kMaxRecordData);
    for (;;) {
        ssize_t const n = ::read(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error, kHostFailure, "Cannot read " + file.string() + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        if (chain.Add(kDataRecord, data.data(), static_cast<size_t>(n), error) != 0) return -1;
        summary.bytes += static_cast<uint64_t>(n);
        clock.Tick(progress, summary.bytes);
    }
    ++summary.files;
    return 0;
}

// Every regular file under one source, named relative to the source's parent.
int BackupSource(RecordChain& chain, std::string const& source, StreamSummary& summary, Clock& clock,
                 Progress const& progress, HostError& error) {
    fs::path root = fs::absolute(source).lexically_normal();
    if (root.has_filename() == false && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
    fs::path const base = root.parent_path();
    std::error_code ec;
    auto one = [&](fs::path const& p, fs::file_status st) -> int {
        if (!fs::is_regular_file(st)) {
            if (!fs::is_directory(st)) ++summary.skipped;
            return 0;
        }
        std::string const text = p.lexically_relative(base).generic_string();
        if (text.empty() || text.size() > kMaxPathText || SafeRelativePath(text) != text) {
            ++summary.skipped;
            return 0;
        }
        return BackupFile(chain, p, text, summary, clock, progress, error);
    };
    fs::file_status const st = fs::symlink_status(root, ec);
    if (ec || !fs::exists(st)) return Fail(error, kHostFailure, "Cannot read " + source + ": no such file or folder");
    if (!fs::is_directory(st)) return one(root, st);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return Fail(error, kHostFailure, "Cannot read " + source + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return Fail(error, kHostFailure, "Cannot read " + source + ": " + ec.message());
        if (int const r = one(it->path(), it->symlink_status(ec)); r != 0) return r;
    }
    return 0;
}

// The end of an archive file as a host does it: register, commit when told to, poll
// until the chunk holding it is committed, else close.
int FinishArchiveFile(HostMover& dm, int afId, _JobContext& ctx, HostError& error) {
    bool closeNow = false;
    if (int const r = dm.RegisterForClose(afId, closeNow, &ctx); r != 0)
        return FailFrom(error, dm, r, "Closing the archive file");
    if (closeNow)
        if (int const r = dm.CommitData(afId, &ctx); r != 0) return FailFrom(error, dm, r, "Committing the data");
    bool closed = false;
    if (int const r = dm.PollForClose(afId, closed, &ctx); r != 0) return FailFrom(error, dm, r, "Closing the archive file");
    if (!closed)
        if (int const r = dm.Close(afId, &ctx); r != 0) return FailFrom(error, dm, r, "Closing the archive file");
    return 0;
}

// Sizes the archive manager holds for the archive file on the host's copy.
bool ArchiveFileSizes(int afId, ArchiveFileListing& out) {
    std::vector<ArchiveFileListing> all;
    if (ArchiveManagerDS().listAfiles(all).IsError()) return false;
    for (auto const& l : all)
        if (l.afId == afId && l.copyId == kCopy) {
            out = l;
            return true;
        }
    return false;
}

// Reads the archive file record by record; each record goes to the visitor.
template <class Visitor>
int ReadArchiveFile(int afId, StreamSummary& summary, HostError& error, Visitor&& visit, ArchiveFileListing& known) {
    if (!ArchiveFileSizes(afId, known))
        return Fail(error, DmErr::kArchFileNotFound, "Archive file " + std::to_string(afId) + " does not exist");
    HostAttributes crc(ZQMMhostInfo::kAttrCrcOnMedia);
    HostMover dm;
    _JobContext ctx;
    ctx.jobId = NewJobId();
    if (int const r = dm.Init(InitParams(ctx.jobId, false), &ctx); r != 0) return FailFrom(error, dm, r, "Starting the restore");
    DMOpenArchiveParams open;
    open.archFileId = afId;
    open.archGroupId = kArchGroup;
    open.copyId = kCopy;
    open.ardmeshId = kArdmesh;
    if (int const r = dm.Open(open); r != 0) return FailFrom(error, dm, r, "Opening the archive file");
    summary.afId = afId;
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (;;) {
        DMReadParams rp;
        rp.readTagHeader = true;
        if (int const r = dm.Read(buffer.data(), rp, true); r != 0) return FailFrom(error, dm, r, "Reading the archive file");
        if (rp.physicalBytesRead == 0) break;
        if (rp.physicalBytesRead < kTagHeaderSize)
            return Fail(error, DmErr::kTagHeaderConvert, "Reading the archive file: a record shorter than its header");
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
        size_t const length = TagDataLengthNBO(h);
        if (length + kTagHeaderSize > static_cast<size_t>(rp.physicalBytesRead))
            return Fail(error, DmErr::kTagHeaderConvert, "Reading the archive file: a record cut short");
        ++summary.records;
        summary.streamBytes += static_cast<uint64_t>(rp.physicalBytesRead);
        if (int const r = visit(zqbe::FromBE(h->buf_type), buffer.data() + kTagHeaderSize, length); r != 0) return r;
    }
    dm.Destroy(&ctx);
    return 0;
}

// Writes restored files; each file is opened afresh, never through a link.
class FileWriter {
public:
    explicit FileWriter(fs::path root) : m_root(std::move(root)) {}
    ~FileWriter() { Close(); }
    FileWriter(FileWriter const&) = delete;
    FileWriter& operator=(FileWriter const&) = delete;

    int Start(std::string const& text, HostError& error) {
        Close();
        std::string const rel = SafeRelativePath(text);
        if (rel.empty()) return Fail(error, kHostFailure, "Refusing to restore the unsafe path \"" + text + "\"");
        fs::path const target = m_root / rel;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Fail(error, kHostFailure, "Cannot create " + target.parent_path().string() + ": " + ec.message());
        m_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0) return Fail(error, kHostFailure, "Cannot create " + target.string() + ": " + std::strerror(errno));
        m_path = target.string();
        return 0;
    }

    int Append(char const* data, size_t size, HostError& error) {
        if (m_fd < 0) return Fail(error, DmErr::kTagHeaderConvert, "A data record comes before any file header");
        for (size_t done = 0; done < size;) {
            ssize_t const n = ::write(m_fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Fail(error, kHostFailure, "Cannot write " + m_path + ": " + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    int Finish(HostError& error) {
        if (m_fd >= 0 && ::close(m_fd) != 0) {
            m_fd = -1;
            return Fail(error, kHostFailure, "Cannot write " + m_path + ": " + std::strerror(errno));
        }
        m_fd = -1;
        return 0;
    }

private:
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    fs::path m_root;
    int m_fd = -1;
    std::string m_path;
};

// The path text of a file-header record; empty when the record holds none.
std::string HeaderText(char const* data, size_t size) {
    if (size < sizeof(JXFileHeader)) return {};
    JXFileHeader jx;
    std::memcpy(&jx, data, sizeof jx);
    ConvertJXFileHeaderByteOrderInPlace(&jx);
    jx.szText[sizeof jx.szText - 1] = '\0';
    return jx.szText;
}

// Platform paths resolve against the platform home: the stand-ins keep their state there.
class InPlatformHome {
public:
    InPlatformHome() : m_old(fs::current_path(m_ec)) {
        std::string const home = ZqPlatformHome();
        fs::create_directories(home, m_ec);
        fs::current_path(home, m_ec);
    }
    ~InPlatformHome() {
        if (!m_old.empty()) fs::current_path(m_old, m_ec);
    }
    InPlatformHome(InPlatformHome const&) = delete;
    InPlatformHome& operator=(InPlatformHome const&) = delete;

private:
    std::error_code m_ec;
    fs::path m_old;
};

}  // namespace

std::string SafeRelativePath(std::string const& text) {
    if (text.empty() || text.size() > kMaxPathText || text.front() == '/') return {};
    std::string out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t const slash = std::min(text.find('/', at), text.size());
        std::string const part = text.substr(at, slash - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return {};
        if (!out.empty()) out += '/';
        out += part;
        at = slash + 1;
    }
    return out;
}

int Backup(BackupOptions const& options, StreamSummary& summary, HostError& error, Progress const& progress) {
    summary = {};
    if (options.volume.empty()) return Fail(error, kHostFailure, "No volume folder given");
    if (options.sources.empty()) return Fail(error, kHostFailure, "Nothing to back up");
    if (options.blockKB < 1 || options.blockKB > 4096)
        return Fail(error, kHostFailure, "The block size must be 1 to 4096 KB");
    if (options.chunkMB < 0) return Fail(error, kHostFailure, "The chunk size must not be negative");
    std::vector<std::string> sources;
    for (auto const& s : options.sources) sources.push_back(fs::absolute(s).lexically_normal().string());
    std::string const volume = fs::absolute(options.volume).lexically_normal().string();
    InPlatformHome home;
    if (SetUpServer(error) != 0 || UseVolume(volume, options.blockKB, error) != 0) return -1;
    if (CYjError e = ZQMMGroups::SetChunkSizeMB(kMediaGroup, options.chunkMB); e.IsError())
        return FailFrom(error, e, "Setting the chunk size");
    int afId = 0;
    if (NewArchiveFile(afId, error) != 0) return -1;
    summary.afId = afId;

    HostAttributes crc(options.crc ? ZQMMhostInfo::kAttrCrcOnMedia : 0);
    Clock clock;
    HostMover dm;
    _JobContext ctx;
    ctx.jobId = NewJobId();
    DMInitParams const params = InitParams(ctx.jobId, true);
    if (int const r = dm.Init(params, &ctx); r != 0) return FailFrom(error, dm, r, "Starting the backup");
    DMArchiveFileInit afInit;
    afInit.iArchFileId = afId;
    afInit.iArchFileSeqNo = 1;
    afInit.iFirstChunkSeqNo = 1;
    std::snprintf(afInit.szClientName, sizeof afInit.szClientName, "%s", kClient);
    if (int const r = dm.Create(params, afInit, &ctx); r != 0) return FailFrom(error, dm, r, "Creating the archive file");
    RecordChain chain(dm, afId, ctx);
    for (auto const& s : sources)
        if (BackupSource(chain, s, summary, clock, progress, error) != 0) return -1;
    if (chain.Flush(error) != 0 || FinishArchiveFile(dm, afId, ctx, error) != 0) return -1;
    dm.Destroy(&ctx);
    summary.records = chain.Records();
    summary.streamBytes = chain.StreamBytes();
    summary.seconds = clock.Seconds();
    return 0;
}

int Restore(int afId, std::string const& to, StreamSummary& summary, HostError& error, Progress const& progress) {
    summary = {};
    fs::path const root = fs::absolute(to).lexically_normal();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Fail(error, kHostFailure, "Cannot create " + root.string() + ": " + ec.message());
    InPlatformHome home;
    Clock clock;
    FileWriter out(root);
    ArchiveFileListing known;
    int r = ReadArchiveFile(afId, summary, error, [&](uint32_t type, char const* data, size_t size) {
        if (type == kFileHeaderRecord) {
            ++summary.files;
            return out.Start(HeaderText(data, size), error);
        }
        if (type != kDataRecord) return 0;
        summary.bytes += size;
        clock.Tick(progress, summary.bytes);
        return out.Append(data, size, error);
    }, known);
    if (r == 0) r = out.Finish(error);
    summary.seconds = clock.Seconds();
    return r;
}

int Verify(int afId, StreamSummary& summary, HostError& error) {
    summary = {};
    InPlatformHome home;
    Clock clock;
    ArchiveFileListing known;
    int const r = ReadArchiveFile(afId, summary, error, [&](uint32_t type, char const*, size_t size) {
        if (type == kFileHeaderRecord) ++summary.files;
        if (type == kDataRecord) summary.bytes += size;
        return 0;
    }, known);
    summary.seconds = clock.Seconds();
    if (r != 0) return r;
    if (static_cast<uint64_t>(known.physSize) != summary.streamBytes)
        return Fail(error, kHostFailure,
                    "Archive file " + std::to_string(afId) + " read back " + std::to_string(summary.streamBytes) +
                        " bytes; the archive manager holds " + std::to_string(known.physSize));
    return 0;
}

int List(std::vector<ArchiveFileListing>& out, HostError& error) {
    InPlatformHome home;
    if (CYjError e = ArchiveManagerDS().listAfiles(out); e.IsError()) return FailFrom(error, e, "Listing archive files");
    return 0;
}

}  // namespace dmhost
