/*
 * Matches paths against prefixes configured in the registry to find the cluster volume or
 * distributed store they lie on, and locks paths of the store. Each question reads its setting
 * afresh, splits it into entries and compares whole path components, so no result is kept between
 * calls and a missing setting means no match. The path lock does not use these prefixes: it takes
 * an MDLock named by the path's checksum, after a look at the fault plan.
 */
#include "platform/fs/ScaleOutStorage.h"

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/base/MDLock.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqNameValue.h"
#include "platform/config/ZqRegistry.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"

namespace {

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers count fields and skip empty entries on that basis.
std::vector<std::string> Split(std::string const& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t const end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::string Trimmed(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The part of the path below the prefix ("/" for the prefix itself); false when the path
// is not at or below the prefix in whole components.
bool Below(std::string const& prefixIn, std::string const& path, std::string& rest) {
    // With prefix "/mnt/a/", trimmed to "/mnt/a", the path "/mnt/a/x" gives "/x", while "/mnt/ab"
    // fails because its next character is 'b' and not '/'.
    std::string const prefix = Trimmed(prefixIn);
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) {
        rest = "/";
        return true;
    }
    // The root prefix already ends in the separator: for "/x" the character after the prefix is
    // 'x', so the component check below would wrongly refuse it.
    if (prefix == "/") {
        rest = path;
        return true;
    }
    if (path[prefix.size()] != '/') return false;
    rest = path.substr(prefix.size());
    return true;
}

// A setting that cannot be read comes back empty, which callers treat as not configured.
std::string Setting(char const* section, char const* name) {
    std::string value;
    ZqRegStatus status;
    if (!ZqRegistry::Get(section, name, value, status)) return {};
    return value;
}

constexpr uint32_t kMaxPort = 65535;

struct GlusterVolume {
    std::string prefix, host, volume;
    uint32_t port = 0;
};

// Entries are tried in their configured order and the first valid match wins, so a nested prefix
// has to stand before the one that contains it. An unusable entry is skipped without an error. On
// false, rest may still hold text from an entry that matched but had a bad port.
bool FindVolume(std::string const& path, GlusterVolume& found, std::string& rest) {
    std::string const text = Setting(gm_storage::kSection, gm_storage::kGlusterVolumes);
    if (text.empty()) return false;
    for (auto const& entry : Split(text, ';')) {
        auto const f = Split(entry, '|');
        if (f.size() != 4 || f[0].empty()) continue;
        if (!Below(f[0], path, rest)) continue;
        // Only a whole decimal port number is a port: strtoul would take "abc" as 0 and
        // "-1" as 4294967295.
        uint32_t port = 0;
        auto const [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), port);
        // Parsing "80x" succeeds but stops at 'x', which the end check catches; "70000" parses
        // whole and fails the range check. An empty field fails through ec.
        if (ec != std::errc() || end != f[2].data() + f[2].size() || port > kMaxPort) continue;
        found.prefix = f[0];
        found.host = f[1];
        found.port = port;
        found.volume = f[3];
        return true;
    }
    return false;
}

// Lock names are bounded in length; a path of any length maps to a fixed-size name.
std::string LockNameOf(std::string const& path) {
    CYjCRC64 crc;
    crc.UpdateCRC64(path.data(), path.size());
    char name[40];
    std::snprintf(name, sizeof name, "marlox.%016llx", static_cast<unsigned long long>(crc.GetCRC64()));
    return name;
}

}  // namespace

bool gm_storage::is_on_gluster_volume(std::string const& path) {
    GlusterVolume v;
    std::string rest;
    return FindVolume(path, v, rest);
}

bool gm_storage::is_cluster_volume_path(std::string const& path, PrefixCase prefixCase) {
    std::string_view const prefix(kClusterMountPrefix);
    // This is a text comparison without a component boundary, so "/gm/glus01/x" counts as well as
    // "/gm/glus/x".
    bool const underPrefix = prefixCase == PrefixCase::Exact
                                 ? path.compare(0, prefix.size(), prefix) == 0
                                 : ZqIStartsWith(path, prefix);
    return underPrefix || is_on_gluster_volume(path);
}

int gm_storage::extract_gluster_volume_info(std::string const& path, std::string& host, std::string& volume,
                                            uint32_t& port, std::string& pathInVolume) {
    // Results go to locals first, because the search can write to its outputs and still fail; the
    // caller's variables change only once a volume is found.
    GlusterVolume v;
    std::string rest;
    if (!FindVolume(path, v, rest)) return ENOENT;
    host = v.host;
    volume = v.volume;
    port = v.port;
    pathInVolume = rest;
    return 0;
}

bool CMarloxFS::IsMarloxPath(std::string const& path) {
    std::string const text = Setting(kSection, kMarloxPaths);
    if (text.empty()) return false;
    std::string rest;
    for (auto const& prefix : Split(text, ';')) {
        if (!prefix.empty() && Below(prefix, path, rest)) return true;
    }
    return false;
}

CMarloxLock::CMarloxLock(CFSInitParams const& params, std::string const& path, EvDebug* log)
    : m_Params(params), m_Path(path), m_pLog(log), m_pLock(std::make_unique<MDLock>(LockNameOf(path).c_str())) {}

CMarloxLock::~CMarloxLock() = default;

int CMarloxLock::TryLock() {
    if (auto f = zqcontrol::Faults::Check(zqcontrol::fs::kOpMarloxTryLock); f && f->Fails())
        return f->code != 0 ? static_cast<int>(f->code) : EIO;
    if (m_pLock->set(0)) return 0;
    if (m_pLog)
        m_pLog->debug(1, "CMarloxLock::TryLock: cannot lock [%s]: %s", m_Path.c_str(),
                      m_pLock->getLastErrorText().c_str());
    // A failed set without an error number is reported as EIO, so that 0 keeps meaning that the
    // lock is held.
    return m_pLock->getLastError() != 0 ? m_pLock->getLastError() : EIO;
}

int CMarloxLock::Unlock() {
    if (auto f = zqcontrol::Faults::Check(zqcontrol::fs::kOpMarloxUnlock); f && f->Fails())
        return f->code != 0 ? static_cast<int>(f->code) : EIO;
    return m_pLock->unset() ? 0 : EINVAL;
}
