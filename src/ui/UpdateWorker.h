// The update's worker thread and everything its owner does with it: start
// it, hear the notice it posts as its very last act, join it and close its
// handle. The dialog holds one; at most one worker runs at a time.
//
// Threads: Start, Ended and Join are called on the window thread (asserted
// where a window backend is installed), as is Running; the worker thread
// itself only runs the update routine, lets go of what the update held and
// posts the notice. Because the notice is the worker's last act, the window
// thread can join it as soon as the notice arrives, without waiting.
#pragma once

#include <functional>

#include "platform/thread.h"
#include "platform/winapi.h"

class UpdateWorker {
public:
    UpdateWorker() = default;
    // No worker outlives its owner: a worker still running is waited for.
    ~UpdateWorker();
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // Starts `routine` on a new thread; when it returns, the thread runs
    // `atEnd` (the update lets go of its claim on the controller there), lets
    // go of the sleep lock and posts `doneMessage` to `window` with this
    // worker's serial number as wParam. A worker that has ended is joined
    // first; call it only when none runs. False when no thread could start
    // (`atEnd` has not run then).
    bool Start(LPTHREAD_START_ROUTINE routine, HWND window, UINT doneMessage,
               std::function<void()> atEnd = {});

    // A worker was started and has not ended yet.
    bool Running() const;

    // The end notice with `serial` arrived. True when it is the current
    // worker's, which is then joined and its handle closed; false for a late
    // notice of an earlier worker (that one was joined already).
    bool Ended(WPARAM serial);

    // Joins the worker and closes its handle (nothing when there is none).
    // Waits for a worker that still runs: call it once Running() is false.
    void Join();

private:
    HANDLE m_ThreadHandle = nullptr;
    WPARAM m_Serial = 0;  // of the worker started last
};
