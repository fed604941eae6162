// A boot command frame as a boot-mode controller reads it: report bytes 1-64,
// little-endian fields. Marker 0x05 (0), command (1, 2 bytes), parameter
// (3, 2), data length (5, 4), operation length (9, 4), address (13, 4),
// payload from 17.
//
// The emulated boot firmware and every test rig that looks at what the tool
// wrote read frames here, so that they all agree on one layout: the
// controller's, written down on its own and not taken from the tool's
// headers (a wrong offset there must show as a mismatch, not be copied).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/hid/hid_backend.h"

namespace emu {

inline constexpr std::uint8_t kBootMarker = 0x05;
inline constexpr std::uint32_t kBootPayloadRoom = 46;  // the most data bytes one frame holds

struct BootFrame {
    std::uint8_t marker = 0;
    std::uint16_t command = 0;
    std::uint16_t parameter = 0;
    std::uint32_t dataLength = 0;
    std::uint32_t operationLength = 0;
    std::uint32_t address = 0;
    // What the frame carries of the data it states: its first
    // min(dataLength, 46) bytes.
    std::vector<std::uint8_t> payload;
};

using OutputReport = std::array<std::uint8_t, platform::hid::kReportSize>;

// The fields of the 64 frame bytes at `frame`, whatever its marker.
BootFrame ReadBootFrame(const std::uint8_t* frame);

// The frame an output report (report id at 0) carries, if it begins with the
// boot marker.
std::optional<BootFrame> BootFrameOf(const OutputReport& report);

// The frames among output reports, in order; reports without the marker are
// passed over.
std::vector<BootFrame> BootFrames(const std::vector<OutputReport>& reports);

}  // namespace emu
