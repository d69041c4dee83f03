// Maintenance and identification: erase, cleaning, compression, serial number, media type
// and TapeAlert state.
#include "ZQScsiTape/ZQScsiTapeDrive.h"

#include <algorithm>
#include <iterator>

namespace {


// ERASE(6) with LONG set: the rest of the partition from the head; IMMED clear, so the
// status comes when the erase is done.
constexpr unsigned char kEraseCdb[6] = {0x19, 0x01, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned kEraseTimeoutMs = 12u * 3600u * 1000u;
// SendSCSICommand's direction for a command that brings data from the drive.
constexpr size_t kTapeAlertFlagCount = 64;
// Sense keys under which an erase has been done: NO SENSE and RECOVERED ERROR.
constexpr unsigned char kSenseNoSense = 0;
constexpr unsigned char kSenseRecovered = 1;

}  // namespace

int ZQScsiTapeDrive::eraseTape(bool fromBOT) {
    LogEventMessage(1, std::string("!!!!Tape Erase Starts ") + (fromBOT ? "From BOT" : "From Current Position") +
                           " !!!!");
    Framed(DeniedText("eraseTape"), CaughtText("eraseTape"), false, [&](ZQBaseTapeImpl& impl) {
        if (fromBOT) rewind();
        if (m_lastErrorCode != 0) return;
        unsigned char cdb[sizeof kEraseCdb];
        std::copy(std::begin(kEraseCdb), std::end(kEraseCdb), cdb);
        unsigned char key = 0, asc = 0, ascq = 0;
        if (!impl.SendSCSICommand(ZQBaseTapeImpl::kDirectionIn, kEraseTimeoutMs, cdb, sizeof cdb, nullptr, 0, key, asc, ascq)) {
            CopyImplError();
            return;
        }
        // A refused erase (no sense at all, or a key that is not good news) must never be
        // reported as done: the tape would be taken for blank.
        if (key != kSenseNoSense && key != kSenseRecovered) {
            SetErrorCode(TapeErrorCode(MMErr::kTapeHardwareError), ZQBaseTapeImpl::GetSCSIErrorCode(key, asc, ascq));
            return;
        }
        if (fromBOT) rewind();
    });
    LogEventMessage(1, "!!!!Tape Erase Ends!!!!");
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::cleanDrive() {
    Trace("cleanDrive");
    QuietOp("cleanDrive", [&](ZQBaseTapeImpl& impl) { return impl.CleanDrive(cleanDriveTimeOut()); });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::setCompression(bool on) {
    Trace("setCompression");
    QuietOp("setCompression", [&](ZQBaseTapeImpl& impl) { return impl.SetCompression(on); });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::getSerialNumber(std::string& serial) {
    Trace("getSerialNumber");
    QuietOp("getSerialNumber", [&](ZQBaseTapeImpl& impl) { return impl.GetDeviceSerialNumber(serial); });
    return ConvertToZQScsiTapeDriveError();
}

bool ZQScsiTapeDrive::tapeAlertSupport() {
    Trace("tapeAlertSupport");
    bool supported = false;
    Op("tapeAlertSupport", [&](ZQBaseTapeImpl& impl) { return supported = impl.TapeAlertSupport(); });
    return supported;
}

std::string ZQScsiTapeDrive::getTapeAlertString() {
    char const* const name = "getAlertCauseString";
    Trace(name);
    std::string result;
    Framed(DeniedText(name), CaughtText(name), true, [&](ZQBaseTapeImpl& impl) {
        std::vector<bool> const& flags = impl.GetTapeAlertFlags();
        if (flags.size() != kTapeAlertFlagCount)
            LogEventMessage(3, "Tape Alert for this platform is not supported.");
        for (size_t i = 0; i < flags.size(); ++i) {
            if (!flags[i]) continue;
            auto const flag = static_cast<unsigned int>(i + 1);
            result += impl.getAlertString(flag);
            result += impl.getAlertRecString(flag);
        }
    });
    return result;
}

int ZQScsiTapeDrive::getMediaType() {
    Trace("getMediaType");
    Framed(DeniedText("getMediaType"), CaughtText("getMediaType"), true, [&](ZQBaseTapeImpl& impl) {
        int type = 0;
        if (impl.GetMediaType(type) && type != 0) {
            m_mediaType = type;
            return;
        }
        LogEventMessage(3, "Media type identification failed.");
    });
    return m_mediaType;
}
