// A stand-in for systemd-logind on a private system bus: Inhibit answered as
// logind does, with the write end of a pipe. The test keeps the read end: it
// hangs up once every copy of the lock descriptor is closed, which is how the
// test sees a release.
#pragma once

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QStringList>
#include <mutex>
#include <string>
#include <vector>

#include "fake_bus.h"

namespace fake {

struct InhibitCall {
    QString what, who, why, mode;
    bool granted = false;
    int readEnd = -1;  // the test's end of the lock's pipe, when granted
};

class Logind : public Service {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit Logind(const std::string& address);
    ~Logind() override;

    // Refuses with `error` every lock that asks for one of `kinds`, as
    // logind's policy does where it wants an authorisation the caller has
    // not got; an empty list refuses none.
    void RefuseKinds(const QStringList& kinds, const QString& error);
    // Every call so far, answered or not.
    std::vector<InhibitCall> Calls() const;
    void Forget();

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode, const QDBusMessage& message);

private:
    mutable std::mutex mutex_;
    std::vector<InhibitCall> calls_;
    QStringList refusedKinds_;
    QString refusal_;
};

}  // namespace fake
