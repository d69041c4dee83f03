/*
 * Gives the drive's device operations fixed answers without touching a device. Most report
 * kResultError, so a caller sees a failed operation and not a silent success. These bodies define
 * the same members as the working ones, so a program can link only one of the two sets.
 */
#include "ZQScsiTape/ZQScsiTapeDrive.h"

int ZQScsiTapeDrive::eraseTape(bool) { return kResultError; }
int ZQScsiTapeDrive::cleanDrive() { return kResultError; }
int ZQScsiTapeDrive::getSerialNumber(std::string&) { return kResultError; }
int ZQScsiTapeDrive::releaseDrive() { return kResultError; }
int ZQScsiTapeDrive::reserveDrive() { return kResultError; }
int ZQScsiTapeDrive::resetDrive() { return kResultError; }
// Success with supported set to false says that the question was answered and the answer is no.
int ZQScsiTapeDrive::IsSupportedDataEncrypt(bool& supported) {
    supported = false;
    return kResultOk;
}
// Turning off encryption that is not supported has nothing to do, so it succeeds, while
// SetDataEncrypt fails.
int ZQScsiTapeDrive::DisableDataEncrypt() { return kResultOk; }
int ZQScsiTapeDrive::SetDataEncrypt(unsigned int, unsigned char*) { return kResultError; }
int ZQScsiTapeDrive::PR_queryRegKey(std::vector<std::string>&) { return kResultError; }
int ZQScsiTapeDrive::PR_queryRsrv(std::string&, unsigned long&) { return kResultError; }
int ZQScsiTapeDrive::PR_register(std::string const&, bool) { return kResultError; }
int ZQScsiTapeDrive::PR_reserve(std::string const&) { return kResultError; }
int ZQScsiTapeDrive::PR_clear(std::string const&, std::string const&, _PR_CLS_OP) { return kResultError; }
int ZQScsiTapeDrive::setCompression(bool) { return kResultError; }
bool ZQScsiTapeDrive::tapeAlertSupport() { return false; }
std::string ZQScsiTapeDrive::getTapeAlertString() { return {}; }
// Returns the stored type unchanged, as the working version does when identification fails.
int ZQScsiTapeDrive::getMediaType() { return m_mediaType; }
// The key comes back empty although the result is 0.
int ZQScsiTapeDrive::makeReservationKey(int, int, int, std::string& key) {
    key.clear();
    return 0;
}
int ZQScsiTapeDrive::doForcePR_Reserve(int, int, int, std::string&) { return kResultError; }
int ZQScsiTapeDrive::doForcePR_Clear(int, int, int) { return kResultError; }
int ZQScsiTapeDrive::doPR_Release(std::string const&) { return kResultError; }
// Answering 0 tells the caller that no dump was asked for.
int ZQScsiTapeDrive::isOptionToGetDriveDumpSet(unsigned int) { return 0; }
void ZQScsiTapeDrive::getDriveDump() {}
