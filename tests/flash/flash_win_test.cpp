// zentiq-flash.exe's own pieces of Windows, under Wine: the command line the
// processes of --all and --wait are started with, read back by the system's
// own parser; the processes themselves (output, end, a program that cannot
// start); the wait's wake-ups; the log appended to in one write.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "flash/CommandLine.h"
#include "flash/Process.h"
#include "platform/utf.h"

namespace {

// CommandLineToArgvW puts the pointer array and the strings it points to in one block, so a single
// LocalFree releases both; each word must be copied into the vector before that.
std::vector<std::u16string> SystemSplit(const std::u16string& line) {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
    std::vector<std::u16string> words;
    for (int i = 0; i < count; ++i) words.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    ::LocalFree(argv);
    return words;
}

// The system's parser reads the first word by simpler rules than the rest, with no backslash
// escapes. A program path without quote characters comes back the same under both.
TEST(FlashCommandLine, EveryWordComesBackAsItStands) {
    // A run of backslashes matters only before a quote. The two backslashes and quote in the "then
    // a quote" word need five backslashes and a quote on the command line: four halve to two, and
    // the fifth makes the quote literal.
    const std::vector<std::string> words = {
        "C:\\Program Files\\Zentiq Update\\zentiq-flash.exe",
        "update",
        "",
        "with space",
        "tab\there",
        "quote\"inside",
        "\"",
        "a\"\"b",
        "trailing\\",
        "trailing space\\",
        "C:\\Firmware Folder\\",
        "backslashes\\\\\"then a quote",
        "\\\\server\\share\\fw.dat",
        "\\\\?\\hid#vid_5a54&pid_3208#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "Z:\\mnt\\Firmware f\xc3\xbcr L\xc3\xa4" "den\\\xe5\x9b\xba\xe4\xbb\xb6 2.dat",
        "--device",
    };
    const std::vector<std::u16string> split = SystemSplit(flash::CommandLine(words));
    // Fatal, because the loop below indexes both vectors by the same position.
    ASSERT_EQ(split.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(platform::ToUtf8(split[i]), words[i]) << i;
}

TEST(FlashCommandLine, OnlyWordsThatNeedItAreQuoted) {
    EXPECT_EQ(flash::QuoteArgument(u"--json"), u"--json");
    EXPECT_EQ(flash::QuoteArgument(u"a\\b\\"), u"a\\b\\");  // no quotes around it: backslashes are plain
    // Without the quotes an empty word would vanish and the words after it would move up one.
    EXPECT_EQ(flash::QuoteArgument(u""), u"\"\"");
    // The closing quote follows the backslash, so it is doubled; a single one would escape that
    // quote.
    EXPECT_EQ(flash::QuoteArgument(u"a b\\"), u"\"a b\\\\\"");
}

std::string Cmd() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(dir), n)) + "\\cmd.exe";
}

// Everything the children write and how they end, until every one in `ids` has.
std::map<int, std::pair<std::string, std::string>> RunToEnd(flash::Children& children, std::set<int> ids) {
    std::map<int, std::pair<std::string, std::string>> seen;
    while (!ids.empty()) {
        for (const flash::Children::Event& event : children.Wait(-1, false)) {
            // Output may arrive in several pieces, so it is appended, and before the end is looked
            // at: an event can carry both.
            seen[event.id].first += event.output;
            if (event.ended) {
                seen[event.id].second = event.endedBy;
                // The set is the function's own copy, so the caller's ids stay as they were.
                ids.erase(event.id);
            }
        }
    }
    return seen;
}

TEST(FlashChildren, OutputOfEachChildThenItsEnd) {
    flash::Interrupt interrupt;
    flash::Children children(interrupt);
    std::string why;
    // Both children are started before either is read, so their pipes are open side by side.
    const auto a = children.Start({Cmd(), "/c", "echo", "first"}, why);
    ASSERT_TRUE(a) << why;
    const auto b = children.Start({Cmd(), "/c", "echo", "second"}, why);
    ASSERT_TRUE(b) << why;
    const auto seen = RunToEnd(children, {*a, *b});
    EXPECT_NE(seen.at(*a).first.find("first"), std::string::npos) << seen.at(*a).first;
    EXPECT_EQ(seen.at(*a).first.find("second"), std::string::npos) << "one child's pipe is its own";
    EXPECT_NE(seen.at(*b).first.find("second"), std::string::npos) << seen.at(*b).first;
    EXPECT_EQ(seen.at(*a).second, "");
}

TEST(FlashChildren, AProgramThatCannotStartIsToldWithWhy) {
    flash::Interrupt interrupt;
    flash::Children children(interrupt);
    std::string why;
    EXPECT_FALSE(children.Start({"C:\\no such folder\\zentiq-flash.exe", "--help"}, why));
    EXPECT_FALSE(why.empty());
}

TEST(FlashChildren, WakeAndTheInterruptEndAWaitWithNoChild) {
    flash::Interrupt interrupt;
    flash::Children children(interrupt);
    // The wake comes before the wait, so it has to be remembered until then. The interrupt is
    // requested only after the first wait, or that wait could return without the wake.
    children.Wake();
    EXPECT_TRUE(children.Wait(-1, true).empty());  // returns: the wake came first
    interrupt.Request();
    EXPECT_TRUE(children.Wait(-1, true).empty());  // returns: the interrupt is set
}

TEST(FlashLog, AppendsEachLineWholeToAPathOutsideAscii) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / u"zentiq flash \u56fa\u4ef6";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / u"log f\u00fcr L\u00e4den.jsonl";
    // A file left by an earlier run would be appended to and break the exact comparison below.
    std::filesystem::remove(file);
    const std::string utf8 = platform::ToUtf8(file.u16string());
    std::string why;
    ASSERT_TRUE(flash::AppendOnce(utf8, "{\"n\":1}\n", why)) << why;
    ASSERT_TRUE(flash::AppendOnce(utf8, "{\"n\":2}\n", why)) << why;
    // Binary mode, so that a line end written as CR LF would show up as a difference.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"n\":1}\n{\"n\":2}\n");
    EXPECT_FALSE(flash::AppendOnce(platform::ToUtf8((dir / u"no such folder" / u"log").u16string()), "x\n", why));
    EXPECT_FALSE(why.empty());
    // Windows does not delete a file that this stream still holds open.
    in.close();
    std::filesystem::remove_all(dir);
}

}  // namespace
