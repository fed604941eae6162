// zentiq-update-demo.exe: the program on Windows with an emulated controller
// on an emulated HID bus (see emulator/DemoWorld.h).
#include "emulator/DemoWorld.h"
#include "platform/gui/backend.h"
#include "platform/gui/win32/win32_app.h"
#include "ui/UpdateApp.h"

int main() {
    emu::DemoWorld world;
    platform::hid::ScopedBackend useBus(world.TheBus());
    return platform::gui::RunWithWin32([] {
        platform::gui::SetProgramName(u"zentiq-update");
        return theApp.Run();
    });
}
