// The Windows calls the platform layer makes, behind plain C++ types. Only
// native.cpp includes the system's <windows.h>; the rest of the layer keeps
// its own winapi.h, whose names would clash with the system's.
#pragma once

#include <cstdint>

struct HWND__;  // the system's window handle (HWND), as <windows.h> declares it

namespace platform::win {

// A file opened for reading with CreateFileW (wide path, so any folder name
// works), as a C runtime descriptor that owns the handle; -1 when the path
// does not name a readable regular file.
int OpenFileForReading(const char16_t* path);
// Size in bytes; false on failure.
bool FileSize(int fd, std::uint64_t& size);
// The file itself (volume serial and file index), its size and its last
// write (100 ns units since 1601); false on failure.
struct FileStamp {
    std::uint64_t volume = 0, index = 0, size = 0;
    std::int64_t lastWrite = 0;
};
bool FileIdentity(int fd, FileStamp& stamp);
// origin: 0 begin, 1 current, 2 end. The new position from the start.
bool SeekFile(int fd, std::int64_t offset, int origin, std::uint64_t& position);
// One ReadFile call: false on failure; got == 0 at the end of the file.
bool ReadFileOnce(int fd, void* buffer, std::uint32_t count, std::uint32_t& got);
void CloseFile(int fd);

// The user's interface language (GetUserDefaultUILanguage).
std::uint16_t UserUILanguage();

// One text to the debugger (OutputDebugStringW).
void DebugOutput(const char16_t* text);

// A window procedure (WNDPROC) in plain types.
using WindowProcedure = std::intptr_t(__stdcall*)(HWND__* window, unsigned message,
                                                  std::uintptr_t wParam, std::intptr_t lParam);

// A message-only window of the calling thread: never shown, it gets only the
// messages sent or posted to it and those it registers for, in whatever
// message loop the thread runs. The class `className` is registered with
// `procedure` when first used (one procedure per class name); `userData` is
// kept in the window's GWLP_USERDATA for the procedure. nullptr when the
// window cannot be made.
HWND__* CreateMessageWindow(const char16_t* className, WindowProcedure procedure, void* userData);

}  // namespace platform::win
