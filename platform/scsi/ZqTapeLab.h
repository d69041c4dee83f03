#pragma once
// The virtual tape lab: drives and cartridges as files (format in platform/scsi/README.md),
// and the knobs that tests and tools/zqtapelab turn. The data path never calls this.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi/UXScsi.h"

// Capabilities of one drive, its drive.conf.
struct ZqTapeDriveConfig {
    std::string name;    // folder of the drive in the lab: letters, digits, '-', '_'
    std::string device;  // device path the drive answers to
    std::string serial;  // may be empty (a drive that reports none)
    std::string vendor = "ZQLAB   ";
    std::string model = "VIRTUAL TAPE    ";
    int lun = 0;
    std::vector<int> mediaTypes;  // media types it takes; empty: any
    uint32_t minBlock = 1;
    uint32_t maxBlock = 1u << 20;
    bool tapeAlert = true;
    bool encryption = true;
    // Seconds a cleaning cycle takes on the platform clock.
    uint32_t cleaningCycle = 60;
    // How the drive reports the cleaning cartridge's eject: ASCQ 00h or 04h of ASC 3Ah.
    int cleaningEndAscq = 0;
};

// A cartridge on the shelf, its tape-file header.
struct ZqTapeCartridgeConfig {
    // What a cartridge holds unless it is told otherwise (also one the media manager adds for a
    // backup): an everyday backup fits. Its file in the lab grows only as records are written.
    static constexpr uint64_t kDefaultCapacity = 64ull << 30;

    std::string barcode;  // letters, digits, '-', '_'; at most 16
    int mediaType = 0;
    uint64_t capacity = kDefaultCapacity;  // bytes of records the cartridge holds
    uint64_t earlyWarning = 1ull << 20;   // bytes before the capacity where the zone starts
    bool worm = false;
    int wormValue = 0;        // what a WORM test reports
    bool writeProtected = false;
    bool cleaning = false;
    uint32_t cleaningUses = 0;
    bool convertible = false;  // may be made WORM
};

// One of the last raw commands sent to a drive, kept in the drive's folder. Key bytes of
// data-out are zeros; only their digest is kept.
struct ZqScsiCommandRecord {
    std::string drive;
    std::string initiator;
    std::vector<unsigned char> cdb;
    std::vector<unsigned char> dataOut;
    std::string keyDigest;  // MD5 hex of the key bytes, empty when none
    UXScsiSense sense;
};

// How a planned failure of a library operation shows.
enum class ZqTapeRaise : uint32_t {
    TapeException = 1,  // plain ZqTapeException with the sense
    ScsiException,      // ZqScsiException with the sense and the status
    ScsiBusy,
    ScsiNoDevice,
    BadAlloc,           // std::bad_alloc
    EOT,
    EOD,
    WriteProtect,
    NoMedia,
    NeedCleaning,
    InvalidBufferLength,
    InvalidBlockSize,
    UnSupportedBlockSize,
    HardwareError,
    MediumError,
    CleaningMediaDetected,
    MediaChanged,
    FileMarkDetected,
    InvalidHandle,
    ReservationConflict,
    IncompatibleMedium,
    ZqException,        // plain ZqException
};

namespace zqcontrol::scsi {
// Library operations for ZqTapeLab::FailNth and zqcontrol::Faults::ShortIo.
inline constexpr char kOpOpen[] = "ZqTapePT::ZqTapePT";
inline constexpr char kOpRewind[] = "ZqTape::rewind";
inline constexpr char kOpLoad[] = "ZqTape::load";
inline constexpr char kOpUnload[] = "ZqTape::unload";
inline constexpr char kOpForwardFileMarks[] = "ZqTape::forwardFileMarks";
inline constexpr char kOpBackwardFileMarks[] = "ZqTape::backwardFileMarks";
inline constexpr char kOpPositionToEOD[] = "ZqTape::positionToEOD";
inline constexpr char kOpWriteFileMark[] = "ZqTape::writeFileMark";
inline constexpr char kOpSetBlockSize[] = "ZqTape::setBlockSize";
inline constexpr char kOpSetCompression[] = "ZqTape::setCompression";
inline constexpr char kOpRead[] = "ZqTape::read";
inline constexpr char kOpWrite[] = "ZqTape::write";
inline constexpr char kOpGetSerialNumber[] = "ZqTapePT::getSerialNumber";
inline constexpr char kOpGetVendor[] = "ZqTapePT::getVendor";
inline constexpr char kOpGetModel[] = "ZqTapePT::getModel";
inline constexpr char kOpReadPosition[] = "ZqTapePT::readPosition";
inline constexpr char kOpGetMediaType[] = "ZqTapePT::getMediaType";
inline constexpr char kOpTestUnitReady[] = "ZqTapePT::testUnitReady";
inline constexpr char kOpReserveDrive[] = "ZqTapePT::ReserveDrive";
inline constexpr char kOpReleaseDrive[] = "ZqTapePT::ReleaseDrive";
inline constexpr char kOpResetDrive[] = "ZqTapePT::ResetDrive";
inline constexpr char kOpResetBus[] = "ZqTapePT::ResetBus";
inline constexpr char kOpPersistReserveIn[] = "ZqTapePT::persistReserveIn";
inline constexpr char kOpPersistentReserveOut[] = "ZqTapePT::persistentReserveOut";
inline constexpr char kOpSendSCSI[] = "ZqTapePT::sendSCSI";
inline constexpr char kOpWormTest[] = "ZqTapePT::isWormCartridge";
inline constexpr char kOpConvertToWorm[] = "ZqTapePT::convertToDLTWormCartridge";
inline constexpr char kOpTapeAlert[] = "ZqTapeAlert::ZqTapeAlert";

// Script key (zqcontrol::Script): each TEST UNIT READY takes the next "key/asc/ascq" (hex,
// e.g. "2/04/01") in place of the drive's own answer.
inline constexpr char kScriptTurSense[] = "scsi.testUnitReady.sense";
// Script key: each READ POSITION answers the next decimal number in place of the head's
// position (the command still needs a loaded medium).
inline constexpr char kScriptReadPosition[] = "scsi.readPosition.answer";
// Script key: each PERSISTENT RESERVE IN answers the next list in place of the drive's
// registrations: keys as hex bytes, separated by ','; "" is no key at all.
inline constexpr char kScriptPersistInKeys[] = "scsi.persistReserveIn.keys";
// Knob (zqcontrol::Knobs), non-zero: ZqTapePT::ReserveDrive answers 0 without reserving.
inline constexpr char kReserveAnswersZero[] = "scsi.reserveAnswersZero";
// Knob, non-zero: ZqTape::forwardFileMarks succeeds without moving, so end of data is
// never met (a walk to end of data runs out of steps).
inline constexpr char kSpaceNeverMeetsEOD[] = "scsi.spaceNeverMeetsEOD";
}  // namespace zqcontrol::scsi

class ZqTapeLab {
public:
    // ZQ_TAPE_LAB when set, else "<platform home>/tapelab"; created on first use.
    static std::string Folder();
    // Where the lab is, made or not.
    static std::string FolderName();
    // A relative ZQ_TAPE_LAB names a folder of the working folder: a tool names it whole, as
    // WholeFolderName does, before it moves elsewhere (into the platform home), so that the lab
    // and every drive recorded in it have one name from any working folder.
    static void NameFolderWhole();
    static std::string DriveFolder(std::string const& name);
    static std::string ShelfPath(std::string const& barcode);

    // Names of the drives and barcodes of the cartridges on the shelf, sorted.
    static std::vector<std::string> DriveNames();
    static std::vector<std::string> ShelfBarcodes();

    // Writes a drive's drive.conf and an empty state (replacing a drive of that name).
    static void AddDrive(ZqTapeDriveConfig const& config);
    // Puts a blank cartridge on the shelf.
    static void AddCartridge(ZqTapeCartridgeConfig const& config);
    // Moves a cartridge from the shelf into the drive (6/28h/00h for every initiator).
    static void Insert(std::string const& drive, std::string const& barcode);
    // Moves the drive's cartridge back to the shelf (the drive then reports 2/3Ah/00h); false
    // when it held none.
    static bool Eject(std::string const& drive);
    // Sets or clears the write-protect tab of a cartridge (on the shelf or in a drive).
    static void SetWriteProtect(std::string const& barcode, bool on);
    static void SetAlert(std::string const& drive, int flag, bool on);
    static void PowerOff(std::string const& drive, bool off);
    // The drive refuses data commands (ZqTapeNeedCleaning 0/00h/17h) until a cleaning cycle.
    static void NeedsCleaning(std::string const& drive, bool on);
    // A medium error at record k of the cartridge in the drive (3/11h/00h read, 3/0Ch/00h
    // write); nullopt clears it.
    static void MediaErrorAt(std::string const& drive, std::optional<uint64_t> record);

    // The nth call (1-based, from now) of the library operation fails as planned; count 0:
    // every call from the nth on. Status -1: the sense describes the failure; any other
    // status: no sense data.
    static void FailNth(std::string const& op, uint64_t nth, ZqTapeRaise raise, int key = 0, int asc = 0,
                        int ascq = 0, int status = ZqScsiException::kStatusSense, uint64_t count = 1);
    // Tape objects made from now on speak as this initiator (empty: this host again).
    static void SetInitiatorOverride(std::string const& initiator);

    // The last raw commands of every drive of the lab, a drive's oldest first.
    static std::vector<ZqScsiCommandRecord> LastCommands();
    static void ClearLastCommands();

    // Writes the drive's configuration, state, last commands and last sense to the file.
    static void Dump(std::string const& drive, std::string const& outFile);
    // The drive's state file as it stands (for tests and the tool).
    static std::string StateText(std::string const& drive);
    // Barcode of the cartridge in the drive; empty when it holds none.
    static std::string CartridgeIn(std::string const& drive);
};
