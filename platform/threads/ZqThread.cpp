#include "platform/threads/ZqThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>

#include "platform/control/ZqControl.h"

namespace {

// Kernel thread ids of the threads we started, so that a handle maps to the id the
// thread itself logs with.
std::mutex g_idMu;
std::map<pthread_t, uint32_t>& Ids() {
    static auto* ids = new std::map<pthread_t, uint32_t>;
    return *ids;
}

struct Start {
    ZqThread::EntryFn entry;
    void* arg;
    std::promise<void> registered;
};

void* Trampoline(void* p) {
    auto* s = static_cast<Start*>(p);
    ZqThread::EntryFn entry = s->entry;
    void* arg = s->arg;
    {
        std::lock_guard g(g_idMu);
        Ids()[pthread_self()] = ZqThread::currentThreadID();
    }
    s->registered.set_value();
    delete s;
    return entry(arg);
}

}  // namespace

ZqThread::~ZqThread() {
    // A thread never joined keeps running on its own.
    if (m_bStarted) pthread_detach(m_hThread);
}

int ZqThread::createThread(EntryFn entry, void* arg) {
    if (m_bStarted || !entry) return -1;
    if (auto f = zqcontrol::Faults::Check(zqcontrol::threads::kOpCreateThread); f && f->Fails()) return -1;
    auto* s = new Start{entry, arg, {}};
    std::future<void> ready = s->registered.get_future();
    if (pthread_create(&m_hThread, nullptr, Trampoline, s) != 0) {
        delete s;
        return -1;
    }
    // The id must be known before the creator can ask for it.
    ready.wait();
    m_bStarted = true;
    return 0;
}

int ZqThread::joinThread(void** result) {
    if (!m_bStarted) return -1;
    void* r = nullptr;
    int rc = pthread_join(m_hThread, &r);
    {
        std::lock_guard g(g_idMu);
        Ids().erase(m_hThread);
    }
    m_bStarted = false;
    if (result) *result = r;
    return rc == 0 ? 0 : -1;
}

uint32_t ZqThread::pthread2threadId(pthread_t handle) {
    if (pthread_equal(handle, pthread_self())) return currentThreadID();
    std::lock_guard g(g_idMu);
    auto it = Ids().find(handle);
    return it == Ids().end() ? 0 : it->second;
}

uint32_t ZqThread::currentThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
