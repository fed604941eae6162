/*
 * Runs each routine on a std::thread and hands the caller a heap-allocated handle. The handle, the
 * running thread and, after an early close, the orphan list share one ThreadState, so it outlives
 * whichever lets go first. The thread raises finished under the state's mutex once its routine
 * returns; waiting and polling read that flag, and a successful wait then joins. Closing a handle
 * that was not joined passes its state to the orphan list, which joins it during a later such
 * close or at exit.
 */
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct ThreadState {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool joined = false;
};

// Threads whose handles were closed while they ran; joined when the
// registry goes away at exit so that no thread outlives the process's data.
class Orphans {
public:
    void Add(std::shared_ptr<ThreadState> s) {
        std::lock_guard lock(mutex_);
        // Drop the ones that already ended.
        for (auto it = list_.begin(); it != list_.end();) {
            bool done;
            {
                std::lock_guard l((*it)->mutex);
                done = (*it)->finished;
            }
            if (done) {
                Join(**it);
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        list_.push_back(std::move(s));
    }
    ~Orphans() {
        std::lock_guard lock(mutex_);
        for (auto& s : list_) Join(*s);
    }
    static void Join(ThreadState& s) {
        if (!s.joined && s.thread.joinable()) {
            // A thread cannot join itself: std::thread::join would throw, so a thread reaping its
            // own state is detached instead.
            if (s.thread.get_id() == std::this_thread::get_id()) {
                s.thread.detach();
            } else {
                s.thread.join();
            }
            s.joined = true;
        }
    }

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<ThreadState>> list_;
};

Orphans& OrphanList() {
    static Orphans o;
    return o;
}

struct Handle {
    std::shared_ptr<ThreadState> state;
};

// Starts at 1 because 0 in t_id means that the thread has no id yet.
std::atomic<DWORD> g_nextId{1};
thread_local DWORD t_id = 0;
thread_local DWORD t_lastError = 0;

}  // namespace

HANDLE CreateThread(void*, std::size_t, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD,
                    DWORD* threadId) {
    if (!routine) return nullptr;
    auto state = std::make_shared<ThreadState>();
    const DWORD id = g_nextId++;
    try {
        state->thread = std::thread([state, routine, parameter, id] {
            // Set before the routine runs, so GetCurrentThreadId inside it returns the id that
            // CreateThread reports, even if the caller has not received it yet.
            t_id = id;
            routine(parameter);
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->cv.notify_all();
        });
    } catch (...) {
        return nullptr;
    }
    if (threadId) *threadId = id;
    return new Handle{std::move(state)};
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
    auto* h = static_cast<Handle*>(handle);
    if (!h || handle == INVALID_HANDLE_VALUE) return WAIT_FAILED;
    ThreadState& s = *h->state;
    {
        std::unique_lock lock(s.mutex);
        // Needs its own branch: taken as a number, 0xFFFFFFFF ms would time out after about 49.7
        // days. With ms 0 the other branch just tests the flag.
        if (ms == INFINITE) {
            s.cv.wait(lock, [&] { return s.finished; });
        } else if (!s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.finished; })) {
            return WAIT_TIMEOUT;
        }
    }
    Orphans::Join(s);
    return WAIT_OBJECT_0;
}

bool IsThreadFinished(HANDLE handle) {
    auto* h = static_cast<Handle*>(handle);
    if (!h || handle == INVALID_HANDLE_VALUE) return true;
    std::lock_guard lock(h->state->mutex);
    return h->state->finished;
}

BOOL CloseHandle(HANDLE handle) {
    auto* h = static_cast<Handle*>(handle);
    if (!h || handle == INVALID_HANDLE_VALUE) return FALSE;
    // A state already joined by a wait has nothing left to reap.
    if (!h->state->joined) OrphanList().Add(h->state);
    delete h;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    if (t_id == 0) t_id = g_nextId++;
    return t_id;
}

DWORD GetLastError() { return t_lastError ? t_lastError : static_cast<DWORD>(errno); }
