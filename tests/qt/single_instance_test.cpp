// One window per session: which display a start belongs to, and what a
// later start's request does to the running program's windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include "platform/gui/qt/single_instance.h"

namespace {

using platform::gui::SingleInstance;

struct KeyCase {
    const char* platform;
    const char* x11;
    const char* wayland;
    const char* key;
};

TEST(SingleInstance, OneSessionPerDisplayAndNoneWithoutOne) {
    const KeyCase cases[] = {
        {"xcb", ":0", "", "x11-_0"},
        {"xcb", ":0.1", "", "x11-_0"},  // every screen of a display is one session
        {"xcb", "localhost:10.0", "", "x11-localhost_10"},
        {"xcb", "host.example:1", "", "x11-host.example_1"},
        {"wayland", ":0", "wayland-1", "wayland-wayland-1"},
        {"wayland-egl", "", "", "wayland-wayland-0"},  // unset: the display clients use
        {"wayland", "", "/run/user/1000/wayland-0", "wayland-_run_user_1000_wayland-0"},
        {"offscreen", ":0", "wayland-0", ""},
        {"minimal", ":0", "", ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.x11 + " " + c.wayland);
        EXPECT_EQ(SingleInstance::SessionKey(QString::fromLatin1(c.platform), c.x11, c.wayland),
                  QString::fromLatin1(c.key));
    }
}

// The window as the program shows it: its dialog modal, a box modal on it,
// minimized while the user worked elsewhere. (Which window takes the focus
// is the display server's to decide: the X session test looks at it.)
TEST(SingleInstance, ARequestBringsBackTheMinimizedWindowWithTheBoxOnIt) {
    QDialog main;
    main.setWindowModality(Qt::ApplicationModal);
    main.show();
    main.showMinimized();
    platform::gui::RaiseWindows();
    EXPECT_FALSE(main.isMinimized());
    EXPECT_TRUE(main.isVisible());

    QMessageBox box(QMessageBox::Question, QStringLiteral("box"), QStringLiteral("?"),
                    QMessageBox::Ok, &main);
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    main.showMinimized();
    platform::gui::RaiseWindows();
    EXPECT_FALSE(main.isMinimized()) << "the box came back without the window it belongs to";
    EXPECT_TRUE(box.isVisible());
}

}  // namespace
