// The program's texts: text i is string 129 + i in Chinese and 238 + i in
// English, both in the one string table. The number, not the resource's
// language, picks the language.
#include "platform/res/resources.h"
#include "ui/UpdateDlg.h"

namespace {
constexpr int kFirstChineseText = 129;
constexpr int kFirstEnglishText = 238;
}  // namespace

CString CUpdateDlg::LoadText(int index) const {
    // Asked on every call: only Chinese (Simplified, PRC) gets the Chinese
    // texts, every other language, other Chinese variants too, the English.
    int first = GetUserDefaultUILanguage() == platform::res::kLangZhCn ? kFirstChineseText
                                                                        : kFirstEnglishText;
    long long number = static_cast<long long>(first) + index;
    if (number < 0) return {};  // no such string
    return LoadStringText(static_cast<UINT>(number));
}
