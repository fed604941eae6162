// Acting on the system's own windows from a test, as the system or a user
// would, behind plain C++ types (only native_windows.cpp includes
// <windows.h>, whose names clash with the program's stand-ins).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testwin {

// SendMessageW from the calling thread, as another program or the system
// sends a message: the window's thread handles it in its message loop.
std::intptr_t Send(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

// The system dialog (class #32770: a message box, a file dialog) that
// `owner` owns, of this process, once it shows; nullptr when none does.
void* OwnedDialog(void* owner);

// The texts of the items of every combo box in `dialog` (the file types of
// a file dialog among them).
std::vector<std::u16string> ComboBoxItems(void* dialog);

// Types `name` into the dialog's file name box (its first visible edit
// field) and presses its OK button; false when it has no such field.
bool EnterFileName(void* dialog, const std::u16string& name);

}  // namespace testwin
