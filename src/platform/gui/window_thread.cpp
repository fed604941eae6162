#include "platform/gui/window_thread.h"

#include <condition_variable>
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

bool SendToWindowThread(const std::function<void()>& call) {
    if (!HasBackend()) return false;
    Backend& backend = Current();
    if (backend.IsWindowThread()) {
        call();
        return true;
    }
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
