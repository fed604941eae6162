// The window steps both update modes take, made from the worker thread; each
// call waits until the window thread has handled it.
#pragma once

#include "ui/UpdateDlg.h"

namespace update {

inline void SetProgress(DWORD position) {
    if (g_pProgress) g_pProgress->SendMessage(PBM_SETPOS, position, 0);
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
