#pragma once
// An implementation with no device: the base's own behaviour, and a serial number to lock on.
#include <string>

#include "ZQScsiTape/ZQBaseTapeImpl.h"

class BareTapeImpl : public ZQBaseTapeImpl {
public:
    using ZQBaseTapeImpl::ZQBaseTapeImpl;
    // As the real implementation does: the lock goes back before the base is destroyed.
    ~BareTapeImpl() override { preCloseLock(); }

    bool GetLun(unsigned long&) override { return false; }
    bool DoCheckStatus(unsigned long) override { return false; }
    bool DoRewind(unsigned long) override { return false; }
    bool DoLoad(unsigned long) override { return false; }
    bool DoUnload(unsigned long) override { return false; }
    bool DoForwardFileMark(unsigned long, unsigned long) override { return false; }
    bool DoBackwardFileMark(unsigned long, unsigned long) override { return false; }
    bool DoRead(unsigned char*, unsigned long, unsigned long&, unsigned long) override { return false; }
    bool DoWrite(unsigned char const*, unsigned long, unsigned long&, unsigned long) override { return false; }
    bool DoWriteFileMark(unsigned long, unsigned long, bool) override { return false; }
    bool SetCompression(bool) override { return false; }
    bool IsValid() override { return false; }
    bool DoReadTapePosition(int&) override { return false; }
    bool SendSCSICommand(unsigned, unsigned, unsigned char*, unsigned, unsigned char*, unsigned, unsigned char&,
                         unsigned char&, unsigned char&) override {
        return false;
    }

    // Serial the device reports; serialOk false makes the read fail.
    bool GetDeviceSerialNumber(std::string& serial) override {
        if (!serialOk) return false;
        serial = reportedSerial;
        return true;
    }

    bool serialOk = true;
    std::string reportedSerial = "SN0001";

    MDLock* Lock() const { return m_pDriveLock; }
    std::string const& LockName() const { return m_lockName; }
    uint64_t BlockSize() const { return m_blockSize; }
};
