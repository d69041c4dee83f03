/*
 * Fits the general tape drive to single models. Macros stamp out one constructor per model, which
 * hands its arguments to the base class and then overwrites time-outs and, for some, mark figures.
 * Models with write-once cartridges pass the matching test of the tape object to the shared
 * WormTest. DDS drives also replace unload, which skips the command for listed devices, and SDLT
 * drives can convert a cartridge.
 */
#include <string>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/scsi/ZqTape.h"

// Vendor and model pairs for which ZQScsiTapeDDS::unload sends no command. Both strings must match
// exactly, inner blanks included. The null pair ends the search, so new rows go above it and the
// first dimension grows with them.
char const* skip_unload_set[13][2] = {
    {"SONY", "TSL-11000"},
    {"SONY", "TSL-9000"},
    {"HP", "C5713A"},
    {"HP", "C5683A"},
    {"HP", "C1557A"},
    {"HP", "C1553A"},
    {"HP", "C1537A"},
    {"HP", "C1533A"},
    {"ARCHIVE", "Python 06241-XXX"},
    {"HP", "DAT72X6"},
    {"MATSHITA", "DAT    241T7-XXX"},
    {"SEAGATE", "DAT    DAT72-400"},
    {nullptr, nullptr},
};

// Expands to a constructor head with its initializer list and no body, so the braces must follow
// at the place of use.
#define ZQ_MODEL_CTOR(Name)                                                                            \
    Name::Name(std::string const& device, int accessType, std::string const& ndmpServer,              \
               std::string const& ndmpUser, std::string const& ndmpPassword, long long const& jobToken) \
        : ZQScsiTapeDrive(device, accessType, ndmpServer, ndmpUser, ndmpPassword, jobToken)

// The 600-second group also has mark figures of its own.
#define ZQ_MODEL_600(Name, type, size) \
    ZQ_MODEL_CTOR(Name) {              \
        m_markType = type;             \
        m_markSize = size;             \
        m_rewindTimeOut = 600;         \
        m_loadTimeOut = 600;           \
        m_unloadTimeOut = 600;         \
        m_seekTimeOut = 600;           \
    }

// The 300-second group keeps the drive's load time-out, itself 300.
#define ZQ_MODEL_300(Name)     \
    ZQ_MODEL_CTOR(Name) {      \
        m_rewindTimeOut = 300; \
        m_unloadTimeOut = 300; \
        m_seekTimeOut = 300;   \
    }

// The base constructor has run before these bodies, so the values set here win over its defaults.
// The sizes are multiples of 1024: 33792 is 33 times 1024, and 3145728 is 3 times 1024 times 1024.
ZQ_MODEL_600(ZQScsiTapeMammoth, 3, 1024)
ZQ_MODEL_600(ZQScsiTapeMammoth2, 3, 33792)
ZQ_MODEL_600(ZQScsiTapeExabyte, 0, 3145728)
ZQ_MODEL_300(ZQScsiTapeDLT)
ZQ_MODEL_300(ZQScsiTapeDDS)
ZQ_MODEL_300(ZQScsiTapeAIT2)
ZQ_MODEL_300(ZQScsiTapeSTK9840)
ZQ_MODEL_300(ZQScsiTapeUltrium)
ZQ_MODEL_300(ZQScsiTapeIBM3590)
ZQ_MODEL_300(ZQScsiTapeDTF)
ZQ_MODEL_300(ZQScsiTapeSDLT)
ZQ_MODEL_300(ZQScsiTape3570)

#undef ZQ_MODEL_300
#undef ZQ_MODEL_600
#undef ZQ_MODEL_CTOR

bool ZQScsiTapeAIT2::isMediaWorm(int& wormType) { return WormTest(wormType, &ZQBaseTapeImpl::isAITWormCartridge); }
bool ZQScsiTapeSTK9840::isMediaWorm(int& wormType) {
    return WormTest(wormType, &ZQBaseTapeImpl::isSTKVolSafeWormCartridge);
}
bool ZQScsiTapeUltrium::isMediaWorm(int& wormType) { return WormTest(wormType, &ZQBaseTapeImpl::isLTOWormCartridge); }
// This model's cartridges are told apart by the 3592 test.
bool ZQScsiTapeIBM3590::isMediaWorm(int& wormType) { return WormTest(wormType, &ZQBaseTapeImpl::is3592WormCartridge); }
bool ZQScsiTapeSDLT::isMediaWorm(int& wormType) { return WormTest(wormType, &ZQBaseTapeImpl::isDLTWormCartridge); }

// m_mediaType must already hold the cartridge's type, for example from getMediaType, because the
// UNIX tape object converts one type only and answers false for others.
bool ZQScsiTapeSDLT::convertToWormCartridge() {
    LogEventMessage(3, "call ZQScsiTapeDrive::convertToWormCartridge()");
    bool converted = false;
    Framed(DeniedText("convertToWormCartridge"), CaughtText("convertToWormCartridge"), true,
           [&](ZQBaseTapeImpl& impl) { converted = impl.convertToWormCartridge(m_mediaType); });
    // Both tests are needed: converted carries the tape object's answer, and m_lastErrorCode tells
    // whether an error was recorded.
    return converted && m_lastErrorCode == 0;
}

int ZQScsiTapeDDS::unload() {
    LogEventMessage(3, "call ZQScsiTapeDDS::unload().");
    Framed("ZQScsiTapeDDS::unload(): can't access the device.", "ZQScsiTapeSTKDDS::unload() caught the exception.",
           true, [&](ZQBaseTapeImpl& impl) {
               std::string vendor;
               std::string model;
               // Without a tape object both strings stay empty, the list is not searched and the
               // unload is attempted.
               if (ZqTapePT* tape = impl.GetUxTape()) {
                   model = tape->getModel();
                   vendor = tape->getVendor();
               }
               if (!vendor.empty() && !model.empty()) {
                   for (auto const& row : skip_unload_set) {
                       if (!row[0] || !row[1]) break;
                       // This return leaves only the lambda. The skipped unload sets no error, and
                       // the file-mark state is still dropped below.
                       if (vendor == row[0] && model == row[1]) return;
                   }
               }
               if (!impl.DoUnload(unloadTimeOut())) CopyImplError();
           });
    // The known file-mark position is given up on every path, even after a skipped or failed
    // unload.
    m_bFileMarkKnown = false;
    return ConvertToZQScsiTapeDriveError();
}
