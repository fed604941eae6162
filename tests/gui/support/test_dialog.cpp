/*
 * Supplies a dialog built from an in-memory template and a runner that drives it from a second
 * thread. The dialog's map routes the button click and the probe message to handlers that call a
 * test's hook or record the handling thread. Hooks must be set before the dialog runs, since the
 * window thread reads them without a lock.
 */
#include "gui/support/test_dialog.h"

#include <gtest/gtest.h>

namespace guitest {

platform::res::DialogTemplate SmallTemplate() {
    platform::res::DialogTemplate t;
    t.style = 0x90C800C0;
    t.cx = 235;
    t.cy = 138;
    t.caption.push_back(u's');  // (an assignment of a one-unit literal trips a false -Wrestrict in GCC 12)
    t.controls = {
        {.style = 0x50800000, .x = 7, .y = 7, .cx = 221, .cy = 14, .id = kProgress,
         .className = u"msctls_progress32", .text = u""},
        {.style = 0x50010000, .x = 7, .y = 109, .cx = 221, .cy = 22, .id = kAction,
         .className = u"button", .text = u"USB_Update"},
        {.style = 0x50020001, .x = 86, .y = 91, .cx = 85, .cy = 12, .id = kDoneText,
         .className = u"static", .text = u"Firmware upgraded!"},
    };
    return t;
}

BEGIN_MESSAGE_MAP(TestDialog, CDialog)
ON_BN_CLICKED(kAction, OnAction)
ON_MESSAGE(kProbe, OnProbe)
END_MESSAGE_MAP()

BOOL TestDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    // An unset hook is skipped, because calling an empty std::function throws.
    if (onInit) onInit();
    return TRUE;
}

void TestDialog::OnAction() {
    if (onAction) onAction();
}

LRESULT TestDialog::OnProbe(WPARAM wParam, LPARAM) {
    // Stored before the count goes up, so a thread that sees the new count also finds the id.
    probeThread = std::this_thread::get_id();
    ++probes;
    return static_cast<LRESULT>(wParam + 1);
}

INT_PTR RunWithUser(platform::gui::HeadlessBackend& backend, CDialog& dialog,
                    const std::function<void()>& user) {
    std::thread userThread([&] {
        if (backend.WaitForModalLoop(kWaitMs)) {
            user();
        } else {
            ADD_FAILURE() << "the modal loop did not start";
        }
        // Runs on both paths, since DoModal has to return before the join below is reached.
        backend.Close();
    });
    const INT_PTR result = dialog.DoModal();
    userThread.join();
    return result;
}

}  // namespace guitest
