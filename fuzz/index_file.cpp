// Index files of the deduplicated store as found on disk, with and without the change file
// an interrupted flush leaves beside them. Input: one selector byte, two bytes of split
// point, then the index file; when the selector asks for a journal, the index ends at the
// split point and the rest becomes "<index>.change".
//
// Each input is read (the version query, a read-only and a read/write open, walks and
// searches), then written: an append and a flush (through the change file in change-file
// mode) on the file as found, and a Create over it. What was written must read back.
//
// CRCs guard the header and the journal, so random bytes rarely get past them. Two
// selector bits seal the header or the journal with a good CRC over whatever they hold:
// damaged content a faulty writer could leave behind.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqAssert.h"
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

// Opens, walks and searches the index; the keys of the walk when the open succeeded.
template <class R, char const* M>
std::optional<std::vector<uint64_t>> Exercise(std::string const& path, int mode, bool journalled) {
    CFSInitParams params;
    CIndexFile<R, M> idx(nullptr, &params);
    typename CIndexFile<R, M>::Options options;
    options.ChangeFile = journalled;
    if (idx.Open(path, mode, options).IsError()) return std::nullopt;
    std::vector<uint64_t> keys;
    R record;
    int64_t position = -1;
    CYjError e;
    for (e = idx.GetFirstEntry(position, record); !e.IsError() && position >= 0 && keys.size() < 4096;
         e = idx.GetNextEntry(position, record))
        keys.push_back(record.Key());
    if (e.IsError()) keys.push_back(UINT64_MAX);  // a walk that failed differs from any that ended
    uint64_t const probes[] = {0, 1, 2, idx.GetLastKey(), idx.GetLastKey() + 1, UINT64_MAX};
    for (uint64_t key : probes) {
        idx.SearchEntry(key, record, position);
        idx.SearchNextEntry(key, record, position);
    }
    uint64_t size = 0;
    idx.GetSize(size);
    idx.Close();
    return keys;
}

void SetKey(SSfileContainerIndexEntry& r, uint64_t key) { r.ObjectNumber = key; }
void SetKey(SChunkMetaDataIndexEntry& r, uint64_t key) { r.AOffset = key; }
void SetKey(SChunkMetaDataIndexEntry90& r, uint64_t key) { r.AOffset = key; }

template <class R, char const* M>
void QueryVersion(std::string const& path) {
    CFSInitParams params;
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params));
    if (!file || file->Open(path.c_str(), CFileInterface::kOpenSetRead, 0400).IsError()) return;
    int version = 0;
    CIndexFile<R, M>::GetFileVersion(file.get(), M, version);
}

// Reopens read-only: the file must hold `count` records ending with `lastKey`.
template <class R, char const* M>
void ExpectRecords(std::string const& path, uint64_t count, uint64_t lastKey) {
    CFSInitParams params;
    CIndexFile<R, M> idx(nullptr, &params);
    if (idx.Open(path, 1).IsError() || idx.EntryCount() != count || idx.GetLastKey() != lastKey) __builtin_trap();
    R record;
    if (idx.GetEntry(static_cast<int64_t>(count - 1), record).IsError() || record.Key() != lastKey) __builtin_trap();
}

// Appends one record after the last and flushes; a flush that reported success must
// have made the record and the new count durable.
template <class R, char const* M>
void Append(std::string const& path, bool journalled) {
    CFSInitParams params;
    CIndexFile<R, M> idx(nullptr, &params);
    typename CIndexFile<R, M>::Options options;
    options.ChangeFile = journalled;
    if (idx.Open(path, 2, options).IsError() || idx.GetLastKey() == UINT64_MAX) return;
    R record;
    uint64_t const key = idx.GetLastKey() + 1;
    SetKey(record, key);
    if (idx.AddEntry(record).IsError()) return;
    uint64_t const count = idx.EntryCount();
    if (idx.Flush().IsError() || idx.Close().IsError()) return;
    ExpectRecords<R, M>(path, count, key);
}

// Create replaces whatever was there, journal included.
template <class R, char const* M>
void Recreate(std::string const& path, std::string const& journal, bool journalled) {
    CFSInitParams params;
    CIndexFile<R, M> idx(nullptr, &params);
    typename CIndexFile<R, M>::Options options;
    options.ChangeFile = journalled;
    if (idx.Create(path, options).IsError()) return;
    if (::access(journal.c_str(), F_OK) == 0) __builtin_trap();
    R record;
    SetKey(record, 7);
    if (idx.AddEntry(record).IsError() || idx.Close().IsError()) return;
    ExpectRecords<R, M>(path, 1, 7);
}

template <class R, char const* M>
void Compare(std::string const& path, int mode, bool journalled) {
    auto const first = Exercise<R, M>(path, mode == 2 ? 1 : mode, journalled);
    if (mode != 2) return;
    // A read-only open replays the journal into its cache, a read/write one into the file:
    // both must then see the same records.
    auto const second = Exercise<R, M>(path, 2, journalled);
    if (first && second && *first != *second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 3) return 0;
    static std::string const path = zqfuzz::PrivateHome() + "/" + sifs::GetSFileIndexName();
    static std::string const journal = path + ".change";
    uint8_t const sel = data[0];
    size_t split = size - 3;
    bool const withJournal = sel & 0x10;
    if (withJournal) split = std::min<size_t>(split, size_t{data[1]} << 8 | data[2]);
    std::vector<uint8_t> index(data + 3, data + 3 + split);
    std::vector<uint8_t> change(data + 3 + split, data + size);
    if ((sel & 0x08) && index.size() >= 128) Seal(index, 124, 0, 124);
    if ((sel & 0x80) && change.size() > 4) Seal(change, 0, 4, change.size());
    auto const lay = [&] {
        zqfuzz::WriteWhole(path, index.data(), index.size());
        if (withJournal)
            zqfuzz::WriteWhole(journal, change.data(), change.size());
        else
            ::unlink(journal.c_str());
    };

    int const mode = (sel & 0x20) ? 2 : 1;
    bool const journalled = sel & 0x40;
    auto const run = [&]<class R, char const* M>() {
        lay();
        QueryVersion<R, M>(path);
        Compare<R, M>(path, mode, journalled);
        lay();
        Append<R, M>(path, journalled);
        lay();
        Recreate<R, M>(path, journal, journalled);
    };
    switch ((sel & 0x07) % 3) {
    case 0: run.template operator()<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>(); break;
    case 1: run.template operator()<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>(); break;
    case 2: run.template operator()<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>(); break;
    }
    // A broken internal condition is a fault in the reader, whatever the bytes were.
    if (zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert) != 0) __builtin_trap();
    return 0;
}
