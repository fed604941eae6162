// Device information and identity: reading a boot-mode controller's
// information block, checking an application-mode controller's identity, and
// giving either kind its App_Serial words after an update.
#include "update/DeviceInfo.h"

#include "platform/debug.h"
#include "ui/UpdateDlg.h"

namespace {

// The window title with the controller's firmware version: the version in
// the low half as hundredths, the beta number only when there is one.
CString VersionTitle(const CString& base, DWORD version) {
    const WORD beta = HIWORD(version);
    CString title;
    if (beta != 0) {
        title.Format(u"%s(Fw v%0.2f beta%d)", base,
                     static_cast<float>(LOWORD(version)) / 100.0f, static_cast<int>(beta));
    } else {
        // With no beta the word is the low half; divided the same way.
        title.Format(u"%s(Fw v%0.2f)", base, static_cast<float>(version) / 100.0f);
    }
    return title;
}

}  // namespace

void CUpdateDlg::ReadDeviceInfo() {
    BYTE block[kDeviceInfoSize];
    // Asked on the window thread (at plug and at the press).
    bool read;
    {
        const ScopedWriteTimeout bound(m_Hid, kProbeWriteTimeoutMs);
        read = BootGetInfo(block, kDeviceInfoSize);
    }
    if (!read) {
        m_InfoPath.Empty();
        if (g_pUpdateButton) g_pUpdateButton->EnableWindow(FALSE);
        MessageBox(u"Get gamepad info error", nullptr, MB_OK);
        return;
    }
    const DeviceInfo info = DecodeDeviceInfo(block);

    m_DevType = MapDeviceType(info.deviceType);
    g_nDevVersion = info.version;

    if (info.version == kVersionUnknown) {
        CString text;
        text.Format(u"%s", LoadText(14));
        MessageBox(text, LoadText(6), MB_OK);
    } else {
        const CString title = VersionTitle(LoadText(6), info.version);
        m_bTitleSet = true;
        SetWindowText(title);
    }

    for (int i = 0; i < 3; ++i) m_DevSerial[i] = info.ids[i];
    m_DevTypeIds = info.ids;  // whose m_DevType it is
    m_InfoPath = m_Hid.m_DevicePath;

    // A boot-mode controller that fails the test stays updatable (the caller
    // has just enabled the button): boot mode is how a controller with a
    // damaged firmware is repaired, so the failure is only logged.
    if (!IdentityPasses(g_IdTable, info.ids, info.checks)) {
        platform::DebugPrintf(u"device identity check failed\n");
    }
}

BOOL CUpdateDlg::VerifyId(const BYTE* body, WORD /*length*/) {
    const VerificationBody v = DecodeVerificationBody(body);
    g_nFirmwareType = v.firmwareType;
    for (int i = 0; i < 3; ++i) m_DevSerial[i] = v.ids[i];

    platform::DebugPrintf(u"firmware type %d\n", g_nFirmwareType);
    platform::DebugPrintf(u"serial %x %x %x\n", v.ids[0], v.ids[1], v.ids[2]);
    platform::DebugPrintf(u"serial %x %x %x\n", v.checks[0], v.checks[1], v.checks[2]);

    return IdentityPasses(g_IdTable, v.ids, v.checks) ? 1 : 0;
}

BOOL CUpdateDlg::WriteAppSerial() {
    const auto words = DeriveAppSerial(g_SerialTable, m_DevSerial);
    for (int i = 0; i < 3; ++i) m_AppSerial[i] = words[i];
    const auto bytes = AppSerialBytes(m_AppSerial);
    return BootWrite(bytes.data(), kSerialAddress, 12, 12, FALSE);
}

void CUpdateDlg::SendAppSerial() {
    const auto words = DeriveAppSerial(g_SerialTable, m_DevSerial);
    for (int i = 0; i < 3; ++i) m_AppSerial[i] = words[i];
    const auto bytes = AppSerialBytes(m_AppSerial);
    devlink::SendFirmwarePacket(m_Hid, SET_APP_SERIAL, bytes.data(), 12);
    platform::DebugPrintf(u"App_Serial 0x%x 0x%x 0x%x\n", m_AppSerial[0], m_AppSerial[1],
                          m_AppSerial[2]);
}
