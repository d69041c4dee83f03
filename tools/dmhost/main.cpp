// dmhost: backs files up into the data path and gets them back, as a media host does.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DataMover2/DataMoverParams.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostSession.h"

namespace {

// What follows the commands' synopsis lines in the whole usage text.
constexpr char kHelpSynopsis[] = "dmhost help (or --help, -h): this text\n";
constexpr char kAbout[] =
    "dmhost COMMAND --help (dmhost dr COMMAND --help) tells what a command does and its options.\n"
    "The stand-ins keep their state in $ZQ_PLATFORM_HOME (default ./zqplatform): a backup makes it when\n"
    "missing and says so; list, restore, verify and rebuild-ddb need it there.\n";
// The exit statuses every command shares; each command's help adds its own after them.
constexpr char kExitStatus[] = "Exit status: 0 done, 1 failed, 2 usage";
constexpr char kExitStatusElsewhere[] = "; dmhost COMMAND --help names the others a command has.\n";
constexpr char kExitStopped[] = ", 128 and the signal's number when Ctrl-C or SIGTERM stopped it";

// A backup that left out files or folders it could not read or name.
constexpr int kExitUnreadable = 3;

struct Command;

// The command the command line names, once it is known: a usage error shows its usage only.
Command const* g_command = nullptr;

// The command group the command line names ("dr"), empty for none.
char const* g_group = "";

// The usage text: the synopsis of every command of the group, then what they share.
std::string UsageText(char const* group);
// The synopsis of the one command, and where its help is.
std::string CommandUsage(Command const& c);

int Usage(char const* why) {
    std::fprintf(stderr, "dmhost: %s\n%s", dmhost::Printable(why).c_str(),
                 g_command != nullptr ? CommandUsage(*g_command).c_str() : UsageText(g_group).c_str());
    return 2;
}

int Usage(std::string const& why) { return Usage(why.c_str()); }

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

// Ctrl-C or SIGTERM ends a backup, restore, verify, rebuild-ddb or dr restore at its next
// record, or in a wait, cleaned up. The handler stays: a second signal must not cut short the
// cleanup the first began, which would leave the archive file open for good (SIGKILL still
// ends the process at once).
void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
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

// A line on what the run waits for, in place of the progress line.
void NoticeLine(std::string const& line) {
    EndProgressLine();
    std::fprintf(stderr, "dmhost: %s\n", dmhost::Printable(line).c_str());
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
    if (!s.notBackedUp.empty()) std::printf(", %zu not backed up", s.notBackedUp.size());
    std::printf("\n");
}

// What the chunk closes counted of a dedup backup: bytes stored new and bytes that
// referenced stored blocks, and how many blocks of each.
void PrintDedup(char const* indent, ArchiveFileDedup const& d) {
    std::printf("%sdedup: new %lld referenced %lld primaries %lld references %lld\n", indent,
                static_cast<long long>(d.primaryBytes), static_cast<long long>(d.referencedBytes),
                static_cast<long long>(d.primaries), static_cast<long long>(d.references));
}


// What a command line asks for, as its command's options fill it in.
struct Args {
    dmhost::BackupOptions backup;
    dmhost::DrCatalogOptions catalog;  // dr catalog, dr list
    dmhost::DrRestoreOptions drRestore;
    int afId = 0;             // restore, verify
    std::string to;           // restore, dr export
    std::string volume;       // rebuild-ddb
    std::string db;           // dr export
    std::string passPhraseFile;  // restore, verify
    std::vector<std::string> operands;  // backup's SOURCEs
    // The options given, each once: a second one would silently replace the first.
    std::set<std::string> given;
};

// Keeps an option's value (nullptr for an option that takes none) in args; why the value is
// refused, empty when it is not.
using Keeper = std::string (*)(Args& args, char const* value);

struct Option {
    char const* flag;
    bool takesValue;
    Keeper keep;
};

// What becomes of an argument that none of a command's options names.
enum class Others {
    kUnknownArgument,  // refused as an unknown argument
    kOperands,         // an operand, but for one that starts as an option does: an unknown option
    kNone,             // refused: the command takes no arguments
};

struct Command {
    char const* group;  // the word before the command's name ("dr"), empty for none
    char const* name;
    char const* synopsis;  // its lines of the usage text
    std::string (*help)();  // what it does and its options, below its synopsis in its help
    char const* exits;      // its exit statuses past those all share, as its help ends them
    bool stoppable;         // Ctrl-C or SIGTERM stops it cleaned up
    std::span<Option const> options;
    Others others;
    int (*run)(Args& args);
};

constexpr char kDr[] = "dr";
constexpr long long kMaxId = 0x7fffffff;
constexpr int kMaxChunkMB = 1 << 20;
constexpr char kArchiveFileTakes[] = "--archive-file takes a positive number";

std::string Keep(std::string& field, char const* value) {
    field = value;
    return {};
}

// A number from low to high into out; why not when the value is no such number.
template <class T>
std::string KeepNumber(char const* value, long long low, long long high, T& out, std::string const& why) {
    int n = 0;
    if (!Number(value, low, high, n)) return why;
    out = static_cast<T>(n);
    return {};
}

std::string Set(bool& field, bool to) {
    field = to;
    return {};
}

std::string KeepAfId(Args& args, char const* value) {
    return KeepNumber(value, 1, kMaxId, args.afId, kArchiveFileTakes);
}
std::string KeepTo(Args& args, char const* value) { return Keep(args.to, value); }
std::string KeepCatalogDb(Args& args, char const* value) { return Keep(args.catalog.db, value); }

constexpr Option kBackupOptions[] = {
    {"--volume", true, [](Args& a, char const* v) { return Keep(a.backup.volume, v); }},
    {"--tape", true, [](Args& a, char const* v) { return Keep(a.backup.tapeDrive, v); }},
    {"--barcode", true,
     [](Args& a, char const* v) -> std::string {
         if (!Barcodes(v, a.backup.barcodes)) return "--barcode takes barcodes separated by ','";
         return {};
     }},
    {"--block-kb", true,
     [](Args& a, char const* v) -> std::string {
         if (!Number(v, dmhost::kMinBlockKB, dmhost::kMaxBlockKB, a.backup.blockKB))
             return "--block-kb takes " + std::to_string(dmhost::kMinBlockKB) + " to " +
                    std::to_string(dmhost::kMaxBlockKB) + ": a volume label needs " +
                    std::to_string(dmhost::kMinBlockKB) + " KB";
         return {};
     }},
    {"--chunk-mb", true,
     [](Args& a, char const* v) {
         return KeepNumber(v, 1, kMaxChunkMB, a.backup.chunkMB, "--chunk-mb takes 1 to " + std::to_string(kMaxChunkMB));
     }},
    {"--crc", false, [](Args& a, char const*) { return Set(a.backup.crc, true); }},
    {"--no-crc", false, [](Args& a, char const*) { return Set(a.backup.crc, false); }},
    {"--dedup", false, [](Args& a, char const*) { return Set(a.backup.dedup, true); }},
    {"--pass-phrase-file", true, [](Args& a, char const* v) { return Keep(a.backup.passPhraseFile, v); }},
};
constexpr Option kPassPhraseFile = {"--pass-phrase-file", true,
                                    [](Args& a, char const* v) { return Keep(a.passPhraseFile, v); }};
constexpr Option kRestoreOptions[] = {{"--archive-file", true, KeepAfId}, {"--to", true, KeepTo}, kPassPhraseFile};
constexpr Option kVerifyOptions[] = {{"--archive-file", true, KeepAfId}, kPassPhraseFile};
constexpr Option kRebuildDdbOptions[] = {
    {"--volume", true, [](Args& a, char const* v) { return Keep(a.volume, v); }}};
constexpr Option kDrCatalogOptions[] = {
    {"--db", true, KeepCatalogDb},
    {"--tape", true, [](Args& a, char const* v) { return Keep(a.catalog.tapeDrive, v); }},
    {"--volume", true, [](Args& a, char const* v) { return Keep(a.catalog.volume, v); }},
    {"--mount-path", true, [](Args& a, char const* v) { return Keep(a.catalog.mountPath, v); }},
    {"--media-id", true,
     [](Args& a, char const* v) {
         return KeepNumber(v, 1, kMaxId, a.catalog.mediaId, "--media-id takes a positive number");
     }},
    {"--job", true,
     [](Args& a, char const* v) { return KeepNumber(v, 0, kMaxId, a.catalog.jobId, "--job takes a number"); }},
    {"--start-fm", true,
     [](Args& a, char const* v) {
         return KeepNumber(v, 1, kMaxId, a.catalog.startFileMark, "--start-fm takes a positive number");
     }},
    {"--end-fm", true,
     [](Args& a, char const* v) {
         return KeepNumber(v, -1, kMaxId, a.catalog.endFileMark, "--end-fm takes -1 or a number");
     }},
};
constexpr Option kDrListOptions[] = {{"--db", true, KeepCatalogDb}};
constexpr Option kDrExportOptions[] = {
    {"--db", true, [](Args& a, char const* v) { return Keep(a.db, v); }},
    {"--to", true, KeepTo},
};
constexpr Option kDrRestoreOptions[] = {
    {"--db", true, [](Args& a, char const* v) { return Keep(a.drRestore.db, v); }},
    {"--archive-file", true,
     [](Args& a, char const* v) { return KeepNumber(v, 1, kMaxId, a.drRestore.afId, kArchiveFileTakes); }},
    {"--name", true, [](Args& a, char const* v) { return Keep(a.drRestore.name, v); }},
    {"--to", true, [](Args& a, char const* v) { return Keep(a.drRestore.to, v); }},
    {"--tape", true, [](Args& a, char const* v) { return Keep(a.drRestore.tapeDrive, v); }},
    {"--pass-phrase-file", true, [](Args& a, char const* v) { return Keep(a.drRestore.passPhraseFile, v); }},
    {"--ask", false, [](Args& a, char const*) { return Set(a.drRestore.ask, true); }},
    {"--by-file-marks", false, [](Args& a, char const*) { return Set(a.drRestore.byFileMarks, true); }},
};

int RunBackup(Args& args) {
    dmhost::BackupOptions& o = args.backup;
    o.sources = std::move(args.operands);
    if (o.volume.empty() == o.tapeDrive.empty() || o.sources.empty())
        return Usage("backup needs --volume or --tape, and a SOURCE");
    if (!o.tapeDrive.empty() && o.barcodes.empty()) return Usage("backup --tape needs --barcode");
    if (o.tapeDrive.empty() && !o.barcodes.empty()) return Usage("--barcode goes with --tape");
    if (!o.tapeDrive.empty() && o.dedup) return Usage("--dedup goes with --volume: a dedup store is a disk volume");
    if (o.tapeDrive.empty() && args.given.contains("--crc"))
        return Usage("--crc goes with --tape: a disk volume has a CRC on every record unless --no-crc");
    if (args.given.contains("--crc") && args.given.contains("--no-crc")) return Usage("--crc or --no-crc, not both");
    if (o.dedup && !o.passPhraseFile.empty())
        return Usage("--dedup takes no --pass-phrase-file: a dedup store is not encrypted");
    CatchStopSignals();
    dmhost::HostError error;
    dmhost::StreamSummary summary;
    // Named the moment it is made: a backup killed later leaves a log that names it.
    int const r = dmhost::Backup(o, summary, error, ProgressLine(), NoticeLine,
                                 [](int afId) { std::printf("archive file %d\n", afId); });
    EndProgressLine();
    for (auto const& u : summary.unreadable)
        std::fprintf(stderr, "dmhost: cannot read %s\n", dmhost::Printable(u).c_str());
    for (auto const& u : summary.notBackedUp)
        std::fprintf(stderr, "dmhost: not backed up: %s\n", dmhost::Printable(u).c_str());
    if (r != 0) return Report(error);
    PrintSummary("backup", summary);
    if (summary.dedup) PrintDedup("", summary.dedupSums);
    return summary.unreadable.empty() && summary.notBackedUp.empty() ? 0 : kExitUnreadable;
}

int RunRestore(Args& args) {
    if (args.afId == 0) return Usage("--archive-file is needed");
    CatchStopSignals();
    if (args.to.empty()) return Usage("restore needs --to");
    dmhost::HostError error;
    dmhost::StreamSummary summary;
    int const r = dmhost::Restore(args.afId, args.to, summary, error, ProgressLine(), NoticeLine, args.passPhraseFile);
    EndProgressLine();
    if (r != 0) return Report(error);
    PrintSummary("restore", summary);
    return 0;
}

int RunVerify(Args& args) {
    if (args.afId == 0) return Usage("--archive-file is needed");
    CatchStopSignals();
    dmhost::HostError error;
    dmhost::StreamSummary summary;
    if (dmhost::Verify(args.afId, summary, error, NoticeLine, args.passPhraseFile) != 0) return Report(error);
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

// "2026-12-17 22:03:04", in UTC as the pass-phrase prompt gives it; "-" when not recorded.
std::string StartedColumn(int64_t seconds) {
    time_t const when = static_cast<time_t>(seconds);
    struct tm t = {};
    char text[32];
    if (seconds <= 0 || !::gmtime_r(&when, &t) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t) == 0)
        return "-";
    return text;
}

// The sources last, where a long one leaves the columns before it in place.
std::string SourcesColumn(std::vector<std::string> const& sources) {
    std::string out;
    for (auto const& s : sources) out += (out.empty() ? "" : ", ") + dmhost::Printable(s);
    return out.empty() ? "-" : out;
}

int RunList(Args&) {
    dmhost::HostError error;
    std::vector<ArchiveFileListing> all;
    std::map<int64_t, std::string> barcodes;
    if (dmhost::List(all, error, &barcodes) != 0) return Report(error);
    std::printf("%-10s %-5s %-7s %14s %14s %7s %-9s  %-19s  %-9s %s\n", "archive", "copy", "state", "bytes",
                "logical", "chunks", "encrypted", "started (UTC)", "volumes", "sources");
    for (auto const& l : all) {
        std::string volumes;
        for (int64_t v : l.volumes) {
            volumes += (volumes.empty() ? "" : ",") + std::to_string(v);
            if (auto b = barcodes.find(v); b != barcodes.end()) volumes += ":" + b->second;
        }
        std::printf("%-10lld %-5lld %-7s %14lld %14lld %7lld %-9s  %-19s  %-9s %s\n", static_cast<long long>(l.afId),
                    static_cast<long long>(l.copyId), l.failed ? "failed" : l.closed ? "closed" : "open",
                    static_cast<long long>(l.physSize), static_cast<long long>(l.logSize),
                    static_cast<long long>(l.chunks), l.encrypted ? "yes" : "no", StartedColumn(l.backupTime).c_str(),
                    volumes.empty() ? "-" : volumes.c_str(), SourcesColumn(l.sources).c_str());
        if (l.dedup) PrintDedup("           ", l.dedupSums);
    }
    return 0;
}

// What rebuild-ddb says of the rebuilt engine beside the live one, and its exit status.
int ReportRebuild(dmhost::RebuildSummary const& rebuilt) {
    for (auto const& line : rebuilt.damagedLinks) std::printf("rebuild-ddb: damaged link: %s\n", line.c_str());
    for (auto const& line : rebuilt.damagedBlocks) std::printf("rebuild-ddb: damaged block: %s\n", line.c_str());
    for (auto const& line : rebuilt.damagedRecords)
        std::printf("rebuild-ddb: damaged link record: %s\n", line.c_str());
    if (!rebuilt.badChunks.empty() || !rebuilt.badPrimaries.empty()) {
        auto numbers = [](char const* noun, std::vector<uint64_t> const& ids) {
            std::string text;
            for (uint64_t id : ids) text += (text.empty() ? noun : ", ") + std::to_string(id);
            return text;
        };
        std::string const chunks = numbers("chunks ", rebuilt.badChunks);
        std::string const primaries = numbers("primaries ", rebuilt.badPrimaries);
        std::printf("rebuild-ddb: the rebuilt engine holds as damaged what reads found so (later backups store those "
                    "blocks anew): %s%s%s\n",
                    chunks.c_str(), chunks.empty() || primaries.empty() ? "" : "; ", primaries.c_str());
    }
    // The last line of a rebuild that found damage: what was found, and where it is held.
    std::string found;
    auto count = [&](size_t n, char const* what) {
        if (n != 0) found += (found.empty() ? "" : ", ") + std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    count(rebuilt.damagedBlocks.size(), "damaged block");
    count(rebuilt.damagedLinks.size(), "damaged link");
    count(rebuilt.damagedRecords.size(), "damaged link record");
    auto held = [&](char const* engine) {
        std::printf("rebuild-ddb: %s found: %s holds their chunks as damaged (later backups store those blocks "
                    "anew)\n",
                    found.c_str(), engine);
    };
    std::string const lost = std::string(rebuilt.liveDamaged ? "damaged" : "missing") +
                             (rebuilt.liveDamage.empty() ? "" : " (" + rebuilt.liveDamage + ")");
    if (rebuilt.installed) {
        std::printf("rebuild-ddb: the live engine was %s: the rebuilt one now serves the store\n", lost.c_str());
        if (!rebuilt.keptAs.empty())
            std::printf("rebuild-ddb: the damaged engine is kept as %s\n", rebuilt.keptAs.c_str());
        if (rebuilt.marksLost)
            std::printf("rebuild-ddb: the marks of the damaged engine could not be read: blocks that reads found "
                        "damaged before are no longer held so; run dmhost verify over the store's archive files to "
                        "find them again\n");
        if (found.empty()) return 0;
        held("the rebuilt engine");
        return 1;
    }
    // References the live engine holds beyond the links, by whose they are.
    auto beyond = [](uint64_t references, uint64_t primaries, std::vector<int> const& archiveFiles,
                     char const* whose) {
        if (references == 0) return;
        std::string files;
        for (int af : archiveFiles) files += (files.empty() ? "" : ", ") + std::to_string(af);
        std::printf("rebuild-ddb: %llu references to %llu primaries in the live engine are %s (archive file %s)\n",
                    static_cast<unsigned long long>(references), static_cast<unsigned long long>(primaries), whose,
                    files.c_str());
    };
    beyond(rebuilt.runningReferences, rebuilt.runningPrimaries, rebuilt.runningArchiveFiles,
           "on no committed chunk yet: they belong to a backup still running");
    beyond(rebuilt.unreadReferences, rebuilt.unreadPrimaries, rebuilt.unreadArchiveFiles,
           "of archive files whose link records could not all be read");
    beyond(rebuilt.endedReferences, rebuilt.endedPrimaries, rebuilt.endedArchiveFiles,
           "on chunks committed after the rebuild read the store's chunks: they belong to a backup that ended during "
           "the rebuild");
    if (rebuilt.unfinishedReferences != 0)
        std::printf("rebuild-ddb: %llu references to %llu primaries in the live engine are on no committed chunk: "
                    "left by jobs that never finished\n",
                    static_cast<unsigned long long>(rebuilt.unfinishedReferences),
                    static_cast<unsigned long long>(rebuilt.unfinishedPrimaries));
    if (!rebuilt.difference.empty())
        std::printf("rebuild-ddb: differs from the live engine: %s\n", rebuilt.difference.c_str());
    if (!found.empty()) {
        if (rebuilt.liveMarked)
            held("the live engine");
        else
            std::printf("rebuild-ddb: %s found: the live engine could not be told of them, so a later backup may "
                        "reference them; run rebuild-ddb again\n",
                        found.c_str());
        return 1;
    }
    if (!rebuilt.difference.empty()) return 1;
    std::printf("rebuild-ddb: equal to the live engine%s\n",
                rebuilt.unfinishedReferences + rebuilt.runningReferences + rebuilt.endedReferences != 0
                    ? " but for those references"
                    : "");
    return 0;
}

int RunRebuildDdb(Args& args) {
    if (args.volume.empty()) return Usage("rebuild-ddb needs --volume");
    CatchStopSignals();
    dmhost::HostError error;
    dmhost::RebuildSummary rebuilt;
    if (dmhost::RebuildDdb(args.volume, rebuilt, error, NoticeLine) != 0) return Report(error);
    std::printf("rebuild-ddb: engine %u of the store in %s, %llu chunks, %llu links, %llu primaries, rebuilt in %s\n",
                rebuilt.engineId, rebuilt.store.c_str(), static_cast<unsigned long long>(rebuilt.chunks),
                static_cast<unsigned long long>(rebuilt.links), static_cast<unsigned long long>(rebuilt.primaries),
                rebuilt.rebuiltPath.c_str());
    return ReportRebuild(rebuilt);
}

// The chunks of an archive file the catalogue holds: "yes" when it holds it whole, else their
// numbers as runs ("1-2,4"), "none" when it holds none.
std::string ChunksColumn(dmhost::DrArchiveFile const& a) {
    if (a.catalogued) return "yes";
    if (a.chunks.empty()) return "none";
    std::string text;
    for (size_t i = 0; i < a.chunks.size();) {
        size_t j = i;
        while (j + 1 < a.chunks.size() && a.chunks[j + 1] <= a.chunks[j] + 1) ++j;
        text += (text.empty() ? "" : ",") + std::to_string(a.chunks[i]);
        if (a.chunks[j] != a.chunks[i]) text += "-" + std::to_string(a.chunks[j]);
        i = j + 1;
    }
    return text;
}

// The archive files dr catalog or dr list found in what it read, one a line, each not held
// whole followed by a line naming what is missing; the unreadable status when what a restore
// of one needs is gone from its volume.
int ShowDrArchiveFiles(char const* command, char const* read, std::vector<dmhost::DrArchiveFile> const& found) {
    if (found.empty()) {
        std::printf("dr %s: %s holds no archive file\n", command, read);
        return 0;
    }
    std::printf("%-10s %-7s %-10s %-10s  %s\n", "archive", "state", "chunks", "encrypted", "name");
    for (auto const& a : found) {
        std::printf("%-10u %-7s %-10s %-10s  %s\n", a.afId, a.closed ? "closed" : "open", ChunksColumn(a).c_str(),
                    !a.encryptionKnown ? "unknown" : a.encryptionType ? "yes" : "no",
                    dmhost::Printable(a.name).c_str());
        if (!a.missing.empty()) std::printf("%-10s %s\n", "", dmhost::Printable(a.missing).c_str());
    }
    bool const lost = std::any_of(found.begin(), found.end(), [](auto const& a) { return a.lost; });
    return lost ? kExitUnreadable : 0;
}

int RunDrCatalog(Args& args) {
    dmhost::DrCatalogOptions const& o = args.catalog;
    if (o.db.empty()) return Usage("dr catalog needs --db");
    if (!o.volume.empty() + !o.tapeDrive.empty() + !o.mountPath.empty() != 1)
        return Usage("dr catalog needs one of --tape, --volume and --mount-path");
    if (o.mountPath.empty() != (o.mediaId == 0)) return Usage("--media-id goes with --mount-path");
    if (!o.mountPath.empty() && (o.startFileMark != 0 || o.endFileMark != 0))
        return Usage("a mount path is catalogued whole: no --start-fm or --end-fm");
    if (std::string const why = dmhost::EmptyFileMarkRange(o.startFileMark, o.endFileMark); !why.empty())
        return Usage(why);
    dmhost::HostError error;
    std::vector<dmhost::DrArchiveFile> found;
    std::vector<std::string> leftOut;
    std::vector<std::string> empty;
    if (dmhost::DrCatalog(o, found, error, &leftOut, &empty, NoticeLine) != 0) return Report(error);
    for (auto const& v : empty)
        std::printf("dr catalog: volume %s holds no archive file (passed over)\n", dmhost::Printable(v).c_str());
    // A medium read in part is not a blank one: what it lacks is said instead.
    int const shown = !found.empty() || leftOut.empty()
                          ? ShowDrArchiveFiles("catalog", o.mountPath.empty() ? "the medium" : "the mount path", found)
                          : 0;
    for (auto const& u : leftOut) std::fprintf(stderr, "dmhost: left out %s\n", dmhost::Printable(u).c_str());
    return leftOut.empty() ? shown : kExitUnreadable;
}

int RunDrList(Args& args) {
    if (args.catalog.db.empty()) return Usage("dr list needs --db");
    dmhost::HostError error;
    std::vector<dmhost::DrArchiveFile> found;
    if (dmhost::DrList(args.catalog.db, found, error, NoticeLine) != 0) return Report(error);
    return ShowDrArchiveFiles("list", "the catalogue", found);
}

int RunDrExport(Args& args) {
    if (args.db.empty() || args.to.empty()) return Usage("dr export needs --db and --to");
    dmhost::HostError error;
    std::list<std::string> files;
    if (dmhost::DrExport(args.db, args.to, files, error) != 0) return Report(error);
    for (auto const& f : files) std::printf("%s\n", f.c_str());
    std::printf("dr export: %zu files\n", files.size());
    return 0;
}

int RunDrRestore(Args& args) {
    dmhost::DrRestoreOptions& o = args.drRestore;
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
    CatchStopSignals();
    dmhost::HostError error;
    dmhost::StreamSummary summary;
    if (dmhost::DrRestore(o, summary, error, NoticeLine) != 0) return Report(error);
    std::string const what = o.byFileMarks ? "by file marks" : "archive file " + std::to_string(summary.afId);
    std::printf("dr restore: %s, %llu files, %llu bytes", what.c_str(), static_cast<unsigned long long>(summary.files),
                static_cast<unsigned long long>(summary.bytes));
    if (!summary.unreadable.empty()) std::printf(", %zu left out", summary.unreadable.size());
    std::printf("\n");
    for (auto const& u : summary.unreadable) std::fprintf(stderr, "dmhost: left out %s\n", u.c_str());
    return summary.unreadable.empty() ? 0 : kExitUnreadable;
}

// What each command does and its options, with their defaults, below its synopsis.
std::string BackupHelp() {
    std::string const chunk = std::to_string(kDiskChunkSizeMB) +
                              (kDefaultChunkSizeMB == kDiskChunkSizeMB
                                   ? std::string()
                                   : " on a disk volume, " + std::to_string(kDefaultChunkSizeMB) + " on tape");
    return "Backs up each SOURCE, a file or a folder (a link named as SOURCE is followed), under its last name.\n"
           "  --volume DIR          onto a disk volume in DIR (its V_<id> folder is made when missing)\n"
           "  --tape DRIVE          onto tape in the tape lab's DRIVE ($ZQ_TAPE_LAB, else tapelab in the\n"
           "                        platform home), added when missing\n"
           "  --barcode B[,B2...]   the cartridges to fill, in order; a full one spans onto the next; one\n"
           "                        missing is added blank, holding " +
           dmhost::DefaultCartridgeSize() +
           " (its file in the lab grows as\n"
           "                        written; zqtapelab add-cartridge B capacity=BYTES adds one of\n"
           "                        another size)\n"
           "  --block-kb N          block size in KB, " +
           std::to_string(dmhost::kMinBlockKB) + " to " + std::to_string(dmhost::kMaxBlockKB) + " (default " +
           std::to_string(dmhost::BackupOptions{}.blockKB) +
           ")\n"
           "  --chunk-mb N          a chunk closes every N MB, 1 to " +
           std::to_string(kMaxChunkMB) + " (default " + chunk +
           ")\n"
           "  --no-crc              no CRC on the records (by default each carries one)\n"
           "  --crc                 a CRC on every record of a tape backup (the default)\n"
           "  --dedup               onto a deduplicated store: a disk volume, never encrypted\n"
           "  --pass-phrase-file F  encrypts the archive file under a key of its own that the one pass\n"
           "                        phrase in F guards: UTF-8 text as it would be typed anew\n";
}

constexpr char kPassPhrasesHelp[] =
    "  --pass-phrase-file F  pass phrases, one a line: one must open an encrypted archive file's key\n"
    "                        (Ctrl-C ends their trying)\n";

std::string RestoreHelp() {
    return std::string("Writes the files of an archive file beneath DIR (made when missing), through no link below it.\n"
                       "  --archive-file ID     the archive file, as list shows it\n"
                       "  --to DIR              where its files go, each under its path in the backup\n") +
           kPassPhrasesHelp;
}

std::string VerifyHelp() {
    return std::string("Reads an archive file whole, checking each record's CRC and its size (and on a dedup store\n"
                       "every stored block against its signature). CRCs find damage; they do not prove the\n"
                       "records authentic, so a change made on purpose under recomputed CRCs passes.\n"
                       "  --archive-file ID     the archive file, as list shows it\n") +
           kPassPhrasesHelp;
}

std::string ListHelp() {
    return "Lists the archive files of the platform home: state, bytes, chunks and volumes (a tape volume\n"
           "as VOLUME:BARCODE).\n";
}

std::string RebuildDdbHelp() {
    return "Rebuilds the dedup database of the store in DIR (its V_<id> folder, or the mount path that holds\n"
           "it alone) from its chunks, beside the live engine, and compares the two. It reads every stored\n"
           "block once and holds those found damaged as damaged. It puts the rebuilt engine in place of a\n"
           "lost or damaged one, once the backups writing to the store have ended; backups that start\n"
           "meanwhile are refused.\n";
}

std::string DrCatalogHelp() {
    return "Reads, without the central server, what one medium holds into a catalogue (dr list, dr restore and\n"
           "dr export read it).\n"
           "  --tape DRIVE          the cartridge in the tape lab's DRIVE\n"
           "  --volume FOLDER       a disk volume's own V_<id> folder\n"
           "  --mount-path MP       every V_<id> volume of MP's ZQ_MAGNETIC folder, as the tape catalogue job\n"
           "                        reads disk media\n"
           "  --media-id N          the id of those disk media (with --mount-path)\n"
           "  --db DIR              the catalogue's folder, made when missing; it keeps the job's log\n"
           "                        (DrRestore.log) and restart point\n"
           "  --job ID              the catalogue job's number (default 0): a rerun of the job starts it\n"
           "                        afresh\n"
           "  --start-fm N, --end-fm N  the file marks to read, from N (1 on) to N (-1: the end)\n";
}

std::string DrListHelp() { return "Lists the archive files the catalogue in DIR holds.\n"; }

std::string DrExportHelp() {
    return "Writes the catalogue in DIR as the central server's capture files into the --to DIR and names them.\n";
}

std::string DrRestoreHelp() {
    return "Reads an archive file back, without the central server, from the volumes its catalogue names.\n"
           "  --db DIR              the catalogue's folder, as dr catalog made it\n"
           "  --archive-file ID     the archive file, as dr list shows it\n"
           "  --name NAME           or the archive file of that name, as dr list shows it\n"
           "  --to DIR              where its files go (made when missing), each under its path in the backup\n"
           "  --tape DRIVE          the tape lab's drive each cartridge it asks for is put into\n"
           "  --ask                 you put each cartridge in, then press ENTER (read from the standard\n"
           "                        input, which F may then not be)\n"
           "  --by-file-marks       restores what the cartridge in DRIVE holds without a catalogue (its\n"
           "                        label and log go to --db DIR when given)\n" +
           std::string(kPassPhrasesHelp);
}

// Every command, in the order of the usage text.
constexpr Command kCommands[] = {
    {"", "backup",
     "dmhost backup --volume DIR [--block-kb N] [--chunk-mb N] [--no-crc] [--dedup | --pass-phrase-file F]\n"
     "              SOURCE...\n"
     "dmhost backup --tape DRIVE --barcode B[,B2...] [--block-kb N] [--chunk-mb N] [--crc|--no-crc]\n"
     "              [--pass-phrase-file F] SOURCE...\n",
     BackupHelp,
     ", 3 backed up without what could not be read or named, or without a folder of its volume folder met "
     "inside a SOURCE (each on a line of its own)",
     true,
     kBackupOptions, Others::kOperands, RunBackup},
    {"", "restore", "dmhost restore --archive-file ID --to DIR [--pass-phrase-file F]\n", RestoreHelp, "", true,
     kRestoreOptions, Others::kUnknownArgument, RunRestore},
    {"", "verify", "dmhost verify --archive-file ID [--pass-phrase-file F]\n", VerifyHelp, "", true, kVerifyOptions,
     Others::kUnknownArgument, RunVerify},
    {"", "list", "dmhost list\n", ListHelp, "", false, {}, Others::kNone, RunList},
    {"", "rebuild-ddb", "dmhost rebuild-ddb --volume DIR\n", RebuildDdbHelp,
     "; 1 also when the rebuilt database differs from the live one, or damaged blocks, links or link records "
     "are found (held as damaged)",
     true,
     kRebuildDdbOptions, Others::kUnknownArgument, RunRebuildDdb},
    {kDr, "catalog",
     "dmhost dr catalog (--tape DRIVE | --volume FOLDER) --db DIR [--job ID] [--start-fm N] [--end-fm N]\n"
     "dmhost dr catalog --mount-path MP --media-id N --db DIR [--job ID]\n",
     DrCatalogHelp,
     ", 3 catalogued without what could not be read, or an archive file cannot be restored whole (each named)", false,
     kDrCatalogOptions, Others::kUnknownArgument, RunDrCatalog},
    {kDr, "list", "dmhost dr list --db DIR\n", DrListHelp, ", 3 an archive file cannot be restored whole (named)", false,
     kDrListOptions, Others::kUnknownArgument, RunDrList},
    {kDr, "export", "dmhost dr export --db DIR --to DIR\n", DrExportHelp, "", false, kDrExportOptions,
     Others::kUnknownArgument, RunDrExport},
    {kDr, "restore",
     "dmhost dr restore --db DIR (--archive-file ID | --name NAME) --to DIR [--tape DRIVE]\n"
     "                  [--pass-phrase-file F] [--ask]\n"
     "dmhost dr restore --by-file-marks --tape DRIVE --to DIR [--db DIR] [--pass-phrase-file F]\n",
     DrRestoreHelp, ", 3 restored without what could not be read (each named)", true, kDrRestoreOptions,
     Others::kUnknownArgument, RunDrRestore},
};

// Synopsis lines as usage shows them: the first opens with "usage: ", the others line up under it.
std::string UsageLines(std::string const& synopsis) {
    std::string all;
    for (size_t at = 0; at < synopsis.size();) {
        size_t const next = synopsis.find('\n', at) + 1;
        all += (at == 0 ? "usage: " : "       ") + synopsis.substr(at, next - at);
        at = next;
    }
    return all;
}

// The text cut into lines of at most kLineWidth characters at blanks.
std::string Wrapped(std::string const& text) {
    constexpr size_t kLineWidth = 100;
    std::string out, line;
    for (size_t at = 0; at < text.size();) {
        size_t const blank = std::min(text.find(' ', at), text.size());
        std::string const word = text.substr(at, blank - at);
        if (!line.empty() && line.size() + 1 + word.size() > kLineWidth) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = blank + 1;
    }
    return out + line + "\n";
}

// The synopses of the group's commands ("": of every command), then what they share.
std::string UsageText(char const* group) {
    std::string synopsis;
    for (Command const& c : kCommands)
        if (!*group || c.group == std::string(group)) synopsis += c.synopsis;
    return UsageLines(synopsis + (*group ? "" : kHelpSynopsis)) + kAbout + kExitStatus + kExitStatusElsewhere;
}

// "dr restore": the command as it is typed after "dmhost".
std::string Typed(Command const& c) { return (*c.group ? std::string(c.group) + " " : std::string()) + c.name; }

std::string CommandUsage(Command const& c) {
    return UsageLines(c.synopsis) + "dmhost " + Typed(c) + " --help tells its options.\n";
}

std::string CommandHelp(Command const& c) {
    return UsageLines(c.synopsis) + c.help() +
           Wrapped(std::string(kExitStatus) + c.exits + (c.stoppable ? kExitStopped : "") + ".");
}

Command const* FindCommand(char const* group, std::string const& name) {
    for (Command const& c : kCommands)
        if (c.group == std::string(group) && c.name == name) return &c;
    return nullptr;
}

// "catalog, list, export or restore": the names of the group's commands.
std::string CommandNames(char const* group) {
    std::vector<std::string> names;
    for (Command const& c : kCommands)
        if (c.group == std::string(group)) names.emplace_back(c.name);
    std::string all;
    for (size_t i = 0; i < names.size(); ++i)
        all += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return all;
}

// "help" in place of a command (or of a dr command), or "--help" or "-h" among the arguments.
bool AsksForHelp(int argc, char** argv) {
    std::string const command = argv[1];
    if (command == "help" || (argc > 2 && command == kDr && std::string(argv[2]) == "help")) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

Option const* FindOption(Command const& c, std::string const& arg) {
    for (Option const& o : c.options)
        if (arg == o.flag) return &o;
    return nullptr;
}

// An option of the command whose value is missing or empty: the last argument, or followed
// by another flag. Empty when every one has its value.
std::string FlagWithoutValue(Command const& c, int first, int argc, char** argv) {
    for (int i = first; i < argc; ++i)
        if (Option const* o = FindOption(c, argv[i]);
            o != nullptr && o->takesValue && (i + 1 == argc || std::strncmp(argv[i + 1], "--", 2) == 0 || !*argv[i + 1]))
            return argv[i];
    return {};
}

// Fills args from the arguments from first on; why one is refused, empty when none is.
std::string Parse(Command const& c, int first, int argc, char** argv, Args& args) {
    for (int i = first; i < argc; ++i) {
        std::string const a = argv[i];
        Option const* o = FindOption(c, a);
        if (o != nullptr && (!o->takesValue || i + 1 < argc)) {
            if (!args.given.insert(o->flag).second) return a + " is given twice";
            if (std::string why = o->keep(args, o->takesValue ? argv[++i] : nullptr); !why.empty()) return why;
        } else if (c.others == Others::kNone) {
            return std::string(c.name) + " takes no arguments";
        } else if (c.others == Others::kOperands && a.empty()) {
            return std::string(c.name) + " takes no empty operand";
        } else if (c.others == Others::kOperands && a.rfind("--", 0) != 0) {
            args.operands.push_back(a);
        } else {
            return (c.others == Others::kOperands ? "unknown option " : "unknown argument ") + a;
        }
    }
    return {};
}

int Run(Command const& c, int first, int argc, char** argv) {
    if (std::string const flag = FlagWithoutValue(c, first, argc, argv); !flag.empty())
        return Usage(flag + " needs a value");
    Args args;
    if (std::string const why = Parse(c, first, argc, argv, args); !why.empty()) return Usage(why);
    return c.run(args);
}

int Main(int argc, char** argv) {
    if (argc < 2) return Usage("no command");
    std::string const command = argv[1];
    bool const dr = command == kDr;
    g_command = !dr ? FindCommand("", command) : argc > 2 ? FindCommand(kDr, argv[2]) : nullptr;
    if (dr) g_group = kDr;
    if (AsksForHelp(argc, argv)) {
        std::fputs(g_command != nullptr ? CommandHelp(*g_command).c_str() : UsageText(g_group).c_str(), stdout);
        return 0;
    }
    if (g_command != nullptr) return Run(*g_command, dr ? 3 : 2, argc, argv);
    if (!dr) return Usage("unknown command " + command);
    if (argc < 3) return Usage(std::string(kDr) + " needs " + CommandNames(kDr));
    return Usage(std::string("unknown dr command ") + argv[2]);
}

}  // namespace

int main(int argc, char** argv) {
    // Each line reaches a log file as it is written, as on a terminal: standard output into a
    // file is otherwise block-buffered, and a run killed part way would leave none of its lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Named before any move into the platform home.
    ZqTapeLab::NameFolderWhole();
    // A path the file system refuses in a way no check foresaw ends the run with its line, not
    // an abort.
    try {
        return Main(argc, argv);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "dmhost: %s\n", dmhost::Printable(e.what()).c_str());
        return 1;
    }
}
