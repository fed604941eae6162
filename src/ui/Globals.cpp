// The process-wide values of the user interface and the update engine.
#include "ui/UpdateDlg.h"
#include "zentiq_config.h"

CUpdateDlg* g_pUpdateDlg = nullptr;
CWnd* g_pUpdateButton = nullptr;
CWnd* g_pProgress = nullptr;
CWnd* g_pDoneText = nullptr;
std::atomic<std::int32_t> g_bStop{0};
std::atomic<std::int32_t> g_nAppState{0};
std::atomic<std::uint32_t> g_nDevVersion{0};
std::int32_t g_nFirmwareType = 0;

const DWORD g_IdTable[16] = {
    zentiq_config::kIdTable[0],  zentiq_config::kIdTable[1],  zentiq_config::kIdTable[2],
    zentiq_config::kIdTable[3],  zentiq_config::kIdTable[4],  zentiq_config::kIdTable[5],
    zentiq_config::kIdTable[6],  zentiq_config::kIdTable[7],  zentiq_config::kIdTable[8],
    zentiq_config::kIdTable[9],  zentiq_config::kIdTable[10], zentiq_config::kIdTable[11],
    zentiq_config::kIdTable[12], zentiq_config::kIdTable[13], zentiq_config::kIdTable[14],
    zentiq_config::kIdTable[15]};

const DWORD g_SerialTable[16] = {
    zentiq_config::kSerialTable[0],  zentiq_config::kSerialTable[1],
    zentiq_config::kSerialTable[2],  zentiq_config::kSerialTable[3],
    zentiq_config::kSerialTable[4],  zentiq_config::kSerialTable[5],
    zentiq_config::kSerialTable[6],  zentiq_config::kSerialTable[7],
    zentiq_config::kSerialTable[8],  zentiq_config::kSerialTable[9],
    zentiq_config::kSerialTable[10], zentiq_config::kSerialTable[11],
    zentiq_config::kSerialTable[12], zentiq_config::kSerialTable[13],
    zentiq_config::kSerialTable[14], zentiq_config::kSerialTable[15]};
