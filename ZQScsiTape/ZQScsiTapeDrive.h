#pragma once
// The drive object through which the system uses one SCSI tape drive, its twelve model
// classes and the factory that picks one by media type. Every device operation answers a
// drive result code (kResult*) folded from the last media-manager error number.
#include <cstdint>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQBaseTapeImpl.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMErrorCodes.h"

// The library's error numbers are 64-bit; a drive keeps its last one as an int.
constexpr int TapeErrorCode(int64_t number) { return static_cast<int>(number); }


class ZQScsiTapeDrive {
public:
    // Persistent-reservation-out service actions that PR_clear passes on.
    enum _PR_CLS_OP { PR_CLS_RELEASE = 2, PR_CLS_CLEAR = 3, PR_CLS_PREEMPT = 4 };

    // Drive result codes.
    static constexpr int kResultOk = 0;
    static constexpr int kResultError = 1;
    static constexpr int kResultLogicalEOT = 2;
    static constexpr int kResultFileMark = 3;
    static constexpr int kResultInvalidArgument = 4;
    static constexpr int kResultInvalidBlockSize = 5;

    // Bits of m_giFlag. 0x100: TapeAlert handling off. 0x1000: synchronous file marks
    // allowed. 0x10000: unload succeeds without a device command.
    static constexpr unsigned long kFlagTapeAlertOff = 0x100;
    static constexpr unsigned long kFlagSyncFileMarks = 0x1000;
    static constexpr unsigned long kFlagSkipUnload = 0x10000;

    // Access type that gives the drive no implementation at all.
    static constexpr int kAccessNone = 4;
    // Largest count of file marks one space moves over.
    static constexpr unsigned long kMaxSpaceCount = 0x7FFFF;
    // Operation code isOptionToGetDriveDumpSet handles: a failed write.
    static constexpr unsigned int kDumpOnWriteFailure = 10;

    // Returns an opened drive of the model for the media type, or null: always when the
    // NDMP server is not empty, and when creation throws. fileMark < 0: position unknown.
    static ZQScsiTapeDrive* instance(int mediaType, std::string const& device, long long const& jobToken,
                                     int accessType, std::string const& ndmpServer, std::string const& ndmpUser,
                                     std::string const& ndmpPassword, long fileMark);

    ZQScsiTapeDrive(std::string const& device, int accessType, std::string const& ndmpServer,
                    std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    ZQScsiTapeDrive(ZQScsiTapeDrive const&) = delete;
    ZQScsiTapeDrive& operator=(ZQScsiTapeDrive const&) = delete;

    // The slot order below is the interface: every model keeps it.
    virtual ~ZQScsiTapeDrive();
    virtual long markType() const;
    virtual long markSize() const;
    virtual int checkStatus();
    virtual int rewind();
    virtual int load();
    virtual int unload();
    virtual int seekToFileMark(unsigned long fileMark);
    virtual int forwardFileMark(unsigned long count);
    virtual int backwardFileMark(unsigned long count);
    virtual int read(unsigned char* buffer, unsigned long length, unsigned long& got);
    virtual int write(unsigned char const* data, unsigned long length, unsigned long& put);
    virtual int writeFileMark(unsigned long count);
    virtual int eraseTape(bool fromBOT);
    virtual int cleanDrive();
    virtual int getSerialNumber(std::string& serial);
    virtual int releaseDrive();
    virtual int reserveDrive();
    virtual int resetDrive();
    virtual int IsSupportedDataEncrypt(bool& supported);
    virtual int DisableDataEncrypt();
    virtual int SetDataEncrypt(unsigned int keyLength, unsigned char* key);
    virtual int PR_queryRegKey(std::vector<std::string>& keys);
    virtual int PR_queryRsrv(std::string& key, unsigned long& type);
    virtual int PR_register(std::string const& key, bool ignoreExisting);
    virtual int PR_reserve(std::string const& key);
    virtual int PR_clear(std::string const& key, std::string const& serviceActionKey, _PR_CLS_OP op);
    virtual int setCompression(bool on);
    virtual bool open();
    virtual void close();
    virtual bool SetBlockSize(unsigned long size);
    virtual bool tapeAlertSupport();
    virtual std::string getTapeAlertString();
    virtual unsigned long rewindTimeOut() const;
    virtual unsigned long loadTimeOut() const;
    virtual unsigned long unloadTimeOut() const;
    virtual unsigned long seekTimeOut() const;
    virtual unsigned long readTimeOut() const;
    virtual unsigned long writeTimeOut() const;
    virtual unsigned long writeFileMarkTimeOut() const;
    virtual unsigned long cleanDriveTimeOut() const;
    virtual unsigned long setRewindTimeOut(unsigned long seconds);
    virtual unsigned long setLoadTimeOut(unsigned long seconds);
    virtual unsigned long setUnloadTimeOut(unsigned long seconds);
    virtual unsigned long setSeekTimeOut(unsigned long seconds);
    virtual unsigned long setReadTimeOut(unsigned long seconds);
    virtual unsigned long setWriteTimeOut(unsigned long seconds);
    virtual unsigned long setWriteFileMarkTimeOut(unsigned long seconds);
    virtual unsigned long setCleanDriveTimeOUt(unsigned long seconds);
    virtual void LogEventMessage(int level, std::string const& text);
    virtual int getLastError(std::string& text) const;
    virtual void SetErrorCode(int code, std::string const& text);
    virtual bool isMediaWorm(int& wormType);
    virtual bool convertToWormCartridge();
    virtual int ForwardToEODForWorm(int startFileMark, int& lastFileMark);
    virtual int ReadTapePosition(int& position);
    virtual int getMediaType();
    virtual bool setWriteMode(bool mode);
    virtual int ConvertToZQScsiTapeDriveError();

    static void SetGoblalFlag(unsigned long bits, bool on);
    static void SetNonExclsiveModeFlag();
    static void ResetNonExclsiveModeFlag();
    // Installs LogCallBack as the SCSI library's log callback, once per process.
    static void SetUXScsiCallback();
    static void LogMessage(int level, long long const& jobToken, std::string const& text);
    static void LogCallBack(int level, char const* text);

    // True when the implementation exists and is valid; otherwise the last error says why.
    bool isValid();
    void local_open();
    void setJobId(long long const& token);
    long long getJobId();
    void SetMediaType(int type);
    void SetCurrFileMark(long fileMark);
    int GetImplementationType() const;
    // writeFileMark with the marks synchronous (flushed to the medium before the answer)
    // whatever the flag word allows: for marks that end what must survive a power loss.
    int writeSyncFileMark(unsigned long count);
    int lun(unsigned long& unit);

    // Persistent-reservation policies; the key is "ZQ" and the three numbers modulo 100.
    int makeReservationKey(int first, int second, int third, std::string& key);
    int doForcePR_Reserve(int first, int second, int third, std::string& key);
    int doForcePR_Clear(int first, int second, int third);
    int doPR_Release(std::string const& key);

    // Drive dumps: whether the operator listed the last error for the operation, and the run
    // of the dump program.
    int isOptionToGetDriveDumpSet(unsigned int operation);
    void getDriveDump();

    static unsigned long m_giFlag;
    static bool m_nonExclusiveMode;

protected:
    // "call ZQScsiTapeDrive::<name>()." at level 3.
    void Trace(char const* name);
    static std::string DeniedText(char const* name);
    static std::string CaughtText(char const* name);
    // Copies the implementation's error number and text into the drive.
    void CopyImplError();
    // The frame every drive operation runs in: the error cleared, the validity check (40012 with
    // denied, logged at level 1), body(impl) when valid, and a catch-all that records 101
    // with caught (logged at level -1 when logCaught). body copies a failure itself.
    template <class Body>
    void Framed(std::string const& denied, std::string const& caught, bool logCaught, Body&& body);
    // Framed with the operation's own texts: call(impl) answers false for a failure, whose
    // error is then copied.
    template <class Call>
    void Op(char const* name, Call&& call);
    // Op without the log line of a caught exception.
    template <class Call>
    void QuietOp(char const* name, Call&& call);
    // After a rewind or load: at file mark 0 when it worked, else the position unknown; the
    // operation's answer.
    int AtStartOfTape();
    // One security-protocol command inside a frame's body: true when the drive took it;
    // else the implementation's error, or the sense as a hardware error, is recorded.
    bool SecurityCommand(ZQBaseTapeImpl& impl, unsigned direction, unsigned char* cdb, unsigned char* data,
                         unsigned size);
    // A model's isMediaWorm over the implementation's test for its media family.
    bool WormTest(int& wormType, bool (ZQBaseTapeImpl::*test)(int&));

    std::string m_devicePath;
    ZQBaseTapeImpl* m_pTapeImpl = nullptr;
    int64_t m_currFileMark = 0;
    bool m_bFileMarkKnown = false;
    int64_t m_markType = 4;
    int64_t m_markSize = 32768;
    unsigned long m_rewindTimeOut = 900;
    unsigned long m_loadTimeOut = 300;
    unsigned long m_unloadTimeOut = 900;
    unsigned long m_seekTimeOut = 900;
    unsigned long m_readTimeOut = 1800;
    unsigned long m_writeTimeOut = 1800;
    unsigned long m_writeFileMarkTimeOut = 1800;
    unsigned long m_cleanDriveTimeOut = 1800;
    unsigned long m_statusTimeOut = 300;
    int32_t m_lastErrorCode = 0;
    std::string m_lastErrorText;
    std::string m_ndmpServer;
    std::string m_ndmpUser;
    std::string m_ndmpPassword;
    int32_t m_accessType = 0;
    bool m_bReserved = false;
    bool m_bEncryptionEnabled = false;
    int32_t m_encryptSupport = -1;
    int32_t m_mediaType = 0;
    int64_t m_jobToken = 0;
    EvDebug m_log;

private:
    // Tests reach the fields through it.
    friend class ZQScsiTapeDrivePeer;

    // getDriveDump's lines, cut as the fixed line buffer of the dump would cut them.
    void LogDump(int level, std::string text);

    // forwardFileMark and backwardFileMark.
    int Space(char const* name, unsigned long count, bool forward);
};

template <class Body>
void ZQScsiTapeDrive::Framed(std::string const& denied, std::string const& caught, bool logCaught, Body&& body) {
    m_lastErrorCode = 0;
    try {
        if (!isValid()) {
            SetErrorCode(static_cast<int>(MMErr::kNoMediaObject), denied);
            LogEventMessage(1, m_lastErrorText);
            return;
        }
        body(*m_pTapeImpl);
    } catch (...) {
        SetErrorCode(static_cast<int>(MMErr::kBadParameter), caught);
        if (logCaught) LogEventMessage(-1, m_lastErrorText);
    }
}

template <class Call>
void ZQScsiTapeDrive::Op(char const* name, Call&& call) {
    Framed(DeniedText(name), CaughtText(name), true, [&](ZQBaseTapeImpl& impl) {
        if (!call(impl)) CopyImplError();
    });
}

template <class Call>
void ZQScsiTapeDrive::QuietOp(char const* name, Call&& call) {
    Framed(DeniedText(name), CaughtText(name), false, [&](ZQBaseTapeImpl& impl) {
        if (!call(impl)) CopyImplError();
    });
}

// Drives whose unload the DDS model skips: vendor and model identification, exactly as
// the library reports them; the row of two nulls ends the table.
extern char const* skip_unload_set[13][2];

// The models differ from the drive in their mark figures and time-outs, set by their
// constructors, and in the operations they replace.
class ZQScsiTapeMammoth : public ZQScsiTapeDrive {
public:
    ZQScsiTapeMammoth(std::string const& device, int accessType, std::string const& ndmpServer,
                      std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};

class ZQScsiTapeMammoth2 : public ZQScsiTapeDrive {
public:
    ZQScsiTapeMammoth2(std::string const& device, int accessType, std::string const& ndmpServer,
                       std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};

class ZQScsiTapeExabyte : public ZQScsiTapeDrive {
public:
    ZQScsiTapeExabyte(std::string const& device, int accessType, std::string const& ndmpServer,
                      std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};

class ZQScsiTapeDLT : public ZQScsiTapeDrive {
public:
    ZQScsiTapeDLT(std::string const& device, int accessType, std::string const& ndmpServer,
                  std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};

class ZQScsiTapeDDS : public ZQScsiTapeDrive {
public:
    ZQScsiTapeDDS(std::string const& device, int accessType, std::string const& ndmpServer,
                  std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    int unload() override;
};

class ZQScsiTapeAIT2 : public ZQScsiTapeDrive {
public:
    ZQScsiTapeAIT2(std::string const& device, int accessType, std::string const& ndmpServer,
                   std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    bool isMediaWorm(int& wormType) override;
};

class ZQScsiTapeSTK9840 : public ZQScsiTapeDrive {
public:
    ZQScsiTapeSTK9840(std::string const& device, int accessType, std::string const& ndmpServer,
                      std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    bool isMediaWorm(int& wormType) override;
};

class ZQScsiTapeUltrium : public ZQScsiTapeDrive {
public:
    ZQScsiTapeUltrium(std::string const& device, int accessType, std::string const& ndmpServer,
                      std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    bool isMediaWorm(int& wormType) override;
};

class ZQScsiTapeIBM3590 : public ZQScsiTapeDrive {
public:
    ZQScsiTapeIBM3590(std::string const& device, int accessType, std::string const& ndmpServer,
                      std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    bool isMediaWorm(int& wormType) override;
};

class ZQScsiTapeDTF : public ZQScsiTapeDrive {
public:
    ZQScsiTapeDTF(std::string const& device, int accessType, std::string const& ndmpServer,
                  std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};

class ZQScsiTapeSDLT : public ZQScsiTapeDrive {
public:
    ZQScsiTapeSDLT(std::string const& device, int accessType, std::string const& ndmpServer,
                   std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
    bool isMediaWorm(int& wormType) override;
    bool convertToWormCartridge() override;
};

class ZQScsiTape3570 : public ZQScsiTapeDrive {
public:
    ZQScsiTape3570(std::string const& device, int accessType, std::string const& ndmpServer,
                   std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken);
};
