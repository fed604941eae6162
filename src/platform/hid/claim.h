// The controller belongs to one update at a time. Every program of ours
// claims a controller before it writes to it and holds the claim until it
// has finished talking to it; a program that finds the claim taken leaves
// the controller alone. The claim is advisory: it keeps out only programs
// that ask for it, which all of ours do (the window's version query and
// update, the command-line tool).
//
// A backend makes the claim the way its system can share it between
// processes (see Backend::ClaimDevice); the system lets go of it when the
// process ends, however it ends, so a crash never leaves a controller
// claimed for good.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace platform::hid {

class Backend;

// Held from the moment it was taken until it is destroyed.
class DeviceClaim {
public:
    virtual ~DeviceClaim() = default;
};

enum class ClaimStatus {
    Held,    // this claim is ours now
    Busy,    // someone else holds it (another program, or another claim of ours)
    Failed,  // it could not be made (e.g. the node is gone or refuses us)
};

struct ClaimResult {
    std::unique_ptr<DeviceClaim> claim;  // set exactly when Held
    ClaimStatus status = ClaimStatus::Failed;
};

// The one claim the device link holds at a time. Take and Release may come
// from different threads (the window takes it at the button press, the
// update's worker lets go of it at its end).
class ClaimHolder {
public:
    ClaimHolder() = default;
    ~ClaimHolder() { Release(); }
    ClaimHolder(const ClaimHolder&) = delete;
    ClaimHolder& operator=(const ClaimHolder&) = delete;

    // Lets go of any claim held, then claims `path` on `backend`. True when
    // the claim is held; a refusal is a debug line.
    bool Take(Backend* backend, const std::string& path);
    // Nothing when no claim is held.
    void Release();
    bool Held() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<DeviceClaim> claim_;
};

// Lets go of a holder's claim when it goes out of scope.
class ReleaseClaimAtExit {
public:
    explicit ReleaseClaimAtExit(ClaimHolder& holder) : holder_(holder) {}
    ~ReleaseClaimAtExit() { holder_.Release(); }
    ReleaseClaimAtExit(const ReleaseClaimAtExit&) = delete;
    ReleaseClaimAtExit& operator=(const ReleaseClaimAtExit&) = delete;

private:
    ClaimHolder& holder_;
};

}  // namespace platform::hid
