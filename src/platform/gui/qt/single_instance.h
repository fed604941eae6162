// One window per user session. The first start of the program in a session
// holds a lock file in the user's runtime directory for as long as it runs
// and listens on a local socket beside it; a later start finds the lock
// taken, asks the first over the socket to bring its window forward, and
// ends. The kernel lets go of the lock when the first process ends, however
// it ends, so a crash leaves nothing that keeps the next start out.
//
// A session is the user's display: the X display (without its screen
// number) or the Wayland display. Starts on other displays (another seat, a
// remote session) each get their own window, since a window raised on one
// display is nothing the person at another one can see. Platforms without a
// display (offscreen, minimal) are not guarded.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QLocalServer;

namespace platform::gui {

class SingleInstance {
public:
    // Needs the QGuiApplication. `program` names the lock and the socket.
    explicit SingleInstance(const QString& program);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Start {
        First,       // this process shows the window (also when the session
                     // cannot be guarded: no runtime directory, no display);
                     // this object answers later starts while it lives
        Raised,      // another process of the session shows it and was
                     // asked to bring it forward: this one ends
        Unanswered,  // another holds the lock but never answered: this one
                     // ends too, rather than show a second window
    };
    Start Result() const { return start_; }

    // The key of this session ("x11-_0", "wayland-wayland-0"), empty when
    // none applies. From the platform's name and the environment.
    static QString SessionKey(const QString& platformName, const QByteArray& x11Display,
                              const QByteArray& waylandDisplay);

private:
    Start start_ = Start::First;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

// Brings the program's windows to the front: the modal dialog the user
// must answer first (a box or file dialog, else the main dialog), with the
// windows it belongs to beneath it; it takes the focus. A non-empty
// `activationToken` is the asking start's XDG activation token, handed on
// to the display server so that it may let the window take the focus.
void RaiseWindows(const QByteArray& activationToken = {});

}  // namespace platform::gui
