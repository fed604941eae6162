// CUpdateApp: the application object. It shows the main dialog and ends the
// program when the dialog closes; no message loop of its own ever runs.
#pragma once

#include "platform/gui/afxwin.h"

class CUpdateApp : public CWinApp {
public:
    CUpdateApp();
    ~CUpdateApp() override;

    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};

// The one application object, constructed during static initialisation.
extern CUpdateApp theApp;
