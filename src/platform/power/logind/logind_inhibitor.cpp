#include "platform/power/logind/logind_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <cstdlib>

#include "platform/debug.h"

namespace platform::power {
namespace {

constexpr char kStandardSystemBus[] = "unix:path=/run/dbus/system_bus_socket";

// Errors that mean nobody answered (no logind, a silent one, a lost bus)
// rather than that logind said no: asking again for less would only wait
// again.
bool NobodyAnswered(const QString& error) {
    for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown",
                             "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoReply",
                             "org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut",
                             "org.freedesktop.DBus.Error.Disconnected"}) {
        if (error == QLatin1String(name)) return true;
    }
    return false;
}

}  // namespace

LogindInhibitor::LogindInhibitor(int replyTimeoutMs) : replyTimeoutMs_(replyTimeoutMs) {}

LogindInhibitor::~LogindInhibitor() { Release(); }

std::string LogindInhibitor::SystemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : kStandardSystemBus;
}

bool LogindInhibitor::Acquire(const std::u16string& why) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) return true;

    // A connection of its own for each lock, closed again at once: the
    // process-wide system bus connection would keep the first address it
    // saw, and the lock itself is the descriptor, not the connection.
    const QString name = QStringLiteral("zentiq-inhibit-%1").arg(++connections_);
    const QString address = QString::fromStdString(SystemBusAddress());
    int fd = -1;
    const char16_t* taken = nullptr;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            platform::DebugPrintf(u"sleep lock: no system bus at %s; the update goes on without it\n",
                                  address.toStdU16String());
        }
        for (const char16_t* what : {kWideLock, kFallbackLock}) {
            if (!bus.isConnected()) break;
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            call << QString::fromUtf16(what) << QStringLiteral("zentiq-update") << QString::fromStdU16String(why)
                 << QStringLiteral("block");
            const QDBusMessage reply = bus.call(call, QDBus::Block, replyTimeoutMs_);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                const QString error = reply.errorName();
                if (what == kWideLock && !NobodyAnswered(error)) {
                    platform::DebugPrintf(u"sleep lock: logind refused %s (%s); asking for %s only\n", what,
                                          error.toStdU16String(), kFallbackLock);
                    continue;
                }
                platform::DebugPrintf(u"sleep lock: logind did not grant it (%s); the update goes on without it\n",
                                      error.toStdU16String());
                break;
            }
            const QDBusUnixFileDescriptor lockFd =
                reply.arguments().isEmpty() ? QDBusUnixFileDescriptor()
                                            : reply.arguments().first().value<QDBusUnixFileDescriptor>();
            if (!lockFd.isValid()) {
                platform::DebugPrintf(
                    u"sleep lock: logind's answer holds no descriptor; the update goes on without it\n");
                break;
            }
            // Our own copy: the message's goes with the message.
            fd = fcntl(lockFd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                platform::DebugPrintf(
                    u"sleep lock: logind's descriptor cannot be kept (errno %d); the update goes on without it\n",
                    errno);
            }
            taken = what;
            break;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    if (fd < 0) return false;
    fd_ = fd;
    platform::DebugPrintf(u"sleep lock taken (%s)\n", taken);
    return true;
}

void LogindInhibitor::Release() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    platform::DebugPrintf(u"sleep lock released\n");
}

bool LogindInhibitor::Held() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

}  // namespace platform::power
