// dmhost: backs files up into the data path and gets them back, as a media host does.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostSession.h"

namespace {

constexpr char kUsage[] =
    "usage: dmhost backup --volume DIR [--block-kb N] [--chunk-mb N] [--no-crc] [--dedup] SOURCE...\n"
    "       dmhost backup --tape DRIVE --barcode B[,B2...] [--block-kb N] [--chunk-mb N] [--crc|--no-crc] SOURCE...\n"
    "       dmhost restore --archive-file ID --to DIR\n"
    "       dmhost verify --archive-file ID\n"
    "       dmhost list\n"
    "       dmhost rebuild-ddb --volume DIR\n"
    "       dmhost dr catalog (--tape DRIVE | --volume FOLDER) --db DIR [--job ID] [--start-fm N] [--end-fm N]\n"
    "       dmhost dr catalog --mount-path MP --media-id N --db DIR [--job ID]\n"
    "       dmhost dr list --db DIR\n"
    "       dmhost dr export --db DIR --to DIR\n"
    "       dmhost dr restore --db DIR (--archive-file ID | --name NAME) --to DIR [--tape DRIVE]\n"
    "                         [--pass-phrase-file F] [--ask]\n"
    "       dmhost dr restore --by-file-marks --tape DRIVE --to DIR [--db DIR]\n"
    "       dmhost help (or --help, -h, after any command too): this text\n"
    "The stand-ins keep their state in $ZQ_PLATFORM_HOME (default ./zqplatform); DRIVE names a drive of the\n"
    "tape lab ($ZQ_TAPE_LAB, else tapelab there), added with blank cartridges B... when missing; a full\n"
    "cartridge spans onto the next barcode. list shows a tape volume as VOLUME:BARCODE.\n"
    "dr works without the central server: catalog reads the cartridge in DRIVE, or a volume's V_<id> FOLDER,\n"
    "into the catalogue in DIR (its log: DIR/DrRestore.log); restore reads an archive file back from the\n"
    "volumes the catalogue names, putting each cartridge it asks for into DRIVE (--ask: you do, then press\n"
    "ENTER); F holds pass phrases, one a line. --by-file-marks restores what the cartridge in DRIVE holds\n"
    "without a catalogue (its label and log go to --db DIR when given). catalog --mount-path reads every\n"
    "V_<id> volume of MP's ZQ_MAGNETIC folder, as the tape catalogue job does for disk media N, into one\n"
    "catalogue (a rerun of the job starts it afresh); export writes the catalogue as the central server's\n"
    "capture files into the --to DIR and names them.\n"
    "Exit status: 0 done, 1 failed (or the rebuilt database differs), 2 usage, 3 backed up or restored\n"
    "without what could not be read.\n";

// A backup that left out files or folders it could not read.
constexpr int kExitUnreadable = 3;

int Usage(char const* why) {
    std::fprintf(stderr, "dmhost: %s\n%s", dmhost::Printable(why).c_str(), kUsage);
    return 2;
}

int Usage(std::string const& why) { return Usage(why.c_str()); }

// Flags that take the next argument as their value.
constexpr char const* kValueFlags[] = {"--volume", "--tape",   "--barcode",    "--block-kb", "--chunk-mb",
                                       "--archive-file", "--to", "--db", "--mount-path", "--media-id",
                                       "--job",    "--start-fm", "--end-fm", "--name", "--pass-phrase-file"};

bool IsHelp(std::string const& a) { return a == "--help" || a == "-h"; }

// A flag whose value is missing: the last argument, or followed by another flag. Empty when
// every flag has one.
std::string FlagWithoutValue(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        for (char const* flag : kValueFlags)
            if (std::strcmp(argv[i], flag) == 0 && (i + 1 == argc || std::strncmp(argv[i + 1], "--", 2) == 0))
                return flag;
    return {};
}

// The status of a run a signal stopped, as the shell shows one killed by it.
constexpr int kExitSignalBase = 128;

int Report(dmhost::HostError const& e) {
    if (int const stop = dmhost::StopSignal(); stop != 0) {
        std::fprintf(stderr, "dmhost: %s\n", dmhost::Printable(e.text).c_str());
        return kExitSignalBase + stop;
    }
    std::fprintf(stderr, "dmhost: error %lld: %s\n", static_cast<long long>(e.code), dmhost::Printable(e.text).c_str());
    return 1;
}

extern "C" void OnStopSignal(int signal) { dmhost::RequestStop(signal); }

// Ctrl-C or SIGTERM ends a backup, restore or verify at its next record, cleaned up; a
// second one ends the process at once.
void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int const signal : {SIGINT, SIGTERM}) ::sigaction(signal, &sa, nullptr);
}

double MB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? MB(bytes) / seconds : 0; }

// A live line on a terminal only; piped output stays clean.
dmhost::Progress ProgressLine() {
    if (!::isatty(STDERR_FILENO)) return {};
    return [](uint64_t bytes, double seconds) {
        std::fprintf(stderr, "\r%.1f MB, %.1f MB/s   ", MB(bytes), Rate(bytes, seconds));
        std::fflush(stderr);
    };
}

void EndProgressLine() {
    if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "\r%40s\r", "");
}

bool Number(char const* text, long long low, long long high, int& out) {
    char* end = nullptr;
    errno = 0;
    long long const v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// "B1,B2": each a cartridge's barcode, none empty.
bool Barcodes(char const* text, std::vector<std::string>& out) {
    std::string const all = text;
    for (size_t at = 0; at <= all.size();) {
        size_t const comma = std::min(all.find(',', at), all.size());
        if (comma == at) return false;
        out.push_back(all.substr(at, comma - at));
        at = comma + 1;
    }
    return true;
}

void PrintSummary(char const* what, dmhost::StreamSummary const& s) {
    std::printf("%s: archive file %d, %llu files, %llu bytes (%llu records, %llu bytes on media), %.2f s, %.1f MB/s",
                what, s.afId, static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.streamBytes), s.seconds,
                Rate(s.bytes, s.seconds));
    if (s.skipped) std::printf(", %llu skipped", static_cast<unsigned long long>(s.skipped));
    if (!s.unreadable.empty()) std::printf(", %zu unreadable", s.unreadable.size());
    std::printf("\n");
}

// What the chunk closes counted of a dedup backup: bytes stored new and bytes that
// referenced stored blocks, and how many blocks of each.
void PrintDedup(char const* indent, ArchiveFileDedup const& d) {
    std::printf("%sdedup: new %lld referenced %lld primaries %lld references %lld\n", indent,
                static_cast<long long>(d.primaryBytes), static_cast<long long>(d.referencedBytes),
                static_cast<long long>(d.primaries), static_cast<long long>(d.references));
}

// "dmhost dr ...": the commands after "dr".
int Dr(int argc, char** argv) {
    if (argc < 3) return Usage("dr needs catalog, list, export or restore");
    std::string const command = argv[2];
    dmhost::HostError error;
    if (command == "catalog" || command == "list") {
        dmhost::DrCatalogOptions o;
        for (int i = 3; i < argc; ++i) {
            std::string const a = argv[i];
            int n = 0;
            if (a == "--db" && i + 1 < argc) {
                o.db = argv[++i];
            } else if (command == "list") {
                return Usage("unknown argument " + a);
            } else if (a == "--tape" && i + 1 < argc) {
                o.tapeDrive = argv[++i];
            } else if (a == "--volume" && i + 1 < argc) {
                o.volume = argv[++i];
            } else if (a == "--mount-path" && i + 1 < argc) {
                o.mountPath = argv[++i];
            } else if (a == "--media-id" && i + 1 < argc) {
                if (!Number(argv[++i], 1, 0x7fffffff, n)) return Usage("--media-id takes a positive number");
                o.mediaId = static_cast<uint64_t>(n);
            } else if (a == "--job" && i + 1 < argc) {
                if (!Number(argv[++i], 0, 0x7fffffff, n)) return Usage("--job takes a number");
                o.jobId = static_cast<unsigned long>(n);
            } else if (a == "--start-fm" && i + 1 < argc) {
                if (!Number(argv[++i], 1, 0x7fffffff, o.startFileMark)) return Usage("--start-fm takes a positive number");
            } else if (a == "--end-fm" && i + 1 < argc) {
                if (!Number(argv[++i], -1, 0x7fffffff, o.endFileMark)) return Usage("--end-fm takes -1 or a number");
            } else {
                return Usage("unknown argument " + a);
            }
        }
        if (o.db.empty()) return Usage("dr " + command + " needs --db");
        if (command == "catalog") {
            if (!o.volume.empty() + !o.tapeDrive.empty() + !o.mountPath.empty() != 1)
                return Usage("dr catalog needs one of --tape, --volume and --mount-path");
            if (o.mountPath.empty() != (o.mediaId == 0)) return Usage("--media-id goes with --mount-path");
            if (!o.mountPath.empty() && (o.startFileMark != 0 || o.endFileMark != 0))
                return Usage("a mount path is catalogued whole: no --start-fm or --end-fm");
        }
        std::vector<dmhost::DrArchiveFile> found;
        if ((command == "catalog" ? dmhost::DrCatalog(o, found, error) : dmhost::DrList(o.db, found, error)) != 0)
            return Report(error);
        if (found.empty()) {
            std::printf("dr %s: %s holds no archive file\n", command.c_str(),
                        command == "catalog" ? "the medium" : "the catalogue");
            return 0;
        }
        std::printf("%-10s %-7s %-10s %-10s  %s\n", "archive", "state", "chunks", "encrypted", "name");
        for (auto const& a : found)
            std::printf("%-10u %-7s %-10s %-10s  %s\n", a.afId, a.closed ? "closed" : "open",
                        a.catalogued ? "yes" : "none", a.encryptionType ? "yes" : "no",
                        dmhost::Printable(a.name).c_str());
        return 0;
    }
    if (command == "export") {
        std::string db;
        std::string to;
        for (int i = 3; i < argc; ++i) {
            std::string const a = argv[i];
            if (a == "--db" && i + 1 < argc)
                db = argv[++i];
            else if (a == "--to" && i + 1 < argc)
                to = argv[++i];
            else
                return Usage("unknown argument " + a);
        }
        if (db.empty() || to.empty()) return Usage("dr export needs --db and --to");
        std::list<std::string> files;
        if (dmhost::DrExport(db, to, files, error) != 0) return Report(error);
        for (auto const& f : files) std::printf("%s\n", f.c_str());
        std::printf("dr export: %zu files\n", files.size());
        return 0;
    }
    if (command == "restore") {
        dmhost::DrRestoreOptions o;
        for (int i = 3; i < argc; ++i) {
            std::string const a = argv[i];
            int n = 0;
            if (a == "--db" && i + 1 < argc) {
                o.db = argv[++i];
            } else if (a == "--archive-file" && i + 1 < argc) {
                if (!Number(argv[++i], 1, 0x7fffffff, n)) return Usage("--archive-file takes a positive number");
                o.afId = static_cast<uint32_t>(n);
            } else if (a == "--name" && i + 1 < argc) {
                o.name = argv[++i];
            } else if (a == "--to" && i + 1 < argc) {
                o.to = argv[++i];
            } else if (a == "--tape" && i + 1 < argc) {
                o.tapeDrive = argv[++i];
            } else if (a == "--pass-phrase-file" && i + 1 < argc) {
                o.passPhraseFile = argv[++i];
            } else if (a == "--ask") {
                o.ask = true;
            } else if (a == "--by-file-marks") {
                o.byFileMarks = true;
            } else {
                return Usage("unknown argument " + a);
            }
        }
        if (o.to.empty()) return Usage("dr restore needs --to");
        if (o.byFileMarks) {
            if (o.tapeDrive.empty()) return Usage("dr restore --by-file-marks needs --tape");
            if (o.afId != 0 || !o.name.empty())
                return Usage("dr restore --by-file-marks restores what the cartridge holds");
        } else {
            if (o.db.empty()) return Usage("dr restore needs --db");
            if ((o.afId == 0) == o.name.empty()) return Usage("dr restore needs --archive-file or --name");
        }
        o.show = [&o](std::string const& text, int kind) {
            // Progress sizes would flood a log; requests wait for the user when --ask.
            if (kind == 6) return;
            std::printf("%s\n", text.c_str());
            if (kind == 0 && o.ask) std::fflush(stdout);
        };
        dmhost::StreamSummary summary;
        if (dmhost::DrRestore(o, summary, error) != 0) return Report(error);
        std::string const what = o.byFileMarks ? "by file marks" : "archive file " + std::to_string(summary.afId);
        std::printf("dr restore: %s, %llu files, %llu bytes", what.c_str(),
                    static_cast<unsigned long long>(summary.files), static_cast<unsigned long long>(summary.bytes));
        if (!summary.unreadable.empty()) std::printf(", %zu left out", summary.unreadable.size());
        std::printf("\n");
        for (auto const& u : summary.unreadable) std::fprintf(stderr, "dmhost: left out %s\n", u.c_str());
        return summary.unreadable.empty() ? 0 : kExitUnreadable;
    }
    return Usage("unknown dr command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage("no command");
    std::string const command = argv[1];
    // "help", "--help" or "-h" as the command, or among a command's arguments.
    bool help = command == "help" || (argc > 2 && std::string(argv[1]) == "dr" && std::string(argv[2]) == "help");
    for (int i = 1; i < argc && !help; ++i) help = IsHelp(argv[i]);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::string const flag = FlagWithoutValue(argc, argv); !flag.empty()) return Usage(flag + " needs a value");
    dmhost::HostError error;
    dmhost::StreamSummary summary;
    if (command == "backup") {
        dmhost::BackupOptions o;
        for (int i = 2; i < argc; ++i) {
            std::string const a = argv[i];
            if (a == "--volume" && i + 1 < argc) {
                o.volume = argv[++i];
            } else if (a == "--tape" && i + 1 < argc) {
                o.tapeDrive = argv[++i];
            } else if (a == "--barcode" && i + 1 < argc) {
                if (!Barcodes(argv[++i], o.barcodes)) return Usage("--barcode takes barcodes separated by ','");
            } else if (a == "--block-kb" && i + 1 < argc) {
                if (!Number(argv[++i], dmhost::kMinBlockKB, dmhost::kMaxBlockKB, o.blockKB))
                    return Usage("--block-kb takes " + std::to_string(dmhost::kMinBlockKB) + " to " +
                                 std::to_string(dmhost::kMaxBlockKB) + ": a volume label needs " +
                                 std::to_string(dmhost::kMinBlockKB) + " KB");
            } else if (a == "--chunk-mb" && i + 1 < argc) {
                if (!Number(argv[++i], 1, 1 << 20, o.chunkMB)) return Usage("--chunk-mb takes a positive number");
            } else if (a == "--crc" || a == "--no-crc") {
                o.crc = a == "--crc";
            } else if (a == "--dedup") {
                o.dedup = true;
            } else if (a.rfind("--", 0) == 0) {
                return Usage("unknown option " + a);
            } else {
                o.sources.push_back(a);
            }
        }
        if (o.volume.empty() == o.tapeDrive.empty() || o.sources.empty())
            return Usage("backup needs --volume or --tape, and a SOURCE");
        if (!o.tapeDrive.empty() && o.barcodes.empty()) return Usage("backup --tape needs --barcode");
        if (o.tapeDrive.empty() && !o.barcodes.empty()) return Usage("--barcode goes with --tape");
        CatchStopSignals();
        int const r = dmhost::Backup(o, summary, error, ProgressLine(), [](std::string const& line) {
            EndProgressLine();
            std::fprintf(stderr, "dmhost: %s\n", dmhost::Printable(line).c_str());
        });
        EndProgressLine();
        for (auto const& u : summary.unreadable)
            std::fprintf(stderr, "dmhost: cannot read %s\n", dmhost::Printable(u).c_str());
        if (r != 0) return Report(error);
        std::printf("archive file %d\n", summary.afId);
        PrintSummary("backup", summary);
        if (summary.dedup) PrintDedup("", summary.dedupSums);
        return summary.unreadable.empty() ? 0 : kExitUnreadable;
    }
    if (command == "restore" || command == "verify") {
        int afId = 0;
        std::string to;
        for (int i = 2; i < argc; ++i) {
            std::string const a = argv[i];
            if (a == "--archive-file" && i + 1 < argc) {
                if (!Number(argv[++i], 1, 0x7fffffff, afId)) return Usage("--archive-file takes a positive number");
            } else if (a == "--to" && i + 1 < argc && command == "restore") {
                to = argv[++i];
            } else {
                return Usage("unknown argument " + a);
            }
        }
        if (afId == 0) return Usage("--archive-file is needed");
        CatchStopSignals();
        if (command == "restore") {
            if (to.empty()) return Usage("restore needs --to");
            int const r = dmhost::Restore(afId, to, summary, error, ProgressLine());
            EndProgressLine();
            if (r != 0) return Report(error);
            PrintSummary("restore", summary);
            return 0;
        }
        if (dmhost::Verify(afId, summary, error) != 0) return Report(error);
        PrintSummary("verify", summary);
        for (auto const& line : summary.mountPathReport) std::printf("verify: %s\n", line.c_str());
        if (summary.crcRecords == 0 && summary.records != 0)
            std::printf("verify: no record carries a CRC: checked sizes only\n");
        else if (summary.crcRecords < summary.records)
            std::printf("verify: %llu of %llu records carry no CRC: checked their sizes only\n",
                        static_cast<unsigned long long>(summary.records - summary.crcRecords),
                        static_cast<unsigned long long>(summary.records));
        return 0;
    }
    if (command == "list") {
        if (argc != 2) return Usage("list takes no arguments");
        std::vector<ArchiveFileListing> all;
        std::map<int64_t, std::string> barcodes;
        if (dmhost::List(all, error, &barcodes) != 0) return Report(error);
        std::printf("%-10s %-5s %-7s %14s %14s %7s  %s\n", "archive", "copy", "state", "bytes", "logical", "chunks",
                    "volumes");
        for (auto const& l : all) {
            std::string volumes;
            for (int64_t v : l.volumes) {
                volumes += (volumes.empty() ? "" : ",") + std::to_string(v);
                if (auto b = barcodes.find(v); b != barcodes.end()) volumes += ":" + b->second;
            }
            std::printf("%-10lld %-5lld %-7s %14lld %14lld %7lld  %s\n", static_cast<long long>(l.afId),
                        static_cast<long long>(l.copyId), l.failed ? "failed" : l.closed ? "closed" : "open",
                        static_cast<long long>(l.physSize), static_cast<long long>(l.logSize),
                        static_cast<long long>(l.chunks), volumes.empty() ? "-" : volumes.c_str());
            if (l.dedup) PrintDedup("           ", l.dedupSums);
        }
        return 0;
    }
    if (command == "rebuild-ddb") {
        std::string volume;
        for (int i = 2; i < argc; ++i) {
            std::string const a = argv[i];
            if (a == "--volume" && i + 1 < argc)
                volume = argv[++i];
            else
                return Usage("unknown argument " + a);
        }
        if (volume.empty()) return Usage("rebuild-ddb needs --volume");
        dmhost::RebuildSummary rebuilt;
        if (dmhost::RebuildDdb(volume, rebuilt, error) != 0) return Report(error);
        std::printf("rebuild-ddb: engine %u, %llu chunks, %llu links, %llu primaries, rebuilt in %s\n",
                    rebuilt.engineId, static_cast<unsigned long long>(rebuilt.chunks),
                    static_cast<unsigned long long>(rebuilt.links), static_cast<unsigned long long>(rebuilt.primaries),
                    rebuilt.rebuiltPath.c_str());
        for (auto const& line : rebuilt.damagedLinks) std::printf("rebuild-ddb: damaged link: %s\n", line.c_str());
        bool const damaged = !rebuilt.damagedLinks.empty();
        if (rebuilt.installed) {
            std::printf("rebuild-ddb: the live engine was missing: the rebuilt one now serves the store\n");
            return 0;
        }
        if (rebuilt.liveMissing) {
            std::printf("rebuild-ddb: the live engine is missing; the rebuilt one is not put in its place: %zu links "
                        "are damaged\n",
                        rebuilt.damagedLinks.size());
            return 1;
        }
        if (rebuilt.unfinishedReferences != 0)
            std::printf("rebuild-ddb: %llu references to %llu primaries in the live engine are on no committed chunk: "
                        "left by jobs that never finished\n",
                        static_cast<unsigned long long>(rebuilt.unfinishedReferences),
                        static_cast<unsigned long long>(rebuilt.unfinishedPrimaries));
        if (!rebuilt.difference.empty()) {
            std::printf("rebuild-ddb: differs from the live engine: %s\n", rebuilt.difference.c_str());
            return 1;
        }
        if (damaged) return 1;
        std::printf("rebuild-ddb: equal to the live engine%s\n",
                    rebuilt.unfinishedReferences != 0 ? " but for those references" : "");
        return 0;
    }
    if (command == "dr") return Dr(argc, argv);
    return Usage("unknown command " + command);
}
