#pragma once
// The hold of a lab drive: whoever mounts or positions a cartridge in a drive for a job holds
// it, across processes, until it lets the cartridge go. The SCSI commands and the lab's
// insert and eject of every other process are refused while a live process holds the drive:
// the head position is the drive's, so a rewind or a read there would move a writer's head.
// The hold is an open-file-description lock on "holder.lock" in the drive's folder, which
// names the holder; a process that ends drops it.
#include <sys/types.h>

#include <cstdint>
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
    void Release();
    bool Held() const { return m_fd >= 0; }
    std::string const& Drive() const { return m_holder.drive; }

    // Who holds the drive in the folder when that is a live process other than this one.
    static std::optional<ZqTapeDriveHolder> HeldElsewhere(std::string const& driveFolder);

private:
    int m_fd = -1;
    std::string m_folder;
    std::pair<dev_t, ino_t> m_id{};
    ZqTapeDriveHolder m_holder;
};
