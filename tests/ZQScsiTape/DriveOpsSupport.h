#pragma once
// Drive objects opened as the factory opens them, and an implementation over the virtual
// drive that records each raw command and answers some in the drive's place.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "ZQScsiTape/ZQUnixTapeImpl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/DriveTestSupport.h"

// A drive object opened at construction as the factory would, without a model.
inline std::unique_ptr<ZQScsiTapeDrive> NewDrive(std::string const& device, int accessType = 0,
                                                 long long jobToken = 11) {
    return std::make_unique<ZQScsiTapeDrive>(device, accessType, "", "", "", jobToken);
}

struct SentCommand {
    unsigned direction;
    unsigned timeoutMs;
    std::vector<unsigned char> cdb;
};

class WrapImpl : public ZQUnixTapeImpl {
public:
    explicit WrapImpl(std::string const& device, long long jobToken = 11) : ZQUnixTapeImpl(device, 0, jobToken) {}

    bool SendSCSICommand(unsigned direction, unsigned timeoutMs, unsigned char* cdb, unsigned cdbLength,
                         unsigned char* buffer, unsigned bufferLength, unsigned char& key, unsigned char& asc,
                         unsigned char& ascq) override {
        sent.push_back({direction, timeoutMs, {cdb, cdb + cdbLength}});
        bool const capabilitiesIn = cdbLength >= 4 && cdb[0] == 0xA2 && cdb[2] == 0x00 && cdb[3] == 0x10;
        if (capabilitiesIn && capabilities) {
            std::memcpy(buffer, capabilities->data(), std::min<size_t>(capabilities->size(), bufferLength));
            key = asc = ascq = 0;
            return true;
        }
        if (sense) {
            key = (*sense)[0];
            asc = (*sense)[1];
            ascq = (*sense)[2];
            return true;
        }
        return ZQUnixTapeImpl::SendSCSICommand(direction, timeoutMs, cdb, cdbLength, buffer, bufferLength, key, asc,
                                               ascq);
    }
    bool Register_PR(std::string const& key, bool ignoreExisting) override {
        calls.push_back("Register_PR " + key + (ignoreExisting ? " ignore" : ""));
        return ZQUnixTapeImpl::Register_PR(key, ignoreExisting);
    }
    bool QueryPRRsrv(std::string& key, unsigned long& type) override {
        calls.push_back("QueryPRRsrv");
        return ZQUnixTapeImpl::QueryPRRsrv(key, type);
    }
    bool Reserve_PR(std::string const& key) override {
        calls.push_back("Reserve_PR " + key);
        return ZQUnixTapeImpl::Reserve_PR(key);
    }
    bool Clear_PR(std::string const& key, std::string const& serviceActionKey, unsigned char action) override {
        calls.push_back("Clear_PR " + key + " " + serviceActionKey + " " + std::to_string(action));
        return ZQUnixTapeImpl::Clear_PR(key, serviceActionKey, action);
    }
    bool ReserveDrive() override { return Refused("ReserveDrive") ? false : ZQUnixTapeImpl::ReserveDrive(); }
    bool ReleaseDrive() override { return Refused("ReleaseDrive") ? false : ZQUnixTapeImpl::ReleaseDrive(); }
    bool ResetDrive() override { return Refused("ResetDrive") ? false : ZQUnixTapeImpl::ResetDrive(); }

    std::vector<SentCommand> sent;
    // Persistent-reservation calls, "<operation> <arguments>".
    std::vector<std::string> calls;
    // Answer to SECURITY PROTOCOL IN of the capabilities page, in place of the drive's.
    std::optional<std::vector<unsigned char>> capabilities;
    // Sense of every other raw command, which then never reaches the drive.
    std::optional<std::array<unsigned char, 3>> sense;
    // Operations that answer false with 764 and the text "<operation> refused".
    std::set<std::string> refuse;

private:
    bool Refused(std::string const& op) {
        if (!refuse.count(op)) return false;
        SetErrorCode(static_cast<unsigned long>(MMErr::kTapeHardwareError), op + " refused");
        return true;
    }
};
