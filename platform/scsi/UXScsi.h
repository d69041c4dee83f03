#pragma once
// SCSI target and sense data of the tape library, and its SCSI exception.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ZqException.h"

// Fixed-format sense data. A byte at or beyond the sense length counts as absent, so a
// short sense buffer reads like no buffer for the fields it does not reach.
class UXScsiSense {
public:
    UXScsiSense() = default;
    // Copies length bytes; a null buffer or a length of 0 or less gives empty sense.
    UXScsiSense(unsigned char const* data, int32_t length);

    bool initialized() const { return m_iLength > 0; }
    int key() const { return Has(2) ? (m_buffer[2] & 0x0F) : 0; }
    int asc() const { return Has(12) ? m_buffer[12] : 255; }
    int ascq() const { return Has(13) ? m_buffer[13] : 255; }

    int32_t length() const { return m_iLength; }
    unsigned char const* data() const { return m_buffer.empty() ? nullptr : m_buffer.data(); }

private:
    bool Has(int32_t index) const { return index < m_iLength; }

    std::vector<unsigned char> m_buffer;
    int32_t m_iLength = 0;
};

class ZqScsiException : public ZqException {
public:
    ZqScsiException(std::string message, UXScsiSense sense, int err = 0)
        : ZqException(std::move(message), err), m_Sense(std::move(sense)) {}

    UXScsiSense const& getSense() const { return m_Sense; }
    int key() const { return m_Sense.key(); }
    int asc() const { return m_Sense.asc(); }
    int ascq() const { return m_Sense.ascq(); }

private:
    UXScsiSense m_Sense;
};

class UXScsiTarget {
public:
    UXScsiTarget() = default;
    UXScsiTarget(int handle, int lun) : m_iHandle(handle), m_iLun(lun) {}

    bool isOpen() const { return m_iHandle != -1; }
    int getHandle() const { return m_iHandle; }
    void setHandle(int handle) { m_iHandle = handle; }
    int getLun() const { return m_iLun; }
    void setLun(int lun) { m_iLun = lun; }

private:
    int m_iHandle = -1;
    int m_iLun = 0;
};
