#include "fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <chrono>

namespace fake {

PrivateBus::PrivateBus() {
    char folder[] = "/tmp/zentiq-bus-XXXXXX";
    if (!mkdtemp(folder)) {
        error_ = "no temporary folder";
        return;
    }
    folder_ = folder;
    const QString config = QString::fromStdString(folder_ + "/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        error_ = "cannot write the bus configuration";
        return;
    }
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>system</type>\n"
                   "  <listen>unix:path=%1/socket</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n")
                   .arg(QString::fromStdString(folder_))
                   .toUtf8());
    file.close();
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config,
                   QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(5000)) {
        error_ = "dbus-daemon cannot be started: " + daemon_.errorString().toStdString();
        return;
    }
    // The daemon prints its address once it listens.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    const QByteArray line = daemon_.readLine().trimmed();
    if (line.isEmpty()) {
        error_ = "dbus-daemon printed no address";
        return;
    }
    address_ = line.toStdString();
}

PrivateBus::~PrivateBus() {
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    if (!folder_.empty()) QDir(QString::fromStdString(folder_)).removeRecursively();
}

Logind::Logind(const std::string& address) {
    static int count = 0;
    connection_ = QStringLiteral("fake-logind-%1").arg(++count);
    thread_.start();
    moveToThread(&thread_);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), connection_);
    registered_ = bus.isConnected() &&
                  bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                                     QDBusConnection::ExportAllSlots) &&
                  bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

Logind::~Logind() {
    QDBusConnection::disconnectFromBus(connection_);
    thread_.quit();
    thread_.wait();
    for (const InhibitCall& call : calls_) ::close(call.readEnd);
}

void Logind::SetPresent(bool present) {
    QDBusConnection bus(connection_);
    if (present) {
        bus.registerService(QStringLiteral("org.freedesktop.login1"));
    } else {
        bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
    }
}

std::vector<InhibitCall> Logind::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void Logind::Forget() {
    std::lock_guard lock(mutex_);
    for (const InhibitCall& call : calls_) ::close(call.readEnd);
    calls_.clear();
}

QDBusUnixFileDescriptor Logind::Inhibit(const QString& what, const QString& who, const QString& why,
                                        const QString& mode, const QDBusMessage& message) {
    const Answer answer = answer_;
    if (answer != Answer::Grant) {
        message.setDelayedReply(true);
        if (answer == Answer::Refuse) {
            QDBusConnection(connection_)
                .send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                               QStringLiteral("Permission denied")));
        }
        return {};
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    QDBusUnixFileDescriptor lock(fds[1]);  // takes a copy
    ::close(fds[1]);
    std::lock_guard guard(mutex_);
    calls_.push_back({what, who, why, mode, fds[0]});
    return lock;
}

bool HungUp(int readEnd, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        pollfd p{readEnd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0 && (p.revents & POLLHUP)) return true;
        if (left <= 0) return false;
    }
}

}  // namespace fake
