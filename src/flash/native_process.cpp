// The processes of --all and --wait on Windows: CreateProcessW with the
// child's standard output on a pipe, a thread per pipe that reads it (a
// pipe cannot be waited on with events), and one event that wakes the wait.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "flash/CommandLine.h"
#include "flash/Console.h"
#include "flash/Process.h"
#include "platform/utf.h"

namespace flash {

namespace {

std::wstring Wide(const std::string& utf8) {
    const std::u16string text = platform::FromUtf8(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = "error " + std::to_string(error);
    if (n > 0 && text) {
        std::u16string wide(reinterpret_cast<const char16_t*>(text), n);
        while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u'.')) wide.pop_back();
        message = platform::ToUtf8(wide);
    }
    if (text) ::LocalFree(text);
    return message;
}

// Whether this process has a console (its own or one it shares).
bool HasConsole() {
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(console);
    return true;
}

HANDLE OpenNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

struct Children::Impl {
    struct Child {
        HANDLE process = nullptr;
        HANDLE stop = nullptr;  // its stop event
        std::thread reader;
    };
    explicit Impl(Interrupt& i) : interrupt(i) {}
    Interrupt& interrupt;
    HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::mutex mutex;
    std::deque<Event> queue;  // under mutex
    std::map<int, Child> children;
    int next = 0;

    void Push(Event event) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(event));
        }
        ::SetEvent(wake);
    }

    // On the child's own thread: its output until it closes, then its end.
    void Read(int id, HANDLE pipe, HANDLE process) {
        for (;;) {
            char buf[4096];
            DWORD got = 0;
            if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
            Push({id, std::string(buf, got), false, {}});
        }
        ::CloseHandle(pipe);
        // Its output closed: it has ended, or is about to.
        ::WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        Event end{id, {}, true, {}};
        // An exception's status, not one of the program's exit statuses.
        if (::GetExitCodeProcess(process, &code) && code >= 0xC0000000u) {
            char text[32];
            std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
            end.endedBy = text;
        }
        Push(std::move(end));
    }
};

Children::Children(Interrupt& interrupt) : impl_(new Impl(interrupt)) {}

Children::~Children() {
    for (auto& [id, child] : impl_->children) {
        if (child.reader.joinable()) child.reader.join();
        ::CloseHandle(child.process);
        if (child.stop) ::CloseHandle(child.stop);
    }
    if (impl_->wake) ::CloseHandle(impl_->wake);
}

std::optional<int> Children::Start(const std::vector<std::string>& words, std::string& why) {
    // Only the child's ends of its three handles are inheritable, and they
    // are made here one child at a time, so no child gets another's pipe.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        why = SystemMessage(::GetLastError());
        return std::nullopt;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE input = OpenNul(GENERIC_READ), error = OpenNul(GENERIC_WRITE);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = error;
    std::u16string line = CommandLine(words);
    std::wstring commandLine(line.begin(), line.end());
    const std::wstring program = Wide(words.front());
    // On this console, so that a Ctrl-C typed there reaches it too; with no
    // console here, on one of its own without a window. Started suspended
    // until its stop event exists, so that no Stop can come too early.
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (!HasConsole()) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION started{};
    const BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                     nullptr, &startup, &started);
    const DWORD failure = ok ? 0 : ::GetLastError();
    ::CloseHandle(writeEnd);
    if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    if (error != INVALID_HANDLE_VALUE) ::CloseHandle(error);
    if (!ok) {
        ::CloseHandle(readEnd);
        why = SystemMessage(failure);
        return std::nullopt;
    }
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, console::StopEventName(started.dwProcessId).c_str());
    // One left by a process that had this id before, and is still held
    // open by whoever started it, starts this one unset too.
    if (stop && ::GetLastError() == ERROR_ALREADY_EXISTS) ::ResetEvent(stop);
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    const int id = impl_->next++;
    Impl::Child& child = impl_->children[id];
    child.process = started.hProcess;
    child.stop = stop;
    child.reader = std::thread([impl = impl_.get(), id, readEnd, process = started.hProcess] {
        impl->Read(id, readEnd, process);
    });
    return id;
}

void Children::Wake() { ::SetEvent(impl_->wake); }

std::vector<Children::Event> Children::Wait(int timeoutMs, bool watchInterrupt) {
    bool empty;
    {
        std::lock_guard lock(impl_->mutex);
        empty = impl_->queue.empty();
    }
    if (empty) {
        const HANDLE events[2] = {impl_->wake, static_cast<HANDLE>(impl_->interrupt.WakeEvent())};
        const DWORD count = watchInterrupt && events[1] ? 2 : 1;
        ::WaitForMultipleObjects(count, events, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    }
    std::lock_guard lock(impl_->mutex);
    std::vector<Event> events(std::make_move_iterator(impl_->queue.begin()),
                              std::make_move_iterator(impl_->queue.end()));
    impl_->queue.clear();
    for (const Event& event : events) {
        // Its id may be another process's soon: its stop event goes now.
        const auto it = impl_->children.find(event.id);
        if (event.ended && it != impl_->children.end() && it->second.stop) {
            ::CloseHandle(it->second.stop);
            it->second.stop = nullptr;
        }
    }
    return events;
}

void Children::Stop(int id) {
    // The confirmed close: the child's stop event (a Ctrl-C typed on the
    // console reached it already; this reaches it on any console).
    const auto it = impl_->children.find(id);
    if (it != impl_->children.end() && it->second.stop) ::SetEvent(it->second.stop);
}

bool AppendOnce(const std::string& file, const std::string& data, std::string& why) {
    // Opened for appending only: each write goes to the end of the file as
    // it is then, whoever else appends.
    const HANDLE handle = ::CreateFileW(Wide(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = SystemMessage(::GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = ::WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == data.size();
    if (!ok) why = SystemMessage(::GetLastError());
    ok = ::CloseHandle(handle) && ok;
    return ok;
}

}  // namespace flash
