#include "scenario/ProcessState.h"

#include <algorithm>
#include <iterator>

#include "link/AppPackets.h"
#include "link/Hid.h"
#include "ui/UpdateDlg.h"

namespace scenario {

void ResetProcessState() {
    g_bBootDevice = 0;
    g_bStop = 0;
    g_nAppState = 0;
    g_nDevVersion = 0;
    g_nFirmwareType = 0;
    g_pUpdateButton = g_pProgress = g_pDoneText = nullptr;
    std::fill(std::begin(g_OutReport), std::end(g_OutReport), BYTE{0});
    std::fill(std::begin(g_InReport), std::end(g_InReport), BYTE{0});
    std::fill(std::begin(g_AppOutBuf), std::end(g_AppOutBuf), BYTE{0});
}

}  // namespace scenario
