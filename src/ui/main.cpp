// zentiq-update: the program as users start it. The window is Qt's, the
// controller is reached through the kernel's hidraw interface. The program
// takes no options of its own; Qt takes its own (-platform, ...) and the rest
// is ignored. Its debug lines are off unless the user turns them on (see
// qt_debug.h): a normal run writes nothing per chunk.
#include "platform/gui/backend.h"
#include "platform/gui/qt/qt_app.h"
#include "platform/gui/qt/qt_debug.h"
#include "platform/hid/hidraw/hidraw_backend.h"
#include "platform/power/logind/logind_inhibitor.h"
#include "platform/power/portal/portal_inhibitor.h"
#include "platform/res/resources.h"
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"

int main(int argc, char** argv) {
    const auto hid = platform::hid::MakeSystemHidBackend();
    platform::hid::ScopedBackend useHid(*hid);
    return platform::gui::RunWithQt(
        argc, argv,
        [] {
            platform::gui::RouteDebugToQtLogging();
            platform::gui::SetProgramName(u"zentiq-update");
            // The system's lock and the desktop's, installed while Qt runs:
            // letting go of the desktop's is a call on the session bus.
            platform::power::LogindInhibitor logind;
            platform::power::PortalInhibitor portal;
            platform::power::InhibitorGroup both{&logind, &portal};
            platform::power::ScopedInhibitor keepAwake(both);
            return theApp.Run();
        },
        LoadIconW(IDR_MAINFRAME));
}
