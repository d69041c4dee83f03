#pragma once
// The tape device implementation over the SCSI tape library: every library call runs in
// one frame (trace line, guard against a missing tape object, the standard mapping of the
// library's exceptions to media-manager numbers).
#include <cstdint>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQBaseTapeImpl.h"

class ZqTapePT;

class ZQUnixTapeImpl : public ZQBaseTapeImpl {
public:
    // Access type 0 or 1: pass-through tape object; 3: dual-path; any other: none.
    ZQUnixTapeImpl(std::string const& devicePath, int accessType, long long const& jobToken);
    // Refused on this platform: always throws ZqException.
    ZQUnixTapeImpl(int scsiAddress, long long const& jobToken);
    ~ZQUnixTapeImpl() override;

    bool QueryPRReg(std::vector<std::string>& keys) override;
    bool QueryPRRsrv(std::string& key, unsigned long& type) override;
    bool Register_PR(std::string const& key, bool ignoreExisting) override;
    bool Reserve_PR(std::string const& key) override;
    bool Clear_PR(std::string const& key, std::string const& serviceActionKey,
                  unsigned char serviceAction) override;
    bool ReserveDrive() override;
    bool ReleaseDrive() override;
    bool ResetDrive() override;
    bool GetLun(unsigned long& lun) override;
    bool DoCheckStatus(unsigned long timeout) override;
    bool DoRewind(unsigned long timeout) override;
    bool DoLoad(unsigned long timeout) override;
    bool DoUnload(unsigned long timeout) override;
    bool DoForwardFileMark(unsigned long count, unsigned long timeout) override;
    bool DoBackwardFileMark(unsigned long count, unsigned long timeout) override;
    bool DoRead(unsigned char* buffer, unsigned long length, unsigned long& done,
                unsigned long timeout) override;
    bool DoWrite(unsigned char const* buffer, unsigned long length, unsigned long& done,
                 unsigned long timeout) override;
    bool DoWriteFileMark(unsigned long count, unsigned long timeout, bool sync) override;
    bool GetDeviceSerialNumber(std::string& serial) override;
    bool CleanDrive(unsigned long timeoutSec) override;
    bool SetCompression(bool on) override;
    bool IsValid() override;
    bool DoReadTapePosition(int& position) override;
    bool SetBlockSize(unsigned long size) override;
    bool ForwardToEODForWorm(int startFileMark, int& lastFileMark) override;
    bool SendSCSICommand(unsigned direction, unsigned timeoutMs, unsigned char* cdb, unsigned cdbLength,
                         unsigned char* buffer, unsigned bufferLength, unsigned char& key, unsigned char& asc,
                         unsigned char& ascq) override;
    bool isAITWormCartridge(int& wormFlag) override;
    bool is3592WormCartridge(int& wormFlag) override;
    bool isSTKVolSafeWormCartridge(int& wormFlag) override;
    bool isDLTWormCartridge(int& wormFlag) override;
    bool isLTOWormCartridge(int& wormFlag) override;
    bool convertToWormCartridge(int mediaType) override;
    bool GetMediaType(int& mediaType) override;
    // Added after every operation of the base.
    virtual bool ResetBus();

    // Logs the drive's set TapeAlert flags, unless alerts are off or unsupported.
    void LogTapeAlerts();

    // Single file-mark steps ForwardToEODForWorm takes before it gives up.
    static constexpr int kWormMaxSteps = 0x7FFFE;
    // The SCSI sense buffer every command of this class hands the library.
    static constexpr int kSenseLength = 64;

private:
    // Runs one library-calling operation: trace line (when name is given), the guard,
    // body, and the standard mapping of what the library throws. body answers false for a
    // failure it recorded itself. True when nothing failed.
    template <class Body>
    bool Run(char const* name, char const* place, Body&& body);
    // Throws ZqTapeInvalidHandle at the place when there is no tape object.
    void Guard(char const* place) const;
    // The 21 clauses: records the number and the message of the exception being handled.
    void MapLibraryException();
    // Refuses a length or count the library's 32-bit arguments cannot carry.
    bool FitsLibrary(unsigned long value, unsigned long code, char const* what);
    // TEST UNIT READY into a zeroed sense buffer.
    void TestUnitReady(unsigned char (&sense)[kSenseLength]);
    bool WormTest(char const* name, bool (ZqTapePT::*test)(int&), int& wormFlag);

    ZqTapePT* m_pTape = nullptr;
    bool m_bTapeAlertSupport = false;
};
