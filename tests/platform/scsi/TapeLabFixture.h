/*
 * Sets up a tape lab with one drive for each test and turns whatever a tape command throws into
 * plain values that a test can compare. A test usually inserts a cartridge, opens the drive
 * through OpenTape and runs commands inside Try, whose Outcome is then matched against Name of the
 * expected exception class. The fixture resets state that belongs to the whole process, such as
 * the initiator override and the log callback, so that one test does not leak into the next.
 * RecordsOnTape reads the cartridge back from its start to show what was really written.
 */
#pragma once
// A lab with one drive and a cartridge in it, and helpers to look at what a command threw.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

namespace tapetest {

inline constexpr char kDevice[] = "/dev/nst0";
inline constexpr char kDrive[] = "d0";
inline constexpr char kBarcode[] = "C00001";

// What a command ended with: "" for a normal return, else the exception's class.
struct Outcome {
    std::string what;
    // These stay at -1 when the exception carries no sense data, as with a plain ZqException or
    // bad_alloc.
    int key = -1, asc = -1, ascq = -1;
    // Filled from a ZqScsiException alone; -2 otherwise.
    int status = -2;
    std::string message;
};

// The exceptions are caught by reference, so typeid names the class that was really thrown and not
// the one in the handler. Types without a handler here pass through to the caller.
inline Outcome Try(std::function<void()> const& f) {
    Outcome o;
    auto sense = [&](UXScsiSense const& s) {
        o.key = s.key();
        o.asc = s.asc();
        o.ascq = s.ascq();
    };
    // The first handler that matches wins, so the ones that also copy sense data must stay ahead
    // of the general ZqException.
    try {
        f();
    } catch (ZqTapeException const& e) {
        o.what = typeid(e).name();
        sense(e.getSense());
        o.message = e.getMessage();
    } catch (ZqScsiException const& e) {
        o.what = typeid(e).name();
        sense(e.getSense());
        o.status = e.getScsiStatus();
        o.message = e.getMessage();
    } catch (ZqException const& e) {
        o.what = typeid(e).name();
        o.message = e.getMessage();
    } catch (std::bad_alloc const& e) {
        o.what = typeid(e).name();
    }
    return o;
}

// The text of typeid names differs between compilers, so compare Outcome::what with this and not
// with a literal.
template <class E>
std::string Name() {
    return typeid(E).name();
}

using zqtest::FileText;

inline void WriteFile(std::string const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::unique_ptr<ZqTapePT> OpenTape(std::string const& device = kDevice) {
    std::string path;
    UXScsi::convertToLegato(device, path);
    UXScsiTarget target(path, false);
    return std::make_unique<ZqTapePT>(target, 0);
}

using zqtest::InChild;

// A record with exactly these bytes would look the same as a file mark in RecordsOnTape.
inline constexpr char kMark[] = "<mark>";

// Every record from the beginning, marks as kMark. A damaged record fails the test.
inline std::vector<std::string> RecordsOnTape(ZqTapePT& tape) {
    std::vector<std::string> out;
    unsigned char sense[64];
    tape.testUnitReady(sense, sizeof sense);  // a power-on, heard
    tape.rewind();
    for (;;) {
        std::string buf(4096, '\0');
        int const n = tape.read(reinterpret_cast<unsigned char*>(buf.data()), 4096);
        // The end-of-data and file-mark states belong to the read just made, so they are checked
        // before any other command. A mark adds an entry and reading goes on; end of data adds
        // none.
        if (tape.isEOD()) return out;
        out.push_back(tape.isEOF() ? kMark : buf.substr(0, static_cast<size_t>(n)));
    }
}

class TapeLabTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
        ZqTapeLab::ClearLastCommands();
        ZqTapeLab::SetInitiatorOverride("");
        ZqTapeLab::AddDrive(DriveConfig());
    }
    // The callback is cleared because it is registered for the process, and one set by a test
    // could refer to objects that end with that test.
    void TearDown() override {
        ZqTapeLab::SetInitiatorOverride("");
        UXScsi::qSetLogCallBack(nullptr);
        ZqTestEnv::TearDown();
    }

    static ZqTapeDriveConfig DriveConfig() {
        ZqTapeDriveConfig c;
        c.name = kDrive;
        c.device = kDevice;
        c.serial = "SN0001";
        c.maxBlock = 1 << 20;
        return c;
    }

    // A cartridge in the drive.
    void Insert(ZqTapeCartridgeConfig c = {}) {
        // A config without a barcode gets the default, the same one that TapePath assumes.
        if (c.barcode.empty()) c.barcode = kBarcode;
        ZqTapeLab::AddCartridge(c);
        ZqTapeLab::Insert(kDrive, c.barcode);
    }

    std::string TapePath(std::string const& barcode = kBarcode) const {
        return ZqTapeLab::DriveFolder(kDrive) + "/" + barcode + ".zqtape";
    }

    static int Write(ZqTape& t, std::string const& s) {
        return t.write(reinterpret_cast<unsigned char const*>(s.data()), static_cast<int>(s.size()));
    }
    static std::string Read(ZqTape& t, int length = 4096) {
        std::string buf(static_cast<size_t>(length), '\0');
        int n = t.read(reinterpret_cast<unsigned char*>(buf.data()), length);
        // Cuts the buffer to the bytes delivered, so a read that delivers none gives an empty
        // string.
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    static int Position(ZqTapePT& t) {
        int p = -1;
        t.readPosition(p);
        return p;
    }
};

}  // namespace tapetest
