// On-media label library over the tape lab and disk volume folders.
#include "platform/label/ZQOnMediaLabelLib.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"

// ---- label layout ----

namespace zqlabel {

// Refuses a text of width characters or more, since the last byte must stay NUL, and a text
// holding a NUL, since Get would cut it there. CheckSum, 4 bytes wide, takes "123" and refuses
// "1234".
bool Label::Set(Field f, std::string_view text) {
    FieldPlace const& s = Place(f);
    if (text.size() >= s.width || text.find('\0') != std::string_view::npos) return false;
    char* at = m_bytes.data() + s.offset;
    // Clears the whole field first, so a shorter text leaves no tail of a longer earlier one.
    std::memset(at, 0, s.width);
    std::memcpy(at, text.data(), text.size());
    return true;
}

std::string Label::Get(Field f) const {
    FieldPlace const& s = Place(f);
    char const* at = m_bytes.data() + s.offset;
    // The length is bounded by the field's width, so the read cannot run on into the next field.
    return std::string(at, ::strnlen(at, s.width));
}

char const* FaultText(Fault fault) {
    switch (fault) {
        case Fault::None: return "label";
        case Fault::Short: return "label block shorter than a label";
        case Fault::Empty: return "the medium carries no label";
        case Fault::BadMagic: return "not a label of this system (no ZQMEDIALABEL)";
        case Fault::Unterminated: return "label field without its terminator";
    }
    return "label fault";
}

// The order of the checks matters: the length comes first because the later checks read up to byte
// 1,550, and the first byte is tested before the magic so that a blank medium is told from a
// foreign one. label is written only after all checks pass, so a fault leaves it as it was.
Fault Parse(char const* block, size_t length, Label& label) {
    if (!block || length < kLabelBytes) return Fault::Short;
    if (block[0] == '\0') return Fault::Empty;
    // Compares 13 bytes, the 12 letters and their NUL, so a longer word that merely begins with
    // the magic is refused.
    if (std::memcmp(block, kMagic, sizeof kMagic) != 0) return Fault::BadMagic;
    for (FieldPlace const& s : kFields)
        if (::memchr(block + s.offset, '\0', s.width) == nullptr) return Fault::Unterminated;
    std::memcpy(label.m_bytes.data(), block, kLabelBytes);
    return Fault::None;
}

}  // namespace zqlabel

// ---- base ----

int ZQOnMediaLabelLib::OpenMedia(int, std::string const&, int, int) { return -1; }
// The base object knows no medium and fails; the tape and disk classes override these calls.
int ZQOnMediaLabelLib::ReadOML(char*&, int, int) { return -1; }
int ZQOnMediaLabelLib::WriteOML(char const*, int, int) { return -1; }

namespace {

bool RefusedSize(int blockBytes) {
    auto const at = zqcontrol::Knobs::Get(zqcontrol::label::kFailAtBlockBytes);
    return at && *at == blockBytes;
}

// The label padded with NULs to the block; null when it does not fit.
std::unique_ptr<char[]> PaddedBlock(char const* label, int length, int blockBytes) {
    // A label as long as the block is accepted; a 1,551-byte label in a 65,536-byte block gets
    // 63,985 NULs after it.
    if (!label || length < 0 || blockBytes <= 0 || length > blockBytes) return nullptr;
    auto block = std::make_unique<char[]>(static_cast<size_t>(blockBytes));
    std::memset(block.get(), 0, static_cast<size_t>(blockBytes));
    std::memcpy(block.get(), label, static_cast<size_t>(length));
    return block;
}

// What the drive said, for a user: its text without the operation that raised it.
std::string DriveText(std::exception const& e) {
    std::string text = e.what();
    if (auto const* tape = dynamic_cast<ZqTapeException const*>(&e)) {
        // Only a ZqTapeException has a place to strip, and only when the text starts with it:
        // place "read" turns "read: no medium" into "no medium".
        std::string const place = tape->getPlace() + ": ";
        if (!tape->getPlace().empty() && text.rfind(place, 0) == 0) text.erase(0, place.size());
    }
    return text;
}

}  // namespace

// ---- tape ----

struct ZqTapeOMLLib::Impl {
    bool reserve = false;
    int blockBytes = 0;
    // Null until OpenMedia succeeds; ReadOML and WriteOML return -1 while it is.
    std::unique_ptr<ZqTapePT> tape;
};

ZqTapeOMLLib::ZqTapeOMLLib(int, std::string const&, int, bool reserve, void*, bool& ok) : m_pImpl(new Impl) {
    m_pImpl->reserve = reserve;
    ok = zqcontrol::Knobs::Get(zqcontrol::label::kTapeNotOk).value_or(0) == 0;
}

// No NDMP server exists on this platform: the object is never usable.
ZqTapeOMLLib::ZqTapeOMLLib(int, std::string const&, int, bool reserve, std::string const&, std::string const&,
                           std::string const&, void*, bool& ok)
    : m_pImpl(new Impl) {
    m_pImpl->reserve = reserve;
    ok = false;
}

ZqTapeOMLLib::~ZqTapeOMLLib() { delete m_pImpl; }

int ZqTapeOMLLib::OpenMedia(int blockBytes, std::string const& path, int, int) {
    // Drops the earlier drive object first, so a refused or failed open cannot leave later calls
    // working on the previous drive.
    m_pImpl->tape.reset();
    if (blockBytes <= 0 || RefusedSize(blockBytes)) return -1;
    try {
        std::string name;
        UXScsi::convertToLegato(path, name);
        UXScsiTarget target(name, false);
        auto tape = std::make_unique<ZqTapePT>(target, 0);
        // Opening the medium takes the unit attention a cartridge change left for this host;
        // its answer tells nothing more than the commands that follow will.
        unsigned char sense[32] = {};
        (void)tape->testUnitReady(sense, sizeof sense);
        m_pImpl->tape = std::move(tape);
    } catch (std::exception const& e) {
        SetFailureText(DriveText(e));
        UXScsi::log(1, std::string("ZqTapeOMLLib::OpenMedia ") + path + ": " + e.what());
        return -1;
    }
    m_pImpl->blockBytes = blockBytes;
    return 0;
}

// Reserves the drive if asked to, reads the first record, then releases. buffer must have room for
// blockBytes. The content is not examined here; zqlabel::Parse does that.
int ZqTapeOMLLib::ReadOML(char*& buffer, int blockBytes, int) {
    ZqTapePT* tape = m_pImpl->tape.get();
    if (!tape || !buffer || blockBytes <= 0) return -1;
    bool reserved = false;
    int result = -1;
    try {
        if (m_pImpl->reserve) {
            if (tape->ReserveDrive() == 0) {
                SetFailureText("the drive cannot be reserved");
                return -1;
            }
            // Set only after the reservation succeeded, so the release below does not run for a
            // drive this call does not hold.
            reserved = true;
        }
        tape->rewind();
        // Variable mode: the record comes whole with its own length, whatever the size the
        // drive was left at.
        tape->setBlockSize(0);
        int const n = tape->read(reinterpret_cast<unsigned char*>(buffer), blockBytes);
        // The record's own length, not the buffer's, becomes the volume's block size: a
        // 65,536-byte record read into 262,144 bytes gives 65,536. With ILI set the read fails
        // even if bytes arrived.
        if (n > 0 && !tape->isILI()) {
            SetVolumeBlockSizeUsed(n);
            result = 0;
        } else {
            SetFailureText(tape->isILI() ? "its first record is longer than " + std::to_string(blockBytes) + " bytes"
                                         : std::string("the tape holds no label record"));
            UXScsi::log(1, "ZqTapeOMLLib::ReadOML: " + FailureText());
        }
    } catch (std::exception const& e) {
        SetFailureText(DriveText(e));
        UXScsi::log(1, std::string("ZqTapeOMLLib::ReadOML: ") + e.what());
        result = -1;
    }
    // Runs after a good read and after a caught exception alike; a failing release is only logged,
    // so it does not spoil a label already read.
    if (reserved) {
        try {
            tape->ReleaseDrive();
        } catch (std::exception const& e) {
            UXScsi::log(1, std::string("ZqTapeOMLLib::ReadOML release: ") + e.what());
        }
    }
    return result;
}

int ZqTapeOMLLib::WriteOML(char const* label, int length, int blockBytes) {
    ZqTapePT* tape = m_pImpl->tape.get();
    // Built before the tape moves, so a label that does not fit fails with the medium untouched.
    auto block = PaddedBlock(label, length, blockBytes);
    if (!tape || !block) return -1;
    try {
        tape->rewind();
        tape->setBlockSize(0);
        if (int const n = tape->write(reinterpret_cast<unsigned char const*>(block.get()), blockBytes);
            n != blockBytes) {
            SetFailureText("the drive wrote " + std::to_string(n) + " of the label's " + std::to_string(blockBytes) +
                           " bytes");
            return -1;
        }
        // The label's mark is the first durable point of a new volume.
        bool const wasSync = tape->getSyncWFM();
        tape->setSyncWFM(true);
        // The mark ends tape file 0 right after the label, leaving it the only record there.
        tape->writeFileMark();
        tape->setSyncWFM(wasSync);
    } catch (std::exception const& e) {
        SetFailureText(DriveText(e));
        UXScsi::log(1, std::string("ZqTapeOMLLib::WriteOML: ") + e.what());
        return -1;
    }
    SetVolumeBlockSizeUsed(blockBytes);
    return 0;
}

// ---- disk ----

ZqMagneticOMLLib::ZqMagneticOMLLib() = default;
ZqMagneticOMLLib::~ZqMagneticOMLLib() = default;

int ZqMagneticOMLLib::OpenMedia(int blockBytes, std::string const& path, int, int) {
    if (blockBytes <= 0 || path.empty() || RefusedSize(blockBytes)) return -1;
    // Stores the folder without looking at it, so a missing one shows up in ReadOML or WriteOML.
    // Trailing slashes go: "/vol/a//" becomes "/vol/a", while "/" stays.
    m_sPath = path;
    while (m_sPath.size() > 1 && m_sPath.back() == '/') m_sPath.pop_back();
    m_nBlockBytes = blockBytes;
    return 0;
}

int ZqMagneticOMLLib::ReadOML(char*& buffer, int blockBytes, int) {
    if (m_sPath.empty() || !buffer || blockBytes <= 0) return -1;
    std::string const file = m_sPath + "/" + zqlabel::kDiskLabelFile;
    CFSInitParams params;
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    if (!f || f->Open(file.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) return -1;
    // One byte more than the buffer tells a label file longer than the block.
    std::vector<char> data(static_cast<size_t>(blockBytes) + 1);
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the end of the file or a full
    // vector. With blockBytes 65,536, a 65,536-byte file passes, while a longer one fills all
    // 65,537 bytes and is refused below.
    while (got < data.size()) {
        uint32_t n = 0;
        if (f->Read(data.data() + got, static_cast<uint32_t>(data.size() - got), &n).IsError()) return -1;
        if (n == 0) break;
        got += n;
    }
    if (got == 0 || got > static_cast<size_t>(blockBytes)) return -1;
    std::memcpy(buffer, data.data(), got);
    SetVolumeBlockSizeUsed(static_cast<int32_t>(got));
    return 0;
}

int ZqMagneticOMLLib::WriteOML(char const* label, int length, int blockBytes) {
    auto block = PaddedBlock(label, length, blockBytes);
    if (m_sPath.empty() || !block) return -1;
    // A crash leaves the old label or the new one, never a torn one.
    std::string const file = m_sPath + "/" + zqlabel::kDiskLabelFile;
    // Lies in the same folder, so the rename stays within one file system and can replace the old
    // label in one step.
    std::string const tmp = file + ".tmp";
    CFSInitParams params;
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    if (!fs || !f) return -1;
    if (f->Open(tmp.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError()) return -1;
    uint32_t written = 0;
    // The chain stops at the first failure. The data must be flushed before the rename, or a crash
    // could leave the label's name on unwritten data.
    bool ok = !f->Write(block.get(), static_cast<uint32_t>(blockBytes), &written).IsError() &&
              written == static_cast<uint32_t>(blockBytes) && !f->Flush().IsError() && !f->Close().IsError();
    // Flushing the folder makes the new name itself durable.
    ok = ok && !fs->RenameFile(tmp.c_str(), file.c_str(), CFSInterface::kRenameReplace).IsError() &&
         !fs->FlushDirectory(m_sPath.c_str()).IsError();
    if (!ok) {
        (void)fs->DeleteFile(tmp.c_str());
        return -1;
    }
    SetVolumeBlockSizeUsed(blockBytes);
    return 0;
}
