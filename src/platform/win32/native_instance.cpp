#include "platform/win32/session_instance.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/win32/native.h"

namespace platform::win {
namespace {

// How long a later start looks for the first one's window: the first may
// have just created the mutex and not be showing its dialog yet.
constexpr DWORD kLookForMs = 5000;
constexpr DWORD kLookPauseMs = 50;

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::u16string MarkClass(const char16_t* program) { return std::u16string(program) + u".SessionWindow"; }

BOOL CALLBACK TakeMainWindow(HWND window, LPARAM found) {
    // The dialog: shown and owned by no other window (boxes are owned by it).
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// The first start's main window, once it shows one; nullptr until then.
HWND FirstWindow(const std::u16string& markClass) {
    // Message-only windows are found only under HWND_MESSAGE.
    const HWND mark = FindWindowExW(HWND_MESSAGE, nullptr, Wide(markClass), nullptr);
    if (!mark) return nullptr;
    const DWORD thread = GetWindowThreadProcessId(mark, nullptr);
    HWND found = nullptr;
    if (thread) EnumThreadWindows(thread, TakeMainWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

void BringForward(HWND main) {
    // The box the user must answer first, if one is open on it; asked
    // before the restore, which activates the window itself.
    const HWND front = GetLastActivePopup(main);
    if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
    // Allowed to a process the foreground process has just started, as when
    // the user starts the program a second time; otherwise the system
    // flashes the window's taskbar button instead.
    SetForegroundWindow(front ? front : main);
}

}  // namespace

SessionStart StartOncePerSession(const char16_t* program) {
    const std::u16string name = u"Local\\" + std::u16string(program) + u".window";
    const std::u16string markClass = MarkClass(program);
    for (DWORD waited = 0;; waited += kLookPauseMs) {
        // Never closed when created: the mutex lasts as long as this process.
        const HANDLE mutex = CreateMutexW(nullptr, FALSE, Wide(name));
        const DWORD error = GetLastError();
        if (mutex && error != ERROR_ALREADY_EXISTS) {
            CreateMessageWindow(markClass.c_str(), DefWindowProcW, nullptr);
            return SessionStart::First;
        }
        if (mutex) CloseHandle(mutex);
        // Another user's start in this session (runas) has it with security
        // of its own; any other failure leaves it open whether one runs.
        if (!mutex && error != ERROR_ACCESS_DENIED) return SessionStart::First;
        // The first one may still be starting, or may have ended meanwhile
        // (the mutex is then gone and the next look makes this one first).
        if (const HWND main = FirstWindow(markClass)) {
            BringForward(main);
            return SessionStart::Raised;
        }
        if (waited >= kLookForMs) return SessionStart::Unanswered;
        Sleep(kLookPauseMs);
    }
}

}  // namespace platform::win
