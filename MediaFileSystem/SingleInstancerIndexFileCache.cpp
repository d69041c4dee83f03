// CIndexFile: record positions, the 32 KB write-back page cache, header and record I/O.
#include <algorithm>
#include <cstring>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"

using namespace idxfile;

// The caller passes its own function name and line, since __LINE__ taken here would name this
// helper instead.
template <class R, const char* M>
void CIndexFile<R, M>::Assert(bool ok, char const* expression, char const* function, int line) {
    if (!ok) zqassert(expression, "MediaFileSystem/SingleInstancerIndexFile", function, line);
}

// ---- Record positions -------------------------------------------------------------

template <class R, const char* M>
int64_t CIndexFile<R, M>::CalculateOffset(int64_t position) const {
    int64_t const e = m_RecSize;
    int64_t const unit = m_Hdr.AlignSize;
    if (unit == 0) return kHeaderSize + position * e;
    // Whole records per unit; the rest of the unit is padding. With 512-byte units and 56-byte
    // records this is 9, leaving 8 bytes unused.
    int64_t const perUnit = static_cast<int64_t>(m_Hdr.AlignSize / m_RecSize);
    // The last term skips unit 0, which holds the header. Position 10 with 56-byte records lies in
    // the second record unit, slot 1: 512 * 1 + 56 * 1 + 512 = 1080.
    return unit * (position / perUnit) + e * (position % perUnit) + unit;
}

// Inverse of CalculateOffset for offsets where a record starts. The offset must not lie before the
// first record, because the unsigned subtraction would wrap.
template <class R, const char* M>
int64_t CIndexFile<R, M>::CalculatePosition(uint64_t offset) const {
    if (m_Hdr.AlignSize == 0) return static_cast<int64_t>((offset - kHeaderSize) / m_RecSize);
    uint64_t const unit = m_Hdr.AlignSize;
    uint64_t const perUnit = m_Hdr.AlignSize / m_RecSize;
    uint64_t const rel = offset - unit;
    // Offset 1080 with 56-byte records gives rel 568, so 9 * 1 + 56 / 56 = 10.
    return static_cast<int64_t>(perUnit * (rel / unit) + (rel % unit) / m_RecSize);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::EntriesFromSize(uint64_t size, uint64_t& entries) const {
    entries = 0;
    if (m_Hdr.AlignSize != 0) {
        // Unit padding makes the size ambiguous only inside a unit; the last whole record
        // decides.
        if (size >= uint64_t{m_Hdr.AlignSize} + m_RecSize)
            entries = static_cast<uint64_t>(CalculatePosition(size - m_RecSize)) + 1;
        return CYjError::Success();
    }
    // The first test keeps the unsigned subtraction from wrapping. A file of just the header
    // passes with 0 entries.
    if (size < kHeaderSize || (size - kHeaderSize) % m_RecSize != 0) {
        m_pLog->debug(1, "%s:%d The size of the index file [%s] [%llu] is not in multiples of [%u]", "EntriesFromSize",
                      __LINE__, m_FilePath.c_str(), static_cast<unsigned long long>(size), m_RecSize);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Index file size [%llu] is not the header plus whole records of [%u] bytes",
                                    static_cast<unsigned long long>(size), m_RecSize);
    }
    entries = (size - kHeaderSize) / m_RecSize;
    return CYjError::Success();
}

// ---- Position and byte I/O through the cache ----------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::Seek(int64_t offset, int origin) {
    if (origin == 0) {
        m_Pos = static_cast<uint64_t>(offset);
    } else if (origin == 1) {
        // A negative offset becomes a large unsigned value, and the wrapping addition then moves
        // the position back.
        m_Pos += static_cast<uint64_t>(offset);
    } else {
        // The end is derived from the entry count, as the offset where the next record would go.
        int64_t const end = CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries));
        Assert(static_cast<uint64_t>(end) == m_Size, "CalculateOffset (m_Hdr.TotalEntries) == m_Size", "Seek",
               __LINE__);
        m_Pos = static_cast<uint64_t>(end + offset);
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::BringInPage(uint64_t n, bool load, char const* tag, Page*& page) {
    auto it = m_Pages.find(n);
    if (it != m_Pages.end()) {
        page = it->second.get();
        // Removing and reinserting moves the page to the end of the list, away from eviction.
        RemoveLru(page);
        InsertLru(page);
        return CYjError::Success();
    }
    std::unique_ptr<Page> fresh;
    CYjError err = GetFreePage(fresh);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Failed to evict page. Error [%s]", tag, __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    // A recycled object still carries the bytes of its former page. Size 0 declares none of them
    // valid, and Modified must be 0 because ReadPage asserts it.
    fresh->PageNo = n;
    fresh->Size = 0;
    fresh->Modified = 0;
    if (load) {
        err = ReadPage(fresh.get());
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d ReadPage failed.", tag, __LINE__);
            return err.Push(FXCODELOCATION);
        }
    }
    // The page is registered only after a successful load, so a failed read leaves no half-filled
    // page in the map or the list; `fresh` frees it. Moving the owner does not move the Page, so
    // the pointer in the list stays good.
    page = fresh.get();
    InsertLru(page);
    m_Pages[n] = std::move(fresh);
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::Read(char* buffer, unsigned int count) {
    ZqCriticalSectionLock guard(m_pcs);
    while (count > 0) {
        uint64_t const n = m_Pos / IDX_PAGE_SIZE;
        Page* page = nullptr;
        CYjError err = BringInPage(n, true, "Read", page);
        if (err.IsError()) return err;
        uint64_t const off = m_Pos - n * IDX_PAGE_SIZE;
        // Reached at the end of the file, also after a partial copy. With 100 valid bytes, reading
        // 56 at 80 copies 20 and fails on the next round; the buffer and m_Pos keep that progress.
        if (off >= page->Size) {
            m_pLog->debug(1, "%s:%d Unable to read bytes.", "Read", __LINE__);
            return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                        "Index file [%s] ends at [%llu]; cannot read [%u] bytes at [%llu]",
                                        m_FilePath.c_str(),
                                        static_cast<unsigned long long>(n * IDX_PAGE_SIZE + page->Size), count,
                                        static_cast<unsigned long long>(m_Pos));
        }
        uint32_t const k = std::min<uint64_t>(count, page->Size - off);
        std::memcpy(buffer, page->Data + off, k);
        buffer += k;
        count -= k;
        m_Pos += k;
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::Write(char const* buffer, unsigned int count) {
    ZqCriticalSectionLock guard(m_pcs);

    // A write beyond the end zeroes the gap in the cached end page, so that unit padding
    // on disk is zeros rather than what an evicted page object held before.
    if (m_Pos > m_Size) {
        auto it = m_Pages.find(m_Size / IDX_PAGE_SIZE);
        if (it != m_Pages.end() && it->second->Size <= IDX_PAGE_SIZE - 1) {
            Page* page = it->second.get();
            Assert(page->Size + IDX_PAGE_SIZE * page->PageNo == m_Size,
                   "(pPage->Size + IDX_PAGE_SIZE * pPage->PageNo) == m_Size", "Write", __LINE__);
            // The fill stops at the gap's end or the page's end, whichever is nearer. With m_Size
            // 32760 and a write at 32768, f is 8 and page 0 becomes full; the loop below touches
            // only page 1 and would leave page 0 short.
            uint64_t const f = std::min<uint64_t>(m_Pos - m_Size, IDX_PAGE_SIZE - m_Size % IDX_PAGE_SIZE);
            // Keeps the memset inside Data even if the page's Size and m_Size disagree.
            if (page->Size + f <= IDX_PAGE_SIZE) {
                std::memset(page->Data + page->Size, 0, f);
                page->Size += static_cast<uint32_t>(f);
                m_Size += f;
            }
        }
    }

    while (count > 0) {
        uint64_t const n = m_Pos / IDX_PAGE_SIZE;
        uint64_t const off = m_Pos - n * IDX_PAGE_SIZE;
        // A page that is overwritten completely has no old bytes to keep, so reading it first
        // would be wasted.
        bool const wholePage = off == 0 && count >= IDX_PAGE_SIZE;
        // A page starting at or after the end has nothing to load: with m_Size 32768, a write to
        // page 1 starts on an empty page.
        bool const load = n * IDX_PAGE_SIZE < m_Size && !wholePage;
        Page* page = nullptr;
        CYjError err = BringInPage(n, load, "Write", page);
        if (err.IsError()) return err;
        // Bytes between the valid part and the write position may be left over from a recycled
        // page object, so they are zeroed before Size grows over them.
        if (page->Size < off) std::memset(page->Data + page->Size, 0, off - page->Size);
        uint32_t const k = std::min<uint64_t>(count, IDX_PAGE_SIZE - off);
        std::memcpy(page->Data + off, buffer, k);
        buffer += k;
        count -= k;
        m_Pos += k;
        // Taking the maximum keeps an overwrite in the middle from cutting the page: rewriting the
        // header leaves a full page 0 at 32768 valid bytes. m_Size follows the same rule.
        page->Size = std::max<uint32_t>(page->Size, static_cast<uint32_t>(off + k));
        m_Size = std::max(m_Size, m_Pos);
        page->Modified = 1;
    }
    m_bDirty = true;
    return CYjError::Success();
}

// ---- Pages ----------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetFreePage(std::unique_ptr<Page>& out) {
    if (m_Pages.size() < m_MaxPages) {
        out = std::make_unique<Page>();
        return CYjError::Success();
    }
    CYjError err = EvictPage(out);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Failed to evict page. Error [%s]", "GetFreePage", __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::EvictPage(std::unique_ptr<Page>& out) {
    Assert(m_Lru.size() != 0, "m_Lru.size () != 0", "EvictPage", __LINE__);
    // InsertLru appends at the end, so the front is the page unused for longest.
    auto victimPos = m_Lru.begin();
    if (m_Mode == 1) {
        // A read-only object never writes pages back; its modified pages (from a journal
        // replay) stay until the cache is dropped.
        victimPos = std::find_if(m_Lru.begin(), m_Lru.end(), [](Page* p) { return p->Modified == 0; });
    }
    // With no page that may be dropped, a new one is allocated and the cache grows past its limit
    // instead of failing.
    if (victimPos == m_Lru.end()) {
        out = std::make_unique<Page>();
        return CYjError::Success();
    }
    Page* victim = *victimPos;
    if (victim->Modified) {
        CYjError err = WritePage(victim);
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Failed to evict page [%lu], Error [%s]", "EvictPage", __LINE__,
                          static_cast<unsigned long>(victim->PageNo), Text(err));
            return err.Push(FXCODELOCATION);
        }
    }
    RemoveLru(victim);
    // Extracting the map node releases the entry without destroying the Page, which the caller
    // goes on to refill.
    auto node = m_Pages.extract(victim->PageNo);
    out = std::move(node.mapped());
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReadPage(Page* page) {
    Assert(page->Modified == 0, "pPage->Modified == 0", "ReadPage", __LINE__);
    if (!m_pFp) return NoFileInterface(FXCODELOCATION, m_FilePath);
    uint64_t const at = page->PageNo * IDX_PAGE_SIZE;
    uint64_t newPos = 0;
    CYjError err = m_pFp->Seek(static_cast<int64_t>(at), 0, &newPos);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Unable to seek to offset [0x%llx]. Error [%s]", "ReadPage", __LINE__,
                      static_cast<unsigned long long>(at), Text(err));
        return err.Push(FXCODELOCATION);
    }
    // Network and cloud files may return less than asked before the end of the file; a
    // page cut short here would later be written back without the records it lost.
    uint32_t total = 0;
    while (total < IDX_PAGE_SIZE) {
        uint32_t got = 0;
        err = m_pFp->Read(page->Data + total, IDX_PAGE_SIZE - total, &got);
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Unable to read bytes. Page [%lu], Error [%s]", "ReadPage", __LINE__,
                          static_cast<unsigned long>(page->PageNo), Text(err));
            return err.Push(FXCODELOCATION);
        }
        // Zero bytes without an error is taken as the end of the file.
        if (got == 0) break;
        total += got;
    }
    page->Size = total;
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::WritePage(Page* page) {
    Assert(page->Modified == 1, "pPage->Modified == 1", "WritePage", __LINE__);
    if (!m_pFp) return NoFileInterface(FXCODELOCATION, m_FilePath);
    uint64_t const at = page->PageNo * IDX_PAGE_SIZE;
    uint64_t newPos = 0;
    CYjError err = m_pFp->Seek(static_cast<int64_t>(at), 0, &newPos);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Unable to seek to offset [0x%llx]. Error [%s]", "WritePage", __LINE__,
                      static_cast<unsigned long long>(at), Text(err));
        return err.Push(FXCODELOCATION);
    }
    uint32_t written = 0;
    err = m_pFp->Write(page->Data, page->Size, &written);
    if (err.IsError() || written != page->Size) {
        m_pLog->debug(1, "%s:%d Failed to write [%d] bytes for page [%lu]. Written [%d]. Error [%s]", "WritePage",
                      __LINE__, static_cast<int>(page->Size), static_cast<unsigned long>(page->PageNo),
                      static_cast<int>(written), Text(err));
        // A short write can come without an error from the file, so it needs one of its own;
        // returning `err` would report success.
        if (err.IsError()) return err.Push(FXCODELOCATION);
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Partial bytes written");
    }
    page->Modified = 0;
    return CYjError::Success();
}

template <class R, const char* M>
void CIndexFile<R, M>::InsertLru(Page* page) {
    // The stored iterator lets RemoveLru erase without a search. List iterators stay valid while
    // other pages come and go.
    page->LruPos = m_Lru.insert(m_Lru.end(), page);
}

template <class R, const char* M>
void CIndexFile<R, M>::RemoveLru(Page* page) {
    if (!page->LruPos) return;
    m_Lru.erase(*page->LruPos);
    // Clearing the position makes a second call harmless; otherwise it would erase through an
    // iterator that is no longer valid.
    page->LruPos.reset();
}

template <class R, const char* M>
void CIndexFile<R, M>::DropCache() {
    m_Lru.clear();
    m_Pages.clear();
}

// ---- Header ----------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::ReadHeader() {
    CYjError err = Seek(0, 0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot seek to beginning of the file [%s], error=%s", "ReadHeader", __LINE__,
                      m_FilePath.c_str(), Text(err));
        return err.Push(FXCODELOCATION);
    }
    err = Read(reinterpret_cast<char*>(&m_Hdr), kHeaderSize);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot read the data file index header, error=%s", "ReadHeader", __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    uint32_t const computed = Crc32(&m_Hdr, kHeaderCrcBytes);
    // The extra zero byte terminates the text even if all 8 signature bytes are in use, as strcmp
    // and the log need.
    char signature[sizeof m_Hdr.Signature + 1] = {};
    std::memcpy(signature, m_Hdr.Signature, sizeof m_Hdr.Signature);
    if (std::strcmp(signature, m_pszMagic) != 0) {
        m_pLog->debug(1, "%s:%d Invalid data index file. Got signature [%s]", "ReadHeader", __LINE__, signature);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Invalid index file signature [%s]",
                                    signature);
    }
    uint32_t const version = zqbe::FromBE(m_Hdr.Version);
    uint32_t const stored = zqbe::FromBE(m_Hdr.Crc);
    // Versions below 2 are not checked. Version 2 may carry a stored CRC of 0, which is accepted
    // as absent; any other value must match. From version 3 on the CRC must match, even when it is
    // 0.
    if ((version > 2 || (version == 2 && stored != 0)) && stored != computed) {
        m_pLog->debug(1, "%s:%d Invalid data index file. Got signature [%s]. Crc Expected [%08x], Got [%08x]",
                      "ReadHeader", __LINE__, signature, computed, stored);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Index file header CRC mismatch, expected [%08x], got [%08x]", computed, stored);
    }
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::WriteHeader() {
    CYjError err = Seek(0, 0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot seek to beginning of the file, error=%s", "CIndexFile::WriteHeader", __LINE__,
                      Text(err));
        return err.Push(FXCODELOCATION);
    }
    // The CRC is defined over the stored bytes, so the flip has to come before it is computed.
    FlipHeader(m_Hdr);
    m_Hdr.Crc = zqbe::ToBE(Crc32(&m_Hdr, kHeaderCrcBytes));
    err = Write(reinterpret_cast<char const*>(&m_Hdr), kHeaderSize);
    // Flipped back before the error is looked at, so that m_Hdr is in host order again on both
    // paths.
    FlipHeader(m_Hdr);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot write the header, error=%s", "CIndexFile::WriteHeader", __LINE__, Text(err));
        return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

// ---- Records ---------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::WriteEntry(R& record) {
    Assert(m_RecSize == sizeof(R), "m_RecSize == sizeof (IndexRecord)", "WriteEntry", __LINE__);
    record.ConvertToNBO(&record);
    // Covers the bytes in front of Crc: 48, 76 or 24 depending on the record type. The conversions
    // skip Crc, so it remains big-endian in the caller's record.
    record.Crc = zqbe::ToBE(Crc32(&record, offsetof(R, Crc)));
    CYjError err = Write(reinterpret_cast<char const*>(&record), sizeof(R));
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot write to index file, error=%s", "CIndexFile::WriteEntry", __LINE__, Text(err));
        // No return here: the record must still be converted back, or the caller would keep it in
        // big-endian order.
        err.Push(FXCODELOCATION);
    }
    record.ConvertToHBO(&record);
    return err;
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetEntry(R& record) {
    Assert(m_RecSize == sizeof(R), "m_RecSize == sizeof (IndexRecord)", "GetEntry", __LINE__);
    CYjError err = Read(reinterpret_cast<char*>(&record), sizeof(R));
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot read [%d] bytes. Read [%u], error=%s", "CIndexFile::GetEntry", __LINE__,
                      static_cast<int>(sizeof(R)), 0u, Text(err));
        return err.Push(FXCODELOCATION);
    }
    // Checked on the stored bytes, before conversion. On a mismatch the record stays in big-endian
    // order and must not be used.
    uint32_t const computed = Crc32(&record, offsetof(R, Crc));
    uint32_t const stored = zqbe::FromBE(record.Crc);
    if (computed != stored) {
        m_pLog->debug(1, "%s:%d CRC mismatch, Expected [0x%08X], Got [0x%08X]", "CIndexFile::GetEntry", __LINE__,
                      stored, computed);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Index record CRC mismatch, stored [0x%08X], computed [0x%08X]", stored, computed);
    }
    record.ConvertToHBO(&record);
    return CYjError::Success();
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetEntry(int64_t position, R& record) {
    // Held over both the seek and the read, so that no other holder moves m_Pos in between. Read
    // enters the same section again, so it has to allow nesting.
    ZqCriticalSectionLock guard(m_pcs);
    CYjError err = Seek(CalculateOffset(position), 0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot position to the index [%ld] of file [%s], error=%s", "CIndexFile::GetEntry",
                      __LINE__, static_cast<long>(position), m_FilePath.c_str(), Text(err));
        return err.Push(FXCODELOCATION);
    }
    err = GetEntry(record);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot read entry from index [%lu] of file [%s], error=%s", "CIndexFile::GetEntry",
                      __LINE__, static_cast<unsigned long>(position), m_FilePath.c_str(), Text(err));
        return err.Push(FXCODELOCATION);
    }
    return CYjError::Success();
}

// The member templates are defined in a source file, so other sources can link only to the
// instantiations made here. A new record type needs its own line, along with a Crc field and both
// conversion methods.
template class CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;
