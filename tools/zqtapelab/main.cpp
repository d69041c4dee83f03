// zqtapelab: the virtual tape lab's knobs from the command line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

// Turns one command line into one or a few calls on ZqTapeLab, which does the work on drives and
// cartridges. main answers requests for help, sets up the process and passes the words to Run,
// which picks the branch by the first word. The add commands fill a config from name=value words
// before they touch the lab. Malformed input is thrown as UsageError and ends in exit 2 with the
// usage text, while a ZqException ends in exit 1 with its message alone.
constexpr char kUsage[] =
    "usage: zqtapelab COMMAND ARGUMENTS\n"
    "  list                          the drives with the cartridge each holds, and the shelf\n"
    "  add-drive NAME DEVICE [serial=S] [vendor=V] [model=M] [lun=N] [media_types=A,B]\n"
    "            [min_block=N] [max_block=N] [tape_alert=0|1] [encryption=0|1]\n"
    "            [cleaning_cycle=SECONDS] [cleaning_end_ascq=0|4]\n"
    "  add-cartridge BARCODE [media_type=N] [capacity=BYTES] [early_warning=BYTES] [worm=0|1]\n"
    "            [worm_value=N] [write_protected=0|1] [cleaning=0|1] [cleaning_uses=N]\n"
    "            [convertible=0|1]\n"
    "  insert DRIVE BARCODE          eject DRIVE\n"
    "  write-protect BARCODE on|off  alert DRIVE FLAG on|off\n"
    "  power DRIVE on|off            needs-cleaning DRIVE on|off\n"
    "  media-error DRIVE RECORD|off  state DRIVE\n"
    "  dump DRIVE FILE\n"
    "  help (or --help, -h, after any command too)\n"
    "The lab is $ZQ_TAPE_LAB (a relative one from the working folder), else tapelab in the platform home.\n";

// Kept apart from ZqException so that main can tell a mistyped command line from a request the lab
// turned down.
struct UsageError {
    std::string text;
};

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The name serves
// only the error message.
uint64_t Number(std::string const& name, std::string const& text) {
    char* end = nullptr;
    errno = 0;
    // strtoull reports overflow only through errno and leaves it alone on success, hence the reset
    // before the call. The end pointer shows trailing junk: "12k" stops at 'k' and is refused. The
    // first character is checked for '-' because strtoull would accept "-1" and wrap it to a huge
    // value.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || text[0] == '-')
        throw UsageError{"bad number for " + name + ": '" + text + "'"};
    return v;
}

// Exact lower-case words only; "1" or "On" is a usage error. The 0|1 settings go through Number
// instead.
bool OnOff(std::string const& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    throw UsageError{"expected on or off, not '" + text + "'"};
}

// name=value arguments, each applied by its setter; an unknown name is an error.
void Settings(std::vector<std::string> const& args, size_t from,
              std::map<std::string, std::function<void(std::string const&)>> const& setters) {
    for (size_t i = from; i < args.size(); ++i) {
        // Splits at the first '=', so "serial=A=B" sets serial to "A=B". A word without '=' takes
        // the same error path as an unknown name. Words apply in order, so a repeated plain
        // setting keeps its last value.
        size_t const eq = args[i].find('=');
        auto it = eq == std::string::npos ? setters.end() : setters.find(args[i].substr(0, eq));
        if (it == setters.end()) throw UsageError{"unknown setting '" + args[i] + "'"};
        it->second(args[i].substr(eq + 1));
    }
}

// The count includes the command word itself: "eject DRIVE" needs 2. args must not be empty, since
// the message reads args[0]; Run checks that first.
void Need(std::vector<std::string> const& args, size_t count) {
    if (args.size() < count) throw UsageError{"too few arguments for " + args[0]};
}

// add-drive NAME DEVICE [name=value...]
int AddDrive(std::vector<std::string> const& a) {
    Need(a, 3);
    ZqTapeDriveConfig c;
    c.name = a[1];
    c.device = a[2];
    // The setters write into c by reference and live only for this call. A bad word throws here,
    // before the lab is asked for anything.
    Settings(a, 3,
             {{"serial", [&](std::string const& v) { c.serial = v; }},
              {"vendor", [&](std::string const& v) { c.vendor = v; }},
              {"model", [&](std::string const& v) { c.model = v; }},
              {"lun", [&](std::string const& v) { c.lun = static_cast<int>(Number("lun", v)); }},
              {"media_types",
               [&](std::string const& v) {
                   std::stringstream in(v);
                   // "1,2" appends 1 and 2, and a repeated media_types adds to the list rather
                   // than replacing it. An empty value adds nothing, but an empty piece as in
                   // "1,,2" is refused by Number.
                   for (std::string t; std::getline(in, t, ',');)
                       c.mediaTypes.push_back(static_cast<int>(Number("media_types", t)));
               }},
              {"min_block", [&](std::string const& v) { c.minBlock = static_cast<uint32_t>(Number("min_block", v)); }},
              {"max_block", [&](std::string const& v) { c.maxBlock = static_cast<uint32_t>(Number("max_block", v)); }},
              {"tape_alert", [&](std::string const& v) { c.tapeAlert = Number("tape_alert", v) != 0; }},
              {"encryption", [&](std::string const& v) { c.encryption = Number("encryption", v) != 0; }},
              {"cleaning_cycle",
               [&](std::string const& v) { c.cleaningCycle = static_cast<uint32_t>(Number("cleaning_cycle", v)); }},
              {"cleaning_end_ascq", [&](std::string const& v) {
                   c.cleaningEndAscq = static_cast<int>(Number("cleaning_end_ascq", v));
               }}});
    ZqTapeLab::AddDrive(c);
    return 0;
}

// add-cartridge BARCODE [name=value...]
int AddCartridge(std::vector<std::string> const& a) {
    Need(a, 2);
    ZqTapeCartridgeConfig c;
    c.barcode = a[1];
    // Builds a setter for a 0|1 field, where a non-zero number counts as true. The returned lambda
    // outlives this call, so it copies the name pointer; out refers to the field in c, which lasts
    // until AddCartridge returns.
    auto flag = [](bool& out, char const* name) {
        return [&out, name](std::string const& v) { out = Number(name, v) != 0; };
    };
    Settings(a, 2,
             {{"media_type", [&](std::string const& v) { c.mediaType = static_cast<int>(Number("media_type", v)); }},
              {"capacity", [&](std::string const& v) { c.capacity = Number("capacity", v); }},
              {"early_warning", [&](std::string const& v) { c.earlyWarning = Number("early_warning", v); }},
              {"worm", flag(c.worm, "worm")},
              {"worm_value", [&](std::string const& v) { c.wormValue = static_cast<int>(Number("worm_value", v)); }},
              {"write_protected", flag(c.writeProtected, "write_protected")},
              {"cleaning", flag(c.cleaning, "cleaning")},
              {"cleaning_uses",
               [&](std::string const& v) { c.cleaningUses = static_cast<uint32_t>(Number("cleaning_uses", v)); }},
              {"convertible", flag(c.convertible, "convertible")}});
    ZqTapeLab::AddCartridge(c);
    return 0;
}

int Run(std::vector<std::string> const& a) {
    if (a.empty()) throw UsageError{"no command"};
    std::string const& cmd = a[0];
    if (cmd == "list") {
        // Listing makes nothing: a lab that is not there is said to be none.
        std::string const lab = ZqTapeLab::FolderName();
        // With the error_code overload, a path that can't be examined counts as no lab instead of
        // throwing.
        if (std::error_code ec; !std::filesystem::is_directory(lab, ec)) {
            std::fprintf(stderr, "zqtapelab: no tape lab %s: add-drive or add-cartridge makes it\n", lab.c_str());
            return 1;
        }
        std::printf("lab: %s\n", ZqTapeLab::Folder().c_str());
        for (auto const& d : ZqTapeLab::DriveNames()) {
            std::string const held = ZqTapeLab::CartridgeIn(d);
            std::printf("drive %s holds %s\n", d.c_str(), held.empty() ? "no cartridge" : held.c_str());
        }
        for (auto const& b : ZqTapeLab::ShelfBarcodes()) std::printf("shelf %s\n", b.c_str());
        return 0;
    }
    if (cmd == "add-drive") return AddDrive(a);
    if (cmd == "add-cartridge") return AddCartridge(a);
    if (cmd == "insert") {
        Need(a, 3);
        ZqTapeLab::Insert(a[1], a[2]);
        return 0;
    }
    if (cmd == "eject") {
        Need(a, 2);
        // An empty drive is only reported; the exit code stays 0.
        if (!ZqTapeLab::Eject(a[1])) std::printf("drive %s holds no cartridge\n", a[1].c_str());
        return 0;
    }
    if (cmd == "write-protect") {
        Need(a, 3);
        ZqTapeLab::SetWriteProtect(a[1], OnOff(a[2]));
        return 0;
    }
    if (cmd == "alert") {
        Need(a, 4);
        // Both words are parsed before the call, so a bad flag number or a bad on|off leaves the
        // alert untouched.
        ZqTapeLab::SetAlert(a[1], static_cast<int>(Number("flag", a[2])), OnOff(a[3]));
        return 0;
    }
    if (cmd == "power") {
        Need(a, 3);
        // The command says whether power is on, the lab call whether it is off, hence the
        // negation: "power D on" passes false.
        ZqTapeLab::PowerOff(a[1], !OnOff(a[2]));
        return 0;
    }
    if (cmd == "needs-cleaning") {
        Need(a, 3);
        ZqTapeLab::NeedsCleaning(a[1], OnOff(a[2]));
        return 0;
    }
    if (cmd == "media-error") {
        Need(a, 3);
        // "off" passes no record at all, which differs from record 0, a number like the others.
        ZqTapeLab::MediaErrorAt(a[1], a[2] == "off" ? std::nullopt : std::optional<uint64_t>(Number("record", a[2])));
        return 0;
    }
    if (cmd == "state") {
        Need(a, 2);
        std::fputs(ZqTapeLab::StateText(a[1]).c_str(), stdout);
        return 0;
    }
    if (cmd == "dump") {
        Need(a, 3);
        ZqTapeLab::Dump(a[1], a[2]);
        return 0;
    }
    throw UsageError{"unknown command '" + cmd + "'"};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Asked for, the usage is the answer: on standard output, and no failure.
    if ((!args.empty() && args[0] == "help") ||
        std::any_of(args.begin(), args.end(), [](std::string const& a) { return a == "--help" || a == "-h"; })) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The tool is the lab's operator: it may answer a job that waits for a cartridge.
    ZqTapeDriveHold::ActAsOperator();
    // The lab dmhost finds from this working folder.
    ZqTapeLab::NameFolderWhole();
    try {
        // Runs after both setup calls above, so they are in force for whichever command is chosen.
        return Run(args);
    } catch (UsageError const& e) {
        std::fprintf(stderr, "zqtapelab: %s\n%s", e.text.c_str(), kUsage);
        return 2;
    } catch (ZqException const& e) {
        std::fprintf(stderr, "zqtapelab: %s\n", e.getMessage());
        return 1;
    }
}
