#pragma once
// Shared handle of a platform counter. Besides the shared ownership every non-empty
// handle stands for one use of the counter (IncUseCount / DecUseCount of its
// reference-counted base), so that the counter registry knows its holders.
#include <memory>
#include <utility>

template <class T>
class CPtr {
public:
    CPtr() = default;
    // Adopts a counter whose use the factory has already counted.
    explicit CPtr(std::shared_ptr<T> p) : m_p(std::move(p)) {}

    CPtr(CPtr const& other) : m_p(other.m_p) {
        if (m_p) m_p->IncUseCount();
    }
    // The other's use moves over.
    CPtr(CPtr&& other) noexcept : m_p(std::move(other.m_p)) { other.m_p.reset(); }

    ~CPtr() {
        if (m_p) m_p->DecUseCount();
    }

    CPtr& operator=(CPtr const& other) {
        if (this == &other || m_p == other.m_p) return *this;
        if (m_p) m_p->DecUseCount();
        m_p = other.m_p;
        if (m_p) m_p->IncUseCount();
        return *this;
    }

    CPtr& operator=(CPtr&& other) noexcept {
        if (this == &other) return *this;
        if (m_p) m_p->DecUseCount();
        m_p = std::move(other.m_p);
        other.m_p.reset();
        return *this;
    }

    T* operator->() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    T* get() const { return m_p.get(); }
    explicit operator bool() const { return static_cast<bool>(m_p); }

private:
    std::shared_ptr<T> m_p;
};
