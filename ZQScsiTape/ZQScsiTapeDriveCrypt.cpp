// Tape data encryption: support probe with its cache, switching on with the caller's key,
// switching off unless an external key manager controls the drive.
#include "ZQScsiTape/ZQScsiTapeDriveCrypt.h"

#include <cstdio>
#include <cstring>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"

namespace zqtapecrypt {

namespace {

constexpr unsigned char kOpSecurityProtocolIn = 0xA2;
constexpr unsigned char kOpSecurityProtocolOut = 0xB5;
constexpr unsigned char kProtocolTapeEncryption = 0x20;
// SCOPE LOCAL; LOCK when on.
constexpr unsigned char kScopeLocal = 0x20;
constexpr unsigned char kLock = 0x01;
// CKOD: the key is dropped when the medium leaves the drive.
constexpr unsigned char kClearKeyOnDemount = 0x04;
constexpr unsigned char kEncryptModeEncrypt = 2;
constexpr unsigned char kDecryptModeMixed = 3;
// Capabilities: a page length below 40 holds no whole algorithm descriptor.
constexpr unsigned char kMinCapabilitiesLength = 40;
// The first descriptor follows the 4-byte page header and 16 more bytes of fixed fields. With a
// 24-byte descriptor the page ends at byte 44, which is the minimum length of 40 plus the 4 header
// bytes that the length field leaves out.
constexpr size_t kFirstDescriptor = 20;

// The block is zeroed first, so every byte not set below is sent as 0. That includes byte 4, whose
// INC_512 bit must stay clear for the length at bytes 6 to 9 to count bytes and not 512-byte
// units.
void Command(unsigned char op, uint16_t page, uint32_t length, unsigned char (&cdb)[kCdbSize]) {
    std::memset(cdb, 0, sizeof cdb);
    cdb[0] = op;
    cdb[1] = kProtocolTapeEncryption;
    zqbe::Store<uint16_t>(cdb + 2, page);
    zqbe::Store<uint32_t>(cdb + 6, length);
}

}  // namespace

// The allocation length is fixed at 512, so the data buffer sent along with this block must be at
// least that large.
void SecurityProtocolIn(uint16_t page, unsigned char (&cdb)[kCdbSize]) {
    Command(kOpSecurityProtocolIn, page, kPageBufferSize, cdb);
}

void SecurityProtocolOut(unsigned char (&cdb)[kCdbSize]) {
    Command(kOpSecurityProtocolOut, kPageDataEncryption, kParameterListSize, cdb);
}

void SetDataEncryptionList(bool on, unsigned char algorithmIndex, unsigned char const* key,
                           unsigned char (&list)[kParameterListSize]) {
    std::memset(list, 0, sizeof list);
    zqbe::Store<uint16_t>(list + 0, kPageDataEncryption);
    // The page length does not count the 4 header bytes: 48 here for a list of 52.
    zqbe::Store<uint16_t>(list + 2, kPageLength);
    // Byte 4 is 0x21 when on and 0x20 when off.
    list[4] = on ? kScopeLocal | kLock : kScopeLocal;
    list[5] = on ? kClearKeyOnDemount : 0;
    list[6] = on ? kEncryptModeEncrypt : 0;
    // Mixed mode decrypts encrypted blocks and still lets unencrypted ones on the same tape be
    // read.
    list[7] = on ? kDecryptModeMixed : 0;
    list[8] = algorithmIndex;
    // The key length is stated even when switching off, so the list keeps its one size and carries
    // 32 zero bytes as the key.
    zqbe::Store<uint16_t>(list + 18, kKeyLength);
    if (on) std::memcpy(list + 20, key, kKeyLength);
}

bool ListsDataEncryptionPage(unsigned char const* page, size_t size) {
    if (size < 4 || zqbe::Load<uint16_t>(page) != kPageSupportedOut) return false;
    size_t const entries = zqbe::Load<uint16_t>(page + 2) / 2;
    // Both limits are needed: a page length of 0xFFFF promises 32767 entries, but a 512-byte
    // buffer ends the loop after 254.
    for (size_t i = 0; i < entries && 4 + 2 * i + 2 <= size; ++i)
        if (zqbe::Load<uint16_t>(page + 4 + 2 * i) == kPageDataEncryption) return true;
    return false;
}

bool CapabilitiesAccepted(unsigned char const (&page)[kPageBufferSize]) {
    return page[1] == kPageDataEncryption && page[3] >= kMinCapabilitiesLength;
}

unsigned char AlgorithmIndex(unsigned char const (&page)[kPageBufferSize]) { return page[kFirstDescriptor]; }

// DECRYPT_C is bits 2 and 3 of the descriptor's fifth byte: 0x0C gives 3, 0x0A gives 2.
int DecryptCapability(unsigned char const (&page)[kPageBufferSize]) { return (page[kFirstDescriptor + 4] >> 2) & 3; }

}  // namespace zqtapecrypt

namespace {

namespace zc = zqtapecrypt;

constexpr char kNoAlgorithmPage[] = "SP command: algorithm index page is not found";

// The list held the key: wiped however the command ends.
struct WipedList {
    unsigned char bytes[zc::kParameterListSize] = {};
    ~WipedList() { ZqWipe(bytes, sizeof bytes); }
};

}  // namespace

// Two kinds of failure are told apart: a command that could not be sent, and one the drive
// answered with a sense key. Both leave an error recorded, so a caller inside a frame only has to
// return.
bool ZQScsiTapeDrive::SecurityCommand(ZQBaseTapeImpl& impl, unsigned direction, unsigned char* cdb,
                                      unsigned char* data, unsigned size) {
    unsigned char sense = 0, asc = 0, ascq = 0;
    if (!impl.SendSCSICommand(direction, zc::kTimeoutMs, cdb, zc::kCdbSize, data, size, sense, asc, ascq)) {
        CopyImplError();
        return false;
    }
    if (sense != 0) {
        std::string const text = ZQBaseTapeImpl::GetSCSIErrorCode(sense, asc, ascq);
        LogEventMessage(1, text);
        SetErrorCode(TapeErrorCode(MMErr::kTapeHardwareError), text);
        return false;
    }
    return true;
}

int ZQScsiTapeDrive::IsSupportedDataEncrypt(bool& supported) {
    Trace("IsSupportedDataEncrypt");
    // Cleared here as well as in Framed, because the cached and the configured answers return
    // without entering the frame.
    m_lastErrorCode = 0;
    supported = false;
    // -1 means not yet determined; 0 and 1 are final answers that spare the drive another command.
    if (m_encryptSupport != -1) {
        LogEventMessage(1, m_encryptSupport == 1 ? "The drive supports data encryption (cached flag)"
                                                 : "The drive does not support data encryption (cached flag)");
        supported = m_encryptSupport == 1;
        return ConvertToZQScsiTapeDriveError();
    }
    unsigned long skip = 0;
    ZQPlatformInfo info;
    if (info.getNumber("Cargohost", "bSkipHWEncryptionCheck", &skip) != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "bSkipHWEncryptionCheck = %d", static_cast<int>(skip));
        LogEventMessage(3, line);
        if (skip != 0) {
            LogEventMessage(1, "Will Skip drive HW Encryption support checking.");
            // The configured skip is cached like a real answer, so later calls on this object do
            // not read the setting again.
            m_encryptSupport = 0;
            return ConvertToZQScsiTapeDriveError();
        }
    }
    Framed(DeniedText("IsSupportedDataEncrypt"), CaughtText("IsSupportedDataEncrypt"), false,
           [&](ZQBaseTapeImpl& impl) {
               unsigned char cdb[zc::kCdbSize];
               unsigned char page[zc::kPageBufferSize] = {};
               zc::SecurityProtocolIn(zc::kPageSupportedOut, cdb);
               unsigned char key = 0, asc = 0, ascq = 0;
               // Sent directly and not through SecurityCommand, because a sense key here means
               // that the drive lacks the protocol, which is an answer and not an error.
               if (!impl.SendSCSICommand(ZQBaseTapeImpl::kDirectionIn, zc::kTimeoutMs, cdb, sizeof cdb, page, sizeof page, key, asc,
                                         ascq)) {
                   CopyImplError();
                   return;
               }
               // Reached only once the drive has answered. A command that failed to go out leaves
               // -1 in place, so the next call probes again.
               m_encryptSupport = 0;
               if (key == 0) {
                   if (zc::ListsDataEncryptionPage(page, sizeof page)) m_encryptSupport = 1;
               } else {
                   LogEventMessage(3, ZQBaseTapeImpl::GetSCSIErrorCode(key, asc, ascq));
               }
               LogEventMessage(1, m_encryptSupport == 1 ? "The drive supports data encryption"
                                                        : "The drive does not support data encryption");
           });
    supported = m_encryptSupport == 1;
    return ConvertToZQScsiTapeDriveError();
}

// A key length of 0 switches off. Either way the capabilities page is read first, because the list
// must name the algorithm by the index the drive reports.
int ZQScsiTapeDrive::SetDataEncrypt(unsigned int keyLength, unsigned char* key) {
    bool const on = keyLength != 0;
    LogEventMessage(3, on ? "call ZQScsiTapeDrive::SetDataEncrypt() with encryption on."
                          : "call ZQScsiTapeDrive::SetDataEncrypt() with encryption off.");
    if (on && (keyLength != zc::kKeyLength || key == nullptr)) {
        // The list always carries kKeyLength key bytes; anything else would read past the
        // caller's key or load a key the caller did not mean.
        SetErrorCode(TapeErrorCode(MMErr::kInvalidBufferLength),
                     "ZQScsiTapeDrive::SetDataEncrypt(): invalid key length or key.");
        LogEventMessage(1, m_lastErrorText);
        return ConvertToZQScsiTapeDriveError();
    }
    Framed(DeniedText("SetDataEncrypt"), CaughtText("SetDataEncrypt"), false, [&](ZQBaseTapeImpl& impl) {
        unsigned char cdb[zc::kCdbSize];
        unsigned char index = 0;
        {
            unsigned char page[zc::kPageBufferSize] = {};
            zc::SecurityProtocolIn(zc::kPageDataEncryption, cdb);
            // This return leaves only the lambda; the recorded error becomes the method's answer
            // in the conversion at the end.
            if (!SecurityCommand(impl, ZQBaseTapeImpl::kDirectionIn, cdb, page, sizeof page)) return;
            if (!zc::CapabilitiesAccepted(page)) {
                // Switching off while this object has the drive encrypting must not pass for
                // done: the next write would still be encrypted.
                if (on || m_bEncryptionEnabled) {
                    SetErrorCode(TapeErrorCode(MMErr::kTapeHardwareError), kNoAlgorithmPage);
                    LogEventMessage(1, m_lastErrorText);
                } else {
                    LogEventMessage(1, std::string(kNoAlgorithmPage) + ", assume no encryption support.");
                    // No error is recorded, so switching off counts as done, and the cached 0 lets
                    // DisableDataEncrypt stop early next time.
                    m_encryptSupport = 0;
                }
                return;
            }
            index = zc::AlgorithmIndex(page);
        }
        WipedList list;
        zc::SetDataEncryptionList(on, index, key, list.bytes);
        zc::SecurityProtocolOut(cdb);
        if (!SecurityCommand(impl, ZQBaseTapeImpl::kDirectionOut, cdb, list.bytes, sizeof list.bytes)) return;
        // Changed only after the drive took the list; after a failure the flag still tells the
        // last state known to be set.
        m_bEncryptionEnabled = on;
    });
    return ConvertToZQScsiTapeDriveError();
}

int ZQScsiTapeDrive::DisableDataEncrypt() {
    m_lastErrorCode = 0;
    bool supported = false;
    // The probe's error does not linger: if the method goes on, the frame below clears it.
    int const probe = IsSupportedDataEncrypt(supported);
    // While this object has the drive encrypting, no answer of the probe may stand for a
    // switch-off that never happened.
    if ((probe != 0 || !supported) && !m_bEncryptionEnabled) return 0;
    LogEventMessage(3, "call ZQScsiTapeDrive::DisableDataEncrypt(), check the PARAMETERS CONTROL.");
    bool skip = false;
    Framed(DeniedText("DisableDataEncrypt"), CaughtText("DisableDataEncrypt"), false, [&](ZQBaseTapeImpl& impl) {
        unsigned char cdb[zc::kCdbSize];
        unsigned char page[zc::kPageBufferSize] = {};
        zc::SecurityProtocolIn(zc::kPageDataEncryption, cdb);
        if (!SecurityCommand(impl, ZQBaseTapeImpl::kDirectionIn, cdb, page, sizeof page)) return;
        // An unusable page is no error here. SetDataEncrypt below reads it again and decides by
        // m_bEncryptionEnabled whether that is a failure.
        if (!zc::CapabilitiesAccepted(page)) return;
        int const decrypt = zc::DecryptCapability(page);
        char line[80];
        std::snprintf(line, sizeof line, "SZQScsiTapeDrive::DisableDataEncrypt(), DECRYPT_C = %d", decrypt);
        LogEventMessage(3, line);
        if (decrypt == zc::kDecryptExternal) {
            LogEventMessage(1, "ZQScsiTapeDrive::DisableDataEncrypt(), drive is controlled by SKM/EK, skip the call");
            // Carries the decision out of the lambda, since returning from it would not end the
            // method.
            skip = true;
        }
    });
    // Tested before skip and before the switch-off, so a drive whose state could not be read is
    // sent no new parameters.
    if (m_lastErrorCode != 0) return 1;
    if (skip) return 0;
    return SetDataEncrypt(0, nullptr);
}
