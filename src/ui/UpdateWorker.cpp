#include "ui/UpdateWorker.h"

#include <cassert>

#include "platform/gui/backend.h"
#include "platform/gui/window_thread.h"
#include "platform/power/inhibit.h"

namespace {

[[maybe_unused]] bool OnWindowThread() {  // only the asserts ask
    return !platform::gui::HasBackend() || platform::gui::Current().IsWindowThread();
}

struct WorkerStart {
    LPTHREAD_START_ROUTINE routine;
    HWND window;
    UINT doneMessage;
    WPARAM serial;  // tells a late notice of an earlier worker from the current one
    std::function<void()> atEnd;
};

DWORD WorkerMain(LPVOID parameter) {
    auto* start = static_cast<WorkerStart*>(parameter);
    const DWORD result = start->routine(nullptr);
    // Whichever way the update ended.
    if (start->atEnd) start->atEnd();
    platform::power::AllowSleep();
    const HWND window = start->window;
    const UINT doneMessage = start->doneMessage;
    const WPARAM serial = start->serial;
    delete start;
    // The very last thing the worker does: the window thread may join it as
    // soon as this notice arrives.
    platform::gui::PostWindowMessage(window, doneMessage, serial, 0);
    return result;
}

}  // namespace

UpdateWorker::~UpdateWorker() { Join(); }

bool UpdateWorker::Start(LPTHREAD_START_ROUTINE routine, HWND window, UINT doneMessage,
                         std::function<void()> atEnd) {
    assert(OnWindowThread());
    assert(!Running());
    Join();  // an ended worker whose notice has not come yet: joins at once
    auto* start = new WorkerStart{routine, window, doneMessage, ++m_Serial, std::move(atEnd)};
    DWORD threadId = 0;
    m_ThreadHandle = CreateThread(nullptr, 0, WorkerMain, start, 0, &threadId);
    if (!m_ThreadHandle) {
        delete start;
        return false;
    }
    return true;
}

bool UpdateWorker::Running() const {
    return m_ThreadHandle != nullptr && !IsThreadFinished(m_ThreadHandle);
}

bool UpdateWorker::Ended(WPARAM serial) {
    assert(OnWindowThread());
    // A notice of an earlier worker whose handle a later start already
    // joined: the current worker may still run and must not be waited for.
    if (serial != m_Serial) return false;
    Join();  // the notice was the worker's last act: immediate
    return true;
}

void UpdateWorker::Join() {
    if (!m_ThreadHandle) return;
    WaitForSingleObject(m_ThreadHandle, INFINITE);
    CloseHandle(m_ThreadHandle);
    m_ThreadHandle = nullptr;
}
