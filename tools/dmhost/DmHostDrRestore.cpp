// The disaster-recovery tool's restore: the user's side of the utility's requests (the volume
// prompt, the pass phrases) and the restore of archive files from a cartridge or a volume.
#include "tools/dmhost/DmHostDr.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <list>
#include <map>
#include <memory>

#include "hostkit/HostSetup.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqWipe.h"
#include "platform/crypto/Zqc.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MMErrorCodes.h"
#include "tools/dmhost/DmHostDrShared.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"
#include "tools/dmhost/DmHostVolumes.h"

namespace dmhost {
namespace {

// The tape catalogue job's log, in the platform's log-files folder.
// The volume prompt of the utility, around the volume it names.
constexpr char kPromptHead[] = "Insert volume with BarCode ";
constexpr char kPromptTail[] = " and then press ENTER to continue.";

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
    // The pass phrases are handed to the utility one at a time, as a user would type them, so
    // that a stop signal ends their trying between two. The next to hand, whether the
    // utility asks again after one failed, and the one that opened the last key asked for
    // (-1: none).
    std::vector<PassPhraseTry> tries;
    size_t next = 0;
    bool again = false;
    int opened = -1;
    // A stop signal ended the trying: the utility's refusal that follows is not shown.
    bool tryingStopped = false;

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
        if (tryingStopped) return false;
        if (kind == DrDisplay::kRequest) return Request(text);
        // The questions are not shown: the file's pass phrases answer them, and nobody is
        // there to type another.
        if (kind == DrDisplay::kAskPassPhrase) {
            // A question not asked again after a failure is that of the next archive file.
            if (!again) next = 0;
            again = false;
            if (!MorePassPhrases()) return false;
            opened = static_cast<int>(next);
            text.assign(tries[next++].phrase);
            return true;
        }
        if (kind == DrDisplay::kPassPhraseFailed) {
            opened = -1;
            again = MorePassPhrases();
            return again;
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
            bool const answered = ReadAnswerLine(STDIN_FILENO, line);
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

    // Whether a pass phrase is left to hand over and no stop signal came.
    bool MorePassPhrases() {
        if (int const stop = StopSignal(); stop != 0) {
            FailStopped(stopped, stop, TryingPassPhrases(passPhraseFile));
            tryingStopped = true;
            return false;
        }
        refused = next == tries.size();
        return !refused;
    }

    // After the key of the archive file was asked for: says when only the part before a NUL
    // byte of a pass phrase opened it.
    void SayWhatOpened(uint32_t afId) {
        if (opened >= 0 && tries[static_cast<size_t>(opened)].cut)
            Show(CutPassPhraseOpened(passPhraseFile, afId), DrDisplay::kInfo);
        opened = -1;
    }

    static bool Callback(std::string& text, int kind, void* context) {
        return static_cast<DrUser*>(context)->Answer(text, kind);
    }
};

// Whether the file is what the standard input reads, however it is named.
bool IsStandardInput(std::string const& file) {
    struct stat named {};
    struct stat input {};
    return ::stat(file.c_str(), &named) == 0 && ::fstat(STDIN_FILENO, &input) == 0 && named.st_dev == input.st_dev &&
           named.st_ino == input.st_ino;
}

// The user's side had no pass phrase that opens the archive file's key; cause says why the last
// one tried did not.
int FailKeyShut(DrUser const& user, uint32_t afId, std::string const& cause, HostError& error) {
    return Fail(error, kRefused,
                "Archive file " + std::to_string(afId) + " is encrypted: " +
                    PassPhraseRefusal(user.passPhraseFile, user.given) + (cause.empty() ? "" : ": " + cause));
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
    for (DrArchiveFile const& a : found) {
        if (!a.chunks.empty()) ends[a.afId] = a.closed;
        if (a.encryptionType == 0) continue;
        bool const open = tool.PrepareCipher(a.afId, ciphers[a.afId]);
        user.SayWhatOpened(a.afId);
        if (open) continue;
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

// A catalogued restore that failed on a cartridge holding fewer file marks than the catalogue
// recorded on it (put back to an older copy, or cut) says so, as the plain restore does.
void NameCartridgeEndingEarly(CDRDatabase& db, uint32_t afId, CataloguedChunks const& whole, HostError& error) {
    // Each cartridge's marks up to its last catalogued chunk's map: that chunk stands at file
    // mark N, its map in the tape file behind, which ends with mark N + 1.
    std::map<std::string, int64_t> recorded;
    for (AFileChunkMapRec const& c : whole.chunks) {
        ChunkPlace place;
        HostError ignored;
        if (PlaceOf(db, c, place, ignored) != 0 || !place.tape) continue;
        int64_t& marks = recorded[place.medium];
        marks = std::max(marks, static_cast<int64_t>(place.fileMark) + 1);
    }
    for (auto const& [barcode, marks] : recorded)
        if (std::string const line = FewerFileMarks(barcode, marks); !line.empty()) {
            error.text = "Reading archive file " + std::to_string(afId) + ": " + line;
            return;
        }
}

}  // namespace

int DrRestore(DrRestoreOptions const& options, StreamSummary& summary, HostError& error, Notice const& notice) {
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
    // The answers to the requests are read from the standard input: the pass phrases read from
    // it first would take them (and the answers, the pass phrases).
    if (options.ask && !options.passPhraseFile.empty() && IsStandardInput(user.passPhraseFile))
        return Fail(error, kBadArgument,
                    "--pass-phrase-file " + options.passPhraseFile +
                        " is the standard input, from which --ask reads the answers: give the pass phrases in a "
                        "file of their own");
    if (ReadPassPhraseFile(user.passPhraseFile, user.passPhrases, error) != 0) return -1;
    user.given = user.passPhrases.size();
    user.tries = PassPhraseTries(user.passPhrases);
    // A restore that cannot start makes no platform home.
    if (!options.byFileMarks && !Catalog::Whole(db)) return Catalog::FailMissing(db, error);
    if (!options.tapeDrive.empty() && NeedLab(options.tapeDrive, error) != 0) return -1;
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
    CataloguedChunks whole;
    if (!options.byFileMarks) {
        if (afId == 0 && ArchiveFileNamed(*catalog.Db(), options.name, afId, error) != 0) return -1;
        summary.afId = static_cast<int>(afId);
        CatalogPasses const passes = KeptPasses(catalogFolder, notice);
        if (CataloguedWhole(*catalog.Db(), afId, whole, error, &passes) != 0) {
            // One known only from a chunk whose map is damaged is named as the list names it.
            std::vector<DrArchiveFile> listed;
            HostError ignored;
            if (error.code == DmErr::kArchFileNotFound && ListCatalog(*catalog.Db(), listed, ignored, &passes) == 0)
                for (DrArchiveFile const& a : listed)
                    if (a.afId == afId && !a.missing.empty()) Fail(error, DmErr::kNoChunkDetails, a.missing);
            return -1;
        }
        if (whole.onTape && options.tapeDrive.empty()) {
            std::string list;
            for (std::string const& c : whole.cartridges) list += (list.empty() ? "" : ", ") + c;
            return Fail(error, kBadArgument,
                        "Archive file " + std::to_string(afId) + " lies on cartridge" +
                            (whole.cartridges.size() > 1 ? "s " : " ") + list + ": give --tape DRIVE to read it");
        }
    }
    if (!options.byFileMarks && RecordDedupMountPaths(*catalog.Db(), error) != 0) return -1;
    FolderIds volumes;
    if (HomeVolumeFolders(volumes, error) != 0) return -1;
    std::unique_ptr<FileWriter> writer;
    if (OpenRestoreFolder(root, writer, error, std::move(volumes)) != 0) return -1;
    DrTool tool(catalog.Db(), device, device.empty() ? kDrDiskMediaType : hostkit::kLabTapeMediaType);
    if (StartLog(tool, db.empty() ? catalogFolder : db, error) != 0) return -1;
    tool.SetCatalogDbPath(catalogFolder);
    tool.SetDisplayCB(&DrUser::Callback, &user);
    tool.SetWriter(writer.get());
    tool.SetEndings(std::move(endings));
    tool.SetCiphers(std::move(ciphers));
    bool ok = false;
    if (options.byFileMarks)
        ok = tool.RestoreByFileMarks();
    else
        ok = tool.RestoreOperation(afId);
    if (!options.byFileMarks) user.SayWhatOpened(afId);
    summary = tool.Summary();
    int r = 0;
    if (!ok) {
        if (user.stopped.code != 0)
            error = user.stopped;
        else if (user.refused && !options.byFileMarks)
            FailKeyShut(user, afId, tool.GetLastErrorMsg(), error);
        else
            error = tool.Error();
        // A cartridge refused by its label is another medium, not an older copy: its line stands.
        if (user.stopped.code == 0 && !user.refused && !options.byFileMarks &&
            error.code != MMErr::kWrongMediaMounted)
            NameCartridgeEndingEarly(*catalog.Db(), afId, whole, error);
        r = -1;
    } else if ((r = writer->Finish(error)) == 0) {
        r = writer->PutInPlace(error);
    }
    if (r != 0) writer->KeepWhole(error);
    return r;
}

}  // namespace dmhost
