/*
 * Gives typed access to registry values: text comes from ZqRegistry, numbers are parsed strictly,
 * and the reason for a failure is kept in m_status. ZQPlatformInfo reads by section and name and
 * works out host names. ZQPI_PlatformBase ties its text and number reads to one section and
 * refuses them until setFocus has accepted the instance name; ZQPI_Cargohost builds its getters
 * and their defaults on that. Returned char pointers refer to member strings, so a later call on
 * the same object may invalidate them.
 */
#include "platform/config/ZQPlatformInfo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/PlatformHome.h"
#include "platform/control/ZqControl.h"

namespace {

char const* Safe(char const* s) { return s ? s : ""; }

// Decimal or 0x-hex, optionally signed; the whole text must be the number.
bool ParseNumber(std::string const& text, unsigned long& out) {
    char const* p = text.c_str();
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    // strtoull would itself accept a sign or leading blanks, so "-+5" and "- 5" have to be refused
    // here.
    if (*p == '\0' || *p == '-' || *p == '+' || *p == ' ' || *p == '\t') return false;
    // Base 10 is passed explicitly, so a leading zero does not mean octal: "010" is 10.
    int base = (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? 16 : 10;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    // Text left over after the digits is refused. "0x" alone fails here too, since only its "0" is
    // parsed.
    if (errno != 0 || end == p || *end != '\0') return false;
    if (negative) {
        // The magnitude may be one more than LLONG_MAX, which is the lowest negative 64-bit
        // number.
        if (v > static_cast<unsigned long long>(LLONG_MAX) + 1) return false;
        // Unsigned negation wraps, so "-5" becomes 2^64 - 5, and a cast to a 64-bit signed type
        // gives -5 again.
        v = 0 - v;
    }
    out = static_cast<unsigned long>(v);
    return true;
}

bool ReadNumberInto(char const* section, char const* name, unsigned long& value,
                    ZqRegStatus& status) {
    std::string text;
    if (!section || !name) {
        status.Set(EINVAL, "missing registry section or value name");
        return false;
    }
    if (!ZqRegistry::Get(section, name, text, status)) return false;
    if (!ParseNumber(text, value)) {
        status.Set(EINVAL,
                   std::string("registry value [") + section + "] " + name + " is not a number");
        return false;
    }
    return true;
}

}  // namespace

ZQPlatformInfo::ZQPlatformInfo(EvDebug* debug) : m_pDebug(debug) {}

ZQPlatformInfo::~ZQPlatformInfo() = default;

int ZQPlatformInfo::getNumber(char const* section, char const* name, unsigned long* value) {
    m_status.Clear();
    unsigned long v = 0;
    // Parsed into a local first, so the caller's value is unchanged when the read fails.
    if (!value || !ReadNumberInto(section, name, v, m_status)) {
        if (!value) m_status.Set(EINVAL, "no place for the registry number");
        return 0;
    }
    *value = v;
    return 1;
}

int ZQPlatformInfo::setNumber(char const* section, char const* name, unsigned long value) {
    m_status.Clear();
    if (!section || !name) {
        m_status.Set(EINVAL, "missing registry section or value name");
        return 0;
    }
    return ZqRegistry::Set(section, name, std::to_string(value), m_status) ? 1 : 0;
}

int ZQPlatformInfo::getString(char const* section, char const* name, std::string& out) {
    m_status.Clear();
    if (!section || !name) {
        m_status.Set(EINVAL, "missing registry section or value name");
        return 0;
    }
    std::string text;
    if (!ZqRegistry::Get(section, name, text, m_status)) return 0;
    // Swapped in only after a successful read; on failure out keeps its old text.
    out.swap(text);
    return 1;
}

int ZQPlatformInfo::getString(char const* section, char const* name, char* out,
                              unsigned long size) {
    std::string text;
    if (!out || size == 0) {
        m_status.Set(EINVAL, "no buffer for the registry text");
        return 0;
    }
    if (!getString(section, name, text)) return 0;
    // Text that is too long is refused, not cut: a buffer of 16 holds at most 15 characters and
    // the NUL.
    if (text.size() >= size) {
        m_status.Set(ERANGE, std::string("registry value ") + name + " does not fit its buffer");
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

int ZQPlatformInfo::setString(char const* section, char const* name, char const* value) {
    m_status.Clear();
    if (!section || !name || !value) {
        m_status.Set(EINVAL, "missing registry section, value name or value");
        return 0;
    }
    return ZqRegistry::Set(section, name, value, m_status) ? 1 : 0;
}

int ZQPlatformInfo::deleteValue(char const* section, char const* name) {
    m_status.Clear();
    if (!section || !name) {
        m_status.Set(EINVAL, "missing registry section or value name");
        return 0;
    }
    return ZqRegistry::Delete(section, name, m_status) ? 1 : 0;
}

// The configured host name wins over the system's. A missing setting is normal, so its error goes
// to a local status and not to m_status.
bool ZQPlatformInfo::LocalHostName(std::string& out) {
    ZqRegStatus st;
    if (ZqRegistry::Get(ZqRegNames::kCargohost, ZqRegNames::kHostName, out, st) && !out.empty())
        return true;
    // With the buffer zeroed and its last byte withheld from gethostname, the text is terminated
    // even if the name is truncated.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        m_status.Set(errno ? errno : ENOENT, "cannot find this machine's host name");
        return false;
    }
    out = buf;
    return true;
}

char const* ZQPlatformInfo::getPhysicalMachine() {
    m_status.Clear();
    ZqRegStatus st;
    std::string name;
    // Falls back from the configured client name to the host name; null is returned only when
    // neither can be had.
    if (!(ZqRegistry::Get(ZqRegNames::kCargohost, ZqRegNames::kClientName, name, st) &&
          !name.empty()) &&
        !LocalHostName(name))
        return nullptr;
    m_physicalMachine = name;
    return m_physicalMachine.c_str();
}

int ZQPlatformInfo::getClientHostName(char const* clientName, char* out, unsigned long size) {
    m_status.Clear();
    if (!out || size == 0) {
        m_status.Set(EINVAL, "no buffer for the host name");
        return 0;
    }
    std::string client = Safe(clientName);
    std::string host;
    char const* own = getPhysicalMachine();
    // An empty name or this machine's own client name means the local host.
    if (client.empty() || (own && client == own)) {
        if (!LocalHostName(host)) return 0;
    } else {
        ZqRegStatus st;
        // The client name serves as a value name in the registry, so it is validated first. With
        // no usable mapping the name is taken as the host: an unmapped "web1" gives "web1".
        if (!ZqRegistry::ValidName(client) ||
            !ZqRegistry::Get(ZqRegNames::kClientHosts, client, host, st) || host.empty())
            host = client;
    }
    if (host.size() >= size) {
        m_status.Set(ERANGE, "host name does not fit its buffer");
        return 0;
    }
    std::memcpy(out, host.c_str(), host.size() + 1);
    return 1;
}

bool ZQPlatformInfo::ReadFlag(char const* name, unsigned long dflt) {
    unsigned long v = dflt;
    ZqRegStatus st;
    // ParseNumber writes its output only on success, so v keeps dflt when the flag is missing or
    // is not a number.
    ReadNumberInto(ZqRegNames::kCargohost, name, v, st);
    return v != 0;
}

int ZQPlatformInfo::IsCloudLaptopClient() {
    return ReadFlag(ZqRegNames::kCloudLaptopClient, 0) ? 1 : 0;
}

int ZQPlatformInfo::IsCoreCHInstalled() {
    // On unless the registry says 0: a missing value counts as installed.
    return ReadFlag(ZqRegNames::kCoreCHInstalled, 1) ? 1 : 0;
}

int ZQPlatformInfo::IsFullCHInstalled() {
    return ReadFlag(ZqRegNames::kFullCHInstalled, 1) ? 1 : 0;
}

ZQPI_PlatformBase::ZQPI_PlatformBase(EvDebug* debug, char const* section)
    : m_pDebug(debug), m_section(Safe(section)) {}

ZQPI_PlatformBase::~ZQPI_PlatformBase() = default;

int ZQPI_PlatformBase::setFocus(char const* focus) {
    m_status.Clear();
    // Cleared first, so a failed call leaves the object without focus even if it had one before.
    m_bFocused = false;
    if (auto f = zqcontrol::Faults::Check(zqcontrol::config::kOpZQPIPlatformBaseSetFocus)) {
        m_status.Set(f->code ? static_cast<int>(f->code) : EIO, "injected failure of setFocus");
        return 0;
    }
    ZQPI_Focus current;
    // The one accepted name is the configured instance, or the default when none is set; the
    // comparison is case-sensitive.
    if (!focus || std::strcmp(focus, current.getFocus()) != 0) {
        m_status.Set(ENOENT, std::string("unknown platform instance ") + Safe(focus));
        return 0;
    }
    m_bFocused = true;
    return 1;
}

bool ZQPI_PlatformBase::ReadText(char const* name, std::string& out) {
    m_status.Clear();
    if (!m_bFocused) {
        m_status.Set(EPERM, "platform focus not set");
        return false;
    }
    return ZqRegistry::Get(m_section, name, out, m_status);
}

// dflt is returned without focus, for a missing value and for text that is not a number. m_status
// tells these cases from a stored value that equals the default.
long ZQPI_PlatformBase::ReadNumber(char const* name, long dflt) {
    m_status.Clear();
    if (!m_bFocused) {
        m_status.Set(EPERM, "platform focus not set");
        return dflt;
    }
    unsigned long v = 0;
    if (!ReadNumberInto(m_section.c_str(), name, v, m_status)) return dflt;
    return static_cast<long>(v);
}

char const* ZQPI_PlatformBase::getArdhiverHostName() {
    if (!ReadText(ZqRegNames::kArdhiverHostName, m_text)) return nullptr;
    return m_text.c_str();
}

// Needs no focus and leaves m_status alone. It shares m_text with getArdhiverHostName, so copy one
// result before asking for the other.
char const* ZQPI_PlatformBase::getBaseHomeDirectory() {
    ZqRegStatus st;
    if (!ZqRegistry::Get("", ZqRegNames::kBaseHomeDirectory, m_text, st) || m_text.empty())
        m_text = ZqPlatformHome();
    return m_text.c_str();
}

ZQPI_Focus::ZQPI_Focus() = default;

char const* ZQPI_Focus::getFocus() {
    ZqRegStatus st;
    if (!ZqRegistry::Get("", ZqRegNames::kInstance, m_focus, st) || m_focus.empty())
        m_focus = ZqRegNames::kDefaultInstance;
    return m_focus.c_str();
}

ZQPI_Cargohost::ZQPI_Cargohost(EvDebug* debug) : ZQPI_PlatformBase(debug, ZqRegNames::kCargohost) {}

namespace {
int Narrow(long v) { return static_cast<int>(v); }
}  // namespace

int ZQPI_Cargohost::getDMMaxMountRetry(bool useDefault) {
    // Without useDefault an unreadable value gives 0, not the built-in retry count.
    return Narrow(ReadNumber(ZqRegNames::kDMMaxMountRetry, useDefault ? kDefaultMaxMountRetry : 0));
}

int ZQPI_Cargohost::getDMMaxRetrySleepTime(bool useDefault) {
    return Narrow(
        ReadNumber(ZqRegNames::kDMMaxRetrySleepTime, useDefault ? kDefaultRetrySleepMins : 0));
}

int ZQPI_Cargohost::getDMMaxReadRetry() {
    return Narrow(ReadNumber(ZqRegNames::kDMMaxReadRetry, 0));
}

int ZQPI_Cargohost::getDMWaitTimeBeforeChunkClose() {
    // -1 keeps an unreadable value apart from a stored 0.
    return Narrow(ReadNumber(ZqRegNames::kDMWaitTimeBeforeChunkClose, -1));
}

bool ZQPI_Cargohost::getDMCloseChunkImmediately() {
    return ReadNumber(ZqRegNames::kDMCloseChunkImmediately, 0) != 0;
}

bool ZQPI_Cargohost::getDMDoNotWriteToMedia() {
    return ReadNumber(ZqRegNames::kDMDoNotWriteToMedia, 0) != 0;
}

bool ZQPI_Cargohost::getTesmarCalculatedSpace(bool useDefault) {
    (void)useDefault;  // the built-in default is off either way
    return ReadNumber(ZqRegNames::kTesmarCalculatedSpace, 0) != 0;
}

bool ZQPI_Cargohost::IsFileMarkCachingDisabled(bool useDefault) {
    (void)useDefault;
    return ReadNumber(ZqRegNames::kDisableFileMarkCaching, 0) != 0;
}

int ZQPI_Cargohost::getSyncWriteFileMark() {
    // Any nonzero number is reported as 1.
    return ReadNumber(ZqRegNames::kSyncWriteFileMark, 0) != 0 ? 1 : 0;
}
