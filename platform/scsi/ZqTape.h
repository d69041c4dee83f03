#pragma once
// Tape objects of the SCSI tape library and the tape exception family. The drives are
// virtual: a lab folder of drives and cartridge files (platform/scsi/README.md).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZqException.h"
#include "platform/scsi/UXScsi.h"

// TapeAlert state of a drive: one flag per alert (index = flag - 1) and the message built
// from the set ones.
class ZqTapeAlert {
public:
    static constexpr int kFlagCount = 64;
    // Flags the drive raises itself.
    static constexpr int kHardError = 3;
    static constexpr int kWriteProtect = 9;
    static constexpr int kCleaningMedia = 11;
    static constexpr int kCleanNow = 20;
    static constexpr int kExpiredCleaningMedia = 22;

    // Process-wide: while true no drive is asked for its alerts.
    static std::atomic<bool> disableTapeAlert;

    ZqTapeAlert() = default;
    ZqTapeAlert(std::vector<bool> flags, std::string message)
        : m_Flags(std::move(flags)), m_sMessage(std::move(message)) {}
    // Reads (and so clears) the alerts of the drive the target names; nothing while
    // alerts are disabled or the drive has none. Throws as a drive command does.
    explicit ZqTapeAlert(UXScsiTarget const& target);

    // Whether the drive of the target reports TapeAlert (false while disabled).
    static bool areAlertsSupported(UXScsiTarget const& target);

    std::vector<bool> const& getFlags() const { return m_Flags; }
    std::string const& getMessage() const { return m_sMessage; }
    bool empty() const { return m_Flags.empty() && m_sMessage.empty(); }
    bool isSet(int flag) const { return flag >= 1 && flag <= static_cast<int>(m_Flags.size()) && m_Flags[flag - 1]; }
    bool anySet() const;

private:
    std::vector<bool> m_Flags;
    std::string m_sMessage;
};

class ZqTapeException : public ZqException {
public:
    ZqTapeException(char const* place, std::string const& message, UXScsiSense sense, ZqTapeAlert alert,
                    int err = 0)
        : ZqException(message, err), m_sPlace(place ? place : ""), m_Sense(std::move(sense)),
          m_Alert(std::move(alert)) {}

    // The operation that failed, e.g. "ZQUnixTapeImpl::Read".
    std::string const& getPlace() const { return m_sPlace; }
    UXScsiSense const& getSense() const { return m_Sense; }
    ZqTapeAlert const& getAlert() const { return m_Alert; }

private:
    std::string m_sPlace;
    UXScsiSense m_Sense;
    ZqTapeAlert m_Alert;
};

// The conditions of the family, each a ZqTapeException with the same constructor.
#define ZQ_TAPE_CONDITION(Name)                                                                        \
    class Name : public ZqTapeException {                                                              \
    public:                                                                                            \
        using ZqTapeException::ZqTapeException;                                                        \
    };
ZQ_TAPE_CONDITION(ZqTapeEOT)                    // past the physical end of the medium
ZQ_TAPE_CONDITION(ZqTapeEOD)                    // end of recorded data
ZQ_TAPE_CONDITION(ZqTapeWriteProtect)           // write-protected, or a WORM overwrite
ZQ_TAPE_CONDITION(ZqTapeNoMedia)
ZQ_TAPE_CONDITION(ZqTapeNeedCleaning)
ZQ_TAPE_CONDITION(ZqTapeInvalidBufferLength)
ZQ_TAPE_CONDITION(ZqTapeInvalidBlockSize)
ZQ_TAPE_CONDITION(ZqTapeUnSupportedBlockSize)
ZQ_TAPE_CONDITION(ZqTapeHardwareError)
ZQ_TAPE_CONDITION(ZqTapeMediumError)
ZQ_TAPE_CONDITION(ZqTapeCleaningMediaDetected)
ZQ_TAPE_CONDITION(ZqTapeMediaChanged)
ZQ_TAPE_CONDITION(ZqTapeFileMarkDetected)
ZQ_TAPE_CONDITION(ZqTapeReservationConflict)
ZQ_TAPE_CONDITION(ZqTapeIncompatibleMedium)
#undef ZQ_TAPE_CONDITION

// Thrown when a tape operation finds no tape object to work on.
class ZqTapeInvalidHandle : public ZqTapeException {
public:
    ZqTapeInvalidHandle(char const* place, std::string const& message)
        : ZqTapeException(place, message, UXScsiSense(), ZqTapeAlert()) {}
};

namespace zqtapelab {
class Drive;
}

// A tape drive with its cartridge. Every command locks the drive for its duration, so
// the commands of all processes on the lab are atomic. Failures are exceptions of the
// family above (or ZqScsiNoDevice, ZqScsiException).
class ZqTape {
public:
    virtual ~ZqTape();
    ZqTape(ZqTape const&) = delete;
    ZqTape& operator=(ZqTape const&) = delete;

    virtual void rewind();
    virtual void load();
    // Rewinds and takes the medium out of reach until the next load; the cartridge stays.
    virtual void unload();
    // Stops just past the n-th mark; end of data first: the head at end of data and
    // ZqTapeEOD. A negative count spaces the other way.
    virtual void forwardFileMarks(int n);
    // Stops on the beginning side of the n-th mark crossed; the beginning first: the head
    // there and a ZqTapeException with sense 0/00h/04h.
    virtual void backwardFileMarks(int n);
    virtual void positionToEOD();
    // One mark; synchronous (the cartridge flushed) after setSyncWFM(true).
    virtual void writeFileMark();
    // 0: variable blocks; otherwise the fixed block size.
    virtual void setBlockSize(int size);
    virtual void setCompression(bool on);
    // Bytes read. A mark after some bytes: those bytes, isEOF, the head before the mark;
    // at a mark: 0, isEOF, the mark passed; at end of data: 0, isEOD. A variable block
    // longer than the buffer: its first length bytes, isILI, the block passed.
    virtual int read(unsigned char* buffer, int length);
    // Bytes written; isLogicalEOT in the early-warning zone.
    virtual int write(unsigned char const* buffer, int length);

    void setSyncWFM(bool sync) { m_bSyncWFM = sync; }
    bool getSyncWFM() const { return m_bSyncWFM; }
    bool isLogicalEOT() const { return m_bLogicalEOT; }
    bool isEOF() const { return m_bEOF; }
    bool isEOD() const { return m_bEOD; }
    // The last read met a block longer than its buffer (incorrect length).
    bool isILI() const { return m_bILI; }

protected:
    ZqTape();
    // Opens the drive the target names (its path from UXScsi::convertToLegato, or the
    // device path itself); ZqScsiNoDevice when there is none or it is switched off.
    explicit ZqTape(UXScsiTarget& target);

    // Positioning code records what the last operation met.
    void setLogicalEOT(bool on) { m_bLogicalEOT = on; }
    void setEOF(bool on) { m_bEOF = on; }
    void setEOD(bool on) { m_bEOD = on; }
    void setILI(bool on) { m_bILI = on; }
    void clearFlags() { m_bLogicalEOT = m_bEOF = m_bEOD = m_bILI = false; }

    zqtapelab::Drive& drive(char const* place);
    zqtapelab::Drive const* driveIfAny() const { return m_pDrive.get(); }

private:
    std::unique_ptr<zqtapelab::Drive> m_pDrive;
    bool m_bSyncWFM = false;
    bool m_bLogicalEOT = false;
    bool m_bEOF = false;
    bool m_bEOD = false;
    bool m_bILI = false;
};

// Tape reached through SCSI pass-through.
class ZqTapePT : public ZqTape {
public:
    // PERSISTENT RESERVE OUT service actions and reservation types (SPC codes).
    enum _PR_OP {
        PR_REGISTER = 0,
        PR_RESERVE = 1,
        PR_RELEASE = 2,
        PR_CLEAR = 3,
        PR_PREEMPT = 4,
        PR_PREEMPT_ABORT = 5,
        PR_REGISTER_IGNORE = 6,
    };
    enum _PR_TYPE {
        PR_WRITE_EXCLUSIVE = 1,
        PR_EXCLUSIVE_ACCESS = 3,
        PR_WRITE_EXCLUSIVE_REGISTRANTS = 5,
        PR_EXCLUSIVE_ACCESS_REGISTRANTS = 6,
    };

    // No device: every command throws ZqScsiNoDevice.
    ZqTapePT();
    // Opens the device; the initiator is this host's name, taken now. flags: unused.
    ZqTapePT(UXScsiTarget& target, int flags);
    ~ZqTapePT() override;

    UXScsiTarget& getTarget() { return m_Target; }
    UXScsiTarget const& getTarget() const { return m_Target; }
    // The initiator this object's commands come from.
    std::string const& getInitiator() const { return m_sInitiator; }

    std::string getSerialNumber();
    std::string getVendor();
    std::string getModel();
    // Blocks and marks between the beginning of the tape and the head. Answers 0.
    int readPosition(int& position);
    // Media type of the loaded cartridge. Answers 0.
    int getMediaType(int& mediaType);

    // Leaves fixed-format sense in the buffer, zeros when the unit is ready. Answers 0
    // when ready, else 1.
    int testUnitReady(unsigned char* sense, int length);

    // SCSI-2 reservation: non-zero when reserved for this initiator; another initiator's
    // reservation throws ZqTapeReservationConflict.
    int ReserveDrive();
    int ReleaseDrive();
    // A reset drops the SCSI-2 reservation and leaves 6/29h/00h for every initiator.
    int ResetDrive();
    int ResetBus();

    // READ KEYS (true) or READ RESERVATION (false); keys of up to 8 bytes as strings.
    void persistReserveIn(bool readKeys, unsigned long long& generation, std::vector<std::string>& keys,
                          std::vector<unsigned char>& types);
    void persistentReserveOut(std::string const& key, std::string const& serviceActionKey, _PR_OP action,
                              _PR_TYPE type);

    // A raw command. 0 when it completed, its sense (zeros when none) in the buffer;
    // non-zero when it could not be sent.
    int sendSCSI(unsigned char const* cdb, int cdbLength, unsigned char* buffer, int bufferLength, bool dataOut,
                 bool flag, unsigned char* sense, int senseLength, unsigned int timeoutMs);

    // WORM tests of the loaded cartridge: the WORM value of its header into the int.
    bool isAITWormCartridge(int& worm);
    bool is3592WormCartridge(int& worm);
    bool isSTKVolSafeWormCartridge(int& worm);
    bool isDLTWormCartridge(int& worm);
    bool isLTOWormCartridge(int& worm);
    // Makes a convertible cartridge WORM; true when converted.
    bool convertToDLTWormCartridge(int mediaType);

    // Whether the drive holds a data-encryption key (never the key itself).
    bool isEncrypting() const;

private:
    bool WormTest(char const* op, int& worm);

    UXScsiTarget m_Target;
    std::string m_sInitiator;
};

// The dual-path variant: the same commands over a second path to the drive.
class ZqTapeDual : public ZqTapePT {
public:
    ZqTapeDual(UXScsiTarget& target, int flags) : ZqTapePT(target, flags) {}
};
