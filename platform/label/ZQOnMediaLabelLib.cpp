// On-media label library over the tape lab and disk volume folders.
#include "platform/label/ZQOnMediaLabelLib.h"

int ZQOnMediaLabelLib::OpenMedia(int, std::string const&, int, int) { return -1; }
int ZQOnMediaLabelLib::ReadOML(char*&, int, int) { return -1; }
int ZQOnMediaLabelLib::WriteOML(char const*, int, int) { return -1; }

struct ZqTapeOMLLib::Impl {};

ZqTapeOMLLib::ZqTapeOMLLib(int, std::string const&, int, bool, void*, bool& ok) { ok = false; }
ZqTapeOMLLib::ZqTapeOMLLib(int, std::string const&, int, bool, std::string const&, std::string const&,
                           std::string const&, void*, bool& ok) {
    ok = false;
}
ZqTapeOMLLib::~ZqTapeOMLLib() { delete m_pImpl; }
int ZqTapeOMLLib::OpenMedia(int, std::string const&, int, int) { return -1; }
int ZqTapeOMLLib::ReadOML(char*&, int, int) { return -1; }
int ZqTapeOMLLib::WriteOML(char const*, int, int) { return -1; }

ZqMagneticOMLLib::ZqMagneticOMLLib() = default;
ZqMagneticOMLLib::~ZqMagneticOMLLib() = default;
int ZqMagneticOMLLib::OpenMedia(int, std::string const&, int, int) { return -1; }
int ZqMagneticOMLLib::ReadOML(char*&, int, int) { return -1; }
int ZqMagneticOMLLib::WriteOML(char const*, int, int) { return -1; }
