#pragma once
// Error base of the media manager's clients: a 32-bit code and a 2,048-character text,
// plus the one conversion of platform errors (errno, Windows, media manager) to
// media-manager numbers and of those numbers to job-event ids.
#include <cstdint>

#include "platform/base/YjError.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMEventIds.h"

class MMS2BaseError {
public:
    static constexpr int kErrorStringSize = 2048;
    // Number given to a platform error that the table does not know.
    static constexpr int64_t kUnknownPlatformError = MMErr::kUnknownPlatformError;
    // Event id of a number without an event of its own: the id of the disk pending cause.
    static constexpr int kGenericMediaEvent = MMEvent::kCauseDisk;

    MMS2BaseError() = default;
    virtual ~MMS2BaseError();

    void setErrorCode(int code) { m_iErrorCode = code; }
    int getErrorCode() const { return m_iErrorCode; }

    // Media-manager number of a platform error; 0 for success.
    static int64_t ConvertToMMError(CYjError const& error);
    // Event id of the job pending reason that belongs to a media, mover or database code.
    static int getEvEventErrorCodeID(int64_t code);
    // Whether a number means that data on the media cannot be read back as it was written.
    // withDataMover also counts the data mover's numbers for a damaged record header, chunk
    // or record data.
    static bool IsErrorBadDataOnMedia(int64_t code, bool withDataMover);
    // Media-manager number of a tape sense: rows by ASC/ASCQ whatever the key, then by key;
    // kSenseNotConverted when neither knows it.
    static int ConvertSCSIErrorToMMError(unsigned char key, unsigned char asc, unsigned char ascq);
    // Media-manager number of a SCSI status byte.
    static int ConvertSCSIStatusToMMError(int status);
    // Media-manager number of a tape drive object's last error. The drive objects already
    // keep media-manager numbers, so they pass unchanged.
    static int64_t ZQScsiTapeErrorConvertToMMError(int64_t code) { return code; }
    // The media manager's advice to the operator for an error number; null when it has none.
    static char const* getAdvise(int64_t code);

protected:
    int m_iErrorCode = 0;
    char m_szErrorString[kErrorStringSize] = {};
};
