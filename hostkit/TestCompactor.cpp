// A compactor for the recovery tests: drops ranges of an SFile, writes the packed copy and switches it in.
#include "hostkit/TestCompactor.h"

#include <cstring>
#include <memory>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MMErrorCodes.h"

namespace zqtest {
namespace {

CYjError WriteAll(CFileInterface& out, void const* bytes, size_t length) {
    uint32_t written = 0;
    return out.Write(bytes, static_cast<uint32_t>(length), &written);
}

// Copies length bytes from offset of in to the current position of out, in pieces of at most 64
// KiB, so calls made one after another pack their ranges without gaps. A range of 150000 bytes
// goes as 65536, 65536 and 18928.
CYjError CopyRange(CFileInterface& in, CFileInterface& out, uint64_t offset, uint64_t length) {
    CYjError e = in.Seek(static_cast<int64_t>(offset), 0, nullptr);
    std::vector<char> buffer(65536);
    while (!e.IsError() && length > 0) {
        uint32_t const want = static_cast<uint32_t>(std::min<uint64_t>(length, buffer.size()));
        uint32_t got = 0;
        e = in.Read(buffer.data(), want, &got);
        if (e.IsError()) break;
        // Read can succeed with fewer bytes than asked, so the count is compared too; going on
        // would leave the copy shorter than its map says.
        if (got != want) return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "SFile ends early");
        e = WriteAll(out, buffer.data(), got);
        length -= got;
    }
    return e;
}

}  // namespace

CYjError CompactSFile(CFSInitParams const& params, std::string const& sfile, std::vector<DroppedRange> const& holes) {
    std::unique_ptr<CFileInterface> in(CFileInterface::GetFileInterfaceInstance(params));
    std::unique_ptr<CFileInterface> out(CFileInterface::GetFileInterfaceInstance(params));
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!in || !out || !fs) return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No interface");
    CYjError e = in->Open(sfile.c_str(), CFileInterface::kOpenSetRead, 0);
    if (e.IsError()) return e;
    CSFileCompactionMap map;
    if ((e = sifs::GetCompactionMap(in.get(), map)).IsError()) return e;
    uint64_t end = 0;
    if ((e = in->GetSize(&end)).IsError()) return e;
    char header[SFILE_HEADER_SIZE];
    uint32_t got = 0;
    if ((e = in->Seek(0, 0, nullptr)).IsError() || (e = in->Read(header, sizeof header, &got)).IsError()) return e;

    std::vector<SSFileRange> dropped;
    for (auto const& h : holes) {
        SSFileRange r;
        r.ullOffset = h.offset;
        r.ullLength = h.length;
        dropped.push_back(r);
    }
    std::vector<SSFileRange> kept;
    uint64_t keptBytes = 0;
    uint64_t droppedBytes = 0;
    // Nothing has been written up to here, so a refused merge leaves the SFile and its folder as
    // they were.
    if (map.Merge(&dropped, 0, end, kept, keptBytes, droppedBytes) != 0)
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kBadParameter, "Holes refused by the merge");
    if (kept.empty()) return CYjError::Success();

    // The switch further down is given only the SFile's name, so the copy has to stand under the
    // name that the switch derives from it.
    std::string const copy = sfile + SingleInstancer_FS::kCompact2Suffix;
    if ((e = out->Open(copy.c_str(), CFileInterface::kOpenSetCreateWrite, 0600)).IsError()) return e;
    // Only the version changes; the rest of the header goes into the copy as it was read.
    zqbe::Store<uint32_t>(header + offsetof(SDataFileHeader, uVersion), sifs::kSFileCompactedVersion);
    SCompactionMapHeader mapHeader = map.Header();
    std::memcpy(mapHeader.szMagic, g_szCompactionMapMagic, sizeof g_szCompactionMapMagic);
    zqbe::Flip(mapHeader.uCrc32, mapHeader.uSizeOnMedia, mapHeader.uEntryCount);
    // The count is taken from the map again because the one in mapHeader has just been flipped for
    // the media.
    std::vector<SCompactionMapEntry> entries(map.Header().uEntryCount);
    map.Serialize(entries.data());
    if ((e = WriteAll(*out, header, sizeof header)).IsError() ||
        (e = WriteAll(*out, &mapHeader, sizeof mapHeader)).IsError() ||
        (e = WriteAll(*out, entries.data(), entries.size() * sizeof(SCompactionMapEntry))).IsError())
        return e;
    // Kept ranges are used as positions in the input file as it lies now, unlike the holes, which
    // are logical; they are written in list order right behind the map.
    for (auto const& r : kept)
        if ((e = CopyRange(*in, *out, r.ullOffset, r.ullLength)).IsError()) return e;
    // Flushing the file makes its bytes durable but not its name, which lives in the folder; hence
    // the folder is flushed before the switch and again once the switch has changed it.
    std::string const folder = CYjPath::GetParent(sfile);
    if ((e = out->Flush()).IsError() || (e = out->Close()).IsError() || (e = fs->FlushDirectory(folder.c_str())).IsError())
        return e;
    in->Close();
    if ((e = SingleInstancer_FS::SwitchCompactableFile(params, sfile.c_str(), nullptr)).IsError()) return e;
    return fs->FlushDirectory(folder.c_str());
}

}  // namespace zqtest
