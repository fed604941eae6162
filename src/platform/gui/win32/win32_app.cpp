#include "platform/gui/win32/win32_app.h"

#include "platform/debug.h"
#include "platform/gui/win32/win32_backend.h"
#include "platform/win32/native.h"

namespace platform::gui {

int RunWithWin32(const std::function<int()>& body) {
    ScopedDebugSink debugger([](const std::u16string& line) { win::DebugOutput(line.c_str()); });
    SetDebugEcho(false);
    Win32Backend window;
    SetBackend(&window);
    const int result = body();
    window.Shutdown();
    SetBackend(nullptr);
    SetDebugEcho(true);
    return result;
}

}  // namespace platform::gui
