// The window backend on Qt 6 Widgets: the real window on Linux.
//
// The window thread is the thread that created the QApplication and the
// backend. A dialog template becomes a QDialog with one widget per control,
// placed at the template's rectangles converted from dialog units with the
// dialog font's metrics. Handles are small numbers of our own, never widget
// addresses, so a handle of a destroyed window finds nothing.
//
// Posted calls: when the outermost modal loop has ended, the window thread
// serves no more calls (the program is closing its window): calls still
// queued and later ones are destroyed unrun, which releases their waiters,
// until the next dialog is created. Shutdown ends the service for good.
#pragma once

#include <QIcon>
#include <QMetaObject>
#include <QStringList>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/backend.h"

class QObject;

namespace platform::gui {

class QtBackend : public Backend {
public:
    // Made on the thread that owns the QApplication; that thread becomes the
    // window thread.
    QtBackend();
    ~QtBackend() override;
    QtBackend(const QtBackend&) = delete;
    QtBackend& operator=(const QtBackend&) = delete;

    // Ends the window thread's service for good: calls still queued and every
    // later Post are destroyed unrun (which releases threads waiting on them),
    // and the remaining windows are destroyed. Window thread only; the
    // destructor does it too.
    void Shutdown();

    bool IsWindowThread() const override;
    void Post(std::function<void()> call) override;
    bool PumpUntil(const std::function<bool()>& done, DWORD maxMs) override;

    HWND CreateDialogWindow(const res::DialogTemplate& tmpl, CWnd* owner) override;
    HWND GetControl(HWND dialog, int id) override;
    void DestroyWindow(HWND window) override;

    void SetWindowText(HWND window, const std::u16string& text) override;
    std::u16string GetWindowText(HWND window) override;
    void EnableWindow(HWND window, bool enable) override;
    void SetFocus(HWND window) override;
    bool IsWindowEnabled(HWND window) override;
    void ShowWindow(HWND window, int command) override;
    // The window's own visibility: a control that was not hidden counts as
    // visible even while its dialog is not shown yet.
    bool IsWindowVisible(HWND window) override;
    bool IsIconic(HWND window) override;
    void SetProgressRange(HWND bar, int low, int high) override;
    void SetProgressPos(HWND bar, int pos) override;
    int GetProgressPos(HWND bar) override;
    void SetIcon(HWND window, bool big, HICON icon) override;

    INT_PTR RunModal(HWND dialog) override;
    void EndModal(HWND dialog, INT_PTR result) override;

    int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                   UINT type) override;
    std::optional<std::u16string> FileDialog(HWND owner, const FileDialogRequest& request) override;
    int WithdrawBoxes(HWND owner) override;

    // The widget behind a handle (nullptr when there is none), for tests and
    // for code that needs the Qt side of a window.
    QWidget* Widget(HWND window) const;

    // Converts a Windows filter "desc|pattern;pattern|desc|pattern||" into
    // Qt's name filters "desc (pattern pattern)".
    static QStringList NameFilters(const std::u16string& filter);
    // The width a window needs for its title bar to show `caption` whole:
    // the text in a bold title font, and room for the window's icon and the
    // frame's buttons, which the window manager draws beside it.
    static int CaptionWidth(const QString& caption);
    // An icon image as a QImage (null image for an empty one).
    static QImage ImageOf(const res::IconImage& image);

private:
    enum class Kind { Dialog, Button, Static, Progress, Other };
    struct Window {
        QPointer<QWidget> widget;
        Kind kind = Kind::Other;
        HWND dialog = nullptr;  // a control's dialog; the dialog's own handle for a dialog
        int id = 0;
        std::u16string text;    // as given, line breaks unconverted
        int progressLow = 0, progressHigh = 100, progressPos = 0;
        QImage bigIcon, smallIcon;
        bool inModal = false;
        std::optional<INT_PTR> endedBeforeModal;
    };

    Window* Find(HWND window);
    const Window* Find(HWND window) const;
    HWND Add(Window window);
    QWidget* OwnerWidget(HWND owner) const;
    void ApplyText(Window& window);
    void ShowProgress(Window& window);

    void CloseQueue();

    // The boxes and file dialogs open now (innermost last), with their
    // owners, so that WithdrawBoxes can find them.
    struct OpenBox {
        QPointer<QDialog> widget;
        HWND owner = nullptr;
    };
    std::vector<OpenBox> m_openBoxes;
    // Runs `dialog`'s loop with the dialog listed in m_openBoxes.
    int ExecOwned(QDialog* dialog, HWND owner);

    std::thread::id m_windowThread;
    int m_modalDepth = 0;
    bool m_shutDown = false;
    std::uintptr_t m_nextHandle = 1;
    std::map<HWND, Window> m_windows;

    // Post's side, shared with other threads.
    std::mutex m_postMutex;
    bool m_closed = false;
    QObject* m_receiver = nullptr;  // lives on the window thread; runs posted calls
    QMetaObject::Connection m_appGone;
};

}  // namespace platform::gui
