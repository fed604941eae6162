/*
 * Wraps the Win32 calls for files, the interface language, debug output and message windows behind
 * plain integers and char16_t text. A file is opened as a Win32 handle, then wrapped in a C
 * runtime descriptor that owns it; the other file functions look the handle up again from that
 * descriptor. Failures come back as false, -1 or a null window, and results are written only on
 * success.
 */
#include "platform/win32/native.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <type_traits>

namespace platform::win {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Works because wchar_t is a 16-bit UTF-16 unit on Windows.
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

int OpenFileForReading(const char16_t* path) {
    // Others may read, write or rename the file meanwhile, as with an open()
    // on Linux; the program only ever reads it.
    HANDLE h = CreateFileW(Wide(path), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS; a pipe, a
    // console or a device (\\.\COM1) does, and would block or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return -1;
    }
    // On success the descriptor owns the handle, and _close releases both. On failure ownership
    // has not moved, so the handle is closed here.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

bool FileSize(int fd, std::uint64_t& size) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(HandleOf(fd), &n) || n.QuadPart < 0) return false;
    size = static_cast<std::uint64_t>(n.QuadPart);
    return true;
}

bool FileIdentity(int fd, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HandleOf(fd), &info)) return false;
    stamp.volume = info.dwVolumeSerialNumber;
    // Windows splits the 64-bit values into halves: high 1 and low 2 give 0x100000002.
    stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.lastWrite = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    return true;
}

bool SeekFile(int fd, std::int64_t offset, int origin, std::uint64_t& position) {
    // Indexed by origin: 0 is the start, 1 the current position, 2 the end.
    static constexpr DWORD kMethod[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (origin < 0 || origin > 2) return false;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER now;
    if (!SetFilePointerEx(HandleOf(fd), distance, &now, kMethod[origin])) return false;
    position = static_cast<std::uint64_t>(now.QuadPart);
    return true;
}

bool ReadFileOnce(int fd, void* buffer, std::uint32_t count, std::uint32_t& got) {
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so got == 0 with a true result means
    // the end, not an error.
    if (!ReadFile(HandleOf(fd), buffer, count, &n, nullptr)) return false;
    got = n;
    return true;
}

void CloseFile(int fd) { _close(fd); }

std::uint16_t UserUILanguage() { return GetUserDefaultUILanguage(); }

void DebugOutput(const char16_t* text) { OutputDebugStringW(Wide(text)); }

// Stops the build if the declared procedure type differs from the one Windows calls.
static_assert(std::is_same_v<WindowProcedure, WNDPROC>);

// Under HWND_MESSAGE the window is never shown and gets no broadcasts. A later call with the same
// class name keeps the procedure registered first.
HWND CreateMessageWindow(const char16_t* className, WindowProcedure procedure, void* userData) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = procedure;
    cls.hInstance = module;
    cls.lpszClassName = Wide(className);
    // Registering a class that is already there fails and changes nothing.
    RegisterClassW(&cls);
    HWND hwnd = CreateWindowExW(0, Wide(className), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                module, nullptr);
    // Stored only after creation, so messages sent during CreateWindowExW, such as WM_CREATE,
    // reach the procedure while the user data is still 0.
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(userData));
    return hwnd;
}

}  // namespace platform::win
