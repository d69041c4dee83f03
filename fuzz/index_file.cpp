// Index files of the deduplicated store as found on disk, with and without the change file
// an interrupted flush leaves beside them. Input: one selector byte, two bytes of split
// point, then the index file; when the selector asks for a journal, the index ends at the
// split point and the rest becomes "<index>.change".
//
// CRCs guard the header and the journal, so random bytes rarely get past them. Two
// selector bits seal the header or the journal with a good CRC over whatever they hold:
// damaged content a faulty writer could leave behind.
#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/YjCRC.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"

namespace {

void Seal(std::vector<uint8_t>& bytes, size_t crcAt, size_t from, size_t to) {
    CYjCRC32 crc;
    crc.UpdateCRC32(bytes.data() + from, to - from);
    uint32_t const v = crc.GetCRC32();
    uint8_t const be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(bytes.data() + crcAt, be, 4);
}

template <class R, char const* M>
void Exercise(std::string const& path, int mode, bool journalled) {
    CFSInitParams params;
    CIndexFile<R, M> idx(nullptr, &params);
    typename CIndexFile<R, M>::Options options;
    options.ChangeFile = journalled;
    if (idx.Open(path, mode, options).IsError()) return;
    R record;
    int64_t position = -1;
    int steps = 0;
    for (CYjError e = idx.GetFirstEntry(position, record); !e.IsError() && position >= 0 && steps < 4096;
         e = idx.GetNextEntry(position, record), ++steps) {
    }
    uint64_t const keys[] = {0, 1, 2, idx.GetLastKey(), idx.GetLastKey() + 1, UINT64_MAX};
    for (uint64_t key : keys) {
        idx.SearchEntry(key, record, position);
        idx.SearchNextEntry(key, record, position);
    }
    uint64_t size = 0;
    idx.GetSize(size);
    idx.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 3) return 0;
    static std::string const path = zqfuzz::PrivateHome() + "/SFILE_CONTAINER.idx";
    static std::string const journal = path + ".change";
    uint8_t const sel = data[0];
    size_t split = size - 3;
    bool const withJournal = sel & 0x10;
    if (withJournal) split = std::min<size_t>(split, size_t{data[1]} << 8 | data[2]);
    std::vector<uint8_t> index(data + 3, data + 3 + split);
    std::vector<uint8_t> change(data + 3 + split, data + size);
    if ((sel & 0x08) && index.size() >= 128) Seal(index, 124, 0, 124);
    if ((sel & 0x80) && change.size() > 4) Seal(change, 0, 4, change.size());
    zqfuzz::WriteWhole(path, index.data(), index.size());
    if (withJournal)
        zqfuzz::WriteWhole(journal, change.data(), change.size());
    else
        ::unlink(journal.c_str());

    int const mode = (sel & 0x20) ? 2 : 1;
    bool const journalled = sel & 0x40;
    switch ((sel & 0x07) % 3) {
    case 0: Exercise<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>(path, mode, journalled); break;
    case 1: Exercise<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>(path, mode, journalled); break;
    case 2: Exercise<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>(path, mode, journalled); break;
    }
    // A broken internal condition is a fault in the reader, whatever the bytes were.
    if (zqcontrol::Recorder::Count("zqassert") != 0) __builtin_trap();
    return 0;
}
