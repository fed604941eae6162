// The string table as windres compiled it, and the choice of language.
#include <string>

#include <gtest/gtest.h>

#include "platform/res/resources.h"
#include "res/locale_env.h"
#include "res/texts.h"

namespace {

using platform::res::LanguageFromLocale;

std::string Utf8(std::u16string_view s) { return CString(s).ToUtf8(); }

TEST(StringTable, EveryTextWordForWordInBothRanges) {
    for (const ExpectedText& t : kExpectedTexts) {
        SCOPED_TRACE("text " + std::to_string(t.index));
        EXPECT_EQ(Utf8(LoadStringText(129 + t.index).str()), Utf8(t.chinese));
        EXPECT_EQ(Utf8(LoadStringText(238 + t.index).str()), Utf8(t.english));
    }
}

TEST(StringTable, NumbersOutsideTheTwoRangesHoldNothing) {
    // Neighbours of both ranges, the gap between them, other blocks, and a
    // number beyond 16 bits whose low bits would name a real string.
    for (UINT id : {0u, 1u, 128u, 146u, 160u, 200u, 237u, 255u, 256u, 4095u, 65535u,
                    0x10000u + 129u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(LoadStringText(id).IsEmpty());
        WCHAR buffer[8] = {u'x', u'x'};
        EXPECT_EQ(LoadStringW(id, buffer, 8), 0);
        EXPECT_EQ(buffer[0], u'\0');
    }
}

TEST(StringTable, LoadStringCopiesWhatFitsAndTerminates) {
    WCHAR buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(LoadStringW(238, buffer, 5), 4);  // "Search"
    EXPECT_EQ(std::u16string(buffer), u"Sear");
    EXPECT_EQ(buffer[5], u'#');  // nothing written past bufferMax

    EXPECT_EQ(LoadStringW(238, buffer, 16), 6);
    EXPECT_EQ(std::u16string(buffer), u"Search");

    EXPECT_EQ(LoadStringW(238, buffer, 1), 0);
    EXPECT_EQ(buffer[0], u'\0');
    buffer[0] = u'#';
    EXPECT_EQ(LoadStringW(238, buffer, 0), 0);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(LoadStringW(238, nullptr, 16), 0);
}

TEST(StringTable, BlockEntriesAreBoundedByTheBlock) {
    // Entry 0 "ab", entry 1 empty, entry 2 claims 5 units but has 1.
    const std::uint8_t block[] = {2, 0, 'a', 0, 'b', 0, 0, 0, 5, 0, 'c', 0};
    EXPECT_EQ(platform::res::StringFromBlock(block, 0), u"ab");
    EXPECT_EQ(platform::res::StringFromBlock(block, 1), u"");
    EXPECT_EQ(platform::res::StringFromBlock(block, 2), u"");
    EXPECT_EQ(platform::res::StringFromBlock(block, 3), u"");  // past the end
    EXPECT_EQ(platform::res::StringFromBlock(block, 16), u"");
    EXPECT_EQ(platform::res::StringFromBlock({}, 0), u"");
}

TEST(Locale, NamesMapToLanguageIdentifiers) {
    struct Case {
        const char* locale;
        LANGID expected;
    } cases[] = {
        {"zh_CN", 0x0804},       {"zh_CN.UTF-8", 0x0804}, {"zh_CN.GB18030", 0x0804},
        {"zh_CN.UTF-8@x", 0x0804}, {"zh_CN@x", 0x0804},   {"zh_cn.utf8", 0x0804},
        {"zh_TW.UTF-8", 0x0404}, {"zh_HK", 0x0C04},       {"zh_SG", 0x1004},
        {"zh_MO", 0x1404},       {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809},
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07},       {"fr_FR", 0x040C},
        {"ja_JP.eucJP", 0x0411}, {"ko_KR", 0x0412},       {"pt_BR", 0x0416},
        {"de", 0x0407},          {"de_XX", 0x0407},       {"ja", 0x0411},
        {"fr_CA@euro", 0x0C0C},  {"C", 0x0409},           {"C.UTF-8", 0x0409},
        {"POSIX", 0x0409},       {"", 0x0409},            {"xx_YY", 0x0409},
        {"_CN", 0x0409},         {".UTF-8", 0x0409},      {"@", 0x0409},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageFromLocale(c.locale), c.expected) << '"' << c.locale << '"';
    }
}

TEST_F(LocaleEnvTest, FirstNonEmptyOfLcAllLcMessagesLangDecides) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows asks the system for the language, not the environment";
#endif
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        LANGID expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0x0409},
        {nullptr, nullptr, "zh_CN.UTF-8", 0x0804},
        {nullptr, "de_DE", "zh_CN.UTF-8", 0x0407},
        {"zh_CN.UTF-8", "de_DE", "en_US", 0x0804},
        {"", "", "zh_CN", 0x0804},           // empty values are skipped
        {"", "zh_TW.UTF-8", "zh_CN", 0x0404},
        {"C", nullptr, "zh_CN", 0x0409},     // "C" is set, so it decides
    };
    for (const Case& c : cases) {
        SetLocale(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(GetUserDefaultUILanguage(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << ' ' << (c.lcMessages ? c.lcMessages : "-") << ' '
            << (c.lang ? c.lang : "-");
    }
}

}  // namespace
