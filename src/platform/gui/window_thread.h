// Hand-off of window calls between threads.
//
// A call on a window from another thread is delivered to the window thread
// and the caller waits until it has been handled (SendMessage semantics).
// From the window thread itself the call runs directly. Built on our own
// mutex and condition variable around a posted call, so that ThreadSanitizer
// sees every edge.
#pragma once

#include <functional>

#include "platform/winapi.h"

namespace platform::gui {

// Runs `call` on the window thread and waits for it. If the window thread
// no longer serves calls (the dialog is gone), returns false without running.
bool SendToWindowThread(const std::function<void()>& call);

// Queues `call` for the window thread; returns at once.
void PostToWindowThread(std::function<void()> call);

}  // namespace platform::gui

class CWnd;

namespace platform::gui {

// Sets a progress bar's position (PBM_SETPOS) without waiting for the window
// thread. A worker moves the bar far more often than a screen can show it,
// so only the latest position matters: the window thread shows the last one
// given, a position given while an earlier one still waits replaces it, and
// a thread that gives the same position again, having made no other window
// call since, hands over nothing. Order is kept where it matters: the showing is queued
// ahead of every call handed over later (SendToWindowThread,
// PostToWindowThread), so such a call finds the earlier position shown. On
// the window thread the position is shown at once.
void PostProgressPos(CWnd* bar, WPARAM position);

// Makes PostProgressPos wait like every other window call, each position
// shown before the caller goes on. For transcripts that record every
// position in the order given, independent of thread timing (the scenario
// runner); the program never turns it on.
void SetProgressHandoffWaits(bool wait);

}  // namespace platform::gui

namespace platform::gui {

// Posts a window message: `window`'s owner CWnd gets WindowProc(message,
// wParam, lParam) on the window thread later. Dropped when the window is gone
// by then, or when no window backend is installed.
void PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The CWnd that handles a window's messages (the dialog for its window).
void RegisterWindow(HWND window, CWnd* owner);
void UnregisterWindow(HWND window);
CWnd* WindowFromHandle(HWND window);

}  // namespace platform::gui
