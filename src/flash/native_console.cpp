// The console's side of zentiq-flash.exe: the wide command line, output of
// UTF-8 text, the console's control events and the stop event, and a line
// of input that the interrupt can cut short.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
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

class OutputBuf final : public std::streambuf {
public:
    explicit OutputBuf(HANDLE handle) : handle_(handle) {
        DWORD mode = 0;
        console_ = ::GetConsoleMode(handle, &mode) != 0;
    }
    ~OutputBuf() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) pending_ += static_cast<char>(c);
        if (c == '\n' || pending_.size() >= 4096) sync();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.size() >= 4096) sync();
        return n;
    }
    int sync() override {
        std::size_t whole = pending_.size();
        if (console_) {
            // A character whose bytes have not all come waits for the rest.
            std::size_t lead = whole;
            while (lead > 0 && whole - lead < 4 && (static_cast<unsigned char>(pending_[lead - 1]) & 0xC0) == 0x80) --lead;
            if (lead > 0) {
                const unsigned char first = static_cast<unsigned char>(pending_[lead - 1]);
                const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
                if (length > whole - (lead - 1)) whole = lead - 1;
            }
        }
        if (whole == 0) return 0;
        bool ok = true;
        if (console_) {
            const std::u16string text = platform::FromUtf8(std::string_view(pending_).substr(0, whole));
            for (std::size_t at = 0; ok && at < text.size();) {
                DWORD done = 0;
                ok = ::WriteConsoleW(handle_, text.data() + at, static_cast<DWORD>(text.size() - at), &done, nullptr) &&
                     done > 0;
                at += done;
            }
        } else {
            for (std::size_t at = 0; ok && at < whole;) {
                DWORD done = 0;
                ok = ::WriteFile(handle_, pending_.data() + at, static_cast<DWORD>(whole - at), &done, nullptr) &&
                     done > 0;
                at += done;
            }
        }
        pending_.erase(0, whole);
        return ok ? 0 : -1;
    }

private:
    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
};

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
    // The bar is redrawn with "\r" and "\x1b[K".
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (::GetConsoleMode(handle, &mode)) ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::wstring StopEventName(unsigned long pid) { return L"Local\\zentiq-flash-stop-" + std::to_wstring(pid); }

std::unique_ptr<std::streambuf> OutputBuffer(int which) {
    return std::make_unique<OutputBuf>(::GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE));
}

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
