#pragma once
// The example host's work: it drives the data mover exactly as a media host process
// does, against the platform stand-ins whose state lives in the platform home. Each
// entry point answers 0, or an error number with its text in HostError.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/server/ArchiveManagerDS.h"

namespace dmhost {

// What the host sets up in the stand-ins, once per platform home.
inline constexpr int kMediaGroup = 1;
// The tape volumes, one a cartridge, are a media group of their own.
inline constexpr int kTapeMediaGroup = 2;
inline constexpr int kAppId = 1;
inline constexpr int kAppType = 33;
inline constexpr int kArdmesh = 1;
inline constexpr int kArchGroup = 1;
inline constexpr int kCopy = 1;
inline constexpr char kClient[] = "dmhost-client";
inline constexpr char kMediaHost[] = "dmhost";
// Longest path text a file header carries (its NUL makes 1,028).
inline constexpr size_t kMaxPathText = 1027;

struct HostError {
    int64_t code = 0;
    std::string text;
};

// Called now and then with the bytes moved so far and the seconds since the start.
using Progress = std::function<void(uint64_t bytes, double seconds)>;
// Called with a line for the user while the run goes on: why it waits, for how long.
using Notice = std::function<void(std::string const& line)>;

// Block sizes a backup takes: the smallest holds a volume label whole.
inline constexpr int kMinBlockKB = static_cast<int>((zqlabel::kLabelBytes + 1023) / 1024);
inline constexpr int kMaxBlockKB = 4096;

struct BackupOptions {
    // A disk volume folder, or a lab tape drive (by its name in the tape lab) with the
    // barcodes of the cartridges to fill, in order: each is a tape volume, the next one
    // taking over when one is full. The drive and the cartridges are added when missing.
    std::string volume;
    std::string tapeDrive;
    std::vector<std::string> barcodes;
    int blockKB = 64;
    int chunkMB = 0;
    // A CRC on every record, checked by restore and verify.
    bool crc = true;
    // Onto a dedup store: a new volume becomes one, a plain volume is refused (and a plain
    // backup onto a dedup store).
    bool dedup = false;
    // A file holding the one pass phrase that guards the archive file's key: its records are
    // then written encrypted (never onto a dedup store).
    std::string passPhraseFile;
    std::vector<std::string> sources;
};

struct StreamSummary {
    int afId = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;  // file bytes
    uint64_t records = 0;
    uint64_t streamBytes = 0;  // records with their headers
    uint64_t crcRecords = 0;  // records read back that carry a CRC
    uint64_t skipped = 0;  // symlinks, special files
    // Files and folders a backup could not read, each "path: reason"; left out of it.
    std::vector<std::string> unreadable;
    // Files a backup read none of, for want of room for their path, each "path: reason".
    std::vector<std::string> notBackedUp;
    double seconds = 0;
    // A dedup backup, and what its chunk closes counted.
    bool dedup = false;
    ArchiveFileDedup dedupSums;
    // Verify of a deduplicated archive file: the fragmentation report of each mount path
    // its chunks' stored blocks were read from, line by line.
    std::vector<std::string> mountPathReport;
};

// Checks the sources before an archive file is made for them: each there and readable, no
// two with the same last name (a restore would write both to one place). Succeeds when the archive
// file is committed, also with entries that could not be read (summary.unreadable); an
// archive file that fails after it was made is marked failed. Each wait for a spare volume
// is a notice; a backup that runs out of media says which disk or cartridges are full.
// `made` is called with the archive file's id as soon as the archive file is made, before
// anything is written to it: a log of a backup killed later still names what it left open.
int Backup(BackupOptions const& options, StreamSummary& summary, HostError& error, Progress const& progress = {},
           Notice const& notice = {}, std::function<void(int afId)> const& made = {});
// What a cartridge the media manager adds for a backup holds: "64 GiB".
std::string DefaultCartridgeSize();
// Writes the files beneath `to`, through no link below it; each file is written under a
// temporary name and replaces what has its name once all its records were read and checked.
// Each wait for the right cartridge, or for a tape drive another job holds, is a notice naming
// why (restore and verify alike).
// An encrypted archive file needs a pass phrase of passPhraseFile that opens its key; without
// one nothing is written.
int Restore(int afId, std::string const& to, StreamSummary& summary, HostError& error,
            Progress const& progress = {}, Notice const& notice = {}, std::string const& passPhraseFile = {});
// Reads the whole archive file with CRC checking on and compares its size with the
// archive manager's; summary.crcRecords tells how many records had a CRC to check. On a
// dedup store it then reads every stored block of its chunks, SFile by SFile, and reports
// the mount paths' fragmentation in summary.mountPathReport.
// An encrypted archive file is read with its key, opened as restore opens it.
int Verify(int afId, StreamSummary& summary, HostError& error, Notice const& notice = {},
           std::string const& passPhraseFile = {});
// barcodes, when given, gets the cartridge's barcode of each tape volume the archive files
// are on, by volume id.
int List(std::vector<ArchiveFileListing>& out, HostError& error, std::map<int64_t, std::string>* barcodes = nullptr);

// A backup marks the archive file it writes as being written for as long as it runs: an
// open-file-description lock on the archive file id's byte of one file of the platform home,
// which goes with the process however it ends. Without the mark a backup goes on: a rebuild
// beside it would only take its references for unfinished ones.
class WritingMark {
public:
    explicit WritingMark(int afId);
    ~WritingMark();
    WritingMark(WritingMark const&) = delete;
    WritingMark& operator=(WritingMark const&) = delete;

private:
    int m_fd;
};
// Whether a running backup (of any process) marks the archive file.
bool BeingWritten(int afId);

// A dedup backup holds its store's engine as one of its writers for as long as it runs (a
// shared open-file-description lock of a file of the platform home). A rebuild that replaces
// the engine claims the store first and then waits for its writers: a backup that finds the
// store claimed is not held (Held() false) and must not write to it.
class StoreWriting {
public:
    explicit StoreWriting(uint32_t engineId);
    ~StoreWriting();
    StoreWriting(StoreWriting const&) = delete;
    StoreWriting& operator=(StoreWriting const&) = delete;
    bool Opened() const { return m_fd >= 0; }
    bool Held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

// What a rebuild of the dedup database from a volume's chunks found.
struct RebuildSummary {
    // The store's volume folder, which names it to rebuild-ddb.
    std::string store;
    uint32_t engineId = 0;
    uint64_t chunks = 0;
    uint64_t links = 0;
    uint64_t primaries = 0;
    std::string rebuiltPath;
    // Empty when the rebuilt engine equals the live one, else the first difference.
    std::string difference;
    // References the live engine holds beyond the links of committed chunks, and the
    // primaries they go to, not damage: those of backups still running (their archive files
    // listed), and those left by jobs that never finished.
    uint64_t runningReferences = 0;
    uint64_t runningPrimaries = 0;
    std::vector<int> runningArchiveFiles;
    uint64_t unfinishedReferences = 0;
    uint64_t unfinishedPrimaries = 0;
    // Those of archive files with a chunk whose link records could not all be read (listed).
    uint64_t unreadReferences = 0;
    uint64_t unreadPrimaries = 0;
    std::vector<int> unreadArchiveFiles;
    // Those of backups that ended while the rebuild ran: their chunks were committed after
    // it read the store's chunks.
    uint64_t endedReferences = 0;
    uint64_t endedPrimaries = 0;
    std::vector<int> endedArchiveFiles;
    // Each link that does not lead to its own block, one line each.
    std::vector<std::string> damagedLinks;
    // Each stored block that is no longer what its primary promises, one line each.
    std::vector<std::string> damagedBlocks;
    // Each record of a chunk's metadata file that fails its CRC (passed over) or that the
    // links cannot be read past (the chunk's later links not taken), one line each.
    std::vector<std::string> damagedRecords;
    // What the rebuilt engine holds as damaged, so that no later backup references it: the
    // chunks of those blocks, links and records, the primaries of those links, and the marks
    // of the live engine where it could be read.
    std::vector<uint64_t> badChunks;
    std::vector<uint64_t> badPrimaries;
    // A live engine that serves was told of the damage found (its marks then hold it).
    bool liveMarked = false;
    // The damaged live engine's marks could not be read: what reads found damaged before is
    // no longer held.
    bool marksLost = false;
    // The live engine was lost (missing, or holding nothing) or damaged, and the rebuilt one
    // took its place; a damaged one is kept under the name keptAs.
    bool liveMissing = false;
    bool liveDamaged = false;
    // The row of a damaged live engine that does not hold its own record, when one is.
    std::string liveDamage;
    bool installed = false;
    std::string keptAs;
};
// Reads the links of every committed chunk of the dedup store named by `volume` (its volume
// folder, or the mount path that holds it alone) as a database reconstruction does, checks
// that each leads to its own block as restore does and that the block is what its primary
// promises as verify does, fills a fresh engine beside the live one with them and with what
// reads found damaged, and compares the two. A damaged link, block or link record holds its
// chunk (a link also its primary) as damaged, in the rebuilt engine and in a live one that
// serves; a record that fails its CRC gives no field. Chunks the archive manager does not hold as committed are
// left out: their links may name primaries that were never committed. A lost or damaged live
// engine (also one with a row that does not hold its own record) is replaced by the rebuilt
// one, which holds what was found damaged; such a rebuild first claims the store, refusing the
// backups that start, and waits for those writing to it (after a notice), so that no commit
// lands in the engine put aside; a backup that holds no claim (one of an older build) is
// waited for by its archive file's writing mark, and one met so when the engine is to be put
// in place leaves it where it is, failing naming it. One rebuild of a store
// runs at a time: another one waits, after a notice. A stop signal ends it, in its waits too,
// with nothing put in place and the rebuilt engine it began removed. 0 when the rebuild and
// the comparison ran, whatever they found.
int RebuildDdb(std::string const& volume, RebuildSummary& summary, HostError& error, Notice const& notice = {});

// A stop asked for by a signal (SIGINT, SIGTERM). A backup, restore, verify, rebuild-ddb or
// dr restore under way ends at its next record, or at once in a wait for media, as a failed one does: the
// archive file being written is marked failed, the file being restored is removed. Safe to
// call from a signal handler.
void RequestStop(int signal) noexcept;
// The signal that asked to stop; 0 when none.
int StopSignal() noexcept;
// The run was asked to stop by a signal: a failure that names it.
int FailStopped(HostError& error, int signal, std::string const& what);
// How long a wait for a pipe, fifo or terminal to be read lasts before it looks for a stop.
inline constexpr int kStopPollMs = 50;
// Waits until fd can be read, looking for a stop every kStopPollMs: a signal that lands just
// before a blocking read would otherwise never end it. 1 when it can be read, 0 when a stop
// came (StopSignal() names it), -1 with errno set.
int WaitReadable(int fd);
// A line the user answers on fd, without its newline, read a byte at a time so that nothing
// past it is taken from the input; a stop signal ends the wait at once. False at the end of
// the input before any byte of a line, on a stop and on a read error.
bool ReadAnswerLine(int fd, std::string& line);

// The text with every control character and backslash escaped (\n, \t, \xHH, \\): a
// name from disk or media shown on a line stays on that line.
std::string Printable(std::string const& text);

// The path a file header names, made safe to join under a restore folder: relative,
// '/'-separated, no "..", no empty or "." component; empty when refused.
std::string SafeRelativePath(std::string const& text);

}  // namespace dmhost
