/*
 * Lets a test replace a drive's implementation and look at or set the drive's private state. The
 * peer hands a FakeTapeImpl to the drive, which owns it from then on, and the test steers it
 * through the public fail, raise, valid and partial members. Most operations go through one helper
 * that records the call, then throws, fails or succeeds, so the recorded list shows the order in
 * which the drive asked. Outcomes stay set until the test changes them.
 */
#pragma once
// Reaching into a drive object, and an implementation that records what the drive asks
// of it and fails or throws where a test says.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQBaseTapeImpl.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"

// Every access to the drive's private members passes through here, so renaming one of them needs a
// change in this class only.
class ZQScsiTapeDrivePeer {
public:
    // The drive takes the implementation over (an earlier one is deleted).
    static void Adopt(ZQScsiTapeDrive& d, ZQBaseTapeImpl* impl) {
        // The new implementation must come from new, and must not be the one the drive already
        // holds, which this line would delete.
        delete d.m_pTapeImpl;
        d.m_pTapeImpl = impl;
    }
    static ZQBaseTapeImpl* Impl(ZQScsiTapeDrive& d) { return d.m_pTapeImpl; }
    static bool Known(ZQScsiTapeDrive const& d) { return d.m_bFileMarkKnown; }
    static int64_t FileMark(ZQScsiTapeDrive const& d) { return d.m_currFileMark; }
    // Writes both fields directly, so a test can pair an unknown position with any number.
    static void SetPosition(ZQScsiTapeDrive& d, bool known, int64_t fileMark) {
        d.m_bFileMarkKnown = known;
        d.m_currFileMark = fileMark;
    }
    static unsigned long StatusTimeOut(ZQScsiTapeDrive const& d) { return d.m_statusTimeOut; }
    static int MediaType(ZQScsiTapeDrive const& d) { return d.m_mediaType; }
    static bool Reserved(ZQScsiTapeDrive const& d) { return d.m_bReserved; }
    static void SetReserved(ZQScsiTapeDrive& d, bool on) { d.m_bReserved = on; }
    static int EncryptSupport(ZQScsiTapeDrive const& d) { return d.m_encryptSupport; }
    static bool EncryptionEnabled(ZQScsiTapeDrive const& d) { return d.m_bEncryptionEnabled; }
    static std::string const& Device(ZQScsiTapeDrive const& d) { return d.m_devicePath; }
    static long long Job(ZQScsiTapeDrive const& d) { return d.m_jobToken; }
};

// The drive's last error number, and its text when asked for.
inline int DriveError(ZQScsiTapeDrive& d, std::string* text = nullptr) {
    // The text is always fetched into a local, so a caller interested in the number alone can pass
    // nothing.
    std::string t;
    int const code = d.getLastError(t);
    if (text) *text = t;
    return code;
}

// Every call is recorded as "<operation> <arguments>"; an operation named in fail answers
// false with that number, one named in raise throws.
class FakeTapeImpl : public ZQBaseTapeImpl {
public:
    FakeTapeImpl() : ZQBaseTapeImpl("/dev/fake", 0) {}

    bool GetLun(unsigned long& lun) override { return Do("GetLun", "", [&] { lun = 5; }); }
    bool DoCheckStatus(unsigned long t) override { return Do("DoCheckStatus", std::to_string(t)); }
    bool DoRewind(unsigned long t) override { return Do("DoRewind", std::to_string(t)); }
    bool DoLoad(unsigned long t) override { return Do("DoLoad", std::to_string(t)); }
    bool DoUnload(unsigned long t) override { return Do("DoUnload", std::to_string(t)); }
    bool DoForwardFileMark(unsigned long n, unsigned long t) override {
        return Do("DoForwardFileMark", std::to_string(n) + " " + std::to_string(t));
    }
    bool DoBackwardFileMark(unsigned long n, unsigned long t) override {
        return Do("DoBackwardFileMark", std::to_string(n) + " " + std::to_string(t));
    }
    // The buffer is never filled. Success reports all n bytes, a failure reports partial, and an
    // exception leaves the count as the caller had it.
    bool DoRead(unsigned char*, unsigned long n, unsigned long& done, unsigned long t) override {
        return Do("DoRead", std::to_string(n) + " " + std::to_string(t), [&] { done = n; }, [&] { done = partial; });
    }
    bool DoWrite(unsigned char const*, unsigned long n, unsigned long& done, unsigned long t) override {
        return Do("DoWrite", std::to_string(n) + " " + std::to_string(t), [&] { done = n; }, [&] { done = partial; });
    }
    // The record ends in " sync" or " buffered", so a test can tell which kind of mark the drive
    // asked for.
    bool DoWriteFileMark(unsigned long n, unsigned long t, bool sync) override {
        return Do("DoWriteFileMark", std::to_string(n) + " " + std::to_string(t) + (sync ? " sync" : " buffered"));
    }
    bool SetCompression(bool on) override { return Do("SetCompression", on ? "1" : "0"); }
    // Not recorded, so validity checks by the drive do not show up among the expected calls.
    bool IsValid() override { return valid; }
    bool DoReadTapePosition(int& position) override { return Do("DoReadTapePosition", "", [&] { position = 77; }); }
    bool SetBlockSize(unsigned long size) override { return Do("SetBlockSize", std::to_string(size)); }
    bool ReleaseDrive() override { return Do("ReleaseDrive", ""); }
    // The result depends on the start, 4 giving 7, so a test can see that the drive passed its own
    // start on.
    bool ForwardToEODForWorm(int start, int& last) override {
        return Do("ForwardToEODForWorm", std::to_string(start), [&] { last = start + 3; });
    }
    bool SendSCSICommand(unsigned, unsigned, unsigned char*, unsigned, unsigned char*, unsigned, unsigned char&,
                         unsigned char&, unsigned char&) override {
        return Do("SendSCSICommand", "");
    }
    bool setWriteMode(bool on) override { return Do("setWriteMode", on ? "1" : "0"); }
    bool isAITWormCartridge(int& w) override { return Worm("isAITWormCartridge", w); }
    bool is3592WormCartridge(int& w) override { return Worm("is3592WormCartridge", w); }
    bool isSTKVolSafeWormCartridge(int& w) override { return Worm("isSTKVolSafeWormCartridge", w); }
    bool isDLTWormCartridge(int& w) override { return Worm("isDLTWormCartridge", w); }
    bool isLTOWormCartridge(int& w) override { return Worm("isLTOWormCartridge", w); }
    bool convertToWormCartridge(int mediaType) override {
        return Do("convertToWormCartridge", std::to_string(mediaType));
    }

    // Sets the implementation's own last error, as an earlier failure would have.
    void Fail(unsigned long code, std::string const& text) { SetErrorCode(code, text); }

    bool valid = true;
    // Keys here and in raise must be the operation names the methods pass to Do or Worm; an
    // unknown name has no effect.
    std::map<std::string, unsigned long> fail;
    std::set<std::string> raise;
    unsigned long partial = 0;  // bytes a failing read or write reports
    std::vector<std::string> calls;

private:
    // The default types are plain function pointers, to which the empty lambdas convert, so an
    // operation without results can leave both out.
    template <class Ok = void (*)(), class Bad = void (*)()>
    bool Do(std::string const& op, std::string const& args, Ok ok = [] {}, Bad bad = [] {}) {
        // Recorded before the outcome is decided, so calls that fail or throw are listed too.
        // Without arguments the name stands alone, with no trailing space.
        calls.push_back(args.empty() ? op : op + " " + args);
        // Tested before fail, so an operation named in both throws, and the last error stays as it
        // was.
        if (raise.count(op)) throw std::runtime_error(op);
        auto const f = fail.find(op);
        if (f != fail.end()) {
            bad();
            SetErrorCode(f->second, op + " failed");
            return false;
        }
        ok();
        return true;
    }
    // Records the value w came in with and leaves it unchanged. A failure answers false without
    // setting an error, so the number stored in fail is not used here.
    bool Worm(std::string const& op, int& w) {
        calls.push_back(op + " " + std::to_string(w));
        if (raise.count(op)) throw std::runtime_error(op);
        return !fail.count(op);
    }
};
