#pragma once
// Root of the tape device implementation: the error holder, device-prefixed logging, the
// drive lock named by the drive's serial number and the defaults of the operations an
// implementation need not support. The drive object works only through this interface.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

class MDLock;
class ZqTapePT;

class ZQBaseTapeImpl {
public:
    ZQBaseTapeImpl(std::string const& accessPath, long long const& jobToken);
    ZQBaseTapeImpl(int scsiAddress, long long const& jobToken);
    ZQBaseTapeImpl(ZQBaseTapeImpl const&) = delete;
    ZQBaseTapeImpl& operator=(ZQBaseTapeImpl const&) = delete;

    // The slot order below is the interface: the drive object is built against it.
    virtual ~ZQBaseTapeImpl();
    virtual bool QueryPRReg(std::vector<std::string>& keys);
    virtual bool QueryPRRsrv(std::string& key, unsigned long& type);
    virtual bool Register_PR(std::string const& key, bool ignoreExisting);
    virtual bool Reserve_PR(std::string const& key);
    virtual bool Clear_PR(std::string const& key, std::string const& serviceActionKey,
                          unsigned char serviceAction);
    virtual bool ReserveDrive();
    virtual bool ReleaseDrive();
    virtual bool ResetDrive();
    virtual bool GetLun(unsigned long& lun) = 0;
    virtual bool DoCheckStatus(unsigned long timeout) = 0;
    virtual bool DoRewind(unsigned long timeout) = 0;
    virtual bool DoLoad(unsigned long timeout) = 0;
    virtual bool DoUnload(unsigned long timeout) = 0;
    virtual bool DoForwardFileMark(unsigned long count, unsigned long timeout) = 0;
    virtual bool DoBackwardFileMark(unsigned long count, unsigned long timeout) = 0;
    virtual bool DoPositionToEOD();
    virtual bool DoRead(unsigned char* buffer, unsigned long length, unsigned long& done,
                        unsigned long timeout) = 0;
    virtual bool DoWrite(unsigned char const* buffer, unsigned long length, unsigned long& done,
                         unsigned long timeout) = 0;
    virtual bool DoWriteFileMark(unsigned long count, unsigned long timeout, bool sync) = 0;
    virtual bool GetDeviceSerialNumber(std::string& serial);
    virtual bool EraseTape(bool fromStart);
    virtual bool CleanDrive(unsigned long timeout);
    virtual bool SetCompression(bool on) = 0;
    virtual bool IsValid() = 0;
    virtual bool DoReadTapePosition(int& position) = 0;
    virtual bool SetBlockSize(unsigned long size);
    virtual bool TapeAlertSupport();
    virtual bool ForwardToEODForWorm(int startFileMark, int& lastFileMark);
    // The data directions of a command.
    static constexpr unsigned kDirectionIn = 1;
    static constexpr unsigned kDirectionOut = 2;
    // kDirectionOut sends the buffer to the device; key, ASC and ASCQ read 0xFF when no
    // sense came back.
    virtual bool SendSCSICommand(unsigned direction, unsigned timeoutMs, unsigned char* cdb,
                                 unsigned cdbLength, unsigned char* buffer, unsigned bufferLength,
                                 unsigned char& key, unsigned char& asc, unsigned char& ascq) = 0;
    virtual int GetHandle() const;
    virtual void SetErrorCode(unsigned long code, std::string const& text);
    virtual unsigned long GetLastErrorCode(std::string& text) const;
    virtual void LogEventMessage(int level, std::string const& text);
    virtual bool isAITWormCartridge(int& wormFlag);
    virtual bool is3592WormCartridge(int& wormFlag);
    virtual bool isSTKVolSafeWormCartridge(int& wormFlag);
    virtual bool isDLTWormCartridge(int& wormFlag);
    virtual bool isLTOWormCartridge(int& wormFlag);
    virtual bool convertToWormCartridge(int mediaType);
    virtual bool postOpenLock();
    virtual bool preCloseLock();
    virtual bool GetMediaType(int& mediaType);
    virtual bool setWriteMode(bool on);

    ZqTapePT* GetUxTape() const { return m_pUxTape; }
    // While on, a file mark asked for synchronously is written so whatever the drive class's
    // flag word allows: what must survive a power loss cannot wait for the operator's setting.
    void SetForcedSyncMarks(bool on) { m_bForcedSyncMarks = on; }
    bool ForcedSyncMarks() const { return m_bForcedSyncMarks; }
    // One flag per TapeAlert flag number, the first being flag 1.
    std::vector<bool> const& GetTapeAlertFlags() const { return m_tapeAlertFlags; }

    // TapeAlert texts by flag number (1-based); empty for a flag without text.
    std::string getAlertString(unsigned int flag);
    std::string getAlertRecString(unsigned int flag);
    // One line describing fixed-format sense data.
    static std::string GetSCSIErrorCode(int key, int asc, int ascq);

private:
    // The flag's message or recommendation; failure is the error text when the look-up throws.
    std::string AlertTextOf(unsigned int flag, bool recommendation, char const* failure);

protected:
    // How taking the drive lock ended: the caller decides what a device without a lock may do.
    enum class LockOutcome { Held, NoSerial, NotObtained };
    // postOpenLock's steps; serial receives the serial number the lock is named by.
    LockOutcome TakeDriveLock(std::string& serial);

    std::vector<bool> m_tapeAlertFlags;
    uint64_t m_lastErrorCode = 0;
    uint64_t m_blockSize = 0;
    std::string m_lastErrorText;
    int32_t m_scsiAddress = 0;
    ZqTapePT* m_pUxTape = nullptr;
    std::string m_accessPath;
    MDLock* m_pDriveLock = nullptr;
    std::string m_lockName;
    int64_t m_jobToken = 0;
    EvDebug m_log;
    int32_t m_mediaType = 0;
    bool m_bForcedSyncMarks = false;
};
