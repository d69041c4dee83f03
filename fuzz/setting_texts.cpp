// Texts the mover takes numbers and names from: a received SFile path split into its mount
// path and volume, the application manager's chunk size and update interval, the
// registry's auxiliary-copy update interval, and a line of the operator's drive-dump
// option file. Input: a selector byte, then the text.
//   0: a path; 1: the chunk size, '\n', the update interval; 2: the registry's value;
//   3: an option-file line.
#include <cstring>
#include <string>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "ZQScsiTape/ZQScsiTapeDriveDump.h"
#include "fuzz/FuzzHost.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"

namespace {

using namespace zqfuzz;

constexpr int kAppType = 41;
constexpr long long kMiB = 1LL << 20;

class TextMover : public FuzzMover {
public:
    using FuzzMover::m_chunkInfo;
    using FuzzMover::m_jobContext;
    using FuzzMover::m_iMediaType;
    using FuzzMover::m_MediaObject;
    using FuzzMover::m_userApplicationType;
};

void MountPathText(std::string const& text) {
    std::string mountPath;
    uint32_t volume = 0;
    if (ParseMountPathAndVolId(text, mountPath, volume)) {
        // What is handed back is a part of the path, ahead of the volume's name.
        if (text.compare(0, mountPath.size(), mountPath) != 0) __builtin_trap();
        if (text.find("V_", mountPath.size()) == std::string::npos) __builtin_trap();
    }
}

void AppManagerTexts(std::string const& text) {
    size_t const nl = text.find('\n');
    std::string const size = text.substr(0, nl);
    std::string const interval = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    if (centraladmin::SetAppTypeParams(kAppType, size, interval).IsError()) return;
    TextMover dm;
    dm.m_MediaObject = new ScriptedMedium(&dm.m_jobContext);
    dm.m_iMediaType = 5;  // a tape: the size comes from the application manager
    long long chunk = 0;
    int sizeInterval = 0, timeInterval = 0;
    if (dm.getMaxChunkSizeAndUpdationValues(kAppType, 7, chunk, sizeInterval, timeInterval) == 0) {
        // A size taken is whole mebibytes, one less than asked unless one was asked.
        if (chunk <= 0 || chunk % kMiB != 0) __builtin_trap();
        if (timeInterval < 1) __builtin_trap();
    }
    sizeInterval = timeInterval = -1;
    if (dm.getAppManagerUpdationValues(kAppType, 7, sizeInterval, timeInterval, nullptr) != 0 || timeInterval < 1)
        __builtin_trap();
}

void RegistryInterval(std::string const& text) {
    ZQPlatformInfo info;
    if (info.setString(ZqRegNames::kCargohost, "AUXJMUPDATEINTERVALSEC", text.c_str()) == 0) return;
    TextMover dm;
    dm.m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    int size = 0, time = 0;
    if (dm.GetSizeAndTimeUpdationValues(1, size, time, nullptr) != 0 || time < 301) __builtin_trap();
    // Any other mover takes the archive file's values, and refuses an archive file it has not.
    dm.m_userApplicationType = DM_USER_APPLN_DEFAULT;
    if (dm.GetSizeAndTimeUpdationValues(1, size, time, nullptr) != -1) __builtin_trap();
}

void OptionLine(std::string const& text) {
    // fgets hands over at most a buffer's worth, NUL-terminated.
    std::string line = text.substr(0, zqdrivedump::kLineBufferSize - 1);
    line.resize(std::strlen(line.c_str()));
    if (auto const entry = zqdrivedump::ParseOptionLine(line.c_str())) {
        if (entry->kind == zqdrivedump::OptionLine::Kind::Sense && entry->asc == 0 && entry->ascq == 0)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareHost();
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    InputScope const scope;
    if (size < 1) return 0;
    std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] & 3) {
    case 0:
        MountPathText(text);
        break;
    case 1:
        AppManagerTexts(text);
        break;
    case 2:
        RegistryInterval(text);
        break;
    default:
        OptionLine(text);
        break;
    }
    return 0;
}
