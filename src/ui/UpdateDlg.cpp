// The main dialog: construction, start, the update button, device changes.
#include "ui/UpdateDlg.h"

#include <cstring>

#include "platform/debug.h"
#include "platform/gui/window_thread.h"
#include "platform/res/resources.h"

BEGIN_MESSAGE_MAP(CUpdateDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_MESSAGE(WM_DEVICECHANGE, OnDeviceChange)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_UPDATE, OnBnClickedUpdate)
ON_MESSAGE(WM_ZENTIQ_WORKER_DONE, OnWorkerDone)
ON_WM_QUERYENDSESSION()
ON_WM_ENDSESSION()
END_MESSAGE_MAP()

CUpdateDlg::CUpdateDlg(CWnd* parent) : CDialog(IDD_ZENTIQUPDATE_DIALOG, parent) {
    m_hIcon = LoadIconW(IDR_MAINFRAME);
    g_pUpdateDlg = this;
    m_bTitleSet = false;
}

CUpdateDlg::~CUpdateDlg() {
    // No worker may outlive the dialog: the window's closing waits for it, and
    // this is the last line of defence for callers that never ran the window.
    m_Worker.Join();
    m_PackageFile.Close();
}

void CUpdateDlg::ClearTransferRecord() {
    auto* first = reinterpret_cast<BYTE*>(m_ChunkBuffer);
    auto* last = reinterpret_cast<BYTE*>(&m_SectionOffset + 1);
    std::memset(first, 0, static_cast<std::size_t>(last - first));
    std::memset(&m_SectionHeader, 0, sizeof m_SectionHeader);
}

void CUpdateDlg::RefreshUpdateButton() {
    const BOOL present = m_Hid.IsDevicePresent();
    if (g_pUpdateButton) g_pUpdateButton->EnableWindow(present);
}

BOOL CUpdateDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    g_pUpdateButton = GetDlgItem(IDC_UPDATE);
    g_pProgress = GetDlgItem(IDC_PROGRESS);
    g_pDoneText = GetDlgItem(IDC_DONE_TEXT);

    g_pDoneText->ShowWindow(SW_HIDE);
    g_pDoneText->SetWindowText(LoadText(4));
    GetDlgItem(IDC_INSTRUCTIONS)->SetWindowText(LoadText(14));

    g_pProgress->SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    g_pProgress->SendMessage(PBM_SETPOS, 0, 0);

    ClearTransferRecord();
    g_bStop = 1;
    g_pUpdateButton->SetWindowText(LoadText(12));

    m_Hid.m_NotifyWindow = GetSafeHwnd();
    g_nDevVersion = kNoVersionYet;

    if (m_Hid.IsDevicePresent()) {
        g_pUpdateButton->EnableWindow(TRUE);
        m_ReadPath = m_Hid.m_DevicePath;
        m_ReadBoot = g_bBootDevice;
        QueryDeviceVersion();
    } else {
        g_pUpdateButton->EnableWindow(FALSE);
    }

    g_nAppState = 3;
    if (!m_bTitleSet) SetWindowText(LoadText(6));
    return TRUE;
}

void CUpdateDlg::OnBnClickedUpdate() {
    if (LPTHREAD_START_ROUTINE routine = PrepareUpdate()) {
        // The claim PrepareUpdate took is the update's until its worker ends;
        // so are the handles of a controller lost during it.
        const auto releaseClaim = [this] {
            m_Hid.CloseIfLost();
            m_Hid.ReleaseClaim();
        };
        if (!m_Worker.Start(routine, GetSafeHwnd(), WM_ZENTIQ_WORKER_DONE, releaseClaim)) {
            releaseClaim();
        }
    }
}

LPTHREAD_START_ROUTINE CUpdateDlg::PrepareUpdate() {
    g_pDoneText->ShowWindow(SW_HIDE);
    // The button is enabled again while the last worker is still finishing
    // (its success box, its last probe); a second worker must not start
    // beside it.
    if (IsWorkerRunning()) return nullptr;
    // Also claims the controller: busy with another update, nothing starts.
    if (!m_Hid.OpenDevice()) return nullptr;
    // A boot-mode update writes the section for m_DevType and the serial
    // words derived from m_DevSerial: both must come from the controller
    // attached now, never from one read earlier in the session.
    if (g_bBootDevice && !BootInfoIsCurrent()) {
        ReadDeviceInfo();
        if (!BootInfoIsCurrent()) {
            m_Hid.ReleaseClaim();
            return nullptr;  // its box has told the user
        }
    }

    g_bStop = 0;
    m_bCloseRequested = false;
    g_pUpdateButton->EnableWindow(FALSE);
    g_pProgress->SendMessage(PBM_SETPOS, 0, 0);
    return g_bBootDevice ? UpdateThreadBoot : Usb_UpdateThread;
}

LRESULT CUpdateDlg::OnDeviceChange(WPARAM wParam, LPARAM /*lParam*/) {
    const WORD event = LOWORD(wParam);
    if (event != DBT_DEVNODES_CHANGED && event != DBT_DEVICEARRIVAL &&
        event != DBT_DEVICEREMOVECOMPLETE) {
        return TRUE;
    }
    if (IsWorkerRunning()) {
        m_DeferredDeviceChange |= 1;
        if (event == DBT_DEVICEARRIVAL) m_DeferredDeviceChange |= 2;
        if (event == DBT_DEVICEREMOVECOMPLETE) m_DeferredDeviceChange |= 4;
        return TRUE;
    }
    HandleDeviceChange(event);
    return TRUE;
}

bool CUpdateDlg::BootInfoIsCurrent() const {
    return !m_InfoPath.IsEmpty() && m_InfoPath == m_Hid.m_DevicePath;
}

void CUpdateDlg::HandleDeviceChange(WORD event) {
    // Another controller can take a removed one's node name; what was read
    // from the departed one must not be used for it.
    if (event == DBT_DEVICEREMOVECOMPLETE) m_InfoPath.Empty();

    if (m_Hid.IsDevicePresent()) {
        const bool unread = m_ReadPath.IsEmpty() || m_ReadPath != m_Hid.m_DevicePath ||
                            m_ReadBoot != g_bBootDevice;
        if (unread || event == DBT_DEVICEARRIVAL) {
            g_pUpdateButton->EnableWindow(TRUE);
            // The user has just plugged the controller: Return now presses
            // the button.
            g_pUpdateButton->SetFocus();
            m_ReadPath = m_Hid.m_DevicePath;
            m_ReadBoot = g_bBootDevice;
            QueryDeviceVersion();
        } else if (event == DBT_DEVNODES_CHANGED && !g_pUpdateButton->IsWindowEnabled()) {
            // A controller already read: only a button that a failed read
            // disabled changes (the press then reads again).
            g_pUpdateButton->EnableWindow(TRUE);
        }
        return;
    }

    const bool hadController = !m_ReadPath.IsEmpty();
    m_ReadPath.Empty();
    m_InfoPath.Empty();
    if (hadController || event == DBT_DEVICEREMOVECOMPLETE) {
        g_pUpdateButton->EnableWindow(FALSE);
        OutputDebugStringW(LoadText(6));
        SetWindowText(LoadText(6));
    } else if (event == DBT_DEVNODES_CHANGED) {
        g_pUpdateButton->EnableWindow(FALSE);
        SetWindowText(LoadText(6));
    }
}

LRESULT CUpdateDlg::OnWorkerDone(WPARAM serial, LPARAM) {
    if (!m_Worker.Ended(serial)) return 0;  // a late notice of an earlier worker
    // A question about closing during the update no longer applies once the
    // update has ended: it is withdrawn, and the window stays (closing now
    // needs no question).
    if (m_bAskingClose) WithdrawBoxes();
    RefuseBoxes(FALSE);
    const int deferred = m_DeferredDeviceChange;
    m_DeferredDeviceChange = 0;
    if (!deferred || m_bCloseRequested) return 0;
    // Catch up once with the changes that came during the update. A removal
    // that came too must still forget what was read from the departed one.
    if (deferred & 4) m_InfoPath.Empty();
    HandleDeviceChange((deferred & 2)   ? DBT_DEVICEARRIVAL
                       : (deferred & 4) ? DBT_DEVICEREMOVECOMPLETE
                                        : DBT_DEVNODES_CHANGED);
    return 0;
}

void CUpdateDlg::OnOK() { CloseDialog(IDOK); }

void CUpdateDlg::OnCancel() { CloseDialog(IDCANCEL); }

void CUpdateDlg::CloseDialog(int result) {
    // A second close while the first one waits for the worker, or while the
    // question is open, changes nothing: the first one decides.
    if (m_bClosing || m_bAskingClose) return;
    if (IsWorkerRunning()) {
        m_bAskingClose = true;
        const int answer = MessageBox(LoadText(2), LoadText(6), MB_OKCANCEL);
        m_bAskingClose = false;
        // Cancel keeps the update; so does a question withdrawn because the
        // update ended meanwhile (the window then stays).
        if (answer != IDOK) return;
    }
    StopAndClose(result);
}

void CUpdateDlg::StopAndClose(int result) {
    if (m_bClosing) return;
    if (IsWorkerRunning()) {
        m_bCloseRequested = true;
        g_bStop = 1;
        // The worker's boxes give way: none may hold the close up, neither
        // one that is open now nor one it would show from now on.
        RefuseBoxes(TRUE);
        WithdrawBoxes();
        // The engines look at these flags between steps and end within
        // seconds; a controller that misbehaves may take longer, and the
        // close waits for it all the same. Meanwhile the worker's calls on
        // the window (progress, button, a last probe) must still be served,
        // so the wait runs the window's calls instead of blocking it.
        m_bClosing = true;
        const bool ended = platform::gui::Current().PumpUntil(
            [this] { return !IsWorkerRunning(); }, INFINITE);
        m_bClosing = false;
        // Only a loop that its system is ending under us stops waiting
        // first: ending the dialog then lets go of the worker's waiting
        // calls, and the destructor joins it.
        if (ended) m_Worker.Join();  // has ended: joins at once
    } else {
        m_Worker.Join();  // an ended worker whose notice has not come yet
    }
    EndDialog(result);
}

void CUpdateDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        RECT rect{};
        GetClientRect(&rect);
        const int x = (rect.right - rect.left - cxIcon + 1) / 2;
        const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CUpdateDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CUpdateDlg::OnTimer(UINT_PTR id) { CDialog::OnTimer(id); }
