#include "ui/tour/Tour.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "platform/gui/backend.h"
#include "platform/gui/qt/qt_backend.h"
#include "ui/UpdateDlg.h"

namespace tour {
namespace {

platform::gui::QtBackend* Backend() {
    if (!platform::gui::HasBackend()) return nullptr;
    return dynamic_cast<platform::gui::QtBackend*>(&platform::gui::Current());
}

// The running dialog: the application's main window while InitInstance runs.
CUpdateDlg* Dialog() {
    CWinApp* app = AfxGetApp();
    return app ? dynamic_cast<CUpdateDlg*>(app->m_pMainWnd) : nullptr;
}

QWidget* Control(int id) {
    auto* qt = Backend();
    CUpdateDlg* dlg = Dialog();
    if (!qt || !dlg || !dlg->m_hWnd) return nullptr;
    const HWND control = qt->GetControl(dlg->m_hWnd, id);
    return control ? qt->Widget(control) : nullptr;
}

template <typename T>
T* Visible() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
    }
    return nullptr;
}

constexpr int kCaptionHeight = 26;

// A window with a caption strip carrying its title above it.
QImage Framed(QWidget* window) {
    const QImage client = window->grab().toImage();
    QImage framed(client.width() + 2, client.height() + kCaptionHeight + 1,
                  QImage::Format_ARGB32_Premultiplied);
    framed.fill(QColor(0x5a, 0x63, 0x70));
    QPainter painter(&framed);
    QFont font = window->font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(10, 0, framed.width() - 20, kCaptionHeight),
                     Qt::AlignVCenter | Qt::AlignLeft, window->windowTitle());
    painter.drawImage(1, kCaptionHeight, client);
    return framed;
}

}  // namespace

QDialog* MainWindow() {
    auto* qt = Backend();
    CUpdateDlg* dlg = Dialog();
    if (!qt || !dlg || !dlg->m_hWnd) return nullptr;
    return qobject_cast<QDialog*>(qt->Widget(dlg->m_hWnd));
}

QPushButton* UpdateButton() { return qobject_cast<QPushButton*>(Control(IDC_UPDATE)); }
QProgressBar* ProgressBar() { return qobject_cast<QProgressBar*>(Control(IDC_PROGRESS)); }
QLabel* DoneText() { return qobject_cast<QLabel*>(Control(IDC_DONE_TEXT)); }
QLabel* InstructionText() { return qobject_cast<QLabel*>(Control(IDC_INSTRUCTIONS)); }

QMessageBox* OpenBox() { return Visible<QMessageBox>(); }
QFileDialog* OpenFileDialog() { return Visible<QFileDialog>(); }

void ClickUpdate() {
    if (QPushButton* button = UpdateButton()) QTest::mouseClick(button, Qt::LeftButton);
}

void ChooseFile(QFileDialog* dialog, const QString& path) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) {
        dialog->reject();
        return;
    }
    name->setFocus();
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
}

void PressEnter(QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }
void PressEscape(QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }

void PressEscapeOnMainWindow() {
    if (QDialog* window = MainWindow()) QTest::keyClick(window, Qt::Key_Escape);
}

QImage Picture() {
    QDialog* window = MainWindow();
    if (!window) return {};
    const QImage main = Framed(window);
    QWidget* over = OpenBox();
    if (!over) over = OpenFileDialog();
    if (!over) return main;

    const QImage top = Framed(over);
    // The box sits over the middle of the main window, as a desktop shows an
    // owned box; the picture grows to hold both.
    const QRect mainRect(QPoint(0, 0), main.size());
    QRect topRect(QPoint(0, 0), top.size());
    topRect.moveCenter(mainRect.center());
    const QRect all = mainRect.united(topRect).adjusted(-12, -12, 12, 12);
    QImage picture(all.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(0xd8, 0xdc, 0xe2));
    QPainter painter(&picture);
    painter.drawImage(mainRect.topLeft() - all.topLeft(), main);
    painter.fillRect(QRect(topRect.topLeft() - all.topLeft() + QPoint(3, 3), topRect.size()),
                     QColor(0, 0, 0, 60));
    painter.drawImage(topRect.topLeft() - all.topLeft(), top);
    return picture;
}

// ---- Script ---------------------------------------------------------------

namespace {
QElapsedTimer& Clock() {
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock;
}
}  // namespace

Script::Script(int defaultTimeoutMs) : m_defaultTimeoutMs(defaultTimeoutMs) {
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
}

Script::~Script() = default;

Script& Script::Step(QString name, Condition ready, Action act, int timeoutMs) {
    m_steps.push_back({std::move(name), std::move(ready), std::move(act),
                       timeoutMs > 0 ? timeoutMs : m_defaultTimeoutMs});
    return *this;
}

Script& Script::WaitFor(QString name, Condition ready, int timeoutMs) {
    return Step(std::move(name), std::move(ready), [] {}, timeoutMs);
}

void Script::Start() {
    m_next = 0;
    m_failed = false;
    m_failure.clear();
    m_stepStartedMs = Clock().elapsed();
    m_timer.start();
}

void Script::Drain() {
    while (!m_failed && m_next < m_steps.size() && m_steps[m_next].ready()) {
        Entry& step = m_steps[m_next++];
        step.act();
        if (onStep) onStep(step.name);
    }
    if (m_next == m_steps.size()) m_timer.stop();
}

void Script::Tick() {
    if (m_failed) {
        Abort();
        return;
    }
    if (m_next >= m_steps.size()) {
        m_timer.stop();
        return;
    }
    if (m_acting) return;
    Entry& step = m_steps[m_next];
    if (step.ready()) {
        // The action runs from a timer of its own: Qt does not fire a timer
        // again while its handler is still running, so an action that opens a
        // modal box (closing the window asks first) would otherwise stop the
        // script inside that box.
        const std::size_t index = m_next++;
        m_stepStartedMs = Clock().elapsed();
        m_acting = true;
        QTimer::singleShot(0, this, [this, index] {
            m_acting = false;
            m_stepStartedMs = Clock().elapsed();
            Entry& acting = m_steps[index];
            acting.act();
            if (onStep) onStep(acting.name);
        });
        return;
    }
    if (Clock().elapsed() - m_stepStartedMs > step.timeoutMs) {
        m_failed = true;
        m_failure = step.name;
        Abort();
    }
}

void Script::Abort() {
    // Stop the worker without asking, then close whatever is up, one window
    // per tick, until the main window has gone.
    if (CUpdateDlg* dlg = Dialog()) {
        dlg->m_bCloseRequested = true;
        g_bStop = 1;
    }
    if (QMessageBox* box = OpenBox()) {
        box->reject();
    } else if (QFileDialog* files = OpenFileDialog()) {
        files->reject();
    } else if (MainWindow()) {
        PressEscapeOnMainWindow();
    } else {
        m_timer.stop();
    }
}

}  // namespace tour
