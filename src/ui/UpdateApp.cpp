#include "ui/UpdateApp.h"

#include "ui/UpdateDlg.h"

BEGIN_MESSAGE_MAP(CUpdateApp, CWinApp)
ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

CUpdateApp theApp;

CUpdateApp::CUpdateApp() = default;
CUpdateApp::~CUpdateApp() = default;

BOOL CUpdateApp::InitInstance() {
    {
        CUpdateDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        // The dialog is destroyed at the end of this block: its device link
        // unregisters the notifications and closes its handles.
    }
    m_pMainWnd = nullptr;
    // FALSE ends the application at once.
    return FALSE;
}
