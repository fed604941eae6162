// The open-file dialog on Windows: the item dialog where the system has it,
// else the classic one (the test makes the item dialog count as missing to
// reach it). Each is shown owned by the program's dialog with the program's
// filter and initial folder, returns the file chosen in it, and gives way
// when the window withdraws it (a close during an update).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/gui/afxwin.h"
#include "platform/gui/win32/native_gui.h"
#include "platform/gui/win32/win32_backend.h"
#include "platform/gui/window_thread.h"
#include "win32/support/native_windows.h"

namespace {

namespace native = platform::win::gui;
using Style = native::FileDialogStyle;

class OwnerDialog : public CDialog {
public:
    OwnerDialog() : CDialog(102) {}
    std::function<void()> onInit;
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) onInit();
        return TRUE;
    }
};

// Polls until `found` gives a window; nullptr after about ten seconds (a
// guard against a dialog that never opens, not a measure of speed).
void* WaitForWindow(const std::function<void*()>& found) {
    for (int i = 0; i < 1000; ++i) {
        if (void* w = found()) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

class FileDialog : public testing::TestWithParam<Style> {
protected:
    void SetUp() override {
        platform::gui::SetBackend(&backend);
        native::TreatItemDialogAsMissing(GetParam() == Style::Classic);
        // One folder for every run: the item dialog may open in the folder
        // the program chose from last, which then is this one too.
        folder = std::filesystem::temp_directory_path() / "zentiq-file-dialog";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "pick.dat") << "package";
    }
    void TearDown() override {
        native::TreatItemDialogAsMissing(false);
        platform::gui::SetBackend(nullptr);
    }

    // Shows the backend's file dialog owned by a dialog of the program's
    // template; `act` plays the user, given the open file dialog.
    std::optional<std::u16string> Show(const std::function<void(OwnerDialog&, void* fileDialog)>& act) {
        OwnerDialog dlg;
        std::optional<std::u16string> chosen;
        std::thread user;
        dlg.onInit = [&] {
            platform::gui::PostToWindowThread([&] {
                platform::gui::FileDialogRequest request;
                request.defaultExt = u"*.*";
                request.flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
                request.filter = u"File type(*.dat)|*.dat||";
                request.initialFolder = folder.u16string();
                chosen = backend.FileDialog(dlg.GetSafeHwnd(), request);
                dlg.EndDialog(IDOK);
            });
            void* owner = dlg.GetSafeHwnd();
            user = std::thread([&, owner] {
                void* files = WaitForWindow([owner] { return testwin::OwnedDialog(owner); });
                if (!files) {
                    ADD_FAILURE() << "no file dialog opened";
                    platform::gui::PostToWindowThread([&] { backend.WithdrawBoxes(dlg.GetSafeHwnd()); });
                    return;
                }
                act(dlg, files);
            });
        };
        EXPECT_EQ(dlg.DoModal(), IDOK);
        user.join();
        EXPECT_EQ(native::LastFileDialogStyle(), GetParam());
        return chosen;
    }

    platform::gui::Win32Backend backend;
    std::filesystem::path folder;
};

TEST_P(FileDialog, OffersThePackagesAndReturnsTheFileChosenInTheInitialFolder) {
    const auto chosen = Show([](OwnerDialog&, void* files) {
        const auto items = testwin::ComboBoxItems(files);
        std::string listed;
        for (const auto& item : items) listed += "\n  " + std::filesystem::path(item).string();
        EXPECT_NE(std::find(items.begin(), items.end(), u"File type(*.dat)"), items.end())
            << "the filter's description is not among the combo boxes' items:" << listed;
        // A bare name is taken from the folder the dialog opened in.
        EXPECT_TRUE(testwin::EnterFileName(files, u"pick.dat"));
    });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(*chosen), folder / "pick.dat"))
        << std::filesystem::path(*chosen).string();
}

TEST_P(FileDialog, GivesWayWhenTheWindowWithdrawsIt) {
    const auto chosen = Show([this](OwnerDialog& dlg, void*) {
        platform::gui::PostToWindowThread([&] { EXPECT_EQ(backend.WithdrawBoxes(dlg.GetSafeHwnd()), 1); });
    });
    EXPECT_FALSE(chosen.has_value());
}

INSTANTIATE_TEST_SUITE_P(Styles, FileDialog, testing::Values(Style::Item, Style::Classic),
                         [](const testing::TestParamInfo<Style>& info) {
                             return info.param == Style::Item ? "ItemDialog" : "ClassicFallback";
                         });

}  // namespace
