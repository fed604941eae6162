// The main dialog's update button follows the controller when a worker
// refreshes it at the end of an update.
#include <gtest/gtest.h>

#include <thread>

#include "emulator/Bus.h"
#include "gui/support/test_dialog.h"
#include "platform/hid/hid_backend.h"
#include "ui/UpdateDlg.h"

namespace {

using guitest::kWaitMs;
using guitest::RunWithUser;

TEST(UpdateButton, RefreshFollowsTheControllerWhateverTheButtonWas) {
    struct Case {
        const char* what;
        bool plugged;
        BOOL before;
        bool expected;
    };
    const Case cases[] = {
        {"no controller, button enabled", false, TRUE, false},
        {"no controller, button disabled", false, FALSE, false},
        {"controller plugged, button disabled", true, FALSE, true},
        {"controller plugged, button enabled", true, TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::Bus bus;
        platform::hid::ScopedBackend useBus(bus);
        platform::gui::HeadlessBackend window;
        window.Install();
        window.SetModalTimeout(kWaitMs);
        // Plugged only once the window runs, so that the start stays quiet
        // (no version query) and the refresh alone decides.
        CUpdateDlg dialog;
        RunWithUser(window, dialog, [&] {
            ASSERT_NE(g_pUpdateButton, nullptr);
            if (c.plugged) bus.AddController({.mode = emu::Mode::Boot});
            g_pUpdateButton->EnableWindow(c.before);
            // From a worker thread, as the update engine calls it.
            std::thread worker([] { g_pUpdateDlg->RefreshUpdateButton(); });
            worker.join();
            EXPECT_EQ(window.IsControlEnabled(IDC_UPDATE), c.expected);
        });
        EXPECT_EQ(window.OffThreadCalls(), 0);
    }
}

}  // namespace
