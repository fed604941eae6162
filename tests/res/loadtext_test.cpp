// The dialog's texts follow the user's language, asked anew on every call.
#include <string>

#include <gtest/gtest.h>

#include "res/locale_env.h"
#include "res/texts.h"
#include "ui/UpdateDlg.h"

namespace {

std::string Utf8(std::u16string_view s) { return CString(s).ToUtf8(); }

class LoadTextTest : public LocaleEnvTest {
protected:
    void TearDown() override {
        g_pUpdateDlg = savedDialog_;  // the dialog below is gone
        LocaleEnvTest::TearDown();
    }

    CUpdateDlg* savedDialog_ = g_pUpdateDlg;
};

TEST_F(LoadTextTest, ChineseOnlyForChinesePrcEnglishForEveryOtherLanguage) {
    CUpdateDlg dialog;  // no window: the texts need none
    struct Case {
        const char* lang;
        bool chinese;
    } cases[] = {
        {"zh_CN.UTF-8", true}, {"zh_CN", true},   {"zh_TW.UTF-8", false}, {"zh_HK", false},
        {"zh_SG", false},      {"en_US", false},  {"de_DE.UTF-8", false}, {"C", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SetLocale(nullptr, nullptr, c.lang);
        for (const ExpectedText& t : kExpectedTexts) {
            SCOPED_TRACE(std::string(c.lang ? c.lang : "(unset)") + " text " +
                         std::to_string(t.index));
            EXPECT_EQ(dialog.LoadText(t.index).ToUtf8(), Utf8(c.chinese ? t.chinese : t.english));
        }
    }
}

TEST_F(LoadTextTest, LanguageIsAskedOnEveryCallAndOddIndexesGiveNothing) {
    CUpdateDlg dialog;
    SetLocale(nullptr, nullptr, "zh_CN.UTF-8");
    EXPECT_EQ(dialog.LoadText(12).ToUtf8(), "USB 升级");
    SetLocale("en_GB.UTF-8", nullptr, "zh_CN.UTF-8");
    EXPECT_EQ(dialog.LoadText(12).ToUtf8(), "USB Update");
    // Indexes outside 0-16 name no text; far-off ones must not wrap around
    // onto a real string number.
    for (int index : {-1, -129, -238, 18, 100, 65536 + 12 - 238, INT32_MIN, INT32_MAX}) {
        EXPECT_TRUE(dialog.LoadText(index).IsEmpty()) << index;
    }
}

}  // namespace
