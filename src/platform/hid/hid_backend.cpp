#include "platform/hid/hid_backend.h"

#include <atomic>

namespace platform::hid {
namespace {
std::atomic<Backend*> g_backend{nullptr};
}

ClaimResult Backend::ClaimDevice(const std::string& /*path*/) {
    return {std::make_unique<DeviceClaim>(), ClaimStatus::Held};
}

Backend* CurrentBackend() { return g_backend.load(); }
void SetBackend(Backend* backend) { g_backend.store(backend); }

}  // namespace platform::hid
