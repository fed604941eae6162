// HID on Windows through the HID class driver, without a library: interfaces
// are listed with SetupAPI, reports move through overlapped ReadFile and
// WriteFile on the interface's path, and arrival and removal come from
// RegisterDeviceNotificationW on a message-only window of the watch's own
// thread. The controller is a HID class device: no driver of ours is needed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/hid/hid_backend.h"

namespace platform::hid {

class WinHidBackend final : public Backend {
public:
    WinHidBackend();
    ~WinHidBackend() override;
    WinHidBackend(const WinHidBackend&) = delete;
    WinHidBackend& operator=(const WinHidBackend&) = delete;

    // The present HID interfaces in SetupAPI's order; one whose attributes
    // cannot be read is left out. Paths here and in the watch's events are
    // in lower case, so that the two compare equal for one interface.
    std::vector<InterfaceInfo> Enumerate() override;
    OpenResult Open(const std::string& path, Access access) override;
    void Close(Handle handle) override;
    using Backend::Write;
    bool Write(Handle handle, const std::uint8_t (&report)[kReportSize],
               std::uint32_t timeoutMs) override;
    ReadStatus Read(Handle handle, std::uint8_t (&report)[kReportSize],
                    std::uint32_t timeoutMs) override;
    std::unique_ptr<Watch> StartWatch(
        std::function<void(DeviceEvent, const std::string& path)> onEvent) override;
    // A named mutex in the global namespace, made from the interface path
    // (native_claim.cpp). ClaimName is that name.
    ClaimResult ClaimDevice(const std::string& path) override;
    static std::u16string ClaimName(const std::string& path);

private:
    class OpenDevice;
    std::shared_ptr<OpenDevice> Find(Handle handle) const;

    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<OpenDevice>> devices_;
    Handle nextHandle_ = 1;
};

}  // namespace platform::hid
