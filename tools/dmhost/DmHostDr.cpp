#include "tools/dmhost/DmHostDr.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "DataMover2/DataMoverParams.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqWipe.h"
#include "platform/crypto/Zqc.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobQuery.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"

namespace fs = std::filesystem;

namespace dmhost {
namespace {

constexpr char kCatalogStem[] = "DrCatalog";
constexpr char kLogFile[] = "DrRestore.log";
// The tape catalogue job's log, in the platform's log-files folder.
// The volume prompt of the utility, around the volume it names.
constexpr char kPromptHead[] = "Insert volume with BarCode ";
constexpr char kPromptTail[] = " and then press ENTER to continue.";
constexpr int64_t kBadArgument = MMErr::kBadParameter;

// The lab drive of that name, which must be there: the tool adds no drive. The tool holds it
// while it reads, as a job does: a drive another job holds is refused, naming the holder, and
// no backup positions the cartridge under the tool.
int LabDrive(std::string const& drive, std::string& device, ZqTapeDriveHold& hold, HostError& error) {
    std::vector<std::string> const drives = ZqTapeLab::DriveNames();
    if (std::find(drives.begin(), drives.end(), drive) == drives.end())
        return Fail(error, kBadArgument, "The tape lab has no drive " + drive);
    device = ZqTapeLab::DriveFolder(drive);
    ZqTapeDriveHolder me, other;
    me.drive = drive;
    try {
        me.barcode = ZqTapeLab::CartridgeIn(drive);
        if (!hold.Take(me, other)) return Fail(error, MMErr::kReservationConflict, other.Line());
    } catch (ZqException const& e) {
        return Fail(error, MMErr::kNoDevice, "Cannot hold drive " + drive + ": " + e.getMessage());
    }
    return 0;
}

// The catalogue of the folder, opened when all its files are there, else created. The
// engine holds one catalogue per process: the session ends with this object.
class Catalog {
public:
    ~Catalog() {
        if (m_open) m_db.Done();
    }
    int Open(std::string const& folder, bool create, HostError& error) {
        std::error_code ec;
        if (create) fs::create_directories(folder, ec);
        if (ec) return FailErrno(error, ec.value(), "Cannot create " + folder);
        std::string const base = DrCatalogPath(folder);
        bool const whole = Whole(folder);
        if (!whole && !create) return Fail(error, DmErr::kArchFileNotFound, "No catalogue in " + folder);
        if (!m_db.Init()) return Fail(error, MMErr::kUnknownPlatformError, "Cannot start the catalogue engine");
        m_open = true;
        if (!(whole ? m_db.OpenDb(base) : m_db.CreateDb(base)))
            return Fail(error, MMErr::kUnknownPlatformError,
                        std::string(whole ? "Cannot open" : "Cannot create") + " the catalogue " + base);
        return 0;
    }
    CDRDatabase* Db() { return &m_db; }
    // Whether every file of the folder's catalogue is there.
    static bool Whole(std::string const& folder) {
        std::string const base = DrCatalogPath(folder);
        std::error_code ec;
        bool whole = true;
        for (char const* ext : kDrDbFileExtensions)
            whole = whole && fs::exists(base + ext, ec);
        return whole;
    }

private:
    CDRDatabase m_db;
    bool m_open = false;
};

// An archive file whose last chunk read stands last on its medium: the words for its having
// stopped there, which the medium cannot tell from its going on to the next one.
std::string StopsUnfinishedLast(std::string const& medium, bool tape) {
    return "it stops unfinished on " + medium +
           (tape ? " (the cartridge cut behind it, or its backup stopped or killed)" : " (its backup was stopped or killed)");
}

// Each archive file held whole whose links may lead to a chunk gone from its deduplicated
// volume (one written before its own last chunk there) gets a line naming that chunk.
void NameGoneLinkTargets(CDRDatabase& db, std::vector<DrArchiveFile>& held);

int ListCatalog(CDRDatabase& db, std::vector<DrArchiveFile>& out, HostError& error,
                CDRRestoreUtil::CatalogPassEnd const* read = nullptr) {
    out.clear();
    auto rec = std::make_unique<AFileMetaDataRec>();
    bool found = false;
    int rc = db.GetFirstAFileMetaDataRecord(rec.get(), found);
    while (rc == kDrDbOk && found) {
        DrArchiveFile a;
        a.afId = rec->aFileId;
        a.name.assign(rec->aFileName, strnlen(rec->aFileName, sizeof rec->aFileName));
        a.client.assign(rec->clientName, strnlen(rec->clientName, sizeof rec->clientName));
        a.closed = rec->isAFileClosed != 0;
        a.encryptionType = rec->encryptionType;
        std::list<AFileChunkMapRec> maps;
        db.GetChunksToRestore(rec->aFileId, &maps);
        for (AFileChunkMapRec const& c : maps) a.chunks.push_back(c.seqNo);
        std::sort(a.chunks.begin(), a.chunks.end());
        out.push_back(std::move(a));
        rc = db.GetNextAFileMetaDataRecord(rec.get(), found);
    }
    if (rc != kDrDbOk && rc != kDrDbNotFound)
        return Fail(error, MMErr::kUnknownPlatformError, "Cannot read the catalogue: code " + std::to_string(rc));
    // The restore's own test: the same words name what it would miss. It reads other archive
    // files of the catalogue, so it runs once the walk above is done.
    for (DrArchiveFile& a : out) {
        CataloguedChunks whole;
        HostError lacks;
        a.catalogued = CataloguedWhole(db, a.afId, whole, lacks, read) == 0;
        if (!a.catalogued) a.missing = lacks.text;
        a.lost = whole.gone;
    }
    NameGoneLinkTargets(db, out);
    return 0;
}

// The id of the archive file of that name in the catalogue.
int ArchiveFileNamed(CDRDatabase& db, std::string const& name, uint32_t& afId, HostError& error) {
    auto rec = std::make_unique<AFileMetaDataRec>();
    std::string text = name;
    if (name.size() >= sizeof rec->aFileName || db.GetAFileMetaDataInfo(text.data(), rec.get()) != kDrDbOk)
        return Fail(error, DmErr::kArchFileNotFound, "No archive file named " + name + " in the catalogue");
    afId = rec->aFileId;
    return 0;
}

// Where a catalogued chunk lies: the cartridge's barcode, or the disk volume's folder.
struct ChunkPlace {
    std::string medium;
    bool tape = true;
    uint32_t fileMark = 0;
    uint64_t chunkId = 0;
};

int PlaceOf(CDRDatabase& db, AFileChunkMapRec const& c, ChunkPlace& out, HostError& error) {
    auto chunk = std::make_unique<ChunkInfoRec>();
    if (int const rc = db.GetChunkData(chunk.get(), c.chunkIdLow, c.chunkIdHigh, c.aFileId, c.seqNo); rc != kDrDbOk)
        return Fail(error, DmErr::kNoChunkDetails,
                    "The catalogue holds no record of chunk " + std::to_string(c.seqNo) + " of archive file " +
                        std::to_string(c.aFileId) + ": code " + std::to_string(rc));
    out.tape = chunk->diskAccessPath[0] == '\0';
    out.medium = out.tape ? FieldText(chunk->barcode) : FieldText(chunk->diskAccessPath);
    out.fileMark = chunk->fileMarkNumber;
    out.chunkId = DrWords64(chunk->chunkIdHigh, chunk->chunkIdLow);
    return 0;
}

// A volume folder as a line names it, without the separator the catalogue may end it with.
std::string VolumeText(std::string const& folder) {
    fs::path const p = fs::path(folder).lexically_normal();
    return (p.has_filename() ? p : p.parent_path()).string();
}

// The metadata file of a chunk of a deduplicated volume, when it is gone from the volume
// folder; empty when it is there, or when the chunk lies elsewhere.
std::string GoneFromVolume(ChunkPlace const& p) {
    if (p.tape || !hostkit::IsDedupVolume(p.medium)) return {};
    std::string const file = sifs::BuildChunkPaths(p.medium, p.chunkId).strMetaDataFile;
    std::error_code ec;
    return fs::exists(file, ec) || ec ? std::string() : file;
}

// The archive file whose chunk stands first behind the place on its medium (the file mark on a
// cartridge, the chunk on a volume), other than afId; 0 when the catalogue holds none there.
uint32_t ArchiveFileBehind(CDRDatabase& db, uint32_t afId, ChunkPlace const& at) {
    std::vector<uint32_t> ids;
    auto rec = std::make_unique<AFileMetaDataRec>();
    bool found = false;
    for (int rc = db.GetFirstAFileMetaDataRecord(rec.get(), found); rc == kDrDbOk && found;
         rc = db.GetNextAFileMetaDataRecord(rec.get(), found))
        if (rec->aFileId != afId) ids.push_back(rec->aFileId);
    uint32_t behind = 0;
    uint64_t nearest = 0;
    for (uint32_t const id : ids) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(id, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            HostError ignored;
            if (PlaceOf(db, c, place, ignored) != 0 || place.tape != at.tape || place.medium != at.medium) continue;
            uint64_t const order = at.tape ? place.fileMark : place.chunkId;
            if (order <= (at.tape ? at.fileMark : at.chunkId) || (behind != 0 && order >= nearest)) continue;
            behind = id;
            nearest = order;
        }
    }
    return behind;
}

void NameGoneLinkTargets(CDRDatabase& db, std::vector<DrArchiveFile>& held) {
    struct Gone {
        uint32_t afId;
        uint32_t seq;
        ChunkPlace place;
        std::string file;
    };
    std::vector<Gone> gone;
    // Each archive file's last chunk on each deduplicated volume it lies on.
    std::map<uint32_t, std::map<std::string, uint64_t>> lastOn;
    for (DrArchiveFile const& a : held) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            HostError ignored;
            if (PlaceOf(db, c, place, ignored) != 0 || place.tape) continue;
            uint64_t& last = lastOn[a.afId][place.medium];
            last = std::max(last, place.chunkId);
            if (std::string file = GoneFromVolume(place); !file.empty())
                gone.push_back({a.afId, c.seqNo, place, std::move(file)});
        }
    }
    for (DrArchiveFile& a : held) {
        if (!a.catalogued) continue;
        for (Gone const& g : gone) {
            auto const on = lastOn[a.afId].find(g.place.medium);
            if (on == lastOn[a.afId].end() || on->second < g.place.chunkId) continue;
            a.lost = true;
            a.missing = "its links may lead to blocks of chunk " + std::to_string(g.seq) + " of archive file " +
                        std::to_string(g.afId) + ", which is gone from volume " + VolumeText(g.place.medium) + " (no " +
                        g.file + ")";
            break;
        }
    }
}

}  // namespace

int CataloguedWhole(CDRDatabase& db, uint32_t afId, CataloguedChunks& out, HostError& error,
                    CDRRestoreUtil::CatalogPassEnd const* read) {
    out = {};
    std::string const id = std::to_string(afId);
    auto rec = std::make_unique<AFileMetaDataRec>();
    if (int const rc = db.GetAFileMetaDataInfo(afId, rec.get()); rc == kDrDbNotFound)
        return Fail(error, DmErr::kArchFileNotFound, "No archive file " + id + " in the catalogue");
    else if (rc != kDrDbOk)
        return Fail(error, DmErr::kArchFileNotFound,
                    "Cannot read archive file " + id + " from the catalogue: code " + std::to_string(rc));
    std::list<AFileChunkMapRec> maps;
    if (int const rc = db.GetChunksToRestore(afId, &maps); rc != kDrDbOk && rc != kDrDbNotFound)
        return Fail(error, MMErr::kUnknownPlatformError, "Cannot read the catalogue: code " + std::to_string(rc));
    std::string const head = "archive file " + id + " is not wholly catalogued: ";
    // Each chunk once, by its number within the archive file.
    std::map<uint32_t, ChunkPlace> bySeq;
    for (AFileChunkMapRec const& c : maps) {
        ChunkPlace place;
        if (PlaceOf(db, c, place, error) != 0) return -1;
        out.onTape = out.onTape || place.tape;
        if (place.tape && std::find(out.cartridges.begin(), out.cartridges.end(), place.medium) == out.cartridges.end())
            out.cartridges.push_back(place.medium);
        auto const [at, added] = bySeq.emplace(c.seqNo, place);
        if (!added)
            return Fail(error, DmErr::kNoChunkDetails,
                        head + "chunk " + std::to_string(c.seqNo) + " is catalogued twice, on " + at->second.medium +
                            " and on " + place.medium);
        out.chunks.push_back(c);
        out.places.push_back(place.medium);
    }
    if (bySeq.empty()) return Fail(error, DmErr::kNoChunkDetails, head + "none of its chunks is; catalogue the media that hold it");
    uint32_t const last = bySeq.rbegin()->first;
    bool const closed = rec->isAFileClosed != 0;
    // A chunk the catalogue holds but its volume lost: no further cataloguing brings it back.
    for (auto const& [seq, place] : bySeq)
        if (std::string const file = GoneFromVolume(place); !file.empty()) {
            out.gone = true;
            return Fail(error, DmErr::kNoChunkDetails,
                        "archive file " + id + " cannot be restored whole: chunk " + std::to_string(seq) +
                            (closed ? " of " + std::to_string(last) : std::string()) + " is gone from volume " +
                            VolumeText(place.medium) + " (no " + file + ")");
        }
    auto kind = [](ChunkPlace const& p) { return std::string(p.tape ? "cartridge " : "volume "); };
    // What the pass just made saw of the cartridge the chunk lies on.
    bool const readHere = read != nullptr && !read->barcode.empty();
    auto cutInside = [&](ChunkPlace const& p, uint32_t seq) {
        return readHere && p.tape && p.medium == read->barcode && read->cutInside &&
               read->cutInside->aFileId == afId && read->cutInside->seqNo == seq;
    };
    auto restUnread = [&](ChunkPlace const& p) {
        return readHere && p.tape && p.medium == read->barcode && read->stoppedBefore != 0
                   ? "the rest of cartridge " + p.medium + ", from file mark " + std::to_string(read->stoppedBefore)
                   : std::string();
    };
    auto cutLine = [](ChunkPlace const& p, uint32_t seq) {
        return "cartridge " + p.medium + " ends inside chunk " + std::to_string(seq) + " of it (cut)";
    };
    for (uint32_t n = 1; n <= last; ++n) {
        if (bySeq.count(n)) continue;
        std::string const missing =
            head + "chunk " + std::to_string(n) + (closed ? " of " + std::to_string(last) : std::string()) + " missing";
        // It lies on the medium of the chunk before it, of the chunk after it, or between them.
        ChunkPlace const& after = bySeq.upper_bound(n)->second;
        std::string where;
        if (n > 1) {
            ChunkPlace const& before = std::prev(bySeq.lower_bound(n))->second;
            if (cutInside(before, n)) return Fail(error, DmErr::kNoChunkDetails, missing + ": " + cutLine(before, n));
            if (std::string const rest = restUnread(before); !rest.empty())
                where = rest;
            else if (before.medium == after.medium)
                where = kind(after) + after.medium;
            else
                where = "the media between " + kind(before) + before.medium + " and " + kind(after) + after.medium;
        } else if (readHere && after.tape && after.medium == read->barcode &&
                   read->startedAt > CDRRestoreUtil::kFirstCatalogFileMark) {
            where = "the start of cartridge " + after.medium + ", before file mark " + std::to_string(read->startedAt);
        } else {
            where = "the media before " + kind(after) + after.medium;
        }
        return Fail(error, DmErr::kNoChunkDetails, missing + "; catalogue " + where);
    }
    if (!closed) {
        ChunkPlace const& end = bySeq.rbegin()->second;
        std::string const missing =
            head + "its end is missing after chunk " + std::to_string(last) + " (on " + end.medium + ")";
        if (cutInside(end, last + 1)) return Fail(error, DmErr::kNoChunkDetails, missing + ": " + cutLine(end, last + 1));
        if (std::string const rest = restUnread(end); !rest.empty())
            return Fail(error, DmErr::kNoChunkDetails, missing + "; catalogue " + rest);
        // Another archive file written behind it on the medium: its backup stopped there.
        if (uint32_t const behind = ArchiveFileBehind(db, afId, end); behind != 0)
            return Fail(error, DmErr::kNoChunkDetails,
                        missing + ": it stops unfinished on " + kind(end) +
                            (end.tape ? end.medium : VolumeText(end.medium)) + ", where archive file " +
                            std::to_string(behind) + " follows it (its backup was stopped or killed)");
        // Nothing behind it on the medium: a span and a stop there look alike, so both are said.
        return Fail(error, DmErr::kNoChunkDetails,
                    missing + "; catalogue the " + (end.tape ? "cartridge" : "volume") + " that follows " + end.medium +
                        " if its backup went on to one; else " + StopsUnfinishedLast(kind(end) + end.medium, end.tape));
    }
    // The catalogue's own test, which the restore relies on, agrees.
    if (!db.isAFileCatalogged(afId))
        return Fail(error, DmErr::kNoChunkDetails, head + "the catalogue does not hold it whole");
    return 0;
}

namespace {

// While the user is asked for a cartridge, a stop signal ends the read of the answer instead
// of restarting it.
class StopEndsRead {
public:
    StopEndsRead() {
        for (size_t i = 0; i < kSignals.size(); ++i) {
            m_kept[i] = ::sigaction(kSignals[i], nullptr, &m_old[i]) == 0;
            if (!m_kept[i]) continue;
            struct sigaction sa = m_old[i];
            sa.sa_flags &= ~SA_RESTART;
            ::sigaction(kSignals[i], &sa, nullptr);
        }
    }
    ~StopEndsRead() {
        for (size_t i = 0; i < kSignals.size(); ++i)
            if (m_kept[i]) ::sigaction(kSignals[i], &m_old[i], nullptr);
    }
    StopEndsRead(StopEndsRead const&) = delete;
    StopEndsRead& operator=(StopEndsRead const&) = delete;

private:
    static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
    std::array<struct sigaction, 2> m_old{};
    std::array<bool, 2> m_kept{};
};

// The tool's side of the utility's messages: it shows them, plays the operator of the lab
// at a volume prompt, and hands the utility the pass phrases of the file.
struct DrUser {
    DrRestoreOptions const* options = nullptr;
    // The drive the restore holds; while it asks the user for a cartridge, the operator may
    // change the cartridge in it, and no other job may take it.
    ZqTapeDriveHold* hold = nullptr;
    std::list<std::string> passPhrases;
    // The file they came from, and how many it held.
    std::string passPhraseFile;
    size_t given = 0;
    // Why the user's side stopped the restore at a request; code 0 when it did not.
    HostError stopped;
    // A key stayed shut: the user's side had no pass phrase left that the utility had not tried.
    bool refused = false;

    DrUser() = default;
    DrUser(DrUser const&) = delete;
    DrUser& operator=(DrUser const&) = delete;
    ~DrUser() {
        for (std::string& p : passPhrases) ZqWipe(p);
    }

    void Show(std::string const& text, int kind) const {
        if (options->show) options->show(text, kind);
    }

    bool Answer(std::string& text, int kind) {
        if (kind == DrDisplay::kRequest) return Request(text);
        // The utility tried every pass phrase of the file before it asks: nobody is there to
        // type another, so the question is neither shown nor answered.
        if (kind == DrDisplay::kAskPassPhrase || kind == DrDisplay::kPassPhraseFailed) {
            refused = true;
            return false;
        }
        Show(text, kind);
        switch (kind) {
            case DrDisplay::kVerifyPassword:
                return false;
            default:
                return true;
        }
    }

    // The barcode of the cartridge in the drive; empty when it holds none.
    std::string CartridgeIn() const {
        std::error_code ec;
        for (auto const& e : fs::directory_iterator(ZqTapeLab::DriveFolder(options->tapeDrive), ec))
            if (e.path().extension() == zqtapelab::kTapeSuffix) return e.path().stem().string();
        return {};
    }

    // The other drive of the lab that holds the cartridge; empty when none does.
    std::string DriveHolding(std::string const& barcode) const {
        try {
            for (std::string const& d : ZqTapeLab::DriveNames())
                if (d != options->tapeDrive && stricmp(ZqTapeLab::CartridgeIn(d).c_str(), barcode.c_str()) == 0)
                    return d;
        } catch (ZqException const&) {
        }
        return {};
    }

    // A volume prompt puts the cartridge into the drive, or with --ask waits for the user to;
    // any other request is only shown.
    bool Request(std::string const& text) {
        size_t const head = text.rfind(kPromptHead, 0) == 0 ? sizeof kPromptHead - 1 : std::string::npos;
        size_t const tail = text.rfind(kPromptTail);
        if (head == std::string::npos || tail == std::string::npos || tail < head) {
            Show(text, DrDisplay::kRequest);
            return true;
        }
        std::string const barcode = text.substr(head, tail - head);
        if (options->tapeDrive.empty()) {
            Fail(stopped, kBadArgument, "The restore needs cartridge " + barcode + " in a drive: give --tape DRIVE");
            return false;
        }
        fs::path const drive = ZqTapeLab::DriveFolder(options->tapeDrive);
        if (options->ask) {
            // The user moves the cartridge and says when; what the drive then holds must be it.
            if (hold) hold->Ask(barcode, CartridgeIn());
            Show(text, DrDisplay::kRequest);
            std::string line;
            bool answered = false;
            {
                StopEndsRead const stoppable;
                answered = StopSignal() == 0 && std::getline(std::cin, line);
            }
            if (hold) hold->Ask({}, CartridgeIn());
            if (int const stop = StopSignal(); stop != 0) {
                FailStopped(stopped, stop, "The wait for cartridge " + barcode);
                return false;
            }
            if (!answered) {
                Fail(stopped, kBadArgument, "No answer to the request for cartridge " + barcode);
                return false;
            }
            std::string const in = CartridgeIn();
            if (stricmp(in.c_str(), barcode.c_str()) != 0) {
                Fail(stopped, MMErr::kWrongMediaMounted,
                     in.empty() ? options->tapeDrive + " holds no cartridge; the restore asked for " + barcode
                                : options->tapeDrive + " holds cartridge " + in + ", not " + barcode +
                                      " that the restore asked for");
                return false;
            }
        } else if (std::error_code ec; !fs::exists(drive / (barcode + zqtapelab::kTapeSuffix), ec)) {
            // A cartridge another drive holds is not on the shelf: named where it is, the
            // drive's own cartridge left in place.
            if (std::string const other = DriveHolding(barcode); !other.empty()) {
                Fail(stopped, MMErr::kUnknownPlatformError,
                     "Cannot put cartridge " + barcode + " into " + options->tapeDrive + ": " + barcode +
                         " is in drive " + other);
                return false;
            }
            try {
                ZqTapeLab::Eject(options->tapeDrive);
                ZqTapeLab::Insert(options->tapeDrive, barcode);
            } catch (ZqException const& e) {
                Fail(stopped, MMErr::kUnknownPlatformError,
                     "Cannot put cartridge " + barcode + " into " + options->tapeDrive + ": " + e.getMessage());
                return false;
            }
            Show("Cartridge " + barcode + " is in " + options->tapeDrive, DrDisplay::kInfo);
        }
        // The drive loads the medium as it would for an operator; its first command after a
        // change reports the change, which is the operator's to see, not the restore's.
        try {
            UXScsiTarget target(drive.string(), false);
            ZqTapePT loader(target, 0);
            try {
                loader.load();
            } catch (ZqTapeException const&) {
                loader.load();
            }
        } catch (ZqException const& e) {
            Fail(stopped, MMErr::kUnknownPlatformError,
                 "Cannot load cartridge " + barcode + " in " + options->tapeDrive + ": " + e.getMessage());
            return false;
        }
        return true;
    }

    static bool Callback(std::string& text, int kind, void* context) {
        return static_cast<DrUser*>(context)->Answer(text, kind);
    }
};

// The user's side had no pass phrase that opens the archive file's key; cause says why the last
// one tried did not.
int FailKeyShut(DrUser const& user, uint32_t afId, std::string const& cause, HostError& error) {
    return Fail(error, kRefused,
                "Archive file " + std::to_string(afId) + " is encrypted: " +
                    PassPhraseRefusal(user.passPhraseFile, user.given) + (cause.empty() ? "" : ": " + cause));
}

// The utility's log in the catalogue's folder; refused when the name does not fit.
int StartLog(CDRRestoreUtil& util, std::string const& folder, HostError& error) {
    std::string const log = (fs::path(folder) / kLogFile).string();
    try {
        util.SetLogFileName(log.c_str());
    } catch (ZqException const& e) {
        return Fail(error, MMErr::kUnknownPlatformError, "Cannot log to " + log + ": " + e.getMessage());
    }
    return 0;
}

}  // namespace

DrTool::DrTool(CDRDatabase* db, std::string const& accessPath, int mediaType)
    : CDRRestoreUtil(db, const_cast<char*>(accessPath.c_str()), mediaType) {}

bool DrTool::InitializeForRestore(char const* name) {
    if (!m_pDatabase || !name || !*name) return false;
    auto rec = std::make_unique<AFileMetaDataRec>();
    if (std::strlen(name) >= sizeof rec->aFileName) {
        m_log.Debug("DrTool::InitializeForRestore", "No archive file name is as long as [%s]", name);
        return false;
    }
    std::string text = name;
    if (int const rc = m_pDatabase->GetAFileMetaDataInfo(text.data(), rec.get()); rc != kDrDbOk) {
        m_log.Debug("DrTool::InitializeForRestore", "No archive file named [%s] in the catalogue. Error [%d]", name,
                    rc);
        return false;
    }
    return InitializeForRestore(static_cast<unsigned long>(rec->aFileId));
}

bool DrTool::Failed(int64_t code, std::string text) {
    m_nRestoreStatus = 0;
    Fail(m_error, code, std::move(text));
    return false;
}

int64_t DrTool::LastCode() const {
    if (int const code = const_cast<DrReaderQuor&>(m_drReader).getErrorCode(); code != 0) return code;
    if (m_nLastErrorCode != DrUtilErr::kNone) return m_nLastErrorCode;
    return MMErr::kUnknownPlatformError;
}

bool DrTool::RestoreOperation(unsigned long aFileId) {
    m_error = {};
    m_summary = {};
    m_summary.afId = static_cast<int>(aFileId);
    if (!m_writer || !m_pDatabase) return Failed(kBadArgument, "No restore folder set");
    if (CataloguedWhole(*m_pDatabase, static_cast<uint32_t>(aFileId), m_whole, m_error) != 0)
        return Failed(m_error.code, m_error.text);
    m_before = 0;
    m_nextSeq = 1;
    m_block = 0;
    if (!InitializeForRestore(aFileId))
        return Failed(LastCode(), "Cannot start the restore of archive file " + std::to_string(aFileId) +
                                      (m_sLastErrorMsg.empty() ? "" : ": " + m_sLastErrorMsg));
    if (!ChunkBegins() || !ReadChunks(aFileId, false)) return false;
    // The archive file ended where the catalogue says: its last chunk was read.
    if (m_chunk + 1 != m_whole.chunks.size())
        return Failed(DmErr::kChunkRead, "The restore of archive file " + std::to_string(aFileId) + " ended after " +
                                             Place() + " of " + std::to_string(m_whole.chunks.size()));
    m_nRestoreStatus = 1;
    return true;
}

std::string DrTool::Place() const {
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    return "chunk " + std::to_string(c.seqNo) + " (on " + m_whole.places[m_chunk] + ", byte " +
           std::to_string(m_before + m_inChunk) + " of the archive file)";
}

bool DrTool::ChunkBegins() {
    size_t const left = m_lstRestoreChunks.size();
    if (left >= m_whole.chunks.size())
        return Failed(DmErr::kChunkRead, "The restore stands on a chunk the catalogue does not list");
    m_chunk = m_whole.chunks.size() - left - 1;
    m_inChunk = 0;
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    uint64_t const offset = DrWords64(c.physicalOffsetHigh, c.physicalOffsetLow);
    if (offset != m_before)
        return Failed(DmErr::kChunkRead, "Archive file " + std::to_string(c.aFileId) + ": " + Place() +
                                             " begins at byte " + std::to_string(offset) + " in the catalogue");
    return true;
}

bool DrTool::ChunkEnded() {
    BlockEnded();
    AFileChunkMapRec const& c = m_whole.chunks[m_chunk];
    uint64_t const size = DrWords64(c.physicalSizeHigh, c.physicalSizeLow);
    if (m_inChunk != size)
        return Failed(DmErr::kChunkRead, "Archive file " + std::to_string(c.aFileId) + ": " + Place() +
                                             " ends there; the catalogue holds " + std::to_string(size) +
                                             " bytes of it in that chunk");
    m_before += m_inChunk;
    m_inChunk = 0;
    return true;
}

bool DrTool::Continues(_PIPE_LINE_TAG_HEADER const& h, size_t size, uint64_t block) {
    uint64_t const seq = zqbe::FromBE(h.seq_no);
    if (block != m_block) {
        BlockEnded();
        m_block = block;
        m_blockNextSeq = seq;
    }
    // A stored block's records keep the numbers of the stream that stored them; in the archive
    // file's own numbering each stands for one of its records.
    uint64_t& due = block != 0 ? m_blockNextSeq : m_nextSeq;
    if (seq != due)
        return Failed(DmErr::kChunkRead,
                      "Record " + std::to_string(seq) +
                          (block != 0 ? " of a stored block archive file " + std::to_string(zqbe::FromBE(h.afile_id)) +
                                            " refers to comes where record " + std::to_string(due) + " of the block"
                                      : " of archive file " + std::to_string(zqbe::FromBE(h.afile_id)) +
                                            " comes where record " + std::to_string(due)) +
                          " belongs: " + Place());
    due = seq + 1;
    if (block != 0) ++m_nextSeq;
    m_inChunk += size;
    return true;
}

void DrTool::BlockEnded() {
    // The reader keeps to itself the signature record that closed the block's data.
    if (m_block != 0) ++m_nextSeq;
    m_block = 0;
}

int DrTool::TapeFileProbed() const {
    // The reader probes file marker N for tape file N - 1 (the label's is 0), then stands at N + 1.
    return m_drReader.GetCurrentFileMarker() - 2;
}

std::string DrTool::FmPlace() const {
    ChunkHeaderOnMedia const h = m_drReader.ChunkHeaderRead();
    std::string const tapeFile = "tape file " + std::to_string(TapeFileProbed());
    if (h.version == 0) return tapeFile;
    return "chunk " + std::to_string(h.ChunkSeqNo) + " of archive file " + std::to_string(h.FileId) + " (" + tapeFile +
           ")";
}

bool DrTool::PrepareCipher(uint32_t aFileId, std::unique_ptr<ZqcBlockCipher>& cipher) {
    clearAllMaps();
    m_nAFileId = aFileId;
    bool const ok = checkAndPrepareForEncryptedData();
    ZqcBlockCipher*& slot = m_mapAFileCiphers[aFileId];
    cipher.reset(slot);
    slot = nullptr;
    clearAllMaps();
    m_nAFileId = 0;
    return ok && cipher != nullptr;
}

bool DrTool::RestoreByFileMarks() {
    m_error = {};
    m_summary = {};
    if (!m_writer) return Failed(kBadArgument, "No restore folder set");
    clearAllMaps();
    if (!InitializeForFMRestore(0))
        return Failed(LastCode(), "Cannot start the restore by file marks" +
                                      (m_sLastErrorMsg.empty() ? std::string() : ": " + m_sLastErrorMsg));
    m_fm.clear();
    m_cutAt.clear();
    if (!ReadChunks(0, true)) return false;
    LeaveCutFile();
    // A chunk the cartridge's chunk maps name but whose records never came (its tape file lost or
    // unreadable as a chunk) is not passed over in silence.
    for (auto const& [afId, ends] : m_endings) {
        if (m_fm.count(afId) != 0) continue;
        std::string const note = "archive file " + std::to_string(afId) +
                                 ": a chunk map on the cartridge names a chunk of it, but no record of it was found";
        std::string line = "Left out: " + note;
        DisplayMsg(line, DrDisplay::kInfo);
        m_summary.unreadable.push_back(note);
    }
    m_nRestoreStatus = 1;
    return true;
}

void DrTool::LeaveCutFile(uint32_t next) {
    if (m_currentAFile == 0 || m_writer->Writing().empty()) return;
    auto const end = m_endings.find(m_currentAFile);
    if (m_cutAt.empty() && end != m_endings.end() && end->second) return;
    std::string const afText = "archive file " + std::to_string(m_currentAFile);
    std::string why;
    if (!m_cutAt.empty())
        why = "the cartridge ends inside " + m_cutAt + " (cut)";
    else if (end == m_endings.end())
        // Without a chunk map of it on the cartridge its end is not known, not known to lie beyond.
        why = afText + " is not shown to end on this cartridge: no chunk map of it there was read";
    else if (next != 0 && next != m_currentAFile)
        // Its chunk map says it is open, and a later one was written behind it: it ends here.
        why = afText + " stops unfinished on this cartridge, where archive file " + std::to_string(next) +
              " follows it (its backup was stopped or killed)";
    else
        why = afText + " goes on past the end of this cartridge if its backup went on to another; else " +
              StopsUnfinishedLast("this cartridge", true);
    m_summary.unreadable.push_back(m_writer->Writing() + ": " + why);
    m_summary.bytes -= m_writer->Appended();
    m_writer->Abandon();
    --m_summary.files;
}

void DrTool::CartridgeCut() {
    m_cutAt = FmPlace();
    if (m_currentAFile != 0 && !m_writer->Writing().empty()) {
        LeaveCutFile();
        return;
    }
    // No file was being written there: the cut is named all the same.
    std::string const note = m_cutAt + ": the cartridge ends inside it (cut)";
    std::string line = "Left out: " + note;
    DisplayMsg(line, DrDisplay::kInfo);
    m_summary.unreadable.push_back(note);
}

int DrTool::OnThisCartridge(_PIPE_LINE_TAG_HEADER const& h) {
    uint32_t const afId = zqbe::FromBE(h.afile_id);
    uint64_t const seq = zqbe::FromBE(h.seq_no);
    auto [at, first] = m_fm.try_emplace(afId);
    FmArchiveFile& af = at->second;
    if (first && seq != 1) {
        af.skipping = true;
        std::string const note = "archive file " + std::to_string(afId) + " from record " + std::to_string(seq) +
                                 ": begun on an earlier cartridge, skipped to its next file header";
        std::string line = "Left out: " + note;
        DisplayMsg(line, DrDisplay::kInfo);
        m_summary.unreadable.push_back(note);
    } else if (!first && seq != af.nextSeq) {
        Failed(DmErr::kChunkRead, "Record " + std::to_string(seq) + " of archive file " + std::to_string(afId) +
                                      " comes where record " + std::to_string(af.nextSeq) + " belongs: " + FmPlace());
        return -1;
    }
    af.nextSeq = seq + 1;
    if (af.skipping && zqbe::FromBE(h.buf_type) == PL_FS_HDR) af.skipping = false;
    return af.skipping ? 0 : 1;
}

bool DrTool::ReadChunks(uint64_t aFileId, bool byFileMarks) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    m_currentAFile = 0;
    for (;;) {
        if (int const stop = StopSignal(); stop != 0) {
            m_nRestoreStatus = 0;
            FailStopped(m_error, stop, "Reading archive file " + std::to_string(aFileId));
            return false;
        }
        DMReadParams rp;
        bool endOfChunk = false;
        _PIPE_LINE_TAG_HEADER hdr{};
        if (m_drReader.ReadDataFromChunk(buffer.data(), rp, endOfChunk, hdr) != 0) {
            // The reader's code when it has one: damaged data, or the media's own error; else the
            // records themselves are bad.
            int64_t const code = m_drReader.getErrorCode();
            // The cartridge ends inside the chunk: what it began there is left out, what it
            // holds whole stays.
            if (byFileMarks && code == MMErr::kEndOfData) {
                CartridgeCut();
                return true;
            }
            std::string text = byFileMarks ? "Reading " + FmPlace() + " from the cartridge failed"
                                           : "Reading archive file " + std::to_string(aFileId) + " from the volume failed";
            if (MMS2BaseError::IsErrorBadDataOnMedia(code, true)) {
                text += ": the data read is damaged";
            } else if (code != 0) {
                char const* advice = MMS2BaseError::getAdvise(code);
                text += ": media error " + std::to_string(code) + (advice ? std::string(" (") + advice + ")" : "");
            }
            std::string const cause = m_drReader.FailureText();
            return Failed(code != 0 ? code : DmErr::kChunkRead, text + (cause.empty() ? " (the log says why)" : ": " + cause));
        }
        if (!endOfChunk) {
            if (rp.physicalBytesRead < kTagHeaderSize || static_cast<size_t>(rp.physicalBytesRead) > buffer.size())
                return Failed(DmErr::kTagHeaderConvert, "The reader handed out a record shorter than its header");
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
            // Another archive file sharing the chunk.
            if (aFileId != 0 && zqbe::FromBE(h->afile_id) != aFileId) continue;
            if (!byFileMarks && !Continues(*h, static_cast<size_t>(rp.physicalBytesRead), m_drReader.RecordBlock()))
                return false;
            if (byFileMarks) {
                int const take = OnThisCartridge(*h);
                if (take < 0) return false;
                if (take == 0) continue;
            }
            if (!Record(buffer.data(), static_cast<size_t>(rp.physicalBytesRead))) return false;
            continue;
        }
        if (!byFileMarks && !ChunkEnded()) return false;
        std::string const ended = byFileMarks ? FmPlace() : std::string();
        unsigned long bytes = 0;
        unsigned long extra = 0;
        bool more = false;
        if (!ReadData(buffer.data(), static_cast<int>(buffer.size()), bytes, extra, more)) {
            if (!byFileMarks)
                return Failed(LastCode(), "Cannot move to the next chunk of archive file " + std::to_string(aFileId) +
                                              (m_sLastErrorMsg.empty() ? "" : ": " + m_sLastErrorMsg));
            std::string const cause = m_drReader.FailureText();
            return Failed(LastCode(), "Cannot move past " + ended + " to the next chunk of the cartridge, in tape file " +
                                          std::to_string(TapeFileProbed()) +
                                          (cause.empty() ? std::string(" (the log says why)") : ": " + cause));
        }
        if (!more) return true;
        if (!byFileMarks && !ChunkBegins()) return false;
    }
}

bool DrTool::Record(char const* record, size_t size) {
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(record);
    uint32_t const afId = zqbe::FromBE(h->afile_id);
    uint32_t const type = zqbe::FromBE(h->buf_type);
    size_t const length = TagDataLengthNBO(h);
    if (!HasTagHeaderMagic(*h) || length + kTagHeaderSize > size)
        return Failed(DmErr::kTagHeaderConvert, "A record of archive file " + std::to_string(afId) + " is cut short");
    // A record that carries a CRC on media is checked against it as it was stored (before
    // decryption), as every other restore does: damage must not come back as a good file.
    if (CalcAndCheckCrc32(h, record + kTagHeaderSize, false) != 0)
        return Failed(DmErr::kDataCrcMismatch,
                      "CRC failure on a record of archive file " + std::to_string(afId) + " read from the volume");
    if ((zqbe::FromBE(h->flags) & TAG_FLAG_CRC_PRESENT) != 0) ++m_summary.crcRecords;
    ++m_summary.records;
    m_summary.streamBytes += size;
    if (type != PL_FS_HDR && type != PL_DATA) return true;
    char const* data = record + kTagHeaderSize;
    ZqcBlockCipher* cipher = nullptr;
    if (auto const it = m_mapAFileCiphers.find(afId); it != m_mapAFileCiphers.end())
        cipher = it->second;
    else if (auto const fm = m_fmCiphers.find(afId); fm != m_fmCiphers.end())
        cipher = fm->second.get();
    bool const flagged = (zqbe::FromBE(h->enc_word) >> 16) != 0;
    if (!flagged && cipher != nullptr && hostkit::EncryptedKind(type, length))
        return Failed(DmErr::kTagHeaderConvert, "Reading the volume: " + ClearRecordRefusal(afId));
    if (flagged) {
        if (cipher == nullptr)
            return Failed(DmErr::kTagHeaderConvert, "No key for the encrypted archive file " + std::to_string(afId));
        m_plain.resize(std::max<size_t>(length, 1));
        if (!Zqc::decryptTagData(data, m_plain.data(), static_cast<uint32_t>(length), h->enc_param2, h->enc_param1,
                                 cipher))
            return Failed(DmErr::kTagHeaderConvert, "Cannot decrypt a record of archive file " + std::to_string(afId));
        data = m_plain.data();
    }
    if (type == PL_FS_HDR) {
        if (afId != m_currentAFile) LeaveCutFile(afId);
        m_currentAFile = afId;
        ++m_summary.files;
        return m_writer->Start(ReadFileHeader(data, length), m_error) == 0;
    }
    // Data of one archive file never continues the file another one began.
    if (afId != m_currentAFile)
        return Failed(DmErr::kTagHeaderConvert,
                      "Data of archive file " + std::to_string(afId) + " without a file header of its own");
    m_summary.bytes += length;
    return m_writer->Append(data, length, m_error) == 0;
}

std::string DrCatalogPath(std::string const& db) { return (fs::path(db) / kCatalogStem).string(); }

std::string EmptyFileMarkRange(int startFileMark, int endFileMark) {
    // The catalogue pass reads from file mark 2 at the earliest; an end of 0 or -1 reads on to the end.
    int const start = std::max(startFileMark, CDRRestoreUtil::kFirstCatalogFileMark);
    if (endFileMark <= 0 || endFileMark >= start) return {};
    return "--end-fm " + std::to_string(endFileMark) + " comes before " +
           (startFileMark > CDRRestoreUtil::kFirstCatalogFileMark ? "--start-fm " + std::to_string(startFileMark)
                                               : "file mark " + std::to_string(CDRRestoreUtil::kFirstCatalogFileMark) +
                                                     ", the first past the label") +
           ": the range holds no file mark";
}

namespace {

// Every volume of the mount path through the tape catalogue job, into the folder's catalogue.
int CatalogMountPath(DrCatalogOptions const& options, std::string const& db, std::vector<std::string>& cutShort,
                     HostError& error) {
    std::string const mountPath = Absolute(options.mountPath);
    std::error_code ec;
    fs::create_directories(db, ec);
    if (ec) return FailErrno(error, ec.value(), "Cannot create " + db);
    InPlatformHome home;
    ZqTapeCatalog job(kDrDiskMediaType, options.jobId);
    job.m_catalogDbName = DrCatalogPath(db);
    if (!job.CatalogMag({mountPath, options.mediaId})) {
        // The job stops before it opens its log when the mount path is not one.
        std::string why = std::string(TapeCatHelper::kLogFileName) + " says more";
        if (job.m_errorCode == TapeCatErr::kNoMountPath)
            why = fs::is_directory(mountPath, ec) ? std::string("it holds no ") + sifs::kLibraryFolder + " folder"
                                                  : "no such folder";
        return Fail(error, job.m_errorCode, "Cataloguing the volumes of " + mountPath + " failed (" + why + ")");
    }
    cutShort = job.m_cutShort;
    return 0;
}

// The file-system agent's mount-path entries went with the central server, and a link of a
// deduplicated volume finds its block through them: every deduplicated volume the catalogue
// names gets the entry the plain restore records, under the volume's id, by which this
// host's media manager numbers a disk volume's mount path.
int RecordDedupMountPaths(CDRDatabase& db, HostError& error) {
    std::vector<DrArchiveFile> held;
    if (ListCatalog(db, held, error) != 0) return -1;
    std::set<std::string> done;
    auto chunk = std::make_unique<ChunkInfoRec>();
    for (DrArchiveFile const& a : held) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& m : maps) {
            if (db.GetChunkData(chunk.get(), m.chunkIdLow, m.chunkIdHigh, a.afId, m.seqNo) != kDrDbOk) continue;
            fs::path const volume = fs::path(FieldText(chunk->diskAccessPath)).lexically_normal();
            std::string const key = volume.string() + "/" + std::to_string(chunk->adminDomainIdLow);
            if (volume.empty() || !done.insert(key).second || !hostkit::IsDedupVolume(volume.string())) continue;
            fs::path const mountPath = volume.has_filename() ? volume.parent_path() : volume.parent_path().parent_path();
            if (CYjError e = hostkit::RegisterMountPath(static_cast<int>(chunk->volumeId),
                                                        static_cast<int>(chunk->adminDomainIdLow), mountPath.string());
                e.IsError())
                return Fail(error, MMErr::kUnknownPlatformError, "Cannot record the mount path " + mountPath.string() +
                                                                     " for the file-system agent: " + e.AsString());
        }
    }
    return 0;
}

// The chunks of the deduplicated volumes the catalogue holds chunks on (and of the volume
// folder read, if any) that hold a metadata file no chunk map names: a job stopped before it
// closed them. Each gets a left-out line, unless named already among those cut short.
void NameChunksWithoutMap(CDRDatabase& db, std::string const& volumeRead, std::vector<std::string> const& cutShort,
                          std::vector<std::string>& leftOut) {
    std::set<std::string> volumes;
    std::set<std::pair<std::string, uint64_t>> mapped;
    if (!volumeRead.empty()) volumes.insert(VolumeText(volumeRead));
    std::vector<DrArchiveFile> held;
    HostError ignored;
    if (ListCatalog(db, held, ignored) != 0) return;
    for (DrArchiveFile const& a : held) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            if (PlaceOf(db, c, place, ignored) != 0 || place.tape) continue;
            volumes.insert(VolumeText(place.medium));
            mapped.emplace(VolumeText(place.medium), place.chunkId);
        }
    }
    std::set<fs::path> named;
    for (std::string const& object : cutShort) named.insert(fs::path(object).lexically_normal());
    for (std::string const& volume : volumes) {
        if (!hostkit::IsDedupVolume(volume)) continue;
        std::error_code ec;
        std::map<uint64_t, std::string> unmapped;
        for (auto const& e : fs::directory_iterator(volume, ec)) {
            std::string const name = e.path().filename().string();
            size_t const digits = name.find_last_of('_') + 1;
            if (digits == 0 || digits >= name.size() || name.find_first_not_of("0123456789", digits) != std::string::npos)
                continue;
            uint64_t const id = std::stoull(name.substr(digits));
            if (name != sifs::GetChunkDirName(id) || mapped.count({volume, id}) != 0) continue;
            fs::path const file = sifs::BuildChunkPaths(volume, id).strMetaDataFile;
            if (fs::is_regular_file(file, ec) && named.count(file.lexically_normal()) == 0)
                unmapped.emplace(id, file.string());
        }
        for (auto const& [id, file] : unmapped)
            leftOut.push_back(file + ": no chunk map names its chunk, as a job stopped before it closed the chunk "
                                     "leaves it (not catalogued)");
    }
}

// One medium, or every volume of a mount path, into the catalogue in db; what it then holds.
int CatalogInto(DrCatalogOptions const& options, std::string const& db, std::vector<DrArchiveFile>& found,
                std::vector<std::string>& leftOut, HostError& error) {
    auto const leaveOut = [&](std::vector<std::string> const& cutShort) {
        for (std::string const& object : cutShort)
            leftOut.push_back(object + ": shorter than a chunk header, as a job stopped while writing it leaves it "
                                       "(not catalogued)");
    };
    if (!options.mountPath.empty()) {
        std::vector<std::string> cutShort;
        if (CatalogMountPath(options, db, cutShort, error) != 0) return -1;
        leaveOut(cutShort);
        InPlatformHome home;
        Catalog catalog;
        if (catalog.Open(db, false, error) != 0) return -1;
        NameChunksWithoutMap(*catalog.Db(), {}, cutShort, leftOut);
        return ListCatalog(*catalog.Db(), found, error);
    }
    std::string access = Absolute(options.volume);
    InPlatformHome home;
    bool const tape = !options.tapeDrive.empty();
    ZqTapeDriveHold hold;
    if (tape && LabDrive(options.tapeDrive, access, hold, error) != 0) return -1;
    if (std::error_code ec; !tape && !fs::is_directory(access, ec))
        return Fail(error, kBadArgument, "No volume folder " + access);
    Catalog catalog;
    if (catalog.Open(db, true, error) != 0) return -1;
    DrTool tool(catalog.Db(), access, tape ? hostkit::kLabTapeMediaType : kDrDiskMediaType);
    if (StartLog(tool, db, error) != 0) return -1;
    tool.JobQueryInit();
    tool.SetCatalogDbPath(db);
    tool.SetJobId(options.jobId);
    if (options.startFileMark) tool.SetStartFileMarker(options.startFileMark);
    if (options.endFileMark) tool.SetEndFileMarker(options.endFileMark);
    std::string const medium = tape ? "the cartridge in " + options.tapeDrive : access;
    if (!tool.CatalogOperation() && !tool.FoundNothing()) {
        std::string const& text = tool.GetLastErrorMsg();
        int64_t const code = tool.GetLastErrorCode() != DrUtilErr::kNone ? tool.GetLastErrorCode()
                                                                          : MMErr::kUnknownPlatformError;
        return Fail(error, code,
                    "Cataloguing " + medium + " failed" + (text.empty() ? std::string() : ": " + text) + " (" + db +
                        "/" + kLogFile + " says more)");
    }
    CDRRestoreUtil::CatalogPassEnd const& read = tool.LastPassEnd();
    if (read.cutInside)
        leftOut.push_back("chunk " + std::to_string(read.cutInside->seqNo) + " of archive file " +
                          std::to_string(read.cutInside->aFileId) + ", from file mark " +
                          std::to_string(read.cutInside->fileMark) + ": cartridge " + read.barcode +
                          " ends inside it (cut)");
    leaveOut(read.cutShort);
    if (!tape) NameChunksWithoutMap(*catalog.Db(), access, read.cutShort, leftOut);
    return ListCatalog(*catalog.Db(), found, error, &read);
}

}  // namespace

int DrCatalog(DrCatalogOptions const& options, std::vector<DrArchiveFile>& found, HostError& error,
              std::vector<std::string>* leftOut) {
    found.clear();
    std::vector<std::string> cut;
    int const sources = !options.tapeDrive.empty() + !options.volume.empty() + !options.mountPath.empty();
    if (sources != 1)
        return Fail(error, kBadArgument,
                    "A catalogue is made of a tape drive's cartridge, a volume folder or a disk mount path");
    if (options.db.empty()) return Fail(error, kBadArgument, "No catalogue folder given");
    if (std::string const why = EmptyFileMarkRange(options.startFileMark, options.endFileMark); !why.empty())
        return Fail(error, kBadArgument, why);
    std::string const db = Absolute(options.db);
    // A catalogue this run made and left empty would pass for one later: it goes again, with
    // the medium's label saved beside it; the log stays to say what was read.
    bool const existed = Catalog::Whole(db);
    int const r = CatalogInto(options, db, found, cut, error);
    if (leftOut) *leftOut = cut;
    std::vector<DrArchiveFile> held = found;
    HostError ignored;
    if (!existed && Catalog::Whole(db) && (r == 0 || DrList(db, held, ignored) == 0) && held.empty()) {
        CDRDatabase::DeleteDatabaseFiles(DrCatalogPath(db));
        std::error_code ec;
        fs::remove(fs::path(db) / CDRRestoreUtil::kSavedLabelFile, ec);
    }
    return r;
}

int DrList(std::string const& db, std::vector<DrArchiveFile>& out, HostError& error) {
    std::string const folder = Absolute(db);
    InPlatformHome home;
    Catalog catalog;
    if (catalog.Open(folder, false, error) != 0) return -1;
    return ListCatalog(*catalog.Db(), out, error);
}

int DrExport(std::string const& db, std::string const& to, std::list<std::string>& files, HostError& error) {
    files.clear();
    if (db.empty() || to.empty()) return Fail(error, kBadArgument, "Export needs a catalogue folder and a capture folder");
    std::string const folder = Absolute(db);
    std::string const capture = Absolute(to);
    std::vector<DrArchiveFile> held;
    if (DrList(folder, held, error) != 0) return -1;
    if (held.empty())
        return Fail(error, DmErr::kArchFileNotFound, "The catalogue in " + folder + " holds no archive file to export");
    std::error_code ec;
    fs::create_directories(capture, ec);
    if (ec) return FailErrno(error, ec.value(), "Cannot create " + capture);
    InPlatformHome home;
    ZqTapeCatalog job;
    job.m_catalogDbName = DrCatalogPath(folder);
    if (!job.CreateMetaData(capture))
        return Fail(error, MMErr::kUnknownPlatformError,
                    "Exporting the catalogue in " + folder + " to " + capture + " failed (" + TapeCatHelper::kLogFileName +
                        " and the platform's debug log say more)");
    // The files written: a table's rows rather than its companion, which stays empty.
    for (std::string const& f : job.m_metadataFiles) {
        std::string const rows = f.size() > 4 && f.ends_with(".txt") ? f.substr(0, f.size() - 4) : std::string();
        if (rows.empty() || fs::file_size(f, ec) != 0 || ec)
            files.push_back(f);
        else if (fs::exists(rows, ec))
            files.push_back(rows);
    }
    return 0;
}

namespace {

// A folder of the tool's own under the temporary folder, gone with this object.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    ~ScratchFolder() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    int Make(HostError& error) {
        std::string pattern = (fs::temp_directory_path() / "dmhost-dr-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return FailErrno(error, errno, "Cannot make a scratch folder");
        m_path = pattern;
        return 0;
    }
    std::string const& Path() const { return m_path; }

private:
    std::string m_path;
};

// Which archive files have a chunk on the cartridge in the drive (a chunk map of theirs there
// names one) and which of them end there (it says they were closed), by a catalogue pass into a
// scratch catalogue. An archive file the pass did not see closed, also when it failed part way,
// does not end there. Each encrypted one gets its cipher, its key opened from the key texts of
// its chunk map with the user's pass phrases; -1 when a key stays shut, before anything is read.
int CartridgeEndings(std::string const& device, DrUser& user, std::map<uint32_t, bool>& ends,
                     std::map<uint32_t, std::unique_ptr<ZqcBlockCipher>>& ciphers, HostError& error) {
    ScratchFolder scratch;
    HostError ignored;
    if (scratch.Make(ignored) != 0) return 0;
    Catalog catalog;
    if (catalog.Open(scratch.Path(), true, ignored) != 0) return 0;
    DrTool tool(catalog.Db(), device, hostkit::kLabTapeMediaType);
    if (StartLog(tool, scratch.Path(), ignored) != 0) return 0;
    tool.JobQueryInit();
    tool.SetCatalogDbPath(scratch.Path());
    tool.CatalogOperation();
    std::vector<DrArchiveFile> found;
    if (ListCatalog(*catalog.Db(), found, ignored) != 0) return 0;
    tool.SetDisplayCB(&DrUser::Callback, &user);
    for (auto const& p : user.passPhrases) tool.SetPassPhrase(p);
    for (DrArchiveFile const& a : found) {
        if (!a.chunks.empty()) ends[a.afId] = a.closed;
        if (a.encryptionType == 0 || tool.PrepareCipher(a.afId, ciphers[a.afId])) continue;
        if (user.stopped.code != 0) {
            error = user.stopped;
            return -1;
        }
        if (user.refused) return FailKeyShut(user, a.afId, tool.GetLastErrorMsg(), error);
        std::string const& why = tool.GetLastErrorMsg();
        return Fail(error, kRefused,
                    "Archive file " + std::to_string(a.afId) + " is encrypted: " +
                        (why.empty() ? "its key cannot be opened from the key texts on the cartridge" : why));
    }
    return 0;
}

}  // namespace

int DrRestore(DrRestoreOptions const& options, StreamSummary& summary, HostError& error) {
    summary = {};
    if (options.to.empty()) return Fail(error, kBadArgument, "No restore folder given");
    if (options.byFileMarks ? options.tapeDrive.empty() : options.db.empty())
        return Fail(error, kBadArgument,
                    options.byFileMarks ? "A restore by file marks reads a tape drive" : "No catalogue folder given");
    if (!options.byFileMarks && (options.afId == 0) == options.name.empty())
        return Fail(error, kBadArgument, "Restore an archive file by its id or by its name");
    fs::path const root = Absolute(options.to);
    std::string const db = Absolute(options.db);
    DrUser user;
    user.options = &options;
    user.passPhraseFile = Absolute(options.passPhraseFile);
    if (ReadPassPhraseFile(user.passPhraseFile, user.passPhrases, error) != 0) return -1;
    user.given = user.passPhrases.size();
    InPlatformHome home;
    std::string device;
    ZqTapeDriveHold hold;
    if (!options.tapeDrive.empty() && LabDrive(options.tapeDrive, device, hold, error) != 0) return -1;
    user.hold = &hold;
    // A restore by file marks keeps the label it reads in a catalogue of its own, gone afterwards.
    ScratchFolder scratch;
    if (options.byFileMarks && db.empty() && scratch.Make(error) != 0) return -1;
    // What ends on the cartridge, known before the restore reads it.
    std::map<uint32_t, bool> endings;
    std::map<uint32_t, std::unique_ptr<ZqcBlockCipher>> ciphers;
    if (options.byFileMarks && CartridgeEndings(device, user, endings, ciphers, error) != 0) return -1;
    std::string const catalogFolder = scratch.Path().empty() ? db : scratch.Path();
    Catalog catalog;
    if (catalog.Open(catalogFolder, options.byFileMarks, error) != 0) return -1;
    // Nothing is written before the catalogue is known to hold the whole archive file.
    uint32_t afId = options.afId;
    if (!options.byFileMarks) {
        if (afId == 0 && ArchiveFileNamed(*catalog.Db(), options.name, afId, error) != 0) return -1;
        summary.afId = static_cast<int>(afId);
        CataloguedChunks whole;
        if (CataloguedWhole(*catalog.Db(), afId, whole, error) != 0) return -1;
        if (whole.onTape && options.tapeDrive.empty()) {
            std::string list;
            for (std::string const& c : whole.cartridges) list += (list.empty() ? "" : ", ") + c;
            return Fail(error, kBadArgument,
                        "Archive file " + std::to_string(afId) + " lies on cartridge" +
                            (whole.cartridges.size() > 1 ? "s " : " ") + list + ": give --tape DRIVE to read it");
        }
    }
    if (!options.byFileMarks && RecordDedupMountPaths(*catalog.Db(), error) != 0) return -1;
    std::unique_ptr<FileWriter> writer;
    if (OpenRestoreFolder(root, writer, error) != 0) return -1;
    DrTool tool(catalog.Db(), device, device.empty() ? kDrDiskMediaType : hostkit::kLabTapeMediaType);
    if (StartLog(tool, db.empty() ? catalogFolder : db, error) != 0) return -1;
    tool.SetCatalogDbPath(catalogFolder);
    tool.SetDisplayCB(&DrUser::Callback, &user);
    for (auto const& p : user.passPhrases) tool.SetPassPhrase(p);
    tool.SetWriter(writer.get());
    tool.SetEndings(std::move(endings));
    tool.SetCiphers(std::move(ciphers));
    bool ok = false;
    if (options.byFileMarks)
        ok = tool.RestoreByFileMarks();
    else
        ok = tool.RestoreOperation(afId);
    summary = tool.Summary();
    int r = 0;
    if (!ok) {
        if (user.stopped.code != 0)
            error = user.stopped;
        else if (user.refused && !options.byFileMarks)
            FailKeyShut(user, afId, tool.GetLastErrorMsg(), error);
        else
            error = tool.Error();
        r = -1;
    } else if ((r = writer->Finish(error)) == 0) {
        r = writer->PutInPlace(error);
    }
    if (r != 0) writer->KeepWhole(error);
    return r;
}

}  // namespace dmhost
