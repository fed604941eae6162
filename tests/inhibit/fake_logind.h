// A stand-in for systemd-logind: a private message bus (its own dbus-daemon)
// and, on it, an object that answers Inhibit as logind does, with the write
// end of a pipe. The test keeps the read end: it hangs up once every copy of
// the lock descriptor is closed, which is how the test sees a release.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

// dbus-daemon on a socket in a temporary folder, for this process only.
class PrivateBus {
public:
    PrivateBus();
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

struct InhibitCall {
    QString what, who, why, mode;
    int readEnd = -1;  // the test's end of the lock's pipe
};

class Logind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    enum class Answer { Grant, Refuse, Silent };

    // Registers org.freedesktop.login1 on the bus at `address`, served by a
    // thread of its own (the callers block on the answer).
    explicit Logind(const std::string& address);
    ~Logind() override;
    bool Registered() const { return registered_; }

    void SetAnswer(Answer answer) { answer_ = answer; }
    // Takes the name off the bus (logind absent) or puts it back.
    void SetPresent(bool present);
    std::vector<InhibitCall> Calls() const;
    void Forget();

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode, const QDBusMessage& message);

private:
    QThread thread_;
    QString connection_;
    bool registered_ = false;
    std::atomic<Answer> answer_{Answer::Grant};
    mutable std::mutex mutex_;
    std::vector<InhibitCall> calls_;
};

// Whether every copy of the pipe's write end is closed, waiting at most
// `waitMs` for it.
bool HungUp(int readEnd, int waitMs);

}  // namespace fake
