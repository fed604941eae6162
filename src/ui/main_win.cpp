// zentiq-update.exe: the program as Windows users start it. The window is
// the system's own dialog; the controller is reached through the HID class
// driver (no driver of ours). The program takes no options.
#include "platform/gui/backend.h"
#include "platform/gui/win32/win32_app.h"
#include "platform/hid/win/win_hid_backend.h"
#include "platform/power/win/win_inhibitor.h"
#include "ui/UpdateApp.h"

int main() {
    platform::hid::WinHidBackend hid;
    platform::hid::ScopedBackend useHid(hid);
    platform::power::WinInhibitor inhibitor(platform::power::SystemPower());
    platform::power::ScopedInhibitor keepAwake(inhibitor);
    return platform::gui::RunWithWin32([] {
        platform::gui::SetProgramName(u"zentiq-update");
        return theApp.Run();
    });
}
