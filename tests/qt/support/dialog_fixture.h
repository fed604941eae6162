// A QtBackend installed for one test, the main dialog built from the
// program's own template, and an owner that records the messages the
// window sends it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <utility>
#include <vector>

#include "platform/gui/afxwin.h"
#include "platform/gui/qt/qt_backend.h"
#include "platform/res/resources.h"

namespace qt_support {

class RecordingOwner : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        messages.emplace_back(message, wParam);
        (void)lParam;
        if (onMessage) onMessage(message, wParam);
        return 0;
    }
    std::vector<std::pair<UINT, WPARAM>> messages;
    std::function<void(UINT, WPARAM)> onMessage;
};

class QtDialogTest : public testing::Test {
protected:
    void SetUp() override {
        platform::gui::SetBackend(&backend);
        tmpl = platform::res::LoadDialogTemplate(102);
        ASSERT_TRUE(tmpl.has_value());
        dialog = backend.CreateDialogWindow(*tmpl, &owner);
        ASSERT_NE(dialog, nullptr);
    }
    void TearDown() override {
        backend.DestroyWindow(dialog);
        platform::gui::SetBackend(nullptr);
    }
    HWND Control(int id) { return backend.GetControl(dialog, id); }
    QWidget* Widget(int id) { return backend.Widget(Control(id)); }
    QWidget* DialogWidget() { return backend.Widget(dialog); }

    RecordingOwner owner;
    platform::gui::QtBackend backend;
    std::optional<platform::res::DialogTemplate> tmpl;
    HWND dialog = nullptr;
};

}  // namespace qt_support
