// Stand-ins for the services that the sleep locks talk to: a private message
// bus (its own dbus-daemon) and a service on it, served by a thread of its own
// so that callers can block on its answers as they do on the real ones.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <string>

namespace fake {

// dbus-daemon on a socket in a temporary folder, for this process only.
class PrivateBus {
public:
    // `type`: "system" or "session", the bus it stands in for.
    explicit PrivateBus(const char* type);
    ~PrivateBus();
    bool Started() const { return !address_.empty(); }
    const std::string& Address() const { return address_; }
    std::string Error() const { return error_; }

private:
    QProcess daemon_;
    std::string folder_;
    std::string address_;
    std::string error_;
};

// A well-known name on a private bus with one object, whose exported slots
// answer the calls.
class Service : public QObject {
public:
    enum class Answer { Grant, Refuse, Silent };

    ~Service() override;
    bool Registered() const { return registered_; }
    // How calls are answered: granted, refused with AccessDenied, or never.
    void SetAnswer(Answer answer) { answer_ = answer; }
    // Takes the name off the bus (the service absent) or puts it back.
    void SetPresent(bool present);
    // Whether a connection with this unique name is on the bus.
    bool OnBus(const QString& uniqueName) const;

protected:
    Service(const std::string& address, QString service, QString path);
    // Registers the object and the name; the last step of a subclass's
    // constructor, so that no call meets a half-built object.
    void Start();
    // Leaves the bus and ends the thread; the first step of a subclass's
    // destructor, so that no call meets a half-gone object.
    void Stop();
    QDBusConnection Bus() const { return QDBusConnection(connection_); }
    // Whether `message` is to be granted now; otherwise it is refused (the
    // error sent here) or left unanswered.
    bool Granted(const QDBusMessage& message);
    // Answers `message` with `error` instead of the slot's result.
    void Refuse(const QDBusMessage& message, const QString& error);

private:
    QThread thread_;
    QString connection_, service_, path_;
    bool registered_ = false;
    std::atomic<Answer> answer_{Answer::Grant};
};

// Whether every copy of the pipe's write end is closed, waiting at most
// `waitMs` for it.
bool HungUp(int readEnd, int waitMs);

// Whether `condition` holds, asking again for at most `waitMs`: for what the
// bus brings about in its own time.
bool Eventually(const std::function<bool()>& condition, int waitMs);

}  // namespace fake
