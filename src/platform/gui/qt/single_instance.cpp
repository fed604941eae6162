#include "platform/gui/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform::gui {
namespace {

// How long a later start keeps knocking: the first one may have just taken
// the lock and not be listening yet.
constexpr auto kKnockFor = std::chrono::seconds(5);
constexpr int kKnockPauseMs = 50;
// A request is one short line; anything longer is no request of ours.
constexpr qsizetype kRequestLimit = 1024;
constexpr char kRaise[] = "raise";

// Letters, digits, dot, dash and underscore; anything else becomes '_'.
QString FileNamePart(const QByteArray& text) {
    QString part;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        part += plain ? QChar(c) : QChar('_');
    }
    return part;
}

// An XDG activation token as a display server hands it out: printable, no
// spaces, and short. Anything else is dropped rather than passed on.
QByteArray CleanToken(const QByteArray& token) {
    if (token.size() > 512) return {};
    for (const char c : token) {
        if (c <= ' ' || c > '~') return {};
    }
    return token;
}

// The request of a later start: "raise" and, after a space, its token.
void Serve(QLocalSocket* peer) {
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
        if (!peer->canReadLine()) {
            if (peer->bytesAvailable() > kRequestLimit) peer->abort();
            return;
        }
        const QByteArray line = peer->readLine(kRequestLimit).trimmed();
        const qsizetype space = line.indexOf(' ');
        const QByteArray verb = space < 0 ? line : line.left(space);
        if (verb == kRaise) RaiseWindows(space < 0 ? QByteArray() : CleanToken(line.mid(space + 1)));
        peer->disconnectFromServer();
    });
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
}

// Asks the first start to come forward; false when nobody listens (yet).
bool Knock(const QString& socketPath) {
    QByteArray request = kRaise;
    const QByteArray token = CleanToken(qgetenv("XDG_ACTIVATION_TOKEN"));
    if (!token.isEmpty()) request += ' ' + token;
    request += '\n';
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kKnockPauseMs)) return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(1000)) return false;
    socket.disconnectFromServer();
    return true;
}

enum class Lock { Taken, Held, Error };

// flock(2) on the lock file; on Taken, `fd` is the descriptor that holds it.
Lock TryLock(const QByteArray& path, int& fd, int& error) {
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return Lock::Error;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked < 0 && errno == EINTR);
    if (locked == 0) return Lock::Taken;
    error = errno;
    ::close(fd);
    fd = -1;
    return error == EWOULDBLOCK ? Lock::Held : Lock::Error;
}

}  // namespace

QString SingleInstance::SessionKey(const QString& platformName, const QByteArray& x11Display,
                                   const QByteArray& waylandDisplay) {
    if (platformName == QLatin1String("xcb")) {
        // host:display.screen: every screen of one display is one session.
        QByteArray display = x11Display;
        const qsizetype colon = display.lastIndexOf(':');
        const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
        if (colon >= 0 && dot > colon) display.truncate(dot);
        return QStringLiteral("x11-") + FileNamePart(display);
    }
    if (platformName.startsWith(QLatin1String("wayland"))) {
        // Unset, clients connect to "wayland-0".
        const QByteArray display = waylandDisplay.isEmpty() ? QByteArray("wayland-0") : waylandDisplay;
        return QStringLiteral("wayland-") + FileNamePart(display);
    }
    return {};
}

SingleInstance::SingleInstance(const QString& program) {
    const QString key = SessionKey(QGuiApplication::platformName(), qgetenv("DISPLAY"),
                                   qgetenv("WAYLAND_DISPLAY"));
    // The runtime directory is the user's own (mode 0700): nobody else can
    // take the lock or the socket name from us.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (key.isEmpty() || dir.isEmpty()) return;
    const QString base = QDir(dir).filePath(program + QLatin1Char('.') + key);
    const QString socketPath = base + QStringLiteral(".socket");
    if (socketPath.toLocal8Bit().size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
        qWarning("%s: the runtime directory's path is too long for a socket: one window per "
                 "session is not kept",
                 qPrintable(program));
        return;
    }

    const QByteArray lockPath = QFile::encodeName(base + QStringLiteral(".lock"));
    const auto deadline = std::chrono::steady_clock::now() + kKnockFor;
    int fd = -1;
    for (;;) {
        int error = 0;
        const Lock lock = TryLock(lockPath, fd, error);
        if (lock == Lock::Taken) break;
        if (lock == Lock::Error) {
            qWarning("%s: cannot lock %s (%s): one window per session is not kept",
                     qPrintable(program), lockPath.constData(), strerror(error));
            return;
        }
        // The first one may not listen yet, or may have ended meanwhile (the
        // next try of the lock then makes this one first).
        if (Knock(socketPath)) {
            start_ = Start::Raised;
            qInfo("%s already runs in this session: its window was brought forward",
                  qPrintable(program));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            start_ = Start::Unanswered;
            qWarning("%s already runs in this session but did not answer on %s",
                     qPrintable(program), qPrintable(socketPath));
            return;
        }
        QThread::msleep(kKnockPauseMs);
    }

    // Whoever held the lock before us is gone: a socket left behind is its.
    QLocalServer::removeServer(socketPath);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) {
        // Later starts could not reach us: they must not find the lock held.
        qWarning("%s: cannot listen on %s (%s): one window per session is not kept",
                 qPrintable(program), qPrintable(socketPath), qPrintable(server_->errorString()));
        server_.reset();
        ::close(fd);
        return;
    }
    lockFd_ = fd;
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* peer = server->nextPendingConnection()) Serve(peer);
    });
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();  // removes the socket file
    server_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
}

void RaiseWindows(const QByteArray& activationToken) {
    // While the program shows its window, the dialog runs modally, and so
    // does a box or file dialog on it: the innermost one is the window the
    // user must answer first. None yet (still starting): the window comes
    // up in front on its own.
    QWidget* front = QApplication::activeModalWidget();
    if (!front) return;
    // Its owners come up with it, from the main dialog on.
    std::vector<QWidget*> stack;
    for (QWidget* window = front; window;
         window = window->parentWidget() ? window->parentWidget()->window() : nullptr) {
        stack.push_back(window);
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        QWidget* window = *it;
        if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->raise();
    }
    // Wayland lets a window take the focus only with a token the display
    // server gave for a user's action, here the later start's, handed over
    // the way the xdg-activation protocol describes: in the environment the
    // platform reads when asked to activate.
    if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    front->activateWindow();
}

}  // namespace platform::gui
