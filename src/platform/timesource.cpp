/*
 * Sends pauses and read time-outs through one replaceable clock, held in an atomic pointer that
 * starts at the real one. The real clock blocks the calling thread; the virtual one adds the time
 * to a counter under its mutex and logs the wait.
 */
#include "platform/timesource.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

RealTime g_realTime;
std::atomic<TimeSource*> g_time{&g_realTime};

}  // namespace

std::uint64_t RealTime::NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealTime::Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void RealTime::ReadTimedOut(DWORD ms) { Sleep(ms); }

std::uint64_t VirtualTime::NowMs() {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualTime::Sleep(DWORD ms) {
    std::lock_guard lock(mutex_);
    // Clock and log change under one lock, so they agree: from 0, Sleep(100) then ReadTimedOut(50)
    // leaves 150 and two entries in that order.
    now_ += ms;
    waits_.push_back({Kind::Sleep, ms});
}

void VirtualTime::ReadTimedOut(DWORD ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    waits_.push_back({Kind::ReadTimeout, ms});
}

void VirtualTime::Advance(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
}

std::vector<VirtualTime::Wait> VirtualTime::Waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

std::vector<DWORD> VirtualTime::Sleeps() const {
    std::vector<DWORD> out;
    // Waits() returns a copy, so the mutex is not held while filtering.
    for (const auto& w : Waits()) {
        if (w.kind == Kind::Sleep) out.push_back(w.ms);
    }
    return out;
}

std::vector<DWORD> VirtualTime::ReadTimeouts() const {
    std::vector<DWORD> out;
    for (const auto& w : Waits()) {
        if (w.kind == Kind::ReadTimeout) out.push_back(w.ms);
    }
    return out;
}

void VirtualTime::ClearWaits() {
    std::lock_guard lock(mutex_);
    waits_.clear();
}

TimeSource& Time() { return *g_time.load(); }

// Keeps a pointer, so the source must outlive this object; nested scopes must end in reverse order
// to restore the right one.
ScopedTimeSource::ScopedTimeSource(TimeSource& source) : previous_(g_time.exchange(&source)) {}

ScopedTimeSource::~ScopedTimeSource() { g_time.store(previous_); }

}  // namespace platform

void Sleep(DWORD milliseconds) { platform::Time().Sleep(milliseconds); }
