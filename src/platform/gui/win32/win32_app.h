// Starting the program on Win32: the debug lines go to the debugger (as in
// any Windows program; DebugView shows them) instead of stderr, and a
// Win32Backend on this thread, which becomes the window thread, serves the
// windows while `body` runs. When body returns the backend stops serving
// calls for good and is uninstalled. Returns body's result.
#pragma once

#include <functional>

namespace platform::gui {

int RunWithWin32(const std::function<int()>& body);

}  // namespace platform::gui
