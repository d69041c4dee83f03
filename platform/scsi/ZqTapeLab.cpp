/*
 * Keeps a virtual tape library as files: a folder per drive and a shelf of cartridge files. Knobs
 * that alter an existing drive's state go through WithState, which locks the drive folder, reads
 * the state, applies the change and writes the state back. A cartridge is in a drive when its file
 * lies in the drive's folder and the state names it, so Insert and Eject move the file and edit
 * the state under one lock. Planned failures leave the drive files alone: FailNth packs the
 * failure into a number that RaisePlanned later unpacks and throws.
 */
#include "platform/scsi/ZqTapeLab.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>

#include "platform/base/PlatformHome.h"
#include "platform/base/ZqTime.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeFile.h"
#include "platform/scsi/ZqTapeLabInternal.h"

namespace zqtapelab {
namespace {

// Makes one level only, so the parent must be there first. A path that exists already passes,
// which lets callers ask for the same folder again and again.
void MakeFolder(std::string const& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved at once, because building the message allocates memory and may change errno before
        // it is read.
        int const err = errno;
        throw ZqScsiNoDevice("cannot make the lab folder " + path + ": " + std::strerror(err), err);
    }
}

[[noreturn]] void BadArgument(std::string const& why) {
    throw ZqException("ZqTapeLab", why, "", 0, EINVAL);
}

// Checks the name before it becomes part of a path, then takes the configuration file as proof
// that the drive exists; a bare folder without one is refused. Returns the drive's folder.
std::string ExistingDrive(std::string const& name) {
    if (!ValidName(name, 64)) BadArgument("bad drive name '" + name + "'");
    std::string const folder = ZqTapeLab::DriveFolder(name);
    struct stat st{};
    if (::stat((folder + "/" + kConfName).c_str(), &st) != 0) BadArgument("no drive named '" + name + "'");
    return folder;
}

// A cartridge moves in or out of a drive only when no other live process holds the drive, or
// the operator answers its holder's request for a cartridge; the refusal says, in the user's
// words, what could not be done.
void RefuseWhenHeld(char const* op, std::string const& doing, std::string const& folder) {
    if (auto holder = ZqTapeDriveHold::HeldElsewhere(folder); holder && !ZqTapeDriveHold::OperatorMayChange(*holder))
        RaiseLogged(ZqTapeReservationConflict(op, doing + ": " + holder->Line(), UXScsiSense(), ZqTapeAlert()));
}

// Changes the drive's state under its lock.
void WithState(std::string const& drive, std::function<void(DriveState&)> const& change) {
    // Throws for an unknown drive before the lock is tried, so the lock is only taken on a real
    // drive folder.
    std::string const folder = ExistingDrive(drive);
    DriveLock lock(folder);
    std::string const path = folder + "/" + kStateName;
    bool exists = false;
    std::string const text = ReadText(path, exists);
    // A drive without a state file starts from the defaults, and the write below then creates the
    // file.
    DriveState state = exists ? ParseState(text, path) : DriveState();
    std::optional<PositionRecord> loaded;
    // A drive that is off has no position to lose; switching it on rewinds it.
    if (state.powerOff) loaded = ReadPosition(folder);
    else LoadPosition(folder, state, loaded);
    // When the change throws, neither the state nor the position is written. Callers rely on this
    // to refuse from inside the callback. A callback that returns early still has the state
    // written back, unchanged.
    change(state);
    WriteAtomically(path, FormatState(state));
    // Gets the record read before the change along with the new state, so it has both the old and
    // the new position at hand.
    KeepPosition(folder, state, loaded);
}

// Marks the initiators the state already knows; a code still pending for one of them is
// overwritten by 28h.
void MediumChanged(DriveState& state) {
    for (auto const& who : state.initiators) state.unitAttention[who] = 0x28;
}

}  // namespace

// Undoes the packing of FailNth: ASCQ in bits 0-7, ASC in 8-15, key in 16-23 and status plus one
// in 24-39. For example 0x031100 gives key 3, ASC 11h, ASCQ 0 and status -1, so the sense is
// built; 0x09000000 gives status 8 and a blank sense. The layout must change in both places
// together.
[[noreturn]] void RaisePlanned(char const* op, zqcontrol::Fault const& fault) {
    int const key = static_cast<int>((fault.code >> 16) & 0xFF);
    int const asc = static_cast<int>((fault.code >> 8) & 0xFF);
    int const ascq = static_cast<int>(fault.code & 0xFF);
    int const status = static_cast<int>((fault.code >> 24) & 0xFFFF) - 1;
    // Any other status: an exception without sense data.
    UXScsiSense const sense = status == -1 ? UXScsiSense::Fixed(key, asc, ascq) : UXScsiSense();
    std::string const text = std::string("planned failure of ") + op;
    // Logged before the throw, whatever the kind. For std::bad_alloc this line is the only place
    // the operation's name appears, as that exception carries no text of ours.
    UXScsi::log(1, text);
    // The family holds the ZqTapeRaise number. The status reaches only ScsiException, and
    // ScsiBusy, ScsiNoDevice, BadAlloc, InvalidHandle and ZqException drop the sense as well. A
    // number without a case ends as a plain ZqTapeException.
    switch (static_cast<ZqTapeRaise>(fault.family)) {
        case ZqTapeRaise::ScsiException: throw ZqScsiException(text, sense, 0, status);
        case ZqTapeRaise::ScsiBusy: throw ZqScsiBusy(text);
        case ZqTapeRaise::ScsiNoDevice: throw ZqScsiNoDevice(text);
        case ZqTapeRaise::BadAlloc: throw std::bad_alloc();
        case ZqTapeRaise::EOT: throw ZqTapeEOT(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::EOD: throw ZqTapeEOD(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::WriteProtect: throw ZqTapeWriteProtect(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::NoMedia: throw ZqTapeNoMedia(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::NeedCleaning: throw ZqTapeNeedCleaning(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::InvalidBufferLength: throw ZqTapeInvalidBufferLength(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::InvalidBlockSize: throw ZqTapeInvalidBlockSize(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::UnSupportedBlockSize: throw ZqTapeUnSupportedBlockSize(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::HardwareError: throw ZqTapeHardwareError(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::MediumError: throw ZqTapeMediumError(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::CleaningMediaDetected: throw ZqTapeCleaningMediaDetected(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::MediaChanged: throw ZqTapeMediaChanged(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::FileMarkDetected: throw ZqTapeFileMarkDetected(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::InvalidHandle: throw ZqTapeInvalidHandle(op, text);
        case ZqTapeRaise::ReservationConflict: throw ZqTapeReservationConflict(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::IncompatibleMedium: throw ZqTapeIncompatibleMedium(op, text, sense, ZqTapeAlert());
        case ZqTapeRaise::ZqException: throw ZqException(op, text);
        case ZqTapeRaise::TapeException:
        default: throw ZqTapeException(op, text, sense, ZqTapeAlert());
    }
}

void RaiseHardware(char const* place, std::string const& text) {
    UXScsi::log(1, std::string(place) + ": " + text);
    throw ZqTapeHardwareError(place, text,
                              UXScsiSense::Fixed(ScsiSense::kKeyHardwareError, ScsiSense::kAscInternalTargetFailure,
                                                 ScsiSense::kAscqNone),
                              ZqTapeAlert());
}

std::string AlertText(int flag) {
    switch (flag) {
        case ZqTapeAlert::kHardError: return "TapeAlert 3: hard error: the drive could not read or write data";
        case ZqTapeAlert::kWriteProtect: return "TapeAlert 9: write protect: the cartridge is write-protected";
        case ZqTapeAlert::kCleaningMedia: return "TapeAlert 11: cleaning media: a cleaning cartridge is loaded";
        case ZqTapeAlert::kCleanNow: return "TapeAlert 20: clean now: the drive needs cleaning";
        case ZqTapeAlert::kExpiredCleaningMedia: return "TapeAlert 22: expired cleaning media";
        // A flag without a case of its own still gets a usable text, made of its number alone.
        default: return "TapeAlert " + std::to_string(flag);
    }
}

}  // namespace zqtapelab

using namespace zqtapelab;

namespace {

// The environment variable that names the lab.
constexpr char kLabVariable[] = "ZQ_TAPE_LAB";

// ZQ_TAPE_LAB, else the lab in the platform home that home() answers.
std::string LabFolder(std::string (*home)()) {
    char const* env = std::getenv(kLabVariable);
    // An empty variable counts as unset. The home function is called only when it is needed, so a
    // lab named by the variable never touches the platform home here.
    return env && *env ? env : home() + "/tapelab";
}

}  // namespace

// Replaces the variable in this process's own environment, so later lookups here and in child
// processes started with that environment get the whole name. An unset or empty variable stays as
// it is. Since setenv is not safe beside threads that read the environment, call this early.
void ZqTapeLab::NameFolderWhole() {
    char const* env = std::getenv(kLabVariable);
    if (env && *env) ::setenv(kLabVariable, WholeFolderName(env).c_str(), 1);
}

std::string ZqTapeLab::FolderName() { return LabFolder(ZqPlatformHomePath); }

// Creates the lab before its two subfolders, because MakeFolder does not make missing parents.
// FolderName uses the same rule for the variable but creates none of these.
std::string ZqTapeLab::Folder() {
    std::string const lab = LabFolder(ZqPlatformHome);
    MakeFolder(lab);
    MakeFolder(lab + "/drives");
    MakeFolder(lab + "/shelf");
    return lab;
}

// Only joins the path; neither the name nor the drive's existence is checked. Use ExistingDrive
// where the drive must be there.
std::string ZqTapeLab::DriveFolder(std::string const& name) { return DrivesFolder() + "/" + name; }

std::string ZqTapeLab::ShelfPath(std::string const& barcode) {
    return ShelfFolder() + "/" + barcode + kTapeSuffix;
}

std::vector<std::string> ZqTapeLab::DriveNames() {
    std::vector<std::string> names;
    // Keeps what follows the last slash, so "/lab/drives/d1" becomes "d1".
    for (auto const& folder : DriveFolders()) names.push_back(folder.substr(folder.find_last_of('/') + 1));
    return names;
}

std::vector<std::string> ZqTapeLab::ShelfBarcodes() {
    std::vector<std::string> out;
    std::string const suffix = kTapeSuffix;
    DIR* d = ::opendir(ShelfFolder().c_str());
    // A shelf that cannot be opened reads as an empty one rather than as an error.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string const name = e->d_name;
        // The strict comparison drops a file whose whole name is the suffix, which would give an
        // empty barcode. Other files on the shelf are skipped by the suffix and name checks.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            ValidName(name.substr(0, name.size() - suffix.size()), sizeof(TapeHeader::barcode)))
            out.push_back(name.substr(0, name.size() - suffix.size()));
    }
    ::closedir(d);
    // readdir promises no order, so the sort is what makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

void ZqTapeLab::AddDrive(ZqTapeDriveConfig const& config) {
    // All checks come before the first write, so a refused configuration leaves an existing drive
    // of that name as it was.
    if (!ValidName(config.name, 64)) BadArgument("bad drive name '" + config.name + "'");
    if (config.device.empty() || config.device.find('\n') != std::string::npos) BadArgument("bad device path");
    for (auto const* text : {&config.serial, &config.vendor, &config.model})
        if (text->find('\n') != std::string::npos) BadArgument("line break in a drive setting");
    std::string const folder = DriveFolder(config.name);
    MakeFolder(folder);
    // The folder has to exist before it can be locked. Configuration, state, command log and
    // position are then replaced under this one lock, so nobody who takes the lock finds the new
    // configuration beside the old state.
    DriveLock lock(folder);
    WriteAtomically(folder + "/" + kConfName, FormatConf(config));
    WriteAtomically(folder + "/" + kStateName, FormatState(DriveState()));
    ::unlink((folder + "/" + kCommandsName).c_str());
    // The position is kept apart from the state file, so it has to be reset too, here from a
    // default state.
    WritePosition(folder, CurrentRecord(folder, DriveState()));
}

void ZqTapeLab::AddCartridge(ZqTapeCartridgeConfig const& c) {
    if (!ValidName(c.barcode, sizeof(TapeHeader::barcode))) BadArgument("bad barcode '" + c.barcode + "'");
    // The zone starts this many bytes before the capacity, so a larger value would put its start
    // below zero. With the defaults it starts at 68719476736 - 1048576 = 68718428160 bytes. Equal
    // values are allowed and put the whole tape in the zone.
    if (c.earlyWarning > c.capacity) BadArgument("early-warning zone larger than the capacity");
    TapeHeader h = BlankHeader();
    h.flags = static_cast<uint16_t>((c.worm ? kTapeWorm : 0) | (c.writeProtected ? kTapeWriteProtected : 0) |
                                    (c.cleaning ? kTapeCleaning : 0) | (c.convertible ? kTapeConvertible : 0));
    h.mediaType = c.mediaType;
    h.wormValue = c.wormValue;
    h.cleaningUses = c.cleaningUses;
    h.capacity = c.capacity;
    h.earlyWarning = c.earlyWarning;
    // Copies no terminating zero: a barcode of full length fills the field, so readers must bound
    // it by the field's size. The length check at the top keeps the copy inside the field.
    std::memcpy(h.barcode, c.barcode.data(), c.barcode.size());
    TapeFile::Create(ShelfPath(c.barcode), h);
}

void ZqTapeLab::Insert(std::string const& drive, std::string const& barcode) {
    if (!ValidName(barcode, sizeof(TapeHeader::barcode))) BadArgument("bad barcode '" + barcode + "'");
    std::string const folder = ExistingDrive(drive);
    RefuseWhenHeld("ZqTapeLab::Insert", "Cannot insert " + barcode + " into drive " + drive, folder);
    WithState(drive, [&](DriveState& state) {
        // Refused before the file is moved, so both the shelf and the drive stay as they were.
        if (!state.cartridge.empty()) BadArgument("drive '" + drive + "' holds " + state.cartridge);
        std::string const inDrive = folder + "/" + barcode + kTapeSuffix;
        // The move comes before the state is changed. If it throws, the state file still says that
        // the drive is empty.
        TapeFile::Move(ShelfPath(barcode), inDrive);
        bool cleaning = false;
        try {
            TapeFile tape(inDrive, false);
            // The flag is read from the cartridge's own header, now at its place in the drive. If
            // the header cannot be read, the cartridge counts as an ordinary one.
            cleaning = tape.Header().flags & kTapeCleaning;
        } catch (ZqTapeException const&) {
            // A damaged cartridge goes in all the same; loading it reports the damage.
        }
        state.cartridge = barcode;
        state.loaded = true;
        state.position = 0;
        state.emptyAscq = 0;
        // Start of the cleaning cycle on the platform clock; -1 means that no cleaning cartridge
        // is in.
        state.cleaningSince = cleaning ? ZqTime::WallSeconds() : -1;
        MediumChanged(state);
    });
}

bool ZqTapeLab::Eject(std::string const& drive) {
    std::string const folder = ExistingDrive(drive);
    bool ejected = false;
    WithState(drive, [&](DriveState& state) {
        // An empty drive answers false before the holder is looked at, so ejecting nothing
        // succeeds even while another process holds the drive.
        if (state.cartridge.empty()) return;
        RefuseWhenHeld("ZqTapeLab::Eject", "Cannot eject " + state.cartridge + " from drive " + drive, folder);
        // Both paths are built from the barcode in the state, so the name may be cleared only
        // after the move.
        TapeFile::Move(folder + "/" + state.cartridge + kTapeSuffix, ShelfPath(state.cartridge));
        Demounted(folder, state);
        state.cartridge.clear();
        state.loaded = false;
        state.position = 0;
        state.cleaningSince = -1;
        // No attention: the drive just reports that it holds nothing.
        ejected = true;
    });
    return ejected;
}

void ZqTapeLab::SetWriteProtect(std::string const& barcode, bool on) {
    if (!ValidName(barcode, sizeof(TapeHeader::barcode))) BadArgument("bad barcode '" + barcode + "'");
    // Opens the tape file for writing and rewrites its header with one bit changed; the other
    // flags, such as WORM, are carried over.
    auto apply = [&](std::string const& path) {
        TapeFile tape(path, true);
        TapeHeader h = tape.Header();
        h.flags = static_cast<uint16_t>(on ? (h.flags | kTapeWriteProtected) : (h.flags & ~kTapeWriteProtected));
        tape.WriteHeader(h);
    };
    // Drives are searched before the shelf, one lock at a time. The lock lasts until apply has
    // returned, so the header is not rewritten while another holder of the lock works in that
    // folder.
    for (auto const& folder : DriveFolders()) {
        DriveLock lock(folder);
        std::string const path = folder + "/" + barcode + kTapeSuffix;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) return apply(path);
    }
    struct stat st{};
    if (::stat(ShelfPath(barcode).c_str(), &st) != 0) BadArgument("no cartridge '" + barcode + "'");
    apply(ShelfPath(barcode));
}

void ZqTapeLab::SetAlert(std::string const& drive, int flag, bool on) {
    // TapeAlert flags count from 1, so 0 is refused and the last flag is allowed.
    if (flag < 1 || flag > ZqTapeAlert::kFlagCount) BadArgument("bad TapeAlert flag " + std::to_string(flag));
    WithState(drive, [&](DriveState& state) {
        if (on) state.alerts.insert(flag);
        else state.alerts.erase(flag);
    });
}

void ZqTapeLab::PowerOff(std::string const& drive, bool off) {
    std::string const folder = ExistingDrive(drive);
    WithState(drive, [&](DriveState& state) {
        // The power-on changes run only on the step from off to on; switching on a drive that is
        // already on leaves its state alone. The flag is still set while they run.
        if (state.powerOff && !off) PowerOnState(folder, state);
        state.powerOff = off;
    });
}

void ZqTapeLab::NeedsCleaning(std::string const& drive, bool on) {
    WithState(drive, [&](DriveState& state) {
        // The refusal and the clean-now alert are set and cleared together here. SetAlert can
        // still change the alert by itself.
        state.needsCleaning = on;
        if (on) state.alerts.insert(ZqTapeAlert::kCleanNow);
        else state.alerts.erase(ZqTapeAlert::kCleanNow);
    });
}

void ZqTapeLab::MediaErrorAt(std::string const& drive, std::optional<uint64_t> record) {
    // -1 stands for no planned error, which leaves record 0 usable as a target.
    WithState(drive, [&](DriveState& state) { state.mediaErrorAt = record ? static_cast<int64_t>(*record) : -1; });
}

void ZqTapeLab::FailNth(std::string const& op, uint64_t nth, ZqTapeRaise raise, int key, int asc, int ascq,
                        int status, uint64_t count) {
    // Status is stored plus one, so that -1 becomes zero bits: -1 with key 3, ASC 11h, ASCQ 0
    // packs to 0x031100, and status 8 with no sense to 0x09000000. The cast to 64 bits comes
    // before the shift because a 16-bit status moved up by 24 does not fit in 32.
    int64_t const code = (static_cast<int64_t>((status + 1) & 0xFFFF) << 24) | ((key & 0xFF) << 16) |
                         ((asc & 0xFF) << 8) | (ascq & 0xFF);
    zqcontrol::Faults::FailNth(op, nth, static_cast<uint32_t>(raise), code, count);
}

// The namespace must be spelled out: the bare name would find this method itself and call it
// without end.
void ZqTapeLab::SetInitiatorOverride(std::string const& initiator) { zqtapelab::SetInitiatorOverride(initiator); }

std::vector<ZqScsiCommandRecord> ZqTapeLab::LastCommands() {
    std::vector<ZqScsiCommandRecord> out;
    for (auto const& folder : DriveFolders()) {
        // Each drive is locked only while its own log is read, so the result is not one snapshot
        // of the whole lab.
        DriveLock lock(folder);
        auto kept = ReadCommands(folder);
        out.insert(out.end(), kept.begin(), kept.end());
    }
    return out;
}

void ZqTapeLab::ClearLastCommands() {
    for (auto const& folder : DriveFolders()) {
        DriveLock lock(folder);
        ::unlink((folder + "/" + kCommandsName).c_str());
    }
}

std::string ZqTapeLab::StateText(std::string const& drive) {
    std::string const folder = ExistingDrive(drive);
    DriveLock lock(folder);
    bool exists = false;
    return ReadText(folder + "/" + kStateName, exists);
}

std::string ZqTapeLab::CartridgeIn(std::string const& drive) {
    std::string const folder = ExistingDrive(drive);
    DriveLock lock(folder);
    std::string const path = folder + "/" + kStateName;
    bool exists = false;
    std::string const text = ReadText(path, exists);
    // A drive without a state file counts as empty.
    return exists ? ParseState(text, path).cartridge : std::string();
}

void ZqTapeLab::Dump(std::string const& drive, std::string const& outFile) {
    std::string const folder = ExistingDrive(drive);
    std::string conf, state;
    std::vector<ZqScsiCommandRecord> commands;
    {
        // The lock covers only the reading, so a slow output file does not keep the drive locked.
        // The three parts come from the same moment.
        DriveLock lock(folder);
        bool exists = false;
        conf = ReadText(folder + "/" + kConfName, exists);
        state = ReadText(folder + "/" + kStateName, exists);
        commands = ReadCommands(folder);
    }
    // Opened only after the drive has been found and read, so a wrong drive name does not empty an
    // existing output file.
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    if (!out) BadArgument("cannot write " + outFile);
    static char const digits[] = "0123456789ABCDEF";
    auto hex = [&](std::vector<unsigned char> const& bytes) {
        std::string s;
        for (unsigned char b : bytes) {
            // High half first, always two digits: the byte 0x4B gives "4B".
            s += digits[b >> 4];
            s += digits[b & 15];
        }
        return s;
    };
    out << "[drive.conf]\n" << conf << "[state]\n" << state << "[commands]\n";
    for (auto const& c : commands) {
        std::vector<unsigned char> sense(c.sense.data(), c.sense.data() + c.sense.length());
        out << "initiator=" << c.initiator << " cdb=" << hex(c.cdb) << " data_out=" << hex(c.dataOut)
            << (c.keyDigest.empty() ? "" : " key_md5=" + c.keyDigest) << " sense=" << hex(sense) << "\n";
    }
    // The stream buffers its output, so a full disk may show only at this flush.
    if (!out.flush()) BadArgument("cannot write " + outFile);
}
