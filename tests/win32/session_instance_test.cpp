// One window per session on Windows: the first start of a program keeps its
// mutex; a later start in the session finds the first one's window, brings
// it back and to the foreground (the box on it, if one is open), and ends;
// one that finds the mutex but no window ends after its bound. Each test
// takes a program name of its own: a mutex lasts as long as this process.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/session_instance.h"

namespace {

using platform::win::SessionStart;
using platform::win::StartOncePerSession;

HWND MakeWindow(const wchar_t* title, HWND owner = nullptr) {
    const DWORD style = owner ? WS_POPUP | WS_CAPTION | WS_VISIBLE : WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    return CreateWindowExW(0, L"STATIC", title, style, 10, 10, 200, 100, owner, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

TEST(SessionInstance, ALaterStartBringsTheFirstWindowToTheForeground) {
    const char16_t* program = u"zentiq-session-test.raise";
    ASSERT_EQ(StartOncePerSession(program), SessionStart::First);
    const HWND main = MakeWindow(L"main");
    ASSERT_NE(main, nullptr);
    ShowWindow(main, SW_MINIMIZE);

    EXPECT_EQ(StartOncePerSession(program), SessionStart::Raised);
    EXPECT_FALSE(IsIconic(main));
    EXPECT_EQ(GetForegroundWindow(), main);

    // A box open on the window, the user last in it, and the window
    // minimized since: the box is the one the user must answer.
    const HWND box = MakeWindow(L"box", main);
    ASSERT_NE(box, nullptr);
    SetForegroundWindow(box);
    ShowWindow(main, SW_MINIMIZE);
    EXPECT_EQ(StartOncePerSession(program), SessionStart::Raised);
    EXPECT_FALSE(IsIconic(main));
    EXPECT_EQ(GetForegroundWindow(), box);

    DestroyWindow(box);
    DestroyWindow(main);
}

TEST(SessionInstance, AStartThatFindsTheMutexButNoWindowEndsUnanswered) {
    // Another start holds the mutex and never shows a window (it never got
    // that far): after the bound this start ends rather than show a second.
    const HANDLE held = CreateMutexW(nullptr, FALSE, L"Local\\zentiq-session-test.silent.window");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(StartOncePerSession(u"zentiq-session-test.silent"), SessionStart::Unanswered);
    CloseHandle(held);
    // With the holder gone, the next start is the first.
    EXPECT_EQ(StartOncePerSession(u"zentiq-session-test.silent"), SessionStart::First);
}

}  // namespace
