// Drive initialisation of the tape file systems: drive usability, serial number,
// reservations and the position-verification setting.
#include "MediaFileSystem/nttape.h"

#include <string>

#include "MediaFileSystem/ndmpTape.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MMErrorCodes.h"

namespace {
// Bits of the label parameters' attribute word.
constexpr uint32_t kAttrCheckSerial = 1u << 17;
constexpr uint32_t kAttrTapeAlerts = 1u << 19;
constexpr uint32_t kAttrPersistentReservation = 1u << 24;
constexpr uint32_t kAttrCleanOnCrcError = 1u << 25;
// Bit of the drive details' attribute word.
constexpr uint32_t kDriveScsi2Reservation = 0x2;

// Applies to directly attached drives; an NDMP drive gets one try.
constexpr int kPersistentReserveTries = 3;
constexpr uint64_t kPersistentReserveWaitMs = 1000;
// A rescan re-creates the drive object at most this often per check.
constexpr int kRescanPasses = 2;
// Longer drive texts are replaced by a short one in the error string.
constexpr size_t kMaxSerialErrorText = 100;

constexpr char kMismatchText[] = "Serial Number of the drive is mismatched. The Drive Access Paths may have changed";

// Either text contains the other; an empty serial number never matches.
bool PartialSerialMatch(std::string const& expected, std::string const& got) {
    // Needed because find on an empty string succeeds at position 0, so a drive that returned no
    // serial number would match whatever was expected.
    if (got.empty()) return false;
    return expected.find(got) != std::string::npos || got.find(expected) != std::string::npos;
}
}  // namespace

// Returns 0 when the drive is ready and -1 at the first step that fails. The order matters: the
// records are checked before they are dereferenced, the drive is made usable before it is asked
// for its serial number, and the reservation comes last, so a drive refused for its serial number
// is not reserved.
template <class D>
int TapeFsOps<D>::InitDrive() {
    D& s = self();
    // Reset here as well as in ApplyDriveOptions, because a DR reader skips that method and would
    // otherwise keep the value of an earlier initialisation.
    if constexpr (D::kDirect) s.m_bCleaningOnCrcError = false;
    bool const drReader = s.m_nMediaOpType == DM_USER_APPLN_DR_READER;
    if constexpr (!D::kDirect) {
        if (drReader) return 0;
    }

    // A DR reader on a direct drive goes straight to the position-verification setting, so it
    // needs neither m_pOMLParams nor m_pDriveDetails.
    if (!drReader) {
        if (CheckDriveRecords() != 0) return -1;
        uint32_t const attributes = s.m_pOMLParams->m_nAttributes;
        bool const scsi2 = (s.m_pDriveDetails->m_nAttributes & kDriveScsi2Reservation) != 0;
        long long const token = s.JobId();
        if (EnsureUsableDrive(token) != 0) return -1;
        bool const persistent = (attributes & kAttrPersistentReservation) != 0;
        ApplyDriveOptions(attributes);
        if (CheckDriveSerial(attributes, token) != 0) return -1;
        if (TakeReservation(persistent, scsi2) != 0) return -1;
    }

    if constexpr (D::kDirect) {
        // Read at every initialisation: the first one runs before any write mode is set.
        s.m_bVerifyTapePosition = false;
        unsigned long verify = 0;
        // Verification is on only if the value could be read and is not zero.
        if (D::CargohostNumber(tapefs::kVerifyTapePosition, verify) && verify != 0)
            s.m_bVerifyTapePosition = true;
    }
    return 0;
}

// Guards the later steps, which use both records without testing them again. A missing record is
// reported through the two error texts and -1.
template <class D>
int TapeFsOps<D>::CheckDriveRecords() {
    D& s = self();
    if (!s.m_pOMLParams) {
        s.Log(1, "m_pOMLParams object is invalid while checking for serial number");
        s.m_sDriveError = "Serial number of the drive is missing that is needed to validate the drive";
        s.m_sErrorString = s.m_sDriveError;
        return -1;
    }
    if (!s.m_pDriveDetails) {
        s.Log(1, "m_pDriveDetails object NULL");
        s.m_sDriveError = "Scsi Update cannot be completed as the drive details are NULL";
        s.m_sErrorString = s.m_sDriveError;
        return -1;
    }
    return 0;
}

// The rescan hook; on a rescan the drive object is made anew at the device it found.
// False ends the initialisation.
template <class D>
bool TapeFsOps<D>::RescanDrive(int& passes, long long token) {
    D& s = self();
    // The counter belongs to the caller, so each check has its own limit. With kRescanPasses at 2,
    // the first rescan makes it 1 and returns true, and the caller tests the new drive. The second
    // makes it 2, still replaces the drive object, but returns false and ends the initialisation.
    ++passes;
    std::string device;
    // Any answer but 1 leaves the present drive object and the recorded error as they are.
    if (s.checkAndDoScsiUpdate(s.m_pDriveDetails->m_nDriveId, device, s.m_pDriveDetails->m_szDevicePath) != 1)
        return false;
    int access = 0;
    if constexpr (D::kDirect) access = s.m_nAccessType;
    // The pointer may be null here, since EnsureUsableDrive also calls this when no drive object
    // exists; delete accepts that.
    delete s.m_pDrive;
    s.m_pDrive = ZQScsiTapeDrive::instance(s.m_nMediaType, device, token, access, "", "", "", -1);
    s.Log(1, "Re-Created ZqScsiTape Object after rescan..");
    if (passes >= kRescanPasses) return false;
    // The error is cleared only when another round follows, so the failure just recorded does not
    // outlive a successful retry.
    s.MediaFSSetLastError(0);
    return true;
}

// A direct drive is tested again after each rescan until it is valid or RescanDrive gives up. The
// error is recorded before the rescan, so it is already in place if that returns false. An NDMP
// drive is only tested, not re-created.
template <class D>
int TapeFsOps<D>::EnsureUsableDrive(long long token) {
    D& s = self();
    if constexpr (D::kDirect) {
        int passes = 0;
        while (!s.m_pDrive || !s.m_pDrive->isValid()) {
            s.Log(1, "Could not instantiate a SCSITapeDrive object ");
            int64_t const code = DriveError();
            s.Log(1, "Encounted the error %s while instantiating the SCSITapeDrive Object", s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.MediaFSSetLastError(code);
            if (!RescanDrive(passes, token)) return -1;
        }
    } else {
        if (!s.HaveDrive("ndmp_fs_tape::InitSpecific")) return -1;
    }
    return 0;
}

template <class D>
void TapeFsOps<D>::ApplyDriveOptions(uint32_t attributes) {
    // The sense is inverted: a set attribute bit gives false for the "off" flag, a clear bit gives
    // true. The flag is set through the class, not through m_pDrive, so it is not tied to one
    // drive object.
    ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagTapeAlertOff, (attributes & kAttrTapeAlerts) == 0);
    if constexpr (D::kDirect) {
        D& s = self();
        ZQPI_Cargohost cargohost;
        ZQPI_Focus focus;
        // This step only turns the flag on; a zero setting, or a focus that cannot be set, leaves
        // it as it was.
        if (cargohost.setFocus(focus.getFocus()) && cargohost.getSyncWriteFileMark() != 0)
            ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSyncFileMarks, true);
        s.m_bCleaningOnCrcError = (attributes & kAttrCleanOnCrcError) != 0;
        s.Log(2, s.m_bCleaningOnCrcError
                     ? "The option to mark the drives as cleaning when CRC errors has been encountered has been selected "
                     : "The option to mark the drives as cleaning when CRC errors has NOT been selected ");
    }
}

template <class D>
int TapeFsOps<D>::CheckDriveSerial(uint32_t attributes, long long token) {
    D& s = self();
    std::string const expected = s.m_pOMLParams->m_szDriveSerialNumber;
    // Without the attribute bit or an expected number the check passes without asking the drive.
    // This also keeps an empty expected text away from PartialSerialMatch, where it would match
    // any number.
    if ((attributes & kAttrCheckSerial) == 0 || expected.empty()) return 0;
    int passes = 0;
    for (;;) {
        // Tested in every round, because RescanDrive may have put a new object in place that is
        // null or not valid.
        if (!s.m_pDrive || !s.m_pDrive->isValid()) {
            s.Log(1, "SCSITapeDrive object is invalid while checking for serial number");
            return -1;
        }
        std::string got;
        // A serial number that cannot be read ends the check at once; only a mismatch leads to a
        // rescan.
        if (s.m_pDrive->getSerialNumber(got) != 0) {
            int64_t const code = DriveError();
            s.MediaFSSetLastError(code);
            s.Log(1, "Encountered the error %s while getting serial number from Drive", s.m_sDriveError.c_str());
            // A text of 99 characters is kept and one of 100 is replaced. m_sDriveError keeps the
            // full text either way.
            s.m_sErrorString = s.m_sDriveError.size() < kMaxSerialErrorText
                                   ? s.m_sDriveError
                                   : std::string("Failed to get Serial Number from Drive.");
            return -1;
        }
        if (got == expected) {
            s.Log(2, "Serial number %s for drive, access path- %s Matched successfully.", expected.c_str(), s.m_szPath);
            return 0;
        }
        // For example, expected "XY1234" and got "1234" pass, as do the same two the other way
        // round; "1235" does not.
        if (PartialSerialMatch(expected, got)) {
            // Still the reserved drive: it is reserved like any other.
            s.Log(1,
                  "Serial number for drive, access path- %s Matched Partially successfully.Expected [%s], "
                  "Got [%s]",
                  s.m_szPath, expected.c_str(), got.c_str());
            return 0;
        }
        s.MediaFSSetLastError(MMErr::kDriveSerialMismatch);
        s.m_sDriveError = kMismatchText;
        s.Log(1, "%s", kMismatchText);
        s.Log(1, "For Drive access path- %s, Expected Serial Number [%s], Got [%s]", s.m_szPath, expected.c_str(),
              got.c_str());
        s.m_sErrorString = s.m_sDriveError;
        // Only a direct drive can be looked for at another path, so for NDMP the first mismatch is
        // final.
        if constexpr (!D::kDirect) return -1;
        if (!RescanDrive(passes, token)) return -1;
    }
}

template <class D>
int TapeFsOps<D>::TakeReservation(bool persistent, bool scsi2) {
    D& s = self();
    // The persistent reservation wins when both kinds are asked for, and the SCSI2 one is then not
    // tried. With neither, the drive is not touched and the answer is 0.
    if (persistent) return ReservePersistently();
    if (!scsi2) return 0;
    if (s.m_pDrive->reserveDrive() != 0) {
        int64_t const code = DriveError();
        s.Log(1, "Failed to do SCSI2 reservation for drive accesspath %s. Error:(%s).", s.m_szPath,
              s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
        s.MediaFSSetLastError(code);
        return -1;
    }
    s.Log(2, "Successfully completed SCSI2 reservations for drive accesspath %s.", s.m_szPath);
    return 0;
}

template <class D>
int TapeFsOps<D>::ReservePersistently() {
    D& s = self();
    // At least three entries are needed. They are handed over in the order 1, 2, 0, which must be
    // kept when this call is changed.
    int32_t const* numbers = s.m_pOMLParams->m_nReservationNumbers;
    int const tries = D::kDirect ? kPersistentReserveTries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Cleared before each try, so a key left by a failed try or an earlier initialisation is
        // not taken for the new one.
        s.m_sReservationKey.clear();
        if (s.m_pDrive->doForcePR_Reserve(numbers[1], numbers[2], numbers[0], s.m_sReservationKey) == 0) {
            s.Log(2,
                  D::kDirect ? "Successfully completed SCSI3 reservation for drive accesspath %s. Reservation Key:(%s)"
                             : "Successfully completed SCSI reservation for drive accesspath %s. Reservation Key:(%s)",
                  s.m_szPath, s.m_sReservationKey.c_str());
            return 0;
        }
        int64_t const code = DriveError();
        if constexpr (D::kDirect) {
            s.Log(1, "Failed to do SCSI3 reservation for drive accesspath %s. Error:(%s). Retrying...", s.m_szPath,
                  s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.MediaFSSetLastError(code);
            // The wait follows every failed try, the last one included: three failures cost three
            // waits of 1000 before -1 is returned.
            YJSLEEP_InTeRnAl(kPersistentReserveWaitMs);
        } else {
            s.MediaFSSetLastError(code);
            s.Log(1, "Failed to do SCSI reservation for drive accesspath %s. Error:(%s)", s.m_szPath,
                  s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
        }
    }
    // A key that was not reserved with is nothing to release.
    s.m_sReservationKey.clear();
    if constexpr (D::kDirect)
        s.Log(1, "Returning error due to SCSI3 reservation failure for drive accesspath %s. Error:(%s).", s.m_szPath,
              s.m_sDriveError.c_str());
    return -1;
}

// The template bodies are visible only in this file, so InitDrive must be instantiated here for
// callers elsewhere to link. Its private steps are instantiated through their use in it; a step
// called from another .cpp file would need its own line.
TAPEFS_INSTANTIATE(int, InitDrive);
