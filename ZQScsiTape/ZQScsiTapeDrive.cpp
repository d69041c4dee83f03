/*
 * Runs a tape drive through a single implementation object, held in m_pTapeImpl, that open()
 * creates and close() deletes. instance() turns a media type into a drive class and builds it; the
 * base constructor already opens the device when no NDMP server is named. Tape operations such as
 * rewind(), read() and write() pass a lambda to Op() or Framed(), then translate m_lastErrorCode
 * into a result code for the caller. Alongside the device, m_currFileMark and m_bFileMarkKnown
 * track the current tape file, and seekToFileMark() relies on them to choose its moves. The static
 * flags are shared by all drives in the process.
 */
#include "ZQScsiTape/ZQScsiTapeDrive.h"

#include <cstdio>
#include <type_traits>

#include "ZQScsiTape/ZQUnixTapeImpl.h"
#include "platform/base/ZqTime.h"
#include "platform/scsi/UXScsi.h"

namespace {

// Upper bound on the passes open() makes; it stops earlier once the implementation reports a valid
// handle.
constexpr int kOpenAttempts = 4;
constexpr int kReleaseTries = 5;
constexpr uint64_t kReleasePauseMs = 3000;
// The isValid line is built in a buffer of this size and cut to fit it.
constexpr size_t kValidLineSize = 1024;


// Links the media table to the class choice in instance(). A new entry needs a row in kMediaTable
// and a case in that switch.
enum class Model { Generic, Mammoth, Mammoth2, Exabyte, DLT, DDS, AIT2, STK9840, Ultrium, IBM3590, DTF, SDLT, S3570 };

struct MediaRange {
    int low;
    int high;
    Model model;
};

// The first row whose range holds the media type wins; bounds are inclusive.
constexpr MediaRange kMediaTable[] = {
    {401, 450, Model::Mammoth},   {42, 42, Model::Mammoth},     {451, 500, Model::Mammoth2},
    {43, 43, Model::Mammoth2},    {501, 550, Model::Exabyte},   {41, 41, Model::Exabyte},
    {60, 60, Model::Exabyte},     {551, 600, Model::DLT},       {1, 20, Model::DLT},
    {2601, 2800, Model::DDS},     {61, 80, Model::DDS},         {2201, 2400, Model::AIT2},
    {21, 40, Model::AIT2},        {45, 48, Model::AIT2},        {321, 340, Model::AIT2},
    {901, 1000, Model::STK9840},  {121, 140, Model::STK9840},   {190, 194, Model::STK9840},
    {221, 240, Model::STK9840},   {2001, 2200, Model::Ultrium}, {141, 160, Model::Ultrium},
    {701, 800, Model::IBM3590},   {101, 120, Model::IBM3590},   {601, 650, Model::DTF},
    {161, 180, Model::DTF},       {2401, 2600, Model::SDLT},    {201, 220, Model::SDLT},
    {801, 900, Model::S3570},     {261, 280, Model::S3570},
};

// Scans the table from the top, and a type that no row covers falls back to Generic. For example,
// 43 matches the row {43, 43} and gives Mammoth2, 45 falls in {45, 48} and gives AIT2, while 44
// lies in no range and gives Generic.
Model ModelFor(int mediaType) {
    for (MediaRange const& r : kMediaTable)
        if (mediaType >= r.low && mediaType <= r.high) return r.model;
    return Model::Generic;
}

}  // namespace

unsigned long ZQScsiTapeDrive::m_giFlag = 0;
bool ZQScsiTapeDrive::m_nonExclusiveMode = false;

// Returns a raw pointer that the caller owns, or null when an NDMP server is named or construction
// throws. A non-null result doesn't prove that the device opened, because the base constructor
// discards the result of open(); isValid() answers that.
ZQScsiTapeDrive* ZQScsiTapeDrive::instance(int mediaType, std::string const& device, long long const& jobToken,
                                           int accessType, std::string const& ndmpServer,
                                           std::string const& ndmpUser, std::string const& ndmpPassword,
                                           long fileMark) {
    LogMessage(3, jobToken, "call ZQScsiTapeDrive::instance().");
    if (!ndmpServer.empty()) return nullptr;
    ZQScsiTapeDrive* drive = nullptr;
    try {
        // The tag carries only a type, so choosing a class builds no spare object and the
        // constructor arguments are written once for all models.
        auto const make = [&](auto tag) -> ZQScsiTapeDrive* {
            using T = typename decltype(tag)::type;
            return new T(device, accessType, ndmpServer, ndmpUser, ndmpPassword, jobToken);
        };
        // Each Model has its own case and there is no default. An enumerator without a case would
        // leave drive null, and the calls after the try block would dereference it.
        switch (ModelFor(mediaType)) {
        case Model::Mammoth: drive = make(std::type_identity<ZQScsiTapeMammoth>{}); break;
        case Model::Mammoth2: drive = make(std::type_identity<ZQScsiTapeMammoth2>{}); break;
        case Model::Exabyte: drive = make(std::type_identity<ZQScsiTapeExabyte>{}); break;
        case Model::DLT: drive = make(std::type_identity<ZQScsiTapeDLT>{}); break;
        case Model::DDS: drive = make(std::type_identity<ZQScsiTapeDDS>{}); break;
        case Model::AIT2: drive = make(std::type_identity<ZQScsiTapeAIT2>{}); break;
        case Model::STK9840: drive = make(std::type_identity<ZQScsiTapeSTK9840>{}); break;
        case Model::Ultrium: drive = make(std::type_identity<ZQScsiTapeUltrium>{}); break;
        case Model::IBM3590: drive = make(std::type_identity<ZQScsiTapeIBM3590>{}); break;
        case Model::DTF: drive = make(std::type_identity<ZQScsiTapeDTF>{}); break;
        case Model::SDLT: drive = make(std::type_identity<ZQScsiTapeSDLT>{}); break;
        case Model::S3570: drive = make(std::type_identity<ZQScsiTape3570>{}); break;
        case Model::Generic: drive = make(std::type_identity<ZQScsiTapeDrive>{}); break;
        }
    } catch (...) {
        LogMessage(-1, jobToken, "Failed to initiate the ZQScsiTapeDrive object for Device [" + device + "].");
        return nullptr;
    }
    // The media type and file mark are set only after construction, so code run by the
    // constructor, including the first open(), can't depend on the values passed here.
    drive->SetMediaType(mediaType);
    drive->SetCurrFileMark(fileMark);
    return drive;
}

ZQScsiTapeDrive::ZQScsiTapeDrive(std::string const& device, int accessType, std::string const& ndmpServer,
                                 std::string const& ndmpUser, std::string const& ndmpPassword,
                                 long long const& jobToken)
    : m_devicePath(device),
      m_ndmpServer(ndmpServer),
      m_ndmpUser(ndmpUser),
      m_ndmpPassword(ndmpPassword),
      m_accessType(accessType),
      m_jobToken(jobToken) {
    // With a server name the drive is left without an implementation object. The outcome of the
    // open isn't reported from here.
    if (m_ndmpServer.empty()) local_open();
}

// Does nothing more if the drive was closed before, since close() returns at once on a null
// implementation.
ZQScsiTapeDrive::~ZQScsiTapeDrive() { ZQScsiTapeDrive::close(); }

void ZQScsiTapeDrive::local_open() { open(); }

// Starts each attempt with close(), so a handle from an earlier attempt or an earlier open is
// released before a new one is made. If the last attempt still gives an invalid handle, the object
// is kept and the result is true; isValid() can then fetch its error code. With kAccessNone no
// object is created and the result is false.
bool ZQScsiTapeDrive::open() {
    LogEventMessage(3, "call ZQScsiTapeDrive::open().");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        try {
            close();
            if (m_accessType != kAccessNone) m_pTapeImpl = new ZQUnixTapeImpl(m_devicePath, m_accessType, m_jobToken);
            if (m_pTapeImpl && m_pTapeImpl->IsValid()) break;
        } catch (...) {
            // Reached when construction or the validity test throws. Clearing the pointer after
            // the delete keeps the next close() from using or deleting the object again.
            delete m_pTapeImpl;
            m_pTapeImpl = nullptr;
            LogEventMessage(-1, "Failed to open device.");
        }
    }
    return m_pTapeImpl != nullptr;
}

// Order matters: switching encryption off and releasing the reservation both come before the
// delete, as the release goes through the implementation object. Calling it twice is harmless
// because the pointer is null after the first time.
void ZQScsiTapeDrive::close() {
    if (!m_pTapeImpl) return;
    LogEventMessage(3, "call ZQScsiTapeDrive::close().");
    if (m_bEncryptionEnabled) DisableDataEncrypt();
    if (m_bReserved) {
        // Stops at the first successful release. Each failure is followed by a pause, the fifth
        // included, so a drive that keeps refusing holds the caller for 5 x 3000 = 15000 ms plus
        // the time of the commands. The reservation flag is then cleared regardless, and closing
        // goes on.
        for (int i = 0; i < kReleaseTries; ++i) {
            if (m_pTapeImpl->ReleaseDrive()) break;
            LogEventMessage(1, "ERROR: Couldn't Release Drive using SCSI Release Command");
            YJSLEEP_InTeRnAl(kReleasePauseMs);
        }
        m_bReserved = false;
    }
    delete m_pTapeImpl;
    m_pTapeImpl = nullptr;
}

// Overwrites the last error code, so read an earlier error with getLastError() before calling
// this.
bool ZQScsiTapeDrive::isValid() {
    m_lastErrorCode = 0;
    if (m_pTapeImpl) {
        if (m_pTapeImpl->IsValid()) return true;
        m_lastErrorCode = static_cast<int32_t>(m_pTapeImpl->GetLastErrorCode(m_lastErrorText));
        char line[kValidLineSize];
        std::snprintf(line, sizeof line, "Drive Handle is not valid. Tape Impl Error code = [%d], Error String = [%s]",
                      m_lastErrorCode, m_lastErrorText.c_str());
        LogEventMessage(1, line);
    }
    // Covers both a missing implementation and one that is invalid yet reports code 0, so that a
    // false result still comes with an error to show.
    if (m_lastErrorCode == 0) SetErrorCode(TapeErrorCode(MMErr::kNoMediaObject), "ZQScsiTapeDrive::isValid(): no valid handle.");
    return false;
}

void ZQScsiTapeDrive::Trace(char const* name) {
    LogEventMessage(3, std::string("call ZQScsiTapeDrive::") + name + "().");
}

std::string ZQScsiTapeDrive::DeniedText(char const* name) {
    return std::string("ZQScsiTapeDrive::") + name + "(): can't access the device.";
}

std::string ZQScsiTapeDrive::CaughtText(char const* name) {
    return std::string("ZQScsiTapeDrive::") + name + "() caught the exception.";
}

// Needs a live implementation object, so it has to run before any close() that would delete it.
void ZQScsiTapeDrive::CopyImplError() {
    m_lastErrorCode = static_cast<int32_t>(m_pTapeImpl->GetLastErrorCode(m_lastErrorText));
}

// Reduces the detailed code to the small set of results callers test. Codes without a case of
// their own become kResultError; the detail stays available through getLastError().
int ZQScsiTapeDrive::ConvertToZQScsiTapeDriveError() {
    switch (m_lastErrorCode) {
    case 0: return kResultOk;
    case TapeErrorCode(MMErr::kLogicalEndOfTape): return kResultLogicalEOT;
    case TapeErrorCode(MMErr::kFileMark): return kResultFileMark;
    case TapeErrorCode(MMErr::kInvalidBufferLength): return kResultInvalidArgument;
    case TapeErrorCode(MMErr::kInvalidBlockSize): return kResultInvalidBlockSize;
    default: return kResultError;
    }
}

// The text is meaningful only with a non-zero code: isValid() and seekToFileMark() reset the code
// to 0 but leave the old text in place.
int ZQScsiTapeDrive::getLastError(std::string& text) const {
    text = m_lastErrorText;
    return m_lastErrorCode;
}

void ZQScsiTapeDrive::SetErrorCode(int code, std::string const& text) {
    m_lastErrorCode = code;
    m_lastErrorText = text;
}

void ZQScsiTapeDrive::LogEventMessage(int level, std::string const& text) {
    std::string const line = "Device [" + m_devicePath + "] - " + text;
    // The text goes in as an argument to "%s", so a percent sign in a device path or error string
    // is printed and not taken as a format.
    m_log.debugLvl(nullptr, level, m_jobToken, "%s", line.c_str());
}

// Uses a logger of its own because instance() has to log before a drive exists and after its
// construction has failed.
void ZQScsiTapeDrive::LogMessage(int level, long long const& jobToken, std::string const& text) {
    EvDebug log;
    log.debugLvl(nullptr, level, jobToken, "%s", text.c_str());
}

void ZQScsiTapeDrive::LogCallBack(int level, char const* text) {
    EvDebug log;
    // Passing a null pointer to "%s" is undefined, so null becomes an empty string. The callback
    // receives no job token, hence the -1.
    log.debugLvl(nullptr, level, -1, "%s", text ? text : "");
}

// The static flag lasts for the whole process, so the callback is registered on the first call and
// later calls return at once.
void ZQScsiTapeDrive::SetUXScsiCallback() {
    static bool bInit = false;
    if (bInit) return;
    UXScsi::qSetLogCallBack(&ZQScsiTapeDrive::LogCallBack);
    bInit = true;
}

// Changes only the given bits and leaves the others as they were: with a mask of 5, switching 4
// off leaves 1. The mask is static, so a change affects all drives, for instance whether unload()
// really unloads.
void ZQScsiTapeDrive::SetGoblalFlag(unsigned long bits, bool on) {
    if (on) {
        m_giFlag |= bits;
    } else {
        m_giFlag &= ~bits;
    }
}

void ZQScsiTapeDrive::SetNonExclsiveModeFlag() { m_nonExclusiveMode = true; }
void ZQScsiTapeDrive::ResetNonExclsiveModeFlag() { m_nonExclusiveMode = false; }

long ZQScsiTapeDrive::markType() const { return static_cast<long>(m_markType); }
long ZQScsiTapeDrive::markSize() const { return static_cast<long>(m_markSize); }

// The operations fetch their timeout on each call, so a new value applies from the next operation
// on. The setters return the value just stored, not the previous one.
unsigned long ZQScsiTapeDrive::rewindTimeOut() const { return m_rewindTimeOut; }
unsigned long ZQScsiTapeDrive::loadTimeOut() const { return m_loadTimeOut; }
unsigned long ZQScsiTapeDrive::unloadTimeOut() const { return m_unloadTimeOut; }
unsigned long ZQScsiTapeDrive::seekTimeOut() const { return m_seekTimeOut; }
unsigned long ZQScsiTapeDrive::readTimeOut() const { return m_readTimeOut; }
unsigned long ZQScsiTapeDrive::writeTimeOut() const { return m_writeTimeOut; }
unsigned long ZQScsiTapeDrive::writeFileMarkTimeOut() const { return m_writeFileMarkTimeOut; }
unsigned long ZQScsiTapeDrive::cleanDriveTimeOut() const { return m_cleanDriveTimeOut; }
unsigned long ZQScsiTapeDrive::setRewindTimeOut(unsigned long s) { return m_rewindTimeOut = s; }
unsigned long ZQScsiTapeDrive::setLoadTimeOut(unsigned long s) { return m_loadTimeOut = s; }
unsigned long ZQScsiTapeDrive::setUnloadTimeOut(unsigned long s) { return m_unloadTimeOut = s; }
unsigned long ZQScsiTapeDrive::setSeekTimeOut(unsigned long s) { return m_seekTimeOut = s; }
unsigned long ZQScsiTapeDrive::setReadTimeOut(unsigned long s) { return m_readTimeOut = s; }
unsigned long ZQScsiTapeDrive::setWriteTimeOut(unsigned long s) { return m_writeTimeOut = s; }
unsigned long ZQScsiTapeDrive::setWriteFileMarkTimeOut(unsigned long s) { return m_writeFileMarkTimeOut = s; }
unsigned long ZQScsiTapeDrive::setCleanDriveTimeOUt(unsigned long s) { return m_cleanDriveTimeOut = s; }

void ZQScsiTapeDrive::setJobId(long long const& token) { m_jobToken = token; }
long long ZQScsiTapeDrive::getJobId() { return m_jobToken; }
void ZQScsiTapeDrive::SetMediaType(int type) { m_mediaType = type; }

// A negative number means the position is unknown. Passing -1, for example, makes the next
// seekToFileMark() rewind first to get a known starting point.
void ZQScsiTapeDrive::SetCurrFileMark(long fileMark) {
    m_currFileMark = fileMark;
    m_bFileMarkKnown = fileMark >= 0;
}

int ZQScsiTapeDrive::GetImplementationType() const { return m_accessType; }

int ZQScsiTapeDrive::checkStatus() {
    Trace("checkStatus");
    Op("checkStatus", [&](ZQBaseTapeImpl& impl) { return impl.DoCheckStatus(m_statusTimeOut); });
    return ConvertToZQScsiTapeDriveError();
}

// Shared ending of rewind() and load(). It reads m_lastErrorCode, so it must directly follow the
// operation it judges.
int ZQScsiTapeDrive::AtStartOfTape() {
    // A failed move leaves the position unknown.
    m_bFileMarkKnown = m_lastErrorCode == 0;
    if (m_bFileMarkKnown) m_currFileMark = 0;
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::rewind() {
    Trace("rewind");
    Op("rewind", [&](ZQBaseTapeImpl& impl) { return impl.DoRewind(rewindTimeOut()); });
    return AtStartOfTape();
}

int ZQScsiTapeDrive::load() {
    Trace("load");
    Op("load", [&](ZQBaseTapeImpl& impl) { return impl.DoLoad(loadTimeOut()); });
    return AtStartOfTape();
}

int ZQScsiTapeDrive::unload() {
    Trace("unload");
    Op("unload", [&](ZQBaseTapeImpl& impl) {
        // The skip counts as success, and the position is forgotten below just as after a real
        // unload, so a later seek starts with a rewind.
        if (m_giFlag & kFlagSkipUnload) {
            LogEventMessage(1, "Skipping unload for the drive...");
            return true;
        }
        return impl.DoUnload(unloadTimeOut());
    });
    m_bFileMarkKnown = false;
    return ConvertToZQScsiTapeDriveError();
}

// Backward, the head lands at the start of the target file, where its first read finds
// data: target 0 rewinds; otherwise back over one mark more, then forward over that one.
int ZQScsiTapeDrive::seekToFileMark(unsigned long fileMark) {
    Trace("seekToFileMark");
    m_lastErrorCode = 0;
    try {
        // The moves below are relative, so they need a known start. A successful rewind sets the
        // position to 0.
        if (!m_bFileMarkKnown) {
            int const r = rewind();
            if (r != kResultOk) return r;
        }
        uint64_t const current = static_cast<uint64_t>(m_currFileMark);
        // From mark 5 to target 7 this goes forward 7 - 5 = 2 marks. For target 2 the code below
        // goes back 5 - 2 + 1 = 4, to mark 1, then forward 1, to mark 2.
        if (fileMark >= current) return forwardFileMark(fileMark - current);
        if (fileMark == 0) return rewind();
        // Space() keeps m_currFileMark in step after each of the two moves, and clears the known
        // flag if either one fails on the device.
        int const r = backwardFileMark(current - fileMark + 1);
        if (r != kResultOk) return r;
        return forwardFileMark(1);
    } catch (...) {
        SetErrorCode(TapeErrorCode(MMErr::kBadParameter), CaughtText("seekToFileMark"));
        LogEventMessage(-1, m_lastErrorText);
        m_bFileMarkKnown = false;
        return ConvertToZQScsiTapeDriveError();
    }
}

// Common body of the two file mark moves; name appears in the trace and error texts.
int ZQScsiTapeDrive::Space(char const* name, unsigned long count, bool forward) {
    Trace(name);
    m_lastErrorCode = 0;
    // An oversized count is refused before the device is touched, so the known position stays
    // valid. The error code used here reaches the caller as kResultInvalidArgument.
    if (count > kMaxSpaceCount) {
        SetErrorCode(TapeErrorCode(MMErr::kInvalidBufferLength), std::string("ZQScsiTapeDrive::") + name + "() fileMarkNum is invalid.");
        LogEventMessage(1, m_lastErrorText);
        return ConvertToZQScsiTapeDriveError();
    }
    Op(name, [&](ZQBaseTapeImpl& impl) {
        return forward ? impl.DoForwardFileMark(count, seekTimeOut()) : impl.DoBackwardFileMark(count, seekTimeOut());
    });
    // After a failed move the head may have passed some of the marks, so the count can't be
    // trusted. If the position was unknown beforehand, a successful relative move doesn't make it
    // known either.
    if (m_lastErrorCode != 0) {
        m_bFileMarkKnown = false;
    } else if (m_bFileMarkKnown) {
        m_currFileMark += forward ? static_cast<int64_t>(count) : -static_cast<int64_t>(count);
    }
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::forwardFileMark(unsigned long count) { return Space("forwardFileMark", count, true); }
int ZQScsiTapeDrive::backwardFileMark(unsigned long count) { return Space("backwardFileMark", count, false); }

int ZQScsiTapeDrive::read(unsigned char* buffer, unsigned long length, unsigned long& got) {
    got = 0;
    Op("read", [&](ZQBaseTapeImpl& impl) { return impl.DoRead(buffer, length, got, readTimeOut()); });
    // A read that ends on a file mark has moved past it, so the drive is now in the next file:
    // from 3 to 4. Other outcomes leave the count alone.
    if (m_lastErrorCode == TapeErrorCode(MMErr::kFileMark)) ++m_currFileMark;
    return ConvertToZQScsiTapeDriveError();
}

// put is cleared first, so it doesn't keep a value from an earlier call if the write never reaches
// the device.
int ZQScsiTapeDrive::write(unsigned char const* data, unsigned long length, unsigned long& put) {
    put = 0;
    Framed(DeniedText("write"), CaughtText("write"), true, [&](ZQBaseTapeImpl& impl) {
        if (impl.DoWrite(data, length, put, writeTimeOut())) return;
        // Has to come before close(), which deletes the object that impl refers to. For the same
        // reason nothing after close() in this lambda may use impl.
        CopyImplError();
        if (isOptionToGetDriveDumpSet(kDumpOnWriteFailure) != 1) return;
        // Closing may record errors of its own (switching encryption off); the caller
        // needs the write's.
        int32_t const code = m_lastErrorCode;
        std::string const text = m_lastErrorText;
        close();
        getDriveDump();
        m_lastErrorCode = code;
        m_lastErrorText = text;
    });
    return ConvertToZQScsiTapeDriveError();
}

// On success the head is behind the new marks, so the count grows by their number: 3 plus 2 gives
// 5. After a failure it is unclear how many were written, and the next seek rewinds first.
int ZQScsiTapeDrive::writeFileMark(unsigned long count) {
    Trace("writeFileMark");
    Op("writeFileMark", [&](ZQBaseTapeImpl& impl) { return impl.DoWriteFileMark(count, writeFileMarkTimeOut(), true); });
    if (m_lastErrorCode == 0) {
        m_currFileMark += static_cast<int64_t>(count);
    } else {
        m_bFileMarkKnown = false;
    }
    return ConvertToZQScsiTapeDriveError();
}

// Forced sync marks are on only around this one call and end up off, whatever the setting was
// before. The pointer is tested on both sides, so a closed drive still goes through
// writeFileMark() and its error handling.
int ZQScsiTapeDrive::writeSyncFileMark(unsigned long count) {
    if (m_pTapeImpl) m_pTapeImpl->SetForcedSyncMarks(true);
    int const result = writeFileMark(count);
    if (m_pTapeImpl) m_pTapeImpl->SetForcedSyncMarks(false);
    return result;
}

bool ZQScsiTapeDrive::SetBlockSize(unsigned long size) {
    Trace("SetBlockSize");
    Op("SetBlockSize", [&](ZQBaseTapeImpl& impl) { return impl.SetBlockSize(size); });
    return m_lastErrorCode == 0;
}

// GetLun fails without an error of its own when the target is not open; that is reported
// as a device that cannot be reached rather than as a success with no number.
int ZQScsiTapeDrive::lun(unsigned long& unit) {
    Trace("lun");
    Framed(DeniedText("lun"), " " + CaughtText("lun"), true, [&](ZQBaseTapeImpl& impl) {
        if (impl.GetLun(unit)) return;
        CopyImplError();
        if (m_lastErrorCode == 0) SetErrorCode(TapeErrorCode(MMErr::kNoMediaObject), DeniedText("lun"));
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::ReadTapePosition(int& position) {
    Trace("ReadTapePosition");
    Op("ReadTapePosition", [&](ZQBaseTapeImpl& impl) { return impl.DoReadTapePosition(position); });
    return ConvertToZQScsiTapeDriveError();
}

bool ZQScsiTapeDrive::setWriteMode(bool mode) { return m_pTapeImpl ? m_pTapeImpl->setWriteMode(mode) : false; }

// The caller supplies the probe as a member pointer, so different probes share the same logging
// and error handling. A positive answer counts only if no error code is set.
bool ZQScsiTapeDrive::WormTest(int& wormType, bool (ZQBaseTapeImpl::*test)(int&)) {
    LogEventMessage(3, "call ZQScsiTapeDrive::isMediaWorm()");
    bool worm = false;
    Framed(DeniedText("isMediaWorm"), CaughtText("isMediaWorm"), true,
           [&](ZQBaseTapeImpl& impl) { worm = (impl.*test)(wormType); });
    return worm && m_lastErrorCode == 0;
}

// The base answer is no, without asking the device and without touching the argument.
bool ZQScsiTapeDrive::isMediaWorm(int&) { return false; }

// The base version refuses and records an error for getLastError(), leaving the device alone.
bool ZQScsiTapeDrive::convertToWormCartridge() {
    char text[128];
    std::snprintf(text, sizeof text, "convertToWormCartridge: Operation not supported for mediaType %d.", m_mediaType);
    SetErrorCode(TapeErrorCode(MMErr::kBadParameter), text);
    LogEventMessage(1, m_lastErrorText);
    return false;
}

int ZQScsiTapeDrive::ForwardToEODForWorm(int startFileMark, int& lastFileMark) {
    LogEventMessage(3, "call ZQScsiTapeDrive::ForwardToEODForWorm().");
    Op("ForwardToEODForWorm",
       [&](ZQBaseTapeImpl& impl) { return impl.ForwardToEODForWorm(startFileMark, lastFileMark); });
    // Forgotten on success too, since lastFileMark isn't carried over into m_currFileMark; the
    // next seekToFileMark() therefore begins with a rewind.
    m_bFileMarkKnown = false;
    return ConvertToZQScsiTapeDriveError();
}
