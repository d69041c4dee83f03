// CIndexFile: appends in key order, the walk, the keyed search with its search-path cache,
// the size check and the open probe.
//
// The search-path cache is an implicit binary tree over the probes of the binary search:
// slot 1 is the first probe, a move to the lower half goes from slot n to 2n, to the upper
// half to 2n+1. Every search starts from the whole file, so while the record count stays
// the same a slot always stands for the same position; appends and opens invalidate it.
#include <memory>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/fs/FileInterface.h"

using namespace idxfile;

namespace {

// Slot 0 is never used, so slots 1 to 255 hold the first eight probes of a search: 1 + 2 + 4 and
// so on up to 128 make 255. Deeper probes read the file each time.
constexpr int32_t kKeyCacheSlots = 256;

}  // namespace

// ---- Appends -----------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::AddEntry(R& record) {
    // Holds the lock over the order check, the cache reset and the write, so that two appends
    // cannot both pass the check against the same last key. AddEntryInternal asserts that the lock
    // is held.
    static char const tag[] = "CIndexFile::AddEntry";
    ZqCriticalSectionLock guard(m_pcs);
    uint64_t const key = record.Key();
    // Keys must rise strictly, because the binary search depends on it; a duplicate is refused
    // like a smaller key. A last key of 0 means there is nothing to compare with. After key 50,
    // both 50 and 49 are refused and 51 is accepted.
    if (m_LastKey != 0 && key <= m_LastKey) {
        m_pLog->debug(1, "%s:%d Unable to add entry to index file [%s] as it is not sorted. Last [%lu], Current [%lu]",
                      tag, __LINE__, m_FilePath.c_str(), static_cast<unsigned long>(m_LastKey),
                      static_cast<unsigned long>(key));
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Key is not sorted");
    }
    // A new record count moves the midpoints, so cached positions no longer fit their slots. With
    // 7 records the first probe is (0 + 6) / 2 = 3, with 9 it is (0 + 8) / 2 = 4.
    ClearKeyCache();
    CYjError err = AddEntryInternal(record);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    return CYjError::Success();
}

// Writes one record behind the last one and updates the header in memory only. It checks neither
// the key order nor the cache, so the caller has to do both first, under the lock if the object
// has one.
template <class R, const char* M>
CYjError CIndexFile<R, M>::AddEntryInternal(R& record) {
    static char const tag[] = "AddEntryInternal";
    // Records count from 0, so the index equal to the record count is the first free place.
    int64_t const at = CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries));
    Assert(!m_pcs || m_pcs->locked() == true, "!m_pcs || (m_pcs->locked () == true)", "AddEntryInternal", __LINE__);
    CYjError err = Seek(at, 0);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Unable to seek to the end of index file [%s]. Error [%s]", tag, __LINE__,
                      m_FilePath.c_str(), Text(err));
        return err.Push(FXCODELOCATION);
    }
    err = WriteEntry(record);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot add entry into the index file [%s], error=%s", tag, __LINE__, m_FilePath.c_str(),
                      Text(err));
        return err.Push(FXCODELOCATION);
    }
    // The counts and the last key change only after the write has succeeded. After a failed write
    // the next append therefore seeks to the same offset again.
    ++m_Hdr.TotalEntries;
    if (record.IsDummy()) ++m_Hdr.DummyEntries;
    m_LastKey = record.Key();
    return CYjError::Success();
}

// ---- Walk --------------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetFirstEntry(int64_t& position, R& record) {
    // GetNextEntry steps forward before it reads, so starting at -1 makes record 0 the first one
    // looked at.
    position = -1;
    return GetNextEntry(position, record);
}

// Moves to the next record that is not a dummy. The end of the file is a success with position -1,
// so callers must test the position and not only the error. Calling again with that -1 starts the
// walk over at record 0.
template <class R, const char* M>
CYjError CIndexFile<R, M>::GetNextEntry(int64_t& position, R& record) {
    static char const tag[] = "CIndexFile::GetNextEntry";
    for (;;) {
        ++position;
        if (position == static_cast<int64_t>(m_Hdr.TotalEntries)) {
            position = -1;
            return CYjError::Success();
        }
        // On a read error the position stays on the record that failed, not on -1.
        CYjError err = GetEntry(position, record);
        if (err.IsError()) {
            m_pLog->debug(1, "%s:%d Cannot read entry at index [%ld]. File [%s], error=%s", tag, __LINE__,
                          static_cast<long>(position), m_FilePath.c_str(), Text(err));
            return err.Push(FXCODELOCATION);
        }
        // Dummies count in TotalEntries and take up a place in the file, so the walk has to read
        // each one before it can pass over it.
        if (!record.IsDummy()) return CYjError::Success();
    }
}

// ---- Keyed search ----------------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::SearchEntry(uint64_t key, R& record, int64_t& position) {
    // For an empty file high becomes -1, the search loop does not run, and the result is a success
    // with position -1.
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(m_Hdr.TotalEntries) - 1;
    return SearchEntry(key, record, position, low, high);
}

// Binary search within low to high, both inclusive. A miss is a success with position -1, and low
// then stands at the first larger key, which SearchNextEntry relies on. With keys 10, 20, 30 and a
// search for 25, probe 1 sets low to 2, probe 2 sets high to 1, and low stays at 2. After a miss
// the record may hold some probed entry or be untouched, so only a hit makes it meaningful.
template <class R, const char* M>
CYjError CIndexFile<R, M>::SearchEntry(uint64_t key, R& record, int64_t& position, int64_t& low, int64_t& high) {
    static char const tag[] = "CIndexFile::SearchEntry";
    // The slots are set up on the first search; resetting the valid bits makes each slot count as
    // empty until a probe fills it.
    if (m_KeyCache.empty()) {
        m_KeyCacheSlots = kKeyCacheSlots;
        m_KeyCache.assign(kKeyCacheSlots, SCachedKey{});
        m_KeyCacheValid.resize(kKeyCacheSlots);
        m_KeyCacheValid.reset();
    }
    position = -1;
    int32_t slot = 1;
    while (low <= high) {
        int64_t const mid = (low + high) / 2;
        // Once the slot number reaches the slot count it is no longer advanced, so the rest of
        // this search stays uncached and cannot land on a slot of another path.
        bool const usable = m_bUseKeyCache && slot < m_KeyCacheSlots;
        bool const cached = usable && m_KeyCacheValid.test(static_cast<size_t>(slot));
        uint64_t compareKey = 0;
        if (cached) compareKey = m_KeyCache[slot].Key;
        // A cached probe spares the read unless it is the hit, which the caller receives.
        if (!cached || compareKey == key) {
            CYjError err = GetEntry(mid, record);
            if (err.IsError()) {
                m_pLog->debug(1, "%s:%d Cannot read entry at index [%ld], error=%s", tag, __LINE__,
                              static_cast<long>(mid), Text(err));
                return err.Push(FXCODELOCATION);
            }
            if (!cached) compareKey = record.Key();
        }
        if (usable) {
            if (!cached) {
                m_KeyCache[slot] = SCachedKey{compareKey, mid};
                m_KeyCacheValid.set(static_cast<size_t>(slot));
                m_bKeyCacheClear = false;
            } else if (m_KeyCache[slot].Position != mid) {
                m_pLog->debug(1, "%s:%d Internal error. Cached value incorrect. Cached [%ld], Got [%ld]", tag, __LINE__,
                              static_cast<long>(m_KeyCache[slot].Position), static_cast<long>(mid));
                return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "Internal error");
            }
        }
        if (key == compareKey) {
            position = mid;
            break;
        }
        // Equality is already ruled out here, and mid itself leaves the range either way, so the
        // loop must end. Going to the upper and then the lower half leads from slot 1 to 3 and
        // then to 6.
        if (key < compareKey) {
            high = mid - 1;
            if (usable) slot = 2 * slot;
        } else {
            low = mid + 1;
            if (usable) slot = 2 * slot + 1;
        }
    }
    return CYjError::Success();
}

// Finds the first record whose key is strictly greater than the given one, whether or not that key
// exists. If there is none, it returns success with position -1. Unlike the walk, it does not skip
// dummies.
template <class R, const char* M>
CYjError CIndexFile<R, M>::SearchNextEntry(uint64_t key, R& record, int64_t& position) {
    static char const tag[] = "CIndexFile::SearchNextEntry";
    int64_t const total = static_cast<int64_t>(m_Hdr.TotalEntries);
    position = -1;
    int64_t low = 0;
    int64_t high = total - 1;
    int64_t hit = -1;
    // The search reads its probes into a scratch record, so the caller's record stays untouched
    // when no larger key exists.
    R scratch;
    CYjError err = SearchEntry(key, scratch, hit, low, high);
    if (err.IsError()) return err.Push(FXCODELOCATION);

    int64_t candidate = -1;
    // After a hit the successor is the next index; after a miss it is low. With keys 10, 20, 30,
    // key 20 hits index 1 and gives 2, key 25 misses with low 2, and key 30 has no successor.
    if (hit >= 0) {
        if (hit + 1 < total) candidate = hit + 1;
    } else if (low >= 0 && low < total) {
        candidate = low;
    }
    if (candidate < 0) return CYjError::Success();

    err = GetEntry(candidate, record);
    if (err.IsError()) {
        m_pLog->debug(1, "%s:%d Cannot read entry at index [%ld], error=%s", tag, __LINE__,
                      static_cast<long>(candidate), Text(err));
        return err.Push(FXCODELOCATION);
    }
    // In a sorted file the successor's key must be larger. With keys 10, 20, 15, a search for 20
    // hits index 1 and then reads 15, which is reported as corrupt data. The position is still -1
    // at that point.
    if (record.Key() <= key) {
        m_pLog->debug(1, "%s:%d Next entry offset [%lu] at index [%ld] is lesser than the key [%lu] ", tag, __LINE__,
                      static_cast<unsigned long>(record.Key()), static_cast<long>(candidate),
                      static_cast<unsigned long>(key));
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Index file [%s] is out of order at record [%ld]", m_FilePath.c_str(),
                                    static_cast<long>(candidate));
    }
    position = candidate;
    return CYjError::Success();
}

// ---- By address ----------------------------------------------------------------------

namespace {

CYjError NullArgument(char const* operation) {
    return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "%s: null argument", operation);
}

}  // namespace

// The pointer overloads turn a null argument into an error before anything is dereferenced or
// changed, then forward to the reference versions, so results and errors are otherwise the same.
template <class R, const char* M>
CYjError CIndexFile<R, M>::AddEntry(R* record) {
    if (!record) return NullArgument("AddEntry");
    return AddEntry(*record);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetFirstEntry(int64_t* position, R* record) {
    if (!position || !record) return NullArgument("GetFirstEntry");
    return GetFirstEntry(*position, *record);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetNextEntry(int64_t* position, R* record) {
    if (!position || !record) return NullArgument("GetNextEntry");
    return GetNextEntry(*position, *record);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::SearchEntry(uint64_t key, R* record, int64_t* position) {
    if (!record || !position) return NullArgument("SearchEntry");
    return SearchEntry(key, *record, *position);
}

template <class R, const char* M>
CYjError CIndexFile<R, M>::SearchNextEntry(uint64_t key, R* record, int64_t* position) {
    if (!record || !position) return NullArgument("SearchNextEntry");
    return SearchNextEntry(key, *record, *position);
}

// ---- Size check and probe ------------------------------------------------------------

template <class R, const char* M>
CYjError CIndexFile<R, M>::GetSize(uint64_t& size) {
    if (!IsValid()) return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrMisuse, "File not open");
    ZqCriticalSectionLock guard(m_pcs);
    uint64_t computed = 0;
    if (m_Hdr.AlignSize == 0) {
        computed = kHeaderSize + m_Hdr.TotalEntries * m_RecSize;
    } else {
        // With alignment there may be gaps between records, so the end is the offset of the last
        // record plus one record length, with no padding counted after it. The empty case is split
        // off because it has no last record.
        computed = m_Hdr.TotalEntries == 0
                       ? kHeaderSize
                       : static_cast<uint64_t>(CalculateOffset(static_cast<int64_t>(m_Hdr.TotalEntries) - 1)) + m_RecSize;
    }
    size = computed;
    if (computed == m_Size) return CYjError::Success();
    m_pLog->debug(1, "%s:%d Error: Computed size [%lu] does not match actual size [%llu]", __PRETTY_FUNCTION__,
                  __LINE__, static_cast<unsigned long>(computed), static_cast<unsigned long long>(m_Size));
    return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                "Index file size [%llu] differs from the [%llu] its header implies",
                                static_cast<unsigned long long>(m_Size), static_cast<unsigned long long>(computed));
}

// Tells whether the path can be opened for reading. Nothing is read, so success says nothing about
// the header or the records.
template <class R, const char* M>
CYjError CIndexFile<R, M>::TryOpen(std::string const& path) {
    if (!m_pFp) return NoFileInterface(FXCODELOCATION, path);
    // On an open object the probe takes its own interface: reopening the object's own
    // would close the index file under it.
    std::unique_ptr<CFileInterface> own;
    CFileInterface* probe = m_pFp.get();
    if (m_pFp->IsValid()) {
        own.reset(CFileInterface::GetFileInterfaceInstance(m_pFp->GetInitParams()));
        if (!own)
            return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoMediaObject, "No file interface to probe [%s]",
                                        path.c_str());
        probe = own.get();
    }
    CYjError err = probe->Open(path.c_str(), CFileInterface::kOpenSetRead, 0400);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    // If the object's own interface served as the probe, this leaves it closed, as it was before
    // the call.
    probe->Close();
    return CYjError::Success();
}

// The member templates are defined in a source file, so other sources can link only against the
// record types instantiated here; a new type needs its own line. The last two types share one
// signature, so the signature alone does not tell their record layouts apart.
template class CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
template class CIndexFile<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;
