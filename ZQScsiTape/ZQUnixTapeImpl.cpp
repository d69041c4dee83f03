/*
 * Carries out tape operations on UNIX through the library's tape object, which the constructor
 * creates and the destructor deletes. Most operations pass a small body to Run, which checks that
 * the object exists, turns library exceptions into error codes and answers true or false. The code
 * and text of the last failure stay in the base class for the caller to fetch. The WORM tests and
 * the WORM conversion bypass Run and let exceptions reach the caller. CleanDrive polls in its own
 * loop with its own error mapping.
 */
#include "ZQScsiTape/ZQUnixTapeImpl.h"

#include <climits>
#include <cstring>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/base/ZqFormat.h"
#include "platform/base/ZqTime.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

namespace {

constexpr char kNoTapeObject[] = "ZqTape object has not been initialized yet.";
// With a pause of 3000 ms before each poll, 120 seconds allow at most about 40 polls.
constexpr int kReserveWaitSec = 120;
constexpr uint64_t kReservePollMs = 3000;
constexpr uint64_t kCleanPollMs = 1000;
constexpr uint64_t kCleanEndingMs = 15000;
constexpr uint64_t kCleanEjectedMs = 5000;
constexpr int kDltWormMediaType = 203;
// TapeAlert flags are numbered from 1; this is the flag behind the expired cleaning tape error in
// CleanDrive.
constexpr int kExpiredCleaningFlag = 22;

bool AlertsOff() { return (ZQScsiTapeDrive::m_giFlag & ZQScsiTapeDrive::kFlagTapeAlertOff) != 0; }

}  // namespace

// Does not throw for library errors: they are stored as an error code and the object exists all
// the same. Callers therefore have to ask IsValid, or see the first operation fail.
ZQUnixTapeImpl::ZQUnixTapeImpl(std::string const& devicePath, int accessType, long long const& jobToken)
    : ZQBaseTapeImpl(devicePath, jobToken) {
    // The switch is a static member of the library class, so it acts on the whole process. It is
    // only ever turned on here, not back off.
    if (AlertsOff()) ZqTapeAlert::disableTapeAlert = true;
    try {
        std::string device;
        UXScsi::convertToLegato(devicePath, device);
        UXScsiTarget target(device, false);
        target.setTesmarConfigStatus(1);
        // An access type other than 0, 1 or 3 creates no tape object and sets no error; IsValid
        // then answers false and Guard throws.
        if (accessType == 0 || accessType == 1) {
            LogEventMessage(1, "Instantiating the ZqTapePT class .......");
            m_pTape = new ZqTapePT(target, 0);
        } else if (accessType == 3) {
            LogEventMessage(1, "Instantiating the ZqTapeDual class .......");
            m_pTape = new ZqTapeDual(target, 0);
        }
        if (m_pTape) {
            // Both pointers name the same object. Only m_pTape is deleted, and the two must be set
            // to null together.
            m_pUxTape = m_pTape;
            std::string serial;
            switch (TakeDriveLock(serial)) {
            case LockOutcome::Held:
                break;
            case LockOutcome::NoSerial:
                // A drive without a serial number is still used, since there is nothing to lock it
                // by; only a lock that was refused makes the drive unusable.
                LogEventMessage(1, "No serial number to lock the drive by; it is used without the drive lock.");
                break;
            case LockOutcome::NotObtained:
                // Working unlocked would let another holder of the drive interleave with us.
                SetErrorCode(MMErr::kNoMediaObject, "could not lock drive " + serial);
                LogEventMessage(1, m_lastErrorText);
                // Dropping the tape object is what stops later use: each operation now fails in
                // Guard with kNoMediaObject.
                delete m_pTape;
                m_pTape = nullptr;
                m_pUxTape = nullptr;
                break;
            }
        }
    } catch (ZqException const&) {
        MapLibraryException();
    }
}

// A tape object cannot be built from a bare SCSI address here, so this constructor always throws
// and no object comes into being.
ZQUnixTapeImpl::ZQUnixTapeImpl(int scsiAddress, long long const& jobToken) : ZQBaseTapeImpl(scsiAddress, jobToken) {
    throw ZqException("ZQUnixTapeImpl::ZQUnixTapeImpl",
                      "You have to pass SCSI address or access path to initialize ZQScsiTape on UNIX.", __FILE__,
                      __LINE__, -1);
}

ZQUnixTapeImpl::~ZQUnixTapeImpl() {
    // The lock step comes first, while the tape object still exists; after the delete it would
    // have no drive to work with.
    preCloseLock();
    delete m_pTape;
    m_pTape = nullptr;
    m_pUxTape = nullptr;
}

// Throws instead of returning a flag, so that a missing tape object takes the same way to an error
// code as a failure in the library.
void ZQUnixTapeImpl::Guard(char const* place) const {
    if (!m_pTape) throw ZqTapeInvalidHandle(place, kNoTapeObject);
}

// Turns the exception being handled into an error code and text. It may be called only from inside
// a catch block: the bare throw below ends the program when no exception is active.
void ZQUnixTapeImpl::MapLibraryException() {
    unsigned long code = MMErr::kTapeError;
    std::string text;
    try {
        throw;
    } catch (ZqTapeEOT const& e) {
        code = MMErr::kEndOfTape, text = e.getMessage();
    } catch (ZqTapeEOD const& e) {
        code = MMErr::kEndOfData, text = e.getMessage();
    } catch (ZqTapeWriteProtect const& e) {
        code = MMErr::kWriteProtected, text = e.getMessage();
    } catch (ZqTapeNoMedia const& e) {
        code = MMErr::kNoDevice, text = e.getMessage();
    } catch (ZqTapeNeedCleaning const& e) {
        code = MMErr::kDriveNeedsCleaning, text = e.getMessage();
    } catch (ZqTapeInvalidBufferLength const& e) {
        code = MMErr::kInvalidBufferLength, text = e.getMessage();
    } catch (ZqTapeInvalidBlockSize const& e) {
        code = MMErr::kInvalidBlockSize, text = e.getMessage();
    } catch (ZqTapeUnSupportedBlockSize const& e) {
        code = MMErr::kBlockSizeNotSupported, text = e.getMessage();
    } catch (ZqTapeHardwareError const& e) {
        code = MMErr::kTapeHardwareError;
        UXScsiSense const& s = e.getSense();
        // Sense data gives a more exact code than the exception's type, but only if the drive
        // delivered some.
        if (s.initialized()) {
            int const converted = MMS2BaseError::ConvertSCSIErrorToMMError(
                static_cast<unsigned char>(s.key()), static_cast<unsigned char>(s.asc()),
                static_cast<unsigned char>(s.ascq()));
            // An unknown key, asc and ascq combination keeps kTapeHardwareError instead of
            // replacing it with the "not converted" marker.
            if (converted != MMErr::kSenseNotConverted) code = static_cast<unsigned long>(converted);
        }
        text = e.getMessage();
    } catch (ZqTapeMediumError const& e) {
        code = MMErr::kTapeMediumError, text = e.getMessage();
    } catch (ZqScsiBusy const& e) {
        code = MMErr::kScsiTargetBusy, text = e.getMessage();
    } catch (ZqTapeCleaningMediaDetected const& e) {
        code = MMErr::kCleaningMediaDetected, text = e.getMessage();
    } catch (ZqTapeMediaChanged const& e) {
        code = MMErr::kMediaChanged, text = e.getMessage();
    } catch (ZqTapeFileMarkDetected const& e) {
        code = MMErr::kFileMark, text = e.getMessage();
    } catch (ZqScsiNoDevice const& e) {
        code = MMErr::kNoMediaObject, text = e.getMessage();
    } catch (ZqTapeInvalidHandle const& e) {
        code = MMErr::kNoMediaObject, text = e.getMessage();
    } catch (ZqTapeReservationConflict const& e) {
        code = MMErr::kReservationConflict, text = e.getMessage();
    } catch (ZqTapeIncompatibleMedium const& e) {
        code = MMErr::kIncompatibleMedium, text = e.getMessage();
    } catch (ZqTapeException const& e) {
        code = MMErr::kTapeError;
        UXScsiSense const& s = e.getSense();
        if (s.initialized()) {
            code = static_cast<unsigned long>(MMS2BaseError::ConvertSCSIErrorToMMError(
                static_cast<unsigned char>(s.key()), static_cast<unsigned char>(s.asc()),
                static_cast<unsigned char>(s.ascq())));
        }
        text = e.getMessage();
    } catch (ZqScsiException const& e) {
        // Sense fields mean something only when the status says that sense came with it; for other
        // statuses, such as busy, the status value itself is converted.
        int const converted = e.getScsiStatus() == ZqScsiException::kStatusSense
                                  ? MMS2BaseError::ConvertSCSIErrorToMMError(static_cast<unsigned char>(e.key()),
                                                                             static_cast<unsigned char>(e.asc()),
                                                                             static_cast<unsigned char>(e.ascq()))
                                  : MMS2BaseError::ConvertSCSIStatusToMMError(e.getScsiStatus());
        code = static_cast<unsigned long>(converted);
        text = e.getMessage();
    } catch (ZqException const& e) {
        code = MMErr::kTapeError, text = e.getMessage();
    }
    // Single exit for all handlers, so the code and text of the last error are stored together.
    SetErrorCode(code, text);
}

// Common frame of the operations. A null name leaves out the call message, while place goes into
// the exception that Guard throws. A body that answers false must have set the error itself; a
// ZqException is mapped here. Other exception types pass through to the caller.
template <class Body>
bool ZQUnixTapeImpl::Run(char const* name, char const* place, Body&& body) {
    if (name) LogEventMessage(3, std::string("call ZQUnixTapeImpl::") + name + "().");
    bool failed = false;
    try {
        // Guard runs inside the try block, so a missing tape object ends as kNoMediaObject and
        // false, and the bodies may use m_pTape without a test.
        Guard(place);
        failed = !body();
    } catch (ZqException const&) {
        MapLibraryException();
        failed = true;
    }
    return !failed;
}

// The library takes int, the interface unsigned long. 2147483647 passes; 2147483648 is refused
// here, because the cast that follows would turn it into a negative number. The caller chooses the
// error code that suits the value.
bool ZQUnixTapeImpl::FitsLibrary(unsigned long value, unsigned long code, char const* what) {
    if (value <= static_cast<unsigned long>(INT_MAX)) return true;
    SetErrorCode(code, ZqFormat("%s %lu is more than the drive takes in one command (%d).", what, value, INT_MAX));
    return false;
}

void ZQUnixTapeImpl::TestUnitReady(unsigned char (&sense)[kSenseLength]) {
    // The library may leave the buffer alone when the unit is ready; zeros read as key 0.
    std::memset(sense, 0, sizeof sense);
    m_pTape->testUnitReady(sense, kSenseLength);
}

bool ZQUnixTapeImpl::QueryPRReg(std::vector<std::string>& keys) {
    // The first argument asks for the registered keys; QueryPRRsrv passes false for the
    // reservation. Types and generation are required by the call and dropped here.
    return Run("QueryPRReg", "ZQUnixTapeImpl::QueryPRReg", [&] {
        std::vector<unsigned char> types;
        unsigned long long generation = 0;
        m_pTape->persistReserveIn(true, generation, keys, types);
        return true;
    });
}

bool ZQUnixTapeImpl::QueryPRRsrv(std::string& key, unsigned long& type) {
    return Run("QueryPRRsrv", "ZQUnixTapeImpl::QueryPRRsrv", [&] {
        std::vector<unsigned char> types;
        std::vector<std::string> keys;
        unsigned long long generation = 0;
        m_pTape->persistReserveIn(false, generation, keys, types);
        // With no reservation, key and type keep the caller's values and the result is still true.
        // Only the first entry is handed on.
        if (!keys.empty() && !types.empty()) {
            key = keys.front();
            type = types.front();
        }
        return true;
    });
}

bool ZQUnixTapeImpl::Register_PR(std::string const& key, bool ignoreExisting) {
    ZqTapePT::_PR_OP const action = ignoreExisting ? ZqTapePT::PR_REGISTER_IGNORE : ZqTapePT::PR_REGISTER;
    return Run("Register_PR", "ZQUnixTapeImpl::Register_PR", [&] {
        // Registering puts the new key in the service action place and leaves the reservation key
        // empty. Reserve_PR does the reverse, because there the key identifies an initiator that
        // is already registered.
        m_pTape->persistentReserveOut("", key, action, ZqTapePT::PR_EXCLUSIVE_ACCESS);
        return true;
    });
}

bool ZQUnixTapeImpl::Reserve_PR(std::string const& key) {
    return Run("Reserve_PR", "ZQUnixTapeImpl::Reserve_PR", [&] {
        m_pTape->persistentReserveOut(key, "", ZqTapePT::PR_RESERVE, ZqTapePT::PR_EXCLUSIVE_ACCESS);
        return true;
    });
}

bool ZQUnixTapeImpl::Clear_PR(std::string const& key, std::string const& serviceActionKey,
                              unsigned char serviceAction) {
    return Run("Clear_PR", "ZQUnixTapeImpl::Clear_PR", [&] {
        // The number is cast unchanged, so the drive's _PR_CLS_OP values have to stay equal to the
        // library's _PR_OP values.
        m_pTape->persistentReserveOut(key, serviceActionKey, static_cast<ZqTapePT::_PR_OP>(serviceAction),
                                      ZqTapePT::PR_EXCLUSIVE_ACCESS);
        return true;
    });
}

// Tries at once and, unless the failure was a reservation conflict, waits for the drive to settle
// and tries a second time. The result and the stored error are then those of the second attempt.
bool ZQUnixTapeImpl::ReserveDrive() {
    char const* const place = "ZQUnixTapeImpl::ReserveDrive";
    // A zero answer is this attempt's failure, so the conflict test below never sees an
    // older error.
    auto attempt = [&] {
        if (m_pTape->ReserveDrive() != 0) return true;
        SetErrorCode(MMErr::kTapeError, "drive did not reserve");
        return false;
    };
    if (Run("ReserveDrive", place, attempt)) return true;
    // A conflict means another initiator holds the drive. The wait below watches for readiness,
    // which would not change that, so the conflict is reported at once.
    if (m_lastErrorCode == static_cast<uint64_t>(MMErr::kReservationConflict)) return false;
    // The null name keeps the second round from logging the call again.
    return Run(nullptr, place, [&] {
        int64_t const start = ZqTime::WallSeconds();
        while (ZqTime::WallSeconds() - start < kReserveWaitSec) {
            YJSLEEP_InTeRnAl(kReservePollMs);
            unsigned char buffer[kSenseLength];
            TestUnitReady(buffer);
            UXScsiSense const sense(buffer, kSenseLength);
            // With no cartridge the drive will not become ready by waiting, so the loop ends
            // early.
            if (sense.asc() == ScsiSense::kAscNoMedium && sense.ascq() == ScsiSense::kAscqNone) {
                LogEventMessage(1, "ReserveDrive() -- No media in the drive.");
                break;
            }
            int const key = sense.key();
            // Not ready, unit attention and recovered error are passing states and keep the loop
            // going. Any other key ends it, including key 0, which means the drive is ready.
            if (key != ScsiSense::kKeyNotReady && key != ScsiSense::kKeyUnitAttention &&
                key != ScsiSense::kKeyRecovered)
                break;
        }
        // Reached after a break and after the 120 seconds alike, so a drive that never settled
        // still gets its second attempt.
        return attempt();
    });
}

bool ZQUnixTapeImpl::ReleaseDrive() {
    return Run("ReleaseDrive", "ZQUnixTapeImpl::ReleaseDrive", [&] {
        m_pTape->ReleaseDrive();
        return true;
    });
}

bool ZQUnixTapeImpl::ResetDrive() {
    return Run("ResetDrive", "ZQUnixTapeImpl::ResetDrive", [&] {
        m_pTape->ResetDrive();
        return true;
    });
}

bool ZQUnixTapeImpl::ResetBus() {
    return Run("ResetBus", "ZQUnixTapeImpl::ResetBus", [&] {
        m_pTape->ResetBus();
        return true;
    });
}

// Does not go through Run: a missing object or a closed target gives false without setting an
// error, and lun keeps its value.
bool ZQUnixTapeImpl::GetLun(unsigned long& lun) {
    LogEventMessage(3, "call ZQUnixTapeImpl::GetLun().");
    if (!m_pTape || !m_pTape->getTarget().isOpen()) return false;
    lun = static_cast<unsigned long>(m_pTape->getTarget().getLun());
    return true;
}

// Only a changed or missing cartridge counts as a failure. Other sense data, such as a drive that
// is still becoming ready, is reported as good, so true does not mean that the drive can take a
// command now.
bool ZQUnixTapeImpl::DoCheckStatus(unsigned long) {
    return Run("DoCheckStatus", "ZQUnixTapeImpl::DoCheckStatus", [&] {
        unsigned char buffer[kSenseLength];
        TestUnitReady(buffer);
        UXScsiSense const sense(buffer, kSenseLength);
        if (sense.key() == ScsiSense::kKeyNoSense) return true;
        if (sense.asc() == ScsiSense::kAscMediumMayHaveChanged && sense.ascq() == ScsiSense::kAscqNone) {
            SetErrorCode(MMErr::kMediaChanged, "Media In drive has changed.");
        } else if (sense.asc() == ScsiSense::kAscNoMedium && sense.ascq() == ScsiSense::kAscqNone) {
            SetErrorCode(MMErr::kNoDevice, "There is no Media in drive.");
        } else {
            return true;
        }
        // The text was stored by SetErrorCode just above, so the log and the caller see the same
        // words.
        LogEventMessage(1, m_lastErrorText);
        return false;
    });
}

// The time-out argument is unnamed and not handed to the library, here and in the other Do
// methods.
bool ZQUnixTapeImpl::DoRewind(unsigned long) {
    return Run("DoRewind", "ZQUnixTapeImpl::DoRewind", [&] {
        m_pTape->rewind();
        return true;
    });
}

bool ZQUnixTapeImpl::DoLoad(unsigned long) {
    return Run(nullptr, "ZQUnixTapeImpl::DoLoad", [&] {
        // Set again at each load, because m_giFlag may have changed since the constructor looked
        // at it.
        if (AlertsOff()) ZqTapeAlert::disableTapeAlert = true;
        // The answer is kept for LogTapeAlerts, which stays silent without it; asking once per
        // load spares a query at each later failure.
        m_bTapeAlertSupport = ZqTapeAlert::areAlertsSupported(m_pTape->getTarget());
        m_pTape->load();
        return true;
    });
}

bool ZQUnixTapeImpl::DoUnload(unsigned long) {
    return Run("DoUnload", "ZQUnixTapeImpl::DoUnload", [&] {
        m_pTape->unload();
        // Alerts are read after the unload has returned, so that those raised by it are logged
        // too. If unload throws, this line is skipped.
        LogTapeAlerts();
        return true;
    });
}

bool ZQUnixTapeImpl::DoForwardFileMark(unsigned long count, unsigned long) {
    return Run("DoForwardFileMark", "ZQUnixTapeImpl::DoForwardFileMark", [&] {
        if (!FitsLibrary(count, MMErr::kInvalidBufferLength, "File mark count")) return false;
        m_pTape->forwardFileMarks(static_cast<int>(count));
        return true;
    });
}

bool ZQUnixTapeImpl::DoBackwardFileMark(unsigned long count, unsigned long) {
    return Run("DoBackwardFileMark", "ZQUnixTapeImpl::DoBackwardFileMark", [&] {
        if (!FitsLibrary(count, MMErr::kInvalidBufferLength, "File mark count")) return false;
        m_pTape->backwardFileMarks(static_cast<int>(count));
        return true;
    });
}

// True means the whole length was read. A short read gives false, with the reason in the error
// code and the byte count in done, so the caller must look at done on failure as well.
bool ZQUnixTapeImpl::DoRead(unsigned char* buffer, unsigned long length, unsigned long& done, unsigned long) {
    return Run("DoRead", "ZQUnixTapeImpl::DoRead", [&] {
        if (!FitsLibrary(length, MMErr::kInvalidBufferLength, "Read length")) return false;
        int const want = static_cast<int>(length);
        int got = m_pTape->read(buffer, want);
        if (got == want) {
            done = static_cast<unsigned long>(got);
            return true;
        }
        // End of data is tested before the file mark, so it wins when the library reports both.
        if (m_pTape->isEOD()) {
            SetErrorCode(MMErr::kEndOfData, "End of data encountered");
        } else if (m_pTape->isEOF()) {
            SetErrorCode(MMErr::kFileMark, "End of tape file encountered");
        } else {
            SetErrorCode(MMErr::kTapeHardwareError, "IO Device Error");
        }
        if (got > 0) {
            // Some data followed by a stop calls for one more read of the remainder. With 65536
            // wanted and 40000 read, it asks for 25536 bytes at offset 40000, and done becomes the
            // sum of both. The result stays false even if the buffer is now full.
            got += m_pTape->read(buffer + got, want - got);
            // The follow-up passed a mark: the caller must count the file it left.
            if (m_pTape->isEOF()) SetErrorCode(MMErr::kFileMark, "End of tape file encountered");
        }
        LogTapeAlerts();
        done = static_cast<unsigned long>(got);
        return false;
    });
}

// Early warning at the end of the tape is reported as failure even when the whole block went out.
// done then equals length, and the caller must not write that block again.
bool ZQUnixTapeImpl::DoWrite(unsigned char const* buffer, unsigned long length, unsigned long& done,
                             unsigned long) {
    return Run("DoWrite", "ZQUnixTapeImpl::DoWrite", [&] {
        if (!FitsLibrary(length, MMErr::kInvalidBufferLength, "Write length")) return false;
        int const put = m_pTape->write(buffer, static_cast<int>(length));
        // Stored before the test below, so that the count is right on the failing path too.
        done = static_cast<unsigned long>(put);
        if (m_pTape->isLogicalEOT() || static_cast<unsigned long>(put) != length) {
            SetErrorCode(MMErr::kLogicalEndOfTape, "Logical EOT encountered");
            LogTapeAlerts();
            return false;
        }
        return true;
    });
}

bool ZQUnixTapeImpl::DoWriteFileMark(unsigned long count, unsigned long, bool sync) {
    return Run("DoWriteFileMark", "ZQUnixTapeImpl::DoWriteFileMark", [&] {
        // The caller's wish alone is not enough: synchronous marks also need the global flag or
        // ForcedSyncMarks. With sync false the other two have no say.
        bool const syncOn =
            sync && ((ZQScsiTapeDrive::m_giFlag & ZQScsiTapeDrive::kFlagSyncFileMarks) != 0 || ForcedSyncMarks());
        LogEventMessage(3, syncOn ? "Sync Write filemark has been enabled." : "Sync Write filemark has been disabled.");
        m_pTape->setSyncWFM(syncOn);
        // Marks are written one at a time, so an exception in the middle leaves the earlier ones
        // on the tape. A count of 0 writes none and only sets the mode.
        for (unsigned long i = 0; i < count; ++i) m_pTape->writeFileMark();
        return true;
    });
}

bool ZQUnixTapeImpl::GetDeviceSerialNumber(std::string& serial) {
    return Run("GetDeviceSerialNumber", "ZQUnixTapeImpl::GetDeviceSerialNumber", [&] {
        // Fetched into a local first, so serial keeps its old value if the library throws.
        std::string got = m_pTape->getSerialNumber();
        serial = std::move(got);
        return true;
    });
}

bool ZQUnixTapeImpl::SetCompression(bool on) {
    return Run("SetCompression", "ZQUnixTapeImpl::SetCompression", [&] {
        m_pTape->setCompression(on);
        return true;
    });
}

// False after an unknown access type, a refused lock or an exception before the tape object was
// made.
bool ZQUnixTapeImpl::IsValid() { return m_pTape != nullptr; }

bool ZQUnixTapeImpl::DoReadTapePosition(int& position) {
    return Run("DoReadTapePosition", "ZQUnixTapeImpl::DoReadTapePosition", [&] {
        m_pTape->readPosition(position);
        return true;
    });
}

bool ZQUnixTapeImpl::SetBlockSize(unsigned long size) {
    return Run("SetBlockSize", "ZQUnixTapeImpl::SetBlockSize", [&] {
        if (!FitsLibrary(size, MMErr::kInvalidBlockSize, "Block size")) return false;
        // The drive is set first. If it refuses by throwing, the base class is not called and does
        // not take over a size the drive never accepted.
        m_pTape->setBlockSize(static_cast<int>(size));
        return ZQBaseTapeImpl::SetBlockSize(size);
    });
}

// True means only that the command was handed over without an exception, not that the drive
// carried it out. The caller must read key: 0 is good, and 0xFF means that no sense was obtained.
bool ZQUnixTapeImpl::SendSCSICommand(unsigned direction, unsigned timeoutMs, unsigned char* cdb, unsigned cdbLength,
                                     unsigned char* buffer, unsigned bufferLength, unsigned char& key,
                                     unsigned char& asc, unsigned char& ascq) {
    // Preset so that a return without sense cannot pass for success. eraseTape relies on it: 0xFF
    // is neither key 0 nor key 1, so the erase is reported as failed.
    key = asc = ascq = 0xFF;
    return Run("SendSCSICommand", "ZQUnixTapeImpl::SendSCSICommand", [&] {
        if (!FitsLibrary(cdbLength, MMErr::kInvalidBufferLength, "CDB length") ||
            !FitsLibrary(bufferLength, MMErr::kInvalidBufferLength, "Data length")) {
            return false;
        }
        // Zeroed, so a command that completes without sense reads as key 0.
        unsigned char sense[kSenseLength] = {};
        // Only kDirectionOut yields true here, so any other direction value is treated as a
        // transfer from the drive.
        int const rc = m_pTape->sendSCSI(cdb, static_cast<int>(cdbLength), buffer, static_cast<int>(bufferLength),
                                         direction == kDirectionOut, false, sense, kSenseLength, timeoutMs);
        if (rc == 0) {
            UXScsiSense const s(sense, kSenseLength);
            key = static_cast<unsigned char>(s.key());
            asc = static_cast<unsigned char>(s.asc());
            ascq = static_cast<unsigned char>(s.ascq());
        }
        return true;
    });
}

bool ZQUnixTapeImpl::GetMediaType(int& mediaType) {
    return Run("GetMediaType", "ZQUnixTapeImpl::GetMediaType", [&] {
        m_pTape->getMediaType(mediaType);
        return true;
    });
}

// Called after an unload, a short read and the end of the tape on writing. It is silent when
// alerts are off, not supported or none is set, and it leaves the stored error alone.
void ZQUnixTapeImpl::LogTapeAlerts() {
    if (AlertsOff() || !m_bTapeAlertSupport || !m_pTape) return;
    ZqTapeAlert const alert(m_pTape->getTarget());
    if (!alert.anySet()) return;
    LogEventMessage(1, "##########TAPE ALERT##############");
    LogEventMessage(1, alert.getMessage());
    LogEventMessage(1, "##########END OF TAPE ALERT##############");
}

// Follows a cleaning run by polling the unit once a second until the drive shows that it has
// finished or the time is up. A last poll and the alert flags then decide the result, so reaching
// the time-out is not in itself a failure.
bool ZQUnixTapeImpl::CleanDrive(unsigned long timeoutSec) {
    try {
        LogEventMessage(3, "ZQUnixTapeImpl::CleanDrive() called");
        Guard("ZQUnixTapeImpl::CleanDrive");
        // Set once the drive has named a cleaning cartridge. Until then each not-ready answer is
        // swallowed by the !seen branch, so a drive that starts out empty or still loading is not
        // taken for one that has finished.
        bool seen = false;
        bool announced = false;
        int lastKey = 255, lastAsc = 255, lastAscq = 255;
        int64_t const start = ZqTime::WallSeconds();
        unsigned char buffer[kSenseLength];
        for (;;) {
            uint64_t const elapsed = static_cast<uint64_t>(ZqTime::WallSeconds() - start);
            // A time-out of 0 leaves at once without a poll in the loop; the last poll below still
            // runs.
            if (elapsed >= timeoutSec) break;
            TestUnitReady(buffer);
            UXScsiSense const sense(buffer, kSenseLength);
            int const key = sense.key(), asc = sense.asc(), ascq = sense.ascq();
            // Sense that can mark the end of cleaning: becoming ready, initializing required, or
            // no medium without further detail.
            bool const ending = (asc == ScsiSense::kAscNotReady && (ascq == ScsiSense::kAscqBecomingReady ||
                                                                    ascq == ScsiSense::kAscqInitializingRequired)) ||
                                (asc == ScsiSense::kAscNoMedium && ascq == ScsiSense::kAscqNone);
            if (key != ScsiSense::kKeyNotReady && key != ScsiSense::kKeyUnitAttention) {
                if (key != lastKey && asc != lastAsc && ascq != lastAscq) {
                    LogEventMessage(1, sense.toString());
                    lastKey = key, lastAsc = asc, lastAscq = ascq;
                }
            } else if (key == ScsiSense::kKeyNotReady && !seen) {
                if (asc == ScsiSense::kAscIncompatibleMedium && ascq == ScsiSense::kAscqCleaningCartridge) seen = true;
            } else if (key == ScsiSense::kKeyNotReady && ending && !announced) {
                LogEventMessage(1, "Cleaning operation is about to finish.");
                announced = true;
                // The first sign of the end is only announced. The drive gets 15 seconds, and a
                // second such answer is needed to leave the loop, so a brief transition does not
                // end the wait too early.
                YJSLEEP_InTeRnAl(kCleanEndingMs);
            } else if (key == ScsiSense::kKeyNotReady && ending) {
                LogEventMessage(1, "Cleaning operation finished and the media has been unloaded");
                break;
            } else if (key == ScsiSense::kKeyNotReady && asc == ScsiSense::kAscNoMedium &&
                       ascq == ScsiSense::kAscqMediumLoadable) {
                YJSLEEP_InTeRnAl(kCleanEjectedMs);
                LogEventMessage(1, "Sense info: ASC = 0x3a, ASCQ = 0x04, Cleaning operation has finished successfully!!");
                break;
            }
            YJSLEEP_InTeRnAl(kCleanPollMs);
        }
        TestUnitReady(buffer);
        UXScsiSense const last(buffer, kSenseLength);
        // Fully clear sense means a cartridge is loaded and ready for use. A cleaning cartridge
        // would not give that answer, so what was inserted holds data.
        if (last.key() == ScsiSense::kKeyNoSense && last.asc() == ScsiSense::kAscNone &&
            last.ascq() == ScsiSense::kAscqNone) {
            SetErrorCode(MMErr::kDataCartridgeNotCleaning,
                         "Cleaning operation detected that a data Cartridge is loaded in the drive instead of Cleaning "
                         "Media.");
            LogEventMessage(1, m_lastErrorText);
            return false;
        }
        // The drive is asked directly here and not through m_bTapeAlertSupport, which is set by
        // DoLoad, and a cleaning cartridge need not have gone through that.
        if (ZqTapeAlert::areAlertsSupported(m_pTape->getTarget())) {
            ZqTapeAlert const alert(m_pTape->getTarget());
            if (alert.isSet(kExpiredCleaningFlag)) {
                SetErrorCode(MMErr::kCleaningTapeExpired, "The cleaning tape has expired");
                LogEventMessage(1, m_lastErrorText);
                return false;
            }
        }
        return true;
    } catch (ZqException const& e) {
        // Library failures are not sorted by type here; each becomes kBadParameter with the
        // formatted text of the exception.
        SetErrorCode(MMErr::kBadParameter, e.formatError());
        LogEventMessage(-1, m_lastErrorText);
        return false;
    }
}

// Shared body of the five cartridge tests, which differ only in the library member they pass.
// wormFlag is filled by that member, and the return value is its verdict.
bool ZQUnixTapeImpl::WormTest(char const* name, bool (ZqTapePT::*test)(int&), int& wormFlag) {
    LogEventMessage(3, std::string("call ZQUnixTapeImpl::") + name + "().");
    // No catch here: the drive object catches what the test throws.
    Guard((std::string("ZQUnixTapeImpl::") + name).c_str());
    bool const worm = (m_pTape->*test)(wormFlag);
    if (worm) LogEventMessage(1, "WORM MEDIA DETECTED");
    return worm;
}

bool ZQUnixTapeImpl::isAITWormCartridge(int& wormFlag) {
    return WormTest("isAITWormCartridge", &ZqTapePT::isAITWormCartridge, wormFlag);
}

bool ZQUnixTapeImpl::is3592WormCartridge(int& wormFlag) {
    return WormTest("is3592WormCartridge", &ZqTapePT::is3592WormCartridge, wormFlag);
}

bool ZQUnixTapeImpl::isSTKVolSafeWormCartridge(int& wormFlag) {
    return WormTest("isSTKVolSafeWormCartridge", &ZqTapePT::isSTKVolSafeWormCartridge, wormFlag);
}

bool ZQUnixTapeImpl::isDLTWormCartridge(int& wormFlag) {
    return WormTest("isDLTWormCartridge", &ZqTapePT::isDLTWormCartridge, wormFlag);
}

bool ZQUnixTapeImpl::isLTOWormCartridge(int& wormFlag) {
    return WormTest("isLTOWormCartridge", &ZqTapePT::isLTOWormCartridge, wormFlag);
}

bool ZQUnixTapeImpl::convertToWormCartridge(int mediaType) {
    bool converted = false;
    // Other media types get false and a log line, but no error code and no exception, even without
    // a tape object, because Guard is asked only on this branch.
    if (mediaType == kDltWormMediaType) {
        Guard("ZQUnixTapeImpl::convertToWormCartridge");
        converted = m_pTape->convertToDLTWormCartridge(kDltWormMediaType);
    } else {
        LogEventMessage(1, ZqFormat("convertToWormCartridge: Operation not supported for mediaType %d.", mediaType));
    }
    if (converted) {
        LogEventMessage(1, ZqFormat("convertToWormCartridge: Converted media to WORM for MediaType %d.", mediaType));
    }
    return converted;
}

// Counts file marks from startFileMark until the end of data, and makes sure that the last file is
// closed by a mark. lastFileMark is 0 on failure, so only a true result makes it usable.
bool ZQUnixTapeImpl::ForwardToEODForWorm(int startFileMark, int& lastFileMark) {
    lastFileMark = 0;
    return Run("ForwardToEODForWorm", "ZQUnixTapeImpl::ForwardToEODForWorm", [&] {
        // A negative start would space backward and count file marks that are not there.
        if (startFileMark < 0) {
            SetErrorCode(MMErr::kBadParameter,
                         ZqFormat("File mark %d to start from is negative.", startFileMark));
            return false;
        }
        m_pTape->load();
        // The count starts from where load leaves the tape, so the load must come before the
        // spacing.
        m_pTape->forwardFileMarks(startFileMark);
        for (int step = 1; step <= kWormMaxSteps; ++step) {
            try {
                m_pTape->forwardFileMarks(1);
            } catch (ZqTapeEOD const&) {
                // Both start at -1, so positions that were not filled in fail the atEnd > 0 test
                // and do not pass for a match.
                int atEnd = -1, afterCheck = -1;
                m_pTape->readPosition(atEnd);
                // Steps back over the last mark and forward again. Landing at the same position
                // means that nothing follows the mark. With data behind it the two differ, say 120
                // at the end against 101 just after the mark.
                m_pTape->backwardFileMarks(1);
                m_pTape->forwardFileMarks(1);
                m_pTape->readPosition(afterCheck);
                if (atEnd > 0 && atEnd == afterCheck) {
                    // The step that met the end passed no mark and is not counted: from mark 5
                    // with the end met in step 3, two marks were passed and the result is 7.
                    lastFileMark = startFileMark + step - 1;
                    LogEventMessage(1, ZqFormat("ForwardToEODForWorm: actualLastFM = %d.", lastFileMark));
                } else {
                    // The last file has no closing mark, so one is written at the end of data. The
                    // tape has to be moved there first, because the check left it behind the
                    // previous mark. In the example above the result is 8.
                    m_pTape->positionToEOD();
                    m_pTape->writeFileMark();
                    lastFileMark = startFileMark + step;
                    LogEventMessage(1, ZqFormat("ForwardToEODForWorm: Wrote a new FM. actualLastFM = %d.",
                                                lastFileMark));
                }
                return true;
            }
        }
        // Reporting success here would hand the volume a file count of 0.
        SetErrorCode(MMErr::kTapeError,
                     ZqFormat("end of data not found within %d file marks", kWormMaxSteps));
        return false;
    });
}
