#pragma once
// Configuration readers of the media host over the registry store (ZqRegistry.h).
// Objects are cheap and meant to be made for one call; each keeps the last error of its
// own calls and the texts it hands out.
#include <string>

#include "platform/config/ZqRegistry.h"

class EvDebug;
class ZQPassword;

// Registry values that answer the host questions below (section "Cargohost" unless said).
namespace ZqRegNames {
constexpr char const* kCargohost = "Cargohost";
// Client name of this machine; the host name when absent.
constexpr char const* kClientName = "sClientName";
// Host name of this machine; gethostname() when absent.
constexpr char const* kHostName = "sHostName";
// Section mapping other clients' names to their host names.
constexpr char const* kClientHosts = "ClientHosts";
constexpr char const* kCloudLaptopClient = "bCloudLaptopClient";
constexpr char const* kCoreCHInstalled = "bCoreCHInstalled";
constexpr char const* kFullCHInstalled = "bFullCHInstalled";
// Section "": the instance the platform works for and the base home directory.
constexpr char const* kInstance = "sInstance";
constexpr char const* kDefaultInstance = "Instance001";
constexpr char const* kBaseHomeDirectory = "sBaseHomeDirectory";
// Media-host settings read through ZQPI_Cargohost.
constexpr char const* kArdhiverHostName = "sArdhiverHostName";
constexpr char const* kDMMaxMountRetry = "DataMoverMaxMountRetryValue";
constexpr char const* kDMMaxRetrySleepTime = "DataMoverMaxMountRetrySleepTime";
constexpr char const* kDMMaxReadRetry = "DataMoverMaxReadRetryValue";
// Counted mount retries of a reading mover (0 or absent: no limit).
constexpr char const* kDMReadMaxMountRetry = "DMReadMaxMountRetryVal";
constexpr char const* kDMWaitTimeBeforeChunkClose = "DataMoverWaitTimeBeforeChunkCloseInSec";
constexpr char const* kDMCloseChunkImmediately = "DataMoverCloseChunkImmediately";
constexpr char const* kDMDoNotWriteToMedia = "DataMoverDoNotWriteToMedia";
constexpr char const* kTesmarCalculatedSpace = "TesmarCalculatedSpace";
constexpr char const* kDisableFileMarkCaching = "DisableFileMarkCaching";
constexpr char const* kSyncWriteFileMark = "SyncWriteFileMark";
}  // namespace ZqRegNames

class ZQPlatformInfo {
public:
    explicit ZQPlatformInfo(EvDebug* debug = nullptr);
    ~ZQPlatformInfo();
    ZQPlatformInfo(ZQPlatformInfo const&) = delete;
    ZQPlatformInfo& operator=(ZQPlatformInfo const&) = delete;

    // 64-bit number (decimal, or hex with 0x; a leading '-' gives the two's complement).
    // Non-zero when found; the out value is written only then.
    int getNumber(char const* section, char const* name, unsigned long* value);
    // 32-bit read: a value that is not found leaves the caller's default untouched.
    int getNumber(char const* section, char const* name, unsigned int* value) {
        unsigned long wide = 0;
        int found = getNumber(section, name, &wide);
        if (found != 0 && value) *value = static_cast<unsigned int>(wide);
        return found;
    }
    int setNumber(char const* section, char const* name, unsigned long value);

    // Copies the text with its NUL; a text that does not fit is an error (ERANGE), never
    // cut short.
    int getString(char const* section, char const* name, char* out, unsigned long size);
    int getString(char const* section, char const* name, std::string& out);
    int setString(char const* section, char const* name, char const* value);
    // Non-zero when the value existed and was removed.
    int deleteValue(char const* section, char const* name);

    // Client name of this machine; null when none can be found.
    char const* getPhysicalMachine();
    // Host name of a client into out (NUL-terminated). This machine's host name for its own
    // client name (or a null/empty one); another client's from section "ClientHosts",
    // else the client name itself.
    int getClientHostName(char const* clientName, char* out, unsigned long size);
    // 1 when the media host is a cloud laptop client.
    int IsCloudLaptopClient();
    int IsCoreCHInstalled();
    int IsFullCHInstalled();
    // The host's network password, wrapped, into the object (ZQPassword::decrypt gives the
    // text); non-zero when it was found. It is the archive manager's network password.
    int findNetworkPassword(ZQPassword* password);

    unsigned long getLastError() const { return m_status.code; }
    char const* getLastErrorText() const { return m_status.text.c_str(); }

private:
    bool ReadFlag(char const* name, unsigned long dflt);
    bool LocalHostName(std::string& out);

    EvDebug* m_pDebug;
    ZqRegStatus m_status;
    std::string m_physicalMachine;
};

// Settings of one platform instance; readable after setFocus.
class ZQPI_PlatformBase {
public:
    explicit ZQPI_PlatformBase(EvDebug* debug = nullptr, char const* section = "");
    virtual ~ZQPI_PlatformBase();
    ZQPI_PlatformBase(ZQPI_PlatformBase const&) = delete;
    ZQPI_PlatformBase& operator=(ZQPI_PlatformBase const&) = delete;

    // Non-zero when the instance is the one this host serves.
    int setFocus(char const* focus);
    // The central server's host name, or null.
    char const* getArdhiverHostName();
    // Configured base home directory, else the platform home.
    char const* getBaseHomeDirectory();

    unsigned long getLastError() const { return m_status.code; }
    char const* getLastErrorText() const { return m_status.text.c_str(); }

protected:
    // Number or default; also the default when the value is not a number or there is no
    // focus (the error is kept).
    long ReadNumber(char const* name, long dflt);
    bool ReadText(char const* name, std::string& out);

    EvDebug* m_pDebug;
    std::string m_section;
    bool m_bFocused = false;
    ZqRegStatus m_status;
    std::string m_text;
};

class ZQPI_Focus {
public:
    ZQPI_Focus();
    // The instance this host serves (registry value "sInstance", "Instance001" by default).
    char const* getFocus();

private:
    std::string m_focus;
};

// The media host's data-mover settings, section "Cargohost". The flag of the getters that
// take one selects the built-in default for an absent value (true) or 0 (false).
class ZQPI_Cargohost : public ZQPI_PlatformBase {
public:
    explicit ZQPI_Cargohost(EvDebug* debug = nullptr);

    int getDMMaxMountRetry(bool useDefault = true);
    int getDMMaxRetrySleepTime(bool useDefault = true);
    int getDMMaxReadRetry();
    int getDMWaitTimeBeforeChunkClose();
    bool getDMCloseChunkImmediately();
    bool getDMDoNotWriteToMedia();
    bool getTesmarCalculatedSpace(bool useDefault = true);
    bool IsFileMarkCachingDisabled(bool useDefault = true);
    int getSyncWriteFileMark();

    static constexpr int kDefaultMaxMountRetry = 3;
    static constexpr int kDefaultRetrySleepMins = 1;
};

namespace zqcontrol::config {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZQPIPlatformBaseSetFocus[] = "ZQPI_PlatformBase::setFocus";
}  // namespace zqcontrol::config
