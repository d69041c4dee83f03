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
// The head position: rewritten in place and never flushed, so a power loss rewinds, as it
// does a real drive.
inline constexpr char kPositionName[] = "position";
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
};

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
// The head position of the drive: 0 when missing or unreadable.
uint64_t ReadPosition(std::string const& folder);
void WritePosition(std::string const& folder, uint64_t position);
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

    DriveLock m_lock;
    bool m_bDirty = false;
    uint64_t m_loadedPosition = 0;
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
    bool Encrypting() const { return m_key.getSize() != 0; }

    // Throws a planned failure of the operation, if one is armed; a short count otherwise.
    static std::optional<uint64_t> Planned(char const* op);

private:
    void CheckWritable(Session& s, class TapeFile& tape, size_t pos);
    std::vector<unsigned char> Seal(unsigned char const* data, uint32_t length);
    bool Open(std::vector<unsigned char> const& stored, uint32_t length, std::vector<unsigned char>& out);
    int Answer(Session& s, UXScsiSense const& sense, unsigned char* out, int size);

    std::string m_folder;
    std::string m_initiator;
    // The data-encryption key this object set; wiped when switched off and at destruction.
    ZqcBucket m_key;
};

}  // namespace zqtapelab
