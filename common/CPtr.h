#pragma once
// Shared handle of a platform counter. Besides the shared ownership every non-empty
// handle is one use of the counter, so the counter registry knows how many holders a
// counter has: taking a counter from its factory, copying and assigning count uses,
// destruction gives its use back, and a move hands the use over.
#include <concepts>
#include <memory>
#include <utility>

#include "platform/counters/RefCountedBase.h"

template <std::derived_from<CRefCountedBase> T>
class CPtr {
public:
    CPtr() = default;
    // Takes a counter from its factory as one new use.
    explicit CPtr(std::shared_ptr<T> p) : m_p(std::move(p)) { Inc(); }

    CPtr(CPtr const& other) : m_p(other.m_p) { Inc(); }
    CPtr(CPtr&& other) noexcept : m_p(std::move(other.m_p)) { other.m_p.reset(); }

    ~CPtr() { Dec(); }

    CPtr& operator=(CPtr const& other) {
        if (this == &other || m_p == other.m_p) return *this;
        Dec();
        m_p = other.m_p;
        Inc();
        return *this;
    }

    CPtr& operator=(CPtr&& other) noexcept {
        if (this == &other) return *this;
        Dec();
        m_p = std::move(other.m_p);
        other.m_p.reset();
        return *this;
    }

    T* operator->() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    T* get() const { return m_p.get(); }
    explicit operator bool() const { return static_cast<bool>(m_p); }

private:
    void Inc() {
        if (m_p) m_p->IncUseCount();
    }
    void Dec() {
        if (m_p) m_p->DecUseCount();
    }

    std::shared_ptr<T> m_p;
};
