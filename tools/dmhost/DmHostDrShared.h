// What the disaster-recovery tool's files share: the lab drive a command holds, the catalogue
// it opens and lists, and where a catalogued chunk lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "common/DmErrorCodes.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/server/MMErrorCodes.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostMover.h"

namespace dmhost {

namespace fs = std::filesystem;

constexpr char kLogFile[] = "DrRestore.log";

// The lab drive of that name, which must be there: the tool adds no drive. The tool holds it
// while it reads, as a job does: a drive another job holds is refused, naming the holder, and
// no backup positions the cartridge under the tool.
int LabDrive(std::string const& drive, std::string& device, ZqTapeDriveHold& hold, HostError& error);
// Fails naming the drive when there is no tape lab: a command that reads a cartridge makes none
// (nor, called before it enters the platform home, a home).
int NeedLab(std::string const& drive, HostError& error);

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
        if (!whole && !create) return FailMissing(folder, error);
        if (!m_db.Init()) return Fail(error, MMErr::kUnknownPlatformError, "Cannot start the catalogue engine");
        m_open = true;
        if (!(whole ? m_db.OpenDb(base) : m_db.CreateDb(base)))
            return Fail(error, MMErr::kUnknownPlatformError,
                        std::string(whole ? "Cannot open" : "Cannot create") + " the catalogue " + base);
        return 0;
    }
    CDRDatabase* Db() { return &m_db; }
    // The folder holds no whole catalogue.
    static int FailMissing(std::string const& folder, HostError& error) {
        return Fail(error, DmErr::kArchFileNotFound, "No catalogue in " + folder);
    }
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
std::string StopsUnfinishedLast(std::string const& medium, bool tape);
// Why an archive file's chunks stop on their medium, as far as the medium tells.
std::string StopCause(bool tape);
// Why a chunk ends at the end of its cartridge without its chunk map, which a span writes first.
constexpr char kCutOrKilled[] = "the cartridge cut inside it, or its backup stopped or killed";

// The archive files of the catalogue; passes, those it was made of, name what they left out.
int ListCatalog(CDRDatabase& db, std::vector<DrArchiveFile>& out, HostError& error,
                CatalogPasses const* passes = nullptr);

// The passes over cartridges kept beside the catalogue of the folder, in the order they ran.
// Each line that cannot be read is named to notice and passed over; the file is read only when
// it is a regular one, never waited on.
CatalogPasses KeptPasses(std::string const& folder, Notice const& notice);
// The pass just made over a cartridge, kept beside the catalogue as a line of its own: the
// first file mark read, the first left unread (0: read to the end), the chunk read last without
// its chunk map (archive file, chunk number, file mark; 0 0 0 for none: with the pass read to
// the end the cartridge ends inside it, else its map lay past the pass's end) and the barcode,
// e.g. "2 6 0 0 0 R1". -1 naming the file when it cannot be kept.
int KeepPass(std::string const& folder, CDRRestoreUtil::CatalogPassEnd const& pass, HostError& error);
constexpr char kPassesFile[] = "DrCatalogPasses";

// The id of the archive file of that name in the catalogue.
int ArchiveFileNamed(CDRDatabase& db, std::string const& name, uint32_t& afId, HostError& error);

// Where a catalogued chunk lies: the cartridge's barcode, or the disk volume's folder.
struct ChunkPlace {
    std::string medium;
    bool tape = true;
    uint32_t fileMark = 0;
    uint64_t chunkId = 0;
};

int PlaceOf(CDRDatabase& db, AFileChunkMapRec const& c, ChunkPlace& out, HostError& error);

// What is wrong with a volume's chunk-map file, as a line says it after the file ("is gone",
// "is cut short: 32768 of its 65536 bytes", "is damaged: it does not parse"); empty when it
// reads whole.
std::string ChunkMapDamage(std::string const& file);
// Whether the file is a volume's chunk-map file, by its name.
bool IsChunkMapFile(std::string const& file);

// A volume folder as a line names it, without the separator the catalogue may end it with.
std::string VolumeText(std::string const& folder);

// The utility's log in the catalogue's folder; refused when the name does not fit.
int StartLog(CDRRestoreUtil& util, std::string const& folder, HostError& error);

}  // namespace dmhost
