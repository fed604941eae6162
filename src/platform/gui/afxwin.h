// The MFC-like classes the program is written against: CWnd, CDialog,
// CWinApp, CFileDialog, CPaintDC and message maps. They sit on the window
// backend (backend.h). A CWnd call made on a thread other than the window
// thread is handed to the window thread and waits for it (window_thread.h).
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "platform/cstring.h"
#include "platform/gui/backend.h"
#include "platform/winapi.h"

class CCmdTarget;

// ---- message maps -------------------------------------------------------

using AfxHandler = LRESULT (*)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT message;  // 0 ends the table
    UINT code;     // WM_COMMAND: the notification code
    UINT id;       // WM_COMMAND: the control id
    AfxHandler handler;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*base)();
    const AFX_MSGMAP_ENTRY* entries;
};

#define DECLARE_MESSAGE_MAP()                        \
protected:                                           \
    static const AFX_MSGMAP* GetThisMessageMap();    \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                              \
        using ThisClass = theClass;                                                \
        using TheBaseClass = baseClass;                                            \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                   \
    {0, 0, 0, nullptr}};                                                    \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                            \
    }

#define ON_WM_PAINT()                                                       \
    {WM_PAINT, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {         \
         static_cast<ThisClass*>(t)->OnPaint();                             \
         return 0;                                                          \
     }},
#define ON_WM_QUERYDRAGICON()                                               \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon()); \
     }},
#define ON_WM_TIMER()                                                       \
    {WM_TIMER, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM) -> LRESULT {       \
         static_cast<ThisClass*>(t)->OnTimer(static_cast<UINT_PTR>(w));     \
         return 0;                                                          \
     }},
// The session is about to end: TRUE lets it end, FALSE asks it not to.
#define ON_WM_QUERYENDSESSION()                                             \
    {WM_QUERYENDSESSION, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT { \
         return static_cast<ThisClass*>(t)->OnQueryEndSession();            \
     }},
// Whether the session does end (TRUE: the process may be ended as soon as
// the handler returns).
#define ON_WM_ENDSESSION()                                                  \
    {WM_ENDSESSION, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM) -> LRESULT {  \
         static_cast<ThisClass*>(t)->OnEndSession(static_cast<BOOL>(w));    \
         return 0;                                                          \
     }},
#define ON_MESSAGE(msg, memberFn)                                           \
    {msg, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {          \
         return static_cast<ThisClass*>(t)->memberFn(w, l);                 \
     }},
#define ON_BN_CLICKED(id, memberFn)                                         \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id),                         \
     [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                         \
         static_cast<ThisClass*>(t)->memberFn();                            \
         return 0;                                                          \
     }},
#define ON_COMMAND(id, memberFn)                                            \
    {WM_COMMAND, 0, static_cast<UINT>(id),                                  \
     [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                         \
         static_cast<ThisClass*>(t)->memberFn();                            \
         return 0;                                                          \
     }},

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // Finds the handler for a message along the map chain; nullptr if none.
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, WPARAM wParam) const;
};

// ---- windows ------------------------------------------------------------

struct RECT {
    LONG left, top, right, bottom;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    explicit CWnd(HWND hwnd) : m_hWnd(hwnd) {}
    ~CWnd() override = default;

    HWND GetSafeHwnd() const { return m_hWnd; }

    // Window operations. From another thread they run on the window thread
    // and the caller waits (SendMessage semantics). Once no window thread
    // serves calls (the dialog is gone) they do nothing and return 0/FALSE.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetFocus();
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    void SetWindowText(LPCWSTR text);
    CString GetWindowText() const;
    void SetIcon(HICON icon, BOOL big);
    // PBM_SETRANGE / PBM_SETPOS to a control and WM_SETICON go to the
    // backend; anything else to WindowProc.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues the message for the window thread; returns at once.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The control with this id (-1 included); the object lives as long as
    // the dialog window. nullptr when there is none.
    CWnd* GetDlgItem(int id) const;
    void GetClientRect(RECT* rect) const;

    // Message dispatch: the message map first, then DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // WM_COMMAND without a map entry (CDialog: IDOK and IDCANCEL).
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

    // A box owned by this window, shown by the window thread while the
    // caller waits; no or an empty caption shows the program's name. IDOK or
    // IDCANCEL; IDCANCEL also when no window thread can show it any more.
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

    // Boxes and file dialogs this window owns, for a window that is going
    // away or a question that no longer applies. WithdrawBoxes closes those
    // open now as if the user had closed each (an OK/Cancel box answers
    // IDCANCEL, an OK box IDOK, a file dialog chooses nothing) and returns
    // how many. While RefuseBoxes(TRUE) holds, a box or file dialog asked of
    // this window is answered the same way at once, without being shown.
    int WithdrawBoxes();
    void RefuseBoxes(BOOL refuse);
    bool BoxesRefused() const { return m_boxesRefused; }

    HWND m_hWnd = nullptr;

protected:
    void OnPaint() {}
    void OnTimer(UINT_PTR) {}
    // Client size when the backend cannot tell; a dialog derives it from its
    // template.
    virtual void ClientSizeFallback(int* width, int* height) const;
    // Forgets the window handles of this window and its controls (the
    // window is gone); the control objects stay, so pointers to them stay
    // valid and their calls do nothing.
    void DetachWindow();
    // Touched on the window thread only.
    mutable std::map<int, std::unique_ptr<CWnd>> m_controls;  // by control id
    bool m_boxesRefused = false;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window from the template, runs OnInitDialog, shows the
    // dialog and runs its modal loop until EndDialog. Returns the result of
    // EndDialog (IDOK / IDCANCEL), or -1 when the window could not be made.
    // The calling thread is the window thread. EndDialog from OnInitDialog
    // returns without running the loop.
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int result);
    virtual void OnOK();      // EndDialog(IDOK)
    virtual void OnCancel();  // EndDialog(IDCANCEL)
    virtual void DoDataExchange(class CDataExchange*) {}

    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    UINT TemplateId() const { return m_templateId; }

protected:
    // The template the window is made from: template m_templateId of the
    // program's resources. A test dialog may bring its own.
    virtual std::optional<platform::res::DialogTemplate> LoadTemplate() const;
    void ClientSizeFallback(int* width, int* height) const override;

    UINT m_templateId;
    CWnd* m_pParent;

private:
    // Window-thread state of one DoModal.
    bool m_inModalLoop = false;
    bool m_endPending = false;  // EndDialog came before the loop started
    INT_PTR m_endResult = IDCANCEL;
    int m_templateCx = 0, m_templateCy = 0;  // dialog units
};

class CWinApp : public CCmdTarget {
public:
    CWinApp();
    ~CWinApp() override;
    virtual BOOL InitInstance();
    // Started by main(): runs InitInstance; returns the exit code.
    int Run();
    void OnHelp() {}

    CWnd* m_pMainWnd = nullptr;
};

// The one application object (constructed statically by the program).
CWinApp* AfxGetApp();

class CFileDialog {
public:
    CFileDialog(BOOL openFileDialog, LPCWSTR defaultExt = nullptr, LPCWSTR fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);
    // IDOK when a file was chosen, else IDCANCEL. Shown by the window thread,
    // owned by the parent window; the calling thread waits for the answer.
    INT_PTR DoModal();
    CString GetPathName() const { return m_path; }

    struct {
        LPCWSTR lpstrInitialDir = nullptr;
    } m_ofn;

private:
    platform::gui::FileDialogRequest m_request;
    CWnd* m_parent;
    CString m_path;
};

// Painting stand-ins: the Qt backend paints its own widgets.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* window) : m_window(window) {}
    HANDLE GetSafeHdc() const { return reinterpret_cast<HANDLE>(m_window); }
    void DrawIcon(int, int, HICON) {}

private:
    CWnd* m_window;
};

int GetSystemMetrics(int index);
