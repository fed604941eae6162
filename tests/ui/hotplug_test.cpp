// Plugging and unplugging as the kernel shows it: the real hidraw backend on
// a fake sysfs/dev tree, its inotify watch, the notification posted to the
// window, the dialog's probe, and the button and title the user sees.
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <cstdio>
#include <filesystem>

#include "hidraw/support/fake_tree.h"
#include "platform/debug.h"
#include "platform/hid/hidraw/hidraw_backend.h"
#include "ui/UpdateApp.h"
#include "ui/tour/Tour.h"
#include "zentiq_config.h"

namespace {

using namespace tour;

TEST(HotplugTest, ControllerNodeArrivingAndLeavingReachesTheWindow) {
    hidraw_test::FakeTree tree;
    platform::hid::HidrawBackend hid(tree.sys(), tree.dev());
    platform::hid::ScopedBackend useHid(hid);
    platform::DebugCapture debug;
    const QString base = QStringLiteral("Zentiq Update v2.00");
    auto enabled = [] { return UpdateButton() && UpdateButton()->isEnabled(); };

    char hidId[32];
    std::snprintf(hidId, sizeof hidId, "0003:0000%04X:00005750",
                  static_cast<unsigned>(zentiq_config::kVendorId));

    Script script;
    script.Step("plug", [enabled] { return MainWindow() && MainWindow()->isVisible() && !enabled(); },
                [&] { tree.AddInterface("hidraw0", hidId); });
    // Enabled and given the keyboard focus, so that Return presses it.
    script.WaitFor("button enabled and focused by the arrival", [enabled] {
        return enabled() && MainWindow()->focusWidget() == UpdateButton();
    });
    script.Step("unplug", [] { return true; }, [&] {
        std::filesystem::remove_all(tree.sys() + "/class/hidraw/hidraw0");
        std::filesystem::remove(tree.Node("hidraw0"));
    });
    script.WaitFor("button disabled by the removal", [&] {
        return !enabled() && MainWindow()->windowTitle() == base &&
               debug.Contains(base.toStdU16String());
    });
    script.Step("close", [] { return true; }, [] { PressEscapeOnMainWindow(); });
    script.WaitFor("window gone", [] { return MainWindow() == nullptr; });
    script.Start();
    theApp.Run();
    script.Drain();
    EXPECT_TRUE(script.Done()) << "stopped at: " << script.Failure().toStdString();
}

}  // namespace
