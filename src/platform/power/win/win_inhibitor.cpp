#include "platform/power/win/win_inhibitor.h"

#include "platform/debug.h"
#include "platform/gui/afxwin.h"
#include "platform/gui/window_thread.h"

namespace platform::power {
namespace {

HWND ApplicationMainWindow() {
    CWinApp* app = AfxGetApp();
    return app && app->m_pMainWnd ? app->m_pMainWnd->GetSafeHwnd() : nullptr;
}

void* Native(HWND window) { return reinterpret_cast<void*>(window); }

}  // namespace

WinInhibitor::WinInhibitor(PowerSystem& system, std::function<HWND()> mainWindow)
    : system_(system), mainWindow_(mainWindow ? std::move(mainWindow) : ApplicationMainWindow) {}

WinInhibitor::~WinInhibitor() { Release(); }

bool WinInhibitor::Acquire(const std::u16string& why) {
    std::lock_guard lock(mutex_);
    if (acquired_) return request_ != nullptr;
    acquired_ = true;

    if (void* request = system_.CreateRequest(why); !request) {
        platform::DebugPrintf(u"sleep lock: Windows gave no power request (error %u); the update goes on without it\n",
                              system_.LastError());
    } else if (!system_.SetSystemRequired(request)) {
        platform::DebugPrintf(u"sleep lock: Windows did not set the power request (error %u); the update goes on without it\n",
                              system_.LastError());
        system_.CloseRequest(request);
    } else {
        request_ = request;
        platform::DebugPrintf(u"sleep lock taken\n");
    }

    // Windows takes a block reason only from the thread that made the window.
    bool noWindow = true;
    std::uint32_t error = 0;
    platform::gui::SendToWindowThread([&] {
        const HWND window = mainWindow_();
        if (!window) return;
        noWindow = false;
        if (system_.BlockShutdown(Native(window), why)) {
            blocked_ = window;
        } else {
            error = system_.LastError();
        }
    });
    if (noWindow) {
        platform::DebugPrintf(u"session end: no window to show why it is held off\n");
    } else if (!blocked_) {
        platform::DebugPrintf(u"session end: Windows took no block reason (error %u)\n", error);
    }
    return request_ != nullptr;
}

void WinInhibitor::Release() {
    std::lock_guard lock(mutex_);
    if (!acquired_) return;
    acquired_ = false;
    if (blocked_) {
        const HWND window = blocked_;
        blocked_ = nullptr;
        // Not run when the window thread has stopped serving calls: its
        // window, and the reason with it, is gone by then.
        platform::gui::SendToWindowThread([&] { system_.UnblockShutdown(Native(window)); });
    }
    if (!request_) return;
    system_.ClearSystemRequired(request_);
    system_.CloseRequest(request_);
    request_ = nullptr;
    platform::DebugPrintf(u"sleep lock released\n");
}

bool WinInhibitor::Held() const {
    std::lock_guard lock(mutex_);
    return request_ != nullptr;
}

}  // namespace platform::power
