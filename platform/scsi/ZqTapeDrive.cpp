/*
 * Runs a virtual tape drive whose configuration, state, head position and cartridge are files in
 * one lab folder. Nearly every command builds a Session, which locks the drive, loads those files
 * and, when it ends, writes back the position and any changed state, also after an exception.
 * Commands then take a pending unit attention, check reservations and check the medium, in that
 * order where they need them, before they touch the cartridge through TapeFile. Failures leave
 * through Raise, which notes the sense, or through Conflict. Encryption keys stay in this
 * process's memory, tied to the drive's state by a random id.
 */
#include "platform/scsi/ZqTapeDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "platform/base/MDLock.h"
#include "platform/base/ZqNameValue.h"
#include "platform/base/PlatformHome.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqTime.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/ZqcHash.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeFile.h"
#include "platform/scsi/ZqTapeLabInternal.h"

namespace zqtapelab {

using namespace ScsiSense;

namespace {

// Two upper-case digits for each byte, so 0A FF gives "0AFF". The readers of keys, key ids and
// command records here refuse lower case, so the digits must stay upper case.
std::string Hex(unsigned char const* p, size_t n) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The masks keep the text at seven characters whatever is passed in. Key 0xD, ASC 0 and ASCQ 2
// give "D/00/02".
std::string SenseText(int key, int asc, int ascq) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%X/%02X/%02X", key & 0xF, asc & 0xFF, ascq & 0xFF);
    return buf;
}

std::string Trim(std::string_view s) { return std::string(ZqTrim(s)); }

// name = value lines; the value keeps its blanks, only the one blank after '=' goes.
std::vector<std::pair<std::string, std::string>> Lines(std::string const& text, std::string const& where,
                                                        std::string& error) {
    // A line without '=' sets the error and drops everything read so far, so a caller must look at
    // the error before it reads an empty list as an empty file. Blank lines and lines starting
    // with '#' are skipped but still counted, which keeps the reported number equal to the one an
    // editor shows.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (Trim(line).empty() || Trim(line)[0] == '#') continue;
        auto const nv = ZqSplitNameValue(line);
        if (!nv) {
            error = where + ": line " + std::to_string(number) + ": no '='";
            return {};
        }
        std::string_view value = nv->value;
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        out.emplace_back(std::string(nv->name), std::string(value));
    }
    return out;
}

// Takes a whole decimal number with blanks around it. "12x" fails because the end pointer stops at
// 'x', and a value too large for 64 bits fails through errno. On failure the output keeps its old
// value.
bool ToNumber(std::string const& text, int64_t& out) {
    std::string const t = Trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

std::vector<std::string> Words(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The lines of a drive file, in the order written.
struct Writer {
    std::string text;

    void Line(char const* name, std::string const& value) { text += ZqFormatNameValue(name, value) + "\n"; }
    template <class N>
        requires std::is_arithmetic_v<N>
    void Line(char const* name, N value) {
        Line(name, std::to_string(value));
    }
    template <class C>
    void List(char const* name, C const& numbers) {
        std::vector<std::string> words;
        for (auto n : numbers) words.push_back(std::to_string(n));
        text += ZqFormatNameList(name, words) + "\n";
    }
};

// Keys of up to 8 bytes as 16 hex digits; the empty string is the zero key.
constexpr char kZeroKey[] = "0000000000000000";

// Shorter keys are padded with zero bytes on the right, so "ABZ" becomes "41425A0000000000". Two
// keys that differ just in trailing zero bytes are therefore the same key.
std::string EncodeKey(Session& s, std::string const& key) {
    if (key.size() > 8)
        s.Raise<ZqTapeException>(kKeyIllegalRequest, kAscInvalidFieldInParameters, kAscqNone,
                                 "reservation key longer than 8 bytes");
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), key.size());
    return Hex(bytes, 8);
}

std::string DecodeKey(std::string const& hex) {
    // Undoes the padding of EncodeKey: "41425A0000000000" gives "ABZ", and the zero key gives an
    // empty string. Zero bytes inside a key stay. The input must be hex, which ParseState checks,
    // because std::stoi throws on other text.
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// An initiator as the state keeps it: one word, bytes other than letters, digits, '.', '-'
// and '_' written as %XX.
std::string StateName(std::string const& initiator) {
    // One word is needed because the state lines are split at blanks: "host a" becomes "host%20a".
    // '%' itself is written as %25, so the lone "%" that stands for an empty name cannot be
    // mistaken for another initiator.
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : initiator) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out.empty() ? "%" : out;
}

// Guards the override below, which may be set in one thread while another builds a drive. An empty
// override means the host name is used.
std::mutex g_initiatorMutex;
std::string g_initiatorOverride;

}  // namespace

// Names that pass become parts of file paths. Without '.' and '/' neither ".." nor a nested path
// gets through.
bool ValidName(std::string const& name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// ParseConf refuses a setting it does not know, so a line added here needs its branch there. Flags
// are written as 0 or 1, the two values that ParseConf takes for them.
std::string FormatConf(ZqTapeDriveConfig const& c) {
    Writer w;
    w.Line("version", kFileFormatVersion);
    w.Line("device", c.device);
    w.Line("serial", c.serial);
    w.Line("vendor", c.vendor);
    w.Line("model", c.model);
    w.Line("lun", c.lun);
    w.List("media_types", c.mediaTypes);
    w.Line("min_block", c.minBlock);
    w.Line("max_block", c.maxBlock);
    w.Line("tape_alert", c.tapeAlert ? 1 : 0);
    w.Line("encryption", c.encryption ? 1 : 0);
    w.Line("cleaning_cycle", c.cleaningCycle);
    w.Line("cleaning_end_ascq", c.cleaningEndAscq);
    return w.text;
}

// Version and device must be present; another setting that is missing keeps the default of
// ZqTapeDriveConfig. A setting given twice takes its last value. A bad file makes the drive count
// as absent: the reason is logged and thrown as ZqScsiNoDevice.
ZqTapeDriveConfig ParseConf(std::string const& text, std::string const& where) {
    std::string error;
    auto const lines = Lines(text, where, error);
    // Always throws. The return type is there so that the early exit below can be written as a
    // return.
    auto bad = [&](std::string const& why) -> ZqTapeDriveConfig {
        UXScsi::log(1, why);
        throw ZqScsiNoDevice(why);
    };
    if (!error.empty()) return bad(error);
    ZqTapeDriveConfig c;
    bool version = false;
    bool device = false;
    for (auto const& line : lines) {
        std::string const& name = line.first;
        std::string const& value = line.second;
        int64_t n = 0;
        // The range is checked on 64 bits before the callers narrow the value, so a number too
        // large for its field is refused instead of wrapped.
        auto number = [&](int64_t lo, int64_t hi) {
            if (!ToNumber(value, n) || n < lo || n > hi) bad(where + ": bad value of " + name + ": '" + value + "'");
            return n;
        };
        if (name == "version") {
            if (number(0, INT32_MAX) != kFileFormatVersion)
                bad(where + ": version " + Trim(value) + " is not supported");
            version = true;
        } else if (name == "device") {
            // Kept untrimmed, since ResolveDevice compares it byte by byte with the path asked
            // for. An empty device counts as none and fails after the loop.
            c.device = value;
            device = !value.empty();
        } else if (name == "serial") c.serial = value;
        else if (name == "vendor") c.vendor = value;
        else if (name == "model") c.model = value;
        else if (name == "lun") c.lun = static_cast<int>(number(0, 255));
        else if (name == "media_types") {
            // The line replaces the list instead of adding to it. An empty list makes Load take a
            // cartridge of any type.
            c.mediaTypes.clear();
            for (auto const& w : Words(value)) {
                if (!ToNumber(w, n) || n < 0 || n > INT32_MAX) bad(where + ": bad media type '" + w + "'");
                c.mediaTypes.push_back(static_cast<int>(n));
            }
        } else if (name == "min_block") c.minBlock = static_cast<uint32_t>(number(1, kMaxBlock));
        else if (name == "max_block") c.maxBlock = static_cast<uint32_t>(number(1, kMaxBlock));
        else if (name == "tape_alert") c.tapeAlert = number(0, 1) != 0;
        else if (name == "encryption") c.encryption = number(0, 1) != 0;
        else if (name == "cleaning_cycle") c.cleaningCycle = static_cast<uint32_t>(number(1, 86400));
        else if (name == "cleaning_end_ascq") c.cleaningEndAscq = static_cast<int>(number(0, 255));
        else bad(where + ": unknown setting '" + name + "'");
    }
    if (!version) bad(where + ": no version");
    if (!device) bad(where + ": no device");
    // Tested after the loop, because the two limits may stand in either order in the file.
    if (c.minBlock > c.maxBlock) bad(where + ": min_block above max_block");
    return c;
}

// Initiators, registrations and attentions get one line per entry. The head position is not here,
// as it has its own small file that changes far more often. Of an encryption key just the id is
// written.
std::string FormatState(DriveState const& s) {
    Writer w;
    w.Line("version", kFileFormatVersion);
    w.Line("cartridge", s.cartridge);
    w.Line("loaded", s.loaded ? 1 : 0);
    w.Line("block_size", s.blockSize);
    w.Line("compression", s.compression ? 1 : 0);
    w.Line("power_off", s.powerOff ? 1 : 0);
    w.Line("needs_cleaning", s.needsCleaning ? 1 : 0);
    w.Line("media_error_at", s.mediaErrorAt);
    w.List("alerts", s.alerts);
    w.Line("reserved_by", s.reservedBy);
    w.Line("pr_generation", s.prGeneration);
    w.Line("pr_holder", s.prHolder);
    w.Line("pr_type", s.prType);
    for (auto const& [who, key] : s.prKeys) w.Line("pr_key", who + " " + key);
    for (auto const& who : s.initiators) w.Line("initiator", who);
    for (auto const& [who, asc] : s.unitAttention) w.Line("unit_attention", who + " " + std::to_string(asc));
    w.Line("cleaning_since", s.cleaningSince);
    w.Line("empty_ascq", s.emptyAscq);
    w.Line("last_sense", s.lastSense);
    w.Line("key_id", s.keyId);
    w.Line("key_clear_on_demount", s.keyClearOnDemount ? 1 : 0);
    return w.text;
}

// A damaged state file is a hardware error of a drive that exists, unlike a bad configuration,
// which makes the drive absent. Version must be there; other missing settings keep the defaults of
// DriveState.
DriveState ParseState(std::string const& text, std::string const& where) {
    std::string error;
    auto const lines = Lines(text, where, error);
    auto bad = [&](std::string const& why) -> DriveState {
        UXScsi::log(1, why);
        throw ZqTapeHardwareError(
            "ZqTape", why, UXScsiSense::Fixed(kKeyHardwareError, kAscInternalTargetFailure, kAscqNone), ZqTapeAlert());
    };
    if (!error.empty()) return bad(error);
    DriveState s;
    bool version = false;
    for (auto const& line : lines) {
        std::string const& name = line.first;
        // Values are trimmed here, unlike in ParseConf, as none of the state's values carries
        // blanks of its own at its ends.
        std::string const value = Trim(line.second);
        int64_t n = 0;
        auto number = [&](int64_t lo, int64_t hi) {
            if (!ToNumber(value, n) || n < lo || n > hi) bad(where + ": bad value of " + name + ": '" + value + "'");
            return n;
        };
        auto words = [&](size_t count) {
            auto w = Words(value);
            if (w.size() != count) bad(where + ": bad value of " + name + ": '" + value + "'");
            return w;
        };
        if (name == "version") {
            if (number(0, INT32_MAX) != kFileFormatVersion) bad(where + ": version " + value + " is not supported");
            version = true;
        } else if (name == "cartridge") {
            // The barcode becomes a file name in TapePath, so it must pass the name check. Empty
            // means that no cartridge is in the drive.
            if (!value.empty() && !ValidName(value, 16)) bad(where + ": bad cartridge '" + value + "'");
            s.cartridge = value;
        } else if (name == "loaded") s.loaded = number(0, 1) != 0;
        else if (name == "block_size") s.blockSize = static_cast<uint32_t>(number(0, kMaxBlock));
        else if (name == "compression") s.compression = number(0, 1) != 0;
        else if (name == "power_off") s.powerOff = number(0, 1) != 0;
        else if (name == "needs_cleaning") s.needsCleaning = number(0, 1) != 0;
        else if (name == "media_error_at") s.mediaErrorAt = number(-1, INT32_MAX);
        else if (name == "alerts") {
            for (auto const& w : Words(value)) {
                // Raise and ReadAlerts use each alert minus 1 as an index into a vector of
                // kFlagCount flags. A value outside 1 to 64 would reach beyond it.
                if (!ToNumber(w, n) || n < 1 || n > ZqTapeAlert::kFlagCount) bad(where + ": bad alert '" + w + "'");
                s.alerts.insert(static_cast<int>(n));
            }
        } else if (name == "reserved_by") s.reservedBy = value;
        else if (name == "pr_generation") s.prGeneration = static_cast<uint64_t>(number(0, INT64_MAX));
        else if (name == "pr_holder") s.prHolder = value;
        else if (name == "pr_type") s.prType = static_cast<int>(number(0, 15));
        else if (name == "pr_key") {
            auto w = words(2);
            // DecodeKey relies on this form, and PersistOut compares keys as text, so a lower-case
            // or short key would not match its own registration.
            if (w[1].size() != 16 || w[1].find_first_not_of("0123456789ABCDEF") != std::string::npos)
                bad(where + ": bad key of " + w[0]);
            s.prKeys[w[0]] = w[1];
        } else if (name == "initiator") s.initiators.insert(words(1)[0]);
        else if (name == "unit_attention") {
            auto w = words(2);
            if (!ToNumber(w[1], n) || n < 0 || n > 255) bad(where + ": bad unit attention of " + w[0]);
            s.unitAttention[w[0]] = static_cast<int>(n);
        } else if (name == "cleaning_since") s.cleaningSince = number(-1, INT64_MAX);
        else if (name == "empty_ascq") s.emptyAscq = static_cast<int>(number(0, 255));
        else if (name == "last_sense") s.lastSense = value;
        else if (name == "key_id") {
            // The form of an id made from 8 random bytes: 16 upper-case hex digits. Empty means
            // that no key is set.
            bool const hex16 = value.size() == 16 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos;
            if (!value.empty() && !hex16) bad(where + ": bad key id '" + value + "'");
            s.keyId = value;
        } else if (name == "key_clear_on_demount") s.keyClearOnDemount = number(0, 1) != 0;
        else bad(where + ": unknown setting '" + name + "'");
    }
    if (!version) bad(where + ": no version");
    // Checked at the end, since the holder's line comes before the key lines. PersistIn looks the
    // holder's key up without asking whether it is there, so a holder without a registration must
    // not get past this point.
    if (!s.prHolder.empty() && !s.prKeys.count(s.prHolder)) bad(where + ": reservation holder is not registered");
    return s;
}

std::string DrivesFolder() { return ZqTapeLab::Folder() + "/drives"; }
std::string ShelfFolder() { return ZqTapeLab::Folder() + "/shelf"; }

// A missing lab folder gives an empty list, not an error. The name check also drops "." and "..".
// Sorting gives the same order on each call, while readdir promises none.
std::vector<std::string> DriveFolders() {
    std::vector<std::string> out;
    std::string const root = DrivesFolder();
    DIR* d = ::opendir(root.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string const name = e->d_name;
        if (ValidName(name, 64)) out.push_back(root + "/" + name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened for whatever reason counts as not existing, so a lack of permission
// looks the same as absence.
std::string ReadText(std::string const& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes either the drive's folder or its configured device path. Folders are tried in sorted
// order, and the first match wins when two drives name the same device.
std::string ResolveDevice(std::string const& path) {
    std::string skipped;
    for (auto const& folder : DriveFolders()) {
        // A record may name the folder otherwise: relative to the working folder, or through a link.
        if (folder == path || WholeFolderName(folder) == WholeFolderName(path)) return folder;
        bool exists = false;
        std::string const text = ReadText(folder + "/" + kConfName, exists);
        if (!exists) continue;
        try {
            if (ParseConf(text, folder + "/" + kConfName).device == path) return folder;
        } catch (ZqScsiNoDevice const& e) {
            // One broken configuration must not hide the other drives, so the search goes on. Its
            // reason is kept for the final message, as the broken drive may be the one that was
            // meant.
            skipped += std::string("; ") + e.getMessage();
        }
    }
    std::string const why = "no tape drive answers at " + path + skipped;
    UXScsi::log(1, why);
    throw ZqScsiNoDevice(why);
}

namespace {

// A rename or a new file survives a crash of the host once its folder is flushed too; flushing the
// file alone does not keep its name.
void SyncFolder(std::string const& folder) {
    if (zqcontrol::fs::SkippingFsync()) return;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved first, because close may change errno before the message is built.
        int const err = errno;
        if (fd >= 0) ::close(fd);
        RaiseHardware("ZqTape", "cannot flush folder " + folder + ": " + std::strerror(err));
    }
    ::close(fd);
    zqcontrol::fs::NoteFolderSynced(folder);
}

// A path without a slash comes back whole, so callers must pass paths that have a folder part.
std::string Parent(std::string const& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader finds either the old text or the whole new one. The temporary name is fixed, so two
// writers of one path must not run at once; the sessions here hold the drive's lock.
void WriteAtomically(std::string const& path, std::string const& text) {
    std::string const tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL makes sure the file is a new one, which is why a remainder of an interrupted write is
    // removed just before.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Takes errno before the clean-up can change it, then closes and removes the temporary file.
    // The target is still untouched at that point.
    auto fail = [&](char const* what) {
        int const err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        RaiseHardware("ZqTape", std::string(what) + " " + tmp + ": " + std::strerror(err));
    };
    if (fd < 0) fail("cannot create");
    zqcontrol::fs::NoteCreated(fd, tmp);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is tried again, and a short one goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (!zqcontrol::fs::SkippingFsync()) {
        if (::fsync(fd) != 0) fail("cannot flush");
        zqcontrol::fs::NoteFlushed(fd, tmp);
    }
    if (::close(fd) != 0) {
        // After a failed close the descriptor must not be used again: its number may already
        // belong to a file of another thread.
        fd = -1;
        fail("cannot close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename");
    SyncFolder(Parent(path));
}

namespace {

// This boot of the host: a drive that saw another one has been switched off since.
std::string const& BootId() {
    static std::string const id = [] {
        // Read once per process. A missing id, or one with a blank or tab inside, becomes "-",
        // because the position record is split at blanks and must keep its four words.
        bool exists = false;
        std::string const text = Trim(ReadText("/proc/sys/kernel/random/boot_id", exists));
        return text.empty() || text.find_first_of(" \t") != std::string::npos ? std::string("-") : text;
    }();
    return id;
}

// The id is the link to the drive's state: the key counts while the state names the same id.
struct HeldKey {
    std::string id;
    ZqcBucket key;
};

// The keys the drives hold, by drive folder. Only memory: a key is never written to the lab.
std::mutex g_keysMutex;
// The caller must hold g_keysMutex. A std::map leaves its entries in place when others are added,
// so the pointer that Key hands out is not moved by a key set for another drive.
std::map<std::string, HeldKey>& HeldKeys() {
    static std::map<std::string, HeldKey> keys;
    return keys;
}

// Clears the id in the state as well as the key in this process. A copy in another process is out
// of use too, since its id no longer matches the state.
void ClearKey(std::string const& folder, DriveState& state) {
    state.keyId.clear();
    state.keyClearOnDemount = false;
    std::lock_guard<std::mutex> g(g_keysMutex);
    auto it = HeldKeys().find(folder);
    if (it != HeldKeys().end()) {
        it->second.key.clear();
        HeldKeys().erase(it);
    }
}

}  // namespace

// Drops the SCSI-2 reservation, the block size and the key, and leaves an attention for each
// initiator the drive has seen. An attention still waiting is overwritten, as each initiator has
// one slot. Persistent reservations, the head position and the cartridge stay.
void ResetState(std::string const& folder, DriveState& state) {
    state.reservedBy.clear();
    for (auto const& who : state.initiators) state.unitAttention[who] = kAscPowerOnOrReset;
    state.blockSize = DriveState().blockSize;
    ClearKey(folder, state);
}

// A power-on is a reset that also brings the head back to the beginning. The loaded flag and the
// persistent reservations stay as they were.
void PowerOnState(std::string const& folder, DriveState& state) {
    ResetState(folder, state);
    state.position = 0;
}

// The key outlives the cartridge unless the command that set it asked for the opposite.
void Demounted(std::string const& folder, DriveState& state) {
    if (state.keyClearOnDemount) ClearKey(folder, state);
}

// Describes the drive as it is now, so that the next command can tell whether the kept position
// still fits. An empty drive is written as "-", because an empty word would vanish when the record
// is split.
PositionRecord CurrentRecord(std::string const& folder, DriveState const& state) {
    PositionRecord r;
    r.position = state.position;
    r.cartridge = state.cartridge.empty() ? "-" : state.cartridge;
    if (!state.cartridge.empty()) {
        struct stat st{};
        if (::stat((folder + "/" + state.cartridge + kTapeSuffix).c_str(), &st) == 0)
            r.tapeSize = static_cast<uint64_t>(st.st_size);
    }
    r.boot = BootId();
    return r;
}

// Anything but four words with numbers in range counts as no record, which LoadPosition treats as
// a power-on. The upper limit keeps the position within the int that Position() returns.
std::optional<PositionRecord> ReadPosition(std::string const& folder) {
    bool exists = false;
    auto const w = Words(ReadText(folder + "/" + kPositionName, exists));
    int64_t position = 0, size = 0;
    if (w.size() != 4 || !ToNumber(w[0], position) || position < 0 || position > INT32_MAX ||
        !ToNumber(w[2], size) || size < 0)
        return std::nullopt;
    return PositionRecord{static_cast<uint64_t>(position), w[1], static_cast<uint64_t>(size), w[3]};
}

// Overwrites the small file in place without flushing it. That is enough, because after a crash of
// the host the boot id differs and the position is given up anyway. The numbers are padded to 20
// digits, and the file is cut to the new length in case the names became shorter. Failure is just
// logged, since the caller is a destructor.
void WritePosition(std::string const& folder, PositionRecord const& record) {
    std::string const path = folder + "/" + kPositionName;
    char text[160];
    int const n = std::snprintf(text, sizeof text, "%020llu %s %020llu %s\n",
                                static_cast<unsigned long long>(record.position), record.cartridge.c_str(),
                                static_cast<unsigned long long>(record.tapeSize), record.boot.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) zqcontrol::fs::NoteCreated(fd, path);
    }
    bool const ok = fd >= 0 && n > 0 && n < static_cast<int>(sizeof text) &&
                    ::pwrite(fd, text, static_cast<size_t>(n), 0) == n && ::ftruncate(fd, n) == 0;
    // Saved before close can change it. It matters just when one of the steps above failed.
    int const err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) UXScsi::log(1, "cannot keep the position in " + path + ": " + std::strerror(err));
}

// Returns true when the position was lost and the power-on state was set. It counts as lost when
// there is no record, or when the cartridge, its file size or the boot differs. A process that
// ends after growing the tape but before keeping the position leaves the old size behind, so the
// next command starts at 0.
bool LoadPosition(std::string const& folder, DriveState& state, std::optional<PositionRecord>& loaded) {
    loaded = ReadPosition(folder);
    PositionRecord now = CurrentRecord(folder, state);
    // Takes the position out of the comparison, so the test below covers the cartridge, the size
    // and the boot.
    if (loaded) now.position = loaded->position;
    if (loaded && *loaded == now) {
        state.position = loaded->position;
        return false;
    }
    PowerOnState(folder, state);
    return true;
}

// Compares with what was loaded, so a command that moved nothing writes nothing. With no record
// loaded it writes one in any case.
void KeepPosition(std::string const& folder, DriveState const& state, std::optional<PositionRecord> const& loaded) {
    PositionRecord const now = CurrentRecord(folder, state);
    if (!loaded || now != *loaded) WritePosition(folder, now);
}

namespace {

// The dash keeps an empty field visible, as ReadCommands expects exactly five words on a line.
std::string HexOrDash(std::vector<unsigned char> const& bytes) {
    return bytes.empty() ? "-" : Hex(bytes.data(), bytes.size());
}

// Reads what HexOrDash writes. An odd number of digits or a character outside 0-9 and A-F gives
// false with an empty output.
bool Unhex(std::string const& text, std::vector<unsigned char>& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
}

// Number of commands the record keeps. AppendCommand drops the oldest: with 64 kept, the next one
// makes 65 and the first goes.
constexpr size_t kKeptCommands = 64;

}  // namespace

std::vector<ZqScsiCommandRecord> ReadCommands(std::string const& folder) {
    bool exists = false;
    std::istringstream in(ReadText(folder + "/" + kCommandsName, exists));
    std::string const drive = folder.substr(folder.find_last_of('/') + 1);
    std::vector<ZqScsiCommandRecord> out;
    std::string line;
    while (std::getline(in, line)) {
        auto const w = Words(line);
        ZqScsiCommandRecord r{drive, w.empty() ? "" : w[0], {}, {}, {}, {}};
        std::vector<unsigned char> sense;
        // A line that cannot be read is left out: the record only informs.
        if (w.size() != 5 || !Unhex(w[1], r.cdb) || !Unhex(w[2], r.dataOut) || !Unhex(w[4], sense)) continue;
        r.keyDigest = w[3] == "-" ? "" : w[3];
        if (!sense.empty()) r.sense = UXScsiSense(sense.data(), static_cast<int32_t>(sense.size()));
        out.push_back(std::move(r));
    }
    return out;
}

// Reads the whole record, adds one entry and writes the file anew. The caller must hold the
// drive's lock, or an entry added between the reading and the writing would be lost.
void AppendCommand(std::string const& folder, ZqScsiCommandRecord const& record) {
    auto kept = ReadCommands(folder);
    kept.push_back(record);
    if (kept.size() > kKeptCommands) kept.erase(kept.begin(), kept.end() - kKeptCommands);
    std::string text;
    for (auto const& c : kept) {
        std::vector<unsigned char> const sense(c.sense.data(), c.sense.data() + c.sense.length());
        text += StateName(c.initiator) + " " + HexOrDash(c.cdb) + " " + HexOrDash(c.dataOut) + " " +
                (c.keyDigest.empty() ? "-" : c.keyDigest) + " " + HexOrDash(sense) + "\n";
    }
    WriteAtomically(folder + "/" + kCommandsName, text);
}

// Both paths must lie on one file system, as rename does not cross over. The target folder is
// flushed first, so the new name is on disk before the removal of the old one is forced there.
void MoveFile(std::string const& from, std::string const& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int const err = errno;
        RaiseHardware("ZqTape", "cannot move " + from + " to " + to + ": " + std::strerror(err));
    }
    SyncFolder(Parent(to));
    if (Parent(to) != Parent(from)) SyncFolder(Parent(from));
}

std::string CurrentInitiator() {
    {
        // The inner block releases the mutex before the host name is looked up, which may take a
        // while.
        std::lock_guard<std::mutex> g(g_initiatorMutex);
        if (!g_initiatorOverride.empty()) return g_initiatorOverride;
    }
    char host[256] = {};
    ZQPlatformInfo info;
    // This call reports failure with 0. A failed or empty answer falls back to a fixed name, so an
    // initiator always has one.
    if (info.getClientHostName(nullptr, host, sizeof host) == 0 || host[0] == '\0') return "localhost";
    return host;
}

// Applies to drives built afterwards, since a Drive keeps the initiator it was given. An empty
// string goes back to the host name.
void SetInitiatorOverride(std::string const& initiator) {
    std::lock_guard<std::mutex> g(g_initiatorMutex);
    g_initiatorOverride = initiator;
}

// Locks a file of its own, not the state file: WriteAtomically replaces the state by a rename, and
// a lock on it would stay with the replaced file. A lock file that cannot be opened means no
// device; a failed wait for the lock means busy.
DriveLock::DriveLock(std::string const& folder) {
    std::string const path = folder + "/" + kLockName;
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        int const err = errno;
        RaiseLogged(ZqScsiNoDevice("cannot open " + path + ": " + std::strerror(err), err));
    }
    // The descriptor is closed by hand on failure, because the destructor does not run for an
    // object whose constructor throws.
    if (int const err = WaitForWholeFileLock(m_fd); err != 0) {
        ::close(m_fd);
        RaiseLogged(ZqScsiBusy("cannot lock " + path + ": " + std::strerror(err), err));
    }
}

DriveLock::~DriveLock() {
    if (m_fd >= 0) ::close(m_fd);
}

// ---------------------------------------------------------------------------------------
// Session

Session::Session(Drive& d, char const* operation)
    : drive(d), op(operation), me(StateName(d.Initiator())), m_lock(d.Folder()) {
    // The lock was taken in the initializer list, so the files below are read under it. A planned
    // failure throws here, before the drive's files are looked at; a planned short count is kept
    // for Read and Write. When the constructor throws, the destructor does not run and nothing is
    // written back.
    shortCount = Drive::Planned(op);
    bool exists = false;
    std::string const confPath = d.Folder() + "/" + kConfName;
    std::string const confText = ReadText(confPath, exists);
    if (!exists) {
        UXScsi::log(1, "no drive at " + d.Folder());
        throw ZqScsiNoDevice("no drive at " + d.Folder());
    }
    conf = ParseConf(confText, confPath);
    std::string const statePath = d.Folder() + "/" + kStateName;
    std::string const stateText = ReadText(statePath, exists);
    // A drive without a state file starts with the defaults of DriveState.
    if (exists) state = ParseState(stateText, statePath);
    // Comes before the changes below, so a switched-off drive neither learns the initiator nor
    // loses its position.
    if (state.powerOff) {
        UXScsi::log(1, "drive " + d.Name() + " is switched off");
        throw ZqScsiNoDevice("drive " + d.Name() + " is switched off");
    }
    // Must come before the position is loaded: a power-on leaves an attention for the known
    // initiators, and this one has to be among them. The first command on a drive without a
    // position record therefore meets "power on or reset" even from a new initiator.
    if (state.initiators.insert(me).second) Dirty();
    if (LoadPosition(d.Folder(), state, m_loadedPosition)) {
        UXScsi::log(1, "drive " + d.Name() + " lost its position: power on");
        Dirty();
    }
    // Last, because the end of a cleaning cycle moves the cartridge and sets the position, which
    // loading the position would otherwise overwrite.
    AdvanceCleaning();
}

// Also runs while an exception unwinds, which is how the last sense and the head position of a
// failed command are kept. The position is saved without regard to the dirty flag, so moving the
// head needs no call of Dirty(). A failure to save is logged, since a destructor must not throw.
Session::~Session() {
    KeepPosition(drive.Folder(), state, m_loadedPosition);
    if (!m_bDirty) return;
    try {
        Save();
    } catch (ZqException const& e) {
        UXScsi::log(1, std::string("state of drive not saved: ") + e.getMessage());
    }
}

void Session::Save() {
    WriteAtomically(drive.Folder() + "/" + kStateName, FormatState(state));
    m_bDirty = false;
}

// Names a real file just while a cartridge is in the drive; callers check that first.
std::string Session::TapePath() const { return drive.Folder() + "/" + state.cartridge + kTapeSuffix; }

// Notes the sense in the state, logs the text and throws E, so it never returns. The alerts are
// copied into the exception here, so SetAlert must be called before it to be seen by the catcher.
// The bits are flags beside the sense key in byte 2, and key() masks them off again.
template <class E>
void Session::Raise(int key, int asc, int ascq, std::string const& message, unsigned char bits) {
    state.lastSense = SenseText(key, asc, ascq);
    Dirty();
    std::string const text = std::string(op) + ": " + message + " (sense " + state.lastSense + ")";
    UXScsi::log(1, "drive " + drive.Name() + ": " + text);
    std::vector<bool> flags(ZqTapeAlert::kFlagCount, false);
    for (int a : state.alerts) flags[a - 1] = true;
    UXScsiSense sense = UXScsiSense::Fixed(key, asc, ascq);
    if (bits) {
        std::vector<unsigned char> raw(sense.data(), sense.data() + sense.length());
        raw[2] |= bits;
        sense = UXScsiSense(raw.data(), static_cast<int32_t>(raw.size()));
    }
    throw E(op, text, std::move(sense), ZqTapeAlert(std::move(flags), ""));
}

// A reservation conflict is a SCSI status of its own and has no sense data, so the exception
// carries empty sense and last_sense keeps its value.
void Session::Conflict(std::string const& message) {
    std::string const text = std::string(op) + ": " + message;
    UXScsi::log(1, "drive " + drive.Name() + ": " + text);
    throw ZqTapeReservationConflict(op, text, UXScsiSense(), ZqTapeAlert());
}

// An attention is delivered once: it is removed here, and the state is marked for saving so that
// the next session does not find it again.
std::optional<int> Session::PopAttentionAsc() {
    auto ua = state.unitAttention.find(me);
    if (ua == state.unitAttention.end()) return std::nullopt;
    int const asc = ua->second;
    state.unitAttention.erase(ua);
    Dirty();
    return asc;
}

// For TestUnitReady and SendScsi, which hand the attention back as sense data instead of throwing
// it.
std::optional<UXScsiSense> Session::PopAttention() {
    std::optional<int> const asc = PopAttentionAsc();
    if (!asc) return std::nullopt;
    return UXScsiSense::Fixed(kKeyUnitAttention, *asc, kAscqNone);
}

// Throws when an attention waits, and the command that met it is not carried out. Sent again, the
// command goes on, as the attention has been used up.
void Session::TakeAttention() {
    std::optional<int> const pending = PopAttentionAsc();
    if (!pending) return;
    int const asc = *pending;
    if (asc == kAscMediumMayHaveChanged)
        Raise<ZqTapeMediaChanged>(kKeyUnitAttention, kAscMediumMayHaveChanged, kAscqNone,
                                  "the medium may have changed");
    Raise<ZqTapeException>(kKeyUnitAttention, asc, kAscqNone,
                           asc == kAscPowerOnOrReset ? "power on or reset occurred" : "unit attention");
}

// Looks for a hold taken elsewhere, then for a SCSI-2 reservation, then for a persistent one. The
// type of a persistent reservation is not consulted: an initiator that is registered but not the
// holder is refused like a stranger.
void Session::NeedAccess() {
    if (auto holder = ZqTapeDriveHold::HeldElsewhere(drive.Folder())) Conflict(holder->Line());
    if (!state.reservedBy.empty() && state.reservedBy != me) Conflict("reserved by " + state.reservedBy);
    if (!state.prHolder.empty() && state.prHolder != me) Conflict("persistently reserved by " + state.prHolder);
}

// The order decides the answer: an empty drive first, then a cleaning cartridge, then an unloaded
// one. The data flag is set by reads, writes and file marks, so a drive that needs cleaning can
// still rewind, space and unload.
void Session::NeedMedium(bool data) {
    if (state.cartridge.empty())
        Raise<ZqTapeNoMedia>(kKeyNotReady, kAscNoMedium, state.emptyAscq, "no cartridge in the drive");
    if (state.cleaningSince >= 0) {
        SetAlert(ZqTapeAlert::kCleaningMedia);
        Raise<ZqTapeCleaningMediaDetected>(kKeyNotReady, kAscIncompatibleMedium, kAscqCleaningCartridge,
                                           "a cleaning cartridge is in the drive");
    }
    if (!state.loaded) Raise<ZqTapeNoMedia>(kKeyNotReady, kAscNoMedium, kAscqNone, "the cartridge is unloaded");
    if (data && state.needsCleaning) {
        SetAlert(ZqTapeAlert::kCleanNow);
        Raise<ZqTapeNeedCleaning>(kKeyNoSense, kAscNone, kAscqCleaningRequested, "the drive needs cleaning");
    }
}

// There is no timer: the cycle is ended by the first session that opens after its time. With a
// start at 1000 and a cycle of 60 seconds, a command at 1059 still finds the cartridge, and one at
// 1060 finds the drive empty.
void Session::AdvanceCleaning() {
    if (state.cleaningSince < 0 || state.cartridge.empty()) return;
    if (ZqTime::WallSeconds() < state.cleaningSince + static_cast<int64_t>(conf.cleaningCycle)) return;
    // The cycle is over: the drive gives the cartridge up.
    std::string const barcode = state.cartridge;
    {
        // The block closes the cartridge file before it is moved to the shelf.
        TapeFile tape(TapePath(), true);
        TapeHeader h = tape.Header();
        // A used-up cleaning cartridge cleans nothing: the drive still needs cleaning and raises
        // the expired alert. Otherwise one use is taken off and the clean-now alert goes.
        if (h.cleaningUses == 0) {
            state.alerts.insert(ZqTapeAlert::kExpiredCleaningMedia);
        } else {
            --h.cleaningUses;
            tape.WriteHeader(h);
            state.needsCleaning = false;
            state.alerts.erase(ZqTapeAlert::kCleanNow);
        }
    }
    // The move comes before the state is cleared, because TapePath builds the name from the
    // cartridge in the state.
    TapeFile::Move(TapePath(), ZqTapeLab::ShelfPath(barcode));
    Demounted(drive.Folder(), state);
    state.cartridge.clear();
    state.loaded = false;
    state.position = 0;
    state.cleaningSince = -1;
    // From now on the empty drive answers with this configured qualifier.
    state.emptyAscq = conf.cleaningEndAscq;
    Dirty();
}

// The body of Raise stands in this source file, so another source file that raises ZqTapeException
// links against this instance.
template void Session::Raise<ZqTapeException>(int, int, int, std::string const&, unsigned char);

// ---------------------------------------------------------------------------------------
// Drive

Drive::Drive(std::string folder, std::string initiator)
    : m_folder(std::move(folder)), m_initiator(std::move(initiator)) {}

Drive::~Drive() = default;

std::string Drive::Name() const { return m_folder.substr(m_folder.find_last_of('/') + 1); }

// No fault gives no limit, a short-count fault gives its byte limit, and a failing fault throws.
// Read and Write are the operations that apply the limit.
std::optional<uint64_t> Drive::Planned(char const* op) {
    auto fault = zqcontrol::Faults::Check(op);
    if (!fault) return std::nullopt;
    if (!fault->Fails()) return fault->maxBytes;
    RaisePlanned(op, *fault);
}

// The session itself is the test: it throws when the drive is missing or switched off. No
// attention is taken here, so one that waits is met by the next command.
int Drive::Open() {
    Session s(*this, zqcontrol::scsi::kOpOpen);
    return s.conf.lun;
}

void Drive::Rewind() {
    Session s(*this, zqcontrol::scsi::kOpRewind);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    s.state.position = 0;
}

void Drive::Load() {
    Session s(*this, zqcontrol::scsi::kOpLoad);
    s.TakeAttention();
    s.NeedAccess();
    // Tested here instead of through NeedMedium, which would refuse the unloaded cartridge that
    // this command is meant to load.
    if (s.state.cartridge.empty())
        s.Raise<ZqTapeNoMedia>(kKeyNotReady, kAscNoMedium, s.state.emptyAscq, "no cartridge in the drive");
    // A cleaning cartridge is not held against the list of media types the drive takes.
    if (s.state.cleaningSince < 0) {
        TapeFile tape(s.TapePath(), false);
        int const type = tape.Header().mediaType;
        auto const& types = s.conf.mediaTypes;
        if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end())
            s.Raise<ZqTapeIncompatibleMedium>(kKeyMediumError, kAscIncompatibleMedium, kAscqNone,
                                              "media type " + std::to_string(type) + " not taken");
    }
    s.state.loaded = true;
    s.state.position = 0;
    s.Dirty();
}

// A second unload fails with "the cartridge is unloaded", since NeedMedium asks for a loaded one.
// The file stays in the drive's folder.
void Drive::Unload() {
    Session s(*this, zqcontrol::scsi::kOpUnload);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    s.state.loaded = false;
    s.state.position = 0;
    Demounted(m_folder, s.state);
    s.Dirty();
}

// Walks the record index and counts marks; data blocks are passed without being counted. On a tape
// of block, mark, block, mark, two marks forward from 0 end at 4, and one mark back from 4 ends at
// 3, before the last mark. The session's name follows the direction asked for, even when a
// negative count turns it round.
void Drive::Space(int n, bool forward) {
    Session s(*this, forward ? zqcontrol::scsi::kOpForwardFileMarks : zqcontrol::scsi::kOpBackwardFileMarks);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    // Wide enough to turn INT_MIN around.
    int64_t count = n;
    if (count < 0) {
        count = -count;
        forward = !forward;
    }
    if (count == 0) return;
    TapeFile tape(s.TapePath(), false);
    auto const& records = tape.Records();
    // The kept position may lie beyond the index, so it is cut back to the end of data.
    uint64_t pos = std::min<uint64_t>(s.state.position, records.size());
    int64_t crossed = 0;
    if (forward) {
        while (crossed < count) {
            if (pos == records.size()) {
                // Set before the exception, because the session keeps the position as it unwinds.
                // Three marks asked for where two are left put the head at end of data and report
                // two crossed.
                s.state.position = pos;
                if (tape.Damaged())
                    s.Raise<ZqTapeMediumError>(kKeyMediumError, kAscReadError, kAscqNone, "damaged record on the way");
                s.Raise<ZqTapeEOD>(kKeyBlankCheck, kAscNone, kAscqEndOfData,
                                   "end of data after " + std::to_string(crossed) + " marks", kSenseEOM);
            }
            if (records[pos++].kind == kRecordMark) ++crossed;
        }
    } else {
        while (crossed < count) {
            if (pos == 0) {
                s.state.position = 0;
                s.Raise<ZqTapeException>(kKeyNoSense, kAscNone, kAscqBeginningOfPartition,
                                         "beginning of tape after " + std::to_string(crossed) + " marks", kSenseEOM);
            }
            // The step back comes before the test, which leaves the head in front of the mark it
            // found, while the forward loop stops behind it.
            if (records[--pos].kind == kRecordMark) ++crossed;
        }
    }
    s.state.position = pos;
}

void Drive::PositionToEOD() {
    Session s(*this, zqcontrol::scsi::kOpPositionToEOD);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    TapeFile tape(s.TapePath(), false);
    // Positions count records from 0, so the number of records is the place just behind the last
    // one.
    s.state.position = tape.Records().size();
}

// Callers pass a position already cut back to the end of data. Write protection is answered before
// the WORM rule, and the planned medium error comes last.
void Drive::CheckWritable(Session& s, TapeFile& tape, size_t pos) {
    TapeHeader const& h = tape.Header();
    if (h.flags & kTapeWriteProtected) {
        s.SetAlert(ZqTapeAlert::kWriteProtect);
        s.Raise<ZqTapeWriteProtect>(kKeyDataProtect, kAscWriteProtected, kAscqNone, "the cartridge is write-protected");
    }
    // A WORM cartridge takes new records just at its end. With a damaged record the true end is
    // unknown, so even an append is refused.
    if ((h.flags & kTapeWorm) && (pos < tape.Records().size() || tape.Damaged()))
        s.Raise<ZqTapeWriteProtect>(kKeyDataProtect, kAscIncompatibleMedium, kAscqWormOverwrite,
                                    "WORM cartridge: overwrite before end of data");
    if (s.state.mediaErrorAt >= 0 && pos == static_cast<uint64_t>(s.state.mediaErrorAt)) {
        s.SetAlert(ZqTapeAlert::kHardError);
        s.Raise<ZqTapeMediumError>(kKeyMediumError, kAscWriteError, kAscqNone,
                                   "write error at record " + std::to_string(pos));
    }
}

Transfer Drive::WriteMark(bool sync) {
    Session s(*this, zqcontrol::scsi::kOpWriteFileMark);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(true);
    TapeFile tape(s.TapePath(), true);
    size_t const pos = std::min<uint64_t>(s.state.position, tape.Records().size());
    CheckWritable(s, tape, pos);
    // The offset at which the mark is written: that of the record standing there, or the end of
    // the data when appending.
    uint64_t const start = pos < tape.Records().size() ? tape.Records()[pos].offset : tape.DataEnd();
    // A mark takes a record header and no data. The tape's own header is taken off, so it does not
    // count against the capacity.
    uint64_t const used = start + sizeof(RecordHeader) - sizeof(TapeHeader);
    TapeHeader const& h = tape.Header();
    // Tested before anything is written, so a mark that does not fit leaves the tape as it was.
    if (used > h.capacity)
        s.Raise<ZqTapeEOT>(kKeyVolumeOverflow, kAscNone, kAscqEndOfPartition, "no room for a mark", kSenseEOM);
    tape.WriteRecord(pos, kRecordMark, 0, 0, nullptr, 0);
    if (sync) tape.Flush();
    // Moved before the early-warning exception below, so the head stands behind the mark in that
    // case too.
    s.state.position = pos + 1;
    Transfer t;
    // With a capacity of 1000 and an early warning of 100, a tape filled to 900 is still outside
    // the zone, and one filled to 901 is inside.
    t.leot = used + h.earlyWarning > h.capacity;
    if (t.leot)
        s.Raise<ZqTapeException>(kKeyNoSense, kAscNone, kAscqEndOfPartition, "mark written in the early-warning zone",
                                 kSenseEOM);
    return t;
}

void Drive::SetBlockSize(int size) {
    Session s(*this, zqcontrol::scsi::kOpSetBlockSize);
    s.TakeAttention();
    s.NeedAccess();
    // The sign is tested before the casts, as a negative size would turn into a large unsigned
    // one. Size 0 skips the limits and means variable blocks.
    if (size != 0 && (size < 0 || static_cast<uint32_t>(size) < s.conf.minBlock ||
                      static_cast<uint32_t>(size) > s.conf.maxBlock))
        s.Raise<ZqTapeUnSupportedBlockSize>(kKeyIllegalRequest, kAscInvalidFieldInParameters, kAscqNone,
                                            "block size " + std::to_string(size) + " outside " +
                                                std::to_string(s.conf.minBlock) + ".." +
                                                std::to_string(s.conf.maxBlock));
    s.state.blockSize = static_cast<uint32_t>(size);
    s.Dirty();
}

void Drive::SetCompression(bool on) {
    Session s(*this, zqcontrol::scsi::kOpSetCompression);
    s.TakeAttention();
    s.NeedAccess();
    // Kept in the state as a setting; Read and Write do not look at it.
    s.state.compression = on;
    s.Dirty();
}

namespace {

// What a READ and a WRITE check first; the fixed block size, 0 in variable mode.
uint32_t StartTransfer(Session& s, unsigned char const* buffer, int length) {
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(true);
    // A null buffer is accepted with a length of 0. The negative length is refused here, before
    // the unsigned arithmetic below and in the callers.
    if (length < 0 || (length > 0 && !buffer))
        s.Raise<ZqTapeInvalidBufferLength>(kKeyIllegalRequest, kAscInvalidFieldInCdb, kAscqNone,
                                           "bad buffer of " + std::to_string(length) + " bytes");
    uint32_t const fixed = s.state.blockSize;
    // With blocks of 512 bytes, a length of 1000 leaves 488 over and is refused, while 1024 passes
    // as two blocks.
    if (fixed && length % fixed)
        s.Raise<ZqTapeInvalidBufferLength>(
            kKeyIllegalRequest, kAscInvalidFieldInCdb, kAscqNone,
            "length " + std::to_string(length) + " is not a multiple of the block size " + std::to_string(fixed));
    return fixed;
}

}  // namespace

Transfer Drive::Read(unsigned char* buffer, int length) {
    Session s(*this, zqcontrol::scsi::kOpRead);
    uint32_t const fixed = StartTransfer(s, buffer, length);
    // A planned short count lowers the bytes to deliver without changing the length that the
    // caller is held to.
    uint64_t const cap = s.shortCount ? std::min<uint64_t>(*s.shortCount, static_cast<uint64_t>(length))
                                      : static_cast<uint64_t>(length);
    TapeFile tape(s.TapePath(), false);
    auto const& records = tape.Records();
    uint64_t pos = std::min<uint64_t>(s.state.position, records.size());
    Transfer t;
    // Variable mode reads one block per call. In fixed mode 2048 bytes are four blocks of 512, and
    // a short count of 1000 lowers that to one whole block.
    uint64_t const blocks = fixed ? cap / fixed : 1;
    bool moved = false;
    std::vector<unsigned char> stored;
    std::vector<unsigned char> plain;
    for (uint64_t b = 0; b < blocks;) {
        s.state.position = pos;
        if (pos == records.size()) {
            if (tape.Damaged())
                s.Raise<ZqTapeMediumError>(kKeyMediumError, kAscReadError, kAscqNone, "damaged record header");
            t.eod = true;
            break;
        }
        // Copied, not referenced, because ReadRecord may build the index again.
        Record const r = records[pos];
        if (r.kind == kRecordMark) {
            t.eof = true;
            // A mark is passed just when no data came before it. On a tape of one block and a
            // mark, a read of two blocks returns the block and stops before the mark; the next
            // read returns 0 and passes the mark.
            if (t.count == 0) s.state.position = pos + 1;
            break;
        }
        // The head moves past the block before its contents are checked, so after a bad block the
        // next read starts with the one behind it. From here on pos - 1 is the record being read.
        s.state.position = ++pos;
        if (s.state.mediaErrorAt >= 0 && pos - 1 == static_cast<uint64_t>(s.state.mediaErrorAt)) {
            s.SetAlert(ZqTapeAlert::kHardError);
            s.Raise<ZqTapeMediumError>(kKeyMediumError, kAscReadError, kAscqNone,
                                       "read error at record " + std::to_string(pos - 1));
        }
        TapeFile::Stored const got = tape.ReadRecord(r, stored);
        // The file changed behind the index, which is built again: the first block of the
        // command is looked up anew; a block after it would stand beside blocks found
        // through the old index.
        if (got == TapeFile::Stored::kMoved && b == 0 && !moved) {
            moved = true;
            // Goes back to the same record number in the new index, or to its end if the tape is
            // now shorter. The moved flag allows this once, so a file that keeps changing cannot
            // hold the loop.
            pos = std::min<uint64_t>(pos - 1, records.size());
            continue;
        }
        if (got != TapeFile::Stored::kGood) {
            s.SetAlert(ZqTapeAlert::kHardError);
            s.Raise<ZqTapeMediumError>(kKeyMediumError, kAscReadError, kAscqNone,
                                       (got == TapeFile::Stored::kMoved ? "changed record at " : "CRC mismatch at record ") +
                                           std::to_string(pos - 1));
        }
        unsigned char const* data = stored.data();
        // The flag belongs to the block, not to the drive, so a plain block is still readable
        // while a key is set. A drive without a key and a drive with the wrong key answer with
        // different qualifiers.
        if (r.flags & kRecordEncrypted) {
            ZqcBucket const* key = Key(s);
            if (!key)
                s.Raise<ZqTapeException>(kKeyDataProtect, kAscSecurityError, kAscqUnableToDecrypt,
                                         "encrypted block read without decryption");
            if (!Open(*key, stored, r.dataLength, plain))
                s.Raise<ZqTapeException>(kKeyDataProtect, kAscSecurityError, kAscqIncorrectKey,
                                         "encrypted block does not open with this key");
            data = plain.data();
        }
        // Blocks copied earlier in this call are in the buffer, but the exception carries no count
        // for them.
        if (fixed && r.dataLength != fixed)
            s.Raise<ZqTapeInvalidBlockSize>(
                kKeyNoSense, kAscNone, kAscqNone,
                "recorded block of " + std::to_string(r.dataLength) + " bytes, fixed size " + std::to_string(fixed),
                kSenseILI);
        // A block longer than the buffer delivers its front and passes, as a variable-mode
        // READ with SILI off does; a short count delivers only the front too.
        t.ili = !fixed && r.dataLength > static_cast<uint32_t>(length);
        // Incorrect length is judged by the caller's buffer and the copying by the limit. A block
        // of 1000 bytes into 600 delivers 600 with the flag set; into 1000 with a short count of
        // 300 it delivers 300 without it.
        uint32_t const n = fixed ? r.dataLength : static_cast<uint32_t>(std::min<uint64_t>(r.dataLength, cap));
        std::memcpy(buffer + t.count, data, n);
        t.count += static_cast<int>(n);
        // The decrypted copy is overwritten once the caller has its bytes, so the plain text does
        // not linger in this vector.
        if (!plain.empty()) ZqWipe(plain.data(), plain.size());
        ++b;
    }
    return t;
}

Transfer Drive::Write(unsigned char const* buffer, int length) {
    Session s(*this, zqcontrol::scsi::kOpWrite);
    uint32_t const fixed = StartTransfer(s, buffer, length);
    // Fixed mode needs no such test, as SetBlockSize has already held the block size to the
    // limits.
    if (!fixed && static_cast<uint32_t>(length) > s.conf.maxBlock)
        s.Raise<ZqTapeUnSupportedBlockSize>(
            kKeyIllegalRequest, kAscInvalidFieldInCdb, kAscqNone,
            "block of " + std::to_string(length) + " bytes above the limit " + std::to_string(s.conf.maxBlock));
    Transfer t;
    if (length == 0) return t;
    uint64_t total = static_cast<uint64_t>(length);
    // Fixed mode writes whole blocks: a short count of 1300 with blocks of 512 becomes 1024, which
    // is two blocks.
    if (s.shortCount) total = std::min<uint64_t>(total, fixed ? *s.shortCount / fixed * fixed : *s.shortCount);
    TapeFile tape(s.TapePath(), true);
    size_t pos = std::min<uint64_t>(s.state.position, tape.Records().size());
    CheckWritable(s, tape, pos);
    uint32_t const block = fixed ? fixed : static_cast<uint32_t>(total);
    // A short count of 0 in variable mode makes the block size 0. The test avoids dividing by it,
    // and the loop then writes nothing.
    uint64_t const blocks = block ? total / block : 0;
    // Fetched before the first record is written, so a key that this process does not hold stops
    // the command with the tape unchanged.
    ZqcBucket const* key = Key(s);
    uint32_t const overhead = key ? kGcmIvSize + kGcmTagSize : 0;
    // The room is worked out for the whole request at once, with a record header and the
    // encryption overhead for each block. A request that does not fit is refused before its first
    // block, so this check leaves no partial write.
    uint64_t const start = pos < tape.Records().size() ? tape.Records()[pos].offset : tape.DataEnd();
    uint64_t const used =
        start - sizeof(TapeHeader) + blocks * (sizeof(RecordHeader) + uint64_t{block} + overhead);
    TapeHeader const h = tape.Header();
    if (used > h.capacity)
        s.Raise<ZqTapeEOT>(kKeyVolumeOverflow, kAscNone, kAscqEndOfPartition,
                           "no room for " + std::to_string(total) + " bytes", kSenseEOM);
    for (uint64_t b = 0; b < blocks; ++b) {
        unsigned char const* data = buffer + b * block;
        if (key) {
            auto sealed = Seal(*key, data, block);
            tape.WriteRecord(pos, kRecordBlock, kRecordEncrypted, block, sealed.data(),
                             static_cast<uint32_t>(sealed.size()));
        } else {
            tape.WriteRecord(pos, kRecordBlock, 0, block, data, block);
        }
        // Advanced block by block, so if a later record fails, the head stands behind the last one
        // written.
        s.state.position = ++pos;
        t.count += static_cast<int>(block);
    }
    // The same early-warning test as for a mark, but reported as a flag with the count instead of
    // an exception.
    t.leot = used + h.earlyWarning > h.capacity;
    return t;
}

// Identity questions take no attention and ignore reservations, so any initiator can ask them, and
// an attention that waits stays for the next command.
std::string Drive::Serial() {
    Session s(*this, zqcontrol::scsi::kOpGetSerialNumber);
    return s.conf.serial;
}

std::string Drive::Vendor() {
    Session s(*this, zqcontrol::scsi::kOpGetVendor);
    return s.conf.vendor;
}

std::string Drive::Model() {
    Session s(*this, zqcontrol::scsi::kOpGetModel);
    return s.conf.model;
}

int Drive::Position() {
    Session s(*this, zqcontrol::scsi::kOpReadPosition);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    TapeFile tape(s.TapePath(), false);
    // Cut back to the end of data, as the kept position may lie beyond the records found.
    return static_cast<int>(std::min<uint64_t>(s.state.position, tape.Records().size()));
}

// Does not ask for access, so the type can be read while another initiator holds the drive. It
// also answers for a loaded cleaning cartridge, which NeedMedium would refuse.
int Drive::MediaType() {
    Session s(*this, zqcontrol::scsi::kOpGetMediaType);
    s.TakeAttention();
    if (s.state.cartridge.empty())
        s.Raise<ZqTapeNoMedia>(kKeyNotReady, kAscNoMedium, s.state.emptyAscq, "no cartridge in the drive");
    if (!s.state.loaded) s.Raise<ZqTapeNoMedia>(kKeyNotReady, kAscNoMedium, kAscqNone, "the cartridge is unloaded");
    TapeFile tape(s.TapePath(), false);
    return tape.Header().mediaType;
}

int Drive::Answer(Session& s, UXScsiSense const& sense, unsigned char* out, int size) {
    if (out && size > 0) sense.copyTo(out, size);
    if (sense.key() == kKeyNoSense && sense.asc() == kAscNone && sense.ascq() == kAscqNone) return 0;
    // A condition that is answered instead of thrown is noted in the state in the same form that
    // Raise uses.
    s.state.lastSense = SenseText(sense.key(), sense.asc(), sense.ascq());
    s.Dirty();
    return 1;
}

int Drive::TestUnitReady(unsigned char* sense, int length) {
    Session s(*this, zqcontrol::scsi::kOpTestUnitReady);
    // A waiting attention goes before everything else, then a scripted sense, then the real state
    // of the drive. Reservations are not checked, so another initiator can poll the drive.
    if (auto ua = s.PopAttention()) return Answer(s, *ua, sense, length);
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::scsi::kScriptTurSense)) {
        unsigned key = 0, asc = 0, ascq = 0;
        // Three hex numbers, as in "2/3A/4". Text of another form is reported as a hardware error,
        // so a mistake in a script shows up at once.
        if (std::sscanf(scripted->c_str(), "%x/%x/%x", &key, &asc, &ascq) != 3)
            s.Raise<ZqTapeException>(kKeyHardwareError, kAscInternalTargetFailure, kAscqNone,
                                     "scripted sense '" + *scripted + "' is not key/asc/ascq");
        if (key == 0 && asc == 0 && ascq == 0) return Answer(s, UXScsiSense(), sense, length);
        return Answer(s, UXScsiSense::Fixed(static_cast<int>(key), static_cast<int>(asc), static_cast<int>(ascq)),
                      sense, length);
    }
    if (s.state.cartridge.empty())
        return Answer(s, UXScsiSense::Fixed(kKeyNotReady, kAscNoMedium, s.state.emptyAscq), sense, length);
    if (s.state.cleaningSince >= 0) {
        int64_t const elapsed = ZqTime::WallSeconds() - s.state.cleaningSince;
        // A cycle of 60 seconds ends its cleaning answer at 45, as 60 / 4 is 15, and reports
        // "becoming ready" from then on. The minimum of one second covers cycles below 4, where
        // the division gives 0.
        int64_t const cycle = s.conf.cleaningCycle;
        // The last quarter of the cycle the drive is about to give the cartridge up.
        bool const ending = elapsed >= cycle - std::max<int64_t>(1, cycle / 4);
        return Answer(s,
                      ending ? UXScsiSense::Fixed(kKeyNotReady, kAscNotReady, kAscqBecomingReady)
                             : UXScsiSense::Fixed(kKeyNotReady, kAscIncompatibleMedium, kAscqCleaningCartridge),
                      sense, length);
    }
    // Unloaded, the cartridge is out of the drive's reach until the next LOAD.
    if (!s.state.loaded) return Answer(s, UXScsiSense::Fixed(kKeyNotReady, kAscNoMedium, kAscqNone), sense, length);
    return Answer(s, UXScsiSense(), sense, length);
}

int Drive::Reserve() {
    Session s(*this, zqcontrol::scsi::kOpReserveDrive);
    // With this knob set the call answers 0 and makes no reservation. The session has already been
    // opened, so a missing drive still throws.
    if (zqcontrol::Knobs::Get(zqcontrol::scsi::kReserveAnswersZero).value_or(0) != 0) return 0;
    s.TakeAttention();
    s.NeedAccess();
    // Reserving again is harmless: it succeeds without another write of the state.
    if (s.state.reservedBy != s.me) {
        s.state.reservedBy = s.me;
        s.Dirty();
    }
    return 1;
}

void Drive::Release() {
    Session s(*this, zqcontrol::scsi::kOpReleaseDrive);
    s.TakeAttention();
    // A reservation of another initiator is left alone without an error, and releasing a free
    // drive does nothing.
    if (s.state.reservedBy == s.me) {
        s.state.reservedBy.clear();
        s.Dirty();
    }
}

// Neither attention nor access is checked, so a reset also gets through to a drive that another
// initiator has reserved. The initiator that sent it gets the attention too, as it is among the
// known ones.
void Drive::Reset(char const* op) {
    Session s(*this, op);
    ResetState(m_folder, s.state);
    s.Dirty();
}

void Drive::PersistIn(bool readKeys, unsigned long long& generation, std::vector<std::string>& keys,
                      std::vector<unsigned char>& types) {
    Session s(*this, zqcontrol::scsi::kOpPersistReserveIn);
    s.TakeAttention();
    keys.clear();
    types.clear();
    // Reading is allowed whoever holds the reservation; a caller uses the generation to notice
    // that registrations have changed.
    generation = s.state.prGeneration;
    if (readKeys) {
        for (auto const& [who, key] : s.state.prKeys) keys.push_back(DecodeKey(key));
    } else if (!s.state.prHolder.empty()) {
        // The holder has a registration here: ParseState refuses a state without one, and
        // PersistOut removes the holder together with its key.
        keys.push_back(DecodeKey(s.state.prKeys[s.state.prHolder]));
        types.push_back(static_cast<unsigned char>(s.state.prType));
    }
}

// Keys are compared in their padded hex form. Registering, clearing and pre-empting raise the
// generation; reserving and releasing do not.
void Drive::PersistOut(std::string const& key, std::string const& saKey, int action, int type) {
    Session s(*this, zqcontrol::scsi::kOpPersistentReserveOut);
    s.TakeAttention();
    std::string const k = EncodeKey(s, key);
    std::string const sa = EncodeKey(s, saKey);
    auto& st = s.state;
    auto own = st.prKeys.find(s.me);
    bool const registered = own != st.prKeys.end();
    // A holder that gives up its registration gives up the reservation too, which keeps the rule
    // that a holder is registered.
    auto unregister = [&] {
        st.prKeys.erase(s.me);
        if (st.prHolder == s.me) st.prHolder.clear();
    };
    auto needOwnKey = [&] {
        if (!registered || own->second != k) s.Conflict("reservation key does not match a registration");
    };
    // Marked once for the branches below; a refused action then saves the state without changing a
    // registration.
    s.Dirty();
    switch (action) {
        case ZqTapePT::PR_REGISTER:
            // A registered initiator must show its present key, and a new one must show the zero
            // key. PR_REGISTER_IGNORE enters below this test.
            if (registered ? own->second != k : k != kZeroKey) s.Conflict("reservation key does not match");
            [[fallthrough]];
        case ZqTapePT::PR_REGISTER_IGNORE:
            // The zero key as the new key means "remove my registration".
            if (sa == kZeroKey) unregister();
            else st.prKeys[s.me] = sa;
            ++st.prGeneration;
            return;
        case ZqTapePT::PR_RESERVE:
            needOwnKey();
            // Repeating a reservation one already holds is allowed and may change its type.
            if (!st.prHolder.empty() && st.prHolder != s.me) s.Conflict("reserved by " + st.prHolder);
            st.prHolder = s.me;
            st.prType = type;
            return;
        case ZqTapePT::PR_RELEASE:
            needOwnKey();
            // A registered initiator that is not the holder gets no error, and the reservation
            // stays.
            if (st.prHolder == s.me) st.prHolder.clear();
            return;
        case ZqTapePT::PR_CLEAR:
            // Any registered initiator may clear, not just the holder, and the registrations of
            // the others go as well.
            needOwnKey();
            st.prKeys.clear();
            st.prHolder.clear();
            ++st.prGeneration;
            return;
        case ZqTapePT::PR_PREEMPT:
        case ZqTapePT::PR_PREEMPT_ABORT: {
            needOwnKey();
            if (sa == kZeroKey)
                s.Raise<ZqTapeException>(kKeyIllegalRequest, kAscInvalidFieldInParameters, kAscqNone,
                                         "pre-empting the zero key");
            if (std::none_of(st.prKeys.begin(), st.prKeys.end(), [&](auto const& r) { return r.second == sa; }))
                s.Conflict("no registration holds the key to pre-empt");
            // Worked out before the loop, which may erase the holder's entry and with it the key
            // to compare.
            bool const holderGone = !st.prHolder.empty() && st.prKeys[st.prHolder] == sa;
            for (auto it = st.prKeys.begin(); it != st.prKeys.end();) {
                // The caller keeps its own registration even if it has the same key. If B and C
                // share key 2 and B holds the reservation, A pre-empting key 2 removes both and
                // becomes the holder with the type it gave.
                if (it->second == sa && it->first != s.me) it = st.prKeys.erase(it);
                else ++it;
            }
            if (holderGone) {
                st.prHolder = s.me;
                st.prType = type;
            }
            ++st.prGeneration;
            return;
        }
        default:
            s.Raise<ZqTapeException>(kKeyIllegalRequest, kAscInvalidFieldInCdb, kAscqNone,
                                     "service action " + std::to_string(action) + " not supported");
    }
}

// The value is written just for a WORM cartridge; otherwise the caller's variable keeps what it
// had. Reservations are not checked, as the test changes nothing on the tape.
bool Drive::Worm(char const* op, int& value) {
    Session s(*this, op);
    s.TakeAttention();
    s.NeedMedium(false);
    TapeFile tape(s.TapePath(), false);
    if (!(tape.Header().flags & kTapeWorm)) return false;
    value = tape.Header().wormValue;
    return true;
}

bool Drive::ConvertToWorm() {
    Session s(*this, zqcontrol::scsi::kOpConvertToWorm);
    s.TakeAttention();
    s.NeedAccess();
    s.NeedMedium(false);
    TapeFile tape(s.TapePath(), true);
    TapeHeader h = tape.Header();
    // Converting works once: the convertible flag is dropped as the WORM flag is set, so a second
    // call returns false.
    if (!(h.flags & kTapeConvertible) || (h.flags & kTapeWorm)) return false;
    h.flags = static_cast<uint16_t>((h.flags | kTapeWorm) & ~kTapeConvertible);
    tape.WriteHeader(h);
    return true;
}

bool Drive::AlertsSupported() {
    Session s(*this, zqcontrol::scsi::kOpTapeAlert);
    return s.conf.tapeAlert;
}

ZqTapeAlert Drive::ReadAlerts() {
    Session s(*this, zqcontrol::scsi::kOpTapeAlert);
    if (!s.conf.tapeAlert) return ZqTapeAlert();
    std::vector<bool> flags(ZqTapeAlert::kFlagCount, false);
    std::string message;
    for (int a : s.state.alerts) {
        flags[a - 1] = true;
        message += (message.empty() ? "" : "\n") + AlertText(a);
    }
    // Reading the alerts clears them, except clean-now while the drive still needs it.
    std::set<int> kept;
    if (s.state.needsCleaning && s.state.alerts.count(ZqTapeAlert::kCleanNow)) kept.insert(ZqTapeAlert::kCleanNow);
    // The state is marked for saving just when the set of alerts really changes, so polling a
    // quiet drive does not rewrite the file.
    if (kept != s.state.alerts) {
        s.state.alerts = kept;
        s.Dirty();
    }
    return ZqTapeAlert(std::move(flags), message);
}

// ---------------------------------------------------------------------------------------
// Raw commands

namespace {

constexpr unsigned char kOpErase6 = 0x19;
constexpr unsigned char kOpSecurityIn = 0xA2;
constexpr unsigned char kOpSecurityOut = 0xB5;
constexpr unsigned char kTapeDataEncryption = 0x20;
constexpr uint16_t kPageSupportedOut = 0x0001;
constexpr uint16_t kPageCapabilities = 0x0010;
// The same code as the capabilities page: the security-in command asks for capabilities with it,
// and the security-out command sets the key.
constexpr uint16_t kPageSetEncryption = 0x0010;
// The 20 bytes in front of the key plus the 32 bytes of the key itself.
constexpr int kSetEncryptionLength = 52;
constexpr int kKeyOffset = 20;
constexpr int kKeyLength = 32;
// CKOD of byte 5 of the Set Data Encryption page.
constexpr unsigned char kClearKeyOnDemount = 0x04;

std::vector<unsigned char> SupportedPages(bool encryption) {
    std::vector<unsigned char> p = {0x00, 0x01, 0x00, 0x00};
    if (encryption) p.insert(p.end(), {0x00, 0x10});
    // The length field counts what follows the first four bytes: 2 with the encryption page
    // listed, 0 without it.
    zqbe::Store<uint16_t>(p.data() + 2, static_cast<uint16_t>(p.size() - 4));
    return p;
}

// Data Encryption Capabilities with one AES-256-GCM descriptor.
std::vector<unsigned char> Capabilities() {
    // Four bytes of header and 40 bytes that it counts. The descriptor starts at 20, and its own
    // length of 20 counts from byte 24, which ends at 44 as well.
    std::vector<unsigned char> p(44, 0);
    zqbe::Store<uint16_t>(p.data(), kPageCapabilities);
    zqbe::Store<uint16_t>(p.data() + 2, 40);
    p[20] = 0x01;                                // algorithm index
    zqbe::Store<uint16_t>(p.data() + 22, 20);    // descriptor length
    p[24] = 0x0A;                                // DECRYPT_C 2, ENCRYPT_C 2: in the drive
    zqbe::Store<uint16_t>(p.data() + 26, kKeyLength);
    zqbe::Store<uint16_t>(p.data() + 30, kKeyLength);
    zqbe::Store<uint32_t>(p.data() + 40, 0x00010014);  // AES-GCM
    return p;
}

std::string Md5Hex(unsigned char const* p, size_t n) {
    ZqcMD5 md5;
    unsigned char digest[ZqcMD5::kDigestSize];
    // A failed digest gives an empty string, which the command record shows as "-".
    if (!md5.addData(p, n) || !md5.finish(digest, sizeof digest)) return "";
    return Hex(digest, sizeof digest);
}

}  // namespace

// Conditions of the drive are mostly answered as sense data with a return value of 0, because the
// command did complete. A command that is malformed returns 1, and no record of it is kept.
// Reservation conflicts and file errors still come as exceptions.
int Drive::SendScsi(unsigned char const* cdb, int cdbLength, unsigned char* buffer, int bufferLength, bool dataOut,
                    unsigned char* sense, int senseLength) {
    Session s(*this, zqcontrol::scsi::kOpSendSCSI);
    if (!cdb || cdbLength < 6 || (bufferLength > 0 && !buffer) || bufferLength < 0) {
        if (sense && senseLength > 0) std::memset(sense, 0, static_cast<size_t>(senseLength));
        return 1;
    }
    ZqScsiCommandRecord record{Name(), Initiator(), {cdb, cdb + cdbLength}, {}, {}, {}};
    if (dataOut && bufferLength > 0) record.dataOut.assign(buffer, buffer + bufferLength);
    // Key bytes never stay in the record: zeros in their place, their digest beside.
    unsigned char const opcode = cdb[0];
    // Everything from the key's offset to the end is wiped, whatever page was sent, so the copy is
    // clean even when the command is refused further down.
    if (opcode == kOpSecurityOut && record.dataOut.size() > static_cast<size_t>(kKeyOffset))
        ZqWipe(record.dataOut.data() + kKeyOffset, record.dataOut.size() - kKeyOffset);
    auto answer = [&](UXScsiSense const& sn) {
        record.sense = sn;
        // The record is written before the caller's sense buffer is filled, so a failure to write
        // it throws with that buffer untouched.
        AppendCommand(m_folder, record);
        Answer(s, sn, sense, senseLength);
        return 0;
    };
    auto illegal = [&](int asc) { return answer(UXScsiSense::Fixed(kKeyIllegalRequest, asc, kAscqNone)); };
    // The attention takes the place of the command, which is recorded but not carried out; the
    // caller has to send it again.
    if (auto ua = s.PopAttention()) return answer(*ua);
    if (opcode == kOpErase6) {
        s.NeedAccess();
        if (s.state.cartridge.empty()) return answer(UXScsiSense::Fixed(kKeyNotReady, kAscNoMedium, s.state.emptyAscq));
        if (s.state.cleaningSince >= 0)
            return answer(UXScsiSense::Fixed(kKeyNotReady, kAscNotReady, kAscqInitializingRequired));
        if (!s.state.loaded) return answer(UXScsiSense::Fixed(kKeyNotReady, kAscNoMedium, kAscqNone));
        TapeFile tape(s.TapePath(), true);
        if (tape.Header().flags & kTapeWriteProtected) {
            s.SetAlert(ZqTapeAlert::kWriteProtect);
            return answer(UXScsiSense::Fixed(kKeyDataProtect, kAscWriteProtected, kAscqNone));
        }
        // A WORM cartridge refuses to be erased wherever the head stands, even at the end of its
        // data.
        if (tape.Header().flags & kTapeWorm)
            return answer(UXScsiSense::Fixed(kKeyDataProtect, kAscIncompatibleMedium, kAscqWormOverwrite));
        // Erases from the head onwards: at position 3 of 10 records, the first three stay. At the
        // end of data nothing is removed.
        tape.Truncate(std::min<uint64_t>(s.state.position, tape.Records().size()));
        tape.Flush();
        return answer(UXScsiSense());
    }
    // The page and length fields lie beyond a six-byte command, so a shorter security command
    // falls through to the invalid-opcode answer.
    if ((opcode == kOpSecurityIn || opcode == kOpSecurityOut) && cdbLength >= 12) {
        if (cdb[1] != kTapeDataEncryption) return illegal(kAscInvalidFieldInCdb);
        uint16_t const page = zqbe::Load<uint16_t>(cdb + 2);
        uint32_t const length = zqbe::Load<uint32_t>(cdb + 6);
        if (opcode == kOpSecurityIn) {
            if (dataOut) return illegal(kAscInvalidFieldInCdb);
            std::vector<unsigned char> reply;
            if (page == kPageSupportedOut) reply = SupportedPages(s.conf.encryption);
            else if (page == kPageCapabilities && s.conf.encryption) reply = Capabilities();
            else
                return illegal(kAscInvalidFieldInCdb);
            // The reply is cut to the smallest of its own size, the length in the command and the
            // caller's buffer. A reply of 44 bytes to a command that allows 20 copies 20.
            size_t const n = std::min<size_t>({reply.size(), length, static_cast<size_t>(bufferLength)});
            if (n) std::memcpy(buffer, reply.data(), n);
            return answer(UXScsiSense());
        }
        // Both the buffer and the length in the command must cover the 52 bytes, since the fields
        // below are read at fixed offsets up to the end of the key.
        if (page != kPageSetEncryption || !s.conf.encryption || !dataOut || bufferLength < kSetEncryptionLength ||
            length < static_cast<uint32_t>(kSetEncryptionLength))
            return illegal(kAscInvalidFieldInCdb);
        unsigned char const* p = buffer;
        if (zqbe::Load<uint16_t>(p) != kPageSetEncryption) return illegal(kAscInvalidFieldInParameters);
        unsigned char const encryptMode = p[6];
        if (encryptMode == 2) {
            if (zqbe::Load<uint16_t>(p + 18) != kKeyLength) return illegal(kAscInvalidFieldInParameters);
            unsigned char idBytes[8];
            // The id is drawn before anything is changed, so a failure here leaves the former key
            // in place. It says nothing about the key, which is why it can stand in the state
            // file.
            if (RAND_bytes(idBytes, sizeof idBytes) != 1) RaiseHardware("ZqTape::sendSCSI", "no random key id");
            std::string const id = Hex(idBytes, sizeof idBytes);
            {
                // The key goes to this process's memory and its id to the shared state. Another
                // process sees that a key is set but cannot use it, and Key reports that.
                std::lock_guard<std::mutex> g(g_keysMutex);
                HeldKey& held = HeldKeys()[m_folder];
                held.id = id;
                held.key.setData(p + kKeyOffset, kKeyLength);
            }
            s.state.keyId = id;
            s.state.keyClearOnDemount = (p[5] & kClearKeyOnDemount) != 0;
            s.Dirty();
            // The digest lets a reader of the record tell which key was sent without finding the
            // key there.
            record.keyDigest = Md5Hex(p + kKeyOffset, kKeyLength);
        } else if (encryptMode == 0) {
            ClearKey(m_folder, s.state);
            s.Dirty();
        } else {
            return illegal(kAscInvalidFieldInParameters);
        }
        return answer(UXScsiSense());
    }
    return illegal(kAscInvalidOpcode);
}

// Takes the lock but opens no Session, so asking leaves no trace on the drive: no initiator is
// added, no attention is used up and no cleaning cycle is ended. Without a state file the answer
// is false.
bool Drive::Encrypting() const {
    DriveLock lock(m_folder);
    bool exists = false;
    std::string const path = m_folder + "/" + kStateName;
    std::string const text = ReadText(path, exists);
    return exists && !ParseState(text, path).keyId.empty();
}

// Null means that no key is set and blocks are written plain. A key named by the state but not
// held here is an error, so Write cannot fall back to plain blocks on a drive that is meant to
// encrypt.
ZqcBucket const* Drive::Key(Session& s) {
    if (s.state.keyId.empty()) return nullptr;
    std::lock_guard<std::mutex> g(g_keysMutex);
    auto it = HeldKeys().find(m_folder);
    if (it == HeldKeys().end() || it->second.id != s.state.keyId)
        s.Raise<ZqTapeHardwareError>(kKeyHardwareError, kAscInternalTargetFailure, kAscqNone,
                                     "the drive's key was set by another process: the lab keeps keys "
                                     "only in the memory of the process that set them");
    return &it->second.key;
}

// Lays the block out as IV, ciphertext and tag, so the result is longer than the data by the
// overhead that Write counts. Each block gets a fresh random IV, because GCM loses its protection
// when an IV is used twice with one key.
std::vector<unsigned char> Drive::Seal(ZqcBucket const& key, unsigned char const* data, uint32_t length) {
    std::vector<unsigned char> out(kGcmIvSize + length + kGcmTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The chain stops at the first step that fails. The IV is drawn into the front of the output
    // first, as the key setup reads it from there.
    bool ok = ctx && RAND_bytes(out.data(), kGcmIvSize) == 1 &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.getData(), out.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + kGcmIvSize, &n, data, static_cast<int>(length)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + kGcmIvSize + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + kGcmIvSize + length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) RaiseHardware("ZqTape::write", "block encryption failed");
    return out;
}

// Takes the layout that Seal makes, so stored must hold the IV, length bytes of ciphertext and the
// tag. Returns false for a wrong key as well as for changed bytes, as the tag does not tell the
// two apart.
bool Drive::Open(ZqcBucket const& key, std::vector<unsigned char> const& stored, uint32_t length,
                 std::vector<unsigned char>& out) {
    out.assign(length, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    unsigned char tag[kGcmTagSize];
    // Copied out because the OpenSSL call that takes the tag wants a pointer to writable memory,
    // and stored is const.
    std::memcpy(tag, stored.data() + kGcmIvSize + length, kGcmTagSize);
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmIvSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.getData(), stored.data()) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, stored.data() + kGcmIvSize, static_cast<int>(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Decryption writes its output before the tag is checked in the last step, so a failed
        // check leaves unverified bytes here. They are wiped and the vector emptied so that no
        // caller can use them.
        ZqWipe(out.data(), out.size());
        out.clear();
    }
    return ok;
}

}  // namespace zqtapelab
