// Calls on the window from other threads: they run on the window thread and
// the caller waits for them; boxes and file dialogs of a worker are shown by
// the window thread, owned by the dialog; nothing deadlocks while the window
// thread sits in a nested loop, and nothing hangs once the dialog is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gui/support/test_dialog.h"
#include "platform/gui/window_thread.h"

namespace {

using guitest::kAction;
using guitest::kDoneText;
using guitest::kProbe;
using guitest::kProgress;
using guitest::kWaitMs;
using guitest::RunWithUser;
using guitest::TestDialog;
using platform::gui::HeadlessBackend;
using platform::gui::HeadlessOp;

class Handoff : public ::testing::Test {
protected:
    void SetUp() override {
        backend.Install();
        backend.SetModalTimeout(kWaitMs);
    }
    HeadlessBackend backend;
    TestDialog dialog;
};

TEST_F(Handoff, WorkerCallsRunOnTheWindowThreadWhileTheWorkerWaits) {
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id workerThread;
    RunWithUser(backend, dialog, [&] {
        workerThread = std::this_thread::get_id();
        EXPECT_EQ(dialog.SendMessage(kProbe, 41, 0), 42);
        EXPECT_EQ(dialog.probeThread.load(), windowThread);

        // Each call is done when it returns: the state is there without waiting.
        CWnd* button = dialog.GetDlgItem(kAction);
        CWnd* done = dialog.GetDlgItem(kDoneText);
        ASSERT_NE(button, nullptr);
        ASSERT_NE(done, nullptr);
        button->EnableWindow(FALSE);
        EXPECT_FALSE(backend.IsControlEnabled(kAction));
        EXPECT_FALSE(button->IsWindowEnabled());
        done->ShowWindow(SW_HIDE);
        EXPECT_FALSE(backend.IsControlVisible(kDoneText));
        done->SetWindowText(u"Firmware upgraded!");
        EXPECT_EQ(done->GetWindowText(), u"Firmware upgraded!");
        dialog.SetWindowText(u"Zentiq Update v2.00 1.23");
        EXPECT_EQ(backend.Title(), u"Zentiq Update v2.00 1.23");
    });
    EXPECT_NE(workerThread, windowThread);
    EXPECT_EQ(backend.OffThreadCalls(), 0) << testing::PrintToString(backend.Transcript());
}

TEST_F(Handoff, ControlObjectsArePersistentAndOutliveTheWindow) {
    CWnd* first = nullptr;
    dialog.onInit = [&] {
        first = dialog.GetDlgItem(kDoneText);
        EXPECT_NE(first, nullptr) << "id -1 is a control like any other";
        EXPECT_EQ(dialog.GetDlgItem(kDoneText), first);
        EXPECT_EQ(dialog.GetDlgItem(4711), nullptr);
        dialog.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_NE(first, nullptr);
    // A stale control pointer (a worker's g_p... after the window went away)
    // does nothing instead of touching a dead window.
    EXPECT_EQ(first->GetSafeHwnd(), nullptr);
    first->ShowWindow(SW_SHOW);
    EXPECT_FALSE(first->IsWindowVisible());
}

TEST_F(Handoff, ProgressBeyondTheRangeIsKeptAndShownFull) {
    RunWithUser(backend, dialog, [&] {
        CWnd* bar = dialog.GetDlgItem(kProgress);
        ASSERT_NE(bar, nullptr);
        bar->SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        bar->SendMessage(PBM_SETPOS, 40, 0);
        EXPECT_EQ(bar->SendMessage(PBM_SETPOS, 150, 0), 40) << "PBM_SETPOS answers the old position";
        EXPECT_EQ(backend.ProgressPos(kProgress), 150);
        EXPECT_EQ(backend.ProgressShown(kProgress), 100);
        bar->SendMessage(PBM_SETPOS, 0, 0);
    });
    EXPECT_EQ(backend.ProgressHistory(kProgress), (std::vector<int>{40, 150, 0}));
    const auto lines = backend.Transcript();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "progress-range 1003 0 100"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "progress 1003 150 shown 100"), lines.end());
}

TEST_F(Handoff, IconsGoToTheDialogBigAndSmall) {
    const HICON icon = LoadIconW(152);
    dialog.onInit = [&] {
        dialog.SetIcon(icon, TRUE);
        dialog.SetIcon(icon, FALSE);
        dialog.EndDialog(IDCANCEL);
    };
    dialog.DoModal();
    EXPECT_EQ(backend.Icon(true), icon);
    EXPECT_EQ(backend.Icon(false), icon);
}

TEST_F(Handoff, WorkerBoxIsOwnedByTheDialogAndAnsweredByTheScript) {
    struct Case {
        const char* what;
        std::optional<int> scripted;  // nothing queued: the default answer
        LPCWSTR caption;
        UINT buttons;
        int expected;
        std::u16string shownCaption;
    };
    const Case cases[] = {
        {"scripted cancel", IDCANCEL, u"Zentiq Update v2.00", MB_OKCANCEL, IDCANCEL,
         u"Zentiq Update v2.00"},
        {"scripted OK", IDOK, u"Zentiq Update v2.00", MB_OKCANCEL, IDOK, u"Zentiq Update v2.00"},
        {"no caption: the program's name", IDOK, nullptr, MB_OK, IDOK,
         platform::gui::ProgramName()},
        {"empty caption: the program's name", IDOK, u"", MB_OK, IDOK,
         platform::gui::ProgramName()},
        {"empty script: OK by default", std::nullopt, u"c", MB_OK, IDOK, u"c"},
    };
    for (const Case& c : cases) {
        if (c.scripted) backend.AnswerNextBox(*c.scripted);
    }
    // The default case is last, so the queue is empty by then.
    RunWithUser(backend, dialog, [&] {
        for (const Case& c : cases) {
            EXPECT_EQ(dialog.MessageBox(u"Get gamepad info error", c.caption, c.buttons), c.expected)
                << c.what;
        }
    });
    const auto boxes = backend.Ops(HeadlessOp::Kind::MessageBox);
    ASSERT_EQ(boxes.size(), std::size(cases));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_TRUE(boxes[i].ownerIsDialog) << cases[i].what;
        EXPECT_EQ(boxes[i].caption, cases[i].shownCaption) << cases[i].what;
        EXPECT_EQ(boxes[i].buttons, cases[i].buttons) << cases[i].what;
        EXPECT_EQ(boxes[i].scripted, cases[i].scripted.has_value()) << cases[i].what;
    }
    EXPECT_EQ(boxes.back().ToString(),
              "box \"Get gamepad info error\" caption \"c\" MB_OK owner=dialog -> IDOK default");
    EXPECT_EQ(backend.OffThreadCalls(), 0);
}

TEST_F(Handoff, WorkerFileDialogCarriesTheRequestAndReturnsThePath) {
    backend.AnswerNextFileDialog(u"/home/user/fw.dat");
    RunWithUser(backend, dialog, [&] {
        CFileDialog chosen(TRUE, u"*.*", nullptr, OFN_HIDEREADONLY, u"firmware(*.dat)|*.dat||",
                           &dialog);
        chosen.m_ofn.lpstrInitialDir = u"/home/user";
        EXPECT_EQ(chosen.DoModal(), IDOK);
        EXPECT_EQ(chosen.GetPathName(), u"/home/user/fw.dat");

        CFileDialog cancelled(TRUE, u"*.*", nullptr, OFN_HIDEREADONLY, u"firmware(*.dat)|*.dat||",
                              &dialog);
        EXPECT_EQ(cancelled.DoModal(), IDCANCEL) << "an empty script cancels";
        EXPECT_EQ(cancelled.GetPathName(), u"");
    });
    const auto dialogs = backend.Ops(HeadlessOp::Kind::FileDialog);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].ToString(),
              "open-file filter \"firmware(*.dat)|*.dat||\" folder \"/home/user\" ext \"*.*\" "
              "name \"\" flags 0x4 owner=dialog -> \"/home/user/fw.dat\" script");
    EXPECT_EQ(dialogs[1].request.initialFolder, u"");
    EXPECT_FALSE(dialogs[1].path.has_value());
    EXPECT_FALSE(dialogs[1].scripted);
}

// The window thread waits in a nested loop (a box held open, or PumpUntil as
// a version query does); a worker's call must still get through.
TEST_F(Handoff, WorkerCallsGetThroughWhileTheWindowThreadSitsInANestedLoop) {
    for (const bool inBox : {true, false}) {
        SCOPED_TRACE(inBox ? "inside a box" : "inside PumpUntil");
        HeadlessBackend local;
        local.Install();
        local.SetModalTimeout(kWaitMs);
        TestDialog dlg;
        std::atomic<bool> workerDone{false};
        int boxResult = 0;
        bool pumped = false;
        dlg.onAction = [&] {
            if (inBox) {
                boxResult = dlg.MessageBox(u"New firmware 1.23", u"Zentiq Update v2.00", MB_OKCANCEL);
            } else {
                pumped = platform::gui::Current().PumpUntil([&] { return workerDone.load(); }, kWaitMs);
            }
        };
        if (inBox) local.HoldNextBox();
        RunWithUser(local, dlg, [&] {
            local.Click(kAction);
            if (inBox) {
                ASSERT_TRUE(local.WaitUntil([&] { return local.OpenHeldModals() == 1; }, kWaitMs));
            }
            CWnd* bar = dlg.GetDlgItem(kProgress);
            ASSERT_NE(bar, nullptr);
            bar->SendMessage(PBM_SETPOS, 7, 0);
            EXPECT_EQ(dlg.SendMessage(kProbe, 1, 0), 2);
            workerDone = true;
            if (inBox) {
                EXPECT_TRUE(local.AnswerOpenBox(IDOK, kWaitMs));
            }
            EXPECT_TRUE(local.WaitUntil([&] { return !local.PendingCalls() && local.OpenHeldModals() == 0; },
                                        kWaitMs));
        });
        EXPECT_EQ(local.ProgressPos(kProgress), 7);
        if (inBox) {
            EXPECT_EQ(boxResult, IDOK);
            const auto lines = local.Transcript();
            const auto box = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("box "); });
            const auto progress = std::find(lines.begin(), lines.end(), "progress 1003 7");
            ASSERT_NE(box, lines.end());
            EXPECT_LT(box, progress) << "the call ran while the box was open";
            EXPECT_TRUE(box->ends_with("-> IDOK held")) << *box;
        } else {
            EXPECT_TRUE(pumped);
        }
        EXPECT_EQ(local.OffThreadCalls(), 0);
        backend.Install();
    }
}

TEST_F(Handoff, HowTheDialogEnds) {
    struct Case {
        const char* what;
        std::function<void(HeadlessBackend&, TestDialog&)> user;
        INT_PTR expected;
    };
    const Case cases[] = {
        {"the close box", [](HeadlessBackend& b, TestDialog&) { b.Close(); }, IDCANCEL},
        {"EndDialog from a worker", [](HeadlessBackend&, TestDialog& d) { d.EndDialog(IDOK); }, IDOK},
        {"a click whose handler ends it",
         [](HeadlessBackend& b, TestDialog& d) {
             d.onAction = [&d] { d.EndDialog(IDOK); };
             b.Click(kAction);
         },
         IDOK},
    };
    for (const Case& c : cases) {
        TestDialog dlg;
        EXPECT_EQ(RunWithUser(backend, dlg, [&] { c.user(backend, dlg); }), c.expected) << c.what;
        EXPECT_EQ(dlg.GetSafeHwnd(), nullptr) << c.what;
    }
}

TEST_F(Handoff, EndDialogInOnInitDialogReturnsWithoutALoop) {
    dialog.onInit = [&] { dialog.EndDialog(IDCANCEL); };
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    const auto lines = backend.Transcript();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "show-dialog"), lines.end());
}

TEST_F(Handoff, ADisabledButtonTakesNoClick) {
    std::atomic<int> clicks{0};
    dialog.onAction = [&] { ++clicks; };
    RunWithUser(backend, dialog, [&] {
        dialog.GetDlgItem(kAction)->EnableWindow(FALSE);
        backend.Click(kAction);
        ASSERT_TRUE(backend.WaitIdle(kWaitMs));
        EXPECT_EQ(clicks.load(), 0);
        dialog.GetDlgItem(kAction)->EnableWindow(TRUE);
        backend.Click(kAction);
        ASSERT_TRUE(backend.WaitIdle(kWaitMs));
        EXPECT_EQ(clicks.load(), 1);
    });
    const auto clicksSeen = backend.Ops(HeadlessOp::Kind::Click);
    ASSERT_EQ(clicksSeen.size(), 2u);
    EXPECT_EQ(clicksSeen[0].ToString(), "click 1007 ignored");
    EXPECT_EQ(clicksSeen[1].ToString(), "click 1007");
}

// Once the dialog's loop has ended, a worker that still talks to the window
// gets a clear "not done" at once instead of waiting for ever, whether its
// call came after the end or was still queued when the loop ended.
TEST_F(Handoff, CallsAfterTheLoopEndedReturnInsteadOfHanging) {
    std::atomic<bool> queuedRan{false};
    std::atomic<int> queuedResult{-1};
    std::thread late;
    dialog.onAction = [&] {
        // The window thread is busy here; a worker's call queues up behind it.
        late = std::thread([&] {
            queuedResult = platform::gui::SendToWindowThread([&] { queuedRan = true; }) ? 1 : 0;
        });
        EXPECT_TRUE(backend.WaitUntil([&] { return backend.PendingCalls() == 1; }, kWaitMs));
        dialog.EndDialog(IDOK);
    };
    CWnd* bar = nullptr;
    dialog.onInit = [&] { bar = dialog.GetDlgItem(kProgress); };
    EXPECT_EQ(RunWithUser(backend, dialog,
                          [&] {
                              backend.Click(kAction);
                              // Nothing else may queue up until the dialog ended.
                              EXPECT_TRUE(backend.WaitUntil([&] { return !backend.InModalLoop(); },
                                                            kWaitMs));
                          }),
              IDOK);
    late.join();
    EXPECT_EQ(queuedResult.load(), 0);
    EXPECT_FALSE(queuedRan.load());

    std::thread after([&] {
        EXPECT_FALSE(platform::gui::SendToWindowThread([] {}));
        // A box nobody can see is declined, never taken as the user's OK.
        EXPECT_EQ(dialog.MessageBox(u"New firmware 1.23", u"c", MB_OKCANCEL), IDCANCEL);
        EXPECT_EQ(bar->SendMessage(PBM_SETPOS, 5, 0), 0);
        CFileDialog file(TRUE, u"*.*", nullptr, 0, u"", &dialog);
        EXPECT_EQ(file.DoModal(), IDCANCEL);
    });
    after.join();
    EXPECT_TRUE(backend.Ops(HeadlessOp::Kind::MessageBox).empty());
}

// Waits on the window thread itself (WaitUntil is for other threads).
bool SpinUntil(const std::atomic<bool>& flag) {
    for (DWORD waited = 0; !flag; ++waited) {
        if (waited >= kWaitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A worker gives progress positions while the window thread is busy: it does
// not wait for the window thread, the bar then shows only the latest, and a
// call the worker makes afterwards finds that position already shown.
TEST_F(Handoff, ProgressFromAWorkerDoesNotWaitAndOnlyTheLatestIsShown) {
    CWnd* bar = nullptr;
    dialog.onInit = [&] { bar = dialog.GetDlgItem(kProgress); };
    std::atomic<bool> given{false};
    int seen = -1;
    std::thread worker;
    dialog.onAction = [&] {
        worker = std::thread([&] {
            for (WPARAM p = 1; p <= 50; ++p) platform::gui::PostProgressPos(bar, p);
            platform::gui::PostProgressPos(bar, 50);  // the same again hands over nothing
            given = true;
            platform::gui::SendToWindowThread([&] { seen = backend.ProgressPos(kProgress); });
            // After another window call the same position is handed over
            // again (a reset to 0 after a box must reach the bar).
            platform::gui::PostProgressPos(bar, 50);
            platform::gui::SendToWindowThread([] {});
        });
        EXPECT_TRUE(SpinUntil(given)) << "the worker waited for the busy window thread";
    };
    RunWithUser(backend, dialog, [&] {
        backend.Click(kAction);
        EXPECT_TRUE(backend.WaitUntil([&] { return backend.ProgressHistory(kProgress).size() >= 2; }, kWaitMs));
    });
    worker.join();
    EXPECT_EQ(seen, 50);
    EXPECT_EQ(backend.ProgressHistory(kProgress), (std::vector<int>{50, 50}));
    EXPECT_EQ(backend.OffThreadCalls(), 0);
}

// The window thread's own position wins over one a worker gave before it
// that still waits; a position given once the window has gone is dropped
// without waiting, and the next window shows its positions again.
TEST_F(Handoff, ProgressHandOffAroundTheWindowThreadAndTheWindowsEnd) {
    CWnd* bar = nullptr;
    dialog.onInit = [&] { bar = dialog.GetDlgItem(kProgress); };
    std::atomic<bool> given{false};
    std::thread worker;
    dialog.onAction = [&] {
        worker = std::thread([&] {
            platform::gui::PostProgressPos(bar, 30);
            given = true;
        });
        ASSERT_TRUE(SpinUntil(given));
        platform::gui::PostProgressPos(bar, 0);
    };
    RunWithUser(backend, dialog, [&] {
        backend.Click(kAction);
        ASSERT_TRUE(backend.WaitIdle(kWaitMs));
    });
    worker.join();
    EXPECT_EQ(backend.ProgressHistory(kProgress), (std::vector<int>{0}));

    std::thread late([&] { platform::gui::PostProgressPos(bar, 5); });
    late.join();

    TestDialog next;
    CWnd* nextBar = nullptr;
    next.onInit = [&] { nextBar = next.GetDlgItem(kProgress); };
    int seen = -1;
    RunWithUser(backend, next, [&] {
        platform::gui::PostProgressPos(nextBar, 9);
        platform::gui::SendToWindowThread([&] { seen = backend.ProgressPos(kProgress); });
    });
    EXPECT_EQ(seen, 9);
}

TEST_F(Handoff, PostedMessagesArriveInOrderWithoutWaiting) {
    RunWithUser(backend, dialog, [&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(dialog.PostMessage(kProbe, i, 0));
        dialog.PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    EXPECT_EQ(dialog.probes.load(), 5);
    const auto ends = backend.Ops(HeadlessOp::Kind::EndModal);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].result, IDOK) << "the posted IDOK came after the probes and ended the dialog";
}

}  // namespace
