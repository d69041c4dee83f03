#pragma once
// Shared handle of a platform counter. Besides the shared ownership every non-empty
// handle stands for one use of the counter: a counter with a use count of its own
// (IncUseCount / DecUseCount) is told of each; for the others the shared count is the
// count of holders.
#include <memory>
#include <utility>

template <class T>
concept UseCounted = requires(T& t) {
    t.IncUseCount();
    t.DecUseCount();
};

template <class T>
class CPtr {
public:
    CPtr() = default;
    // Adopts a counter whose use the factory has already counted.
    explicit CPtr(std::shared_ptr<T> p) : m_p(std::move(p)) {}

    CPtr(CPtr const& other) : m_p(other.m_p) {
        Inc();
    }
    // The other's use moves over.
    CPtr(CPtr&& other) noexcept : m_p(std::move(other.m_p)) { other.m_p.reset(); }

    ~CPtr() {
        Dec();
    }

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
    long UseCount() const { return m_p.use_count(); }

private:
    void Inc() {
        if constexpr (UseCounted<T>)
            if (m_p) m_p->IncUseCount();
    }
    void Dec() {
        if constexpr (UseCounted<T>)
            if (m_p) m_p->DecUseCount();
    }

    std::shared_ptr<T> m_p;
};
