#include "tools/dmhost/DmHostSession.h"

#include "platform/base/MDLock.h"
#include "tools/dmhost/DmHostKeys.h"
#include "tools/dmhost/DmHostServer.h"
#include "tools/dmhost/DmHostSources.h"
#include "tools/dmhost/DmHostVolumes.h"
#include "tools/dmhost/DmHostWaits.h"

namespace fs = std::filesystem;

namespace dmhost {

namespace {

constexpr char kWritingStream[] = "Writing the backup stream";

// Named lock (MDLock) of a backup's set-up.
constexpr char kSetUpLock[] = "dmhost-backup-setup";

// The end of an archive file as a host does it; a failure says which step failed.
template <class Mover>
int FinishArchiveFile(Mover& dm, int afId, _JobContext& ctx, HostError& error) {
    hostkit::FinishStep step{};
    if (int const r = hostkit::Finish(dm, afId, &ctx, &step); r != 0)
        return FailFrom(error, dm, r,
                        step == hostkit::FinishStep::Commit ? "Committing the data" : "Closing the archive file");
    return 0;
}

// The stream of one archive file the server already holds, from Create to its commit; a
// dedup stream cut into units with their signatures.
template <class Mover>
int WriteArchiveFile(hostkit::HostIds const& ids, int afId, bool crcOnMedia, bool dedup, ZqcBlockCipher* cipher,
                     std::vector<fs::path> const& sources, std::string const& volume, StreamSummary& summary,
                     Progress const& progress, Notice const& notice, HostError& error) {
    HostAttributes crc(crcOnMedia ? ZQMMhostInfo::kAttrCrcOnMedia : 0);
    Clock clock;
    Mover dm;
    MediaWaitNotices waits(dm, ids.mediaGroup, notice);
    StopRelay const relay(dm);
    _JobContext ctx;
    ctx.jobId = NewJobId();
    DMInitParams params = hostkit::InitParams(ids, ctx.jobId, true);
    if (dedup) params.llSignatureMode = 1;
    if (int const r = dm.Init(params, &ctx); r != 0) return FailFrom(error, dm, r, "Starting the backup");
    DMArchiveFileInit afInit = hostkit::ArchiveFileInit(ids, afId);
    if (int const r = dm.Create(params, afInit, &ctx); r != 0) return FailFrom(error, dm, r, "Creating the archive file");
    hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
    chain.SetCipher(cipher);
    SourceWalk walk([&](int r) { return FailFrom(error, dm, r, kWritingStream); }, chain, summary, clock, progress,
                    error);
    walk.KeepOut(volume);
    for (auto const& s : sources)
        if (walk.Source(s) != 0) return -1;
    if (int const r = chain.Flush(); r != 0) return FailFrom(error, dm, r, kWritingStream);
    if (FinishArchiveFile(dm, afId, ctx, error) != 0) return -1;
    dm.Destroy(&ctx);
    summary.records = chain.Records();
    summary.streamBytes = chain.StreamBytes();
    summary.seconds = clock.Seconds();
    return 0;
}

// The backup's options, checked before anything is looked at.
int CheckBackupOptions(BackupOptions const& options, HostError& error) {
    bool const tape = !options.tapeDrive.empty();
    if (tape && !options.volume.empty())
        return Fail(error, kBadArgument, "A backup goes to a volume folder or to tape, not both");
    if (!tape && options.volume.empty()) return Fail(error, kBadArgument, "No volume folder given");
    if (tape && options.barcodes.empty()) return Fail(error, kBadArgument, "No cartridge barcode given");
    if (tape && options.dedup) return Fail(error, kBadArgument, "A dedup store is a disk volume, never a tape");
    // Blocks stored under one archive file's key would be referenced by others under theirs.
    if (options.dedup && !options.passPhraseFile.empty())
        return Fail(error, kBadArgument, "A dedup store takes no encrypted backup");
    for (size_t i = 0; i < options.barcodes.size(); ++i)
        if (std::find(options.barcodes.begin(), options.barcodes.begin() + static_cast<long>(i),
                      options.barcodes[i]) != options.barcodes.begin() + static_cast<long>(i))
            return Fail(error, kBadArgument, "The barcode " + options.barcodes[i] + " is given twice");
    if (options.sources.empty()) return Fail(error, kBadArgument, "Nothing to back up");
    if (options.blockKB < kMinBlockKB || options.blockKB > kMaxBlockKB)
        return Fail(error, kBadArgument,
                    "The block size must be " + std::to_string(kMinBlockKB) + " to " + std::to_string(kMaxBlockKB) +
                        " KB (a volume label takes " + std::to_string(zqlabel::kLabelBytes) + " bytes)");
    if (options.chunkMB < 0) return Fail(error, kBadArgument, "The chunk size must not be negative");
    return 0;
}

// A backup that failed once its archive file afId was made: the line says what is full when
// media ran out, and the archive file is marked failed. Always -1.
int EndFailedBackup(BackupOptions const& options, std::string const& volume, int group, int afId, HostError& error) {
    bool const tape = !options.tapeDrive.empty();
    // A stop ends the stream wherever it stood, also in a wait for media: the mover's text
    // then tells only that its wait was cut short.
    if (int const stop = StopSignal(); stop != 0) FailStopped(error, stop, "Backup");
    // The mover's text names the media group; the user wants to know what is full. A volume
    // too full for the first chunk fails the span from the start. A full disk says the same
    // whenever it is met (before a chunk, within one, or in a write), whatever its code: the
    // folder named is the one volume the backup may use.
    bool const noSpare =
        error.code == MMErr::kNoSpareVolumeToReserve || error.code == DmErr::kNoSpareMediaToSpan;
    if (noSpare || (!tape && error.code == MMErr::kDiskFull))
        error.text = "Out of media: " + WhatIsFull(volume, options.barcodes) +
                     (noSpare && tape ? " and media group " + std::to_string(group) + " has no spare volume" + MoreCartridges()
                                       : "");
    else if (options.dedup && StopSignal() == 0)
        NameEngineRowDamage(error);
    // The media manager marks such a cartridge full, so the backup writes nothing to it; the
    // user needs to know why it is full.
    if (tape && StopSignal() == 0) {
        std::vector<ZQMMGroupVolume> volumes;
        HostError ignored;
        GroupVolumes(kTapeMediaGroup, volumes, ignored);
        std::vector<int64_t> named;
        for (auto const& v : volumes)
            if (std::find(options.barcodes.begin(), options.barcodes.end(), v.barcode) != options.barcodes.end())
                named.push_back(v.volumeId);
        if (std::string const line = FewerFileMarks(named); !line.empty()) error.text = line;
    }
    // Not left open as if a writer still had it, nor closed as if complete; what was not
    // committed stays out of its chunk count.
    std::string const ended = centraladmin::FailAfile(kCopy, static_cast<uint64_t>(afId)).IsError()
                                  ? "could not be marked failed"
                                  : "is marked failed";
    error.text += " (archive file " + std::to_string(afId) + " " + ended + ")";
    return -1;
}

}  // namespace

int Backup(BackupOptions const& options, StreamSummary& summary, HostError& error, Progress const& progress,
           Notice const& notice, std::function<void(int afId)> const& made) {
    summary = {};
    if (CheckBackupOptions(options, error) != 0) return -1;
    bool const tape = !options.tapeDrive.empty();
    std::string const volume = tape ? std::string() : FolderName(options.volume);
    if (!tape && RefuseFolderOfAVolume(options.volume, volume, error) != 0) return -1;
    std::vector<fs::path> sources;
    if (SourcesOf(options, volume, sources, error) != 0) return -1;
    PassPhrases phrase;
    bool const encrypted = !options.passPhraseFile.empty();
    if (encrypted && ReadNewPassPhrase(options.passPhraseFile, phrase.list, error) != 0) return -1;
    InPlatformHome home(notice);
    if (SetUpServer(error) != 0) return -1;
    int const group = tape ? kTapeMediaGroup : kMediaGroup;
    int afId = 0;
    std::unique_ptr<StoreWriting> storeWriting;
    {
        // Choosing the volume (adding it when there is none) and numbering the archive file
        // are one step among the backups of the platform home: first backups at once share
        // the new volume, and no two take one number.
        MDLock lock(kSetUpLock);
        MDLockGuard const held(lock, ZQMMGroups::kVolumesLockWaitMs);
        if (!held.held())
            return Fail(error, MMErr::kBusy, "Another backup of the platform home is setting up: " +
                                                 lock.getLastErrorText());
        if (tape ? UseTapeVolumes(options.tapeDrive, options.barcodes, options.blockKB, error)
                 : UseVolume(volume, options.blockKB, options.dedup, notice, error))
            return -1;
        if (options.dedup && HoldStore(storeWriting, error) != 0) return -1;
        if (encrypted && SetUpKeySecrets(error) != 0) return -1;
        if (CYjError e = ZQMMGroups::SetChunkSizeMB(group, options.chunkMB); e.IsError())
            return FailFrom(error, e, "Setting the chunk size");
        if (int const stop = StopSignal(); stop != 0) return FailStopped(error, stop, "Backup");
        if (NewArchiveFile(sources, afId, error) != 0) return -1;
    }
    summary.afId = afId;
    if (made) made(afId);
    // The key is made and handed to the archive manager before the stream starts: the mover
    // asks for it at the first file header.
    WritingMark const writing(afId);
    ArchiveFileKey key;
    int r = encrypted && (MakeArchiveFileKey(phrase.list.front(), key, error) != 0 ||
                          StoreArchiveFileKey(afId, key, error) != 0)
                ? -1
                : 0;
    if (r == 0)
        r = options.dedup ? WriteArchiveFile<DedupHostMover>(IdsOf(group), afId, options.crc, true, nullptr, sources,
                                                             volume, summary, progress, notice, error)
                          : WriteArchiveFile<HostMover>(IdsOf(group), afId, options.crc, false, key.cipher.get(),
                                                        sources, volume, summary, progress, notice, error);
    if (r == 0) {
        summary.dedup = options.dedup;
        if (!options.dedup) return 0;
        ArchiveFileListing done;
        if (LookUp(afId, done, error) != 0) return -1;
        summary.dedupSums = done.dedupSums;
        return 0;
    }
    return EndFailedBackup(options, volume, group, afId, error);
}

}  // namespace dmhost
