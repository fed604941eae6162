#include "platform/gui/backend.h"

#include <atomic>
#include <mutex>

namespace platform::gui {
namespace {
std::atomic<Backend*> g_backend{nullptr};
std::mutex g_nameMutex;
std::u16string g_programName = u"zentiq-update";
}  // namespace

Backend& Current() { return *g_backend.load(); }
bool HasBackend() { return g_backend.load() != nullptr; }
void SetBackend(Backend* backend) { g_backend.store(backend); }

std::u16string ProgramName() {
    std::lock_guard lock(g_nameMutex);
    return g_programName;
}

void SetProgramName(std::u16string name) {
    std::lock_guard lock(g_nameMutex);
    g_programName = std::move(name);
}

}  // namespace platform::gui
