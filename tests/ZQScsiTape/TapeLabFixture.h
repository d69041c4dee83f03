#pragma once
// A fresh tape lab per test: one drive "d0" at /dev/nst0 and helpers to reach it through
// the device implementation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "ZQScsiTape/ZQUnixTapeImpl.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

// Distinct bytes per seed, the same in every process.
inline std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

// A forked child shares the parent's open file descriptions, and with them the parent's
// drive lock; a second process of its own would not. Drops the child's copies.
inline void CloseInheritedLocks() {
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        ssize_t const n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target).find("/locks/") != std::string::npos) ::close(fd);
    }
}

// Whether a process of this machine waits for a file lock another holds.
inline bool LockWaiterListed() {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos) return true;
    return false;
}

// Runs child() in a second process that holds none of this one's drive locks; its exit
// code (255: it did not exit).
template <class Child>
int InChild(Child&& child) {
    return zqtest::InChild([&] {
        CloseInheritedLocks();
        return child();
    });
}

class TapeLabTest : public ZqTestEnv {
protected:
    static constexpr char kDrive[] = "d0";
    static constexpr char kDevice[] = "/dev/nst0";
    static constexpr char kSerial[] = "SN-D0";

    void SetUp() override {
        ZqTestEnv::SetUp();
        m_lab = PathIn("lab");
        ::setenv("ZQ_TAPE_LAB", m_lab.c_str(), 1);
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTapeAlert::disableTapeAlert = false;
    }
    void TearDown() override {
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTapeAlert::disableTapeAlert = false;
        ZqTapeLab::SetInitiatorOverride("");
        ::unsetenv("ZQ_TAPE_LAB");
        ZqTestEnv::TearDown();
    }

    static ZqTapeDriveConfig Drive(std::string const& serial = kSerial) {
        ZqTapeDriveConfig c;
        c.name = kDrive;
        c.device = kDevice;
        c.serial = serial;
        return c;
    }
    static ZqTapeCartridgeConfig Cartridge(std::string const& barcode = "VOL001") {
        ZqTapeCartridgeConfig c;
        c.barcode = barcode;
        c.mediaType = 100;
        return c;
    }
    // The drive with the cartridge in it.
    void SetUpDrive(ZqTapeDriveConfig const& drive = Drive(), ZqTapeCartridgeConfig const& cartridge = Cartridge()) {
        ZqTapeLab::AddDrive(drive);
        ZqTapeLab::AddCartridge(cartridge);
        ZqTapeLab::Insert(drive.name, cartridge.barcode);
    }
    static std::unique_ptr<ZQUnixTapeImpl> Open(int accessType = 0, long long jobToken = 11) {
        return std::make_unique<ZQUnixTapeImpl>(kDevice, accessType, jobToken);
    }
    // An open device with the medium loaded and the unit attention of the insert taken.
    static std::unique_ptr<ZQUnixTapeImpl> Loaded() {
        auto impl = Open();
        EXPECT_TRUE(impl->IsValid());
        impl->DoCheckStatus(0);
        EXPECT_TRUE(impl->DoLoad(0));
        return impl;
    }
    // The drive opened by a second host, "otherhost"; this test's own initiator is back in
    // place when it returns.
    static std::unique_ptr<ZqTapePT> OpenAsOtherHost() {
        ZqTapeLab::SetInitiatorOverride("otherhost");
        std::string name;
        UXScsi::convertToLegato(kDevice, name);
        UXScsiTarget target(name, false);
        auto other = std::make_unique<ZqTapePT>(target, 0);
        ZqTapeLab::SetInitiatorOverride("");
        return other;
    }
    static unsigned long Error(ZQBaseTapeImpl& impl, std::string* text = nullptr) {
        std::string t;
        unsigned long const code = impl.GetLastErrorCode(t);
        if (text) *text = t;
        return code;
    }

    std::string m_lab;
    // Runs steps() in a second process as host B: a platform home of its own (and so a host
    // name and drive lock of its own) on the same lab; its exit code.
    template <class Steps>
    int InHostB(Steps&& steps) {
        std::string const home = PathIn("hostB");
        ::mkdir(home.c_str(), 0700);
        return InChild([&] {
            ::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1);
            zqcontrol::Clock::SetManual();  // a wait for the unit would not hold the test up
            ZQPlatformInfo info;
            info.setString("Cargohost", "sHostName", "hostB");
            return steps();
        });
    }
};
