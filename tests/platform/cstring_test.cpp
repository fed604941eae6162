#include <gtest/gtest.h>

#include "platform/cstring.h"
#include "platform/debug.h"
#include "platform/timesource.h"

namespace {


TEST(CStringFormat, ConversionsTheProgramsFormatsUse) {
    using platform::Format;
    EXPECT_EQ(Format(u"%s %.2f beta%d\n", u"New firmware", 123 / 100.0f, 4),
              u"New firmware 1.23 beta4\n");
    EXPECT_EQ(Format(u"%s(Fw v%0.2f)", u"T", 200 / 100.0f), u"T(Fw v2.00)");
    EXPECT_EQ(Format(u"%s %.2f\n", u"x", 65535 / 100.0f), u"x 655.35\n");
    EXPECT_EQ(Format(u"%s %.2f\n", u"x", static_cast<float>(5) / 100.0f), u"x 0.05\n");
    EXPECT_EQ(Format(u"App_Serial 0x%x 0x%x 0x%x\n", 0xDEADBEEFu, 0u, 15u),
              u"App_Serial 0xdeadbeef 0x0 0xf\n");
    // A 32-bit unsigned word printed with %d reads as signed, as printf would.
    EXPECT_EQ(Format(u"desVersion is %d\n", static_cast<DWORD>(0xFFFF007Bu)), u"desVersion is -65413\n");
    EXPECT_EQ(Format(u"%d", static_cast<std::uint16_t>(0xFFFF)), u"65535");
    EXPECT_EQ(Format(u"%d", static_cast<std::int8_t>(-3)), u"-3");
    EXPECT_EQ(Format(u"recv() failed with error code 0x%x\n", static_cast<DWORD>(258)),
              u"recv() failed with error code 0x102\n");
    EXPECT_EQ(Format(u"100%% %s", u"\u5347\u7ea7"), u"100% \u5347\u7ea7");
    // Missing arguments print nothing instead of reading garbage.
    EXPECT_EQ(Format(u"a%db%sc"), u"abc");
}

TEST(CStringFormat, Utf8RoundTrip) {
    CString s = CString::FromUtf8("USB 升级");
    EXPECT_EQ(s, u"USB \u5347\u7ea7");
    EXPECT_EQ(s.ToUtf8(), "USB 升级");
}

TEST(DebugOutput, SinkSeesExactTexts) {
    platform::DebugCapture capture;
    OutputDebugStringW(u"Zentiq Update v2.00");
    platform::DebugPrintf(u"SendFirmwarePacket cmd %d\n", 4);
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::u16string>{u"Zentiq Update v2.00", u"SendFirmwarePacket cmd 4\n"}));
}

// A line has readers only while a sink, the program's output or the echo is
// there; without any, DebugPrintf formats nothing. The output and the echo
// get each line whole: the echo as one UTF-8 line on stderr.
TEST(DebugOutput, LinesReachOnlyTheReadersThatAreThere) {
    EXPECT_FALSE(platform::DebugEnabled()) << "the lines are off by default";
    {
        platform::DebugCapture capture;
        EXPECT_TRUE(platform::DebugEnabled());
    }
    EXPECT_FALSE(platform::DebugEnabled());

    std::vector<std::u16string> output;
    platform::SetDebugOutput([&](const std::u16string& line) { output.push_back(line); });
    EXPECT_TRUE(platform::DebugEnabled());
    platform::DebugPrintf(u"update file is 0x%x\n", 100u);
    platform::SetDebugOutput(nullptr);
    platform::DebugPrintf(u"not seen\n");
    EXPECT_EQ(output, (std::vector<std::u16string>{u"update file is 0x64\n"}));
    EXPECT_FALSE(platform::DebugEnabled());

    testing::internal::CaptureStderr();
    platform::SetDebugEcho(true);
    EXPECT_TRUE(platform::DebugEnabled());
    OutputDebugStringW(u"USB \u5347\u7ea7");
    platform::DebugPrintf(u"cmd %d\n", 4);
    platform::SetDebugEcho(false);
    OutputDebugStringW(u"not seen");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "USB \xe5\x8d\x87\xe7\xba\xa7\ncmd 4\n");
}

TEST(TimeSource, VirtualTimeRecordsWaitsWithoutWaiting) {
    platform::VirtualTime clock;
    platform::ScopedTimeSource use(clock);
    Sleep(1000);
    platform::Time().ReadTimedOut(10);
    Sleep(500);
    EXPECT_EQ(clock.NowMs(), 1510u);
    EXPECT_EQ(clock.Sleeps(), (std::vector<DWORD>{1000, 500}));
    EXPECT_EQ(clock.ReadTimeouts(), (std::vector<DWORD>{10}));
}

}  // namespace
