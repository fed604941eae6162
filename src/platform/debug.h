// Debugger output. Every call of OutputDebugStringW is one line on stderr
// (UTF-8; a line break is added when the text has none at its end) and is
// handed, exactly as given, to every sink that is installed. Tests install a
// sink and assert the exact texts.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/winapi.h"

void OutputDebugStringW(LPCWSTR text);

namespace platform {

// printf-style line to the debugger output: DebugPrintf(u"cmd %d\n", 4).
template <typename... Args>
void DebugPrintf(const char16_t* format, const Args&... args) {
    OutputDebugStringW(Format(format, args...).c_str());
}

using DebugSink = std::function<void(const std::u16string&)>;

// Installs a sink for its lifetime. Sinks are called on the thread that
// writes the line, under one lock, so they see the lines in a total order.
class ScopedDebugSink {
public:
    explicit ScopedDebugSink(DebugSink sink);
    ~ScopedDebugSink();
    ScopedDebugSink(const ScopedDebugSink&) = delete;
    ScopedDebugSink& operator=(const ScopedDebugSink&) = delete;

private:
    int id_;
};

// A sink that keeps the lines; thread-safe.
class DebugCapture {
public:
    DebugCapture();
    std::vector<std::u16string> Lines() const;
    std::vector<std::string> Utf8Lines() const;
    void Clear();
    // Is this exact text among the lines?
    bool Contains(const std::u16string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::u16string> lines_;
    ScopedDebugSink sink_;
};

// Whether lines go to stderr as well (on by default; quiet runs turn it off).
void SetDebugEcho(bool on);

}  // namespace platform
