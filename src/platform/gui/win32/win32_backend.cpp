#include "platform/gui/win32/win32_backend.h"

#include <cassert>
#include <chrono>

#include "platform/gui/afxwin.h"

namespace platform::gui {
namespace {

win::gui::Window N(HWND window) { return reinterpret_cast<win::gui::Window>(window); }
HWND Our(win::gui::Window window) { return reinterpret_cast<HWND>(window); }

}  // namespace

Win32Backend::Win32Backend() : windowThread_(std::this_thread::get_id()) {
    win::gui::InitControls();
    callWindow_ = win::gui::CreateCallWindow([this] { RunOneCall(); });
}

Win32Backend::~Win32Backend() {
    Shutdown();
    win::gui::Destroy(callWindow_);
}

void Win32Backend::Shutdown() {
    shutDown_ = true;
    CloseQueue();
    std::map<HWND, Dialog> dialogs;
    dialogs.swap(dialogs_);
    for (auto& [handle, dialog] : dialogs) win::gui::Destroy(N(handle));
}

void Win32Backend::CloseQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(postMutex_);
        closed_ = true;
        dropped.swap(calls_);
    }
    // Destroyed outside the lock: that releases whoever waits for them.
}

bool Win32Backend::IsWindowThread() const { return std::this_thread::get_id() == windowThread_; }

void Win32Backend::Post(std::function<void()> call) {
    std::unique_lock lock(postMutex_);
    if (closed_ || !callWindow_) {
        lock.unlock();
        call = nullptr;
        return;
    }
    calls_.push_back(std::move(call));
    win::gui::Wake(callWindow_);
}

void Win32Backend::RunOneCall() {
    std::function<void()> call;
    {
        std::lock_guard lock(postMutex_);
        if (calls_.empty()) return;  // dropped when the queue closed
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    if (call) call();
}

bool Win32Backend::PumpUntil(const std::function<bool()>& done, DWORD maxMs) {
    if (!IsWindowThread()) {
        // Another thread has no loop of ours to run; it just waits.
        const auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (maxMs != 0xFFFFFFFF &&
                std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(maxMs)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    return win::gui::RunMessagesUntil(done, maxMs);
}

HWND Win32Backend::CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) {
    assert(IsWindowThread());
    if (modalDepth_ == 0 && !shutDown_) {
        // A new window: its thread serves calls again.
        std::lock_guard lock(postMutex_);
        closed_ = false;
    }
    auto onMessage = std::make_unique<win::gui::MessageHandler>(
        [owner](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) -> std::intptr_t {
            if (!owner) return message == WM_QUERYENDSESSION ? TRUE : 0;
            return owner->WindowProc(message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
        });
    const HWND handle = Our(win::gui::CreateDialogFromTemplate(res::EncodeDialogEx(tmpl), onMessage.get()));
    if (!handle) return nullptr;
    dialogs_[handle].onMessage = std::move(onMessage);
    return handle;
}

HWND Win32Backend::GetControl(HWND dialog, int id) { return Our(win::gui::GetControl(N(dialog), id)); }

void Win32Backend::DestroyWindow(HWND window) {
    win::gui::Destroy(N(window));
    dialogs_.erase(window);  // after the window: its handler is gone with it
}

void Win32Backend::SetWindowText(HWND window, const std::u16string& text) {
    win::gui::SetText(N(window), text);
}
std::u16string Win32Backend::GetWindowText(HWND window) { return win::gui::GetText(N(window)); }
void Win32Backend::EnableWindow(HWND window, bool enable) { win::gui::Enable(N(window), enable); }
void Win32Backend::SetFocus(HWND window) { win::gui::Focus(N(window)); }
int Win32Backend::WithdrawBoxes(HWND owner) { return win::gui::CloseOwnedDialogs(N(owner)); }
bool Win32Backend::IsWindowEnabled(HWND window) { return win::gui::IsEnabled(N(window)); }
void Win32Backend::ShowWindow(HWND window, int command) { win::gui::Show(N(window), command); }
bool Win32Backend::IsWindowVisible(HWND window) { return win::gui::IsVisible(N(window)); }
bool Win32Backend::IsIconic(HWND window) { return win::gui::IsMinimised(N(window)); }
void Win32Backend::SetProgressRange(HWND bar, int low, int high) {
    win::gui::SetProgressRange(N(bar), low, high);
}
void Win32Backend::SetProgressPos(HWND bar, int pos) { win::gui::SetProgressPos(N(bar), pos); }
int Win32Backend::GetProgressPos(HWND bar) { return win::gui::GetProgressPos(N(bar)); }

void Win32Backend::SetIcon(HWND window, bool big, HICON icon) {
    const res::IconImage* image = IconImageOf(icon);
    if (!image) return;
    win::gui::SetIconPixels(N(window), big, image->width, image->height, image->pixels);
}

bool Win32Backend::GetClientSize(HWND window, int* width, int* height) {
    return win::gui::ClientSize(N(window), width, height);
}

INT_PTR Win32Backend::RunModal(HWND dialog) {
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return -1;
    // Ended before its loop began (EndDialog during initialisation): the
    // dialog never shows.
    if (it->second.endedBeforeModal) {
        const INT_PTR result = *it->second.endedBeforeModal;
        it->second.endedBeforeModal.reset();
        return result;
    }
    it->second.inModal = true;
    it->second.ended = false;
    win::gui::Show(N(dialog), SW_SHOW);
    ++modalDepth_;
    win::gui::RunMessagesUntil(
        [&] {
            auto found = dialogs_.find(dialog);
            return found == dialogs_.end() || found->second.ended;
        },
        0xFFFFFFFF);
    if (--modalDepth_ == 0) CloseQueue();
    auto after = dialogs_.find(dialog);
    if (after == dialogs_.end()) return -1;  // destroyed while its loop ran
    after->second.inModal = false;
    win::gui::Show(N(dialog), SW_HIDE);
    return after->second.result;
}

void Win32Backend::EndModal(HWND dialog, INT_PTR result) {
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return;
    if (!it->second.inModal) {
        it->second.endedBeforeModal = result;
        return;
    }
    it->second.ended = true;
    it->second.result = result;
    win::gui::Wake(callWindow_);  // the loop looks at its condition again
}

int Win32Backend::MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                             UINT type) {
    const int answer =
        win::gui::ShowMessageBox(N(owner), text, caption.empty() ? ProgramName() : caption, type);
    if ((type & 0xF) == MB_OKCANCEL) return answer == IDOK ? IDOK : IDCANCEL;
    return IDOK;
}

std::optional<std::u16string> Win32Backend::FileDialog(HWND owner, const FileDialogRequest& request) {
    return win::gui::OpenFileDialog(N(owner), request.filter, request.initialFolder,
                                    request.defaultExt, request.fileName, request.flags);
}

}  // namespace platform::gui
