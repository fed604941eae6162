// The MFC-like window classes on top of the window backend. Every window
// operation runs on the window thread: called there it runs directly, called
// elsewhere it is handed over and the caller waits (window_thread.h). When no
// window thread serves calls any more (the dialog is gone), an operation does
// nothing and returns the "nothing happened" value.
#include "platform/gui/afxwin.h"

#include <atomic>

#include "platform/gui/window_thread.h"
#include "platform/res/resources.h"

namespace gui = platform::gui;

namespace {

// Runs `call` on the window thread; false when it could not run there.
template <typename F>
bool OnWindowThread(F&& call) {
    return gui::SendToWindowThread(std::function<void()>(std::forward<F>(call)));
}

std::u16string TextOf(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

// ---- message maps -------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, WPARAM wParam) const {
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->entries; e->message != 0; ++e) {
            if (e->message != message) continue;
            if (message == WM_COMMAND) {
                // Control ids are 16 bits in a command; id -1 arrives as 0xFFFF.
                if (static_cast<WORD>(e->id) != LOWORD(wParam)) continue;
                if (static_cast<WORD>(e->code) != HIWORD(wParam)) continue;
            }
            return e;
        }
    }
    return nullptr;
}

// ---- CWnd ---------------------------------------------------------------

BOOL CWnd::EnableWindow(BOOL enable) {
    BOOL wasDisabled = FALSE;
    OnWindowThread([&] {
        if (!m_hWnd) return;
        gui::Backend& backend = gui::Current();
        wasDisabled = backend.IsWindowEnabled(m_hWnd) ? FALSE : TRUE;
        backend.EnableWindow(m_hWnd, enable != FALSE);
    });
    return wasDisabled;
}

void CWnd::SetFocus() {
    OnWindowThread([&] {
        if (m_hWnd) gui::Current().SetFocus(m_hWnd);
    });
}

BOOL CWnd::IsWindowEnabled() const {
    BOOL enabled = FALSE;
    OnWindowThread([&] {
        if (m_hWnd) enabled = gui::Current().IsWindowEnabled(m_hWnd) ? TRUE : FALSE;
    });
    return enabled;
}

BOOL CWnd::ShowWindow(int command) {
    BOOL wasVisible = FALSE;
    OnWindowThread([&] {
        if (!m_hWnd) return;
        gui::Backend& backend = gui::Current();
        wasVisible = backend.IsWindowVisible(m_hWnd) ? TRUE : FALSE;
        backend.ShowWindow(m_hWnd, command);
    });
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const {
    BOOL visible = FALSE;
    OnWindowThread([&] {
        if (m_hWnd) visible = gui::Current().IsWindowVisible(m_hWnd) ? TRUE : FALSE;
    });
    return visible;
}

BOOL CWnd::IsIconic() const {
    BOOL iconic = FALSE;
    OnWindowThread([&] {
        if (m_hWnd) iconic = gui::Current().IsIconic(m_hWnd) ? TRUE : FALSE;
    });
    return iconic;
}

void CWnd::SetWindowText(LPCWSTR text) {
    const std::u16string value = TextOf(text);
    OnWindowThread([&] {
        if (m_hWnd) gui::Current().SetWindowText(m_hWnd, value);
    });
}

CString CWnd::GetWindowText() const {
    std::u16string text;
    OnWindowThread([&] {
        if (m_hWnd) text = gui::Current().GetWindowText(m_hWnd);
    });
    return CString(std::move(text));
}

void CWnd::SetIcon(HICON icon, BOOL big) {
    SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    OnWindowThread([&] {
        gui::Backend& backend = gui::Current();
        // Progress-bar messages are numbers in the WM_USER range: only a
        // control takes them as such; a dialog gets its own WM_USER messages.
        const bool isControl = m_hWnd && gui::WindowFromHandle(m_hWnd) != this;
        if (isControl && message == PBM_SETRANGE) {
            backend.SetProgressRange(m_hWnd, LOWORD(lParam), HIWORD(lParam));
        } else if (isControl && message == PBM_SETPOS) {
            // The position is kept as given; one beyond the range shows a
            // full bar, which is the backend's part.
            result = backend.GetProgressPos(m_hWnd);
            backend.SetProgressPos(m_hWnd, static_cast<int>(wParam));
        } else if (message == WM_SETICON) {
            if (m_hWnd) backend.SetIcon(m_hWnd, wParam == ICON_BIG, reinterpret_cast<HICON>(lParam));
        } else if (message == WM_ICONERASEBKGND) {
            // The backends paint their own background.
        } else {
            result = WindowProc(message, wParam, lParam);
        }
    });
    return result;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND window = m_hWnd;
    if (!window || !gui::HasBackend()) return FALSE;
    gui::PostWindowMessage(window, message, wParam, lParam);
    return TRUE;
}

CWnd* CWnd::GetDlgItem(int id) const {
    CWnd* item = nullptr;
    OnWindowThread([&] {
        if (!m_hWnd) return;
        const HWND control = gui::Current().GetControl(m_hWnd, id);
        if (!control) return;
        std::unique_ptr<CWnd>& slot = m_controls[id];
        if (!slot) slot = std::make_unique<CWnd>();
        slot->m_hWnd = control;
        item = slot.get();
    });
    return item;
}

void CWnd::GetClientRect(RECT* rect) const {
    if (!rect) return;
    int width = 0, height = 0;
    OnWindowThread([&] {
        if (!m_hWnd || !gui::Current().GetClientSize(m_hWnd, &width, &height)) {
            ClientSizeFallback(&width, &height);
        }
    });
    *rect = RECT{0, 0, width, height};
}

void CWnd::ClientSizeFallback(int* width, int* height) const {
    *width = 0;
    *height = 0;
}

void CWnd::DetachWindow() {
    m_hWnd = nullptr;
    for (auto& [id, control] : m_controls) control->m_hWnd = nullptr;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (const AFX_MSGMAP_ENTRY* entry = FindEntry(message, wParam)) {
        return entry->handler(this, wParam, lParam);
    }
    if (message == WM_COMMAND && OnCommand(wParam, lParam)) return TRUE;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM, LPARAM) {
    // As the system's default: a window that does not object lets the
    // session end.
    return message == WM_QUERYENDSESSION ? TRUE : 0;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::u16string body = TextOf(text);
    const std::u16string title = caption && *caption ? std::u16string(caption) : gui::ProgramName();
    // A box that cannot be shown any more (the window thread is gone) counts
    // as declined: callers take anything but IDCANCEL as the user's consent.
    int result = IDCANCEL;
    OnWindowThread([&] {
        result = m_boxesRefused ? gui::ClosedBoxAnswer(type)
                                : gui::Current().MessageBox(m_hWnd, body, title, type);
    });
    return result;
}

int CWnd::WithdrawBoxes() {
    int withdrawn = 0;
    OnWindowThread([&] {
        if (m_hWnd) withdrawn = gui::Current().WithdrawBoxes(m_hWnd);
    });
    return withdrawn;
}

void CWnd::RefuseBoxes(BOOL refuse) {
    OnWindowThread([&] { m_boxesRefused = refuse != FALSE; });
}

// ---- CDialog ------------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_pParent(parent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    if (!gui::HasBackend()) return -1;
    const std::optional<platform::res::DialogTemplate> tmpl = LoadTemplate();
    if (!tmpl) return -1;
    m_templateCx = tmpl->cx;
    m_templateCy = tmpl->cy;

    // The thread that makes the dialog is its window thread.
    gui::Backend& backend = gui::Current();
    const HWND window = backend.CreateDialogWindow(*tmpl, this);
    if (!window) return -1;
    m_hWnd = window;
    gui::RegisterWindow(window, this);
    m_endPending = false;
    m_endResult = IDCANCEL;

    OnInitDialog();

    INT_PTR result = m_endResult;
    if (!m_endPending) {
        m_inModalLoop = true;
        result = backend.RunModal(window);
        m_inModalLoop = false;
    }
    m_endPending = false;

    backend.DestroyWindow(window);
    gui::UnregisterWindow(window);
    DetachWindow();
    return result;
}

std::optional<platform::res::DialogTemplate> CDialog::LoadTemplate() const {
    return platform::res::LoadDialogTemplate(static_cast<WORD>(m_templateId));
}

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::EndDialog(int result) {
    OnWindowThread([&] {
        if (!m_hWnd) return;
        if (m_inModalLoop) {
            gui::Current().EndModal(m_hWnd, result);
        } else {
            // Ended from OnInitDialog: DoModal returns without a loop.
            m_endPending = true;
            m_endResult = result;
        }
    });
}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case IDOK:
                OnOK();
                return TRUE;
            case IDCANCEL:
                OnCancel();
                return TRUE;
        }
    }
    return CWnd::OnCommand(wParam, lParam);
}

void CDialog::ClientSizeFallback(int* width, int* height) const {
    // Dialog units of the template's 9-point font at 96 dpi: an average
    // character 6 pixels wide and 12 high, a unit being 1/4 and 1/8 of those.
    *width = m_templateCx * 6 / 4;
    *height = m_templateCy * 12 / 8;
}

// ---- CWinApp ------------------------------------------------------------

namespace {
std::atomic<CWinApp*> g_app{nullptr};
}  // namespace

CWinApp::CWinApp() { g_app.store(this); }

CWinApp::~CWinApp() {
    CWinApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() {
    InitInstance();
    return 0;
}

CWinApp* AfxGetApp() { return g_app.load(); }

// ---- CFileDialog --------------------------------------------------------

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExt, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* parent, DWORD /*size*/, BOOL /*vistaStyle*/)
    : m_parent(parent) {
    m_request.open = openFileDialog != FALSE;
    m_request.defaultExt = TextOf(defaultExt);
    m_request.fileName = TextOf(fileName);
    m_request.flags = flags;
    m_request.filter = TextOf(filter);
}

INT_PTR CFileDialog::DoModal() {
    m_request.initialFolder = TextOf(m_ofn.lpstrInitialDir);
    std::optional<std::u16string> chosen;
    OnWindowThread([&] {
        // Without a parent the box belongs to the application's main window.
        CWnd* owner = m_parent;
        if (!owner) {
            if (CWinApp* app = AfxGetApp()) owner = app->m_pMainWnd;
        }
        if (owner && owner->BoxesRefused()) return;  // answered as closed: nothing chosen
        chosen = gui::Current().FileDialog(owner ? owner->m_hWnd : nullptr, m_request);
    });
    if (!chosen) return IDCANCEL;
    m_path = CString(std::move(*chosen));
    return IDOK;
}

// ---- system metrics -----------------------------------------------------

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        default:
            return 0;
    }
}
