#pragma once
// SCSI target, sense data and device names of the tape library, and its SCSI exceptions.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ZqException.h"

// Fixed-format sense data. A byte at or beyond the sense length counts as absent, so a
// short sense buffer reads like no buffer for the fields it does not reach.
class UXScsiSense {
public:
    // Length of the fixed-format sense the library builds.
    static constexpr int32_t kFixedLength = 18;

    UXScsiSense() = default;
    // Copies length bytes; a null buffer or a length of 0 or less gives empty sense.
    UXScsiSense(unsigned char const* data, int32_t length);
    // Fixed-format sense (response code 70h) of a key, ASC and ASCQ.
    static UXScsiSense Fixed(int key, int asc, int ascq);

    bool initialized() const { return m_iLength > 0; }
    int key() const { return Has(2) ? (m_buffer[2] & 0x0F) : 0; }
    int asc() const { return Has(12) ? m_buffer[12] : 255; }
    int ascq() const { return Has(13) ? m_buffer[13] : 255; }

    int32_t length() const { return m_iLength; }
    unsigned char const* data() const { return m_buffer.empty() ? nullptr : m_buffer.data(); }

    // "Sense key 0x3, ASC 0x11, ASCQ 0x00", or "No sense data".
    std::string toString() const;
    // Copies the sense into a caller's buffer, zero-filled behind it (all zeros when empty).
    void copyTo(unsigned char* out, int32_t size) const;

private:
    bool Has(int32_t index) const { return index < m_iLength; }

    std::vector<unsigned char> m_buffer;
    int32_t m_iLength = 0;
};

// Sense keys, additional sense codes (ASC) and their qualifiers (ASCQ) that the tape
// library answers with and its callers look for.
namespace ScsiSense {

inline constexpr int kKeyNoSense = 0x0;
inline constexpr int kKeyRecovered = 0x1;
inline constexpr int kKeyNotReady = 0x2;
inline constexpr int kKeyMediumError = 0x3;
inline constexpr int kKeyHardwareError = 0x4;
inline constexpr int kKeyIllegalRequest = 0x5;
inline constexpr int kKeyUnitAttention = 0x6;
inline constexpr int kKeyDataProtect = 0x7;
inline constexpr int kKeyBlankCheck = 0x8;
inline constexpr int kKeyVolumeOverflow = 0xD;

// No additional sense; its qualifiers tell marks, ends and cleaning requests.
inline constexpr int kAscNone = 0x00;
inline constexpr int kAscWriteFault = 0x03;
inline constexpr int kAscNotReady = 0x04;
inline constexpr int kAscWriteError = 0x0C;
inline constexpr int kAscCrcError = 0x10;
inline constexpr int kAscReadError = 0x11;
inline constexpr int kAscInvalidOpcode = 0x20;
inline constexpr int kAscInvalidFieldInCdb = 0x24;
inline constexpr int kAscInvalidFieldInParameters = 0x26;
inline constexpr int kAscWriteProtected = 0x27;
inline constexpr int kAscMediumMayHaveChanged = 0x28;
inline constexpr int kAscPowerOnOrReset = 0x29;
inline constexpr int kAscIncompatibleMedium = 0x30;
inline constexpr int kAscNoMedium = 0x3A;
inline constexpr int kAscInternalTargetFailure = 0x44;
inline constexpr int kAscSecurityError = 0x74;

inline constexpr int kAscqNone = 0x00;
// Of kAscNone.
inline constexpr int kAscqFileMark = 0x01;
inline constexpr int kAscqEndOfPartition = 0x02;
inline constexpr int kAscqBeginningOfPartition = 0x04;
inline constexpr int kAscqEndOfData = 0x05;
inline constexpr int kAscqCleaningRequested = 0x17;
// Of kAscNotReady.
inline constexpr int kAscqBecomingReady = 0x01;
inline constexpr int kAscqInitializingRequired = 0x02;
// Of kAscIncompatibleMedium.
inline constexpr int kAscqCleaningCartridge = 0x03;
inline constexpr int kAscqWormOverwrite = 0x0C;
// Of kAscNoMedium: the cartridge can be loaded (a cleaning cartridge just ejected).
inline constexpr int kAscqMediumLoadable = 0x04;
// Of kAscSecurityError.
inline constexpr int kAscqUnableToDecrypt = 0x01;
inline constexpr int kAscqIncorrectKey = 0x03;

}  // namespace ScsiSense

class ZqScsiException : public ZqException {
public:
    // Status of a command that answered with CHECK CONDITION: the sense describes it.
    static constexpr int kStatusSense = -1;

    ZqScsiException(std::string message, UXScsiSense sense, int err = 0, int status = kStatusSense)
        : ZqException(std::move(message), err), m_Sense(std::move(sense)), m_iStatus(status) {}

    UXScsiSense const& getSense() const { return m_Sense; }
    int key() const { return m_Sense.key(); }
    int asc() const { return m_Sense.asc(); }
    int ascq() const { return m_Sense.ascq(); }
    // SCSI status byte (08h busy, 18h reservation conflict, ...), or -1 when the sense
    // describes the failure.
    int getScsiStatus() const { return m_iStatus; }

private:
    UXScsiSense m_Sense;
    int m_iStatus;
};

// The target answered BUSY; it may take the command later.
class ZqScsiBusy : public ZqException {
public:
    explicit ZqScsiBusy(std::string message, int err = 0) : ZqException(std::move(message), err) {}
};

// No device answers at the path (unknown device name, drive switched off).
class ZqScsiNoDevice : public ZqException {
public:
    explicit ZqScsiNoDevice(std::string message, int err = 0) : ZqException(std::move(message), err) {}
};

// One device. A target made from a path is opened by the tape object built on it.
class UXScsiTarget {
public:
    UXScsiTarget() = default;
    UXScsiTarget(int handle, int lun) : m_iHandle(handle), m_iLun(lun) {}
    // The path as UXScsi::convertToLegato gave it. Whether the caller asked for exclusive use
    // is not kept: nothing here shares a virtual drive between openers.
    UXScsiTarget(std::string const& path, bool /*exclusive*/) : m_sPath(path) {}

    bool isOpen() const { return m_iHandle != -1; }
    void setHandle(int handle) { m_iHandle = handle; }
    int getLun() const { return m_iLun; }
    void setLun(int lun) { m_iLun = lun; }

    std::string const& getPath() const { return m_sPath; }
    // Storage-manager configuration status; kept as given.
    void setTesmarConfigStatus(int status) { m_iTesmarConfigStatus = status; }

private:
    int m_iHandle = -1;
    int m_iLun = 0;
    std::string m_sPath;
    int m_iTesmarConfigStatus = 0;
};

class UXScsi {
public:
    // Receives each line the library logs, failures included; null removes it.
    using LogCallBack = void (*)(int level, char const* text);

    // The name under which the library opens the device at the path: the lab folder of the
    // drive whose configured device is exactly the path. Throws ZqScsiNoDevice when no
    // drive has it. The path itself never becomes a file name.
    static void convertToLegato(std::string const& path, std::string& out);
    static void qSetLogCallBack(LogCallBack callback);
    // Hands one line to the installed callback, if any.
    static void log(int level, std::string const& text);
};
