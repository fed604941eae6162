// TEMPORARY while the layers are being written in parallel: weak stand-ins
// for operations whose real definitions live in other files. A real
// definition always wins (and sorts before this file in the archive). This
// file is deleted once every operation has its real definition.
#include "ui/UpdateDlg.h"

#define ZENTIQ_PENDING __attribute__((weak))

ZENTIQ_PENDING CString CUpdateDlg::LoadText(int) const { return {}; }
ZENTIQ_PENDING BOOL CUpdateDlg::SelectPackage() { return FALSE; }
ZENTIQ_PENDING void CUpdateDlg::ReadDeviceInfo() {}
ZENTIQ_PENDING BOOL CUpdateDlg::VerifyId(const BYTE*, WORD) { return FALSE; }
ZENTIQ_PENDING BOOL CUpdateDlg::WriteAppSerial() { return FALSE; }
ZENTIQ_PENDING void CUpdateDlg::SendAppSerial() {}
ZENTIQ_PENDING void CUpdateDlg::BootUpdate() {}
ZENTIQ_PENDING BOOL CUpdateDlg::WriteVersion() { return FALSE; }
ZENTIQ_PENDING void CUpdateDlg::QueryDeviceVersion() {}
ZENTIQ_PENDING void CUpdateDlg::DispatchAppMessage(const BYTE*, BYTE) {}
ZENTIQ_PENDING void CUpdateDlg::HandleAppCommand(const BYTE*) {}
ZENTIQ_PENDING void CUpdateDlg::StopUpdate() {}
ZENTIQ_PENDING void CUpdateDlg::ReportUpdateFailure() {}
ZENTIQ_PENDING DWORD UpdateThreadBoot(LPVOID) { return 0; }
ZENTIQ_PENDING DWORD Usb_UpdateThread(LPVOID) { return 0; }
