#include "platform/debug.h"

#include <atomic>
#include <cstdio>
#include <map>

#include "platform/utf.h"

namespace platform {
namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
std::map<int, DebugSink>& Sinks() {
    static std::map<int, DebugSink> sinks;
    return sinks;
}
int g_nextSink = 1;
// Readers of the lines, each one atomic so that DebugEnabled needs no lock.
std::atomic<int> g_sinkCount{0};
std::atomic<bool> g_echo{false};
std::atomic<bool> g_hasOutput{false};
DebugSink& Output() {
    static DebugSink output;
    return output;
}

}  // namespace

ScopedDebugSink::ScopedDebugSink(DebugSink sink) {
    std::lock_guard lock(SinkMutex());
    id_ = g_nextSink++;
    Sinks().emplace(id_, std::move(sink));
    g_sinkCount.fetch_add(1, std::memory_order_relaxed);
}

ScopedDebugSink::~ScopedDebugSink() {
    std::lock_guard lock(SinkMutex());
    Sinks().erase(id_);
    g_sinkCount.fetch_sub(1, std::memory_order_relaxed);
}

DebugCapture::DebugCapture()
    : sink_([this](const std::u16string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
      }) {}

std::vector<std::u16string> DebugCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> DebugCapture::Utf8Lines() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(ToUtf8(l));
    return out;
}

void DebugCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

bool DebugCapture::Contains(const std::u16string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        if (l == text) return true;
    }
    return false;
}

void SetDebugEcho(bool on) { g_echo = on; }

void SetDebugOutput(DebugSink output) {
    std::lock_guard lock(SinkMutex());
    Output() = std::move(output);
    g_hasOutput = static_cast<bool>(Output());
}

bool DebugEnabled() {
    return g_sinkCount.load(std::memory_order_relaxed) > 0 ||
           g_hasOutput.load(std::memory_order_relaxed) || g_echo.load(std::memory_order_relaxed);
}

}  // namespace platform

void OutputDebugStringW(LPCWSTR text) {
    if (!platform::DebugEnabled()) return;
    std::u16string line = text ? std::u16string(text) : std::u16string();
    std::lock_guard lock(platform::SinkMutex());
    if (platform::g_echo) {
        // The whole line in one write, so that lines of two threads never mix.
        std::string utf8 = platform::ToUtf8(line);
        if (utf8.empty() || utf8.back() != '\n') utf8 += '\n';
        std::fwrite(utf8.data(), 1, utf8.size(), stderr);
        std::fflush(stderr);
    }
    if (platform::g_hasOutput) platform::Output()(line);
    for (auto& [id, sink] : platform::Sinks()) sink(line);
}
