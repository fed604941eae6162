// HeadlessBackend: a window backend without a screen, for tests and scripted
// runs. It runs its own window-thread loop, records every window operation
// in order as a transcript, answers message boxes and file dialogs from a
// script, and lets another thread act as the user.
//
// Threads:
// - The window thread is the thread that made the backend, and later the
//   thread that creates a dialog (as a window belongs to the thread that
//   made it). RunModal, the boxes, the file dialogs and PumpUntil serve
//   posted calls on it, in the order they were posted; nested loops (a box
//   inside the dialog's loop) keep serving them.
// - Every window operation of Backend must come from the window thread; one
//   that does not is counted (OffThreadCalls) and recorded, so a test can
//   prove that the layer above handed it over.
// - The script, the user actions, the waits and the queries may be used from
//   any thread.
// - When the dialog's outermost modal loop has ended, the loop is over for
//   good: pending and later posted calls are destroyed unrun (which releases
//   a caller waiting in SendToWindowThread) until a new dialog is created.
//
// Script: boxes take the next queued box answer (IDOK / IDCANCEL), file
// dialogs the next queued path or cancel. With nothing queued a box answers
// IDOK and a file dialog cancels, and the transcript says so ("default").
// A "hold" entry keeps the next box or file dialog open, serving posted
// calls, until a test answers it with AnswerOpenBox / AnswerOpenFileDialog.
// Every wait is bounded: a modal loop or held box still running after the
// modal time-out (30 s unless set) gives up, says so in the transcript, and
// returns -1 (dialog) or the cancel answer. WithdrawBoxes closes held boxes
// and file dialogs of an owner; the transcript says `withdrawn`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/backend.h"

namespace platform::gui {

// One window operation as the headless backend saw it.
struct HeadlessOp {
    enum class Kind {
        CreateDialog,   // text: the template caption
        ShowDialog,     // the modal loop starts
        SetText,        // text; onDialog: the title
        Enable,         // flag: enabled
        Focus,          // the control that takes the keyboard focus
        Show,           // flag: visible afterwards; command: the ShowWindow command
        ProgressRange,  // low, high
        ProgressPos,    // position as given; shown: the position the bar shows
        Icon,           // flag: big (else small); icon
        MessageBox,     // text, caption, buttons, ownerIsDialog, result, scripted
        FileDialog,     // request, ownerIsDialog, path (nullopt: cancelled), scripted
        Click,          // a user's click; flag: delivered (false: the control was disabled)
        Close,          // the user closed the dialog
        EndModal,       // result
        LoopTimeout,    // a modal loop or a held box gave up after the modal time-out
        DestroyDialog,
        OffThreadCall,  // text: the operation called off the window thread
    };

    Kind kind{};
    bool onDialog = false;  // the operation concerns the dialog itself
    int id = 0;             // else the control's id
    std::u16string text;
    std::u16string caption;
    bool flag = false;
    int command = 0;
    int low = 0, high = 0;
    int position = 0, shown = 0;
    HICON icon = nullptr;
    UINT buttons = 0;
    bool ownerIsDialog = false;
    INT_PTR result = 0;
    bool scripted = false;  // answered from the script, not by default
    bool held = false;      // held open until a test answered it
    bool withdrawn = false;  // closed by WithdrawBoxes, not by an answer
    const char* dismissedBy = nullptr;  // "escape" or "close-box": closed without a button
    FileDialogRequest request;
    std::optional<std::u16string> path;

    // One transcript line (UTF-8), e.g. `enable 1007 0`, `title "..."`,
    // `progress 1003 150 shown 100`, `box "text" caption "..." MB_OK owner=dialog -> IDOK script`.
    std::string ToString() const;
};

// A text as the transcript shows it: UTF-8 in double quotes, with CR, LF,
// quotes and backslashes escaped, so every entry stays on one line.
std::string QuotedForTranscript(const std::u16string& text);

class HeadlessBackend : public Backend {
public:
    static constexpr DWORD kDefaultModalTimeoutMs = 30000;

    HeadlessBackend();
    // Uninstalls itself if installed; pending calls are dropped unrun.
    ~HeadlessBackend() override;
    HeadlessBackend(const HeadlessBackend&) = delete;
    HeadlessBackend& operator=(const HeadlessBackend&) = delete;

    // Makes this the backend in use (SetBackend).
    void Install();
    // Makes the calling thread the window thread.
    void AdoptCurrentThread();
    // Bound on each modal loop and held box; INFINITE for none.
    void SetModalTimeout(DWORD ms);

    // ---- script (any thread) ----
    void AnswerNextBox(int result);  // IDOK or IDCANCEL
    // The next box is closed without a button: by Escape or by its close box.
    // As on Windows, a box with a Cancel button then returns IDCANCEL, an
    // OK-only box IDOK.
    enum class Dismiss { Escape, CloseBox };
    void DismissNextBox(Dismiss how);
    void HoldNextBox();
    void AnswerNextFileDialog(std::u16string path);
    void CancelNextFileDialog();
    void HoldNextFileDialog();
    // Answers the innermost held box / file dialog, waiting up to maxMs for
    // one to be open. False when none opened in time.
    bool AnswerOpenBox(int result, DWORD maxMs);
    bool AnswerOpenFileDialog(std::optional<std::u16string> path, DWORD maxMs);

    // ---- the user (any thread; each posts to the window thread) ----
    // A click on control `id` of the current dialog: WM_COMMAND BN_CLICKED.
    // A disabled or hidden control takes no click (recorded as not delivered).
    void Click(int id);
    // The close box: WM_COMMAND IDCANCEL to the dialog.
    void Close();
    // WM_DEVICECHANGE with `event` in wParam to the dialog.
    void PostDeviceChange(WORD event);
    // Minimises or restores the dialog (IsIconic).
    void SetIconic(bool iconic);

    // ---- waits (any thread but the window thread; bounded) ----
    // Until the window thread waits in one of its loops with nothing queued.
    bool WaitIdle(DWORD maxMs);
    // Until `condition` holds; it is evaluated on the calling thread.
    bool WaitUntil(const std::function<bool()>& condition, DWORD maxMs);
    // Until the dialog's modal loop runs.
    bool WaitForModalLoop(DWORD maxMs);

    // ---- queries (any thread) ----
    HWND Dialog() const;  // the dialog created last (nullptr before any)
    bool InModalLoop() const;
    int PendingCalls() const;  // posted and not yet run
    int OpenHeldModals() const;
    std::u16string Title() const;
    std::u16string ControlText(int id) const;
    bool IsControlEnabled(int id) const;
    int FocusedControl() const;  // the id of the control that has the focus; 0 none
    bool IsControlVisible(int id) const;
    int ProgressPos(int id) const;    // the last position given
    int ProgressShown(int id) const;  // what the bar shows (clamped to the range)
    std::vector<int> ProgressHistory(int id) const;
    HICON Icon(bool big) const;
    std::vector<HeadlessOp> Ops() const;
    std::vector<HeadlessOp> Ops(HeadlessOp::Kind kind) const;
    std::vector<std::string> Transcript() const;  // Ops() as lines
    void ClearTranscript();
    int OffThreadCalls() const;

    // ---- Backend ----
    bool IsWindowThread() const override;
    void Post(std::function<void()> call) override;
    bool PumpUntil(const std::function<bool()>& done, DWORD maxMs) override;
    HWND CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) override;
    HWND GetControl(HWND dialog, int id) override;
    void DestroyWindow(HWND window) override;
    void SetWindowText(HWND window, const std::u16string& text) override;
    std::u16string GetWindowText(HWND window) override;
    void EnableWindow(HWND window, bool enable) override;
    void SetFocus(HWND window) override;
    bool IsWindowEnabled(HWND window) override;
    void ShowWindow(HWND window, int command) override;
    bool IsWindowVisible(HWND window) override;
    bool IsIconic(HWND window) override;
    void SetProgressRange(HWND bar, int low, int high) override;
    void SetProgressPos(HWND bar, int pos) override;
    int GetProgressPos(HWND bar) override;
    void SetIcon(HWND window, bool big, HICON icon) override;
    INT_PTR RunModal(HWND dialog) override;
    void EndModal(HWND dialog, INT_PTR result) override;
    int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                   UINT type) override;
    std::optional<std::u16string> FileDialog(HWND owner, const FileDialogRequest& request) override;
    int WithdrawBoxes(HWND owner) override;

private:
    struct Window {
        HWND dialog = nullptr;  // the dialog a control belongs to; itself for a dialog
        bool isDialog = false;
        int id = 0;
        std::u16string className;
        std::u16string text;
        bool enabled = true;
        bool visible = false;
        bool alive = true;
        bool iconic = false;
        int low = 0, high = 100;  // progress range
        int position = 0;
        std::vector<int> history;
        HICON bigIcon = nullptr, smallIcon = nullptr;
        bool endRequested = false;
        INT_PTR endResult = 0;
    };
    // A box or file dialog held open until a test answers it.
    struct Held {
        bool isBox = true;
        HWND owner = nullptr;
        UINT buttons = MB_OK;
        bool answered = false;
        bool withdrawn = false;
        int boxResult = IDCANCEL;
        std::optional<std::u16string> path;
    };
    enum class FileScript { Path, Cancel, Hold };

    using Lock = std::unique_lock<std::mutex>;

    // Both under mutex_.
    Window* Find(HWND window);
    const Window* FindControl(int id) const;  // on the current dialog
    std::size_t Record(HeadlessOp op);
    void Changed();  // wakes the loops and the waits
    bool CheckThread(const char* operation);
    // Serves posted calls on the window thread until done() holds or the
    // deadline passes; false on the deadline. `lock` is held on entry/exit.
    bool Serve(Lock& lock, const std::function<bool()>& done,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               std::chrono::milliseconds slice);
    std::optional<std::chrono::steady_clock::time_point> ModalDeadline() const;
    // Keeps `held` open, serving calls, until answered or timed out.
    void HoldOpen(Lock& lock, Held& held);
    // Waits for an unanswered held box (isBox) or file dialog and answers it.
    bool AnswerHeld(bool isBox, DWORD maxMs, const std::function<void(Held&)>& answer);
    void PostToDialog(std::function<void(HWND dialog)> call);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::atomic<std::thread::id> windowThread_;

    std::deque<std::function<void()>> queue_;
    bool closed_ = false;  // the modal loop ended for good
    bool waiting_ = false;  // the window thread waits in a loop
    int modalDepth_ = 0;
    DWORD modalTimeoutMs_ = kDefaultModalTimeoutMs;

    std::map<HWND, Window> windows_;
    std::uintptr_t nextHandle_ = 1;
    HWND dialog_ = nullptr;

    std::deque<std::optional<int>> boxScript_;  // nullopt: hold
    std::deque<std::pair<FileScript, std::u16string>> fileScript_;
    std::vector<Held*> held_;  // innermost last

    std::vector<HeadlessOp> ops_;
    int focused_ = 0;  // the control with the keyboard focus
    std::size_t opsCleared_ = 0;  // ops dropped by ClearTranscript (keeps op numbers stable)
    int offThreadCalls_ = 0;
};

}  // namespace platform::gui
