// Drive encryption of the directly attached tape file system. The key bytes go to the drive
// and nowhere else: never logged, wiped when they are dropped.
#include "MediaFileSystem/nttape.h"

#include "platform/server/MMS2BaseError.h"

// Switches the drive's own encryption on and off and keeps m_activeDriveKey in step with what the
// drive accepted. The key is stored only after SetDataEncrypt returned 0 and cleared only after
// DisableDataEncrypt returned 0, so a refusal leaves the earlier key remembered. Both refusals end
// in RecordEncryptionRefusal, which must call DriveError first because that fills m_sDriveError
// for the log and m_sErrorString. Its errorLine needs exactly one %s. The drive calls answer 0 for
// success, while the methods here answer 1 for success and 0 for failure.
int nt_fs_tapeTapeCat::RecordEncryptionRefusal(char const* errorLine, char const* failure) {
    int64_t const code = DriveError();
    Log(1, errorLine, m_sDriveError.c_str());
    m_sErrorString = m_sDriveError;
    Log(1, "%s", failure);
    MediaFSSetLastError(code);
    return 0;
}

int nt_fs_tapeTapeCat::isHardWareEncryptionSupported() {
    if (!m_pDrive) {
        Log(1, "[%s]: Tape Drive handle is invalid.", "nt_fs_tape::isHardWareEncryptionSupported");
        return 0;
    }
    bool supported = false;
    // A failed query counts as no support: the answer is 1 only when the call returned 0 and also
    // set the flag.
    return m_pDrive->IsSupportedDataEncrypt(supported) == 0 && supported ? 1 : 0;
}

int nt_fs_tapeTapeCat::enableHardwareEncryption(unsigned int keyLength, unsigned char* key) {
    if (keyLength == 0 || !key) {
        Log(1, "[%s]: Key Length passed in invalid or Key value is null. iKeyLength = [%d]",
            "nt_fs_tape::enableHardwareEncryption", static_cast<int>(keyLength));
        return 0;
    }
    if (!m_pDrive) {
        Log(1, "[%s]: Tape Drive handle is invalid.", "nt_fs_tape::enableHardwareEncryption");
        return 0;
    }
    // If key already points at the bytes held by m_activeDriveKey, setData is skipped, so the
    // bucket is not filled from itself.
    if (m_pDrive->SetDataEncrypt(keyLength, key) == 0) {
        // A drive re-created in the middle of the chunk must get the same key again.
        if (m_activeDriveKey.getData() != key) m_activeDriveKey.setData(key, keyLength);
        return 1;
    }
    return RecordEncryptionRefusal("Encountered the error %s while setting Data Encryption key on Tape Drive",
                                   "Failed to set Data Encryption Key on the tape drive");
}

int nt_fs_tapeTapeCat::disableHardwareEncryption() {
    if (!m_pDrive) {
        Log(1, "[%s]: Tape Drive handle is invalid.", "nt_fs_tape::disableHardwareEncryption");
        return 0;
    }
    if (m_pDrive->DisableDataEncrypt() == 0) {
        m_activeDriveKey.clear();
        return 1;
    }
    return RecordEncryptionRefusal("Encountered the error %s while disabling Data Encryption on Tape Drive",
                                   "Failed to disable Data Encryption on the tape drive");
}

// Setting this key or the flag below sends nothing to the drive; only enableHardwareEncryption
// does that.
void nt_fs_tapeTapeCat::setHardwareEncryptionKey(ZqcBucket key) { m_hwEncryptionKey = key; }
ZqcBucket nt_fs_tapeTapeCat::getHardwareEncryptionKey() { return m_hwEncryptionKey; }
void nt_fs_tapeTapeCat::setFlagForTrailerValidation(int state) { m_nTrailerValidationFlag = state; }
int nt_fs_tapeTapeCat::getFlagForTrailerValidation() { return m_nTrailerValidationFlag; }
