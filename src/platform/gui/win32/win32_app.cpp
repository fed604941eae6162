#include "platform/gui/win32/win32_app.h"

#include "platform/debug.h"
#include "platform/gui/win32/win32_backend.h"
#include "platform/win32/native.h"

namespace platform::gui {

int RunWithWin32(const std::function<int()>& body) {
    // The lines are the debugger's, as for any Windows program.
    SetDebugOutput([](const std::u16string& line) { win::DebugOutput(line.c_str()); });
    Win32Backend window;
    SetBackend(&window);
    const int result = body();
    window.Shutdown();
    SetBackend(nullptr);
    SetDebugOutput(nullptr);
    return result;
}

}  // namespace platform::gui
