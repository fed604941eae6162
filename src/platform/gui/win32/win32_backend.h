// The window backend on Win32: the system's own dialog, built from the
// template by the dialog manager, its controls (the progress bar of the
// common controls), message boxes and the open-file dialog.
//
// The window thread is the thread that made the backend. Posted calls travel
// as window messages to a hidden window of that thread, one message per
// call, so they keep their order and every loop of the thread serves them:
// the dialog's, a message box's, the file dialog's and PumpUntil's. When the
// outermost modal loop has ended the thread serves no more calls until the
// next dialog is created: calls still queued and later ones are destroyed
// unrun, which releases their waiters. Shutdown ends the service for good.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/gui/backend.h"
#include "platform/gui/win32/native_gui.h"

namespace platform::gui {

class Win32Backend : public Backend {
public:
    Win32Backend();
    ~Win32Backend() override;
    Win32Backend(const Win32Backend&) = delete;
    Win32Backend& operator=(const Win32Backend&) = delete;

    void Shutdown();

    bool IsWindowThread() const override;
    void Post(std::function<void()> call) override;
    bool PumpUntil(const std::function<bool()>& done, DWORD maxMs) override;

    HWND CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) override;
    HWND GetControl(HWND dialog, int id) override;
    void DestroyWindow(HWND window) override;

    void SetWindowText(HWND window, const std::u16string& text) override;
    std::u16string GetWindowText(HWND window) override;
    void EnableWindow(HWND window, bool enable) override;
    bool IsWindowEnabled(HWND window) override;
    void SetFocus(HWND window) override;
    void ShowWindow(HWND window, int command) override;
    bool IsWindowVisible(HWND window) override;
    bool IsIconic(HWND window) override;
    void SetProgressRange(HWND bar, int low, int high) override;
    void SetProgressPos(HWND bar, int pos) override;
    int GetProgressPos(HWND bar) override;
    void SetIcon(HWND window, bool big, HICON icon) override;
    bool GetClientSize(HWND window, int* width, int* height) override;

    INT_PTR RunModal(HWND dialog) override;
    void EndModal(HWND dialog, INT_PTR result) override;

    int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                   UINT type) override;
    std::optional<std::u16string> FileDialog(HWND owner, const FileDialogRequest& request) override;
    int WithdrawBoxes(HWND owner) override;

private:
    struct Dialog {
        std::unique_ptr<win::gui::MessageHandler> onMessage;
        bool inModal = false;
        bool ended = false;
        INT_PTR result = IDCANCEL;
        std::optional<INT_PTR> endedBeforeModal;
    };

    void RunOneCall();
    void CloseQueue();

    std::thread::id windowThread_;
    win::gui::Window callWindow_ = nullptr;
    std::mutex postMutex_;
    std::deque<std::function<void()>> calls_;
    bool closed_ = false;
    bool shutDown_ = false;
    int modalDepth_ = 0;
    std::map<HWND, Dialog> dialogs_;
};

}  // namespace platform::gui
