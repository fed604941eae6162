#include "package/WantedType.h"

#include "update/DeviceInfo.h"

namespace package {

WORD WantedDeviceType(bool bootMode, const std::optional<BootModeRead>& lastBootRead,
                      const std::array<DWORD, 3>& appIds) {
    if (!lastBootRead) return 0;
    if (!bootMode && lastBootRead->ids != appIds) return 0;
    return MapDeviceType(lastBootRead->deviceType);
}

}  // namespace package
