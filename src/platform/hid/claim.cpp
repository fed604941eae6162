#include "platform/hid/claim.h"

#include "platform/cstring.h"
#include "platform/debug.h"
#include "platform/hid/hid_backend.h"

namespace platform::hid {

bool ClaimHolder::Take(Backend* backend, const std::string& path) {
    std::lock_guard lock(mutex_);
    // The earlier claim goes first: on Linux a second lock on the same node
    // would be refused by our own.
    claim_.reset();
    if (!backend || path.empty()) return false;

    ClaimResult result = backend->ClaimDevice(path);
    switch (result.status) {
        case ClaimStatus::Held:
            claim_ = std::move(result.claim);
            return claim_ != nullptr;
        case ClaimStatus::Busy:
            platform::DebugPrintf(u"%s is busy: another update holds the controller\n",
                                  CString::FromUtf8(path));
            return false;
        case ClaimStatus::Failed:
            break;
    }
    platform::DebugPrintf(u"cannot claim %s\n", CString::FromUtf8(path));
    return false;
}

void ClaimHolder::Release() {
    std::lock_guard lock(mutex_);
    claim_.reset();
}

bool ClaimHolder::Held() const {
    std::lock_guard lock(mutex_);
    return claim_ != nullptr;
}

}  // namespace platform::hid
