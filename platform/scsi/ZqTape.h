#pragma once
// Tape objects of the SCSI tape library and the tape exception family.
#include <string>
#include <vector>

#include "platform/base/ZqException.h"
#include "platform/scsi/UXScsi.h"

// TapeAlert state of a drive: one flag per alert and the message built from them.
class ZqTapeAlert {
public:
    ZqTapeAlert() = default;
    ZqTapeAlert(std::vector<bool> flags, std::string message)
        : m_Flags(std::move(flags)), m_sMessage(std::move(message)) {}

    std::vector<bool> const& getFlags() const { return m_Flags; }
    std::string const& getMessage() const { return m_sMessage; }
    bool empty() const { return m_Flags.empty() && m_sMessage.empty(); }

private:
    std::vector<bool> m_Flags;
    std::string m_sMessage;
};

class ZqTape {
public:
    virtual ~ZqTape() = default;

    void setSyncWFM(bool sync) { m_bSyncWFM = sync; }
    bool getSyncWFM() const { return m_bSyncWFM; }
    bool isLogicalEOT() const { return m_bLogicalEOT; }
    bool isEOF() const { return m_bEOF; }
    bool isEOD() const { return m_bEOD; }

protected:
    // Positioning code records what the last operation met.
    void setLogicalEOT(bool on) { m_bLogicalEOT = on; }
    void setEOF(bool on) { m_bEOF = on; }
    void setEOD(bool on) { m_bEOD = on; }

private:
    bool m_bSyncWFM = false;
    bool m_bLogicalEOT = false;
    bool m_bEOF = false;
    bool m_bEOD = false;
};

// Tape reached through SCSI pass-through.
class ZqTapePT : public ZqTape {
public:
    UXScsiTarget& getTarget() { return m_Target; }
    UXScsiTarget const& getTarget() const { return m_Target; }

private:
    UXScsiTarget m_Target;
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

// Thrown when a tape operation finds no tape object to work on.
class ZqTapeInvalidHandle : public ZqTapeException {
public:
    ZqTapeInvalidHandle(char const* place, std::string const& message)
        : ZqTapeException(place, message, UXScsiSense(), ZqTapeAlert()) {}
};
