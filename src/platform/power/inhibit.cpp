#include "platform/power/inhibit.h"

#include <atomic>
#include <mutex>

namespace platform::power {
namespace {

std::mutex g_mutex;
Inhibitor* g_inhibitor = nullptr;
std::atomic<bool> g_keptAwake{false};

}  // namespace

InhibitorGroup::InhibitorGroup(std::initializer_list<Inhibitor*> members) : members_(members) {}

bool InhibitorGroup::Acquire(const std::u16string& why) {
    bool held = false;
    for (Inhibitor* member : members_) held = member->Acquire(why) || held;
    return held;
}

void InhibitorGroup::Release() {
    for (auto member = members_.rbegin(); member != members_.rend(); ++member) (*member)->Release();
}

bool InhibitorGroup::Held() const {
    for (const Inhibitor* member : members_) {
        if (member->Held()) return true;
    }
    return false;
}

ScopedInhibitor::ScopedInhibitor(Inhibitor& inhibitor) {
    std::lock_guard lock(g_mutex);
    previous_ = g_inhibitor;
    g_inhibitor = &inhibitor;
}

ScopedInhibitor::~ScopedInhibitor() {
    std::lock_guard lock(g_mutex);
    if (g_inhibitor) g_inhibitor->Release();
    g_keptAwake = false;
    g_inhibitor = previous_;
}

// The calls run under the lock: an update's taking and its worker's letting
// go never overlap, and no inhibitor goes away under a call.
void KeepAwake(const std::u16string& why) {
    std::lock_guard lock(g_mutex);
    if (!g_inhibitor) return;
    g_keptAwake = true;  // before the lock: the session is held from the first moment
    g_inhibitor->Acquire(why);
}

void AllowSleep() {
    std::lock_guard lock(g_mutex);
    if (g_inhibitor) g_inhibitor->Release();
    g_keptAwake = false;
}

bool KeptAwake() { return g_keptAwake; }

}  // namespace platform::power
