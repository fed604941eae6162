#include "platform/gui/qt/qt_backend.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

#include "platform/gui/afxwin.h"
#include "platform/gui/qt/dialog_font.h"

namespace platform::gui {
using qt::DialogFont;
using qt::DialogUnits;
using qt::DialogUnitsOf;

namespace {

// One posted call travels in its own event, so that Qt's queue keeps the
// order and nested loops (message boxes, file dialogs, PumpUntil) serve it.
// An event Qt deletes unrun (its receiver or the application is gone)
// destroys the call with it, which releases a thread waiting on it.
class CallEvent : public QEvent {
public:
    static QEvent::Type Id() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit CallEvent(std::function<void()> call) : QEvent(Id()), call(std::move(call)) {}
    std::function<void()> call;
};

class CallReceiver : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() != CallEvent::Id()) return QObject::event(event);
        if (auto& call = static_cast<CallEvent*>(event)->call) call();
        return true;
    }
};

// The dialog leaves closing to its owner: the close box and Escape become
// IDCANCEL commands, and the owner ends the dialog (or decides not to).
class DialogWidget : public QDialog {
public:
    explicit DialogWidget(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}

    void reject() override {
        if (m_cancel) {
            m_cancel();
        } else {
            QDialog::reject();
        }
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Enter presses the focused push button, as in a Windows dialog, but
        // never a button that merely happens to be first: our template has
        // no default button, and closing the window on Enter would surprise.
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && event->modifiers() == Qt::NoModifier) {
            if (auto* button = qobject_cast<QPushButton*>(focusWidget());
                button && button->isEnabled() && button->isVisible()) {
                button->click();
                event->accept();
                return;
            }
        }
        QDialog::keyPressEvent(event);
    }

private:
    std::function<void()> m_cancel;
};

QString ToQt(const std::u16string& text) { return QString::fromStdU16String(text); }

// Control texts use CR LF line breaks.
QString DisplayText(const std::u16string& text) {
    QString shown = ToQt(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

bool ClassIs(const std::u16string& className, const char* name) {
    return ToQt(className).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

constexpr DWORD kWsVisible = 0x10000000;
constexpr DWORD kWsDisabled = 0x08000000;
constexpr DWORD kWsTabStop = 0x00010000;
constexpr DWORD kBsDefPushButton = 0x1;
constexpr DWORD kBsTypeMask = 0xF;
constexpr DWORD kSsTypeMask = 0x1F;
constexpr DWORD kSsCenter = 0x1;
constexpr DWORD kSsRight = 0x2;
constexpr DWORD kSsLeftNoWordWrap = 0xC;

}  // namespace

QtBackend::QtBackend() : m_windowThread(std::this_thread::get_id()), m_receiver(new CallReceiver) {
    // Once the application is gone nothing will ever run a posted call.
    if (auto* app = QCoreApplication::instance()) {
        m_appGone = QObject::connect(app, &QObject::destroyed, [this] {
            std::lock_guard lock(m_postMutex);
            m_closed = true;
        });
    }
}

QtBackend::~QtBackend() {
    QObject::disconnect(m_appGone);
    Shutdown();
}

void QtBackend::CloseQueue() {
    {
        std::lock_guard lock(m_postMutex);
        m_closed = true;
    }
    if (m_receiver) QCoreApplication::removePostedEvents(m_receiver, CallEvent::Id());
}

void QtBackend::Shutdown() {
    m_shutDown = true;
    CloseQueue();
    // Deleting the receiver deletes the calls still queued for it.
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(m_postMutex);
        std::swap(receiver, m_receiver);
    }
    delete receiver;
    std::map<HWND, Window> windows;
    windows.swap(m_windows);
    for (auto& [handle, window] : windows) {
        if (window.kind == Kind::Dialog && window.widget) delete window.widget.data();
    }
}

bool QtBackend::IsWindowThread() const { return std::this_thread::get_id() == m_windowThread; }

void QtBackend::Post(std::function<void()> call) {
    std::unique_lock lock(m_postMutex);
    if (m_closed || !m_receiver) {
        lock.unlock();
        call = nullptr;  // releases whoever waits for it, outside our lock
        return;
    }
    QCoreApplication::postEvent(m_receiver, new CallEvent(std::move(call)));
}

bool QtBackend::PumpUntil(const std::function<bool()>& done, DWORD maxMs) {
    QElapsedTimer clock;
    clock.start();
    const bool unbounded = maxMs == std::numeric_limits<DWORD>::max();
    while (!done()) {
        const qint64 left = static_cast<qint64>(maxMs) - clock.elapsed();
        if (!unbounded && left <= 0) return false;
        if (!IsWindowThread()) {
            // Another thread has no loop of ours to run; it just waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The timer bounds the wait, since done() may turn true without an
        // event (a flag set by another thread).
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(static_cast<int>(unbounded ? 10 : std::min<qint64>(left, 10)));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QtBackend::Window* QtBackend::Find(HWND window) {
    auto it = m_windows.find(window);
    if (it == m_windows.end() || !it->second.widget) return nullptr;
    return &it->second;
}

const QtBackend::Window* QtBackend::Find(HWND window) const {
    auto it = m_windows.find(window);
    if (it == m_windows.end() || !it->second.widget) return nullptr;
    return &it->second;
}

HWND QtBackend::Add(Window window) {
    const HWND handle = reinterpret_cast<HWND>(m_nextHandle++);
    if (window.kind == Kind::Dialog) window.dialog = handle;
    m_windows.emplace(handle, std::move(window));
    return handle;
}

QWidget* QtBackend::Widget(HWND window) const {
    const Window* found = Find(window);
    return found ? found->widget.data() : nullptr;
}

QWidget* QtBackend::OwnerWidget(HWND owner) const {
    QWidget* widget = Widget(owner);
    return widget ? widget->window() : nullptr;
}

HWND QtBackend::CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) {
    assert(IsWindowThread());
    if (m_modalDepth == 0 && !m_shutDown) {
        // A new window: its thread serves calls again.
        std::lock_guard lock(m_postMutex);
        m_closed = false;
    }
    auto* dialog = new DialogWidget(owner ? std::function<void()>([owner] {
        owner->WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    })
                                          : std::function<void()>());
    // Title bar with a close box only: the dialog has no minimise or maximise
    // box and cannot be resized.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const QFont font = DialogFont(tmpl.typeface, tmpl.pointSize, tmpl.weight, tmpl.italic != 0);
    dialog->setFont(font);
    const DialogUnits units = DialogUnitsOf(font);
    dialog->setFixedSize(units.X(tmpl.cx), units.Y(tmpl.cy));
    dialog->setWindowTitle(ToQt(tmpl.caption));

    Window record;
    record.widget = dialog;
    record.kind = Kind::Dialog;
    record.text = tmpl.caption;
    const HWND dialogHandle = Add(std::move(record));

    for (const res::DialogControl& control : tmpl.controls) {
        Window child;
        child.dialog = dialogHandle;
        child.id = control.id;
        child.text = control.text;
        QWidget* widget = nullptr;
        if (ClassIs(control.className, "button")) {
            auto* button = new QPushButton(dialog);
            button->setAutoDefault(false);
            button->setDefault((control.style & kBsTypeMask) == kBsDefPushButton);
            button->setFocusPolicy((control.style & kWsTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
            if (owner) {
                const WPARAM command = MAKEWPARAM(static_cast<WORD>(control.id), BN_CLICKED);
                QObject::connect(button, &QPushButton::clicked, button,
                                 [owner, command] { owner->WindowProc(WM_COMMAND, command, 0); });
            }
            child.kind = Kind::Button;
            widget = button;
        } else if (ClassIs(control.className, "static")) {
            auto* label = new QLabel(dialog);
            // Plain text always: a text that looks like markup is still text.
            label->setTextFormat(Qt::PlainText);
            const DWORD type = control.style & kSsTypeMask;
            const Qt::Alignment horizontal = type == kSsCenter  ? Qt::AlignHCenter
                                             : type == kSsRight ? Qt::AlignRight
                                                                : Qt::AlignLeft;
            label->setAlignment(horizontal | Qt::AlignTop);
            label->setWordWrap(type != kSsLeftNoWordWrap);
            child.kind = Kind::Static;
            widget = label;
        } else if (ClassIs(control.className, "msctls_progress32")) {
            auto* bar = new QProgressBar(dialog);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            child.kind = Kind::Progress;
            widget = bar;
        } else {
            widget = new QWidget(dialog);
            child.kind = Kind::Other;
        }
        widget->setGeometry(units.Rect(control.x, control.y, control.cx, control.cy));
        widget->setEnabled(!(control.style & kWsDisabled));
        widget->setVisible((control.style & kWsVisible) != 0);
        child.widget = widget;
        const HWND childHandle = Add(std::move(child));
        ApplyText(m_windows.at(childHandle));
    }
    return dialogHandle;
}

HWND QtBackend::GetControl(HWND dialog, int id) {
    // The first control with the id, in creation order (handles ascend).
    for (auto& [handle, window] : m_windows) {
        if (handle != dialog && window.dialog == dialog && window.id == id && window.widget)
            return handle;
    }
    return nullptr;
}

void QtBackend::DestroyWindow(HWND window) {
    Window* found = Find(window);
    if (!found) return;
    QPointer<QWidget> widget = found->widget;
    const bool modal = found->inModal;
    if (found->kind == Kind::Dialog) {
        std::erase_if(m_windows, [window](const auto& entry) { return entry.second.dialog == window; });
    } else {
        m_windows.erase(window);
    }
    if (!widget) return;
    if (modal) {
        // Its modal loop still runs below us: end it, delete once it is left.
        widget->hide();
        widget->deleteLater();
    } else {
        delete widget.data();
    }
}

void QtBackend::ApplyText(Window& window) {
    switch (window.kind) {
        case Kind::Dialog:
            window.widget->setWindowTitle(ToQt(window.text));
            break;
        case Kind::Button:
            static_cast<QPushButton*>(window.widget.data())->setText(ToQt(window.text));
            break;
        case Kind::Static:
            static_cast<QLabel*>(window.widget.data())->setText(DisplayText(window.text));
            break;
        case Kind::Progress:
        case Kind::Other:
            break;
    }
}

void QtBackend::SetWindowText(HWND window, const std::u16string& text) {
    Window* found = Find(window);
    if (!found) return;
    found->text = text;
    ApplyText(*found);
}

std::u16string QtBackend::GetWindowText(HWND window) {
    const Window* found = Find(window);
    return found ? found->text : std::u16string();
}

void QtBackend::EnableWindow(HWND window, bool enable) {
    if (QWidget* widget = Widget(window)) widget->setEnabled(enable);
}

void QtBackend::SetFocus(HWND window) {
    if (QWidget* widget = Widget(window)) widget->setFocus(Qt::OtherFocusReason);
}

bool QtBackend::IsWindowEnabled(HWND window) {
    // The window's own state, as on Windows, not what its dialog imposes.
    QWidget* widget = Widget(window);
    return widget && !widget->testAttribute(Qt::WA_ForceDisabled);
}

void QtBackend::ShowWindow(HWND window, int command) {
    if (QWidget* widget = Widget(window)) widget->setVisible(command != SW_HIDE);
}

bool QtBackend::IsWindowVisible(HWND window) {
    QWidget* widget = Widget(window);
    return widget && !widget->isHidden();
}

bool QtBackend::IsIconic(HWND window) {
    QWidget* widget = Widget(window);
    return widget && widget->window()->isMinimized();
}

void QtBackend::ShowProgress(Window& window) {
    auto* bar = static_cast<QProgressBar*>(window.widget.data());
    bar->setRange(window.progressLow, std::max(window.progressLow, window.progressHigh));
    // A position outside the range shows a full or an empty bar; the
    // position itself is kept as given.
    const int shown = std::clamp(window.progressPos, bar->minimum(), bar->maximum());
    bar->setValue(shown);
}

void QtBackend::SetProgressRange(HWND bar, int low, int high) {
    Window* found = Find(bar);
    if (!found || found->kind != Kind::Progress) return;
    found->progressLow = low;
    found->progressHigh = high;
    ShowProgress(*found);
}

void QtBackend::SetProgressPos(HWND bar, int pos) {
    Window* found = Find(bar);
    if (!found || found->kind != Kind::Progress) return;
    found->progressPos = pos;
    ShowProgress(*found);
}

int QtBackend::GetProgressPos(HWND bar) {
    const Window* found = Find(bar);
    return found && found->kind == Kind::Progress ? found->progressPos : 0;
}

QImage QtBackend::ImageOf(const res::IconImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height)
        return {};
    // 0xAARRGGBB per pixel, top row first: QImage's ARGB32 layout.
    QImage result(image.width, image.height, QImage::Format_ARGB32);
    for (int y = 0; y < image.height; ++y) {
        std::copy_n(image.pixels.data() + static_cast<std::size_t>(y) * image.width, image.width,
                    reinterpret_cast<std::uint32_t*>(result.scanLine(y)));
    }
    return result;
}

void QtBackend::SetIcon(HWND window, bool big, HICON icon) {
    Window* found = Find(window);
    if (!found) return;
    const res::IconImage* image = IconImageOf(icon);
    (big ? found->bigIcon : found->smallIcon) = image ? ImageOf(*image) : QImage();
    QIcon combined;
    for (const QImage* each : {&found->bigIcon, &found->smallIcon}) {
        if (!each->isNull()) combined.addPixmap(QPixmap::fromImage(*each));
    }
    found->widget->window()->setWindowIcon(combined);
    // The taskbar and the window switcher take the application's icon.
    if (found->kind == Kind::Dialog && !combined.isNull()) QApplication::setWindowIcon(combined);
}

INT_PTR QtBackend::RunModal(HWND dialog) {
    Window* found = Find(dialog);
    if (!found || found->kind != Kind::Dialog) return -1;
    // Ended before its loop began (EndDialog during initialisation): the
    // dialog never shows.
    if (found->endedBeforeModal) {
        const INT_PTR result = *found->endedBeforeModal;
        found->endedBeforeModal.reset();
        return result;
    }
    found->inModal = true;
    QPointer<QDialog> widget = static_cast<QDialog*>(found->widget.data());
    ++m_modalDepth;
    const int result = widget->exec();
    if (--m_modalDepth == 0) CloseQueue();
    Window* after = Find(dialog);
    if (!after) return -1;  // destroyed while its loop ran
    after->inModal = false;
    return result;
}

void QtBackend::EndModal(HWND dialog, INT_PTR result) {
    Window* found = Find(dialog);
    if (!found || found->kind != Kind::Dialog) return;
    if (!found->inModal) {
        found->endedBeforeModal = result;
        return;
    }
    static_cast<QDialog*>(found->widget.data())->done(static_cast<int>(result));
}

int QtBackend::MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                          UINT type) {
    const bool okCancel = (type & 0xF) == MB_OKCANCEL;
    // On the heap and guarded: destroying the owner while the box is open
    // deletes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(OwnerWidget(owner));
    box->setWindowTitle(ToQt(caption.empty() ? ProgramName() : caption));
    box->setTextFormat(Qt::PlainText);
    box->setText(DisplayText(text));
    if (okCancel) {
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box->setDefaultButton(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Cancel);
    } else {
        box->setStandardButtons(QMessageBox::Ok);
        box->setDefaultButton(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Ok);
    }
    // A box is as wide as its text needs, often narrower than its caption,
    // which the title bar then cuts ("Zen… 2.00"). The grid's extra row
    // holds it at the caption's width (a minimum width alone is overridden
    // by the box's own sizing).
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const int needed = CaptionWidth(box->windowTitle());
        grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    ExecOwned(box, owner);
    if (!box) return ClosedBoxAnswer(type);
    const bool ok = box->clickedButton() == box->button(QMessageBox::Ok);
    delete box.data();
    return ok || !okCancel ? IDOK : IDCANCEL;
}

int QtBackend::CaptionWidth(const QString& caption) {
    QFont font = QApplication::font();
    font.setBold(true);
    const QFontMetrics metrics(font);
    // Icon, three buttons and the margins: about eight lines' height.
    return metrics.horizontalAdvance(caption) + 8 * metrics.height();
}

QStringList QtBackend::NameFilters(const std::u16string& filter) {
    const QStringList parts = ToQt(filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        if (description.isEmpty()) break;  // "||" ends the list
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (!pattern.trimmed().isEmpty()) patterns << pattern.trimmed();
        }
        if (patterns.isEmpty()) continue;
        filters << QStringLiteral("%1 (%2)").arg(description, patterns.join(QLatin1Char(' ')));
    }
    return filters;
}

std::optional<std::u16string> QtBackend::FileDialog(HWND owner, const FileDialogRequest& request) {
    QPointer<QFileDialog> dialog = new QFileDialog(OwnerWidget(owner));
    // Qt's own dialog on every desktop, so that the dialog looks the same
    // everywhere and tests can drive it.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // The description already names its patterns, as a Windows filter does.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog->setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (const QStringList filters = NameFilters(request.filter); !filters.isEmpty())
        dialog->setNameFilters(filters);
    if (!request.initialFolder.empty()) dialog->setDirectory(ToQt(request.initialFolder));
    if (!request.fileName.empty()) dialog->selectFile(ToQt(request.fileName));
    // "*.*" (any extension) adds nothing to a typed name.
    QString suffix = ToQt(request.defaultExt);
    while (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    if (!suffix.isEmpty() && !suffix.contains(QLatin1Char('*')) && !suffix.contains(QLatin1Char('?')))
        dialog->setDefaultSuffix(suffix);

    const int result = ExecOwned(dialog, owner);
    if (!dialog) return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    delete dialog.data();
    if (result != QDialog::Accepted || chosen.isEmpty()) return std::nullopt;
    return QFileInfo(chosen.front()).absoluteFilePath().toStdU16String();
}

int QtBackend::ExecOwned(QDialog* dialog, HWND owner) {
    m_openBoxes.push_back({dialog, owner});
    const int result = dialog->exec();
    // Nested loops end innermost first, so this entry is the last one (or
    // gone with its widget already).
    std::erase_if(m_openBoxes, [&](const OpenBox& open) { return !open.widget || open.widget == dialog; });
    return result;
}

int QtBackend::WithdrawBoxes(HWND owner) {
    int withdrawn = 0;
    // Closing ends a box's loop; the copy keeps the list stable meanwhile.
    const std::vector<OpenBox> open = m_openBoxes;
    for (const OpenBox& box : open) {
        if (!box.widget || box.owner != owner) continue;
        // A message box closed this way reports its escape button (Cancel
        // of OK/Cancel, OK of an OK box); a file dialog is rejected.
        if (auto* message = qobject_cast<QMessageBox*>(box.widget.data())) {
            message->close();
        } else {
            box.widget->reject();
        }
        ++withdrawn;
    }
    return withdrawn;
}

}  // namespace platform::gui
