#pragma once
// The hold of a lab drive: whoever mounts or positions a cartridge in a drive for a job holds
// it, across processes, until it lets the cartridge go. The SCSI commands and the lab's
// insert and eject of every other process are refused while a live process holds the drive:
// the head position is the drive's, so a rewind or a read there would move a writer's head.
// The hold is an open-file-description lock on "holder.lock" in the drive's folder, which
// names the holder; a process that ends drops it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct ZqTapeDriveHolder {
    std::string drive;
    long long jobId = 0;
    int32_t volumeId = 0;
    std::string barcode;
    bool writing = false;
    long pid = 0;
    // The cartridge the holder waits for the operator to put in; empty while it asks for none.
    std::string asks;

    // "Drive X is held by job N writing volume V (BARCODE), process P": the line a refused
    // user is given.
    std::string Line() const;
};

class ZqTapeDriveHold {
public:
    static constexpr char kFileName[] = "holder.lock";

    ZqTapeDriveHold() = default;
    ~ZqTapeDriveHold() { Release(); }
    ZqTapeDriveHold(ZqTapeDriveHold const&) = delete;
    ZqTapeDriveHold& operator=(ZqTapeDriveHold const&) = delete;

    // Holds the lab drive named in me for its job (this hold's own drive again: the record
    // is rewritten). False when another hold has the drive, another process's or another of
    // this one's: other then names it. A drive that holds this hold leaves the old one.
    // Throws ZqScsiNoDevice when the lock file cannot be opened or locked.
    bool Take(ZqTapeDriveHolder const& me, ZqTapeDriveHolder& other);
    // Takes the drive in its turn: whoever asked first, in any process, gets it first once it
    // is free; a waiter that dies leaves the line. waiting is told once, with the holder, when
    // the drive is held by another; stop is asked at every poll and ends the wait (false,
    // other naming the holder last seen). Already this hold's own drive: taken at once.
    // Throws ZqScsiNoDevice when the line's files cannot be made or locked.
    bool TakeInLine(ZqTapeDriveHolder const& me, ZqTapeDriveHolder& other, std::function<bool()> const& stop,
                    std::function<void(ZqTapeDriveHolder const&)> const& waiting);
    // Names the cartridge the holder waits for the operator to put in (empty: none) and the
    // one the drive now holds; while it asks, an operator process may change the cartridge.
    void Ask(std::string const& barcode, std::string const& cartridgeIn);
    void Release();
    bool Held() const { return m_fd >= 0; }
    std::string const& Drive() const { return m_holder.drive; }

    // Who holds the drive in the folder when that is a live process other than this one.
    static std::optional<ZqTapeDriveHolder> HeldElsewhere(std::string const& driveFolder);
    // This process is the lab's operator (zqtapelab): it may put a cartridge into or take one
    // out of a drive whose holder asks the operator for one; no job ever may.
    static void ActAsOperator();
    static bool OperatorMayChange(ZqTapeDriveHolder const& holder);

    // Platform milliseconds between two looks at the line.
    static constexpr uint64_t kLinePollMs = 250;

private:
    void WriteRecord();

    int m_fd = -1;
    std::string m_folder;
    std::pair<dev_t, ino_t> m_id{};
    ZqTapeDriveHolder m_holder;
};
