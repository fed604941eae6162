#include "platform/gui/window_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/gui/afxwin.h"
#include "platform/gui/backend.h"

namespace platform::gui {
namespace {

std::mutex g_windowsMutex;
std::map<HWND, CWnd*>& Windows() {
    static std::map<HWND, CWnd*> windows;
    return windows;
}

}  // namespace

namespace {
// The calls this thread handed to the window thread and waited for.
thread_local std::uint64_t t_waitedCalls = 0;
}  // namespace

bool SendToWindowThread(const std::function<void()>& call) {
    if (!HasBackend()) return false;
    Backend& backend = Current();
    if (backend.IsWindowThread()) {
        call();
        return true;
    }
    ++t_waitedCalls;
    struct Handoff {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool ran = false;
    };
    auto handoff = std::make_shared<Handoff>();
    // Releases the caller when the posted call has run, and also when the
    // backend drops it unrun (its loop is gone): then the caller gets false.
    struct Release {
        std::shared_ptr<Handoff> handoff;
        ~Release() {
            std::lock_guard lock(handoff->mutex);
            handoff->done = true;
            handoff->cv.notify_all();
        }
    };
    auto release = std::make_shared<Release>(handoff);
    backend.Post([release, &call] {
        call();
        std::lock_guard lock(release->handoff->mutex);
        release->handoff->ran = true;
    });
    release.reset();
    std::unique_lock lock(handoff->mutex);
    handoff->cv.wait(lock, [&] { return handoff->done; });
    return handoff->ran;
}

void PostToWindowThread(std::function<void()> call) {
    if (!HasBackend()) return;
    Current().Post(std::move(call));
}

namespace {

// The one position waiting for the window thread.
struct ProgressMailbox {
    std::mutex mutex;
    CWnd* bar = nullptr;
    WPARAM position = 0;
    bool pending = false;  // given and not shown yet
    bool queued = false;   // a call that shows it waits in the window thread's queue
};

std::atomic<bool> g_progressWaits{false};

ProgressMailbox& Mailbox() {
    static ProgressMailbox mailbox;
    return mailbox;
}

// The queued call, on the window thread: shows the waiting position, if any.
void ShowPendingProgress() {
    ProgressMailbox& m = Mailbox();
    CWnd* bar = nullptr;
    WPARAM position = 0;
    {
        std::lock_guard lock(m.mutex);
        m.queued = false;
        if (!m.pending) return;
        m.pending = false;
        bar = m.bar;
        position = m.position;
    }
    bar->SendMessage(PBM_SETPOS, position, 0);
}

// The queued call's state: if the backend drops the call unrun (its loop has
// ended), the next position queues a new one, and the position that waited
// is dropped with it: its window may be gone by then.
struct QueuedShow {
    bool ran = false;
    ~QueuedShow() {
        if (ran) return;
        ProgressMailbox& m = Mailbox();
        std::lock_guard lock(m.mutex);
        m.queued = false;
        m.pending = false;
        m.bar = nullptr;
    }
};

}  // namespace

void PostProgressPos(CWnd* bar, WPARAM position) {
    if (!bar || !HasBackend()) return;
    Backend& backend = Current();
    ProgressMailbox& m = Mailbox();
    if (backend.IsWindowThread()) {
        {
            // Shown now: a position a worker gave earlier must not follow it.
            std::lock_guard lock(m.mutex);
            if (m.bar == bar) m.pending = false;
        }
        bar->SendMessage(PBM_SETPOS, position, 0);
        return;
    }
    // What this thread gave last: the same again, with no other window call
    // of this thread in between, changes nothing.
    thread_local CWnd* lastBar = nullptr;
    thread_local WPARAM lastPosition = 0;
    thread_local std::uint64_t lastWaitedCalls = 0;
    if (lastBar == bar && lastPosition == position && lastWaitedCalls == t_waitedCalls) return;
    lastBar = bar;
    lastPosition = position;
    if (g_progressWaits.load(std::memory_order_relaxed)) {
        bar->SendMessage(PBM_SETPOS, position, 0);
        lastWaitedCalls = t_waitedCalls;
        return;
    }
    lastWaitedCalls = t_waitedCalls;

    CWnd* earlierBar = nullptr;
    WPARAM earlierPosition = 0;
    bool post = false;
    {
        std::lock_guard lock(m.mutex);
        if (m.pending && m.bar != bar) {
            // Another bar's position still waits: it goes first, on its own.
            earlierBar = m.bar;
            earlierPosition = m.position;
            m.pending = false;
        }
        m.bar = bar;
        m.position = position;
        m.pending = true;
        if (!m.queued) m.queued = post = true;
    }
    if (earlierBar) {
        backend.Post([earlierBar, earlierPosition] { earlierBar->SendMessage(PBM_SETPOS, earlierPosition, 0); });
    }
    if (post) {
        auto show = std::make_shared<QueuedShow>();
        backend.Post([show] {
            show->ran = true;
            ShowPendingProgress();
        });
    }
}

void SetProgressHandoffWaits(bool wait) { g_progressWaits = wait; }

void PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PostToWindowThread([window, message, wParam, lParam] {
        if (CWnd* owner = WindowFromHandle(window)) owner->WindowProc(message, wParam, lParam);
    });
}

void RegisterWindow(HWND window, CWnd* owner) {
    std::lock_guard lock(g_windowsMutex);
    Windows()[window] = owner;
}

void UnregisterWindow(HWND window) {
    std::lock_guard lock(g_windowsMutex);
    Windows().erase(window);
}

CWnd* WindowFromHandle(HWND window) {
    std::lock_guard lock(g_windowsMutex);
    auto it = Windows().find(window);
    return it == Windows().end() ? nullptr : it->second;
}

}  // namespace platform::gui
