#include "fake_portal.h"

#include <QDBusConnection>
#include <QRegularExpression>

namespace fake {

Portal::Portal(const std::string& address)
    : Service(address, QStringLiteral("org.freedesktop.portal.Desktop"),
              QStringLiteral("/org/freedesktop/portal/desktop")) {
    Start();
}

Portal::~Portal() { Stop(); }

std::vector<PortalCall> Portal::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void Portal::Forget() {
    std::lock_guard lock(mutex_);
    for (const PortalCall& call : calls_) {
        if (!call.handle.isEmpty() && !call.closed) Bus().unregisterObject(call.handle);
    }
    calls_.clear();
}

void Portal::Closed(const QString& handle, const QString& sender) {
    std::lock_guard lock(mutex_);
    for (PortalCall& call : calls_) {
        if (call.handle != handle) continue;
        call.closed = true;
        call.closedBy = sender;
        Bus().unregisterObject(handle);
    }
}

QDBusObjectPath Portal::Inhibit(const QString& window, uint flags, const QVariantMap& options,
                                const QDBusMessage& message) {
    std::lock_guard lock(mutex_);
    PortalCall& call = calls_.emplace_back();
    call.window = window;
    call.flags = flags;
    call.reason = options.value(QStringLiteral("reason")).toString();
    call.token = options.value(QStringLiteral("handle_token")).toString();
    call.sender = message.service();
    // The token becomes the last element of the Request's path.
    static const QRegularExpression element(QStringLiteral("^[A-Za-z0-9_]+$"));
    if (!element.match(call.token).hasMatch()) {
        Refuse(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        return {};
    }
    if (!Granted(message)) return {};
    QString sender = call.sender.mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, call.token);
    auto* request = new PortalRequest(*this, handle);  // a child: lives as long as the portal
    if (!Bus().registerObject(handle, request, QDBusConnection::ExportAllSlots)) {
        Refuse(message, QStringLiteral("org.freedesktop.DBus.Error.Failed"));
        return {};
    }
    call.handle = handle;
    return QDBusObjectPath(handle);
}

PortalRequest::PortalRequest(Portal& portal, QString handle)
    : QObject(&portal), portal_(portal), handle_(std::move(handle)) {}

void PortalRequest::Close(const QDBusMessage& message) { portal_.Closed(handle_, message.service()); }

}  // namespace fake
