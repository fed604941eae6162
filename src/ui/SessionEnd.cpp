// The session's end (log-off, restart, shut-down) while firmware is being
// written. From the user's confirmation to the worker's end the window asks
// the session not to end; an end that comes anyway stops the update at its
// next step, as a close the user confirmed does, and closes the window.
#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/power/inhibit.h"
#include "ui/UpdateDlg.h"

BOOL CUpdateDlg::OnQueryEndSession() {
    if (!platform::power::KeptAwake()) return TRUE;
    platform::DebugPrintf(u"session end refused: the controller's firmware is being written\n");
    return FALSE;
}

void CUpdateDlg::OnEndSession(BOOL ending) {
    if (!ending || !IsWorkerRunning()) return;
    platform::DebugPrintf(u"session ends: the update stops\n");
    // Windows may end the process as soon as this handler returns, so it
    // returns only when the worker has stopped at a step of its own. The
    // engines stop within seconds; should one take longer than the few
    // seconds Windows waits, Windows shows the block reason and lets the
    // user decide.
    StopAndClose(IDCANCEL);
    // A close already waiting for the worker makes the call above return at
    // once; the wait here is for the same worker.
    if (IsWorkerRunning()) {
        platform::gui::Current().PumpUntil([this] { return !IsWorkerRunning(); }, INFINITE);
    }
}
