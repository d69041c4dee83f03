// What several of the disaster-recovery commands share: the lab drive they hold, the catalogue
// they open and list, and where a catalogued chunk lies and whether its archive file is whole.
#include "tools/dmhost/DmHostDr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DrReaderMetaData.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "hostkit/HostSetup.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqWipe.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MMErrorCodes.h"
#include "tools/dmhost/DmHostDrShared.h"
#include "tools/dmhost/DmHostFiles.h"

namespace dmhost {
namespace {

constexpr char kCatalogStem[] = "DrCatalog";

}  // namespace

int NeedLab(std::string const& drive, HostError& error) {
    std::string const lab = ZqTapeLab::FolderName();
    if (std::error_code ec; !fs::is_directory(lab, ec))
        return Fail(error, kBadArgument, "The tape lab has no drive " + drive + ": there is no tape lab " + Absolute(lab));
    return 0;
}

// The lab drive of that name, which must be there: the tool adds no drive. The tool holds it
// while it reads, as a job does: a drive another job holds is refused, naming the holder, and
// no backup positions the cartridge under the tool.
int LabDrive(std::string const& drive, std::string& device, ZqTapeDriveHold& hold, HostError& error) {
    if (NeedLab(drive, error) != 0) return -1;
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

// An archive file whose last chunk read stands last on its medium: the words for its having
// stopped there, which the medium cannot tell from its going on to the next one.
std::string StopsUnfinishedLast(std::string const& medium, bool tape) {
    return "it stops unfinished on " + medium + " (" + StopCause(tape) + ")";
}

std::string StopCause(bool tape) {
    // A disk volume's chunk can be removed, leaving what a stop leaves.
    return tape ? "the cartridge cut behind it, or its backup stopped or killed"
                : "its backup was stopped or killed, or its later chunks are gone from the volume";
}

namespace {

// Each archive file held whole whose links may lead to a chunk gone from its deduplicated
// volume (one written before its own last chunk there) gets a line naming that chunk.
void NameGoneLinkTargets(CDRDatabase& db, std::vector<DrArchiveFile>& held,
                         std::vector<CataloguedChunks> const& wholes);
// Each archive file the catalogue lacks of which a pass read a chunk but not its chunk map,
// in its place among those held, as not wholly catalogued.
void AddMapsUnread(std::vector<DrArchiveFile>& held, CatalogPasses const* passes);
// What begins the line on an archive file the catalogue does not hold whole.
std::string NotWhollyCatalogued(uint32_t afId) {
    return "archive file " + std::to_string(afId) + " is not wholly catalogued: ";
}
// An archive file the catalogue holds nothing of, whose chunk lies on a volume it holds chunks
// of without its chunk map (gone or damaged), is listed as one that cannot be restored whole.
void NameArchiveFilesOnlyWithoutMaps(CDRDatabase& db, std::vector<DrArchiveFile>& held);

}  // namespace

int ListCatalog(CDRDatabase& db, std::vector<DrArchiveFile>& out, HostError& error, CatalogPasses const* passes) {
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
        a.encryptionKnown = !a.chunks.empty() || !a.name.empty();
        out.push_back(std::move(a));
        rc = db.GetNextAFileMetaDataRecord(rec.get(), found);
    }
    if (rc != kDrDbOk && rc != kDrDbNotFound)
        return Fail(error, MMErr::kUnknownPlatformError, "Cannot read the catalogue: code " + std::to_string(rc));
    // The restore's own test: the same words name what it would miss. It reads other archive
    // files of the catalogue, so it runs once the walk above is done.
    std::vector<CataloguedChunks> wholes(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        DrArchiveFile& a = out[i];
        HostError lacks;
        a.catalogued = CataloguedWhole(db, a.afId, wholes[i], lacks, passes) == 0;
        if (!a.catalogued) a.missing = lacks.text;
        a.lost = wholes[i].gone;
    }
    NameGoneLinkTargets(db, out, wholes);
    AddMapsUnread(out, passes);
    NameArchiveFilesOnlyWithoutMaps(db, out);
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

bool IsChunkMapFile(std::string const& file) {
    return fs::path(file).filename().string().starts_with(sifs::kChunkMapTrailerPrefix);
}

std::string ChunkMapDamage(std::string const& file) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return "is gone";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) return "cannot be read";
    // Each look cuts its own copy of the text into lines.
    std::string sizeText = text;
    std::string why;
    ChunkInfo parser;
    ChunkMapTrailerInfo trailer;
    int size = 0;
    if (text.empty())
        why = "is empty";
    else if (!ChunkInfo::IsChunkMapTrailer(text.data(), static_cast<int>(std::min<size_t>(text.size(), kDrReaderPeekSize))))
        why = "is damaged: it does not begin as a chunk map";
    else if (!parser.GetChunkMapTrailerSize(sizeText.data(), static_cast<int>(sizeText.size()), size) || size < 1 ||
             size > kDrReaderMaxTrailerSize)
        why = "is damaged: its size cannot be read";
    else if (text.size() < static_cast<size_t>(size))
        why = "is cut short: " + std::to_string(text.size()) + " of its " + std::to_string(size) + " bytes";
    else if (parser.parseChunkMapTrailer(text.data(), size, trailer) != 0)
        why = "is damaged: it does not parse";
    ZqWipe(text);
    ZqWipe(sizeText);
    return why;
}

// A volume folder as a line names it, without the separator the catalogue may end it with.
std::string VolumeText(std::string const& folder) {
    fs::path const p = fs::path(folder).lexically_normal();
    return (p.has_filename() ? p : p.parent_path()).string();
}

namespace {

// The metadata file of a chunk of a deduplicated volume, when it is gone from the volume
// folder; empty when it is there, or when the chunk lies elsewhere.
std::string GoneFromVolume(ChunkPlace const& p) {
    if (p.tape || !hostkit::IsDedupVolume(p.medium)) return {};
    std::string const file = sifs::BuildChunkPaths(p.medium, p.chunkId).strMetaDataFile;
    std::error_code ec;
    return fs::exists(file, ec) || ec ? std::string() : file;
}

// A catalogued chunk of a deduplicated volume whose metadata file is shorter than its chunk
// header: the line's words for it ("lies in F, but ..."); empty when not.
std::string CutShortOnVolume(ChunkPlace const& p) {
    if (p.tape || !hostkit::IsDedupVolume(p.medium)) return {};
    sifs::SChunkPaths const paths = sifs::BuildChunkPaths(p.medium, p.chunkId);
    std::error_code ec;
    uintmax_t const size = fs::file_size(paths.strMetaDataFile, ec);
    if (ec || size >= static_cast<uintmax_t>(kDrReaderPeekSize)) return {};
    return "lies in " + paths.strChunkDir + ", but its metadata file " + paths.strMetaDataFile + " is cut short: " +
           std::to_string(size) + " bytes, shorter than its chunk header";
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

void NameGoneLinkTargets(CDRDatabase& db, std::vector<DrArchiveFile>& held,
                         std::vector<CataloguedChunks> const& wholes) {
    // Each archive file's last chunk on each deduplicated volume it lies on.
    std::map<uint32_t, std::map<std::string, uint64_t>> lastOn;
    for (DrArchiveFile const& a : held) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            HostError ignored;
            if (PlaceOf(db, c, place, ignored) != 0 || place.tape) continue;
            uint64_t& last = lastOn[a.afId][VolumeText(place.medium)];
            last = std::max(last, place.chunkId);
        }
    }
    for (DrArchiveFile& a : held) {
        if (!a.catalogued) continue;
        for (size_t i = 0; i < held.size(); ++i) {
            CataloguedChunks const& g = wholes[i];
            // A chunk without its map still holds the blocks links lead to.
            if (!g.gone || g.goneDamaged || !hostkit::IsDedupVolume(g.goneVolume)) continue;
            auto const on = lastOn[a.afId].find(g.goneVolume);
            if (on == lastOn[a.afId].end() || on->second < g.goneChunkId) continue;
            a.lost = true;
            a.missing = "its links may lead to blocks of chunk " + std::to_string(g.goneSeq) + " of archive file " +
                        std::to_string(held[i].afId) + ", which is gone from volume " + g.goneVolume +
                        (g.goneWhy.empty() ? std::string() : " (" + g.goneWhy + ")");
            break;
        }
    }
}

// What the volume shows of a chunk of the archive file that the catalogue pass did not take: a
// chunk-map trailer there names it, and its chunk (file or folder) is not there or is no chunk
// of it; empty when no trailer names it.
std::string NamedButGone(std::string const& volume, uint32_t afId, uint32_t seq, uint64_t& chunkId) {
    std::error_code ec;
    constexpr size_t kPrefix = sizeof sifs::kChunkMapTrailerPrefix - 1;
    for (auto const& e : fs::directory_iterator(volume, ec)) {
        std::string const name = e.path().filename().string();
        if (name.size() <= kPrefix || !name.starts_with(sifs::kChunkMapTrailerPrefix) ||
            name.find_first_not_of("0123456789", kPrefix) != std::string::npos)
            continue;
        uint64_t const id = std::strtoull(name.c_str() + kPrefix, nullptr, 10);
        // A damaged map names its chunk only as ChunkWithoutMap finds it.
        if (!ChunkMapDamage(e.path().string()).empty()) continue;
        fs::path const chunk = fs::path(volume) / sifs::GetChunkDirName(id);
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ChunkInfo parser;
        ChunkMapTrailerInfo trailer;
        bool const parsed = !text.empty() && parser.parseChunkMapTrailer(text.data(), static_cast<int>(text.size()), trailer) == 0;
        ZqWipe(text);
        if (!parsed) continue;
        for (CDMArchFileInfo const& a : trailer.m_archFiles)
            if (static_cast<uint32_t>(a.m_archFileId) == afId && static_cast<uint32_t>(a.m_chunkSeqNumber) == seq) {
                chunkId = id;
                std::error_code there;
                return fs::exists(chunk, there) ? chunk.string() + " is no chunk of it" : "no " + chunk.string();
            }
    }
    return {};
}

// A chunk on a disk volume whose chunk map is gone or damaged, which no catalogue pass takes.
struct ChunkWithoutItsMap {
    uint64_t id = 0;
    uint32_t afId = 0;
    uint32_t seq = 0;
    // "lies in F, but its chunk map M is ..."
    std::string why;
};

// Every chunk of the volume whose header names its archive file and number and whose chunk map
// is gone or damaged.
std::vector<ChunkWithoutItsMap> ChunksWithoutMaps(std::string const& volume) {
    std::vector<ChunkWithoutItsMap> found;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(volume, ec)) {
        std::string const name = e.path().filename().string();
        size_t const digits = name.find_last_of('_') + 1;
        if (digits == 0 || digits >= name.size() || name.find_first_not_of("0123456789", digits) != std::string::npos)
            continue;
        uint64_t const id = std::strtoull(name.c_str() + digits, nullptr, 10);
        if (name != sifs::GetChunkDirName(id)) continue;
        sifs::SChunkPaths const paths = sifs::BuildChunkPaths(volume, id);
        std::string const damage = ChunkMapDamage(paths.strChunkMapTrailer);
        if (damage.empty()) continue;
        // A deduplicated chunk's header begins its metadata file; a plain chunk is one file.
        std::string const file = hostkit::IsDedupVolume(volume) ? paths.strMetaDataFile : e.path().string();
        std::ifstream in(file, std::ios::binary);
        std::string head(kDrReaderPeekSize, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        ChunkInfo parser;
        ChunkHeaderOnMedia header;
        if (!ChunkInfo::IsChunkHeader(head.data(), static_cast<int>(head.size())) ||
            parser.ParseHeader(head.data(), head.size(), header) != 0 || header.FileId == 0 ||
            header.FileId > UINT32_MAX || header.ChunkSeqNo == 0 || header.ChunkSeqNo > UINT32_MAX)
            continue;
        found.push_back({id, static_cast<uint32_t>(header.FileId), static_cast<uint32_t>(header.ChunkSeqNo),
                         "lies in " + file + ", but its chunk map " + paths.strChunkMapTrailer + " " + damage});
    }
    return found;
}

// The chunk of the archive file of that number on the volume whose chunk map is gone or
// damaged: the line's words for it; empty when the volume holds none.
std::string ChunkWithoutMap(std::string const& volume, uint32_t afId, uint32_t seq, uint64_t& chunkId) {
    for (ChunkWithoutItsMap const& c : ChunksWithoutMaps(volume))
        if (c.afId == afId && c.seq == seq) {
            chunkId = c.id;
            return c.why;
        }
    return {};
}

void NameArchiveFilesOnlyWithoutMaps(CDRDatabase& db, std::vector<DrArchiveFile>& held) {
    std::set<std::string> volumes;
    std::set<uint32_t> known;
    for (DrArchiveFile const& a : held) {
        known.insert(a.afId);
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            HostError ignored;
            if (PlaceOf(db, c, place, ignored) == 0 && !place.tape) volumes.insert(VolumeText(place.medium));
        }
    }
    std::map<uint32_t, DrArchiveFile> unknown;
    for (std::string const& volume : volumes)
        for (ChunkWithoutItsMap const& c : ChunksWithoutMaps(volume)) {
            if (known.count(c.afId) != 0 || unknown.count(c.afId) != 0) continue;
            DrArchiveFile& a = unknown[c.afId];
            a.afId = c.afId;
            a.lost = true;
            a.missing = "archive file " + std::to_string(c.afId) + " cannot be restored whole: chunk " +
                        std::to_string(c.seq) + " " + c.why;
        }
    for (auto& [id, a] : unknown) held.push_back(std::move(a));
    std::sort(held.begin(), held.end(), [](DrArchiveFile const& x, DrArchiveFile const& y) { return x.afId < y.afId; });
}

// A chunk missing from the catalogue that its disk volume shows gone: named by a chunk-map trailer
// there whose chunk is not, lying there without a chunk map the catalogue can take, or lying
// between two chunks of that volume, which was read whole. before and after are the chunks
// around it (null where there is none).
bool GoneFromDisk(uint32_t afId, uint32_t seq, ChunkPlace const* before, ChunkPlace const* after,
                  CataloguedChunks& out) {
    for (ChunkPlace const* p : {before, after}) {
        if (p == nullptr || p->tape) continue;
        uint64_t id = 0;
        if (std::string why = NamedButGone(p->medium, afId, seq, id); !why.empty()) {
            out.goneVolume = VolumeText(p->medium);
            out.goneChunkId = id;
            out.goneWhy = std::move(why);
            out.goneSeq = seq;
            return out.gone = true;
        }
    }
    for (ChunkPlace const* p : {before, after}) {
        if (p == nullptr || p->tape) continue;
        uint64_t id = 0;
        if (std::string why = ChunkWithoutMap(p->medium, afId, seq, id); !why.empty()) {
            out.goneVolume = VolumeText(p->medium);
            out.goneChunkId = id;
            out.goneWhy = std::move(why);
            out.goneSeq = seq;
            out.goneDamaged = true;
            return out.gone = true;
        }
    }
    if (before == nullptr || after == nullptr || before->tape || after->tape || before->medium != after->medium)
        return false;
    out.goneVolume = VolumeText(before->medium);
    out.goneChunkId = before->chunkId + 1;
    out.goneSeq = seq;
    return out.gone = true;
}

// What the passes a catalogue was made of read of each cartridge: the file marks read, merged
// over the passes, and the chunk the last pass that read to its end found it cut inside.
class PassesSeen {
public:
    explicit PassesSeen(CatalogPasses const* passes) {
        if (passes == nullptr) return;
        for (CDRRestoreUtil::CatalogPassEnd const& p : *passes) {
            if (p.barcode.empty()) continue;
            m_read[p.barcode].emplace_back(p.startedAt, p.stoppedBefore != 0 ? p.stoppedBefore : INT_MAX);
            if (p.stoppedBefore == 0) m_cut[p.barcode] = p.cutInside;
            if (p.mapUnread) m_mapUnread.insert_or_assign(p.mapUnread->aFileId, std::pair{p.barcode, *p.mapUnread});
        }
        for (auto& [barcode, ranges] : m_read) {
            std::sort(ranges.begin(), ranges.end());
            std::vector<std::pair<int, int>> merged;
            for (auto const& r : ranges)
                if (!merged.empty() && r.first <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, r.second);
                else
                    merged.push_back(r);
            ranges = std::move(merged);
        }
    }
    // The cartridge a pass found cut inside chunk seq of the archive file; empty when none did.
    std::string CutInside(uint32_t afId, uint32_t seq) const {
        for (auto const& [barcode, cut] : m_cut)
            if (cut && cut->aFileId == afId && cut->seqNo == seq) return barcode;
        return {};
    }
    // The file marks read around the chunk's: [first, first unread); none when no pass read it.
    // A pass that read only its chunk map, in the tape file behind its data, read it.
    std::optional<std::pair<int, int>> ReadAround(ChunkPlace const& p) const {
        auto const at = m_read.find(p.medium);
        if (!p.tape || at == m_read.end()) return std::nullopt;
        int const mark = static_cast<int>(p.fileMark);
        for (auto const& r : at->second)
            if (r.first <= mark + 1 && mark < r.second) return r;
        return std::nullopt;
    }
    // The archive files of which a pass read a chunk but stopped before its chunk map: the
    // catalogue holds nothing of them.
    std::vector<uint32_t> MapsUnread() const {
        std::vector<uint32_t> ids;
        for (auto const& [afId, chunk] : m_mapUnread) ids.push_back(afId);
        return ids;
    }
    // The line for such an archive file (head begins it); empty when no pass left one unread.
    std::string MapUnreadLine(uint32_t afId, std::string const& head) const {
        auto const at = m_mapUnread.find(afId);
        if (at == m_mapUnread.end()) return {};
        auto const& [barcode, chunk] = at->second;
        ChunkPlace place;
        place.medium = barcode;
        place.fileMark = static_cast<uint32_t>(chunk.fileMark);
        std::string const rest = RestUnread(place);
        return head + "a pass read chunk " + std::to_string(chunk.seqNo) + " of it, at file mark " +
               std::to_string(chunk.fileMark) + " of cartridge " + barcode + ", and stopped before its chunk map" +
               (rest.empty() ? std::string() : "; catalogue " + rest);
    }
    // The part of the cartridge after the chunk that no pass read; empty when one read on.
    std::string RestUnread(ChunkPlace const& p) const {
        auto const r = ReadAround(p);
        return r && r->second != INT_MAX
                   ? "the rest of cartridge " + p.medium + ", from file mark " + std::to_string(r->second)
                   : std::string();
    }
    // The part of the cartridge before the chunk that no pass read; empty when one read it.
    std::string StartUnread(ChunkPlace const& p) const {
        auto const r = ReadAround(p);
        return r && r->first > CDRRestoreUtil::kFirstCatalogFileMark
                   ? "the start of cartridge " + p.medium + ", before file mark " + std::to_string(r->first)
                   : std::string();
    }

private:
    std::map<std::string, std::vector<std::pair<int, int>>> m_read;
    std::map<std::string, std::optional<CDRRestoreUtil::ChunkOnTape>> m_cut;
    std::map<uint32_t, std::pair<std::string, CDRRestoreUtil::ChunkOnTape>> m_mapUnread;
};

void AddMapsUnread(std::vector<DrArchiveFile>& held, CatalogPasses const* passes) {
    PassesSeen const seen(passes);
    for (uint32_t const afId : seen.MapsUnread()) {
        if (std::any_of(held.begin(), held.end(), [&](DrArchiveFile const& a) { return a.afId == afId; })) continue;
        auto const at = std::find_if(held.begin(), held.end(), [&](DrArchiveFile const& a) { return a.afId > afId; });
        DrArchiveFile a;
        a.afId = afId;
        a.encryptionKnown = false;
        a.recorded = false;
        a.missing = seen.MapUnreadLine(afId, NotWhollyCatalogued(afId));
        held.insert(at, std::move(a));
    }
}

std::string Kind(ChunkPlace const& p) { return std::string(p.tape ? "cartridge " : "volume "); }

// The line for chunk n that the catalogue lacks, whose neighbours it holds (bySeq).
std::string MissingChunkLine(uint32_t n, std::map<uint32_t, ChunkPlace> const& bySeq, std::string const& missing,
                             PassesSeen const& seen) {
    // It lies on the medium of the chunk before it, of the chunk after it, or between them.
    ChunkPlace const& after = bySeq.upper_bound(n)->second;
    if (n == 1) {
        std::string const start = seen.StartUnread(after);
        return missing + "; catalogue " + (start.empty() ? "the media before " + Kind(after) + after.medium : start);
    }
    ChunkPlace const& before = std::prev(bySeq.lower_bound(n))->second;
    if (std::string const rest = seen.RestUnread(before); !rest.empty()) return missing + "; catalogue " + rest;
    if (before.medium == after.medium) return missing + "; catalogue " + Kind(after) + after.medium;
    return missing + "; catalogue the media between " + Kind(before) + before.medium + " and " + Kind(after) +
           after.medium;
}

// The line for an archive file not closed whose chunks the catalogue holds up to end.
std::string MissingEndLine(CDRDatabase& db, uint32_t afId, uint32_t last, ChunkPlace const& end,
                           std::string const& head, PassesSeen const& seen) {
    std::string const missing = head + "its end is missing after chunk " + std::to_string(last) + " (on " + end.medium + ")";
    // A chunk that ends without its chunk map never went on to another cartridge.
    if (std::string const cut = seen.CutInside(afId, last + 1); !cut.empty())
        return missing + ": it stops unfinished on cartridge " + cut + ", inside chunk " + std::to_string(last + 1) +
               ", which ends there without its chunk map (" + kCutOrKilled + ")";
    if (std::string const rest = seen.RestUnread(end); !rest.empty()) return missing + "; catalogue " + rest;
    // Another archive file written behind it on the medium: its backup stopped there.
    if (uint32_t const behind = ArchiveFileBehind(db, afId, end); behind != 0)
        return missing + ": it stops unfinished on " + Kind(end) + (end.tape ? end.medium : VolumeText(end.medium)) +
               ", where archive file " + std::to_string(behind) + " follows it (" +
               (end.tape ? std::string("its backup was stopped or killed") : StopCause(false)) + ")";
    // Nothing behind it on the medium: a span and a stop there look alike, so both are said.
    return missing + "; catalogue the " + (end.tape ? "cartridge" : "volume") + " that follows " + end.medium +
           " if its backup went on to one; else " + StopsUnfinishedLast(Kind(end) + end.medium, end.tape);
}


}  // namespace

int CataloguedWhole(CDRDatabase& db, uint32_t afId, CataloguedChunks& out, HostError& error,
                    CatalogPasses const* passes) {
    out = {};
    std::string const id = std::to_string(afId);
    auto rec = std::make_unique<AFileMetaDataRec>();
    if (int const rc = db.GetAFileMetaDataInfo(afId, rec.get()); rc == kDrDbNotFound) {
        if (std::string line = PassesSeen(passes).MapUnreadLine(afId, NotWhollyCatalogued(afId)); !line.empty())
            return Fail(error, DmErr::kNoChunkDetails, std::move(line));
        return Fail(error, DmErr::kArchFileNotFound, "No archive file " + id + " in the catalogue");
    } else if (rc != kDrDbOk)
        return Fail(error, DmErr::kArchFileNotFound,
                    "Cannot read archive file " + id + " from the catalogue: code " + std::to_string(rc));
    std::list<AFileChunkMapRec> maps;
    if (int const rc = db.GetChunksToRestore(afId, &maps); rc != kDrDbOk && rc != kDrDbNotFound)
        return Fail(error, MMErr::kUnknownPlatformError, "Cannot read the catalogue: code " + std::to_string(rc));
    std::string const head = NotWhollyCatalogued(afId);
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
    bool const closed = rec->isAFileClosed != 0;
    // Closed without a chunk: its backup held no file, and there is nothing to read.
    if (bySeq.empty() && closed) return 0;
    if (bySeq.empty()) return Fail(error, DmErr::kNoChunkDetails, head + "none of its chunks is; catalogue the media that hold it");
    uint32_t const last = bySeq.rbegin()->first;
    // A chunk the catalogue holds but its volume lost: no further cataloguing brings it back.
    auto goneLine = [&](uint32_t seq, uint32_t of, std::string const& more = {}) {
        std::string const chunk = "archive file " + id + " cannot be restored whole: chunk " + std::to_string(seq) +
                                  (closed ? " of " + std::to_string(of) : std::string());
        if (out.goneDamaged) return Fail(error, DmErr::kNoChunkDetails, chunk + " " + out.goneWhy + more);
        return Fail(error, DmErr::kNoChunkDetails,
                    chunk + " is gone from volume " + out.goneVolume +
                        (out.goneWhy.empty() ? std::string() : " (" + out.goneWhy + ")"));
    };
    for (auto const& [seq, place] : bySeq)
        if (std::string file = GoneFromVolume(place); !file.empty()) {
            out.gone = true;
            out.goneSeq = seq;
            out.goneVolume = VolumeText(place.medium);
            out.goneChunkId = place.chunkId;
            out.goneWhy = "no " + file;
            return goneLine(seq, last);
        }
    for (auto const& [seq, place] : bySeq)
        if (std::string why = CutShortOnVolume(place); !why.empty()) {
            out.gone = out.goneDamaged = true;
            out.goneSeq = seq;
            out.goneVolume = VolumeText(place.medium);
            out.goneChunkId = place.chunkId;
            out.goneWhy = std::move(why);
            return goneLine(seq, last);
        }
    PassesSeen const seen(passes);
    for (uint32_t n = 1; n <= last; ++n) {
        if (bySeq.count(n)) continue;
        std::string const missing =
            head + "chunk " + std::to_string(n) + (closed ? " of " + std::to_string(last) : std::string()) + " missing";
        if (GoneFromDisk(afId, n, n > 1 ? &std::prev(bySeq.lower_bound(n))->second : nullptr,
                         &bySeq.upper_bound(n)->second, out))
            return goneLine(n, last);
        // A later chunk is catalogued: the cartridge a pass found cut inside this one was cut.
        if (std::string const cut = seen.CutInside(afId, n); !cut.empty())
            return Fail(error, DmErr::kNoChunkDetails,
                        missing + ": cartridge " + cut + " ends inside chunk " + std::to_string(n) + " of it (cut)");
        return Fail(error, DmErr::kNoChunkDetails, MissingChunkLine(n, bySeq, missing, seen));
    }
    if (!closed) {
        ChunkPlace const& end = bySeq.rbegin()->second;
        if (GoneFromDisk(afId, last + 1, &end, nullptr, out))
            // A map that is gone is what a backup stopped in that chunk leaves, too.
            return goneLine(last + 1, 0,
                            out.goneDamaged && out.goneWhy.ends_with(" is gone")
                                ? "; " + MissingEndLine(db, afId, last, end, {}, seen)
                                : std::string());
        return Fail(error, DmErr::kNoChunkDetails, MissingEndLine(db, afId, last, end, head, seen));
    }
    // The catalogue's own test, which the restore relies on, agrees.
    if (!db.isAFileCatalogged(afId))
        return Fail(error, DmErr::kNoChunkDetails, head + "the catalogue does not hold it whole");
    return 0;
}

std::string DrCatalogPath(std::string const& db) { return (fs::path(db) / kCatalogStem).string(); }

namespace {

// What a command that reads the kept passes says when it cannot take one in.
constexpr char kPassUnknown[] = ": the advice below does not know what it read";
// The longest part of a line that cannot be read that a notice shows.
constexpr size_t kShownLineBytes = 80;

}  // namespace

CatalogPasses KeptPasses(std::string const& folder, Notice const& notice) {
    CatalogPasses passes;
    std::string const file = (fs::path(folder) / kPassesFile).string();
    auto const say = [&](std::string const& line) {
        if (notice) notice(line);
    };
    // A fifo or a device under the name is never waited on.
    Fd const fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno != ENOENT) say("cannot read " + file + ", the passes the catalogue was made of: " +
                                 std::strerror(errno) + kPassUnknown);
        return passes;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        say(file + " is no regular file, so the passes the catalogue was made of are not read" + kPassUnknown);
        return passes;
    }
    std::string text;
    std::array<char, 4096> chunk{};
    for (ssize_t n; (n = ::read(fd.Get(), chunk.data(), chunk.size())) != 0;) {
        if (n > 0)
            text.append(chunk.data(), static_cast<size_t>(n));
        else if (errno != EINTR) {
            say("cannot read " + file + ", the passes the catalogue was made of: " + std::strerror(errno) +
                kPassUnknown);
            return passes;
        }
    }
    std::istringstream in(text);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        CDRRestoreUtil::CatalogPassEnd p;
        CDRRestoreUtil::ChunkOnTape chunkRead;
        std::string more;
        if (!(fields >> p.startedAt >> p.stoppedBefore >> chunkRead.aFileId >> chunkRead.seqNo >> chunkRead.fileMark >>
              p.barcode) ||
            (fields >> more)) {
            std::string const shown = line.size() > kShownLineBytes ? line.substr(0, kShownLineBytes) + "..." : line;
            say("cannot read line " + std::to_string(number) + " of " + file + " (\"" + shown +
                "\"), a pass the catalogue was made of" + kPassUnknown);
            continue;
        }
        // The chunk read last without its map: the cartridge cut inside it when the pass read
        // to the end, else its map lay past the pass's end.
        if (chunkRead.aFileId != 0) (p.stoppedBefore == 0 ? p.cutInside : p.mapUnread) = chunkRead;
        passes.push_back(std::move(p));
    }
    return passes;
}

int KeepPass(std::string const& folder, CDRRestoreUtil::CatalogPassEnd const& pass, HostError& error) {
    std::string const file = (fs::path(folder) / kPassesFile).string();
    CDRRestoreUtil::ChunkOnTape const chunkRead =
        (pass.stoppedBefore == 0 ? pass.cutInside : pass.mapUnread).value_or(CDRRestoreUtil::ChunkOnTape{});
    std::string line = std::to_string(pass.startedAt) + ' ' + std::to_string(pass.stoppedBefore) + ' ' +
                       std::to_string(chunkRead.aFileId) + ' ' + std::to_string(chunkRead.seqNo) + ' ' +
                       std::to_string(chunkRead.fileMark) + ' ' + pass.barcode + '\n';
    std::string const cannot = "Cannot keep the pass in " + file +
                               " beside the catalogue that holds what it read (dr list and dr restore will not know "
                               "what it left unread)";
    Fd const fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.Valid()) return FailErrno(error, errno, cannot);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return FailErrno(error, errno, cannot);
    if (!S_ISREG(st.st_mode)) return Fail(error, kBadArgument, cannot + ": it is no regular file");
    // A last line without its end (the file edited by hand) ends before this pass begins.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd.Get(), &last, 1, st.st_size - 1) != 1) return FailErrno(error, errno, cannot);
    if (last != '\n') line.insert(line.begin(), '\n');
    for (size_t done = 0; done < line.size();) {
        ssize_t const n = ::write(fd.Get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FailErrno(error, n < 0 ? errno : EIO, cannot);
        done += static_cast<size_t>(n);
    }
    return 0;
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

}  // namespace dmhost
