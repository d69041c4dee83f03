/*
 * Keeps mount-path entries in the registry and finds them by their two ids. A lookup reads the
 * stored count, lists the entry sections that exist below it, and takes the first match in index
 * order; the password is unwrapped before any output is written. Storing an entry wraps the
 * password first and then sets the values one by one. The count is written by a separate call, and
 * an entry whose index is not below it is not found. The reason for a failed call is left in
 * m_status.
 */
#include "platform/config/FileSystemAgent.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "platform/base/ZqWipe.h"

namespace {

constexpr char const* kMountPathId = "nMountPathId";
constexpr char const* kDomainId = "nAmId";
constexpr char const* kAccessPath = "sMountPath";
constexpr char const* kUserName = "sUserName";
constexpr char const* kPassword = "sPassword";
constexpr char const* kType = "nType";
constexpr char const* kSubType = "nSubType";
constexpr char const* kNumber = "nNumber";
constexpr char const* kAttributes = "nAttributes";
// Entry K is the section kSection + kEntryName + K.
constexpr char const* kEntryName = "\\MagneticMountPath";

// On failure out keeps its value, so a caller's initial value serves as the default. The reader is
// a local object, so its error has to be copied into status; a failure without a code becomes
// ENOENT.
bool ReadInt(std::string const& section, char const* name, int& out, ZqRegStatus& status) {
    ZQPlatformInfo info;
    // getNumber returns a negative number wrapped into unsigned; the cast to long below turns it
    // back, so a stored -5 is read as -5.
    unsigned long v = 0;
    if (info.getNumber(section.c_str(), name, &v) == 0) {
        status.Set(static_cast<int>(info.getLastError() ? info.getLastError() : ENOENT), info.getLastErrorText());
        return false;
    }
    // The registry keeps 64-bit numbers: a value outside the 32-bit range names no entry
    // of ours, and cutting it would make it name another (4294967297 would be 1).
    long const wide = static_cast<long>(v);
    if (wide < INT_MIN || wide > INT_MAX) {
        status.Set(ERANGE, std::string("registry value [") + section + "] " + name + " is out of range");
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}

char AgentAsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Indices below `count` whose entry section has a header, ascending. The walk goes over
// these rather than over every index up to the stored count: a damaged count (millions)
// must not cost a look-up per number. Section names match without regard to case, as
// the store matches them.
std::vector<int> PresentEntries(int count) {
    std::vector<std::string> sections;
    ZqRegStatus st;
    std::vector<int> out;
    // When the sections cannot be listed the result is empty, and the lookup then reports that
    // there is no such entry.
    if (!ZqRegistry::Sections(sections, st)) return out;
    std::string const prefix = std::string(ZQPI_FileSystemAgent::kSection) + kEntryName;
    for (std::string const& name : sections) {
        // Only the length is tested here; the prefix text itself is checked by the full comparison
        // below.
        if (name.size() <= prefix.size()) continue;
        int k = -1;
        char const* digits = name.data() + prefix.size();
        char const* end = name.data() + name.size();
        // The whole tail must be a number that fits an int: "12x" stops short of the end and is
        // skipped.
        if (auto [p, ec] = std::from_chars(digits, end, k); ec != std::errc() || p != end) continue;
        if (k < 0 || k >= count) continue;
        // Rebuilding the name from k admits only the spelling that EntrySection produces: a tail
        // of "007" parses as 7 but does not equal "7".
        std::string const expected = ZQPI_FileSystemAgent::EntrySection(k);
        if (!std::equal(name.begin(), name.end(), expected.begin(), expected.end(),
                        [](char a, char b) { return AgentAsciiLower(a) == AgentAsciiLower(b); }))
            continue;
        out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    // Names that differ only in case give the same index. unique drops only neighbouring
    // duplicates, so the sort must come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

std::string ZQPI_FileSystemAgent::EntrySection(int index) {
    return std::string(kSection) + kEntryName + std::to_string(index);
}

int ZQPI_FileSystemAgent::getMagneticMountPathCount() {
    m_status.Clear();
    int count = 0;
    // 0 also stands for a count that cannot be read; in that case m_status holds the reason.
    if (!ReadInt(kSection, kCountName, count, m_status) || count < 0) return 0;
    return count;
}

int ZQPI_FileSystemAgent::setMagneticMountPathCount(int count) {
    m_status.Clear();
    if (count < 0) {
        m_status.Set(EINVAL, "negative mount path count");
        return -1;
    }
    return ZqRegistry::Set(kSection, kCountName, std::to_string(count), m_status) ? 0 : -1;
}

int ZQPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int domainId, std::string& accessPath,
                                                   std::string& userName, std::string& password, int& type,
                                                   int& subType, int& number, int& attributes) {
    zqcontrol::Recorder::Record(zqcontrol::config::kOpZQPIFileSystemAgentGetMagneticMountPathInfo,
                                std::to_string(mountPathId) + "," + std::to_string(domainId));
    int const count = getMagneticMountPathCount();
    // Drops an error left by reading the count, so that a missing count ends in the ENOENT of the
    // lookup itself.
    m_status.Clear();
    if (auto f = zqcontrol::Faults::Check(zqcontrol::config::kOpZQPIFileSystemAgentGetMagneticMountPathInfo);
        f && f->kind == zqcontrol::Fault::Kind::Fail) {
        m_status.Set(static_cast<int>(f->code), "injected failure of the mount path lookup");
        return 0;
    }
    for (int const k : PresentEntries(count)) {
        std::string const section = EntrySection(k);
        ZqRegStatus st;
        int id = 0;
        int domain = 0;
        // An entry without two readable ids is passed over and the search goes on; its error stays
        // in the local st.
        if (!ReadInt(section, kMountPathId, id, st) || !ReadInt(section, kDomainId, domain, st)) continue;
        if (id != mountPathId || domain != domainId) continue;

        std::string path, user, wrapped;
        int t = 0, s = 0, n = 0, a = 0;
        // The path is the one value besides the ids that an entry must have. Without it the
        // matching entry fails the lookup, and later entries are not tried.
        if (!ZqRegistry::Get(section, kAccessPath, path, m_status)) return 0;
        // Errors from here on go to the local st and do not stop the lookup; a number that cannot
        // be read stays 0.
        ZqRegistry::Get(section, kUserName, user, st);
        ZqRegistry::Get(section, kPassword, wrapped, st);
        ReadInt(section, kType, t, st);
        ReadInt(section, kSubType, s, st);
        ReadInt(section, kNumber, n, st);
        ReadInt(section, kAttributes, a, st);
        std::string clear;
        // setMagneticMountPath stores an empty text for a null or empty password, so there is
        // nothing to unwrap then.
        if (!wrapped.empty()) {
            try {
                clear = Zqc::unWrapText(wrapped.c_str());
            } catch (ZqException const&) {
                m_status.Set(EACCES, "the stored password of mount path " + std::to_string(mountPathId) +
                                         " cannot be unwrapped");
                return 0;
            }
        }
        // Nothing below can report a failure, so the caller gets either all the outputs or none.
        accessPath = path;
        userName = user;
        // Wiped before the assignment, which may release the old buffer or overwrite only part of
        // it.
        ZqWipe(password);
        password = clear;
        // The string's destructor would free the clear text without erasing it.
        ZqWipe(clear);
        type = t;
        subType = s;
        number = n;
        attributes = a;
        return 1;
    }
    m_status.Set(ENOENT, "no mount path entry for mount path " + std::to_string(mountPathId) + ", domain " +
                             std::to_string(domainId));
    return 0;
}

int ZQPI_FileSystemAgent::setMagneticMountPath(int index, int mountPathId, int domainId, char const* accessPath,
                                               char const* userName, char const* password, int type, int subType,
                                               int number, int attributes) {
    m_status.Clear();
    if (index < 0 || !accessPath) {
        m_status.Set(EINVAL, "invalid mount path entry");
        return 0;
    }
    std::string wrapped;
    // Wrapping comes before the first Set, so a wrapping failure leaves the stored entry as it
    // was.
    if (password && *password) {
        try {
            wrapped = Zqc::wrapText(password);
        } catch (ZqException const&) {
            m_status.Set(EACCES, "the password cannot be wrapped: no key-wrap secret is configured");
            return 0;
        }
    }
    std::string const section = EntrySection(index);
    // The chain stops at the first value that cannot be set and m_status keeps that error; values
    // set before it stay written. A null user name is stored as empty text.
    bool ok = ZqRegistry::Set(section, kMountPathId, std::to_string(mountPathId), m_status) &&
              ZqRegistry::Set(section, kDomainId, std::to_string(domainId), m_status) &&
              ZqRegistry::Set(section, kAccessPath, accessPath, m_status) &&
              ZqRegistry::Set(section, kUserName, userName ? userName : "", m_status) &&
              ZqRegistry::Set(section, kPassword, wrapped, m_status) &&
              ZqRegistry::Set(section, kType, std::to_string(type), m_status) &&
              ZqRegistry::Set(section, kSubType, std::to_string(subType), m_status) &&
              ZqRegistry::Set(section, kNumber, std::to_string(number), m_status) &&
              ZqRegistry::Set(section, kAttributes, std::to_string(attributes), m_status);
    return ok ? 1 : 0;
}
