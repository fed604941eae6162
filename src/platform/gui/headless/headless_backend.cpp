/*
 * Simulates a window system in memory: windows are map entries, and operations change their fields
 * and mostly leave a transcript entry. RunModal, HoldOpen and PumpUntil all wait inside Serve, so
 * a held box opened by a posted call nests a second Serve within the first. User actions travel
 * through PostToDialog and Post into the queue, Serve runs them, and window procedures then call
 * back into the operations here. One non-recursive mutex guards the shared state, apart from the
 * atomic window thread id; posted calls, loop conditions and window procedures therefore run with
 * it released. Changed ties the two sides together by waking both the loops and the waiting test
 * threads.
 */
#include "platform/gui/headless/headless_backend.h"

#include <algorithm>
#include <cstdio>

#include "platform/gui/afxwin.h"
#include "platform/gui/window_thread.h"
#include "platform/utf.h"

namespace platform::gui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a loop looks again at a condition that other threads change
// without telling the backend (PumpUntil, WaitUntil).
constexpr milliseconds kPollSlice{2};
// The modal loops are woken by every post and answer; the slice only bounds
// a lost wake-up.
constexpr milliseconds kLoopSlice{50};

// Tested against the template's style words in CreateDialogWindow to set the initial visible and
// enabled flags.
constexpr DWORD kStyleVisible = 0x10000000;
constexpr DWORD kStyleDisabled = 0x08000000;

// No value means no deadline, which 0xFFFFFFFF asks for. A limit of 0 gives a deadline that has
// already passed: Serve then still checks its condition and empties the queue before it gives up.
// The steady clock keeps changes of the system time out of the waits.
std::optional<Clock::time_point> DeadlineAfter(DWORD ms) {
    if (ms == 0xFFFFFFFF) return std::nullopt;
    return Clock::now() + milliseconds(ms);
}

std::string ResultName(INT_PTR result) {
    switch (result) {
        case IDOK: return "IDOK";
        case IDCANCEL: return "IDCANCEL";
        // MessageBox records 0 for a held box and puts the real answer in once the box has closed.
        case 0: return "open";
        default: return std::to_string(result);
    }
}

// The order of the tests matters. A withdrawn entry also has held and scripted set, so withdrawn
// must come first; a dismissed box has scripted unset and would otherwise read "default". A held
// entry whose scripted flag is still unset after closing was ended by the time-out.
std::string AnsweredBy(const HeadlessOp& op) {
    if (op.withdrawn) return "withdrawn";
    if (op.dismissedBy) return op.dismissedBy;
    if (op.held) return op.scripted ? "held" : "held-timeout";
    return op.scripted ? "script" : "default";
}

}  // namespace

std::string HeadlessOp::ToString() const {
    const std::string who = onDialog ? std::string("dialog") : std::to_string(id);
    const std::string owner = ownerIsDialog ? "owner=dialog" : "owner=none";
    switch (kind) {
        case Kind::CreateDialog: return "create-dialog " + QuotedForTranscript(text);
        case Kind::ShowDialog: return "show-dialog";
        case Kind::SetText: return onDialog ? "title " + QuotedForTranscript(text) : "text " + who + " " + QuotedForTranscript(text);
        case Kind::Enable: return "enable " + who + (flag ? " 1" : " 0");
        case Kind::Focus: return "focus " + who;
        case Kind::Show: return "show " + who + (flag ? " 1" : " 0");
        case Kind::ProgressRange:
            return "progress-range " + who + " " + std::to_string(low) + " " + std::to_string(high);
        case Kind::ProgressPos: {
            std::string line = "progress " + who + " " + std::to_string(position);
            // The shown value is added only where clamping changed it: -5 in a range of 0 to 100
            // gives "progress 1003 -5 shown 0", while 40 gives just "progress 1003 40".
            if (shown != position) line += " shown " + std::to_string(shown);
            return line;
        }
        case Kind::Icon: return std::string("icon ") + who + (flag ? " big" : " small");
        case Kind::MessageBox:
            return "box " + QuotedForTranscript(text) + " caption " + QuotedForTranscript(caption) +
                   (buttons == MB_OKCANCEL ? " MB_OKCANCEL " : buttons == MB_OK ? " MB_OK " : " type=" + std::to_string(buttons) + " ") +
                   owner + " -> " + ResultName(result) + " " + AnsweredBy(*this);
        case Kind::FileDialog: {
            // Room enough for "0x", eight hex digits and the terminator, 11 characters in all.
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%X", static_cast<unsigned>(request.flags));
            std::string line = std::string(request.open ? "open-file" : "save-file") + " filter " +
                               QuotedForTranscript(request.filter) + " folder " + QuotedForTranscript(request.initialFolder) +
                               " ext " + QuotedForTranscript(request.defaultExt) + " name " +
                               QuotedForTranscript(request.fileName) + " flags " + flags + " " + owner + " -> ";
            // Must be tested before the path: a dialog still held open has no path either and
            // would otherwise read as cancelled.
            if (result == 0) return line + "open " + AnsweredBy(*this);
            return line + (path ? QuotedForTranscript(*path) : std::string("cancel")) + " " + AnsweredBy(*this);
        }
        case Kind::Click: return "click " + who + (flag ? "" : " ignored");
        case Kind::Close: return "close";
        case Kind::EndModal: return "end-modal " + ResultName(result);
        case Kind::LoopTimeout: return "timeout " + ToUtf8(text);
        case Kind::DestroyDialog: return "destroy-dialog";
        case Kind::OffThreadCall: return "off-thread " + ToUtf8(text);
    }
    // Each enumerator returns above, so only a value outside the enum gets here. A new Kind needs
    // its own case, or its lines read "?".
    return "?";
}

// ---- setup ----------------------------------------------------------------

HeadlessBackend::HeadlessBackend() : windowThread_(std::this_thread::get_id()) {}

HeadlessBackend::~HeadlessBackend() {
    // Uninstalls only itself; a backend installed later stays in use.
    if (HasBackend() && &Current() == this) SetBackend(nullptr);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The calls are moved out under the lock but destroyed after it is released, because
        // destroying a callable runs the destructors of what it captured, and these may call back
        // into a method that locks.
        dropped.swap(queue_);
        Changed();
    }
    dropped.clear();  // releases callers still waiting for them
}

void HeadlessBackend::Install() { SetBackend(this); }

void HeadlessBackend::AdoptCurrentThread() { windowThread_.store(std::this_thread::get_id()); }

// Each loop works out its deadline once, as it starts, so a new value applies to later loops and
// not to one already running.
void HeadlessBackend::SetModalTimeout(DWORD ms) {
    std::lock_guard lock(mutex_);
    modalTimeoutMs_ = ms;
}

// ---- internals (mutex_ held) ---------------------------------------------------

HeadlessBackend::Window* HeadlessBackend::Find(HWND window) {
    // Also returns destroyed windows, so callers that need a live one test alive themselves.
    // Entries are never erased, and a std::map does not move its nodes, so the pointer outlives
    // later insertions; its fields may still be used only under mutex_.
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
}

// Does not test alive, on purpose for the queries: the text, flags and progress of a control can
// still be read after its dialog was destroyed, until another dialog is created.
const HeadlessBackend::Window* HeadlessBackend::FindControl(int id) const {
    for (const auto& [handle, w] : windows_) {
        if (!w.isDialog && w.dialog == dialog_ && w.id == id) return &w;
    }
    return nullptr;
}

// Returns a number that stays valid across ClearTranscript, so that a held box can find its entry
// again after the lock was released. With 5 entries cleared and 3 now stored, the newest has
// number 5 + 3 - 1 = 7 and sits at index 7 - 5 = 2.
std::size_t HeadlessBackend::Record(HeadlessOp op) {
    ops_.push_back(std::move(op));
    Changed();
    return opsCleared_ + ops_.size() - 1;
}

void HeadlessBackend::Changed() {
    // Waiters compare this counter with the value they saw before, which tells a real change from
    // a spurious wake-up. It must be raised under mutex_, or a waiter could miss the step between
    // its check and its sleep.
    ++generation_;
    changed_.notify_all();
}

// Notes the call but does not stop it: callers ignore the result and carry out the operation
// anyway. The lock must be held, since Record changes shared state.
bool HeadlessBackend::CheckThread(const char* operation) {
    if (IsWindowThread()) return true;
    ++offThreadCalls_;
    HeadlessOp op;
    op.kind = HeadlessOp::Kind::OffThreadCall;
    op.text = FromUtf8(operation);
    Record(std::move(op));
    return false;
}

std::optional<Clock::time_point> HeadlessBackend::ModalDeadline() const {
    return DeadlineAfter(modalTimeoutMs_);
}

// Each pass checks the condition, then runs at most one queued call, then checks again. A call
// that ends the loop thus leaves the calls queued behind it unrun in this loop. The deadline is
// looked at only when the queue is empty, so queued calls go before the time-out.
bool HeadlessBackend::Serve(Lock& lock, const std::function<bool()>& done,
                            std::optional<Clock::time_point> deadline, milliseconds slice) {
    for (;;) {
        // The condition runs unlocked because those of RunModal and HoldOpen take mutex_
        // themselves, and that of PumpUntil is the caller's code. A change made between the check
        // and the relock goes unnoticed by the wait below until the slice ends, which is why the
        // slice is needed.
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) return true;
        if (!queue_.empty()) {
            // Taken off the queue before it runs: the call may open a held box, whose nested Serve
            // works on the same queue and must not find this call again.
            std::function<void()> call = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            call();
            // Destroys the callable while the lock is still released, as its captured objects may
            // do work or wake a waiting caller in their destructors.
            call = nullptr;
            lock.lock();
            Changed();
            continue;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return false;
        // Sleeps for a slice or up to the deadline, whichever is nearer: with a 50 ms slice and 10
        // ms left, it sleeps 10 ms.
        auto until = now + slice;
        if (deadline && *deadline < until) until = *deadline;
        // Announces to WaitIdle that nothing is running. The flag is cleared again under the same
        // lock that the wait reacquires, so other threads never see it set while a posted call
        // runs from this loop.
        waiting_ = true;
        Changed();
        // Read after the Changed above; read before it, the loop's own notification would end the
        // wait at once and the loop would spin.
        const std::uint64_t seen = generation_;
        changed_.wait_until(lock, until, [&] { return generation_ != seen || !queue_.empty(); });
        waiting_ = false;
    }
}

// Registers the caller's local object so that AnswerHeld and WithdrawBoxes can reach it through
// held_. They only fill it in and set answered; the loop here notices that and returns on the
// window thread.
void HeadlessBackend::HoldOpen(Lock& lock, Held& held) {
    held_.push_back(&held);
    Changed();
    const bool answered = Serve(
        lock,
        [&] {
            std::lock_guard guard(mutex_);
            return held.answered;
        },
        ModalDeadline(), kLoopSlice);
    // Must happen before returning, since held lives on the caller's stack. The lock stays held
    // from the end of Serve to this point, so no other thread can pick the entry in between.
    held_.erase(std::find(held_.begin(), held_.end(), &held));
    if (!answered) {
        // A time-out leaves answered unset, which the transcript later shows as "held-timeout".
        held.boxResult = IDCANCEL;
        held.path.reset();
        HeadlessOp op;
        op.kind = HeadlessOp::Kind::LoopTimeout;
        op.text = held.isBox ? u"box" : u"file-dialog";
        Record(std::move(op));
    }
    Changed();
}

// Binds the call to the dialog that is current when the action is made, not when it runs, so a
// late click cannot land on a newer dialog. Without a dialog the action is dropped. The lock is
// released first because Post takes it again.
void HeadlessBackend::PostToDialog(std::function<void(HWND dialog)> call) {
    HWND dialog;
    {
        std::lock_guard lock(mutex_);
        dialog = dialog_;
    }
    if (!dialog) return;
    Post([call = std::move(call), dialog] { call(dialog); });
}

// ---- script -----------------------------------------------------------------

void HeadlessBackend::AnswerNextBox(int result) {
    std::lock_guard lock(mutex_);
    boxScript_.push_back(result);
}

// Kept in the box script as negative numbers, which no button returns.
constexpr int kEscape = -1, kCloseBox = -2;

// Stores how the box closes rather than its result, because the result depends on the buttons,
// which are known only once the box opens.
void HeadlessBackend::DismissNextBox(Dismiss how) {
    std::lock_guard lock(mutex_);
    boxScript_.push_back(how == Dismiss::Escape ? kEscape : kCloseBox);
}

void HeadlessBackend::HoldNextBox() {
    std::lock_guard lock(mutex_);
    boxScript_.push_back(std::nullopt);
}

void HeadlessBackend::AnswerNextFileDialog(std::u16string path) {
    std::lock_guard lock(mutex_);
    fileScript_.emplace_back(FileScript::Path, std::move(path));
}

void HeadlessBackend::CancelNextFileDialog() {
    std::lock_guard lock(mutex_);
    fileScript_.emplace_back(FileScript::Cancel, std::u16string());
}

void HeadlessBackend::HoldNextFileDialog() {
    std::lock_guard lock(mutex_);
    fileScript_.emplace_back(FileScript::Hold, std::u16string());
}

// The predicate both waits for a suitable entry and selects it. It searches from the back to get
// the innermost one, and skips answered entries, which stay in held_ until their own loop wakes;
// two quick answers therefore go to two different boxes.
bool HeadlessBackend::AnswerHeld(bool isBox, DWORD maxMs, const std::function<void(Held&)>& answer) {
    Lock lock(mutex_);
    Held* target = nullptr;
    const auto open = [&] {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if ((*it)->isBox == isBox && !(*it)->answered) {
                target = *it;
                return true;
            }
        }
        return false;
    };
    if (const auto deadline = DeadlineAfter(maxMs)) {
        if (!changed_.wait_until(lock, *deadline, open)) return false;
    } else {
        changed_.wait(lock, open);
    }
    // Runs under mutex_, so the callback may only fill in the Held and must not call a method that
    // locks. Setting answered after it means the loop never sees a half-written answer.
    answer(*target);
    target->answered = true;
    Changed();
    return true;
}

bool HeadlessBackend::AnswerOpenBox(int result, DWORD maxMs) {
    return AnswerHeld(true, maxMs, [&](Held& held) { held.boxResult = result; });
}

// A path of nullopt answers as a cancel. Moving it out is fine because the callback runs at most
// once.
bool HeadlessBackend::AnswerOpenFileDialog(std::optional<std::u16string> path, DWORD maxMs) {
    return AnswerHeld(false, maxMs, [&](Held& held) { held.path = std::move(path); });
}

// ---- the user ---------------------------------------------------------------

void HeadlessBackend::Click(int id) {
    PostToDialog([this, id](HWND dialog) {
        HWND control = nullptr;
        {
            // The state is read when the click runs, not when it was posted, so a call queued
            // earlier that disables the control makes this click "ignored". An id that matches no
            // live control is recorded as ignored too; a dialog already destroyed leaves no entry
            // at all.
            std::lock_guard lock(mutex_);
            Window* d = Find(dialog);
            if (!d || !d->alive) return;
            bool delivered = false;
            for (auto& [handle, w] : windows_) {
                if (!w.isDialog && w.dialog == dialog && w.id == id && w.alive) {
                    control = handle;
                    delivered = w.enabled && w.visible;
                }
            }
            HeadlessOp op;
            op.kind = HeadlessOp::Kind::Click;
            op.id = id;
            op.flag = delivered;
            Record(std::move(op));
            if (!delivered) return;
        }
        // Runs after the lock is released, because the handler normally calls window operations
        // that lock again. The low word carries the id and the high word BN_CLICKED, which is 0:
        // for id 1007 the wParam is 0x3EF.
        if (CWnd* owner = WindowFromHandle(dialog)) {
            owner->WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                              reinterpret_cast<LPARAM>(control));
        }
    });
}

// Sends the command without looking for a Cancel control or its enabled state, and passes no
// control handle. The modal loop does not end by this alone; it ends when the handler calls
// EndModal.
void HeadlessBackend::Close() {
    PostToDialog([this](HWND dialog) {
        {
            std::lock_guard lock(mutex_);
            Window* d = Find(dialog);
            if (!d || !d->alive) return;
            HeadlessOp op;
            op.kind = HeadlessOp::Kind::Close;
            op.onDialog = true;
            Record(std::move(op));
        }
        if (CWnd* owner = WindowFromHandle(dialog)) {
            owner->WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
    });
}

void HeadlessBackend::PostDeviceChange(WORD event) {
    PostToDialog([event](HWND dialog) {
        if (CWnd* owner = WindowFromHandle(dialog)) owner->WindowProc(WM_DEVICECHANGE, event, 0);
    });
}

// Changes the flag at once instead of posting, so calls already in the queue see the new state
// when they run.
void HeadlessBackend::SetIconic(bool iconic) {
    std::lock_guard lock(mutex_);
    if (Window* d = Find(dialog_)) d->iconic = iconic;
    Changed();
}

// ---- waits --------------------------------------------------------------------

bool HeadlessBackend::WaitIdle(DWORD maxMs) {
    Lock lock(mutex_);
    // Both parts are needed: the queue is also empty while the last call taken from it is still
    // running, and waiting_ stays set for a moment after a post, until the loop wakes.
    const auto idle = [&] { return queue_.empty() && waiting_; };
    const auto deadline = DeadlineAfter(maxMs);
    if (!deadline) {
        changed_.wait(lock, idle);
        return true;
    }
    return changed_.wait_until(lock, *deadline, idle);
}

// The condition is evaluated without the lock, so it may use the queries of this class. Changes
// made elsewhere send no notification and are found by looking again after each slice.
bool HeadlessBackend::WaitUntil(const std::function<bool()>& condition, DWORD maxMs) {
    const auto deadline = DeadlineAfter(maxMs);
    for (;;) {
        if (condition()) return true;
        Lock lock(mutex_);
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            lock.unlock();
            // One last look after the deadline, so a condition that came true during the final
            // sleep still counts. The lock must go first, as the condition may take it.
            return condition();
        }
        auto until = now + kPollSlice;
        if (deadline && *deadline < until) until = *deadline;
        const std::uint64_t seen = generation_;
        changed_.wait_until(lock, until, [&] { return generation_ != seen; });
    }
}

bool HeadlessBackend::WaitForModalLoop(DWORD maxMs) {
    return WaitUntil([this] { return InModalLoop(); }, maxMs);
}

// ---- queries ------------------------------------------------------------------

HWND HeadlessBackend::Dialog() const {
    std::lock_guard lock(mutex_);
    return dialog_;
}

bool HeadlessBackend::InModalLoop() const {
    std::lock_guard lock(mutex_);
    return modalDepth_ > 0;
}

int HeadlessBackend::PendingCalls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
}

int HeadlessBackend::OpenHeldModals() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
}

std::u16string HeadlessBackend::Title() const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(dialog_);
    return it == windows_.end() ? std::u16string() : it->second.text;
}

std::u16string HeadlessBackend::ControlText(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    return w ? w->text : std::u16string();
}

bool HeadlessBackend::IsControlEnabled(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    return w && w->enabled;
}

bool HeadlessBackend::IsControlVisible(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    return w && w->visible;
}

int HeadlessBackend::ProgressPos(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    return w ? w->position : 0;
}

int HeadlessBackend::ProgressShown(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    // std::clamp requires its lower bound not to exceed the upper one, so a reversed range is
    // treated as its low end alone: with 50 to 10, the result is 50 whatever the position.
    return w ? std::clamp(w->position, w->low, std::max(w->low, w->high)) : 0;
}

std::vector<int> HeadlessBackend::ProgressHistory(int id) const {
    std::lock_guard lock(mutex_);
    const Window* w = FindControl(id);
    return w ? w->history : std::vector<int>();
}

HICON HeadlessBackend::Icon(bool big) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(dialog_);
    if (it == windows_.end()) return nullptr;
    return big ? it->second.bigIcon : it->second.smallIcon;
}

std::vector<HeadlessOp> HeadlessBackend::Ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
}

std::vector<HeadlessOp> HeadlessBackend::Ops(HeadlessOp::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<HeadlessOp> out;
    for (const HeadlessOp& op : ops_) {
        if (op.kind == kind) out.push_back(op);
    }
    return out;
}

// Formats a copy taken by Ops() under a single lock, so the lines belong to one moment and the
// window thread is not held up by the formatting.
std::vector<std::string> HeadlessBackend::Transcript() const {
    std::vector<std::string> lines;
    for (const HeadlessOp& op : Ops()) lines.push_back(op.ToString());
    return lines;
}

void HeadlessBackend::ClearTranscript() {
    std::lock_guard lock(mutex_);
    // Keeps the numbers given out by Record valid. A box held open across the clearing finds its
    // number below opsCleared_ and leaves the transcript alone.
    opsCleared_ += ops_.size();
    ops_.clear();
}

int HeadlessBackend::OffThreadCalls() const {
    std::lock_guard lock(mutex_);
    return offThreadCalls_;
}

// ---- Backend: the loop --------------------------------------------------------

bool HeadlessBackend::IsWindowThread() const {
    // Reads an atomic instead of locking, because CheckThread calls it with mutex_ already held.
    return windowThread_.load() == std::this_thread::get_id();
}

void HeadlessBackend::Post(std::function<void()> call) {
    Lock lock(mutex_);
    if (closed_) {
        // Destroyed unrun, outside the lock: that releases a waiting caller.
        lock.unlock();
        call = nullptr;
        return;
    }
    // Queued even when posted from the window thread; nothing runs inside Post, only in a later
    // pass of a serving loop.
    queue_.push_back(std::move(call));
    Changed();
}

// Keeps serving posted calls while it waits, so the thread being waited for can itself wait on a
// posted call without a deadlock. It leaves modalDepth_ alone: InModalLoop does not count it, and
// its end does not close the queue.
bool HeadlessBackend::PumpUntil(const std::function<bool()>& done, DWORD maxMs) {
    Lock lock(mutex_);
    CheckThread("PumpUntil");
    return Serve(lock, done, DeadlineAfter(maxMs), kPollSlice);
}

INT_PTR HeadlessBackend::RunModal(HWND dialog) {
    Lock lock(mutex_);
    CheckThread("RunModal");
    Window* w = Find(dialog);
    // An unknown, destroyed or non-dialog handle returns -1 before any loop starts, and leaves the
    // queue open.
    if (!w || !w->isDialog || !w->alive) return -1;
    w->visible = true;
    HeadlessOp show;
    show.kind = HeadlessOp::Kind::ShowDialog;
    show.onDialog = true;
    Record(std::move(show));

    ++modalDepth_;
    Changed();
    // An EndModal made before the loop starts is honoured: endRequested is already set, so the
    // first check ends the loop before a queued call runs.
    const bool ended = Serve(
        lock,
        [&] {
            std::lock_guard guard(mutex_);
            Window* d = Find(dialog);
            return !d || d->endRequested;
        },
        ModalDeadline(), kLoopSlice);
    --modalDepth_;

    INT_PTR result = -1;
    if (Window* d = Find(dialog); ended && d) {
        result = d->endResult;
        // Cleared so that the same dialog could be run again without ending at once.
        d->endRequested = false;
    } else if (!ended) {
        HeadlessOp op;
        op.kind = HeadlessOp::Kind::LoopTimeout;
        op.text = u"modal loop";
        Record(std::move(op));
    }
    std::deque<std::function<void()>> dropped;
    // Only the outermost loop closes the queue; when a nested dialog ends, the pending calls still
    // belong to the loop around it. They are moved into a local and destroyed after the unlock,
    // since their destructors may call back into the backend.
    if (modalDepth_ == 0) {
        closed_ = true;
        dropped.swap(queue_);
    }
    Changed();
    lock.unlock();
    dropped.clear();  // releases callers that waited for them
    return result;
}

// Only sets a flag. The loop returns once the current posted call is over, and a box held open
// inside it must close first, because the outer condition is not checked while the inner Serve
// runs. A second call before then replaces the result.
void HeadlessBackend::EndModal(HWND dialog, INT_PTR result) {
    std::lock_guard lock(mutex_);
    CheckThread("EndModal");
    Window* w = Find(dialog);
    if (!w || !w->isDialog) return;
    w->endRequested = true;
    w->endResult = result;
    HeadlessOp op;
    op.kind = HeadlessOp::Kind::EndModal;
    op.onDialog = true;
    op.result = result;
    Record(std::move(op));
}

// ---- Backend: windows ----------------------------------------------------------

HWND HeadlessBackend::CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* /*owner*/) {
    std::lock_guard lock(mutex_);
    // Must come before CheckThread, or a dialog made on a fresh thread would count as an
    // off-thread call. Inside a modal loop the window thread stays as it is, so a creation from
    // elsewhere is recorded.
    if (modalDepth_ == 0) {
        // A window belongs to the thread that makes it; its loop is a new one.
        windowThread_.store(std::this_thread::get_id());
        closed_ = false;
    }
    CheckThread("CreateDialogWindow");
    // Gives 0x10, 0x20, 0x30 and so on. The counter starts at 1 and only grows, so a handle is
    // never null and a stale one never names a newer window.
    const auto newHandle = [&] { return reinterpret_cast<HWND>(nextHandle_++ * 0x10); };

    const HWND dialog = newHandle();
    // The reference stays valid while the controls are added below, as a std::map does not move
    // its elements.
    Window& d = windows_[dialog];
    d.dialog = dialog;
    d.isDialog = true;
    d.text = tmpl.caption;
    d.visible = false;  // shown when its modal loop starts
    d.enabled = (tmpl.style & kStyleDisabled) == 0;
    for (const res::DialogControl& c : tmpl.controls) {
        Window& w = windows_[newHandle()];
        w.dialog = dialog;
        w.id = c.id;
        w.className = c.className;
        w.text = c.text;
        w.visible = (c.style & kStyleVisible) != 0;
        w.enabled = (c.style & kStyleDisabled) == 0;
    }
    // From here on the user actions and the queries refer to this dialog, and they keep doing so
    // after it is destroyed.
    dialog_ = dialog;
    HeadlessOp op;
    op.kind = HeadlessOp::Kind::CreateDialog;
    op.onDialog = true;
    op.text = tmpl.caption;
    Record(std::move(op));
    return dialog;
}

HWND HeadlessBackend::GetControl(HWND dialog, int id) {
    std::lock_guard lock(mutex_);
    CheckThread("GetControl");
    for (auto& [handle, w] : windows_) {
        // Unlike FindControl, skips destroyed controls and searches the dialog given rather than
        // the current one.
        if (!w.isDialog && w.dialog == dialog && w.id == id && w.alive) return handle;
    }
    return nullptr;
}

void HeadlessBackend::DestroyWindow(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("DestroyWindow");
    Window* target = Find(window);
    // A second destruction ends here, so a dialog gets just one DestroyDialog entry.
    if (!target || !target->alive) return;
    if (target->isDialog) {
        for (auto& [handle, w] : windows_) {
            // A dialog's own entry names itself as its dialog, so this one test covers the dialog
            // and its controls. The entries stay in the map for the queries.
            if (w.dialog == window) w.alive = false;
        }
        HeadlessOp op;
        op.kind = HeadlessOp::Kind::DestroyDialog;
        op.onDialog = true;
        Record(std::move(op));
    } else {
        target->alive = false;
    }
}

namespace {
// Fills in whose operation it is.
HeadlessOp OpOn(HeadlessOp::Kind kind, bool isDialog, int id) {
    HeadlessOp op;
    op.kind = kind;
    op.onDialog = isDialog;
    op.id = isDialog ? 0 : id;
    return op;
}
}  // namespace

// The other setters follow the same pattern: note a wrong thread, ignore an unknown or destroyed
// window without an entry, change the state, then record it. Setting a value that is already there
// is recorded again.
void HeadlessBackend::SetWindowText(HWND window, const std::u16string& text) {
    std::lock_guard lock(mutex_);
    CheckThread("SetWindowText");
    Window* w = Find(window);
    if (!w || !w->alive) return;
    w->text = text;
    HeadlessOp op = OpOn(HeadlessOp::Kind::SetText, w->isDialog, w->id);
    op.text = text;
    Record(std::move(op));
}

std::u16string HeadlessBackend::GetWindowText(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("GetWindowText");
    Window* w = Find(window);
    return w && w->alive ? w->text : std::u16string();
}

void HeadlessBackend::EnableWindow(HWND window, bool enable) {
    std::lock_guard lock(mutex_);
    CheckThread("EnableWindow");
    Window* w = Find(window);
    if (!w || !w->alive) return;
    w->enabled = enable;
    HeadlessOp op = OpOn(HeadlessOp::Kind::Enable, w->isDialog, w->id);
    op.flag = enable;
    Record(std::move(op));
}

void HeadlessBackend::SetFocus(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("SetFocus");
    Window* w = Find(window);
    // Focus requests for a dialog itself are ignored, since focused_ holds a control id.
    if (!w || !w->alive || w->isDialog) return;
    focused_ = w->id;
    Record(OpOn(HeadlessOp::Kind::Focus, false, w->id));
}

int HeadlessBackend::FocusedControl() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

bool HeadlessBackend::IsWindowEnabled(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("IsWindowEnabled");
    Window* w = Find(window);
    return w && w->alive && w->enabled;
}

void HeadlessBackend::ShowWindow(HWND window, int command) {
    std::lock_guard lock(mutex_);
    CheckThread("ShowWindow");
    Window* w = Find(window);
    if (!w || !w->alive) return;
    // Any command but SW_HIDE counts as visible. Minimising commands do not touch iconic; that
    // flag follows SetIconic alone.
    w->visible = command != SW_HIDE;
    HeadlessOp op = OpOn(HeadlessOp::Kind::Show, w->isDialog, w->id);
    op.flag = w->visible;
    op.command = command;
    Record(std::move(op));
}

bool HeadlessBackend::IsWindowVisible(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("IsWindowVisible");
    Window* w = Find(window);
    // Looks at the window's own flag only: a control can count as visible while its dialog is not
    // yet shown.
    return w && w->alive && w->visible;
}

bool HeadlessBackend::IsIconic(HWND window) {
    std::lock_guard lock(mutex_);
    CheckThread("IsIconic");
    Window* w = Find(window);
    return w && w->alive && w->iconic;
}

void HeadlessBackend::SetProgressRange(HWND bar, int low, int high) {
    std::lock_guard lock(mutex_);
    CheckThread("SetProgressRange");
    Window* w = Find(bar);
    if (!w || !w->alive) return;
    // The stored position is not adjusted. ProgressShown clamps at query time, so a position of
    // 150 that showed as 100 shows as 150 once the range becomes 0 to 200.
    w->low = low;
    w->high = high;
    HeadlessOp op = OpOn(HeadlessOp::Kind::ProgressRange, w->isDialog, w->id);
    op.low = low;
    op.high = high;
    Record(std::move(op));
}

void HeadlessBackend::SetProgressPos(HWND bar, int pos) {
    std::lock_guard lock(mutex_);
    CheckThread("SetProgressPos");
    Window* w = Find(bar);
    if (!w || !w->alive) return;
    // The position is kept as given; the bar shows it clamped to the range,
    // so one beyond the top shows a full bar.
    w->position = pos;
    // Keeps the raw value of each call, repeats included, in order.
    w->history.push_back(pos);
    HeadlessOp op = OpOn(HeadlessOp::Kind::ProgressPos, w->isDialog, w->id);
    op.position = pos;
    op.shown = std::clamp(pos, w->low, std::max(w->low, w->high));
    Record(std::move(op));
}

int HeadlessBackend::GetProgressPos(HWND bar) {
    std::lock_guard lock(mutex_);
    CheckThread("GetProgressPos");
    Window* w = Find(bar);
    return w && w->alive ? w->position : 0;
}

// Only stores the handle; the icon is never released here and stays the caller's.
void HeadlessBackend::SetIcon(HWND window, bool big, HICON icon) {
    std::lock_guard lock(mutex_);
    CheckThread("SetIcon");
    Window* w = Find(window);
    if (!w || !w->alive) return;
    (big ? w->bigIcon : w->smallIcon) = icon;
    HeadlessOp op = OpOn(HeadlessOp::Kind::Icon, w->isDialog, w->id);
    op.flag = big;
    op.icon = icon;
    Record(std::move(op));
}

// ---- Backend: boxes and file dialogs --------------------------------------------

int HeadlessBackend::MessageBox(HWND owner, const std::u16string& text,
                                const std::u16string& caption, UINT type) {
    // An answer from the script, a dismissal or the default returns at once without serving posted
    // calls. Only a held box enters a loop.
    Lock lock(mutex_);
    CheckThread("MessageBox");
    HeadlessOp op;
    op.kind = HeadlessOp::Kind::MessageBox;
    op.text = text;
    op.caption = caption.empty() ? ProgramName() : caption;
    op.buttons = type;
    const Window* o = Find(owner);
    op.ownerIsDialog = o && o->isDialog && o->alive;

    bool hold = false;
    op.result = IDOK;  // nothing scripted: the user takes the default
    if (!boxScript_.empty()) {
        const std::optional<int> next = boxScript_.front();
        boxScript_.pop_front();
        // Negative entries are the codes queued by DismissNextBox; the actual answer is worked out
        // here from the buttons of this box.
        if (next && *next < 0) {
            op.result = ClosedBoxAnswer(type);
            op.dismissedBy = *next == kEscape ? "escape" : "close-box";
        } else if (next) {
            op.result = *next;
            op.scripted = true;
        } else {
            hold = true;
            op.held = true;
            op.result = 0;
        }
    }
    // Recorded before the wait, so a test can see the open box in the transcript. For a held box
    // the result is 0 until the update below.
    const std::size_t number = Record(op);
    if (!hold) return static_cast<int>(op.result);

    Held held;
    held.isBox = true;
    held.owner = owner;
    held.buttons = type;
    HoldOpen(lock, held);
    // The entry is looked up again by number, because posted calls may have added entries during
    // the wait and the vector may have moved them. It is skipped if the transcript was cleared
    // meanwhile.
    if (number >= opsCleared_) {
        HeadlessOp& recorded = ops_[number - opsCleared_];
        recorded.result = held.boxResult;
        recorded.scripted = held.answered;
        recorded.withdrawn = held.withdrawn;
    }
    Changed();
    return held.boxResult;
}

std::optional<std::u16string> HeadlessBackend::FileDialog(HWND owner,
                                                          const FileDialogRequest& request) {
    Lock lock(mutex_);
    CheckThread("FileDialog");
    HeadlessOp op;
    op.kind = HeadlessOp::Kind::FileDialog;
    op.request = request;
    const Window* o = Find(owner);
    op.ownerIsDialog = o && o->isDialog && o->alive;
    op.result = IDCANCEL;  // nothing scripted: the user cancels

    bool hold = false;
    if (!fileScript_.empty()) {
        // Moves the entry out before pop_front destroys it; the path would otherwise be lost.
        auto [kind, path] = std::move(fileScript_.front());
        fileScript_.pop_front();
        switch (kind) {
            case FileScript::Path:
                op.path = std::move(path);
                op.result = IDOK;
                op.scripted = true;
                break;
            case FileScript::Cancel:
                op.scripted = true;
                break;
            case FileScript::Hold:
                hold = true;
                op.held = true;
                op.result = 0;
                break;
        }
    }
    const std::size_t number = Record(op);
    // Holds a path only for a scripted one; a scripted cancel and the default both return nullopt
    // and differ only in the transcript.
    if (!hold) return op.path;

    Held held;
    held.isBox = false;
    held.owner = owner;
    HoldOpen(lock, held);
    if (number >= opsCleared_) {
        HeadlessOp& recorded = ops_[number - opsCleared_];
        recorded.path = held.path;
        // Derived from the path, so a cancel, a withdrawal and a time-out all read as IDCANCEL.
        recorded.result = held.path ? IDOK : IDCANCEL;
        recorded.scripted = held.answered;
        recorded.withdrawn = held.withdrawn;
    }
    Changed();
    return held.path;
}

// Marks the entries and returns without waiting for them to close. Each one returns when its own
// loop next checks, the innermost first, so a posted call that withdraws the box it runs under
// finishes before that box does. A null owner matches the boxes opened without one.
int HeadlessBackend::WithdrawBoxes(HWND owner) {
    std::lock_guard lock(mutex_);
    CheckThread("WithdrawBoxes");
    // Only held boxes and file dialogs stay open; every other one was
    // answered from the script as it opened.
    int withdrawn = 0;
    for (Held* held : held_) {
        // Skipping answered entries keeps an answer already given and counts no box twice when the
        // call is repeated.
        if (held->owner != owner || held->answered) continue;
        held->answered = true;
        held->withdrawn = true;
        held->boxResult = ClosedBoxAnswer(held->buttons);
        held->path.reset();
        ++withdrawn;
    }
    if (withdrawn) Changed();
    return withdrawn;
}

// Escaping byte by byte after the conversion is sound because the bytes of a multi-byte UTF-8
// character are 0x80 or above and cannot be taken for a quote or backslash. The text a"b followed
// by a line feed becomes "a\"b\n".
std::string QuotedForTranscript(const std::u16string& text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace platform::gui
