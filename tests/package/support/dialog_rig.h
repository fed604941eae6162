// The main dialog with a real window on the headless backend, an emulated
// controller on the emulated bus and virtual time, for tests that call the
// dialog's operations directly on the window thread (the test's thread).
// Boxes and file dialogs are answered from the headless backend's script.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "emulator/Bus.h"
#include "platform/debug.h"
#include "platform/gui/headless/headless_backend.h"
#include "platform/gui/window_thread.h"
#include "platform/hid/hid_backend.h"
#include "platform/res/resources.h"
#include "platform/timesource.h"
#include "ui/UpdateDlg.h"

namespace rig {

// Sets the user's language for its lifetime, from a locale name.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* locale)
        : language_(platform::res::LanguageFromLocale(locale)) {}

private:
    platform::res::ScopedUILanguage language_;
};

class DialogRig {
public:
    // With `controller` the rig plugs one emulated controller, finds and
    // opens it as the program does before its operations run.
    explicit DialogRig(std::optional<emu::ControllerConfig> controller = emu::ControllerConfig{}) {
        gui.Install();
        const auto tmpl = platform::res::LoadDialogTemplate(IDD_ZENTIQUPDATE_DIALOG);
        if (!tmpl) ADD_FAILURE() << "dialog template 102 missing";
        dlg.m_hWnd = tmpl ? gui.CreateDialogWindow(*tmpl, &dlg) : nullptr;
        platform::gui::RegisterWindow(dlg.m_hWnd, &dlg);
        dlg.ClearTransferRecord();
        g_pUpdateButton = dlg.GetDlgItem(IDC_UPDATE);
        if (g_pUpdateButton) g_pUpdateButton->EnableWindow(TRUE);
        dlg.SetWindowText(dlg.LoadText(6));
        g_bStop = 1;
        g_nAppState = 3;
        g_nDevVersion = kNoVersionYet;
        g_nFirmwareType = 0;

        if (controller) {
            pad = &bus.AddController(*controller);
            EXPECT_TRUE(dlg.m_Hid.IsDevicePresent());
            EXPECT_TRUE(dlg.m_Hid.OpenDevice());
        }
        gui.ClearTranscript();
        debug.Clear();
    }

    ~DialogRig() {
        g_pUpdateButton = nullptr;
        platform::gui::UnregisterWindow(dlg.m_hWnd);
        if (dlg.m_hWnd) gui.DestroyWindow(dlg.m_hWnd);
        dlg.m_hWnd = nullptr;
    }

    std::vector<platform::gui::HeadlessOp> Boxes() const {
        return gui.Ops(platform::gui::HeadlessOp::Kind::MessageBox);
    }

    platform::VirtualTime time;
    platform::ScopedTimeSource useTime{time};
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    platform::gui::HeadlessBackend gui;
    platform::DebugCapture debug;
    CUpdateDlg dlg;
    emu::Controller* pad = nullptr;
};

}  // namespace rig
