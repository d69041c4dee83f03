// unitdumper: writes a drive dump of the virtual tape drive at a device path to
// dumps/<seconds>.txt in the folder the program lives in.
//   unitdumper -a DEVICE -j SECONDS
// Exit 0 when the dump was written, 2 when no drive answers at the device, 1 otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/base/ZqException.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTapeLab.h"

namespace {

constexpr char kUsage[] = "usage: unitdumper -a DEVICE -j SECONDS\n";

std::string OwnFolder() {
    char path[4096];
    ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const exe(path, static_cast<size_t>(n));
    size_t const slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device;
    std::string seconds;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const opt = argv[i];
        if (opt == "-a") device = argv[i + 1];
        else if (opt == "-j") seconds = argv[i + 1];
    }
    if (device.empty() || seconds.empty() || seconds.find_first_not_of("0123456789") != std::string::npos) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    std::string folder;
    try {
        UXScsi::convertToLegato(device, folder);
    } catch (ZqException const& e) {
        std::fprintf(stderr, "unitdumper: %s\n", e.getMessage());
        return 2;
    }
    std::string const name = folder.substr(folder.rfind('/') + 1);
    std::string const dumps = OwnFolder() + "/dumps";
    ::mkdir(dumps.c_str(), 0700);
    try {
        ZqTapeLab::Dump(name, dumps + "/" + seconds + ".txt");
    } catch (ZqException const& e) {
        std::fprintf(stderr, "unitdumper: %s\n", e.getMessage());
        return 1;
    }
    return 0;
}
