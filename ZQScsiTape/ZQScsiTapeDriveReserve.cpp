// Reservation policy: SCSI-2 reserve and release, the reset with its verification, the
// persistent-reservation wrappers and the policies built on them.
#include <cstdio>

#include "ZQScsiTape/ZQScsiTapeDrive.h"

namespace {


// Reported in place of the tape object's own error when a reserve fails for a reason other than a
// reservation conflict or a missing media object.
constexpr int kReserveFailed = 46009;
constexpr int kPersistentRegistrationFailed = 51002;

}  // namespace

// The flag is cleared only after the tape object has confirmed the release. After a failure
// m_bReserved stays as it was, so the drive still counts as reserved.
int ZQScsiTapeDrive::releaseDrive() {
    Trace("releaseDrive");
    QuietOp("releaseDrive", [&](ZQBaseTapeImpl& impl) {
        if (!impl.ReleaseDrive()) return false;
        m_bReserved = false;
        return true;
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::reserveDrive() {
    Trace("reserveDrive");
    QuietOp("reserveDrive", [&](ZQBaseTapeImpl& impl) {
        // A second reserve while the flag is set succeeds without sending a command, so calls need
        // not be paired with releases.
        if (m_bReserved) return true;
        if (impl.ReserveDrive()) {
            m_bReserved = true;
            return true;
        }
        CopyImplError();
        // A conflict and a missing media object keep their own codes so that callers can tell them
        // apart; other failures are folded into 46009.
        if (m_lastErrorCode != TapeErrorCode(MMErr::kReservationConflict) && m_lastErrorCode != TapeErrorCode(MMErr::kNoMediaObject))
            m_lastErrorCode = kReserveFailed;
        // The error has already been stored in m_lastErrorCode, so the body reports true to keep
        // the code chosen above.
        return true;
    });
    return ConvertToZQScsiTapeDriveError();
}

// A reset that reports failure is not believed at once: a reserve followed by a release is tried,
// and if both work the reset counts as done. On each path that gets an answer from the drive,
// m_bReserved is brought in line with what the drive now holds.
int ZQScsiTapeDrive::resetDrive() {
    Trace("resetDrive");
    QuietOp("resetDrive", [&](ZQBaseTapeImpl& impl) {
        if (impl.ResetDrive()) {
            // A reset drops every SCSI-2 reservation: claiming one later would be a lie.
            m_bReserved = false;
            return true;
        }
        LogEventMessage(1, "Device Reset to Drive failed. We will verify if it actually failed or successful by "
                           "doing SCSI Reserve and Release");
        // A failed reserve confirms the failed reset. m_bReserved is left alone here, because
        // nothing showed that an earlier reservation was dropped.
        if (!impl.ReserveDrive()) {
            LogEventMessage(1, "Verified that Device Reset to drive actually failied by sending SCSI Reserve Command "
                               "which also failed.");
            return false;
        }
        if (!impl.ReleaseDrive()) {
            // The verification's reserve stands; close must give it back.
            m_bReserved = true;
            LogEventMessage(1, "While verifying that Device Reset to drive failed, SCSI Release Command to drive "
                               "failed even though SCSI Reserve Command succeeded.");
            return false;
        }
        m_bReserved = false;
        LogEventMessage(1, "Successfully verified that Device Reset to drive was successful by sending SCSI Reserve "
                           "and Release Commands.");
        return true;
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::PR_queryRegKey(std::vector<std::string>& keys) {
    Trace("PR_queryRegKey");
    QuietOp("PR_queryRegKey", [&](ZQBaseTapeImpl& impl) { return impl.QueryPRReg(keys); });
    return ConvertToZQScsiTapeDriveError();
}

// The tape object writes key and type only when it finds a reservation, so a caller that wants to
// see "none" must pass an empty key in. doForcePR_Reserve does so with its fresh holder string.
int ZQScsiTapeDrive::PR_queryRsrv(std::string& key, unsigned long& type) {
    Trace("PR_queryRsrv");
    QuietOp("PR_queryRsrv", [&](ZQBaseTapeImpl& impl) {
        if (impl.QueryPRRsrv(key, type)) return true;
        CopyImplError();
        if (m_lastErrorCode != TapeErrorCode(MMErr::kReservationConflict)) m_lastErrorCode = kPersistentRegistrationFailed;
        return true;
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::PR_register(std::string const& key, bool ignoreExisting) {
    Trace("PR_register");
    QuietOp("PR_register", [&](ZQBaseTapeImpl& impl) {
        if (impl.Register_PR(key, ignoreExisting)) return true;
        CopyImplError();
        // A reservation conflict keeps its own code; other failures become 51002, the same rule as
        // in PR_queryRsrv.
        if (m_lastErrorCode != TapeErrorCode(MMErr::kReservationConflict)) m_lastErrorCode = kPersistentRegistrationFailed;
        return true;
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::PR_reserve(std::string const& key) {
    Trace("PR_reserve");
    QuietOp("PR_reserve", [&](ZQBaseTapeImpl& impl) { return impl.Reserve_PR(key); });
    return ConvertToZQScsiTapeDriveError();
}

// One entry point serves release, clear and preempt, chosen by op. serviceActionKey matters for
// preempt, where it names the holder to displace; the other callers here pass it empty.
int ZQScsiTapeDrive::PR_clear(std::string const& key, std::string const& serviceActionKey, _PR_CLS_OP op) {
    Trace("PR_clear");
    QuietOp("PR_clear", [&](ZQBaseTapeImpl& impl) {
        return impl.Clear_PR(key, serviceActionKey, static_cast<unsigned char>(op));
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::makeReservationKey(int first, int second, int third, std::string& key) {
    key.clear();
    // Three values of up to three characters each ("-99") and the prefix.
    char text[40];
    // The remainder keeps each part to two digits: 7, 12 and 345 give "ZQ071245". Non-negative
    // parts give eight characters, the length in bytes of a SCSI reservation key. Values 100 apart
    // share a key, so 45 and 345 look alike.
    std::snprintf(text, sizeof text, "ZQ%02d%02d%02d", first % 100, second % 100, third % 100);
    key = text;
    return 0;
}

// Takes the persistent reservation whoever holds it: registers the key, asks for the holder, then
// reserves, preempts or leaves things as they are. The key is handed back through the last
// argument even if a later step fails.
int ZQScsiTapeDrive::doForcePR_Reserve(int first, int second, int third, std::string& key) {
    std::string holder;
    unsigned long type = 0;
    makeReservationKey(first, second, third, key);
    // Registration comes first because a drive accepts a persistent reserve or preempt only from a
    // registered initiator.
    if (int const rc = PR_register(key, true); rc != 0) {
        LogEventMessage(1, "Could not register with the drive for reservation");
        return rc;
    }
    // A failed query is not fatal: holder is still empty, so the code goes on to a plain reserve,
    // and the drive refuses that if another host holds it.
    if (PR_queryRsrv(holder, type) != 0)
        LogEventMessage(1, "Failed to query current reservation on the drive..Will try to reserve anyways..");
    if (holder.empty()) {
        LogEventMessage(1, "No reservation on the drive. Going to reserve");
        if (int const rc = PR_reserve(key); rc != 0) {
            LogEventMessage(1, "Failed to do PR reserve on the drive.");
            return rc;
        }
    } else if (holder != key) {
        LogEventMessage(1, "Valid reservation on the drive from another host. Going to pre-empt");
        // Preempt takes our key and the holder's key, and moves the reservation in one command,
        // which leaves no gap for a third host.
        if (int const rc = PR_clear(key, holder, PR_CLS_PREEMPT); rc != 0) {
            LogEventMessage(1, "Failed to do PR Prempt Reserve on the drive.");
            return rc;
        }
    } else {
        LogEventMessage(1, "Reservation on the drive already exists from this host");
    }
    LogEventMessage(1, "Successfully completed PR reserve on the drive.");
    return 0;
}

// Registers first, since a clear is accepted only from a registered initiator. The clear then
// removes the reservation and the registrations of other hosts as well as the one just made.
int ZQScsiTapeDrive::doForcePR_Clear(int first, int second, int third) {
    std::string key;
    makeReservationKey(first, second, third, key);
    if (int const rc = PR_register(key, true); rc != 0) {
        LogEventMessage(1, "Could not register with the drive for reservation.");
        return rc;
    }
    int const rc = PR_clear(key, std::string(), PR_CLS_CLEAR);
    LogEventMessage(1, rc == 0 ? "Successfully cleared reservation and registrations on the drive."
                               : "Failed to clear reservation and registrations on the drive.");
    return rc;
}

// Sends the release without registering, so key must be the one already registered, such as the
// key handed back by doForcePR_Reserve.
int ZQScsiTapeDrive::doPR_Release(std::string const& key) {
    int const rc = PR_clear(key, std::string(), PR_CLS_RELEASE);
    if (rc == 0)
        LogEventMessage(1, "Successfully released reservation for key " + key + " on the drive.");
    else
        LogEventMessage(1, "Failed to release reservation and registrations for key " + key + "  on the drive.");
    return rc;
}
