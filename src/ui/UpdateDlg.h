// CUpdateDlg: the main dialog and the hub of the program. It owns the device
// link, the package file and the state of a transfer; the package selection
// and the update engine are its operations (in src/package and src/update),
// and the worker threads reach it through the process-wide values below.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "link/AppPackets.h"
#include "link/BootChannel.h"
#include "link/Hid.h"
#include "package/SectionHeader.h"
#include "platform/cfile.h"
#include "platform/cstring.h"
#include "platform/gui/afxwin.h"
#include "platform/thread.h"
#include "platform/winapi.h"
#include "ui/UpdateWorker.h"

inline constexpr UINT IDD_ZENTIQUPDATE_DIALOG = 102;
inline constexpr WORD IDR_MAINFRAME = 152;
inline constexpr int IDC_PROGRESS = 1003;
inline constexpr int IDC_UPDATE = 1007;
inline constexpr int IDC_INSTRUCTIONS = 1008;
inline constexpr int IDC_DONE_TEXT = -1;

// Posted to the dialog by a worker thread as its very last action.
inline constexpr UINT WM_ZENTIQ_WORKER_DONE = WM_USER + 0x100;

inline constexpr DWORD kNoVersionYet = 0x5A5A5A5A;
inline constexpr DWORD kVersionUnknown = 0xFFFFFFFF;
inline constexpr DWORD kSerialAddress = 256;
inline constexpr DWORD kVersionAddress = 512;
inline constexpr DWORD kBootChunkSize = 46;

class CUpdateDlg : public CDialog {
public:
    explicit CUpdateDlg(CWnd* parent = nullptr);
    ~CUpdateDlg() override;

    // ---- members, in declaration order ----
    CHid m_Hid;
    HICON m_hIcon;
    // The transfer record: m_ChunkBuffer to m_SectionOffset, one contiguous
    // block that ClearTransferRecord() zeroes as a whole.
    BYTE m_ChunkBuffer[128];
    DWORD m_AppSerial[3];
    DWORD m_DevSerial[3];
    DWORD desVersion;
    DWORD m_SectionLength;
    DWORD m_SectionAddress;
    DWORD m_SentBytes;
    WORD m_DevType;
    DWORD m_SectionOffset;
    SectionHeader m_SectionHeader;
    CString m_PackagePath;
    // The identity words of the controller whose information block gave
    // m_DevType, read with it: an application-mode controller takes that
    // type only when it is the same controller (WantedDeviceType).
    std::array<DWORD, 3> m_DevTypeIds{};
    UpdateWorker m_Worker;  // the update's thread: start, end notice, join
    bool m_bTitleSet = false;
    // The package the user confirmed stays open from the selection to the end
    // of the transfer, so that the bytes sent are the ones that were read for
    // the question; m_PackageIdentity is the file as it was then.
    CFile m_PackageFile;
    CFile::Identity m_PackageIdentity;

    // Zeroes the transfer record and m_SectionHeader.
    void ClearTransferRecord();
    // The chosen section as SET_SECTION_INFO announces it.
    SectionInfo CurrentSectionInfo() const { return {desVersion, m_SectionAddress, m_SectionLength}; }

    // ---- worker ownership (UpdateDlg.cpp) ----
    // Only one receive loop may own the device: while a worker runs, device
    // notifications are deferred and the button starts nothing; when the
    // worker has ended, the window catches up with one fresh probe.
    bool IsWorkerRunning() const { return m_Worker.Running(); }
    // Set when the user closes the window during an update; the workers end
    // at their next step (the boot-mode loop between chunks).
    std::atomic<bool> m_bCloseRequested{false};
    // A device notification came while the worker ran (bit 0: some change,
    // bit 1: an arrival, bit 2: a removal).
    int m_DeferredDeviceChange = 0;
    LRESULT OnWorkerDone(WPARAM wParam, LPARAM lParam);
    // Closing (OK, Cancel, the close box, Escape) while a worker runs asks
    // the user first; on yes the update is stopped and the dialog ends once
    // the worker has ended (StopAndClose), so that it never outlives the
    // dialog. Cancel keeps the update; a question that the update's end
    // overtakes is withdrawn and the window stays.
    void OnOK() override;
    void OnCancel() override;
    void CloseDialog(int result);
    // The close the user confirmed, without the question (a session that
    // ends calls it too): stops the update as the user's close does (its
    // boxes give way, the engines end at their next step), then ends the
    // dialog with `result` once the worker has ended, however long that
    // takes. The wait keeps serving the window's calls (the worker's last
    // ones among them) and has no bound: a close the user asked for is never
    // given up. Without a worker it ends the dialog at once; while another
    // close already waits it returns at once, and that one ends the dialog.
    void StopAndClose(int result);
    bool m_bClosing = false;  // a close is waiting for the worker to end
    bool m_bAskingClose = false;  // the close question is open
    // How the application-mode run in progress stands, for its ending
    // (written by the thread that runs the receive loop): whether a chunk
    // has gone out to the controller, and whether the user has already been
    // told how the run ended (the success or the failure box).
    bool m_bChunkSent = false;
    bool m_bEndShown = false;
    // This run sent the whole section: only then does the controller's next
    // request for data end in the success box.
    bool m_bTransferDone = false;

    // ---- texts (LoadText.cpp) ----
    // Text `index` in the user's interface language; any thread may call it.
    CString LoadText(int index) const;

    // ---- window state (UpdateDlg.cpp) ----
    void RefreshUpdateButton();

    // ---- start and window (UpdateDlg.cpp) ----
    BOOL OnInitDialog() override;
    void OnBnClickedUpdate();
    // Everything the button does before its worker starts; the worker's
    // routine, or nullptr when no update starts (a worker still finishing,
    // no controller, its information not readable, the controller busy
    // with another update). Rigs that run the update on their own thread
    // start from here too. A routine comes with the controller claimed:
    // m_Hid.ReleaseClaim() once it has returned.
    LPTHREAD_START_ROUTINE PrepareUpdate();
    LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);
    // Probes once and moves the window by what the probe finds: a supported
    // controller the window has not read yet is an arrival whatever the
    // event was (on Linux a node appears before the user may open it, and
    // the access comes later as a mere attribute change), a controller no
    // longer found is a removal; otherwise the event's own row applies.
    void HandleDeviceChange(WORD event);
    // The controller the window last ran its arrival path for (button
    // enabled, version read); `m_ReadPath` is empty when a probe found none.
    CString m_ReadPath;
    std::int32_t m_ReadBoot = 0;
    // The boot-mode controller whose information block was read last, and
    // read successfully: its device type and identity words are in
    // m_DevType and m_DevSerial. Empty when the last read failed or the
    // controller may have changed since (a removal).
    CString m_InfoPath;
    // Does m_DevType/m_DevSerial describe the boot-mode controller found last?
    bool BootInfoIsCurrent() const;
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnTimer(UINT_PTR id);
    void DoDataExchange(CDataExchange*) override {}
    // The session's end during an update (SessionEnd.cpp).
    BOOL OnQueryEndSession();
    void OnEndSession(BOOL ending);

    // ---- boot command channel (forwards to the link) ----
    // A close the user confirmed ends the erase's wait.
    BOOL BootErase(WORD command, DWORD address, DWORD length) {
        return devlink::BootErase(m_Hid, command, address, length, &m_bCloseRequested);
    }
    BOOL BootWrite(const BYTE* data, DWORD address, DWORD length, DWORD operationLength,
                   BOOL stream) {
        return devlink::BootWrite(m_Hid, data, address, length, operationLength, stream);
    }
    BOOL BootGetInfo(BYTE* destination, DWORD count) {
        return devlink::BootGetInfo(m_Hid, destination, count);
    }
    BOOL BootExit() { return devlink::BootExit(m_Hid); }

    // ---- firmware package (src/package) ----
    // The device type whose section the controller attached now takes (see
    // package::WantedDeviceType): in application mode, call it once VerifyId
    // has read the controller's identity words.
    WORD WantedDeviceType() const;
    BOOL SelectPackage();
    // Reads up to `count` bytes of the confirmed package at the current
    // position into m_ChunkBuffer; CFile::kReadError when the file is not
    // open, cannot be read, or has been rewritten since it was read for the
    // question.
    UINT ReadPackage(DWORD count);

    // ---- device information and identity (src/update/DeviceInfo.cpp) ----
    void ReadDeviceInfo();
    BOOL VerifyId(const BYTE* body, WORD length);
    BOOL WriteAppSerial();
    void SendAppSerial();

    // ---- boot-mode update (src/update/BootUpdate.cpp) ----
    void BootUpdate();
    BOOL WriteVersion();

    // ---- application-mode update (src/update/AppUpdate.cpp) ----
    void QueryDeviceVersion();
    void DispatchAppMessage(const BYTE* message, BYTE length);
    void HandleAppCommand(const BYTE* body);
    void StopUpdate();
    void ReportUpdateFailure();

protected:
    DECLARE_MESSAGE_MAP()
};

DWORD UpdateThreadBoot(LPVOID parameter);
DWORD Usb_UpdateThread(LPVOID parameter);

// Process-wide values through which the worker threads reach the dialog.
extern CUpdateDlg* g_pUpdateDlg;
extern CWnd* g_pUpdateButton;
extern CWnd* g_pProgress;
extern CWnd* g_pDoneText;
extern std::atomic<std::int32_t> g_bStop;
extern std::atomic<std::int32_t> g_nAppState;
extern std::atomic<std::uint32_t> g_nDevVersion;
extern std::int32_t g_nFirmwareType;

// The identity and serial tables (build-time constants).
extern const DWORD g_IdTable[16];
extern const DWORD g_SerialTable[16];
