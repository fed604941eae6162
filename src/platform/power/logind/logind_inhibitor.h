// The inhibitor on Linux's system side: a "block" lock from systemd-logind
// (org.freedesktop.login1.Manager.Inhibit) over the system bus. logind hands
// back a file descriptor; the lock lasts while it is open, so letting go is
// closing it, and a program that dies lets go on its own.
//
// The lock asked for first is wider than sleep and idle: logind ignores
// "sleep" block locks for the lid switch by default (LidSwitchIgnoreInhibited
// in logind.conf) but always honours the low-level "handle-*" locks, and
// "shutdown" keeps a power-off or reboot from cutting the write short. Those
// may need an authorisation that logind's policy refuses (for example to a
// remote session); the lock then falls back to "sleep:idle".
#pragma once

#include <mutex>
#include <string>

#include "platform/power/inhibit.h"

namespace platform::power {

class LogindInhibitor : public Inhibitor {
public:
    // What is asked for, in order: the wide lock, and the one taken when
    // logind refuses it.
    static constexpr char16_t kWideLock[] =
        u"sleep:idle:shutdown:handle-lid-switch:handle-suspend-key:handle-hibernate-key";
    static constexpr char16_t kFallbackLock[] = u"sleep:idle";

    // `replyTimeoutMs` bounds each wait for logind's answer.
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
