// zentiq-update.exe: the program as Windows users start it. The window is
// the system's own dialog; the controller is reached through the HID class
// driver (no driver of ours). The program takes no options. One window per
// session: a second start brings the first one's window forward and ends.
#include "platform/gui/backend.h"
#include "platform/gui/win32/win32_app.h"
#include "platform/hid/win/win_hid_backend.h"
#include "platform/power/win/win_inhibitor.h"
#include "platform/win32/session_instance.h"
#include "ui/UpdateApp.h"

int main() {
    switch (platform::win::StartOncePerSession(u"zentiq-update")) {
        case platform::win::SessionStart::First: break;
        case platform::win::SessionStart::Raised: return 0;
        case platform::win::SessionStart::Unanswered: return 1;
    }
    platform::hid::WinHidBackend hid;
    platform::hid::ScopedBackend useHid(hid);
    platform::power::WinInhibitor inhibitor(platform::power::SystemPower());
    platform::power::ScopedInhibitor keepAwake(inhibitor);
    return platform::gui::RunWithWin32([] {
        platform::gui::SetProgramName(u"zentiq-update");
        return theApp.Run();
    });
}
