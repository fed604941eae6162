// The dialog's window on the command line: the headless backend, with the
// dialog's boxes handed to the program that runs it and its bar's positions
// reported as they are shown. Every hook runs on the window thread.
#pragma once

#include <functional>
#include <string>

#include "platform/gui/headless/headless_backend.h"

class CUpdateDlg;

namespace flash {

class FlashWindow final : public platform::gui::HeadlessBackend {
public:
    // The answer to a box (IDOK / IDCANCEL) of `text` with `type`'s buttons.
    std::function<int(const std::u16string& text, UINT type)> onBox;
    // A position the bar shows now.
    std::function<void(int position)> onProgress;
    // The dialog's loop starts (its OnInitDialog has run).
    std::function<void()> onLoopStart;

    int MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                   UINT type) override;
    void SetProgressPos(HWND bar, int pos) override;
    INT_PTR RunModal(HWND dialog) override;
};

// What a box of the dialog says, told by the string the dialog built it from
// (its number in the string table, in the language the dialog uses), never
// by its English words.
enum class BoxMeaning {
    Confirm,         // "New firmware" and the section's version: OK writes it
    Succeeded,       // the update is complete
    Failed,          // the update failed after it began to write
    OtherFirmware,   // the controller's application firmware cannot take it: boot mode
    Instructions,    // how to put the controller in boot mode (its version is unknown)
    CloseQuestion,   // stop the update in progress?
    Other,           // any other notice (e.g. the information block was not readable)
};

// The dialog's text numbers (LoadText) the boxes are made of.
inline constexpr int kTextCloseQuestion = 2;
inline constexpr int kTextSucceeded = 4;
inline constexpr int kTextNewFirmware = 5;
inline constexpr int kTextTitle = 6;
inline constexpr int kTextFailed = 7;
inline constexpr int kTextOtherFirmware = 11;
inline constexpr int kTextInstructions = 14;

// `version`, when given, takes the version a confirmation offers.
BoxMeaning ReadBox(const CUpdateDlg& dlg, const std::u16string& text, std::u16string* version = nullptr);

// The version in the dialog's title ("Fw v1.23", "GamePad V1.00 beta2"), or
// "" while the title shows none.
std::u16string TitleVersion(const CUpdateDlg& dlg, const std::u16string& title);

std::u16string Trimmed(const std::u16string& text);

}  // namespace flash
