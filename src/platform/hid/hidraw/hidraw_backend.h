// HID on Linux through the kernel's hidraw interface, without a library:
// interfaces are listed from sysfs, reports move through the device nodes,
// and arrival and removal are seen by inotify on the device directory.
//
// Both roots are parameters so tests can run this very code against a fake
// tree (uevent files and FIFOs) with real file descriptors. Nothing is asked
// of a node but open, poll, read, write and close.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/hid/hid_backend.h"

namespace platform::hid {

class HidrawBackend final : public Backend {
public:
    explicit HidrawBackend(std::string sysroot = "/sys", std::string devroot = "/dev");
    ~HidrawBackend() override;
    HidrawBackend(const HidrawBackend&) = delete;
    HidrawBackend& operator=(const HidrawBackend&) = delete;

    // <sysroot>/class/hidraw/hidrawN in ascending N; an entry whose uevent
    // has no well-formed HID_ID, or whose <devroot>/hidrawN is missing, is
    // left out.
    std::vector<InterfaceInfo> Enumerate() override;
    OpenResult Open(const std::string& path, Access access) override;
    void Close(Handle handle) override;
    using Backend::Write;
    // Made by a thread of the open file's own, which the caller waits for at
    // most timeoutMs (the kernel's write of an output report cannot be cut
    // short); after a write that timed out the file refuses every write, and
    // its descriptor stays open until the late write has returned.
    bool Write(Handle handle, const std::uint8_t (&report)[kReportSize],
               std::uint32_t timeoutMs) override;
    ReadStatus Read(Handle handle, std::uint8_t (&report)[kReportSize],
                    std::uint32_t timeoutMs) override;
    // Watches <devroot> for hidraw* names with inotify. A node that appears
    // without access for this process is reported once more as a change
    // about a second later if access has still not come, so that the
    // listener looks again and can tell a missing grant from a late one.
    // When the kernel
    // gives no inotify watch (the per-user instance limit, no descriptors
    // left) a debug line says so and the directory is looked at about once
    // a second instead, so events still come, up to a second late. nullptr
    // only when <devroot> is not a directory.
    std::unique_ptr<Watch> StartWatch(
        std::function<void(DeviceEvent, const std::string& path)> onEvent) override;
    // flock(2) on a descriptor of the claim's own (hidraw_claim.cpp).
    ClaimResult ClaimDevice(const std::string& path) override;

private:
    class OpenFile;
    std::shared_ptr<OpenFile> Find(Handle handle) const;

    const std::string sysroot_;
    const std::string devroot_;

    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<OpenFile>> files_;
    Handle nextHandle_ = 1;
};

// The backend main() installs on this system: hidraw on /sys and /dev.
std::unique_ptr<Backend> MakeSystemHidBackend();

}  // namespace platform::hid
