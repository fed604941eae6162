// A stand-in for the desktop portal on a private session bus:
// org.freedesktop.portal.Inhibit answered as the portal documents it, with
// the path of a Request object that is exported at once and ends the
// inhibition when Close is called on it.
#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <string>
#include <vector>

#include "fake_bus.h"

namespace fake {

struct PortalCall {
    QString window;
    uint flags = 0;
    QString reason, token;
    QString sender;  // the caller's unique name
    QString handle;  // the Request's path, when granted
    bool closed = false;
    QString closedBy;  // who called Close
};

class Portal : public Service {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    explicit Portal(const std::string& address);
    ~Portal() override;

    std::vector<PortalCall> Calls() const;
    void Forget();
    // A Request's Close, from its object.
    void Closed(const QString& handle, const QString& sender);

public slots:
    QDBusObjectPath Inhibit(const QString& window, uint flags, const QVariantMap& options,
                            const QDBusMessage& message);

private:
    mutable std::mutex mutex_;
    std::vector<PortalCall> calls_;
};

// The Request object of one inhibition.
class PortalRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    PortalRequest(Portal& portal, QString handle);

public slots:
    void Close(const QDBusMessage& message);

private:
    Portal& portal_;
    const QString handle_;
};

}  // namespace fake
