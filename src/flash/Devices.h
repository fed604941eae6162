// The controllers the command line sees. The dialog's device link takes the
// first supported controller it finds; a run for one named controller puts
// this view of the system's HID backend in front of it, so that the link
// finds that controller and no other. It also keeps how the link's claims on
// it came out: a refused claim is the one sign that another update holds it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/hid/hid_backend.h"

namespace flash {

// The supported controllers among the interfaces present, in the order the
// backend enumerates them.
std::vector<platform::hid::InterfaceInfo> SupportedControllers(platform::hid::Backend& backend);

bool InBootMode(const platform::hid::InterfaceInfo& info);

// Does `given` (as the user wrote it) name the interface at `path`?
bool SamePath(const std::string& given, const std::string& path);

class OneController final : public platform::hid::Backend {
public:
    OneController(platform::hid::Backend& system, std::string path);

    // A claim on the controller was refused as busy since the last call.
    bool TakeBusy();

    std::vector<platform::hid::InterfaceInfo> Enumerate() override;
    platform::hid::OpenResult Open(const std::string& path, platform::hid::Access access) override;
    void Close(platform::hid::Handle handle) override;
    using platform::hid::Backend::Write;
    bool Write(platform::hid::Handle handle, const std::uint8_t (&report)[platform::hid::kReportSize],
               std::uint32_t timeoutMs) override;
    platform::hid::ReadStatus Read(platform::hid::Handle handle,
                                   std::uint8_t (&report)[platform::hid::kReportSize],
                                   std::uint32_t timeoutMs) override;
    std::unique_ptr<platform::hid::Watch> StartWatch(
        std::function<void(platform::hid::DeviceEvent, const std::string&)> onEvent) override;
    platform::hid::ClaimResult ClaimDevice(const std::string& path) override;

private:
    platform::hid::Backend& system_;
    const std::string path_;
    std::mutex mutex_;
    bool busy_ = false;
};

}  // namespace flash
