#include "fake_logind.h"

#include <fcntl.h>
#include <unistd.h>

namespace fake {

Logind::Logind(const std::string& address)
    : Service(address, QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1")) {
    Start();
}

Logind::~Logind() {
    Stop();
    Forget();
}

void Logind::RefuseKinds(const QStringList& kinds, const QString& error) {
    std::lock_guard lock(mutex_);
    refusedKinds_ = kinds;
    refusal_ = error;
}

std::vector<InhibitCall> Logind::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void Logind::Forget() {
    std::lock_guard lock(mutex_);
    for (const InhibitCall& call : calls_) {
        if (call.readEnd >= 0) ::close(call.readEnd);
    }
    calls_.clear();
}

QDBusUnixFileDescriptor Logind::Inhibit(const QString& what, const QString& who, const QString& why,
                                        const QString& mode, const QDBusMessage& message) {
    std::lock_guard guard(mutex_);
    InhibitCall& call = calls_.emplace_back();
    call.what = what;
    call.who = who;
    call.why = why;
    call.mode = mode;
    for (const QString& kind : what.split(QLatin1Char(':'))) {
        if (refusedKinds_.contains(kind)) {
            Refuse(message, refusal_);
            return {};
        }
    }
    if (!Granted(message)) return {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    QDBusUnixFileDescriptor lock(fds[1]);  // takes a copy
    ::close(fds[1]);
    call.granted = true;
    call.readEnd = fds[0];
    return lock;
}

}  // namespace fake
