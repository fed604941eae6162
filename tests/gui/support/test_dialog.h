// A small dialog for the window-layer tests: its own template (no resources
// needed), a button whose click runs a test's code on the window thread, and
// a probe message that tells on which thread it was handled.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/gui/afxwin.h"
#include "platform/gui/headless/headless_backend.h"

namespace guitest {

inline constexpr int kProgress = 1003;
inline constexpr int kAction = 1007;
inline constexpr int kDoneText = -1;
// Returns wParam + 1. It has the number of PBM_SETRANGE on purpose: a
// dialog's own WM_USER messages must reach its map, not the progress bar.
inline constexpr UINT kProbe = WM_USER + 1;
// Every bounded wait of these tests.
inline constexpr DWORD kWaitMs = 10000;

// The layout of the main dialog: progress bar, button, centred static -1.
platform::res::DialogTemplate SmallTemplate();

class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(0) {}

    std::function<void()> onInit;    // in OnInitDialog, on the window thread
    std::function<void()> onAction;  // a click on kAction
    std::atomic<int> probes{0};
    std::atomic<std::thread::id> probeThread{};

    BOOL OnInitDialog() override;
    void OnAction();
    LRESULT OnProbe(WPARAM wParam, LPARAM lParam);

protected:
    std::optional<platform::res::DialogTemplate> LoadTemplate() const override {
        return SmallTemplate();
    }
    DECLARE_MESSAGE_MAP()
};

// Runs `dialog` modally on the calling thread (the window thread) while
// `user` acts from a second thread once the modal loop runs; the second
// thread closes the dialog when `user` returns (a no-op if it has ended).
INT_PTR RunWithUser(platform::gui::HeadlessBackend& backend, CDialog& dialog,
                    const std::function<void()>& user);

}  // namespace guitest
