// The application-mode update and the version query. Here the controller
// drives the transfer: after START_UPDATE it sends its identity, then asks
// for each next chunk, and the tool answers each request with at most 32
// bytes of the chosen section. Both receive loops (the worker's and the
// window thread's version query) share the receive step and the handlers.
#include <algorithm>

#include "platform/debug.h"
#include "platform/gui/afxwin.h"
#include "platform/thread.h"
#include "platform/timesource.h"
#include "ui/UpdateDlg.h"
#include "update/WindowSteps.h"

using platform::DebugPrintf;

namespace {

// The version query runs on the window thread, which handles nothing else
// meanwhile: a controller that never reports its version may hold the
// window for this long at most.
constexpr std::uint64_t kVersionWaitMs = 2000;
constexpr int kVersionWaitPasses = 50;

// A worker whose controller sends nothing at all for this long (or for this
// many reads in a row, for reads that fail without waiting) gives the update
// up as failed instead of polling for ever with the button disabled.
constexpr std::uint64_t kSilenceLimitMs = 5000;
constexpr int kSilenceLimitReads = 500;

DWORD ReadLe32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// The version query asks one question: only its answer is acted on. Any
// other message (an identity, a request for data, a failure report) belongs
// to an update the user has started with the button, never to the query.
bool IsFirmwareVersion(const BYTE* message) {
    return message[0] == 0x00 && message[1] == APP_COMMAND && message[4] == FIRMWARE_VERSION;
}

enum class Loop { Update, VersionQuery };

// One pass of either receive loop. Returns true when a message arrived.
bool ReceiveStep(CUpdateDlg& dlg, Loop loop = Loop::Update) {
    const DWORD result = dlg.m_Hid.ReadHid(g_InReport, 64);
    if (result != 0) {
        DebugPrintf(u"recv() failed with error code 0x%x\n", result);
        devlink::SendShortCommand(dlg.m_Hid, RECV_FAILED, 0);
        return false;
    }
    DebugPrintf(u" %d Bytes received from sender\n", g_InReport[AppMessage::kLength]);
    const BYTE* message = &g_InReport[AppMessage::kZero];
    if (loop == Loop::Update || IsFirmwareVersion(message)) {
        dlg.DispatchAppMessage(message, g_InReport[AppMessage::kLength]);
    }
    // A report that is no message of ours (its envelope does not begin with
    // 0x00) does not count as hearing from the controller: one that answers
    // every RECV_FAILED with such a report would otherwise hold the worker
    // for ever.
    return message[0] == 0x00;
}

}  // namespace

DWORD Usb_UpdateThread(LPVOID /*parameter*/) {
    CUpdateDlg& dlg = *g_pUpdateDlg;

    const BOOL sent = devlink::SendShortCommand(dlg.m_Hid, START_UPDATE, 0);
    if (!sent) {
        DebugPrintf(u"send() failed with error code %d\n", GetLastError());
        return 0;
    }
    DebugPrintf(u"send() is OK!\n");
    DebugPrintf(u"Bytes Sent: %d\n", sent);

    dlg.m_bChunkSent = false;
    dlg.m_bEndShown = false;
    dlg.m_bTransferDone = false;
    std::uint64_t lastMessageMs = platform::Time().NowMs();
    int silentReads = 0;
    do {
        if (ReceiveStep(dlg)) {
            lastMessageMs = platform::Time().NowMs();
            silentReads = 0;
        } else if (!g_bStop) {
            // A controller that is gone, or that has gone quiet for good,
            // ends the update; the window then shows what the last probe
            // finds.
            if (dlg.m_Hid.DeviceLost()) break;
            ++silentReads;
            if (platform::Time().NowMs() - lastMessageMs >= kSilenceLimitMs ||
                silentReads >= kSilenceLimitReads) {
                dlg.ReportUpdateFailure();
            }
        }
        if (dlg.m_bCloseRequested) break;
    } while (!g_bStop);

    // A loop left because the controller went away or the window closed
    // must not keep the package open.
    dlg.m_PackageFile.Close();
    // Once a chunk has gone out, the controller holds no complete firmware
    // until the end of the exchange: an ending the user has not been told of
    // (the controller gone, or its identity refused mid-transfer) is a
    // failure, unless the user closed the window.
    if (dlg.m_bChunkSent && !dlg.m_bEndShown && !dlg.m_bCloseRequested) {
        update::ShowUpdateFailed(dlg);
        dlg.m_bEndShown = true;
    }
    dlg.RefreshUpdateButton();
    DebugPrintf(u"Exit Usb_UpdateThread\n");
    return 0;
}

void CUpdateDlg::QueryDeviceVersion() {
    g_nDevVersion = kNoVersionYet;
    // The query talks under the claim OpenDevice takes and lets go of it after.
    const auto claimEnds = m_Hid.ReleaseClaimAtScopeExit();
    if (!m_Hid.OpenDevice()) return;
    if (g_bBootDevice) {
        ReadDeviceInfo();
        return;
    }
    // The window waits for every write of the query (the question, and a
    // RECV_FAILED after a read that failed): a controller that does not
    // take one is lost, and the query ends.
    const ScopedWriteTimeout bound(m_Hid, kProbeWriteTimeoutMs);
    if (!devlink::SendFirmwarePacket(m_Hid, GET_FIRMWARE_VERSION, nullptr, 0)) return;

    const std::uint64_t start = platform::Time().NowMs();
    for (int pass = 0; g_nDevVersion == kNoVersionYet; ++pass) {
        if (pass >= kVersionWaitPasses) return;
        if (platform::Time().NowMs() - start >= kVersionWaitMs) return;
        if (!ReceiveStep(*this, Loop::VersionQuery) && m_Hid.DeviceLost()) return;
    }
}

void CUpdateDlg::DispatchAppMessage(const BYTE* message, BYTE /*length*/) {
    // message[] is the envelope: 0x00, type, body length (16 bits), body.
    if (message[0] != 0x00) return;
    const BYTE type = message[1];
    const WORD bodyLength = static_cast<WORD>(message[2] | (message[3] << 8));
    const BYTE* body = message + 4;

    if (type == VERIFICATION_ID) {
        if (!VerifyId(body, bodyLength)) {
            DebugPrintf(u"verification id error\n");
            g_bStop = 1;
            return;
        }
        DebugPrintf(u"verification id OK\n");
        if (g_nFirmwareType == 1 || g_nFirmwareType == 200) {
            // A confirmed section without a body has nothing to send; it is
            // refused like a declined one rather than started.
            if (!SelectPackage() || m_SectionLength == 0) StopUpdate();
            return;
        }
        StopUpdate();
        const CString text = LoadText(11);
        DebugPrintf(u"%s\n", text);
        CString box;
        box.Format(u"%s\n", text);
        MessageBox(box, LoadText(6), MB_OK);
        return;
    }
    if (type == APP_COMMAND) HandleAppCommand(body);
}

void CUpdateDlg::HandleAppCommand(const BYTE* body) {
    const BYTE command = body[0];
    const BYTE* payload = body + 3;

    switch (command) {
        case SET_FIRMWARE_DATA:
            break;
        case FIRMWARE_DATA_FAILED:
        case FIRMWARE_UPDATE_FAILED:
            ReportUpdateFailure();
            return;
        case FIRMWARE_VERSION: {
            const DWORD version = ReadLe32(payload);
            g_nDevVersion = version;
            DebugPrintf(u"cur_devVersion 0x%x\n", version);
            CString text;
            if (version == kVersionUnknown) {
                text.Format(u"%s", LoadText(14));
                MessageBox(text, LoadText(6), MB_OK);
                return;
            }
            const DWORD beta = version >> 16;
            if (beta != 0) {
                text.Format(u"%s(GamePad V%0.2f beta%d)", LoadText(6),
                            static_cast<float>(version & 0xFFFF) / 100.0f,
                            static_cast<int>(beta));
            } else {
                text.Format(u"%s(GamePad V%0.2f)", LoadText(6),
                            static_cast<float>(version) / 100.0f);
            }
            SetWindowText(text);
            m_bTitleSet = true;
            return;
        }
        default:
            return;
    }

    // SET_FIRMWARE_DATA: what it means depends on how far the transfer is.
    const int state = g_nAppState;
    if (state == 3) {
        // State 3 is also the resting state between updates. A request that
        // comes before this run has sent its section is the controller asking
        // out of turn: it gets no answer (an end of data would tell it that
        // an update it never received is complete) and is no success.
        if (!m_bTransferDone) return;
        m_bTransferDone = false;
        devlink::SendFirmwarePacket(m_Hid, FIRMWARE_DATA_END, nullptr, 0);
        g_bStop = 1;
        m_bEndShown = true;
        update::ShowUpdateSucceeded(*this);
        return;
    }
    if (state != 1 && state != 2) return;
    // A section without a body was refused at its confirmation; a request
    // for it is not answered (and nothing divides by its length).
    if (m_SectionLength == 0) return;

    const bool first = state == 1;
    if (first) g_nAppState = 2;  // the file was left at the section's body

    // Cut to what is left of the section: the controller gets exactly the
    // section's body and the progress ends at 100.
    const DWORD left = m_SentBytes < m_SectionLength ? m_SectionLength - m_SentBytes : 0;
    const UINT n = ReadPackage(std::min<DWORD>(kAppChunkSize, left));
    // A package that cannot be read, or that ends before the section does,
    // cannot complete the transfer: it ends like a failure the controller
    // reports, instead of answering every request with an empty chunk.
    if (n == CFile::kReadError || n == 0) {
        ReportUpdateFailure();
        return;
    }
    const BOOL sent = devlink::SendFirmwareData(m_Hid, m_ChunkBuffer, static_cast<int>(n));
    m_bChunkSent = true;
    // A chunk the controller did not take (the device is lost) is neither
    // counted nor followed by the end of the transfer: the bar would reach
    // 100 and the serial words go out for a body the controller lacks.
    if (!sent) {
        ReportUpdateFailure();
        return;
    }

    if (first) {
        DebugPrintf(u"Application serial 0x%x 0x%x 0x%x\n", m_AppSerial[0], m_AppSerial[1],
                    m_AppSerial[2]);
        DebugPrintf(u"update file is 0x%x\n", m_SectionLength);
        m_SentBytes += n;
        // The first chunk moves no progress; only a section that fits in one
        // chunk completes here.
        if (m_SentBytes < m_SectionLength) return;
    } else {
        m_SentBytes += n;
        DebugPrintf(u"\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", n, m_SentBytes);
    }
    update::SetProgress(m_SentBytes * 100 / m_SectionLength);
    if (m_SentBytes < m_SectionLength) return;

    m_PackageFile.Close();
    SendAppSerial();
    DebugPrintf(u"update successful\n");
    g_nAppState = 3;
    m_bTransferDone = true;
    if (g_pUpdateButton) g_pUpdateButton->EnableWindow(TRUE);
}

void CUpdateDlg::StopUpdate() {
    m_PackageFile.Close();
    g_bStop = 1;
}

void CUpdateDlg::ReportUpdateFailure() {
    StopUpdate();
    update::ShowUpdateFailed(*this);
    m_bEndShown = true;
    if (m_Hid.m_DevicePresent && g_pUpdateButton) g_pUpdateButton->EnableWindow(TRUE);
}
