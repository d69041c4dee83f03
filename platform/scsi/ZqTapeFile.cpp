/*
 * Keeps a cartridge as one file, a header and then records end to end, with an index of the
 * records in memory. Opening checks the header, then takes up an index kept from an earlier use if
 * it still matches the file, or scans the file for a new one. Reads compare the record header in
 * the file with the index first; writes cut the file at a record, append there and renew the
 * index's stamp. A change marks the object before it touches the file and clears the mark once the
 * stamp is renewed, so after a change that threw the destructor drops the index. A short
 * process-wide list under a mutex hands indexes from one object to the next.
 */
#include "platform/scsi/ZqTapeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileInterface.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeLabInternal.h"

namespace zqtapelab {
namespace {

constexpr uint64_t kHeaderSize = sizeof(TapeHeader);
constexpr uint32_t kCoveredHeaderBytes = offsetof(TapeHeader, crc);
constexpr uint32_t kCoveredRecordBytes = offsetof(RecordHeader, crc);

// Sums two runs of bytes as one, since a record's header and its stored bytes lie in separate
// buffers when ReadRecord checks them.
uint32_t Crc(unsigned char const* a, size_t na, unsigned char const* b = nullptr, size_t nb = 0) {
    CYjCRC32 crc;
    crc.UpdateCRC32(a, na);
    if (nb) crc.UpdateCRC32(b, nb);
    return crc.GetCRC32();
}

// Serves both directions: swapping the bytes twice gives the number back, so the same call encodes
// and decodes. The magic and the barcode are plain bytes and stay as they are.
TapeHeader ToFile(TapeHeader h) {
    zqbe::Flip(h.version, h.flags, h.mediaType, h.wormValue, h.cleaningUses, h.capacity, h.earlyWarning,
               h.reserved, h.crc);
    return h;
}

RecordHeader ToFile(RecordHeader h) {
    zqbe::Flip(h.reserved, h.storedLength, h.dataLength, h.crc);
    return h;
}

// For wrong content in the file; calls on the file that fail go through Fail and come out as
// hardware errors.
[[noreturn]] void Incompatible(std::string const& path, std::string const& why) {
    UXScsi::log(1, path + ": " + why);
    throw ZqTapeIncompatibleMedium("ZqTape::load", path + ": " + why,
                                   UXScsiSense::Fixed(ScsiSense::kKeyMediumError, ScsiSense::kAscIncompatibleMedium,
                                                      ScsiSense::kAscqNone),
                                   ZqTapeAlert());
}

// The record header as it lies in the file.
void EncodeHead(Record const& r, unsigned char (&out)[sizeof(RecordHeader)]) {
    // The checksum goes in as the index has it and is not computed again: this is for comparing
    // with the file, and ReadRecord does the real check.
    RecordHeader const h = ToFile(RecordHeader{r.kind, r.flags, 0, r.storedLength, r.dataLength, r.crc});
    std::memcpy(out, &h, sizeof h);
}

// The indexes of the cartridges this process used last, most recent first. A TapeFile takes
// its cartridge's index out while it lives, so no two objects share one.
constexpr size_t kKeptIndexes = 8;
std::mutex g_indexMutex;
std::list<std::pair<std::string, std::unique_ptr<TapeIndex>>> g_indexes;

// Null when nothing is kept for the path. The entry leaves the list, so a second object on the
// same path has to scan for itself.
std::unique_ptr<TapeIndex> TakeIndex(std::string const& path) {
    std::lock_guard<std::mutex> g(g_indexMutex);
    for (auto it = g_indexes.begin(); it != g_indexes.end(); ++it) {
        if (it->first != path) continue;
        std::unique_ptr<TapeIndex> index = std::move(it->second);
        g_indexes.erase(it);
        return index;
    }
    return nullptr;
}

// The newest is in front and the ninth falls off the end: after cartridges 1 to 9 are closed in
// turn, 1 is gone. Two objects on one path can each leave an entry; TakeIndex finds the later one
// first.
void KeepIndex(std::string const& path, std::unique_ptr<TapeIndex> index) {
    std::lock_guard<std::mutex> g(g_indexMutex);
    g_indexes.emplace_front(path, std::move(index));
    if (g_indexes.size() > kKeptIndexes) g_indexes.pop_back();
}

FileStamp StampOf(struct stat const& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,                st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
}

bool StampAt(std::string const& path, FileStamp& stamp) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    stamp = StampOf(st);
    return true;
}

bool LengthsFit(RecordHeader const& h) {
    if (h.storedLength > kMaxStored) return false;
    if (h.kind == kRecordMark) return h.storedLength == 0 && h.dataLength == 0 && h.flags == 0;
    if (h.kind != kRecordBlock || (h.flags & ~kRecordEncrypted) != 0) return false;
    // A block of 1000 bytes is stored as 12 + 1000 + 16 = 1028. The sum is made in 64 bits because
    // in 32 a data length of 4294967295 would wrap to 27 and match a stored length of 27.
    if (h.flags & kRecordEncrypted) return h.storedLength == uint64_t{h.dataLength} + kGcmIvSize + kGcmTagSize;
    return h.storedLength == h.dataLength;
}

}  // namespace

std::vector<unsigned char> EncodeHeader(TapeHeader const& header) {
    std::vector<unsigned char> out(kHeaderSize);
    TapeHeader h = header;
    h.crc = 0;
    TapeHeader be = ToFile(h);
    std::memcpy(out.data(), &be, kHeaderSize);
    // The sum is taken over the bytes in file order, so it comes after ToFile, and whatever crc
    // the caller's header held is ignored.
    zqbe::Store<uint32_t>(out.data() + offsetof(TapeHeader, crc), Crc(out.data(), kCoveredHeaderBytes));
    return out;
}

std::vector<unsigned char> EncodeRecord(uint8_t kind, uint8_t flags, uint32_t dataLength,
                                        unsigned char const* stored, uint32_t storedLength) {
    std::vector<unsigned char> out(sizeof(RecordHeader) + storedLength);
    RecordHeader const h = ToFile(RecordHeader{kind, flags, 0, storedLength, dataLength, 0});
    std::memcpy(out.data(), &h, sizeof h);
    // A mark stores nothing and may come with a null pointer, which memcpy must not be given.
    if (storedLength) std::memcpy(out.data() + sizeof h, stored, storedLength);
    zqbe::Store<uint32_t>(out.data() + kCoveredRecordBytes,
                          Crc(out.data(), kCoveredRecordBytes, out.data() + sizeof h, storedLength));
    return out;
}

// Everything but magic and version is zero for the caller to fill in; EncodeHeader works out the
// crc.
TapeHeader BlankHeader() {
    TapeHeader h{};
    std::memcpy(h.magic, kTapeMagic, sizeof h.magic);
    h.version = kTapeVersion;
    return h;
}

void TapeFile::Create(std::string const& path, TapeHeader const& header) {
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(CFSInitParams()));
    auto bytes = EncodeHeader(header);
    uint32_t written = 0;
    CYjError e = f->Open(path.c_str(), CFileInterface::kOpenSetCreateReadWrite, 0600);
    if (!e.IsError()) e = f->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    if (!e.IsError()) e = f->Flush();
    // Closed here and not left to the destructor, so that an error on closing is reported as well.
    // Each step runs only if those before it succeeded, so the first error is the one thrown.
    if (!e.IsError()) e = f->Close();
    if (e.IsError())
        RaiseHardware("ZqTapeLab::AddCartridge", path + ": " + e.AsString());
}

TapeFile::TapeFile(std::string const& path, bool writable)
    : m_path(path), m_file(CFileInterface::GetFileInterfaceInstance(CFSInitParams())) {
    if (!m_file) Fail("cannot make a file interface for", "");
    CYjError e = m_file->Open(path.c_str(), writable ? CFileInterface::kOpenSetReadWrite : CFileInterface::kOpenSetRead,
                              0600);
    if (e.IsError()) Fail("cannot open", e.AsString());
    e = m_file->GetSize(&m_size);
    if (e.IsError()) Fail("cannot size", e.AsString());
    if (m_size < kHeaderSize) Incompatible(path, "short header (" + std::to_string(m_size) + " bytes)");
    unsigned char raw[kHeaderSize];
    uint32_t got = 0;
    e = m_file->Read(raw, kHeaderSize, &got);
    if (e.IsError()) Fail("cannot read", e.AsString());
    if (got != kHeaderSize) Incompatible(path, "short header");
    // The magic comes before the version and the version before the checksum, so that a foreign
    // file or another layout is named as such and not as a bad CRC.
    if (std::memcmp(raw, kTapeMagic, sizeof kTapeMagic) != 0) Incompatible(path, "not a tape file (bad magic)");
    uint16_t const version = zqbe::Load<uint16_t>(raw + offsetof(TapeHeader, version));
    if (version != kTapeVersion)
        Incompatible(path, "tape file version " + std::to_string(version) + " is not supported");
    if (zqbe::Load<uint32_t>(raw + offsetof(TapeHeader, crc)) != Crc(raw, kCoveredHeaderBytes))
        Incompatible(path, "tape header CRC mismatch");
    TapeHeader be;
    std::memcpy(&be, raw, kHeaderSize);
    m_header = ToFile(be);
    FileStamp const stamp = Stamp();
    m_index = TakeIndex(m_path);
    unsigned char head[sizeof(RecordHeader)];
    // The size is compared too, because the file may have changed between GetSize and the stamp.
    // An index without records has no last header to compare.
    if (m_index && m_index->stamp == stamp && stamp.size == m_size &&
        (m_index->records.empty() || HeaderAt(m_index->records.back(), head)))
        return;
    if (!m_index) m_index = std::make_unique<TapeIndex>();
    Scan();
    // This stamp was taken before the scan: a file that changed during the scan no longer matches
    // it and is scanned again when next opened.
    m_index->stamp = stamp;
}

TapeFile::~TapeFile() {
    // The mark is still set when a change threw half-way; the index is then freed, and the next
    // open scans.
    if (m_index && !m_bChanging) KeepIndex(m_path, std::move(m_index));
}

FileStamp TapeFile::Stamp() {
    struct stat st{};
    // Asks the open descriptor, not the path, so the stamp is of the file this object reads even
    // if another now lies under the name.
    if (::fstat(m_file->GetFileDescriptor(), &st) != 0) Fail("cannot look at", std::strerror(errno));
    return StampOf(st);
}

void TapeFile::Move(std::string const& from, std::string const& to) {
    FileStamp before;
    // Taken off the list first: whichever way the move ends, nothing stays kept under the old path
    // unless it is put back, and an index that no longer fits is simply freed.
    std::unique_ptr<TapeIndex> index = TakeIndex(from);
    bool const kept = index && StampAt(from, before) && index->stamp == before;
    MoveFile(from, to);
    // The rename changes the file's ctime alone; a file that differs in anything else
    // changed on the way and is scanned when next opened.
    FileStamp after;
    if (!kept || !StampAt(to, after)) return;
    // With the new ctime copied in, the comparison covers device, inode, size and mtime; a file
    // that arrives with another inode loses its index.
    before.ctimeSec = after.ctimeSec;
    before.ctimeNsec = after.ctimeNsec;
    if (before != after) return;
    index->stamp = after;
    KeepIndex(to, std::move(index));
}

void TapeFile::Changed() {
    // The stamp comes first: if it throws, the mark stays set and the index is not kept.
    m_index->stamp = Stamp();
    m_bChanging = false;
}

void TapeFile::Rebuild() {
    // Scan can throw with the records half read, and the mark keeps such an index from being kept.
    // Scan also empties the vector, so references into Records() are dead after this call.
    m_bChanging = true;
    CYjError const e = m_file->GetSize(&m_size);
    if (e.IsError()) Fail("cannot size", e.AsString());
    Scan();
    Changed();
}

bool TapeFile::HeaderAt(Record const& r, unsigned char (&head)[sizeof(RecordHeader)]) {
    unsigned char want[sizeof(RecordHeader)];
    EncodeHead(r, want);
    uint32_t got = 0;
    CYjError e = m_file->Seek(static_cast<int64_t>(r.offset), 0, nullptr);
    if (!e.IsError()) e = m_file->Read(head, sizeof head, &got);
    if (e.IsError()) Fail("cannot read", e.AsString());
    // A short read, as when the file now ends before the record does, counts as a mismatch; only a
    // read error throws.
    return got == sizeof head && std::memcmp(head, want, sizeof head) == 0;
}

void TapeFile::Fail(char const* what, std::string const& detail) {
    RaiseHardware("ZqTape", std::string(what) + " tape file " + m_path + (detail.empty() ? "" : ": " + detail));
}

void TapeFile::Scan() {
    auto& records = m_index->records;
    records.clear();
    m_index->damaged = false;
    // Record headers are read a chunk at a time: a few calls for a tape of small blocks.
    // After a record larger than a small chunk the next read takes little more than the
    // header, so that the scan does not read the blocks themselves.
    constexpr uint64_t kChunk = 1 << 20;
    constexpr uint64_t kHeadChunk = 4 << 10;
    std::vector<unsigned char> chunk;
    uint64_t chunkAt = 0;
    uint64_t at = kHeaderSize;
    uint64_t lastRecord = 0;
    // Fewer than 16 bytes left cannot be a record header: they are a torn tail, which is not
    // reported as damage.
    while (at + sizeof(RecordHeader) <= m_size) {
        if (at < chunkAt || at + sizeof(RecordHeader) > chunkAt + chunk.size()) {
            // Records of 1 KiB blocks take 1040 bytes, so one read of 1 MiB covers about a
            // thousand headers. Records of 256 KiB blocks are over the 4 KiB limit, and each
            // header then costs a read of 4 KiB.
            chunk.resize(std::min<uint64_t>(lastRecord < kHeadChunk ? kChunk : kHeadChunk, m_size - at));
            uint32_t got = 0;
            CYjError e = m_file->Seek(static_cast<int64_t>(at), 0, nullptr);
            if (!e.IsError()) e = m_file->Read(chunk.data(), static_cast<uint32_t>(chunk.size()), &got);
            if (e.IsError()) Fail("cannot read", e.AsString());
            chunk.resize(got);
            chunkAt = at;
            if (got < sizeof(RecordHeader)) break;
        }
        RecordHeader be;
        std::memcpy(&be, chunk.data() + (at - chunkAt), sizeof be);
        RecordHeader const h = ToFile(be);
        if (!LengthsFit(h)) {
            // The scan cannot go on past such a header, since only its length tells where the next
            // record starts.
            m_index->damaged = true;
            break;
        }
        Record const r{at, h.kind, h.flags, h.storedLength, h.dataLength, h.crc};
        if (r.End() > m_size) break;  // torn tail
        records.push_back(r);
        lastRecord = r.End() - r.offset;
        at = r.End();
    }
}

uint64_t TapeFile::DataEnd() const {
    auto const& records = m_index->records;
    // An empty tape gives 64, right behind the header. The file itself may be longer by a torn
    // tail or a damaged rest, which Truncate cuts.
    return records.empty() ? kHeaderSize : records.back().End();
}

TapeFile::Stored TapeFile::ReadRecord(Record const& r, std::vector<unsigned char>& stored) {
    stored.resize(r.storedLength);
    unsigned char head[sizeof(RecordHeader)];
    if (!HeaderAt(r, head)) {
        // r may be an element of Records(), which this call empties, so it is not touched again
        // afterwards.
        Rebuild();
        return Stored::kMoved;
    }
    if (r.storedLength) {
        uint32_t got = 0;
        // No seek is needed: HeaderAt has left the file at the stored bytes.
        CYjError const e = m_file->Read(stored.data(), r.storedLength, &got);
        if (e.IsError()) Fail("cannot read", e.AsString());
        if (got != r.storedLength) return Stored::kBadCrc;
    }
    return zqbe::Load<uint32_t>(head + kCoveredRecordBytes) ==
                   Crc(head, kCoveredRecordBytes, stored.data(), stored.size())
               ? Stored::kGood
               : Stored::kBadCrc;
}

void TapeFile::Truncate(size_t index) {
    auto& records = m_index->records;
    unsigned char head[sizeof(RecordHeader)];
    // Checked before anything is cut. At the end of data there is no record to compare, so an
    // append goes ahead without this check.
    if (index < records.size() && !HeaderAt(records[index], head)) {
        Rebuild();
        Fail("cannot cut", "record " + std::to_string(index) +
                               " is not where the drive saw it: the file changed behind the drive");
    }
    // With two records of 1000 stored bytes the offsets are 64 and 1080 and the data ends at 2096:
    // index 1 cuts the file to 1080 bytes, index 2 removes only what lies after 2096.
    uint64_t const at = index < records.size() ? records[index].offset : DataEnd();
    Changing();
    if (m_size > at) {
        // The file interface has no way to cut a file; its descriptor does.
        if (::ftruncate(m_file->GetFileDescriptor(), static_cast<off_t>(at)) != 0)
            Fail("cannot cut", std::strerror(errno));
        m_size = at;
    }
    if (index < records.size()) records.resize(index);
    // A damaged header lies behind the last good record, so the cut has just removed it.
    m_index->damaged = false;
    Changed();
}

void TapeFile::WriteRecord(size_t index, uint8_t kind, uint8_t flags, uint32_t dataLength,
                           unsigned char const* stored, uint32_t storedLength) {
    // Needed for a plain append too: it cuts a torn tail, so that the new record starts right
    // where the last whole one ends. An index past the last record counts as the end.
    Truncate(index);
    uint64_t const at = DataEnd();
    auto const bytes = EncodeRecord(kind, flags, dataLength, stored, storedLength);
    uint32_t written = 0;
    Changing();
    CYjError e = m_file->Seek(static_cast<int64_t>(at), 0, nullptr);
    if (!e.IsError()) e = m_file->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    if (e.IsError()) {
        // The size follows what did reach the file, so a later Truncate on this object sees the
        // partial record behind the end of data and cuts it. The index never gets that record.
        m_size = at + written;
        Fail("cannot write", e.AsString());
    }
    m_size = at + bytes.size();
    m_index->records.push_back(Record{at, kind, flags, storedLength, dataLength,
                                      zqbe::Load<uint32_t>(bytes.data() + kCoveredRecordBytes)});
    Changed();
}

void TapeFile::WriteHeader(TapeHeader const& header) {
    auto const bytes = EncodeHeader(header);
    uint32_t written = 0;
    Changing();
    CYjError e = m_file->Seek(0, 0, nullptr);
    if (!e.IsError()) e = m_file->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    if (!e.IsError()) e = m_file->Flush();
    if (e.IsError()) Fail("cannot write the header of", e.AsString());
    // Taken over only after the flush, so a failed write leaves Header() as it was. The records
    // stay where they are, but the stamp has to be renewed or the next open would scan for
    // nothing.
    m_header = header;
    Changed();
}

void TapeFile::Flush() {
    CYjError e = m_file->Flush();
    if (e.IsError()) Fail("cannot flush", e.AsString());
}

}  // namespace zqtapelab
