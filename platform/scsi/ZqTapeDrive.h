#pragma once
// The drive behind a tape object: drive.conf, state and drive.lock of its lab folder, and
// every command. Internal to the tape library.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/Zqc.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"

namespace zqtapelab {

inline constexpr char kConfName[] = "drive.conf";
inline constexpr char kStateName[] = "state";
inline constexpr char kLockName[] = "drive.lock";
// The head position with what it was taken against: rewritten in place and never flushed.
// A record that no longer matches (see README.md) is a power loss: the drive comes back
// rewound, as a real one does.
inline constexpr char kPositionName[] = "position";
// The last raw commands sent to the drive, by any process.
inline constexpr char kCommandsName[] = "commands";
inline constexpr char kTapeSuffix[] = ".zqtape";
inline constexpr int kFileFormatVersion = 1;

// Sense bits of byte 2.
inline constexpr unsigned char kSenseFileMark = 0x80;
inline constexpr unsigned char kSenseEOM = 0x40;
inline constexpr unsigned char kSenseILI = 0x20;

struct PendingUA {
    int asc = 0;
};

struct DriveState {
    std::string cartridge;  // barcode of the cartridge in the drive, empty when none
    bool loaded = false;
    uint64_t position = 0;  // records before the head; kept in its own file
    uint32_t blockSize = 0;
    bool compression = true;
    bool powerOff = false;
    bool needsCleaning = false;
    int64_t mediaErrorAt = -1;
    std::set<int> alerts;
    std::string reservedBy;  // SCSI-2 reservation holder
    uint64_t prGeneration = 0;
    std::map<std::string, std::string> prKeys;  // initiator -> key, 16 hex digits
    std::string prHolder;
    int prType = 0;
    std::set<std::string> initiators;     // every initiator that sent a command
    std::map<std::string, int> unitAttention;  // initiator -> ASC of its pending 6/xx/00h
    int64_t cleaningSince = -1;  // platform wall seconds when a cleaning cartridge went in
    int emptyAscq = 0;           // ASCQ of 3Ah while the drive is empty
    std::string lastSense;       // "k/asc/ascq" of the last failure
    // Names the data-encryption key the drive holds (never the key itself); empty: none.
    std::string keyId;
    bool keyClearOnDemount = false;
};

// What a power-on or a reset does to the drive's state; a power-on also rewinds.
void ResetState(std::string const& folder, DriveState& state);
void PowerOnState(std::string const& folder, DriveState& state);
// The medium left the drive's view: the key goes when it was set to.
void Demounted(std::string const& folder, DriveState& state);

// name = value texts; throw ZqScsiNoDevice (configuration) or ZqTapeHardwareError (state)
// naming the file and line when they cannot be read.
std::string FormatConf(ZqTapeDriveConfig const& conf);
ZqTapeDriveConfig ParseConf(std::string const& text, std::string const& where);
std::string FormatState(DriveState const& state);
DriveState ParseState(std::string const& text, std::string const& where);

// Lab paths.
std::string DrivesFolder();
std::string ShelfFolder();
// Lab folders of all drives, by name.
std::vector<std::string> DriveFolders();
// The drive folder a target path names: a drive folder itself, or a configured device.
std::string ResolveDevice(std::string const& path);
bool ValidName(std::string const& name, size_t maxLength);
std::string ReadText(std::string const& path, bool& exists);
// Replaces the file through a flushed temporary and a folder sync.
void WriteAtomically(std::string const& path, std::string const& text);
// The head position, valid only against the cartridge file and the boot it was taken in.
struct PositionRecord {
    uint64_t position = 0;
    std::string cartridge;  // "-" when the drive is empty
    uint64_t tapeSize = 0;
    std::string boot;
    bool operator==(PositionRecord const&) const = default;
};
// The record the drive would write now for this state.
PositionRecord CurrentRecord(std::string const& folder, DriveState const& state);
// nullopt when missing or unreadable.
std::optional<PositionRecord> ReadPosition(std::string const& folder);
void WritePosition(std::string const& folder, PositionRecord const& record);
// Reads the drive's position into the state; a record that does not match is a power loss
// (PowerOnState). True when the state changed.
bool LoadPosition(std::string const& folder, DriveState& state, std::optional<PositionRecord>& loaded);
// Writes the record when it differs from the loaded one.
void KeepPosition(std::string const& folder, DriveState const& state, std::optional<PositionRecord> const& loaded);
// The raw commands kept in the drive folder, oldest first.
std::vector<ZqScsiCommandRecord> ReadCommands(std::string const& folder);
void AppendCommand(std::string const& folder, ZqScsiCommandRecord const& record);
// Renames and syncs both folders.
void MoveFile(std::string const& from, std::string const& to);

// The initiator name tape objects made now speak as.
std::string CurrentInitiator();

// Open-file-description lock on drive.lock, held while it lives.
class DriveLock {
public:
    explicit DriveLock(std::string const& folder);
    ~DriveLock();
    DriveLock(DriveLock const&) = delete;
    DriveLock& operator=(DriveLock const&) = delete;

private:
    int m_fd = -1;
};

struct Transfer {
    int count = 0;
    bool eof = false;
    bool eod = false;
    bool leot = false;
    bool ili = false;  // the block was longer than the buffer
};

class Drive;

// One command: the drive locked, its configuration and state read, the cleaning clock
// advanced; the state written back when it changed, also when the command fails.
class Session {
public:
    Session(Drive& drive, char const* op);
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    template <class E>
    [[noreturn]] void Raise(int key, int asc, int ascq, std::string const& message, unsigned char bits = 0);
    [[noreturn]] void Conflict(std::string const& message);

    void Dirty() { m_bDirty = true; }
    std::string TapePath() const;
    // The cartridge present and loaded, readable for data (cleaning cartridges and a drive
    // that needs cleaning refused when data is true).
    void NeedMedium(bool data);
    // No other initiator holds a reservation.
    void NeedAccess();
    // Reports this initiator's pending unit attention, once, as the command's failure.
    void TakeAttention();
    // The pending unit attention as sense, once; nullopt when none.
    std::optional<UXScsiSense> PopAttention();
    void SetAlert(int flag) {
        state.alerts.insert(flag);
        Dirty();
    }

    Drive& drive;
    char const* op;
    std::string me;  // initiator, as kept in the state
    ZqTapeDriveConfig conf;
    DriveState state;
    std::optional<uint64_t> shortCount;

private:
    void AdvanceCleaning();
    void Save();
    // Removes this initiator's pending unit attention; its ASC, nullopt when none.
    std::optional<int> PopAttentionAsc();

    DriveLock m_lock;
    bool m_bDirty = false;
    std::optional<PositionRecord> m_loadedPosition;
};

class Drive {
public:
    Drive(std::string folder, std::string initiator);
    ~Drive();

    std::string const& Folder() const { return m_folder; }
    std::string const& Initiator() const { return m_initiator; }
    std::string Name() const;

    // Checks that the drive answers; its LUN.
    int Open();
    void Rewind();
    void Load();
    void Unload();
    // Marks crossed in either direction (negative: backward).
    void Space(int n, bool forward);
    void PositionToEOD();
    Transfer WriteMark(bool sync);
    void SetBlockSize(int size);
    void SetCompression(bool on);
    Transfer Read(unsigned char* buffer, int length);
    Transfer Write(unsigned char const* buffer, int length);

    std::string Serial();
    std::string Vendor();
    std::string Model();
    int Position();
    int MediaType();
    int TestUnitReady(unsigned char* sense, int length);
    int Reserve();
    void Release();
    void Reset(char const* op);
    void PersistIn(bool readKeys, unsigned long long& generation, std::vector<std::string>& keys,
                   std::vector<unsigned char>& types);
    void PersistOut(std::string const& key, std::string const& saKey, int action, int type);
    int SendScsi(unsigned char const* cdb, int cdbLength, unsigned char* buffer, int bufferLength, bool dataOut,
                 unsigned char* sense, int senseLength);
    bool Worm(char const* op, int& value);
    bool ConvertToWorm();
    bool AlertsSupported();
    ZqTapeAlert ReadAlerts();
    // Whether the drive holds a data-encryption key.
    bool Encrypting() const;

    // Throws a planned failure of the operation, if one is armed; a short count otherwise.
    static std::optional<uint64_t> Planned(char const* op);

private:
    void CheckWritable(Session& s, class TapeFile& tape, size_t pos);
    // The key the drive holds, null when none; one set in another process cannot be used.
    ZqcBucket const* Key(Session& s);
    std::vector<unsigned char> Seal(ZqcBucket const& key, unsigned char const* data, uint32_t length);
    bool Open(ZqcBucket const& key, std::vector<unsigned char> const& stored, uint32_t length,
              std::vector<unsigned char>& out);
    int Answer(Session& s, UXScsiSense const& sense, unsigned char* out, int size);

    std::string m_folder;
    std::string m_initiator;
};

}  // namespace zqtapelab
