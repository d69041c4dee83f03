/*
 * Flushes files on one background thread shared by all holders of the flusher. Get starts the
 * worker with the first reference and Release ends it with the last; Submit queues a request, Run
 * takes requests in order of submission, and a request ends when its event is set, which is what
 * Wait looks at. The mutex in State guards the queue, the running request and both flags. A
 * request stays its submitter's property and must live until its event is set.
 */
#include "platform/fs/FileFlusher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/ZqTime.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"

namespace fsctl = zqcontrol::fs;

struct CFileFlusher::State {
    std::mutex mu;
    // Shared by the idle or holding worker and by callers of Cancel, so wake-ups use notify_all:
    // notify_one could reach the wrong one.
    std::condition_variable cv;
    struct Queued {
        SRequest* request;
        uint64_t submittedMs;  // platform clock
    };
    std::deque<Queued> queue;
    // The request the worker has taken off the queue, null between requests; Cancel watches it to
    // learn when the worker has let go.
    SRequest* running = nullptr;
    // Heeded only until the flush starts; set later, it leaves the outcome as the flush gave it.
    bool cancelRunning = false;
    bool stop = false;
    std::thread worker;

    void Run();
};

namespace {

// Held while the worker starts and while Release joins it, so Get cannot hand out a flusher that
// is being deleted.
std::mutex g_instanceMu;
CFileFlusher* g_instance = nullptr;
uint64_t g_references = 0;

CYjError Cancelled(std::string const& file) {
    return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ECANCELED, "Flush of [%s] cancelled", file.c_str());
}

// Ends a request; the owner may free it as soon as the event is set.
void Finish(CFileFlusher::SRequest* request, CYjError error) {
    // Stored before the event is set, since the owner may read it as soon as it wakes.
    request->error = std::move(error);
    request->evtDone.set();
}

}  // namespace

void CFileFlusher::State::Run() {
    std::unique_lock lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) return;
        Queued const next = queue.front();
        queue.pop_front();
        SRequest* request = next.request;
        running = request;
        cancelRunning = false;
        // Held from its submission, not from when the worker got to it, so that the test
        // clock alone decides when the flush may go.
        uint64_t const holdMs =
            static_cast<uint64_t>(std::max<int64_t>(0, zqcontrol::Knobs::Get(fsctl::kFlusherDelayMs).value_or(0)));
        uint64_t const dueMs = next.submittedMs + holdMs;
        uint64_t const nowMs = ZqTime::NowMs();
        // Submitted at 1000 with a hold of 200, a request is due at 1200: taken at 1150 it waits
        // 50 ms more, taken at 1300 it goes at once.
        if (dueMs > nowMs) ZqTime::WaitFor(cv, lk, dueMs - nowMs, [&] { return cancelRunning || stop; });
        CYjError outcome;
        if (cancelRunning || stop) {
            outcome = Cancelled(request->sFileName);
        } else {
            CFileInterface* file = request->pFile;
            std::string const name = request->sFileName;
            // Released so that a slow disk does not block Submit or the cancelling of queued
            // requests. A Cancel of this request cannot stop the flush any more and waits for its
            // end.
            lk.unlock();
            outcome = file ? file->Flush()
                           : FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No file to flush for [%s]", name.c_str());
            zqcontrol::Recorder::Record(fsctl::kOpFlusherFlush, name);
            lk.lock();
        }
        // Cleared before the event is set, so that it does not point at a request its owner may
        // already have freed.
        running = nullptr;
        Finish(request, std::move(outcome));
        cv.notify_all();
    }
}

CFileFlusher::CFileFlusher() : m_pState(new State) {}

CFileFlusher::~CFileFlusher() {
    {
        std::lock_guard g(m_pState->mu);
        m_pState->stop = true;
        for (auto const& queued : m_pState->queue) Finish(queued.request, Cancelled(queued.request->sFileName));
        m_pState->queue.clear();
    }
    m_pState->cv.notify_all();
    // The worker uses State until it returns, so the join has to come before the delete. A request
    // still being held ends as cancelled, but a flush already under way is waited for.
    if (m_pState->worker.joinable()) m_pState->worker.join();
    delete m_pState;
}

CFileFlusher* CFileFlusher::Get(EvDebug* /*log*/) {
    if (auto fault = zqcontrol::Faults::Check(fsctl::kOpFlusherGet); fault && fault->Fails()) return nullptr;
    std::lock_guard g(g_instanceMu);
    if (!g_instance) {
        auto* flusher = new CFileFlusher;
        try {
            flusher->m_pState->worker = std::thread([state = flusher->m_pState] { state->Run(); });
        } catch (std::system_error const&) {
            // No thread was started, so the destructor has nothing to join, and no reference has
            // been counted yet.
            delete flusher;
            return nullptr;
        }
        g_instance = flusher;
    }
    ++g_references;
    return g_instance;
}

void CFileFlusher::Release(CFileFlusher* flusher) {
    if (!flusher) return;
    std::lock_guard g(g_instanceMu);
    if (flusher != g_instance || g_references == 0) return;
    if (--g_references > 0) return;
    g_instance = nullptr;
    delete flusher;
}

void CFileFlusher::Submit(SRequest* request) {
    if (!request) return;
    std::lock_guard g(m_pState->mu);
    // Makes a request usable again after an earlier flush; it must not be queued or running at
    // this point.
    request->evtDone.reset();
    request->error = CYjError::Success();
    m_pState->queue.push_back({request, ZqTime::NowMs()});
    m_pState->cv.notify_all();
}

int CFileFlusher::Wait(SRequest* request, uint32_t waitMs) {
    if (!request) return 0;
    // Tells only whether the request ended within the time; how the flush went is in the request's
    // error.
    return request->evtDone.wait(static_cast<unsigned long>(waitMs)) ? 0 : 1;
}

// On return the worker no longer holds the request. A queued one is ended here, a running one is
// waited for, and one that has already ended is left as it is.
void CFileFlusher::Cancel(SRequest* request) {
    if (!request) return;
    std::unique_lock lk(m_pState->mu);
    auto& queue = m_pState->queue;
    if (auto it = std::find_if(queue.begin(), queue.end(), [&](auto const& q) { return q.request == request; });
        it != queue.end()) {
        queue.erase(it);
        Finish(request, Cancelled(request->sFileName));
        return;
    }
    if (m_pState->running != request) return;
    m_pState->cancelRunning = true;
    m_pState->cv.notify_all();
    m_pState->cv.wait(lk, [&] { return m_pState->running != request; });
}
