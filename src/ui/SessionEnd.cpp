// The session's end (log-off, restart, shut-down) while firmware is being
// written. From the user's confirmation to the worker's end the window asks
// the session not to end; an end that comes anyway stops the update at its
// next step, as a close the user confirmed does, and closes the window.
#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/power/inhibit.h"
#include "ui/UpdateDlg.h"

namespace {

// Windows may end the process as soon as the end's handler returns, and
// after about five seconds without an answer it offers the user to end it:
// the stopping update gets most of that time to reach a step of its own.
constexpr DWORD kSessionEndWaitMs = 4000;

}  // namespace

BOOL CUpdateDlg::OnQueryEndSession() {
    if (!platform::power::KeptAwake()) return TRUE;
    platform::DebugPrintf(u"session end refused: the controller's firmware is being written\n");
    return FALSE;
}

void CUpdateDlg::OnEndSession(BOOL ending) {
    if (!ending || !IsWorkerRunning()) return;
    platform::DebugPrintf(u"session ends: the update stops\n");
    // A close the user has confirmed: the workers end at their next step,
    // their boxes give way, and the close path asks nothing more.
    m_bCloseRequested = true;
    g_bStop = 1;
    RefuseBoxes(TRUE);
    WithdrawBoxes();
    if (platform::gui::Current().PumpUntil([this] { return !IsWorkerRunning(); }, kSessionEndWaitMs)) {
        CloseDialog(IDCANCEL);  // the worker has ended: the window closes at once
        return;
    }
    platform::DebugPrintf(u"session ends: the update has not stopped yet\n");
    // Should the process outlive the session after all, the window still
    // closes, once the worker has ended.
    PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
}
