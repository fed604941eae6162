#include "emulator/DemoWorld.h"

#include <system_error>

namespace emu {
namespace {

constexpr std::uint16_t kDeviceType = 0x2002;
constexpr std::uint32_t kStartVersion = 100;    // 1.00 on the controller
constexpr std::uint16_t kPackageVersion = 110;  // 1.10 in the package
constexpr std::size_t kBodySize = 12 * 1024;
constexpr std::uint32_t kLatencyMs = 6;         // per reply: about 2 s of transfer

}  // namespace

DemoWorld::DemoWorld() {
    std::error_code ec;
    home_ = std::filesystem::current_path(ec);
    PackageSection section;
    section.deviceType = kDeviceType;
    section.version = kPackageVersion;
    section.address = 0x4000;
    section.body = PatternBytes(kBodySize, 7);
    package_ = PackageBuilder().Add(section).WriteTo(folder_.File(kPackageName));
    std::filesystem::current_path(folder_.Path(), ec);

    ControllerConfig config;
    config.mode = Mode::Boot;
    config.deviceType = kDeviceType;
    config.version = kStartVersion;
    config.faults.latencyMs = kLatencyMs;
    pad_ = &bus_.AddController(config);
}

DemoWorld::~DemoWorld() {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::current_path(home_, ec);
}

}  // namespace emu
