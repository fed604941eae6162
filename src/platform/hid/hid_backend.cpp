#include "platform/hid/hid_backend.h"

#include <atomic>

namespace platform::hid {
namespace {
std::atomic<Backend*> g_backend{nullptr};
}

Backend* CurrentBackend() { return g_backend.load(); }
void SetBackend(Backend* backend) { g_backend.store(backend); }

}  // namespace platform::hid
