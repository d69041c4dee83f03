// The example host's waits for media and drives, and the stop a signal asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "DataMover2/DataMoverBase.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/config/ZQPlatformInfo.h"
#include "tools/dmhost/DmHostSession.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostVolumes.h"

namespace dmhost {

// The mover's waits for media (a spare volume, a mount retry) sleep until their time is up
// or the mover is told to quit; a signal handler may only set the stop flag, so a thread of
// the stream's own passes a stop on to the mover within a poll.
class StopRelay {
public:
    template <class Mover>
    explicit StopRelay(Mover& dm)
        : m_thread([this, &dm] {
              std::unique_lock lk(m_mutex);
              while (!m_cv.wait_for(lk, kPoll, [this] { return m_done; }))
                  if (StopSignal() != 0) {
                      dm.SetQuitFlag();
                      m_cv.wait(lk, [this] { return m_done; });
                  }
          }) {}
    ~StopRelay() {
        {
            std::lock_guard lk(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    StopRelay(StopRelay const&) = delete;
    StopRelay& operator=(StopRelay const&) = delete;

private:
    static constexpr std::chrono::milliseconds kPoll{50};

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// What a mount that found another label waits for.
constexpr char kCartridge[] = "cartridge";
constexpr char kDiskVolume[] = "volume";

// While a mount waits for the right cartridge, or disk volume: the mover's text names the
// barcode or folder and what its label says, or asks whether a missing volume's disk is
// mounted; then how long and how often it waits.
template <class Mover>
std::string WrongCartridgeWait(Mover const& dm, char const* medium) {
    std::string how = std::to_string(DataMoverBaseTapeCat::kMediaSearchPollSeconds) + " s";
    if (dm.MountWaitLimit() > 0)
        how += ", " + std::to_string(dm.MountWaits()) + " of " + std::to_string(dm.MountWaitLimit());
    std::string const text = dm.FailureText();
    if (text.ends_with(ZQMMGroups::kMissingVolumeAsk)) return text + " Waiting for it (" + how + ")";
    return text + "; waiting for the right " + medium + " (" + how + ")";
}

// What follows the holder's line while a stream waits for the drive it holds.
constexpr char kHeldDriveWait[] = "; waiting for it";

// The waits read and write streams share: for the right cartridge or volume, and for a drive
// another job holds (the mover's text names the holder). Empty for any other wait.
template <class Mover>
std::string SharedWait(Mover const& dm, char const* medium) {
    if (dm.getErrorCode() == MMErr::kWrongMediaMounted) return WrongCartridgeWait(dm, medium);
    if (dm.getErrorCode() == MMErr::kReservationConflict) return dm.ErrorText() + kHeldDriveWait;
    return {};
}

// A read stream whose drive another job holds waits in the drive's line: said once, naming
// the holder; a stop signal ends the wait.
class DriveLineWait {
public:
    explicit DriveLineWait(Notice const& notice) {
        ZQMMreserveMount::DriveLineHooks hooks;
        if (notice) hooks.waiting = [notice](std::string const& holder) { notice(holder + kHeldDriveWait); };
        hooks.stop = [] { return StopSignal() != 0; };
        ZQMMreserveMount::SetDriveLineHooks(std::move(hooks));
    }
    ~DriveLineWait() { ZQMMreserveMount::SetDriveLineHooks({}); }
    DriveLineWait(DriveLineWait const&) = delete;
    DriveLineWait& operator=(DriveLineWait const&) = delete;
};

// The job manager's console while a stream runs: the host has none, so its notices stand in;
// taken back when the stream ends.
class ConsoleNotices {
public:
    ConsoleNotices(ConsoleNotices const&) = delete;
    ConsoleNotices& operator=(ConsoleNotices const&) = delete;

protected:
    ConsoleNotices() = default;
    ~ConsoleNotices() {
        if (m_set) ZQJobClient::SetConsole({});
    }
    void Set(ZQJobClient::Console console) {
        ZQJobClient::SetConsole(std::move(console));
        m_set = true;
    }

private:
    bool m_set = false;
};

// While a read stream waits for the right cartridge the mover tells the job manager the job
// is waiting; the host has no console, so it says itself what it waits for.
class ReadWaitNotices : ConsoleNotices {
public:
    template <class Mover>
    ReadWaitNotices(Mover const& dm, Notice const& notice, char const* medium) {
        if (!notice) return;
        Set([&dm, notice, medium](int jobState) {
            if (jobState != kJobStateWaiting) return;
            if (std::string const line = SharedWait(dm, medium); !line.empty()) notice(line);
        });
    }
};

// While the stream waits for media the mover tells the job manager the job is waiting; the
// host has no console, so it says itself what it waits for, how long and how often, as the
// mover counts its waits. After each wait for a spare volume the full disk is looked at again:
// room made meanwhile is taken.
class MediaWaitNotices : ConsoleNotices {
public:
    template <class Mover>
    MediaWaitNotices(Mover& dm, int group, Notice const& notice) {
        Set([this, &dm, group, notice](int jobState) {
            if (jobState == kJobStateRunning) {
                if (std::exchange(m_spareWait, false) && group != kTapeMediaGroup) TakeRoomMade(dm, notice);
                return;
            }
            if (jobState != kJobStateWaiting) return;
            // No spare volume comes for a cartridge that lost its later file marks: the backup
            // ends at once and says why.
            if (dm.getErrorCode() == MMErr::kNoSpareVolumeToReserve && dm.VolumeId() > 0 &&
                !FewerFileMarks(dm.VolumeId()).empty()) {
                dm.SetQuitFlag();
                return;
            }
            m_spareWait = dm.getErrorCode() == MMErr::kNoSpareVolumeToReserve;
            if (notice) notice(WaitLine(dm, group));
        });
    }

private:
    template <class Mover>
    static std::string WaitLine(Mover const& dm, int group) {
        std::string const g = std::to_string(group);
        if (std::string const line = SharedWait(dm, group == kTapeMediaGroup ? kCartridge : kDiskVolume); !line.empty())
            return line;
        if (dm.getErrorCode() != MMErr::kNoSpareVolumeToReserve)
            return "waiting to mount a volume of media group " + g + " (media manager error " +
                   std::to_string(dm.getErrorCode()) + ")";
        // The mover counts this wait once it has slept it.
        std::string how;
        if (dm.MountWaitLimit() > 0)
            how = " (" + std::to_string(dm.CountedMountRetrySleepSeconds()) + " s, " +
                  std::to_string(dm.MountWaits() + 1) + " of " + std::to_string(dm.MountWaitLimit()) + ")";
        // No volume at all when every one the backup may use is retired.
        std::string const full = dm.VolumeId() > 0
                                     ? "volume " + VolumeName(dm.VolumeId()) + " full" + RoomLeft(dm.VolumeId())
                                     : "no volume takes data";
        return full + "; waiting for a spare volume of media group " + g + how;
    }

    // The mover counts the waits of each request for a volume: one that fills the disk again
    // after room was taken waits as many times again, and the line says so.
    template <class Mover>
    static void TakeRoomMade(Mover& dm, Notice const& notice) {
        if (StopSignal() != 0) return;
        int64_t const mb = dm.VolumeId() > 0 ? OfferRoomMade(dm.VolumeId(), dm.KeptFreeMB()) : -1;
        if (mb < 0) return;
        dm.MayTakeBack(dm.VolumeId());
        if (notice)
            notice("volume " + VolumeName(dm.VolumeId()) + " has room again (" + std::to_string(mb) +
                   " MB free); the backup goes on onto it (should the disk fill again, its waits count from 1 "
                   "anew)");
    }

    bool m_spareWait = false;
};

}  // namespace dmhost
