#pragma once
// Growable heap buffer. Allocation failure gives a null result, never an exception;
// callers test for it. Contents are never zero-filled.
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

template <class T>
class CAutoMemory {
    static_assert(std::is_trivially_copyable_v<T>, "buffers are copied bytewise");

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
    T* Allocate(uint64_t n) {
        if (n == 0) {
            m_ullSize = 0;
            return nullptr;
        }
        if (m_pData && n <= m_ullCapacity) {
            m_ullSize = n;
            return m_pData;
        }
        Release();
        T* p = NewArray(n);
        if (!p) return nullptr;
        m_pData = p;
        m_ullCapacity = m_ullSize = n;
        return m_pData;
    }

    // Room for n elements keeping the first Size() of them. A failed growth empties the
    // buffer: the old contents are gone.
    T* ReAllocate(uint64_t n) {
        if (n == 0) {
            m_ullSize = 0;
            return nullptr;
        }
        if (m_pData && n <= m_ullCapacity) {
            m_ullSize = n;
            return m_pData;
        }
        T* p = NewArray(n);
        if (!p) {
            Release();
            return nullptr;
        }
        if (m_pData && m_ullSize) std::memcpy(p, m_pData, m_ullSize * sizeof(T));
        delete[] m_pData;
        m_pData = p;
        m_ullCapacity = m_ullSize = n;
        return m_pData;
    }

    // Frees the buffer whatever the auto-free flag.
    void Release() {
        if (!m_pData) return;
        delete[] m_pData;
        m_pData = nullptr;
        m_ullCapacity = 0;
        m_ullSize = 0;
    }

private:
    // A count whose byte size overflows is an allocation failure like any other.
    static T* NewArray(uint64_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
        return new (std::nothrow) T[static_cast<size_t>(n)];
    }

    uint64_t m_ullCapacity = 0;
    T* m_pData = nullptr;
    uint64_t m_ullSize = 0;
    bool m_bAutoFree;
};
