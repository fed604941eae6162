// The Win32 window backend under the MFC-like layer: the system's dialog
// from the program's template, its controls, a click through the dialog
// manager, and a worker's calls handed to the window thread through window
// messages while the dialog's loop runs.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/gui/afxwin.h"
#include "platform/gui/win32/native_gui.h"
#include "platform/gui/win32/win32_backend.h"
#include "platform/gui/window_thread.h"

namespace {

constexpr int kProgress = 1003;
constexpr int kButton = 1007;
constexpr int kInstructions = 1008;
constexpr int kDone = -1;

class MainTemplateDialog : public CDialog {
public:
    MainTemplateDialog() : CDialog(102) {}
    std::function<void()> onInit;
    std::atomic<int> clicks{0};
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) onInit();
        return TRUE;
    }
    void OnButton() { ++clicks; }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MainTemplateDialog, CDialog)
ON_BN_CLICKED(kButton, OnButton)
END_MESSAGE_MAP()

class Win32Window : public ::testing::Test {
protected:
    void SetUp() override { platform::gui::SetBackend(&backend); }
    void TearDown() override { platform::gui::SetBackend(nullptr); }
    platform::gui::Win32Backend backend;
};

TEST_F(Win32Window, TheProgramsTemplateBecomesASystemDialogWithItsControls) {
    MainTemplateDialog dlg;
    dlg.onInit = [&] {
        EXPECT_FALSE(dlg.IsWindowVisible());  // shown when its loop starts
        CWnd* button = dlg.GetDlgItem(kButton);
        CWnd* done = dlg.GetDlgItem(kDone);
        CWnd* bar = dlg.GetDlgItem(kProgress);
        ASSERT_TRUE(button && done && bar && dlg.GetDlgItem(kInstructions));
        EXPECT_EQ(button->GetWindowText(), u"USB_Update");
        EXPECT_EQ(done->GetWindowText(), u"Firmware upgraded!");
        EXPECT_TRUE(button->IsWindowVisible());

        dlg.SetWindowText(u"Zentiq Update v2.00(Fw v1.00) 升级");
        EXPECT_EQ(dlg.GetWindowText(), u"Zentiq Update v2.00(Fw v1.00) 升级");
        bar->SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        bar->SendMessage(PBM_SETPOS, 40);
        EXPECT_EQ(backend.GetProgressPos(bar->GetSafeHwnd()), 40);
        bar->SendMessage(PBM_SETPOS, 140);  // beyond the range: a full bar
        EXPECT_EQ(backend.GetProgressPos(bar->GetSafeHwnd()), 100);
        button->EnableWindow(FALSE);
        EXPECT_FALSE(button->IsWindowEnabled());
        button->EnableWindow(TRUE);
        done->ShowWindow(SW_HIDE);
        EXPECT_FALSE(done->IsWindowVisible());

        RECT client{};
        dlg.GetClientRect(&client);
        EXPECT_GT(client.right, 0);
        EXPECT_GT(client.bottom, 0);
        dlg.SetIcon(LoadIconW(152), TRUE);
        dlg.SetIcon(LoadIconW(152), FALSE);

        // A press goes through the dialog manager to the message map.
        platform::win::gui::Click(button->GetSafeHwnd());
        EXPECT_EQ(dlg.clicks.load(), 1);
        dlg.EndDialog(IDOK + 40);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK + 40);  // ended in initialisation: no loop
}

TEST_F(Win32Window, AWorkersCallsRunOnTheWindowThreadInOrderWhileTheLoopRuns) {
    MainTemplateDialog dlg;
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread worker;
    std::vector<int> order;
    std::atomic<bool> ran{false};
    dlg.onInit = [&] {
        worker = std::thread([&] {
            // Posted calls and a waiting call keep their order.
            for (int i = 0; i < 50; ++i) {
                platform::gui::PostToWindowThread([&order, i] { order.push_back(i); });
            }
            EXPECT_TRUE(platform::gui::SendToWindowThread([&] {
                EXPECT_EQ(std::this_thread::get_id(), windowThread);
                order.push_back(50);
            }));
            CWnd* done = dlg.GetDlgItem(kDone);
            done->SetWindowText(u"固件已升级");
            EXPECT_EQ(done->GetWindowText(), u"固件已升级");
            EXPECT_TRUE(dlg.IsWindowVisible());  // the loop shows the dialog
            ran = true;
            dlg.EndDialog(IDCANCEL);
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    worker.join();
    EXPECT_TRUE(ran.load());
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);

    // The loop has ended: nothing serves calls, and a waiter is released unrun.
    bool runAfterEnd = false;
    std::thread late([&] {
        EXPECT_FALSE(platform::gui::SendToWindowThread([&] { runAfterEnd = true; }));
    });
    late.join();
    EXPECT_FALSE(runAfterEnd);
}

TEST_F(Win32Window, TheCloseBoxAsksTheOwnerAsIdcancel) {
    MainTemplateDialog dlg;
    std::thread worker;
    dlg.onInit = [&] {
        const HWND window = dlg.GetSafeHwnd();
        worker = std::thread([window] {
            // WM_CLOSE as the close box sends it; the dialog's IDCANCEL
            // handling ends it.
            platform::gui::PostToWindowThread([window] {
                platform::win::gui::Close(reinterpret_cast<platform::win::gui::Window>(window));
            });
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    worker.join();
}

TEST_F(Win32Window, EscapeStillClosesTheDialogAfterTheFocusedButtonIsDisabled) {
    namespace native = platform::win::gui;
    MainTemplateDialog dlg;
    std::thread worker;
    std::atomic<bool> ended{false};
    dlg.onInit = [&] {
        worker = std::thread([&] {
            platform::gui::PostToWindowThread([&] {
                CWnd* button = dlg.GetDlgItem(kButton);
                button->SetFocus();
                EXPECT_EQ(native::FocusedWindow(), static_cast<native::Window>(button->GetSafeHwnd()));
                button->EnableWindow(FALSE);  // the controller has gone
                // The dialog manager then hands it to a control of the dialog.
                EXPECT_NE(native::FocusedWindow(), nullptr) << "the focus left nowhere";
                EXPECT_NE(native::FocusedWindow(), static_cast<native::Window>(button->GetSafeHwnd()));
                native::PressKey(0x1B);  // VK_ESCAPE
            });
            // Bounded: a lost Escape ends the dialog otherwise, and fails.
            for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!ended) platform::gui::PostToWindowThread([&] { dlg.EndDialog(IDOK); });
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    ended = true;
    worker.join();
}

}  // namespace
