/*
 * Lets a caller's hooks answer the dialog's boxes and follow its progress, and works out what its
 * boxes and title say. The overrides call whichever hooks are set and leave the rest to the
 * headless backend. ReadBox and TitleVersion take apart text by comparing it with the strings the
 * dialog itself loads.
 */
#include "flash/Window.h"

#include <algorithm>

#include "ui/UpdateDlg.h"

namespace flash {

// Without a hook every box is answered IDOK.
int FlashWindow::MessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                            UINT type) {
    // The answer is decided first, then given through the backend's own
    // script, so that the box is recorded like any other.
    AnswerNextBox(onBox ? onBox(text, type) : IDOK);
    return HeadlessBackend::MessageBox(owner, text, caption, type);
}

void FlashWindow::SetProgressPos(HWND bar, int pos) {
    HeadlessBackend::SetProgressPos(bar, pos);
    // The dialog's one bar runs from 0 to 100; it shows a position beyond
    // either end clamped.
    if (onProgress) onProgress(std::clamp(pos, 0, 100));
}

INT_PTR FlashWindow::RunModal(HWND dialog) {
    if (onLoopStart) Post(onLoopStart);
    return HeadlessBackend::RunModal(dialog);
}

// Text of blanks alone leaves first equal to last and gives an empty string.
std::u16string Trimmed(const std::u16string& text) {
    const auto space = [](char16_t c) { return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t'; };
    std::size_t first = 0, last = text.size();
    while (first < last && space(text[first])) ++first;
    while (last > first && space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

BoxMeaning ReadBox(const CUpdateDlg& dlg, const std::u16string& text, std::u16string* version) {
    const std::u16string body = Trimmed(text);
    const auto is = [&](int id) { return body == Trimmed(dlg.LoadText(id).GetString()); };
    if (is(kTextSucceeded)) return BoxMeaning::Succeeded;
    if (is(kTextFailed)) return BoxMeaning::Failed;
    if (is(kTextOtherFirmware)) return BoxMeaning::OtherFirmware;
    if (is(kTextInstructions)) return BoxMeaning::Instructions;
    if (is(kTextCloseQuestion)) return BoxMeaning::CloseQuestion;
    // The version follows this string, so only the start can be matched. Trimming took any
    // trailing space off the body, so an offer with no version after it does not match and counts
    // as Other.
    const std::u16string offer = std::u16string(dlg.LoadText(kTextNewFirmware).GetString()) + u" ";
    if (body.starts_with(offer)) {
        if (version) *version = Trimmed(body.substr(offer.size()));
        return BoxMeaning::Confirm;
    }
    return BoxMeaning::Other;
}

std::u16string TitleVersion(const CUpdateDlg& dlg, const std::u16string& title) {
    const std::u16string base = dlg.LoadText(kTextTitle).GetString();
    if (!title.starts_with(base + u"(") || !title.ends_with(u")")) return {};
    // With a base of "Abc", the title "Abc(1.2)" gives substr(4, 3), which is "1.2"; the 2 taken
    // off is for the brackets.
    return title.substr(base.size() + 1, title.size() - base.size() - 2);
}

}  // namespace flash
