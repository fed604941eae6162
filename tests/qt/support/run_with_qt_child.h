// The program's start as main() does it, run in a child process of the test
// program (a process holds one QApplication only).
#pragma once

namespace qt_support {

inline constexpr const char* kRunWithQtChild = "--run-with-qt-child";
inline constexpr int kChildBodyResult = 42;

// Runs RunWithQt with a body that prints what it finds, one "key=value" line
// each: backend, window-thread, ok-button, program-name, icon; after it
// returns, "backend-after". It also opens the file dialog and cancels it
// ("file-dialog=0"). Returns what RunWithQt returned.
int RunWithQtChild(int& argc, char** argv);

}  // namespace qt_support
