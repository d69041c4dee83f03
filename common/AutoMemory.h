#pragma once
// Growable heap buffer. Allocation failure gives a null result, never an exception;
// callers test for it. Contents are never zero-filled. Align, when not 0, is the byte
// boundary every allocation starts on; such a buffer is freed only by this class, never
// with delete[].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace automemory {

// Bytes of a cache line: the boundary of the buffers that the kernel copies into.
inline constexpr std::size_t kCacheLine = 64;

// A buffer of `bytes` that starts on `align` (a power of two), inside a plain new[] block
// whose own address is kept just below the buffer; null when memory runs out. Not the
// aligned operator new: with megabyte blocks it made the set-up of each restore twice as
// slow here. Freed only with FreeAligned.
inline char* NewAligned(std::size_t bytes, std::size_t align) noexcept {
    std::size_t const slack = align - 1 + sizeof(char*);
    if (bytes > std::numeric_limits<std::size_t>::max() - slack) return nullptr;
    char* const block = new (std::nothrow) char[bytes + slack];
    if (!block) return nullptr;
    auto const at = (reinterpret_cast<std::uintptr_t>(block) + sizeof(char*) + align - 1) & ~(align - 1);
    char* const buffer = reinterpret_cast<char*>(at);
    std::memcpy(buffer - sizeof(char*), &block, sizeof(char*));
    return buffer;
}

inline void FreeAligned(char* buffer) noexcept {
    if (!buffer) return;
    char* block;
    std::memcpy(&block, buffer - sizeof(char*), sizeof(char*));
    delete[] block;
}

}  // namespace automemory

template <class T, std::size_t Align = 0>
class CAutoMemory {
    static_assert(std::is_trivially_copyable_v<T>, "buffers are copied bytewise");
    static_assert(Align == 0 || (Align >= alignof(T) && (Align & (Align - 1)) == 0), "alignment is a power of two");

public:
    explicit CAutoMemory(bool bAutoFree = true) : m_bAutoFree(bAutoFree) {}

    ~CAutoMemory() {
        if (m_bAutoFree) Release();
    }

    CAutoMemory(CAutoMemory const& other) : m_bAutoFree(true) { *this = other; }

    // Deep copy of the other's used elements into a buffer of exactly that size.
    CAutoMemory& operator=(CAutoMemory const& other) {
        if (this == &other) return *this;
        Release();
        m_bAutoFree = true;
        if (other.m_ullSize == 0) return *this;
        T* p = NewArray(other.m_ullSize);
        if (!p) return *this;
        std::memcpy(p, other.m_pData, other.m_ullSize * sizeof(T));
        m_pData = p;
        m_ullCapacity = m_ullSize = other.m_ullSize;
        return *this;
    }

    T* Ptr() { return m_ullSize ? m_pData : nullptr; }
    T const* Ptr_const() const { return m_ullSize ? m_pData : nullptr; }
    uint64_t Size() const { return m_ullSize; }
    uint64_t Capacity() const { return m_ullCapacity; }
    bool IsAutoFree() const { return m_bAutoFree; }

    // Room for n elements; earlier contents are kept only when n fits the capacity.
    T* Allocate(uint64_t n) { return Resize(n, false); }

    // Room for n elements keeping the first Size() of them. A failed growth empties the
    // buffer: the old contents are gone.
    T* ReAllocate(uint64_t n) { return Resize(n, true); }

    // Frees the buffer whatever the auto-free flag.
    void Release() {
        if (!m_pData) return;
        FreeArray(m_pData);
        m_pData = nullptr;
        m_ullCapacity = 0;
        m_ullSize = 0;
    }

private:
    // Without keep the old buffer goes before the new one is taken, so a plain Allocate
    // never holds both at once.
    T* Resize(uint64_t n, bool keep) {
        if (n == 0) {
            m_ullSize = 0;
            return nullptr;
        }
        if (m_pData && n <= m_ullCapacity) {
            m_ullSize = n;
            return m_pData;
        }
        if (!keep) Release();
        T* p = NewArray(n);
        if (!p) {
            Release();
            return nullptr;
        }
        if (m_pData && m_ullSize) std::memcpy(p, m_pData, m_ullSize * sizeof(T));
        FreeArray(m_pData);
        m_pData = p;
        m_ullCapacity = m_ullSize = n;
        return m_pData;
    }

    // A count whose byte size overflows is an allocation failure like any other.
    static T* NewArray(uint64_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
        if constexpr (Align != 0)
            return reinterpret_cast<T*>(automemory::NewAligned(static_cast<size_t>(n) * sizeof(T), Align));
        else
            return new (std::nothrow) T[static_cast<size_t>(n)];
    }

    static void FreeArray(T* p) {
        if constexpr (Align != 0)
            automemory::FreeAligned(reinterpret_cast<char*>(p));
        else
            delete[] p;
    }

    uint64_t m_ullCapacity = 0;
    T* m_pData = nullptr;
    uint64_t m_ullSize = 0;
    bool m_bAutoFree;
};
