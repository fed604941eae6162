// Threads as the program starts them: CreateThread returns a handle that can
// be waited on and closed. A thread's handle and the thread are separate:
// closing the handle does not stop or detach-and-forget the thread; the
// platform joins every thread it started before the process ends.
#pragma once

#include "platform/winapi.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

// Starts `routine(parameter)` at once. Returns a handle, or nullptr (0) when
// the thread could not be started. `threadId` receives a non-zero id.
HANDLE CreateThread(void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD flags, DWORD* threadId);

// Thread handles only: WAIT_OBJECT_0 when the thread has ended (it is then
// joined), WAIT_TIMEOUT when `ms` passed first, WAIT_FAILED for a bad handle.
// INFINITE waits without a bound. Waits in real time.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);

// Whether the thread behind the handle has ended (without waiting).
bool IsThreadFinished(HANDLE handle);

// Releases the handle. A thread still running goes on; it is joined when it
// ends or at the latest when the process ends.
BOOL CloseHandle(HANDLE handle);

DWORD GetCurrentThreadId();
DWORD GetLastError();
