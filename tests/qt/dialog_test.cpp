// The main dialog as the Qt backend builds it from the program's template:
// which widget each control becomes, where it sits, and how the window
// reacts to the user and to the program's window operations.
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "platform/gui/qt/dialog_font.h"
#include "qt/support/dialog_fixture.h"
#include "qt/support/qt_support.h"

namespace {

using qt_support::QtDialogTest;

TEST_F(QtDialogTest, EachControlBecomesItsWidgetWithItsTextAndState) {
    auto* progress = qobject_cast<QProgressBar*>(Widget(1003));
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isTextVisible());
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 0);

    auto* button = qobject_cast<QPushButton*>(Widget(1007));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("USB_Update"));
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault());

    auto* done = qobject_cast<QLabel*>(Widget(-1));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), QStringLiteral("Firmware upgraded!"));
    EXPECT_TRUE(done->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(done->textFormat(), Qt::PlainText);

    auto* instructions = qobject_cast<QLabel*>(Widget(1008));
    ASSERT_NE(instructions, nullptr);
    EXPECT_EQ(instructions->text(), QStringLiteral(u"静态"));
    EXPECT_TRUE(instructions->alignment() & Qt::AlignLeft);
    EXPECT_TRUE(instructions->wordWrap());

    EXPECT_EQ(backend.GetControl(dialog, 4242), nullptr);
    EXPECT_EQ(backend.GetWindowText(dialog), u"s");
    EXPECT_EQ(DialogWidget()->windowTitle(), QStringLiteral("s"));
    // Every control has WS_VISIBLE; the dialog shows only when its loop runs.
    for (int id : {1003, 1007, -1, 1008}) {
        EXPECT_TRUE(backend.IsWindowVisible(Control(id))) << id;
        EXPECT_TRUE(backend.IsWindowEnabled(Control(id))) << id;
    }
    EXPECT_FALSE(backend.IsWindowVisible(dialog));
    EXPECT_FALSE(backend.IsIconic(dialog));
}

TEST_F(QtDialogTest, LayoutFollowsTheTemplateInDialogUnitsOfItsFont) {
    QWidget* window = DialogWidget();
    // Fixed client size, a close box, no minimise or maximise box.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    // The client size is the template's 235 x 138 units of the dialog font.
    const QFontMetrics metrics(window->font());
    // A horizontal unit is a quarter of the average letter width (rounded to
    // whole pixels first), a vertical one an eighth of the font's height.
    const long averageWidth = std::lround(
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
        52.0);
    EXPECT_NEAR(window->width(), 235 * averageWidth / 4.0, 1);
    EXPECT_NEAR(window->height(), 138 * metrics.height() / 8.0, 1);
    // A 9-point face: a few pixels per unit, not a tiny or a huge window.
    EXPECT_GT(window->width(), 235);
    EXPECT_LT(window->width(), 235 * 4);

    // Every control sits where the template puts it, in proportion to the
    // dialog along each axis (within a pixel of rounding).
    const double sx = window->width() / 235.0;
    const double sy = window->height() / 138.0;
    for (const platform::res::DialogControl& control : tmpl->controls) {
        SCOPED_TRACE(control.id);
        const QRect r = Widget(control.id)->geometry();
        EXPECT_NEAR(r.x(), control.x * sx, 1.5);
        EXPECT_NEAR(r.y(), control.y * sy, 1.5);
        EXPECT_NEAR(r.width(), control.cx * sx, 1.5);
        EXPECT_NEAR(r.height(), control.cy * sy, 1.5);
    }
    // So the button keeps its shape: 221 x 22 units.
    const QRect button = Widget(1007)->geometry();
    EXPECT_NEAR(static_cast<double>(button.width()) / button.height(),
                (221 * sx) / (22 * sy), 0.2);
    EXPECT_EQ(Widget(1007)->x(), Widget(1003)->x());
    EXPECT_EQ(Widget(1007)->width(), Widget(1003)->width());
}

TEST_F(QtDialogTest, UserActionsBecomeCommandsForTheOwner) {
    QWidget* window = DialogWidget();
    window->show();
    const std::pair<UINT, WPARAM> click{WM_COMMAND, MAKEWPARAM(1007, BN_CLICKED)};
    const std::pair<UINT, WPARAM> cancel{WM_COMMAND, MAKEWPARAM(IDCANCEL, 0)};

    qobject_cast<QPushButton*>(Widget(1007))->click();
    qt_support::PressKey(window, Qt::Key_Escape);
    window->close();
    // The owner did not end the dialog, so it stays: closing is its decision.
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(owner.messages.size(), 3u);
    EXPECT_EQ(owner.messages[0], click);
    EXPECT_EQ(owner.messages[1], cancel);
    EXPECT_EQ(owner.messages[2], cancel);

    // Enter presses the focused button, and nothing when focus is elsewhere
    // or the button is disabled.
    owner.messages.clear();
    Widget(1007)->setFocus();
    qt_support::PressKey(window, Qt::Key_Return);
    EXPECT_EQ(owner.messages, (std::vector<std::pair<UINT, WPARAM>>{click}));
    owner.messages.clear();
    backend.EnableWindow(Control(1007), false);
    qt_support::PressKey(window, Qt::Key_Return);
    window->setFocus();
    qt_support::PressKey(window, Qt::Key_Enter);
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(QtDialogTest, WindowOperationsChangeWhatTheUserSees) {
    // Texts are kept as given and shown with their CR LF breaks as lines.
    backend.SetWindowText(Control(1008), u"line one\r\nline two <b>not bold</b>");
    EXPECT_EQ(backend.GetWindowText(Control(1008)), u"line one\r\nline two <b>not bold</b>");
    EXPECT_EQ(qobject_cast<QLabel*>(Widget(1008))->text(),
              QStringLiteral("line one\nline two <b>not bold</b>"));
    backend.SetWindowText(dialog, u"USB 升级 1.23");
    EXPECT_EQ(DialogWidget()->windowTitle(), QStringLiteral(u"USB 升级 1.23"));
    backend.SetWindowText(Control(1007), u"Update");
    EXPECT_EQ(qobject_cast<QPushButton*>(Widget(1007))->text(), QStringLiteral("Update"));

    backend.EnableWindow(Control(1007), false);
    EXPECT_FALSE(backend.IsWindowEnabled(Control(1007)));
    EXPECT_FALSE(Widget(1007)->isEnabled());
    backend.EnableWindow(Control(1007), true);
    EXPECT_TRUE(Widget(1007)->isEnabled());

    backend.ShowWindow(Control(-1), SW_HIDE);
    EXPECT_FALSE(backend.IsWindowVisible(Control(-1)));
    DialogWidget()->show();
    EXPECT_FALSE(Widget(-1)->isVisible());
    backend.ShowWindow(Control(-1), SW_SHOW);
    EXPECT_TRUE(Widget(-1)->isVisible());
    EXPECT_TRUE(backend.IsWindowVisible(dialog));
}

TEST_F(QtDialogTest, ProgressKeepsThePositionAndShowsItWithinTheRange) {
    auto* bar = qobject_cast<QProgressBar*>(Widget(1003));
    backend.SetProgressRange(Control(1003), 0, 100);
    struct Case {
        int pos;
        int shown;
    } cases[] = {{0, 0}, {46, 46}, {150, 100}, {46, 46}, {-5, 0}, {100, 100}};
    for (const Case& c : cases) {
        backend.SetProgressPos(Control(1003), c.pos);
        EXPECT_EQ(backend.GetProgressPos(Control(1003)), c.pos);
        EXPECT_EQ(bar->value(), c.shown) << c.pos;
    }
    backend.SetProgressPos(Control(1003), 150);
    backend.SetProgressRange(Control(1003), 0, 200);
    EXPECT_EQ(bar->value(), 150);
}

TEST_F(QtDialogTest, IconGoesToTheWindowAndTheApplication) {
    const HICON icon = LoadIconW(152);
    ASSERT_NE(IconImageOf(icon), nullptr);
    backend.SetIcon(dialog, true, icon);
    backend.SetIcon(dialog, false, icon);
    const QIcon shown = DialogWidget()->windowIcon();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.availableSizes().value(0), QSize(32, 32));
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

TEST_F(QtDialogTest, ADestroyedWindowsHandlesFindNothing) {
    const HWND button = Control(1007);
    backend.DestroyWindow(dialog);
    EXPECT_EQ(backend.Widget(dialog), nullptr);
    EXPECT_EQ(backend.Widget(button), nullptr);
    EXPECT_EQ(backend.GetControl(dialog, 1007), nullptr);
    // Operations on dead handles do nothing and answer "nothing there".
    backend.SetWindowText(button, u"x");
    EXPECT_EQ(backend.GetWindowText(button), u"");
    EXPECT_FALSE(backend.IsWindowEnabled(button));
    EXPECT_EQ(backend.RunModal(dialog), -1);
}

TEST_F(QtDialogTest, RunModalEndsWithTheResultGivenToEndModal) {
    // The user presses Escape; the owner ends the dialog as CDialog does.
    owner.onMessage = [this](UINT message, WPARAM wParam) {
        if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) backend.EndModal(dialog, IDCANCEL);
    };
    qt_support::WhenOpen<QDialog>([](QDialog* d) { qt_support::PressKey(d, Qt::Key_Escape); });
    EXPECT_EQ(backend.RunModal(dialog), IDCANCEL);
    EXPECT_FALSE(DialogWidget()->isVisible());

    // Ended before its loop began: returns at once, never shown.
    backend.EndModal(dialog, IDOK);
    EXPECT_EQ(backend.RunModal(dialog), IDOK);
    EXPECT_FALSE(DialogWidget()->isVisible());
}

}  // namespace
