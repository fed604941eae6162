// The inhibitor on Linux: a "block" lock on sleep and idle from
// systemd-logind (org.freedesktop.login1.Manager.Inhibit) over the system
// bus. logind hands back a file descriptor; the lock lasts while it is open,
// so letting go is closing it, and a program that dies lets go on its own.
#pragma once

#include <mutex>
#include <string>

#include "platform/power/inhibit.h"

namespace platform::power {

class LogindInhibitor : public Inhibitor {
public:
    // `replyTimeoutMs` bounds the wait for logind's answer.
    explicit LogindInhibitor(int replyTimeoutMs = 3000);
    ~LogindInhibitor() override;

    bool Acquire(const std::u16string& why) override;
    void Release() override;
    bool Held() const override;

    // The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard
    // socket. Read at every Acquire.
    static std::string SystemBusAddress();

private:
    const int replyTimeoutMs_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    unsigned connections_ = 0;  // names each short-lived bus connection
};

}  // namespace platform::power
