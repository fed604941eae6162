#include "platform/power/portal/portal_inhibitor.h"

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdlib>
#include <random>

#include "platform/debug.h"

namespace platform::power {
namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

// A value in a D-Bus address: bytes outside the few that may stand as they
// are become %XX.
std::string EscapeAddressValue(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_' || byte == '/' ||
                           byte == '.' || byte == '\\' || byte == '*';
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

// The last element of the Request's path: unique and not guessable, so that
// no other program's request can take its place.
QString NewHandleToken() {
    std::random_device random;
    const std::uint64_t number = (static_cast<std::uint64_t>(random()) << 32) | random();
    return QStringLiteral("zentiq_%1").arg(number, 16, 16, QLatin1Char('0'));
}

}  // namespace

PortalInhibitor::PortalInhibitor(int replyTimeoutMs) : replyTimeoutMs_(replyTimeoutMs) {}

PortalInhibitor::~PortalInhibitor() { Release(); }

std::string PortalInhibitor::SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
    return "unix:path=" + EscapeAddressValue(socket);
}

bool PortalInhibitor::Acquire(const std::u16string& why) {
    std::lock_guard lock(mutex_);
    if (!handle_.empty()) return true;
    LeaveBus();  // one still waiting on an earlier request that had no answer

    const std::string address = SessionBusAddress();
    if (address.empty()) {
        platform::DebugPrintf(u"desktop lock: no session bus; the update goes on without it\n");
        return false;
    }
    const QString name = QStringLiteral("zentiq-portal-%1").arg(++connections_);
    QString handle;
    bool unanswered = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
        if (!bus.isConnected()) {
            platform::DebugPrintf(u"desktop lock: no session bus at %s; the update goes on without it\n",
                                  QString::fromStdString(address).toStdU16String());
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
            const QVariantMap options{{QStringLiteral("handle_token"), NewHandleToken()},
                                      {QStringLiteral("reason"), QString::fromStdU16String(why)}};
            // No parent window: the call shows nothing of its own.
            call << QString() << static_cast<uint>(kFlags) << options;
            const QDBusMessage reply = bus.call(call, QDBus::Block, replyTimeoutMs_);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                platform::DebugPrintf(
                    u"desktop lock: the portal did not grant it (%s); the update goes on without it\n",
                    reply.errorName().toStdU16String());
                unanswered = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
            } else {
                handle = reply.arguments().isEmpty() ? QString()
                                                     : reply.arguments().first().value<QDBusObjectPath>().path();
                if (handle.isEmpty()) {
                    platform::DebugPrintf(
                        u"desktop lock: the portal's answer names no request; the update goes on without it\n");
                }
            }
        }
    }
    if (handle.isEmpty()) {
        // A portal that is slow to start may still grant a request after we
        // stopped waiting. What a caller that leaves the bus asked for is
        // ended (the portal documents it for its sessions), but only what
        // exists by then: the connection that asked stays until the update
        // ends, and leaving the bus then ends a late request too.
        if (unanswered) {
            connection_ = name.toStdString();
        } else {
            QDBusConnection::disconnectFromBus(name);
        }
        return false;
    }
    connection_ = name.toStdString();
    handle_ = handle.toStdString();
    platform::DebugPrintf(u"desktop lock taken\n");
    return true;
}

void PortalInhibitor::Release() {
    std::lock_guard lock(mutex_);
    if (connection_.empty()) return;
    if (handle_.empty()) {
        LeaveBus();
        platform::DebugPrintf(u"desktop lock: the connection that waited for the portal's answer is closed\n");
        return;
    }
    const QString name = QString::fromStdString(connection_);
    QDBusMessage reply;
    {
        QDBusConnection bus(name);
        reply = bus.call(QDBusMessage::createMethodCall(kPortal, QString::fromStdString(handle_),
                                                        QStringLiteral("org.freedesktop.portal.Request"),
                                                        QStringLiteral("Close")),
                         QDBus::Block, replyTimeoutMs_);
    }
    LeaveBus();
    if (reply.type() == QDBusMessage::ReplyMessage) {
        platform::DebugPrintf(u"desktop lock released\n");
    } else {
        platform::DebugPrintf(
            u"desktop lock: the portal did not confirm the release (%s); our connection to it is closed\n",
            reply.errorName().toStdU16String());
    }
}

bool PortalInhibitor::Held() const {
    std::lock_guard lock(mutex_);
    return !handle_.empty();
}

void PortalInhibitor::LeaveBus() {
    if (connection_.empty()) return;
    QDBusConnection::disconnectFromBus(QString::fromStdString(connection_));
    connection_.clear();
    handle_.clear();
}

}  // namespace platform::power
