#include "fake_bus.h"

#include <poll.h>
#include <stdlib.h>

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <chrono>
#include <thread>

namespace fake {

PrivateBus::PrivateBus(const char* type) {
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
                   "  <type>%2</type>\n"
                   "  <listen>unix:path=%1/socket</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n")
                   .arg(QString::fromStdString(folder_), QString::fromLatin1(type))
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

Service::Service(const std::string& address, QString service, QString path)
    : service_(std::move(service)), path_(std::move(path)) {
    static std::atomic<int> count = 0;
    connection_ = QStringLiteral("fake-service-%1").arg(++count);
    thread_.start();
    moveToThread(&thread_);
    QDBusConnection::connectToBus(QString::fromStdString(address), connection_);
}

Service::~Service() { Stop(); }

void Service::Start() {
    QDBusConnection bus = Bus();
    registered_ = bus.isConnected() && bus.registerObject(path_, this, QDBusConnection::ExportAllSlots) &&
                  bus.registerService(service_);
}

void Service::Stop() {
    if (!thread_.isRunning()) return;
    QDBusConnection::disconnectFromBus(connection_);
    thread_.quit();
    thread_.wait();
}

void Service::SetPresent(bool present) {
    QDBusConnection bus = Bus();
    if (present) {
        bus.registerService(service_);
    } else {
        bus.unregisterService(service_);
    }
}

bool Service::OnBus(const QString& uniqueName) const {
    return Bus().interface()->isServiceRegistered(uniqueName).value();
}

bool Service::Granted(const QDBusMessage& message) {
    const Answer answer = answer_;
    if (answer == Answer::Grant) return true;
    if (answer == Answer::Refuse) {
        Refuse(message, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    } else {
        message.setDelayedReply(true);  // and never answered
    }
    return false;
}

void Service::Refuse(const QDBusMessage& message, const QString& error) {
    message.setDelayedReply(true);
    Bus().send(message.createErrorReply(error, QStringLiteral("Permission denied")));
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

bool Eventually(const std::function<bool()>& condition, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace fake
