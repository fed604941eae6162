// The window backend: where a window is a Qt widget (gui/qt) or a recorded
// window for tests (gui/headless). The MFC-like classes of afxwin.h are built
// on it; nothing above the platform layer sees it.
//
// Threading contract:
// - The window thread is the thread that runs the backend's event loop
//   (RunModal). Every call below except Post, IsWindowThread and
//   PumpUntil-from-the-window-thread is made on the window thread only; the
//   layer above (window_thread.h) hands calls over from other threads.
// - Post queues a call for the window thread and returns at once. A call
//   the backend will never run (its loop has ended for good) is destroyed
//   unrun, which releases a caller waiting in SendToWindowThread. Posted
//   calls run in order, also while the window thread sits in a modal box, a
//   file dialog or PumpUntil (nested loops keep serving them).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/cstring.h"
#include "platform/res/resources.h"
#include "platform/winapi.h"

class CWnd;

namespace platform::gui {

struct FileDialogRequest {
    bool open = true;
    std::u16string defaultExt;     // "*.*"
    std::u16string fileName;       // initial file name
    DWORD flags = 0;               // OFN_*
    std::u16string filter;         // "desc(*.dat)|*.dat||"
    std::u16string initialFolder;  // may be empty
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual bool IsWindowThread() const = 0;
    virtual void Post(std::function<void()> call) = 0;
    // Runs posted calls (and, for Qt, window events) on the window thread
    // until done() is true. Returns false if maxMs passed first.
    virtual bool PumpUntil(const std::function<bool()>& done, DWORD maxMs) = 0;

    // Creates the dialog window and its controls from the template, not yet
    // shown. Messages for the window and its controls go to `owner`'s
    // WindowProc (WM_COMMAND with BN_CLICKED for a button, IDCANCEL for the
    // close box and Escape).
    virtual HWND CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) = 0;
    // The control with this id (nullptr if none).
    virtual HWND GetControl(HWND dialog, int id) = 0;
    virtual void DestroyWindow(HWND window) = 0;

    virtual void SetWindowText(HWND window, const std::u16string& text) = 0;
    virtual std::u16string GetWindowText(HWND window) = 0;
    virtual void EnableWindow(HWND window, bool enable) = 0;
    virtual bool IsWindowEnabled(HWND window) = 0;
    // Gives the keyboard focus to a control of the dialog (Return then
    // presses it when it is a button).
    virtual void SetFocus(HWND window) = 0;
    virtual void ShowWindow(HWND window, int command) = 0;
    virtual bool IsWindowVisible(HWND window) = 0;
    virtual bool IsIconic(HWND window) = 0;
    virtual void SetProgressRange(HWND bar, int low, int high) = 0;
    // Positions beyond the range show a full (or empty) bar.
    virtual void SetProgressPos(HWND bar, int pos) = 0;
    virtual int GetProgressPos(HWND bar) = 0;
    virtual void SetIcon(HWND window, bool big, HICON icon) = 0;
    // The client area's size in pixels; false when the backend cannot tell,
    // and the layer above derives it from the dialog template instead.
    virtual bool GetClientSize(HWND /*window*/, int* /*width*/, int* /*height*/) { return false; }

    // Shows the dialog and runs its modal loop until EndModal; returns the
    // result given to EndModal.
    virtual INT_PTR RunModal(HWND dialog) = 0;
    virtual void EndModal(HWND dialog, INT_PTR result) = 0;

    // Modal message box owned by `owner`; IDOK or IDCANCEL (a closed box is
    // IDCANCEL). An empty caption shows the program's name.
    virtual int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                           UINT type) = 0;
    // Modal open-file dialog owned by `owner`; the chosen file's full path, or
    // nullopt when the dialog did not end with OK.
    virtual std::optional<std::u16string> FileDialog(HWND owner,
                                                     const FileDialogRequest& request) = 0;
    // Withdraws the message boxes and file dialogs owned by `owner` that are
    // open now, as if the user had closed each: an OK/Cancel box answers
    // IDCANCEL, an OK box IDOK, a file dialog chooses nothing. Each returns
    // to its caller once the loops nested above it have ended. Returns how
    // many were withdrawn.
    virtual int WithdrawBoxes(HWND owner) = 0;
};

// What a message box of `type` answers when it is closed rather than
// answered (its close box, Escape, a withdrawal): Cancel where it has one,
// else its only button.
inline int ClosedBoxAnswer(UINT type) { return (type & 0xF) == MB_OKCANCEL ? IDCANCEL : IDOK; }

// The backend in use; programs install theirs before creating any window.
Backend& Current();
bool HasBackend();
void SetBackend(Backend* backend);

// The program's name (the executable's file name without extension), the
// caption of a message box given none.
std::u16string ProgramName();
void SetProgramName(std::u16string name);

}  // namespace platform::gui
