// Compaction map: the in-memory map, its translation, and the loaders from an open SFile
// and from an asynchronous read slot.
#include "MediaFileSystem/SFileCompactionMap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MMErrorCodes.h"

namespace {

// System error of a translation that found no place.
constexpr int64_t kErrInvalidLogicalOffset = WinErr::kMisuse;

using ull = unsigned long long;

// The magic as a NUL-terminated text, however the 8 bytes were filled.
bool MagicIs(char const (&field)[8], char const* want) {
    // The ninth byte stays zero, so a field that fills all 8 bytes still ends where strcmp stops.
    // A shorter magic matches too, and bytes after its NUL are not compared.
    char text[9] = {};
    std::memcpy(text, field, sizeof field);
    return std::strcmp(text, want) == 0;
}

// The caller passes its own FXCODELOCATION, so the error names the check that failed and not this
// helper. The text goes through "%s", so a percent sign in it is not taken as a format.
CYjError Corrupt(FXCodeLocation const& where, char const* text) {
    return FXErrorUtil::ErrorMM(where, MMErr::kCorruptData, "%s", text);
}

}  // namespace

// The reset state is not all zero: both llValue fields go to -1 and bFlag1 to true, so clearing
// the memory would not give the same result.
void SSFileRange::Reset() {
    ullValue = 0;
    ullOffset = 0;
    ullLength = 0;
    llValue1 = -1;
    llValue2 = -1;
    bFlag1 = true;
    bFlag2 = false;
}

// ---- The map ---------------------------------------------------------------------------

CSFileCompactionMap::CSFileCompactionMap() : CSFileCompactionMap(nullptr, ~0ull) {}

// m_Debug belongs to the map itself, so Init has a logger to fall back on when the caller passes
// null.
CSFileCompactionMap::CSFileCompactionMap(EvDebug* debug, unsigned long long logTag) : m_Debug("CSFileCompactionMap") {
    Init(debug, logTag);
}

// Delegates first so that every member has a defined value, then lets the assignment make the deep
// copy and choose the logger.
CSFileCompactionMap::CSFileCompactionMap(CSFileCompactionMap const& other) : CSFileCompactionMap() { *this = other; }

// A logger passed in is only pointed to. It must outlive the map or the next Reset, because the
// destructor may still log through it.
void CSFileCompactionMap::Init(EvDebug* debug, unsigned long long logTag) {
    m_pDebug = debug ? debug : &m_Debug;
    m_ullLogTag = logTag;
    m_pMap.reset();
    m_fMapReadTime = 0;
    m_fAvgAddrTransTime = 0;
    m_uAddrTransCount = 0;
}

// Makes a deep copy of header and entries, so both maps can be changed or destroyed independently.
// The time statistics restart at zero because they describe the work of one object. The
// self-assignment test is needed because the entries are released before the copy is made.
CSFileCompactionMap& CSFileCompactionMap::operator=(CSFileCompactionMap const& other) {
    if (this == &other) return *this;
    m_ullLogTag = other.m_ullLogTag;
    // A source that logs through its own m_Debug must not lend that address: it would dangle once
    // the source is destroyed. The copy then uses its own m_Debug, while an external logger is
    // shared.
    m_pDebug = other.m_pDebug == &other.m_Debug ? &m_Debug : other.m_pDebug;
    m_fMapReadTime = 0;
    m_fAvgAddrTransTime = 0;
    m_uAddrTransCount = 0;
    m_pMap.reset();
    m_MapHdr = other.m_MapHdr;
    if (m_MapHdr.uEntryCount != 0) {
        m_pMap.reset(new SCompactionMapEntry[m_MapHdr.uEntryCount]);
        std::memcpy(m_pMap.get(), other.m_pMap.get(), sizeof(SCompactionMapEntry) * m_MapHdr.uEntryCount);
    }
    return *this;
}

// The statistics are logged only if something was measured, and before Reset, which clears them
// and switches away from the caller's logger.
CSFileCompactionMap::~CSFileCompactionMap() {
    if (m_fMapReadTime != 0 || m_fAvgAddrTransTime != 0)
        m_pDebug->DebugLvl("~CSFileCompactionMap", 10, static_cast<long long>(m_ullLogTag),
                           "Map read time [%f]. Avg address translation time [%f]. File [%s].", m_fMapReadTime,
                           m_fAvgAddrTransTime, m_sSFilePath.c_str());
    Reset();
}

// Puts a default header in place together with dropping the entries, since the other methods take
// the entry count from the header and index m_pMap by it. The log tag and the file path are kept.
void CSFileCompactionMap::Reset() {
    m_pDebug = &m_Debug;
    m_MapHdr = SCompactionMapHeader();
    m_pMap.reset();
    m_fMapReadTime = 0;
    m_fAvgAddrTransTime = 0;
    m_uAddrTransCount = 0;
}

// Expects the entries in network byte order but the header already in host order, because
// uEntryCount decides how many records are copied. The caller must have checked that so many
// records are really there; both loaders do this with CheckEntryArea and the CRC first. With a
// count of 0 the entries pointer is not touched.
void CSFileCompactionMap::Unserialize(SCompactionMapEntry const* entries, SCompactionMapHeader const& header) {
    m_pMap.reset();
    m_MapHdr = header;
    if (m_MapHdr.uEntryCount == 0) return;
    m_pMap.reset(new SCompactionMapEntry[m_MapHdr.uEntryCount]);
    std::memcpy(m_pMap.get(), entries, sizeof(SCompactionMapEntry) * m_MapHdr.uEntryCount);
    // The conversion works on the map's own copy, so the caller's records keep the stored byte
    // order.
    for (uint32_t i = 0; i < m_MapHdr.uEntryCount; ++i) m_pMap[i].ConvertToHBO();
}

// The caller provides room for uEntryCount records. Each one is converted after it has been copied
// out, so the map stays in host order and remains usable. The header is not written here.
void CSFileCompactionMap::Serialize(SCompactionMapEntry* entries) const {
    for (uint32_t i = 0; i < m_MapHdr.uEntryCount; ++i) {
        entries[i] = m_pMap[i];
        entries[i].ConvertToNBO();
    }
}

// Running mean without a stored sum: the old mean is weighted with the number of earlier
// translations. With a mean of 2 over 3 translations, a new time of 6 gives (2 * 3 + 6) / 4 = 3.
// The count must therefore be raised after the calculation.
void CSFileCompactionMap::UpdateAddrTransTime(float seconds) {
    float const n = static_cast<float>(m_uAddrTransCount);
    m_fAvgAddrTransTime = (m_fAvgAddrTransTime * n + seconds) / (n + 1.0f);
    ++m_uAddrTransCount;
}

// Entry i says that the data from logical offset L(i) lies at P(i). Its valid length is P(i+1) -
// P(i), and the rest up to L(i+1) is a hole. With entries 5000 -> 5000 and 9000 -> 6000, logical
// 5400 gives 5400, 9500 gives 6500, and 6000 to 8999 is a hole. An offset in a hole gives ~0, or
// in pruner mode the place where the data after the hole starts, here 6000.
uint64_t CSFileCompactionMap::GetPhysicalOffset(unsigned long logical, bool prunerMode) {
    static char const fn[] = "GetPhysicalOffset";
    uint32_t const n = m_MapHdr.uEntryCount;
    uint64_t const x = logical;
    // Without entries nothing was moved, so the offset is returned as it is, with no timing and no
    // range check. The code below relies on at least one entry.
    if (n == 0) return x;
    auto L = [&](int64_t i) { return m_pMap[i].uLogicalOff; };
    auto P = [&](int64_t i) { return m_pMap[i].uPhysicalOff; };
    long long const tag = static_cast<long long>(m_ullLogTag);

    CStopWatch watch;
    watch.Start();
    uint64_t result = 0;
    int64_t lo = 0;
    // Signed on purpose: for an offset before the first entry hi drops to -1, which ends the loop.
    // The search needs the entries in ascending order of logical offset.
    int64_t hi = static_cast<int64_t>(n) - 1;
    int64_t mid = 0;
    bool exact = false;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        if (x == L(mid)) {
            exact = true;
            break;
        }
        if (x < L(mid))
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // The start of an entry is always valid data, so no hole test is needed.
    if (exact) {
        result = P(mid);
    } else {
        // mid is the last entry probed, which is a direct neighbour of x, so k becomes the last
        // entry that starts before x. For entries at 5000 and 9000 and x = 7000 the loop probes 0,
        // then 1; 7000 is below 9000, so k is 0. A k of -1 means x lies before the first entry.
        int64_t const k = x < L(mid) ? mid - 1 : mid;
        if (k < 0) {
            // Everything from the first data byte up to the first entry was dropped; there
            // is no entry before it to count from.
            if (!prunerMode) {
                m_pDebug->DebugLvl(fn, 1, tag,
                                   "Logical offset [%llu] lies before the first valid range at [%llu]. [%s]",
                                   static_cast<ull>(x), static_cast<ull>(L(0)), m_sSFilePath.c_str());
                return ~0ull;
            }
            // The pruner is moved forward to the first data that was kept.
            result = P(0);
        } else if (k + 1 < static_cast<int64_t>(n)) {
            // First logical offset behind the valid data of entry k. Physically the ranges follow
            // each other without a gap, so the distance between two physical offsets is the length
            // of the first range. For 5000 -> 5000 and 9000 -> 6000 this is 5000 + 1000 = 6000.
            uint64_t const e = L(k) + (P(k + 1) - P(k));
            if (x > e) {
                if (!prunerMode) {
                    m_pDebug->DebugLvl(fn, 1, tag,
                                       "Logical offset [%llu] is within a hole. Hole starts at [%llu]. [%llu] -> "
                                       "[%llu]. [%llu] -> [%llu]. [%s]",
                                       static_cast<ull>(x), static_cast<ull>(e), static_cast<ull>(L(k)),
                                       static_cast<ull>(P(k)), static_cast<ull>(L(k + 1)), static_cast<ull>(P(k + 1)),
                                       m_sSFilePath.c_str());
                    return ~0ull;
                }
                // Inside the hole the pruner gets the start of the next range, the first data that
                // still exists after x.
                result = P(k + 1);
            } else if (x == e) {
                // The end of a valid range is exclusive, so x == e is already the first byte of
                // the hole. Had there been no hole, e would equal L(k + 1) and the exact match
                // would have caught it.
                if (!prunerMode) {
                    m_pDebug->DebugLvl(fn, 1, tag,
                                       "Logical offset [%llu] is within a hole. Hole starts at [%llu]. [%llu] -> "
                                       "[%llu]. [%llu] -> [%llu]. Pruner mode [%s].",
                                       static_cast<ull>(x), static_cast<ull>(e), static_cast<ull>(L(k)),
                                       static_cast<ull>(P(k)), static_cast<ull>(L(k + 1)), static_cast<ull>(P(k + 1)),
                                       "false");
                    return ~0ull;
                }
                // At x == e this equals P(k + 1), so the pruner gets the same answer as for any
                // other offset in the hole.
                result = P(k) + (x - L(k));
            } else {
                result = P(k) + (x - L(k));
            }
        } else {
            // The last entry has no successor and so no known end: each offset behind it is
            // translated by the same shift, even one past the end of the file.
            result = P(k) + (x - L(k));
        }
    }
    watch.Stop();
    // Translations that ended in a hole or before the first entry have returned already and do not
    // count in the average.
    UpdateAddrTransTime(static_cast<float>(watch.Time()));
    // A physical offset never lies in the SFile header nor further behind its logical one
    // than the map takes room.
    uint64_t const room = SFILE_HEADER_SIZE + uint64_t{COMPACTION_MAP_ENTRY_SIZE} * n;
    // A result may exceed its logical offset, because the headers and the map take room in front
    // of the data, but not by more than that room. The last test catches an offset so close to the
    // 64-bit limit that x + room wraps around, which would make the comparison before it
    // meaningless.
    if (result < SFILE_HEADER_SIZE || result > x + room || x + room < x) {
        m_pDebug->DebugLvl(fn, 1, tag, "Error: Invalid Phy Offset found [%llu/%llu]. Map Entries [%u], File [%s].",
                           static_cast<ull>(result), static_cast<ull>(x), n, m_sSFilePath.c_str());
        return ~0ull;
    }
    m_pDebug->DebugLvl(fn, 10, tag, "Translated logical offset [%llu] to phy offset [%llu]. File [%s].",
                       static_cast<ull>(x), static_cast<ull>(result), m_sSFilePath.c_str());
    return result;
}

void CSFileCompactionMap::Dump(unsigned int level, char const* title) const {
    static char const fn[] = "Dump";
    long long const tag = static_cast<long long>(m_ullLogTag);
    int const lvl = static_cast<int>(level);
    uint32_t const n = m_MapHdr.uEntryCount;
    if (n == 0) {
        m_pDebug->DebugLvl(fn, lvl, tag, "[%s] [Map Empty].", title);
        // Returning here also protects the n - 1 in the last log line, which would wrap for an
        // empty map.
        return;
    }
    // Stops one entry early because a valid length and a hole need the next entry. For 5000 ->
    // 5000 followed by 9000 -> 6000 it prints a valid length of 1000, a hole start of 6000 and a
    // hole length of 3000. The last entry is printed after the loop with its offsets only.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        uint64_t const L = m_pMap[i].uLogicalOff;
        uint64_t const P = m_pMap[i].uPhysicalOff;
        uint64_t const valid = m_pMap[i + 1].uPhysicalOff - P;
        uint64_t const holeStart = L + valid;
        m_pDebug->DebugLvl(fn, lvl, tag,
                           "[%s] Hole no [%u]. Logical offset [%llu]. Physical offset [%llu]. Valid range len [%llu]. "
                           "Hole start offset [%llu]. Hole len [%llu].",
                           title, i, static_cast<ull>(L), static_cast<ull>(P), static_cast<ull>(valid),
                           static_cast<ull>(holeStart), static_cast<ull>(m_pMap[i + 1].uLogicalOff - holeStart));
    }
    m_pDebug->DebugLvl(fn, lvl, tag, "[%s] Hole no [%u]. Logical offset [%llu]. Physical offset [%llu].", title, n - 1,
                       static_cast<ull>(m_pMap[n - 1].uLogicalOff), static_cast<ull>(m_pMap[n - 1].uPhysicalOff));
}

// ---- Loaders ---------------------------------------------------------------------------

namespace sifs {

namespace {

// One logger for each thread, made on first use, so the loaders share no logger object between
// threads. The reference must not be handed to another thread that may outlive this one.
EvDebug& LoaderLog() {
    thread_local EvDebug log("SingleInstancer_FS");
    return log;
}

// Reads exactly `length` bytes; a short read is a truncated file.
CYjError ReadExactly(CFileInterface* file, void* buffer, uint32_t length) {
    uint32_t got = 0;
    CYjError err = file->Read(buffer, length, &got);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    // A read that succeeds but delivers less is turned into corrupt data, so callers need to test
    // only the returned error.
    if (got != length)
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "The SFile ends after [%u] of [%u] bytes",
                                    got, length);
    return CYjError::Success();
}

// Reads the SFile header and the compaction map behind it; GetCompactionMap saves the
// file position before and restores it after, whatever this returns.
CYjError LoadFromFile(CFileInterface* file, CSFileCompactionMap& map) {
    static char const fn[] = "GetCompactionMap";
    EvDebug& log = LoaderLog();
    // The file header, the map header and the entries are read one after the other with no seek
    // between them. The sizes of the header structs must therefore agree with SFILE_HEADER_SIZE
    // and COMPACTION_MAP_ENTRIES_OFFSET, which the slot loader uses for the same layout.
    CYjError err = file->Seek(0, 0, nullptr);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Cannot seek to the beginning of SFILE. Error [%s].", idxfile::Text(err));
        return err.Push(FXCODELOCATION);
    }
    SDataFileHeader fileHdr;
    err = ReadExactly(file, &fileHdr, sizeof fileHdr);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Failed to read header from SFILE. Error [%s].", idxfile::Text(err));
        return err;
    }
    fileHdr.ConvertToHBO();
    if (!MagicIs(fileHdr.szMagic, sifs::kSFileMagic)) {
        log.DebugLvl(fn, 1, 0, "Error: Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s].",
                     8ul, fileHdr.szMagic, sifs::kSFileMagic);
        return Corrupt(FXCODELOCATION, "The SFile header is invalid");
    }
    // An old version is no error. The map is left as the caller passed it, so a caller that wants
    // an empty map here has to pass an empty one.
    if (fileHdr.uVersion < 2) {
        log.DebugLvl(fn, 10, 0, "Sfile version [%u] doesn't support compaction.", fileHdr.uVersion);
        return CYjError::Success();
    }
    SCompactionMapHeader mapHdr;
    err = ReadExactly(file, &mapHdr, sizeof mapHdr);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Failed to read compaction map header from SFILE. Error [%s].", idxfile::Text(err));
        return err;
    }
    mapHdr.ConvertToHBO();
    if (!MagicIs(mapHdr.szMagic, g_szCompactionMapMagic)) {
        log.DebugLvl(fn, 1, 0,
                     "Error: Compaction map in Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s].",
                     8ul, mapHdr.szMagic, g_szCompactionMapMagic);
        return Corrupt(FXCODELOCATION, "The compaction map header is invalid");
    }
    // One zero is enough to get here. The answer is the verdict of CheckEntryArea for an area of 0
    // bytes, not a plain success, and the map is not filled.
    if (mapHdr.uEntryCount == 0 || mapHdr.uSizeOnMedia == 0) {
        log.DebugLvl(fn, 10, 0, "Compaction map is empty on media. Count [%u]. Size [%u].", mapHdr.uEntryCount,
                     mapHdr.uSizeOnMedia);
        return mapHdr.CheckEntryArea(0);
    }
    // Nothing is allocated for a map the file cannot hold.
    uint64_t size = 0;
    err = file->GetSize(&size);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Cannot get the size of SFILE. Error [%s].", idxfile::Text(err));
        return err.Push(FXCODELOCATION);
    }
    // A file that ends before the entries gives 0 here; the bare subtraction would wrap to a huge
    // size and let the check pass.
    uint64_t const available = size > COMPACTION_MAP_ENTRIES_OFFSET ? size - COMPACTION_MAP_ENTRIES_OFFSET : 0;
    err = mapHdr.CheckEntryArea(available);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Compaction map does not fit the SFile. Error [%s].", idxfile::Text(err));
        return err;
    }
    // The vector is sized by the count but filled by uSizeOnMedia, so the read stays inside it
    // only because CheckEntryArea has compared the two.
    std::vector<SCompactionMapEntry> stored(mapHdr.uEntryCount);
    err = ReadExactly(file, stored.data(), mapHdr.uSizeOnMedia);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Failed to read compaction map from SFILE. SizeOnMedia [%u]. Error [%s].",
                     mapHdr.uSizeOnMedia, idxfile::Text(err));
        return err;
    }
    // The CRC covers the bytes as stored, so it must be computed before Unserialize brings the
    // entries into host order.
    uint32_t const crc = idxfile::Crc32(stored.data(), mapHdr.uSizeOnMedia);
    if (crc != mapHdr.uCrc32) {
        log.DebugLvl(fn, 1, 0, "CRC32 mismatch between compaction map and header. CRC32 [%u] Header [%u]. uSizeOnMedia [%u].",
                     crc, mapHdr.uCrc32, mapHdr.uSizeOnMedia);
        return Corrupt(FXCODELOCATION, "The compaction map fails its CRC");
    }
    map.Unserialize(stored.data(), mapHdr);
    return CYjError::Success();
}

}  // namespace

CYjError GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map) {
    static char const fn[] = "GetCompactionMap";
    EvDebug& log = LoaderLog();
    if (!file || !file->IsValid()) {
        log.DebugLvl(fn, 1, 0, "Invalid input. SFILE interface is %s", file ? "not open" : "NULL");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput, "No open SFile to read a map from");
    }
    // Set before loading, so that messages of the map can name the file even if the load fails.
    map.SetSFilePath(file->GetPath().c_str());
    CStopWatch watch;
    watch.Start();
    uint64_t saved = 0;
    // Moving by 0 from the current position changes nothing and only reports where the cursor is.
    CYjError err = file->Seek(0, 1, &saved);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Cannot get cursor position from SFILE. Error [%s].", idxfile::Text(err));
        return err.Push(FXCODELOCATION);
    }
    CYjError const loaded = LoadFromFile(file, map);
    // Done after a failed load as well, so the caller can go on reading where it was. If both
    // steps fail, the error of the load is returned and this one is only logged. If only this step
    // fails, the call reports an error although the map is already filled.
    CYjError restored = file->Seek(static_cast<int64_t>(saved), 0, nullptr);
    if (restored.IsError())
        log.DebugLvl(fn, 1, 0, "Cannot seek to the beginning of SFILE. Error [%s].", idxfile::Text(restored));
    watch.Stop();
    if (loaded.IsError()) return loaded;
    if (restored.IsError()) return restored.Push(FXCODELOCATION);
    map.SetMapReadTime(static_cast<float>(watch.Time()));
    return CYjError::Success();
}

// Parses the map out of a finished read that must start at offset 0 of the SFile. requiredSize is
// written only with kReadTooShort, and then tells how many bytes from the start of the file a new
// read must deliver. The headers are converted inside the slot's buffer, so whoever looks at those
// bytes later finds them in host order.
CYjError GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& requiredSize) {
    static char const fn[] = "GetCompactionMapBySlot";
    EvDebug& log = LoaderLog();
    if (!slot || !slot->pBuffer) {
        log.DebugLvl(fn, 1, 0, "Invalid input. Slot is %s", slot ? "without buffer" : "NULL");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput, "No slot to read a map from");
    }
    CStopWatch watch;
    watch.Start();
    // Only the bytes this read delivered are parsed: a failed or short read leaves whatever
    // an earlier read put in the buffer.
    uint64_t const read = slot->LastError.IsError() ? 0 : std::min<uint64_t>(slot->uBytesRead, slot->uBufSize);
    char const* errText = idxfile::Text(slot->LastError);
    auto const offset = static_cast<ull>(slot->uOffset);
    auto const got = static_cast<unsigned>(slot->uBytesRead);
    // A failed read counts as 0 bytes and ends here too; its own error appears only in the log,
    // while the caller gets corrupt data.
    if (slot->uOffset != 0 || read < SFILE_HEADER_SIZE) {
        log.DebugLvl(fn, 1, 0, "Error: Slot does not hold the SFile header. Offset [%llu], Read [%u], Err [%s]", offset,
                     got, errText);
        return Corrupt(FXCODELOCATION, "The slot does not hold the SFile header");
    }
    auto* fileHdr = reinterpret_cast<SDataFileHeader*>(slot->pBuffer);
    fileHdr->ConvertToHBO();
    if (!MagicIs(fileHdr->szMagic, sifs::kSFileMagic)) {
        log.DebugLvl(fn, 1, 0,
                     "Error: Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s]. Offset [%llu], Read "
                     "[%u], Err [%s]",
                     8ul, fileHdr->szMagic, sifs::kSFileMagic, offset, got, errText);
        return Corrupt(FXCODELOCATION, "The SFile header is invalid");
    }
    if (fileHdr->uVersion < 2) {
        log.DebugLvl(fn, 10, 0, "Error: Sfile version [%u] doesn't support compaction.", fileHdr->uVersion);
        return CYjError::Success();
    }
    // Tested only after the version, since an older SFile need not have a map header and may be
    // shorter.
    if (read < COMPACTION_MAP_ENTRIES_OFFSET) {
        log.DebugLvl(fn, 1, 0, "Error: Slot does not hold the compaction map header. Offset [%llu], Read [%u], Err [%s]",
                     offset, got, errText);
        return Corrupt(FXCODELOCATION, "The slot does not hold the compaction map header");
    }
    auto* mapHdr = reinterpret_cast<SCompactionMapHeader*>(slot->pBuffer + SFILE_HEADER_SIZE);
    mapHdr->ConvertToHBO();
    if (!MagicIs(mapHdr->szMagic, g_szCompactionMapMagic)) {
        log.DebugLvl(fn, 1, 0,
                     "Error: Compaction map in Sfile contains invalid header size [%lu] with [%.8s]. Expected [%s]. "
                     "Offset [%llu], Read [%u], Err [%s]",
                     8ul, mapHdr->szMagic, g_szCompactionMapMagic, offset, got, errText);
        return Corrupt(FXCODELOCATION, "The compaction map header is invalid");
    }
    // Only logged. Unlike LoadFromFile, the function goes on, so the checks below also apply to an
    // empty map.
    if (mapHdr->uEntryCount == 0 || mapHdr->uSizeOnMedia == 0)
        log.DebugLvl(fn, 10, 0, "Compaction map is empty on media. Count [%u]. Size [%u].", mapHdr->uEntryCount,
                     mapHdr->uSizeOnMedia);
    // Count and size must agree before the size decides anything.
    CYjError err = mapHdr->CheckEntryArea(UINT64_MAX);
    if (err.IsError()) return err;
    uint64_t const required = COMPACTION_MAP_ENTRIES_OFFSET + mapHdr->uSizeOnMedia;
    // requiredSize is an int, so a larger need could not be reported to the caller and a retry
    // would make no sense.
    if (required > static_cast<uint64_t>(INT_MAX)) {
        log.DebugLvl(fn, 1, 0, "Error: Compaction map of [%u] entries cannot be read into a slot.",
                     mapHdr->uEntryCount);
        return Corrupt(FXCODELOCATION, "The compaction map is larger than any slot");
    }
    // This is the one failure a caller can cure by reading more, so it has its own error code,
    // apart from corrupt data. The size includes both headers, because the new read starts again
    // at offset 0.
    if (read < required) {
        log.DebugLvl(fn, 1, 0,
                     "Error: Compac map size is greater than slot size. SlotSize [%u], TransSize [%u], EntrySize "
                     "[Actual:%u, Read:%u], EntryCount [%u]",
                     slot->uBufSize, got, mapHdr->uSizeOnMedia, static_cast<unsigned>(read - COMPACTION_MAP_ENTRIES_OFFSET),
                     mapHdr->uEntryCount);
        requiredSize = static_cast<int>(required);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kReadTooShort,
                                    "The compaction map needs [%llu] bytes of the SFile", static_cast<ull>(required));
    }
    char const* entries = slot->pBuffer + COMPACTION_MAP_ENTRIES_OFFSET;
    uint32_t const crc = idxfile::Crc32(entries, mapHdr->uSizeOnMedia);
    if (crc != mapHdr->uCrc32) {
        log.DebugLvl(fn, 1, 0, "Error: CRC32 mismatch between compaction map and header. CRC32 [%X] Header [%u]. uSizeOnMedia [%u].",
                     crc, mapHdr->uCrc32, mapHdr->uSizeOnMedia);
        return Corrupt(FXCODELOCATION, "The compaction map fails its CRC");
    }
    // The entries may lie anywhere in the buffer; copy them into aligned records.
    std::vector<SCompactionMapEntry> stored(mapHdr->uEntryCount);
    std::memcpy(stored.data(), entries, mapHdr->uSizeOnMedia);
    map.Unserialize(stored.data(), *mapHdr);
    watch.Stop();
    // Two times are handed over: that of the read itself, taken from the slot, and that of the
    // parsing done here.
    map.UpdateMapReadTime(static_cast<float>(slot->Duration.AsSeconds()));
    map.UpdateMapReadTime(static_cast<float>(watch.Time()));
    return CYjError::Success();
}

// Loads the whole map from the file for a single translation. For many offsets of one file it is
// cheaper to call GetCompactionMap once and then GetPhysicalOffset on the map. If the load fails,
// physical is left untouched; if the translation fails, it holds ~0, so the error must be tested
// before it is used.
CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, bool prunerMode, unsigned long& physical) {
    static char const fn[] = "GetCompactedOffset";
    EvDebug& log = LoaderLog();
    CSFileCompactionMap map(nullptr, 0);
    CYjError err = GetCompactionMap(file, map);
    if (err.IsError()) {
        log.DebugLvl(fn, 1, 0, "Failed to get compaction map from SFILE. Error [%s].", idxfile::Text(err));
        return err;
    }
    // Covers an SFile too old for compaction as well as one with an empty map: in both the data
    // lies where its logical offset says.
    if (map.Empty()) {
        physical = logical;
        return CYjError::Success();
    }
    physical = map.GetPhysicalOffset(logical, prunerMode);
    if (physical == ~0ul) {
        log.DebugLvl(fn, 1, 0, "Invalid logical offset [%lu] encountered. File [%s].", logical,
                     map.SFilePath().c_str());
        map.Dump(3, "Invalid logical offset");
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidLogicalOffset, "Invalid logical offset encountered.");
    }
    return CYjError::Success();
}

// Without pruner mode an offset whose data was dropped is an error and is not moved to the next
// valid data.
CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, unsigned long& physical) {
    return GetCompactedOffset(file, logical, false, physical);
}

}  // namespace sifs
