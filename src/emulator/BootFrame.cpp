#include "emulator/BootFrame.h"

#include <algorithm>

namespace emu {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

BootFrame ReadBootFrame(const std::uint8_t* frame) {
    BootFrame f;
    f.marker = frame[0];
    f.command = Le16(frame + 1);
    f.parameter = Le16(frame + 3);
    f.dataLength = Le32(frame + 5);
    f.operationLength = Le32(frame + 9);
    f.address = Le32(frame + 13);
    const std::uint8_t* payload = frame + 17;
    f.payload.assign(payload, payload + std::min(f.dataLength, kBootPayloadRoom));
    return f;
}

std::optional<BootFrame> BootFrameOf(const OutputReport& report) {
    if (report[1] != kBootMarker) return std::nullopt;
    return ReadBootFrame(report.data() + 1);
}

std::vector<BootFrame> BootFrames(const std::vector<OutputReport>& reports) {
    std::vector<BootFrame> frames;
    for (const auto& r : reports) {
        if (auto f = BootFrameOf(r)) frames.push_back(std::move(*f));
    }
    return frames;
}

}  // namespace emu
