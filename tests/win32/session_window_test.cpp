// The session's end as Windows brings it to the program's real window: the
// application started as the program starts it, its dialog on the Win32
// backend with an emulated controller, the system's messages sent to the
// window from another thread as the system sends them. The inhibitor makes
// the system's own calls (Wine only stubs them: the debug lines say so and
// the update goes on).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "platform/debug.h"
#include "platform/gui/win32/native_gui.h"
#include "platform/gui/win32/win32_backend.h"
#include "platform/gui/window_thread.h"
#include "platform/power/win/win_inhibitor.h"
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"
#include "win32/support/native_windows.h"

namespace {

// The system's dialog with the file dialog and the boxes answered at once:
// the package is chosen, every box is answered OK.
class AnsweringBackend final : public platform::gui::Win32Backend {
public:
    explicit AnsweringBackend(std::u16string package) : package_(std::move(package)) {}
    std::optional<std::u16string> FileDialog(HWND, const platform::gui::FileDialogRequest&) override {
        return package_;
    }
    int MessageBox(HWND, const std::u16string&, const std::u16string&, UINT) override { return IDOK; }

private:
    std::u16string package_;
};

// Holds the writer after the controller took its `at`-th report, until the
// window has asked the update to stop (or, as a guard, twenty seconds).
class ReportGate {
public:
    explicit ReportGate(int at) : at_(at) {}
    void OnReport(const std::atomic<bool>& stopAsked) {
        std::unique_lock lock(mutex_);
        if (++taken_ != at_) return;
        held_ = true;
        changed_.notify_all();
        for (int i = 0; i < 20000 && !stopAsked; ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    int Taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    const int at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int taken_ = 0;
    bool held_ = false;
};

TEST(SessionWindow, RefusesTheEndDuringAnUpdateAndAForcedEndStopsItAndClosesTheWindow) {
    emu::TempDir dir;
    const auto package = emu::PackageBuilder()
                             .Add(emu::SectionFor(0x0000).Version(150).Address(0x8000).Pattern(200000))
                             .WriteTo(dir.File("fw.dat"));
    emu::Bus bus(emu::Bus::Delivery::Thread);
    platform::hid::ScopedBackend useBus(bus);
    emu::Controller& pad = bus.AddController({.mode = emu::Mode::Application});
    AnsweringBackend window(package.u16string());
    platform::gui::SetBackend(&window);
    platform::power::WinInhibitor inhibitor(platform::power::SystemPower());
    platform::power::ScopedInhibitor keepAwake(inhibitor);
    platform::DebugCapture debug;

    // Reports: the version query at start, START_UPDATE, SET_SECTION_INFO,
    // then chunks: held after the second chunk.
    ReportGate gate(5);
    bus.SetWriteObserver([&](emu::Controller&, const std::uint8_t (&)[platform::hid::kReportSize]) {
        gate.OnReport(g_pUpdateDlg->m_bCloseRequested);
    });

    std::intptr_t idle = -1, during = -1, notEnding = -1, ending = -1;
    bool stopAskedWhenNotEnding = true;
    bool workerEndedBeforeAnswer = false;
    std::atomic<bool> closed{false};
    std::thread system;
    // Posted before the dialog exists: it runs once the dialog's loop does.
    platform::gui::PostToWindowThread([&] {
        CUpdateDlg& dlg = *g_pUpdateDlg;
        void* hwnd = dlg.GetSafeHwnd();
        system = std::thread([&, hwnd] {
            idle = testwin::Send(hwnd, WM_QUERYENDSESSION, 0, 0);
            platform::gui::PostToWindowThread([&] {
                platform::win::gui::Click(dlg.GetDlgItem(IDC_UPDATE)->GetSafeHwnd());
            });
            if (gate.WaitHeld()) {
                during = testwin::Send(hwnd, WM_QUERYENDSESSION, 0, 0);
                notEnding = testwin::Send(hwnd, WM_ENDSESSION, FALSE, 0);  // another program said no
                stopAskedWhenNotEnding = dlg.m_bCloseRequested;
                ending = testwin::Send(hwnd, WM_ENDSESSION, TRUE, 0);
                // Windows may end the process as soon as the answer is given.
                workerEndedBeforeAnswer = debug.Contains(u"Exit Usb_UpdateThread\n");
            } else {
                ADD_FAILURE() << "the update never reached its second chunk";
            }
            // A guard, not a measure: a window still open long after is a failure.
            for (int i = 0; i < 2000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!closed) {
                ADD_FAILURE() << "the window did not close";
                platform::gui::PostToWindowThread([&] { dlg.EndDialog(IDCANCEL); });
            }
        });
    });
    theApp.Run();  // returns when the dialog has closed
    closed = true;
    system.join();
    platform::gui::SetBackend(nullptr);

    EXPECT_EQ(idle, TRUE) << "no update: the session may end";
    EXPECT_EQ(during, FALSE) << "during the transfer the window says no";
    EXPECT_EQ(notEnding, 0);
    EXPECT_FALSE(stopAskedWhenNotEnding) << "a session that goes on stops nothing";
    EXPECT_EQ(ending, 0);
    EXPECT_TRUE(workerEndedBeforeAnswer) << "the window answered the session's end before the update had stopped";
    EXPECT_LE(gate.Taken(), 6) << "the update went on after its next step";
    EXPECT_FALSE(pad.DataEndReceived());
    EXPECT_TRUE(debug.Contains(u"session end refused: the controller's firmware is being written\n"));
    EXPECT_TRUE(debug.Contains(u"session ends: the update stops\n"));
    EXPECT_FALSE(debug.Contains(u"session end: no window to show why it is held off\n"))
        << "the block reason goes on the application's main window";
    // Whatever Windows granted was let go again.
    const auto lines = debug.Utf8Lines();
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("sleep lock taken\n"), count("sleep lock released\n"));
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_FALSE(platform::power::KeptAwake());
}

}  // namespace
