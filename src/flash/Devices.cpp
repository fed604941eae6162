/*
 * Picks the supported controllers out of a backend's enumeration and narrows a backend to the
 * interface at one path. OneController filters Enumerate and takes note of ClaimDevice's outcome;
 * its other overrides forward their arguments unchanged. A claim that comes back Busy sets a flag,
 * which TakeBusy reads and clears under the same mutex.
 */
#include "flash/Devices.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "link/Hid.h"

namespace flash {

using platform::hid::InterfaceInfo;

std::vector<InterfaceInfo> SupportedControllers(platform::hid::Backend& backend) {
    std::vector<InterfaceInfo> found;
    for (const InterfaceInfo& info : backend.Enumerate()) {
        if (IsSupportedController(info.vendorId, info.productId)) found.push_back(info);
    }
    return found;
}

bool InBootMode(const InterfaceInfo& info) {
    return info.vendorId == MakerVendorId() && info.productId == kProductBoot;
}

bool SamePath(const std::string& given, const std::string& path) {
    if (given == path) return true;
#ifdef _WIN32
    // An interface path is no file, and Windows compares it without case.
    const auto lower = [](std::string text) {
        // std::tolower is undefined for negative values, which UTF-8 bytes above 0x7F are where
        // char is signed.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    return lower(given) == lower(path);
#else
    // A link to the node (a udev symlink, a relative path) names it too.
    std::error_code ec1, ec2;
    const auto a = std::filesystem::canonical(given, ec1);
    const auto b = std::filesystem::canonical(path, ec2);
    // A failed canonical returns an empty path, so without the error checks two unresolvable paths
    // would compare equal.
    return !ec1 && !ec2 && a == b;
#endif
}

// The backend is kept by reference and must outlive this object.
OneController::OneController(platform::hid::Backend& system, std::string path)
    : system_(system), path_(std::move(path)) {}

bool OneController::TakeBusy() {
    // Reading and clearing are one step, so a Busy recorded in between is not lost.
    std::lock_guard lock(mutex_);
    const bool busy = busy_;
    busy_ = false;
    return busy;
}

std::vector<InterfaceInfo> OneController::Enumerate() {
    std::vector<InterfaceInfo> mine;
    for (InterfaceInfo& info : system_.Enumerate()) {
        // Exact comparison, unlike SamePath: path_ must be spelled as the backend enumerates it.
        if (info.path == path_) mine.push_back(std::move(info));
    }
    return mine;
}

platform::hid::OpenResult OneController::Open(const std::string& path, platform::hid::Access access) {
    return system_.Open(path, access);
}

void OneController::Close(platform::hid::Handle handle) { system_.Close(handle); }

bool OneController::Write(platform::hid::Handle handle,
                          const std::uint8_t (&report)[platform::hid::kReportSize],
                          std::uint32_t timeoutMs) {
    return system_.Write(handle, report, timeoutMs);
}

platform::hid::ReadStatus OneController::Read(platform::hid::Handle handle,
                                              std::uint8_t (&report)[platform::hid::kReportSize],
                                              std::uint32_t timeoutMs) {
    return system_.Read(handle, report, timeoutMs);
}

std::unique_ptr<platform::hid::Watch> OneController::StartWatch(
    std::function<void(platform::hid::DeviceEvent, const std::string&)> onEvent) {
    // Events are not filtered by path_; the callback may hear of other interfaces.
    return system_.StartWatch(std::move(onEvent));
}

platform::hid::ClaimResult OneController::ClaimDevice(const std::string& path) {
    platform::hid::ClaimResult result = system_.ClaimDevice(path);
    // Other outcomes leave the flag alone, so an earlier Busy survives a later successful claim
    // until TakeBusy.
    if (result.status == platform::hid::ClaimStatus::Busy) {
        std::lock_guard lock(mutex_);
        busy_ = true;
    }
    return result;
}

}  // namespace flash
