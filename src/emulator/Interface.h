// One HID interface on the emulated bus (internal to the emulator).
#pragma once

#include <cstdint>

#include "platform/hid/hid_backend.h"

namespace emu {

class Controller;

struct Interface {
    platform::hid::InterfaceInfo info;
    platform::hid::OpenError refuse = platform::hid::OpenError::None;
    Controller* controller = nullptr;  // nullptr: a foreign device
    bool plugged = false;
    // Raised on every unplug: handles opened before then are dead for good,
    // as a device node that went away stays gone for its open descriptors.
    std::uint64_t generation = 0;
};

}  // namespace emu
