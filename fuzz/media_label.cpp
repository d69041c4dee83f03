// A label block as any medium may carry it: the first record of a lab tape and a disk
// volume's label file, read through the label library at the block size the first byte
// picks, then checked as a mount checks a volume's label.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {
constexpr char kDevice[] = "/dev/nst-label";
constexpr char kMediaId[] = "MID-FUZZ";

// Built on the first call and kept, so the set-up that creates the folder and each input that
// writes a label into it use one path.
std::string const& DiskFolder() {
    static std::string const folder = zqfuzz::PrivateHome() + "/V_1";
    return folder;
}

// The verdict and its reason are dropped: a refused label ends the same way as an accepted one,
// and what matters is that the check gets through the bytes.
void Check(char const* block, size_t length) {
    std::string why;
    (void)ZQMMGroups::CheckTapeLabel(block, length, kMediaId, why);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    ZqTapeDriveConfig drive;
    drive.name = "label";
    drive.device = kDevice;
    drive.serial = "FUZZ";
    ZqTapeLab::AddDrive(drive);
    ZqTapeLab::AddCartridge(ZqTapeCartridgeConfig{"LABEL1"});
    ZqTapeLab::Insert("label", "LABEL1");
    std::filesystem::create_directories(DiskFolder());
    zqlabel::Label label;
    label.Set(zqlabel::Field::Magic, zqlabel::kMagic);
    label.Set(zqlabel::Field::MediaID, kMediaId);
    label.Set(zqlabel::Field::BarCode, "LABEL1");
    // Byte 0 is the selector that an input starts with; the label follows from byte 1 and zeros
    // fill the rest of its 4096 bytes.
    std::vector<char> seed(1 + 4096, '\0');
    std::memcpy(seed.data() + 1, label.Bytes(), zqlabel::kLabelBytes);
    zqfuzz::WriteSeed("label-4k", seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1) return 0;
    zqfuzz::InputScope scope;
    // The low two bits pick 2048, 4096, 8192 or 16384: a first byte of 7 gives 7 % 4 = 3, so 2048
    // << 3 = 16384. Bit 2 is left out here and goes to the tape library as a flag of its own.
    int const blockBytes = 2048 << (data[0] % 4);
    auto const copy = zqfuzz::HeapCopy(data + 1, size - 1);
    size_t const length = size - 1;
    Check(copy.get(), length);

    // The same bytes as tape file 0.
    try {
        std::string path;
        UXScsi::convertToLegato(kDevice, path);
        UXScsiTarget target(path, false);
        ZqTapePT tape(target, 0);
        unsigned char sense[32];
        tape.testUnitReady(sense, sizeof sense);
        tape.rewind();
        // Block size 0 means variable-length records, so the write below lays the input down as
        // one record of its own length. An empty input writes none, and file 0 is then just the
        // file mark.
        tape.setBlockSize(0);
        if (length > 0) tape.write(reinterpret_cast<unsigned char const*>(copy.get()), static_cast<int>(length));
        tape.writeFileMark();
    } catch (ZqException const&) {
        // A throw from the tape steps ends the whole input, the disk half included.
        return 0;
    }
    {
        bool ok = false;
        ZqTapeOMLLib lib(100, kDevice, 0, (data[0] & 4) != 0, nullptr, ok);
        std::vector<char> buffer(static_cast<size_t>(blockBytes));
        char* p = buffer.data();
        // The check gets the size the library reports, not the buffer's, so that size must stay
        // within blockBytes.
        if (ok && lib.OpenMedia(blockBytes, kDevice, -1, -1) == 0 && lib.ReadOML(p, blockBytes, -1) == 0)
            Check(p, static_cast<size_t>(lib.GetVolumeBlockSizeUsed()));
    }

    // And as a disk volume's label file.
    zqfuzz::WriteWhole(DiskFolder() + "/" + zqlabel::kDiskLabelFile, data + 1, length);
    ZqMagneticOMLLib disk;
    // A fresh zeroed buffer keeps bytes of the tape read out of the disk check.
    std::vector<char> buffer(static_cast<size_t>(blockBytes));
    char* p = buffer.data();
    if (disk.OpenMedia(blockBytes, DiskFolder(), -1, -1) == 0 && disk.ReadOML(p, blockBytes, -1) == 0)
        Check(p, static_cast<size_t>(disk.GetVolumeBlockSizeUsed()));
    return 0;
}
