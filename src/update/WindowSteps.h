// The window steps both update modes take, made from the worker thread. The
// progress position is handed to the window thread without waiting (only the
// latest one matters, and the worker must keep the link's pace); every other
// step waits until the window thread has handled it, and finds the earlier
// positions shown by then.
#pragma once

#include "platform/gui/window_thread.h"
#include "ui/UpdateDlg.h"

namespace update {

inline void SetProgress(DWORD position) {
    if (g_pProgress) platform::gui::PostProgressPos(g_pProgress, position);
}

// The end of a successful update: the box waits for the user before the
// completion text shows and the bar goes back to 0.
inline void ShowUpdateSucceeded(CUpdateDlg& dlg) {
    CString text;
    text.Format(u"\n %s \n", dlg.LoadText(4));
    dlg.MessageBox(text, dlg.LoadText(6), MB_OK);
    if (g_pDoneText) g_pDoneText->ShowWindow(SW_SHOW);
    SetProgress(0);
}

// The end of an update that failed after it began to write the controller:
// the user learns that the controller holds no complete firmware, and the
// bar no longer shows a transfer that is not going on.
inline void ShowUpdateFailed(CUpdateDlg& dlg) {
    CString text;
    text.Format(u"%s\n", dlg.LoadText(7));
    dlg.MessageBox(text, dlg.LoadText(6), MB_OK);
    SetProgress(0);
}

}  // namespace update
