// The Windows calls of the Windows inhibitor, behind plain C++ types (only
// native_power.cpp includes <windows.h>), so that the inhibitor can be run
// against a recording stand-in on any system.
#pragma once

#include <cstdint>
#include <string>

namespace platform::power {

class PowerSystem {
public:
    virtual ~PowerSystem() = default;
    // A power request object with `why` as its reason (PowerCreateRequest);
    // nullptr when the system refuses or has none.
    virtual void* CreateRequest(const std::u16string& why) = 0;
    // PowerSetRequest / PowerClearRequest of PowerRequestSystemRequired.
    virtual bool SetSystemRequired(void* request) = 0;
    virtual bool ClearSystemRequired(void* request) = 0;
    virtual void CloseRequest(void* request) = 0;
    // ShutdownBlockReasonCreate / Destroy; only on the thread that made
    // `window`.
    virtual bool BlockShutdown(void* window, const std::u16string& why) = 0;
    virtual bool UnblockShutdown(void* window) = 0;
    // The calling thread's error code after a call that failed.
    virtual std::uint32_t LastError() = 0;
};

// The system's own calls (Windows only).
PowerSystem& SystemPower();

}  // namespace platform::power
