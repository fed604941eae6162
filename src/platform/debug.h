// Debugger output. Every call of OutputDebugStringW is one line that goes,
// exactly as given, to every sink that is installed (tests install one and
// assert the exact texts), to the program's output if it installed one (the
// Qt program: a logging category), and to stderr when the echo is on (UTF-8,
// one write per line; a line break is added when the text has none at its
// end). With none of these there is no reader: DebugPrintf then formats
// nothing and a line costs one check.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/winapi.h"

void OutputDebugStringW(LPCWSTR text);

namespace platform {

// Whether a line written now has a reader (a sink, the program's output or
// the echo). Cheap: a few relaxed atomic loads.
bool DebugEnabled();

// printf-style line to the debugger output: DebugPrintf(u"cmd %d\n", 4).
// Formatted only when the line has a reader.
template <typename... Args>
void DebugPrintf(const char16_t* format, const Args&... args) {
    if (!DebugEnabled()) return;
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

// Whether lines go to stderr as well. Off by default: a program that wants
// its lines seen turns it on (the demo's --verbose) or installs an output.
void SetDebugEcho(bool on);

// The program's own destination for the lines (the Qt program: a logging
// category), called with each line as given, under the same lock as the
// sinks; an empty function removes it.
void SetDebugOutput(DebugSink output);

}  // namespace platform
