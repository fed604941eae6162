// The console's side of zentiq-flash.exe: the wide command line, UTF-8
// output, the console's control events and a line of input that the
// interrupt can cut short.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "flash/Console.h"
#include "platform/utf.h"

namespace flash::console {

namespace {

std::string Utf8(const wchar_t* text) {
    return platform::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

Interrupt* g_interrupt = nullptr;
HANDLE g_finished = nullptr;  // set by Finished
UINT g_outputCodePage = 0;    // the console's, to be set back

BOOL WINAPI OnControl(DWORD type) {
    if (!g_interrupt) return FALSE;
    g_interrupt->Request();
    // After a close, a log-off or a shut-down the system ends the process
    // as soon as this returns: the update is given until it has stopped
    // (the system's own limit, a few seconds, bounds the wait).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        if (g_finished) ::WaitForSingleObject(g_finished, INFINITE);
    }
    return TRUE;
}

}  // namespace

std::vector<std::string> Arguments() {
    std::vector<std::string> words;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv) return words;
    for (int i = 1; i < count; ++i) words.push_back(Utf8(argv[i]));
    ::LocalFree(argv);
    return words;
}

std::string ProgramFile() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return Utf8(path.c_str());
        }
        path.resize(path.size() * 2);
    }
}

void SetUp() {
    // "\n" as it stands: JSON lines for scripts, and the console starts a
    // new line at a line feed by itself.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    g_outputCodePage = ::GetConsoleOutputCP();
    if (g_outputCodePage != 0) ::SetConsoleOutputCP(CP_UTF8);
    // The bar is redrawn with "\r" and "\x1b[K".
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (::GetConsoleMode(handle, &mode)) ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::wstring StopEventName(unsigned long pid) { return L"Local\\zentiq-flash-stop-" + std::to_wstring(pid); }

void StopOn(Interrupt& interrupt) {
    g_interrupt = &interrupt;
    g_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The parent that started this process made the event before it ran
    // (this opens it); otherwise it is this process's own.
    if (const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, StopEventName(::GetCurrentProcessId()).c_str())) {
        std::thread([stop, &interrupt] {
            if (::WaitForSingleObject(stop, INFINITE) == WAIT_OBJECT_0) interrupt.Request();
        }).detach();
    }
    // A process started in a new process group ignores Ctrl-C until it
    // asks for it again.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void Finished() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_outputCodePage != 0) ::SetConsoleOutputCP(g_outputCodePage);
    if (g_finished) ::SetEvent(g_finished);
}

bool OutputIsConsole() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadLine(Interrupt& interrupt) {
    // A read of the console or a pipe cannot be waited on with the
    // interrupt's event: a thread reads, and is left behind if the
    // interrupt comes first (the program ends soon after).
    struct Line {
        HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::string text;
        ~Line() { ::CloseHandle(done); }
    };
    const auto line = std::make_shared<Line>();
    std::thread([line] {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            char c = 0;
            DWORD got = 0;
            if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0 || c == '\n') break;
            line->text += c;
        }
        ::SetEvent(line->done);
    }).detach();
    const HANDLE events[2] = {line->done, static_cast<HANDLE>(interrupt.WakeEvent())};
    const DWORD which = ::WaitForMultipleObjects(events[1] ? 2 : 1, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1 || interrupt.Requested()) return std::nullopt;
    return line->text;
}

}  // namespace flash::console
