// Which device type's section an update takes, for the updater and the
// package inspector alike.
#pragma once

#include <array>
#include <optional>

#include "platform/winapi.h"

namespace package {

// A boot-mode controller's information block as it was read: the device type
// it reported and the controller's identity words.
struct BootModeRead {
    WORD deviceType = 0;
    std::array<DWORD, 3> ids{};
};

// The device type whose section an update takes.
//
// A controller in boot mode takes the type its information block reported
// (models that share firmware mapped); `lastBootRead` is that controller's
// own block, read again before its update when needed.
//
// A controller running its application firmware reports no type of its own.
// It takes the type read in boot mode only when it is that same controller,
// back after its update: the identity words of its VERIFICATION_ID
// (`appIds`) equal those read with the type. Any other controller takes type
// 0, as if no boot-mode controller had been read: a type read from another
// controller earlier in the session would send it that controller's
// section, address and version.
WORD WantedDeviceType(bool bootMode, const std::optional<BootModeRead>& lastBootRead,
                      const std::array<DWORD, 3>& appIds = {});

}  // namespace package
