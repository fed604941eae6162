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
    // How a transfer that ran out of time is cancelled: CancelIoEx, unless a
    // test stands in a driver that does not end a cancelled transfer.
    using CancelTransfer = bool (*)(void* file, void* overlapped);
    explicit WinHidBackend(CancelTransfer cancel = nullptr);
    ~WinHidBackend() override;
    WinHidBackend(const WinHidBackend&) = delete;
    WinHidBackend& operator=(const WinHidBackend&) = delete;

    // The present HID interfaces in SetupAPI's order, with the report lengths
    // of their capabilities; one whose attributes cannot be read is left out.
    // Paths here and in the watch's events are in lower case, so that the two
    // compare equal for one interface.
    std::vector<InterfaceInfo> Enumerate() override;
    OpenResult Open(const std::string& path, Access access) override;
    // The system's handle is closed as soon as no read or write on another
    // thread is using it.
    void Close(Handle handle) override;
    // A read or write that runs out of time is cancelled (CancelIoEx), and the
    // end of the cancel is awaited for at most kCancelBoundMs. A device whose transfer
    // has not ended by then is lost: every later read and write on that
    // handle fails at once, and the transfer's memory is kept until the
    // system lets go of it, so that its late end changes nothing.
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

    // How many system handles this backend holds open on the interface at
    // `path` (in any case), or on any interface: Windows ends the removal of
    // a device that was pulled out only once every handle on it is closed.
    std::size_t OpenHandleCount(const std::string& path) const;
    std::size_t OpenHandleCount() const;

    // Most requests end at once when cancelled, some only after a while; one
    // that has not ended after this long belongs to a driver or device that
    // no longer answers. Small next to a probe's write bound, which it adds
    // to at worst.
    static constexpr std::uint32_t kCancelBoundMs = 500;

private:
    class OpenDevice;
    struct Registry;
    std::shared_ptr<OpenDevice> Find(Handle handle) const;

    const CancelTransfer cancel_;
    // Shared with every open device, which leaves it when its handle closes.
    const std::shared_ptr<Registry> registry_;
    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<OpenDevice>> devices_;
    Handle nextHandle_ = 1;
};

}  // namespace platform::hid
