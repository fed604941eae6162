// The HID backend: the one place where the program meets the operating
// system's HID interfaces (or the emulated bus that stands in for them).
//
// Contract, the same for every backend:
// - A report is 65 bytes. Byte 0 is the report id and is always 0 (the
//   controller uses no numbered reports); bytes 1-64 are data. Output and
//   input reports have the same size.
// - Enumerate() lists the HID interfaces present now, in a stable order (the
//   order FindDevice walks), each with its path, its vendor and product id
//   and, where the system says them, its report lengths. Listing opens no
//   interface for reading or writing.
// - Open() opens one handle on a path, for reading or for writing; the two
//   directions are separate handles. It never blocks on the device.
// - Write() hands one whole 65-byte report to the system and returns when the
//   system has taken it: true then, false on any failure (nothing is retried).
//   It waits at most about timeoutMs for the system to take the report: one
//   not taken by then is a failure (a device that will not take output
//   reports is as good as gone), and a late completion must change nothing
//   the caller can see. Without a time-out the bound is kWriteTimeoutMs.
// - Read() waits at most timeoutMs for one input report. It returns Report
//   only when a report arrived (bytes 1-64 are then in report[1..64] and
//   report[0] is 0); Timeout when none came in time (report untouched); Error
//   when the read could not be made or the device failed or went away (report
//   untouched). A read that fails at once is an Error, never a Report.
// - Watch() delivers arrival, removal and change events of HID interfaces on
//   a thread of the backend's own until the returned watch is destroyed. An
//   event says only that something happened at a path: a node may arrive
//   before the user may open it and become usable with a later change
//   event, so listeners decide by probing, not by the kind of event. A
//   backend that cannot be told of changes may look for them itself, at
//   most about a second late.
// - ClaimDevice() takes the advisory, exclusive claim on one interface
//   (claim.h) that every program of ours holds while it talks to a
//   controller: Held with the claim, which lasts until it is destroyed or the
//   process ends; Busy while any other claim on that interface lives, in
//   this process or another; Failed when the claim cannot be made (a node
//   that is gone or refuses us cannot be locked). It never waits.
//
// Handles are small integers owned by the backend; kInvalidHandle is never a
// valid one. A backend is used from the window thread and from one worker
// thread; it must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid/claim.h"

namespace platform::hid {

inline constexpr std::size_t kReportSize = 65;
using Report = std::uint8_t[kReportSize];
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;
// How long a write may wait for the system to take a report: a controller
// busy with an erase may hold off an output report for a while, and the
// kernel's own bound for a USB interrupt transfer is 5 s.
inline constexpr std::uint32_t kWriteTimeoutMs = 5000;

struct InterfaceInfo {
    std::string path;  // UTF-8; on Linux the device node, e.g. /dev/hidraw3
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The lengths of the interface's input and output reports, report id
    // included, where the system tells them without opening the interface
    // for reading or writing (Windows: the HID class's capabilities); 0 where
    // it does not (hidraw). A controller's are kReportSize.
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
};

enum class Access { Read, Write, ReadWrite };

enum class OpenError { None, PermissionDenied, NotFound, Other };

struct OpenResult {
    Handle handle = kInvalidHandle;
    OpenError error = OpenError::None;
};

enum class ReadStatus { Report, Timeout, Error };

enum class DeviceEvent { Arrival, Removal, Changed };

// Stops the watch when destroyed; no callback runs after destruction returns.
class Watch {
public:
    virtual ~Watch() = default;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual std::vector<InterfaceInfo> Enumerate() = 0;
    virtual OpenResult Open(const std::string& path, Access access) = 0;
    virtual void Close(Handle handle) = 0;
    virtual bool Write(Handle handle, const std::uint8_t (&report)[kReportSize],
                       std::uint32_t timeoutMs) = 0;
    // Backends that override the bounded form say `using Backend::Write;`.
    bool Write(Handle handle, const std::uint8_t (&report)[kReportSize]) {
        return Write(handle, report, kWriteTimeoutMs);
    }
    virtual ReadStatus Read(Handle handle, std::uint8_t (&report)[kReportSize],
                            std::uint32_t timeoutMs) = 0;
    // nullptr when the backend cannot watch (the caller then gets no events).
    virtual std::unique_ptr<Watch> StartWatch(
        std::function<void(DeviceEvent, const std::string& path)> onEvent) = 0;
    // The system backends and the emulated bus claim for real. This default
    // is for test doubles that no other program can reach: it grants every
    // claim and keeps nobody out.
    virtual ClaimResult ClaimDevice(const std::string& path);
};

// The backend in use. Programs install theirs at start (hidraw, or the
// emulator's bus in the demo); tests install the emulator's bus.
Backend* CurrentBackend();
void SetBackend(Backend* backend);

class ScopedBackend {
public:
    explicit ScopedBackend(Backend& backend) : previous_(CurrentBackend()) { SetBackend(&backend); }
    ~ScopedBackend() { SetBackend(previous_); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    Backend* previous_;
};

}  // namespace platform::hid
