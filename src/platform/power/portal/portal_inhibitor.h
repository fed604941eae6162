// The inhibitor on the desktop's side: org.freedesktop.portal.Inhibit on the
// session bus. logind lets a suspend that the user asks for pass a block lock
// the same user holds, and the desktop's own menu, lid and idle handling go
// by the session's inhibitions; the portal is how a program asks the desktop
// to hold off logging out, suspending and going idle.
//
// The portal's answer is a Request object; the inhibition lasts until Close
// is called on it. The connection that asked stays open while it is held
// (and while an answer that did not come in time may still come), since the
// portal ties its requests to the caller on the bus.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/power/inhibit.h"

namespace platform::power {

class PortalInhibitor : public Inhibitor {
public:
    // What the desktop is asked to hold off. Switching to another user stops
    // nothing of ours, so it is left alone.
    static constexpr std::uint32_t kLogout = 1, kSuspend = 4, kIdle = 8;
    static constexpr std::uint32_t kFlags = kLogout | kSuspend | kIdle;

    // `replyTimeoutMs` bounds each wait for the portal's answer (taking it,
    // letting go).
    explicit PortalInhibitor(int replyTimeoutMs = 3000);
    ~PortalInhibitor() override;

    bool Acquire(const std::u16string& why) override;
    void Release() override;
    bool Held() const override;

    // The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
    // "bus" in XDG_RUNTIME_DIR when there is one, else "" (none). Never
    // "autolaunch:", which would start a bus of our own that no desktop
    // listens on. Read at every Acquire.
    static std::string SessionBusAddress();

private:
    // Closes the connection, if any, and forgets the request.
    void LeaveBus();

    const int replyTimeoutMs_;
    mutable std::mutex mutex_;
    // The bus connection that holds the request, or that still waits for an
    // answer that did not come in time; "" when none.
    std::string connection_;
    std::string handle_;  // the Request object's path; "" when none was granted
    unsigned connections_ = 0;
};

}  // namespace platform::power
