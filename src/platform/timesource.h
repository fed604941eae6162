// One source of time for Sleep and for the HID read time-out, so that tests
// can replace it: with the virtual clock a silent emulated controller costs
// no real time, and every wait is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/winapi.h"

void Sleep(DWORD milliseconds);

namespace platform {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Milliseconds since an arbitrary start.
    virtual std::uint64_t NowMs() = 0;
    // Sleep(): the calling thread pauses.
    virtual void Sleep(DWORD ms) = 0;
    // A read that waited its whole time-out without a report. Backends that
    // do not wait in the kernel (the emulator) call this instead of waiting.
    virtual void ReadTimedOut(DWORD ms) = 0;
};

// Real time: std::chrono::steady_clock and real pauses.
class RealTime final : public TimeSource {
public:
    std::uint64_t NowMs() override;
    void Sleep(DWORD ms) override;
    void ReadTimedOut(DWORD ms) override;
};

// Virtual time for tests: pauses and time-outs return at once, move the
// clock forward and are recorded in order. Thread-safe.
class VirtualTime final : public TimeSource {
public:
    enum class Kind { Sleep, ReadTimeout };
    struct Wait {
        Kind kind;
        DWORD ms;
        friend bool operator==(const Wait&, const Wait&) = default;
    };

    std::uint64_t NowMs() override;
    void Sleep(DWORD ms) override;
    void ReadTimedOut(DWORD ms) override;
    void Advance(std::uint64_t ms);

    std::vector<Wait> Waits() const;
    std::vector<DWORD> Sleeps() const;        // the Sleep() pauses only
    std::vector<DWORD> ReadTimeouts() const;  // the read time-outs only
    void ClearWaits();

private:
    mutable std::mutex mutex_;
    std::uint64_t now_ = 0;
    std::vector<Wait> waits_;
};

// The time source in use (RealTime unless a test installed another).
TimeSource& Time();

// Installs a time source for its lifetime.
class ScopedTimeSource {
public:
    explicit ScopedTimeSource(TimeSource& source);
    ~ScopedTimeSource();
    ScopedTimeSource(const ScopedTimeSource&) = delete;
    ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

private:
    TimeSource* previous_;
};

}  // namespace platform
