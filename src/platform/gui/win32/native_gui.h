// The Win32 window calls of the Win32 backend, behind plain C++ types (only
// native_gui.cpp includes <windows.h>). A window is the system's HWND as a
// pointer; the backend hands it on as its own HWND unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::win::gui {

using Window = void*;

// The dialog's owner takes its messages as its WindowProc would: WM_COMMAND
// for a button pressed (`wParam`: its id in the low word, BN_CLICKED in the
// high word) and with IDCANCEL for the close box and Escape; the session's
// end (WM_QUERYENDSESSION, WM_ENDSESSION), whose result is the dialog's
// answer to the system.
using MessageHandler =
    std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

// Common controls (the progress bar) for this process; once.
void InitControls();

// A hidden window on the calling thread whose only work is `run`, called
// once for each Wake. Window messages reach it in every loop of the thread,
// also in a message box's or file dialog's own loop.
Window CreateCallWindow(std::function<void()> run);
void Wake(Window callWindow);  // any thread

// A dialog built by the system from a DIALOGEX template (not shown: the
// template's WS_VISIBLE is taken off). `onMessage` must outlive the window.
Window CreateDialogFromTemplate(const std::vector<std::uint8_t>& dialogEx,
                                const MessageHandler* onMessage);
Window GetControl(Window dialog, int id);
void Destroy(Window window);

void SetText(Window window, const std::u16string& text);
std::u16string GetText(Window window);
void Enable(Window window, bool enable);
bool IsEnabled(Window window);
// Moves the dialog's keyboard focus to this control (Return presses it).
void Focus(Window control);
void Show(Window window, int command);
bool IsVisible(Window window);
bool IsMinimised(Window window);
bool ClientSize(Window window, int* width, int* height);
void SetProgressRange(Window bar, int low, int high);
void SetProgressPos(Window bar, int pos);
int GetProgressPos(Window bar);
// The window's big or small icon from 32-bit pixels (0xAARRGGBB, top row
// first). The icon lives as long as the process.
void SetIconPixels(Window window, bool big, int width, int height,
                   const std::vector<std::uint32_t>& pixels);

// Runs the thread's messages until done() is true (checked after each
// message and at least every 10 ms); false when maxMs passed first
// (0xFFFFFFFF: no bound). Keyboard input goes through the dialog manager.
bool RunMessagesUntil(const std::function<bool()>& done, std::uint32_t maxMs);

// MessageBoxW; the button pressed (IDOK 1, IDCANCEL 2).
int ShowMessageBox(Window owner, const std::u16string& text, const std::u16string& caption,
               unsigned type);
// The open-file dialog: the item dialog (IFileOpenDialog) where the system
// has it, else GetOpenFileNameW. `filter` in the "desc|pattern||" form;
// `initialFolder` is where the dialog opens unless the system remembers a
// folder of the program's last choice; `flags` are OFN_* flags. COM is
// set up on the calling thread for the dialog (apartment-threaded) and
// taken down again after it. The chosen file's full path, or nullopt.
std::optional<std::u16string> OpenFileDialog(Window owner, const std::u16string& filter,
                                             const std::u16string& initialFolder,
                                             const std::u16string& defaultExt,
                                             const std::u16string& fileName,
                                             std::uint32_t flags);
// For tests: with `missing` the item dialog counts as absent, as on a
// system without it, so that the classic dialog is shown; and which of the
// two the last OpenFileDialog showed.
enum class FileDialogStyle { None, Item, Classic };
void TreatItemDialogAsMissing(bool missing);
FileDialogStyle LastFileDialogStyle();

// Closes the system dialogs (message boxes, the open-file dialog) that
// `owner` owns on this thread, as their close box would: a box without
// Cancel answers OK, one with Cancel answers Cancel, the file dialog
// chooses nothing. Each ends in its own loop later. Returns how many.
int CloseOwnedDialogs(Window owner);

// For tests: presses a button as a click would (BM_CLICK); closes a window
// as its close box would (WM_CLOSE); the window with this thread's keyboard
// focus (none: nullptr); a key pressed and released where the keyboard
// sends it: to the focus, or with no focus to the active window as a system
// key.
void Click(Window button);
void Close(Window window);
Window FocusedWindow();
void PressKey(unsigned virtualKey);

}  // namespace platform::win::gui
