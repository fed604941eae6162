// Driving the running program through its Qt widgets, as a user would: find
// the main window, its button and bar, the message box or file dialog that
// is up, type a path, press Enter or Escape. The demo's guided tour and the
// Qt tests of the whole program are written with it.
//
// Everything here runs on the window thread. A Script is a list of steps,
// each waiting for a condition and then acting; a timer checks the current
// step, so the steps run inside whatever modal loop is up at the time (the
// dialog's, a message box's, the file dialog's) without nesting loops of
// their own; an action that opens a modal box leaves the script running
// inside it. Every step has a time limit; a script that runs out stops the
// worker and closes everything, so a failing run ends instead of hanging.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

class QDialog;
class QFileDialog;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tour {

// ---- the program's windows ----------------------------------------------

// The main dialog's widget (nullptr before it exists or after it ended).
QDialog* MainWindow();
QPushButton* UpdateButton();
QProgressBar* ProgressBar();
QLabel* DoneText();
QLabel* InstructionText();

// The message box or file dialog that is up, if any.
QMessageBox* OpenBox();
QFileDialog* OpenFileDialog();

// ---- acting as the user -------------------------------------------------

// Clicks the update button with the mouse.
void ClickUpdate();
// Types `path` into the file dialog's file name field and presses Enter.
// (Choosing the file through the list is not reliable: the list fills in
// the background, and a selection made before it has loaded selects
// nothing.)
void ChooseFile(QFileDialog* dialog, const QString& path);
// Presses Enter (the box's default button, OK) or Escape (Cancel; OK for a
// box that has only OK).
void PressEnter(QMessageBox* box);
void PressEscape(QMessageBox* box);
// Presses Escape on the main window (the same command as its close box).
void PressEscapeOnMainWindow();

// ---- pictures -----------------------------------------------------------

// The main window as the user sees it, with whatever box or file dialog is
// up drawn over its middle. The platform may not draw window frames (the
// offscreen one draws none), so each window gets a plain caption strip with
// its title above it.
QImage Picture();

// ---- scripts ------------------------------------------------------------

class Script : public QObject {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    explicit Script(int defaultTimeoutMs = 10000);
    ~Script() override;

    // Waits until `ready` holds, then runs `act`.
    Script& Step(QString name, Condition ready, Action act, int timeoutMs = 0);
    // Just waits until `ready` holds.
    Script& WaitFor(QString name, Condition ready, int timeoutMs = 0);

    // Starts checking; the steps run as the program's loops turn.
    void Start();
    // Runs, right now, the steps whose conditions hold, in order: after the
    // program's last loop has ended no timer checks them any more.
    void Drain();

    bool Done() const { return m_next == m_steps.size() && !m_failed; }
    bool Failed() const { return m_failed; }
    // The name of the step that ran out of time, empty if none.
    QString Failure() const { return m_failure; }
    // Called with each step's name when it has acted.
    std::function<void(const QString&)> onStep;

private:
    struct Entry {
        QString name;
        Condition ready;
        Action act;
        int timeoutMs;
    };
    void Tick();
    void Abort();

    std::vector<Entry> m_steps;
    std::size_t m_next = 0;
    int m_defaultTimeoutMs;
    qint64 m_stepStartedMs = 0;
    bool m_failed = false;
    bool m_acting = false;  // an action is scheduled and has not begun
    QString m_failure;
    QTimer m_timer;
};

}  // namespace tour
