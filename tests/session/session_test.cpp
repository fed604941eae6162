// The Windows inhibitor and the session's end. The inhibitor runs against a
// recording stand-in for the system's calls (Wine only stubs them; the real
// calls are tried in tests/win32), on its own and through the whole dialog:
// at every ending of an update the power request is set and then cleared
// and the block reason created and then destroyed, on the window thread.
// The window refuses to let the session end while the lock is held, and an
// end that comes anyway stops the update and closes the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/gui/headless/headless_backend.h"
#include "platform/power/inhibit.h"
#include "platform/power/win/win_inhibitor.h"
#include "platform/utf.h"
#include "scenario/Scenario.h"
#include "ui/UpdateDlg.h"

namespace {

using platform::power::WinInhibitor;

// The system's calls as they were made: "create REASON", "set", "clear",
// "close", "block", "unblock"; block and unblock say where they ran.
class RecordingPower final : public platform::power::PowerSystem {
public:
    bool refuseCreate = false;
    bool refuseSet = false;
    bool refuseBlock = false;

    void* CreateRequest(const std::u16string& why) override {
        Add("create " + platform::ToUtf8(why));
        return refuseCreate ? nullptr : &request_;
    }
    bool SetSystemRequired(void* request) override { return Request("set", request) && !refuseSet; }
    bool ClearSystemRequired(void* request) override { return Request("clear", request); }
    void CloseRequest(void* request) override { Request("close", request); }
    bool BlockShutdown(void* window, const std::u16string&) override {
        Window("block", window);
        return !refuseBlock;
    }
    bool UnblockShutdown(void* window) override {
        Window("unblock", window);
        return true;
    }
    std::uint32_t LastError() override { return 5; }

    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every block and unblock ran on the window thread, on one window.
    bool WindowCallsOnWindowThread() const {
        std::lock_guard lock(mutex_);
        return offWindowThread_ == 0;
    }
    std::vector<void*> Windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    void Add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    bool Request(const char* what, void* request) {
        Add(request == &request_ ? what : std::string(what) + " of another request");
        return true;
    }
    void Window(const char* what, void* window) {
        const bool onWindowThread = platform::gui::HasBackend() && platform::gui::Current().IsWindowThread();
        std::lock_guard lock(mutex_);
        calls_.push_back(what);
        windows_.push_back(window);
        if (!onWindowThread) ++offWindowThread_;
    }

    mutable std::mutex mutex_;
    int request_ = 0;  // its address is the request
    std::vector<std::string> calls_;
    std::vector<void*> windows_;
    int offWindowThread_ = 0;
};

const std::string kCreate = "create " + platform::ToUtf8(platform::power::kFirmwareWriteReason);
HWND const kWindow = reinterpret_cast<HWND>(0x1234);

// ---- the inhibitor on its own -------------------------------------------

class Inhibitor : public testing::Test {
protected:
    Inhibitor() { platform::gui::SetBackend(&window); }  // this thread is the window thread
    ~Inhibitor() override { platform::gui::SetBackend(nullptr); }
    platform::gui::HeadlessBackend window;
    RecordingPower power;
};

TEST_F(Inhibitor, TakesTheRequestAndTheBlockReasonOnceAndLetsGoOfBoth) {
    platform::DebugCapture debug;
    {
        WinInhibitor inhibitor(power, [] { return kWindow; });
        EXPECT_TRUE(inhibitor.Acquire(platform::power::kFirmwareWriteReason));
        EXPECT_TRUE(inhibitor.Held());
        EXPECT_TRUE(inhibitor.Acquire(u"again")) << "taking it while held keeps the one lock";
        inhibitor.Release();
        EXPECT_FALSE(inhibitor.Held());
        inhibitor.Release();  // nothing held: nothing happens
        EXPECT_TRUE(inhibitor.Acquire(u"next update"));
    }  // the inhibitor going lets go too
    EXPECT_EQ(power.Calls(), (std::vector<std::string>{kCreate, "set", "block", "unblock", "clear", "close",
                                                       "create next update", "set", "block", "unblock",
                                                       "clear", "close"}));
    for (void* w : power.Windows()) EXPECT_EQ(w, kWindow);
    EXPECT_EQ(debug.Utf8Lines(), (std::vector<std::string>{"sleep lock taken\n", "sleep lock released\n",
                                                           "sleep lock taken\n", "sleep lock released\n"}));
}

TEST_F(Inhibitor, WhatWindowsRefusesIsADebugLineAndTheRestIsStillLetGo) {
    const struct {
        const char* what;
        bool refuseCreate, refuseSet, refuseBlock, noWindow;
        bool held;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    } cases[] = {
        {"no power request (Wine; before Windows 7)", true, false, false, false, false,
         {kCreate, "block", "unblock"},
         {"sleep lock: Windows gave no power request (error 5); the update goes on without it\n"}},
        {"the request is not set", false, true, false, false, false,
         {kCreate, "set", "close", "block", "unblock"},
         {"sleep lock: Windows did not set the power request (error 5); the update goes on without it\n"}},
        {"no block reason", false, false, true, false, true,
         {kCreate, "set", "block", "clear", "close"},
         {"sleep lock taken\n", "session end: Windows took no block reason (error 5)\n", "sleep lock released\n"}},
        {"no main window", false, false, false, true, true,
         {kCreate, "set", "clear", "close"},
         {"sleep lock taken\n", "session end: no window to show why it is held off\n", "sleep lock released\n"}},
    };
    for (const auto& c : cases) {
        RecordingPower refusing;
        refusing.refuseCreate = c.refuseCreate;
        refusing.refuseSet = c.refuseSet;
        refusing.refuseBlock = c.refuseBlock;
        platform::DebugCapture debug;
        WinInhibitor inhibitor(refusing, [&] { return c.noWindow ? nullptr : kWindow; });
        EXPECT_EQ(inhibitor.Acquire(platform::power::kFirmwareWriteReason), c.held) << c.what;
        EXPECT_EQ(inhibitor.Held(), c.held) << c.what;
        inhibitor.Release();
        EXPECT_FALSE(inhibitor.Held()) << c.what;
        EXPECT_EQ(refusing.Calls(), c.calls) << c.what;
        EXPECT_EQ(debug.Utf8Lines(), c.lines) << c.what;
    }
}

// ---- every ending of an update, through the whole dialog ----------------

HWND DialogWindow() { return g_pUpdateDlg ? g_pUpdateDlg->GetSafeHwnd() : nullptr; }

struct Ending {
    const char* name;
    const char* scenario;
    bool locked;          // the user confirmed: the lock was taken
    bool endsTheWindow;   // the window closed during the run
};

class UpdateEnding : public testing::TestWithParam<Ending> {};

TEST_P(UpdateEnding, SetsThenClearsTheRequestAndTheBlockReason) {
    const Ending& e = GetParam();
    RecordingPower power;
    WinInhibitor inhibitor(power, DialogWindow);
    scenario::Outcome out;
    {
        platform::power::ScopedInhibitor use(inhibitor);
        out = scenario::Run(scenario::Parse(e.scenario));
        EXPECT_FALSE(platform::power::KeptAwake()) << "the worker's end lets the session end again";
    }
    const std::vector<std::string> locked = {kCreate, "set", "block", "unblock", "clear", "close"};
    EXPECT_EQ(power.Calls(), e.locked ? locked : std::vector<std::string>{});
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_TRUE(power.WindowCallsOnWindowThread()) << "Windows takes a block reason only there";
    const auto windows = power.Windows();
    for (void* w : windows) {
        EXPECT_NE(w, nullptr);
        EXPECT_EQ(w, windows.front());
    }
    const auto& t = out.transcript;
    EXPECT_EQ(std::find(t.begin(), t.end(), "== end") == t.end(), e.endsTheWindow);
    if (e.endsTheWindow) {
        EXPECT_LE(out.toolReports.size(), 6u) << "the update went on after its next step";
    }
    if (std::string(e.name).rfind("session_end", 0) == 0) {
        EXPECT_NE(std::find(t.begin(), t.end(), R"(debug "session ends: the update stops\n")"), t.end());
        // Windows may end the process as soon as the answer is given.
        const auto at = [&](const std::string& line) { return std::find(t.begin(), t.end(), line) - t.begin(); };
        EXPECT_LT(at("end-modal IDCANCEL"), at("session end answered"))
            << "the window answered before the update had stopped and the window closed";
        EXPECT_FALSE(std::any_of(t.begin(), t.end(), [](const std::string& line) {
            return line.rfind("box ", 0) == 0 && line.find("Firmware upgraded") != std::string::npos;
        })) << "a stopped update shows no success";
    }
}

const Ending kEndings[] = {
    {"boot_success",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
     "file ok\nbox ok\nbox ok\npress\nwait\n",
     true, false},
    {"boot_declined",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
     "file ok\nbox cancel\npress\nwait\n",
     false, false},
    {"boot_failure",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
     "file ok\nbox ok\nfault silent-after 5\npress\nwait\n",
     true, false},
    {"boot_unplug",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=400\n"
     "file ok\nbox ok\nfault unplug-after 6\npress\nwait\n",
     true, false},
    {"app_success",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nbox ok\npress\nwait\n",
     true, false},
    {"app_failure",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nbox ok\nfault fail-at-chunk 1 0x18\npress\nwait\n",
     true, false},
    {"app_unplug",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
     "file ok\nbox ok\nfault unplug-after 6\npress\nwait\n",
     true, false},
    // The user closes the window during the transfer and confirms; the
    // worker is held after the controller took its fifth report (a chunk).
    {"close",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=200000\n"
     "file ok\nbox ok\nbox ok\npause-at-report 5\npress\npaused\nclose\nresume\n",
     true, true},
    // The session ends during the transfer, in either mode: held in the
    // same place, the worker goes on once the window has told it to stop.
    {"session_end_app",
     "controller app\nsection type=0x0000 version=150 address=0x8000 length=200000\n"
     "file ok\nbox ok\npause-at-report 5\npress\npaused\nend-session\n",
     true, true},
    {"session_end_boot",
     "controller boot\nsection type=0x2002 version=123 address=0x1000 length=200000\n"
     "file ok\nbox ok\npause-at-report 5\npress\npaused\nend-session\n",
     true, true},
};

INSTANTIATE_TEST_SUITE_P(Endings, UpdateEnding, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

// ---- what the window answers --------------------------------------------

std::vector<std::string> Answers(const scenario::Outcome& out) {
    std::vector<std::string> answers;
    for (const auto& line : out.transcript) {
        if (line == "session end allowed" || line == "session end refused") answers.push_back(line);
    }
    return answers;
}

// Asked before the update, while the user has the version question (nothing
// is written yet), during the transfer (the worker held after the
// controller took its fifth report, a chunk) and after the worker's end.
constexpr char kAskAtEachStage[] =
    "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
    "file ok\nbox hold\nbox ok\n"
    "query-end-session\npause-at-report 5\npress\nheld\nquery-end-session\nanswer-box ok\n"
    "paused\nquery-end-session\nresume\nquery-end-session\n";

TEST(SessionEnd, IsRefusedFromTheConfirmationToTheWorkersEnd) {
    RecordingPower power;
    WinInhibitor inhibitor(power, DialogWindow);
    platform::power::ScopedInhibitor use(inhibitor);
    const scenario::Outcome out = scenario::Run(scenario::Parse(kAskAtEachStage));
    EXPECT_EQ(Answers(out), (std::vector<std::string>{"session end allowed", "session end allowed",
                                                      "session end refused", "session end allowed"}));
    EXPECT_EQ(std::count(out.debug.begin(), out.debug.end(),
                         "session end refused: the controller's firmware is being written\n"),
              1);
    EXPECT_NE(std::find(out.transcript.begin(), out.transcript.end(), "== end"), out.transcript.end())
        << "asking closes nothing";
}

TEST(SessionEnd, IsNotRefusedWithoutAnInhibitor) {
    // The demo installs none: its emulated update holds nothing up.
    const scenario::Outcome out = scenario::Run(scenario::Parse(kAskAtEachStage));
    EXPECT_EQ(Answers(out), std::vector<std::string>(4, "session end allowed"));
}

TEST(SessionEnd, WhileIdleStopsNothingAndLeavesTheWindowAsItIs) {
    const scenario::Outcome out = scenario::Run(scenario::Parse(
        "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
        "file ok\nbox ok\nbox ok\nend-session\npress\nwait\n"));
    const auto& t = out.transcript;
    EXPECT_EQ(std::find(t.begin(), t.end(), R"(debug "session ends: the update stops\n")"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "== end"), t.end());
    EXPECT_EQ(out.received.size(), 100u) << "a later update still runs";
}

}  // namespace
