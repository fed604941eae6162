// zentiq-package on packages made by the package builder: the table, the
// section the updater would choose, the JSON, and a clear end for broken
// packages and wrong arguments.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulator/PackageBuilder.h"
#include "inspect/Inspect.h"

#ifdef ZENTIQ_TEST_JSON
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#endif

namespace {

struct Output {
    int status;
    std::string out;
    std::string err;
};

Output RunInspector(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = inspect::Run(args, out, err);
    return {status, out.str(), err.str()};
}

int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Application mode's section, the main boot-mode section with a beta, and a
// section of a type no controller looks for.
emu::PackageBuilder Sound() {
    return emu::PackageBuilder()
        .Add(emu::SectionFor(0).Version(110).Pattern(100))
        .Add(emu::SectionFor(0x2002).Version(123, 4).Address(0x8004000).Pattern(1000, 3))
        .Add(emu::SectionFor(0x2006).Version(5).Pattern(10));
}

class Inspector : public ::testing::Test {
protected:
    std::string Write(const emu::PackageBuilder& package) {
        return package.WriteTo(dir_.File("fw.dat")).string();
    }
    emu::TempDir dir_;
};

TEST_F(Inspector, ListsEverySectionAsTheUpdaterSeesIt) {
    const std::string file = Write(Sound());
    const Output r = RunInspector({file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("3 sections"), std::string::npos) << r.out;
    // One line per section behind the heading, in chain order.
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    const struct {
        const char* pieces[6];
    } expected[] = {
        {{"0x0000", "application mode", "1.10", "0x00000000", "100", "in file"}},
        {{"0x2002", "boot mode, types 0x2002, 0x2003, 0x2006", "1.23 beta4", "0x08004000", "1000",
          "in file"}},
        {{"0x2006", "none: type 0x2006 controllers take type 0x2002", "0.05", "0x00000000", "10",
          "in file"}},
    };
    for (size_t i = 0; i < 3; ++i) {
        for (const char* piece : expected[i].pieces) {
            EXPECT_NE(rows[i + 2].find(piece), std::string::npos) << piece << " in " << rows[i + 2];
        }
    }
    EXPECT_NE(rows[3].find(" 128 "), std::string::npos) << "header offset of section 1";
}

TEST_F(Inspector, SaysWhichSectionTheUpdaterWouldChooseOrWhyNone) {
    const std::string file = Write(
        Sound()
            .Add(emu::SectionFor(0x3000).Version(300).Pattern(8))
            .Add(emu::SectionFor(0x3000).Version(301).Pattern(8))  // never reached
            .Add(emu::SectionFor(0x4000)));                        // empty body
    const struct {
        std::vector<std::string> args;
        int status;
        const char* choice;
    } cases[] = {
        {{"--mode", "app"}, 0, "choice: section 0 (at 0) is chosen: 100 bytes, version 1.10"},
        {{"--type", "0x2002"}, 0, "section 1 (at 128) is chosen: 1000 bytes, version 1.23 beta4"},
        // Models 0x2003 and 0x2006 take the main section, never their own.
        {{"--type", "8198"}, 0, "section 1 (at 128) is chosen"},
        {{"--type", "0x3000"}, 0, "section 3 (at 1194) is chosen: 8 bytes, version 3.00"},
        {{"--type", "0x4000"}, 0, "its body is empty: the update ends after the confirmation"},
        {{"--type", "0x1234"}, inspect::kExitNoSection, "choice: none: no section has type 0x1234"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(file);
        const Output r = RunInspector(args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_NE(r.out.find(c.choice), std::string::npos) << c.args[1] << "\n" << r.out;
    }
    const Output r = RunInspector({file});
    EXPECT_NE(r.out.find("none: section 3 has the same type"), std::string::npos) << r.out;
}

TEST_F(Inspector, BrokenPackagesEndWithOneClearLine) {
    const std::vector<std::uint8_t> twenty(20, 0);
    const struct {
        const char* what;
        emu::PackageBuilder package;
        const char* line;
        size_t sectionsListed;
    } cases[] = {
        {"truncated body",
         emu::PackageBuilder()
             .Add(emu::SectionFor(0).Pattern(10))
             .Add(emu::SectionFor(0x2002).Pattern(50).LengthField(4096)),
         "section 1 (at 38): body of 4096 bytes runs past the end of the file (116 bytes)", 2},
        {"wrap-around length",
         emu::PackageBuilder()
             .Add(emu::SectionFor(0x1000).Pattern(10).LengthField(0xFFFFFFF0))
             .Add(emu::SectionFor(0)),
         "section 0 (at 0): body length 4294967280 runs past 4 GiB", 1},
        {"short header after a section",
         emu::PackageBuilder().Add(emu::SectionFor(0).Pattern(4)).Trailing(twenty),
         "the package ends inside a section header (20 bytes at 32, a header has 28)", 1},
        {"empty file", emu::PackageBuilder(),
         "the package ends inside a section header (0 bytes at 0, a header has 28)", 0},
        // A region that does not end by 2^32, whichever section it is.
        {"region one byte past 2^32",
         emu::PackageBuilder().Add(emu::SectionFor(0).Address(0xFFFFFFF0).Pattern(17)),
         "section 0 (at 0): 17 bytes at 0xFFFFFFF0 run past the end of the 32-bit address space", 1},
        {"region of a boot-mode section wraps",
         emu::PackageBuilder()
             .Add(emu::SectionFor(0).Pattern(10))
             .Add(emu::SectionFor(0x2002).Address(0xFFFFFFF0).Pattern(47)),
         "section 1 (at 38): 47 bytes at 0xFFFFFFF0 run past the end of the 32-bit address space", 2},
        {"two bytes from the last address",
         emu::PackageBuilder().Add(emu::SectionFor(0).Address(0xFFFFFFFF).Pattern(2)),
         "section 0 (at 0): 2 bytes at 0xFFFFFFFF run past the end of the 32-bit address space", 1},
    };
    for (const auto& c : cases) {
        const std::string file = Write(c.package);
        const Output r = RunInspector({"--mode", "app", file});
        EXPECT_EQ(r.status, inspect::kExitBroken) << c.what;
        EXPECT_EQ(r.err, "zentiq-package: " + file + ": broken package: " + c.line + "\n") << c.what;
        EXPECT_NE(r.out.find(std::to_string(c.sectionsListed) + " section"), std::string::npos)
            << c.what << "\n" << r.out;
    }

    // The updater's own view of a cut-short section: refused, not chosen.
    const Output cut = RunInspector({"--mode", "app", Write(cases[0].package)});
    EXPECT_NE(cut.out.find("choice: section 0 (at 0) is chosen"), std::string::npos) << cut.out;
    const Output refused = RunInspector({"--type", "0x2002", Write(cases[0].package)});
    EXPECT_NE(refused.out.find("choice: none: section 1 (at 38) has the type, but its body runs "
                               "past the end of the file"),
              std::string::npos)
        << refused.out;

    const Output wraps = RunInspector({"--type", "0x2002", Write(cases[5].package)});
    EXPECT_NE(wraps.out.find("choice: none: section 1 (at 38) has the type, but its region runs past "
                             "the end of the 32-bit address space"),
              std::string::npos)
        << wraps.out;

    const Output missing = RunInspector({dir_.File("absent.dat").string()});
    EXPECT_EQ(missing.status, inspect::kExitBroken);
    EXPECT_EQ(Lines(missing.err), 1);
    EXPECT_NE(missing.err.find("cannot be opened"), std::string::npos);
    EXPECT_EQ(RunInspector({dir_.Path().string()}).status, inspect::kExitBroken) << "a folder";
}

// The regions that end at 2^32 at the latest are sound and chosen.
TEST_F(Inspector, RegionsEndingAtTheTopOfTheAddressSpaceAreSound) {
    const struct {
        std::uint32_t address;
        std::uint32_t length;
    } cases[] = {{0xFFFFFFF0, 16}, {0xFFFFFFFF, 1}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        SCOPED_TRACE(c.length);
        const std::string file =
            Write(emu::PackageBuilder().Add(emu::SectionFor(0x2002).Address(c.address).Pattern(c.length)));
        const Output r = RunInspector({"--type", "0x2002", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("choice: section 0 (at 0) is chosen"), std::string::npos) << r.out;
    }
}

TEST(InspectorArguments, WrongArgumentsGiveUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--type"},
        {"--type", "0x10000", "f.dat"},
        {"--type", "12abc", "f.dat"},
        {"--type", "", "f.dat"},
        {"--mode", "boot", "f.dat"},
        {"--mode", "app", "--type", "1", "f.dat"},
        {"--frobnicate", "f.dat"},
        {"a.dat", "b.dat"},
    };
    for (const auto& args : cases) {
        const Output r = RunInspector(args);
        EXPECT_EQ(r.status, inspect::kExitUsage) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: zentiq-package"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

#ifdef ZENTIQ_TEST_JSON
TEST_F(Inspector, JsonForScripts) {
    // A file name a script could trip over: a quote, a backslash, a tab.
    const auto path = Sound().WriteTo(dir_.File("fw \"1\\2\"\t.dat")).string();
    const Output r = RunInspector({"--json", "--type", "0x2003", path});
    ASSERT_EQ(r.status, 0) << r.err;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << r.out;
    const QJsonObject root = doc.object();
    EXPECT_EQ(root["file"].toString().toStdString(), path);
    EXPECT_TRUE(root["broken"].isNull());
    const QJsonArray sections = root["sections"].toArray();
    ASSERT_EQ(sections.size(), 3);
    const QJsonObject s1 = sections[1].toObject();
    EXPECT_EQ(s1["device_type"].toInt(), 0x2002);
    EXPECT_EQ(s1["version"].toString(), "1.23 beta4");
    EXPECT_EQ(s1["version_word"].toInteger(), (4 << 16) | 123);
    EXPECT_EQ(s1["address"].toInteger(), 0x8004000);
    EXPECT_EQ(s1["length"].toInt(), 1000);
    EXPECT_EQ(s1["body_offset"].toInt(), 156);
    EXPECT_TRUE(s1["body_in_file"].toBool());
    const QJsonObject choice = root["choice"].toObject();
    EXPECT_EQ(choice["mode"].toString(), "boot");
    EXPECT_EQ(choice["device_type"].toInt(), 0x2002);
    EXPECT_EQ(choice["section"].toInt(), 1);

    const Output broken =
        RunInspector({"--json", Write(emu::PackageBuilder().Add(emu::SectionFor(0).LengthField(9)))});
    EXPECT_EQ(broken.status, inspect::kExitBroken);
    const QJsonObject b = QJsonDocument::fromJson(QByteArray::fromStdString(broken.out)).object();
    EXPECT_NE(b["broken"].toString().indexOf("runs past the end of the file"), -1) << broken.out;
    EXPECT_FALSE(b["sections"].toArray()[0].toObject()["body_in_file"].toBool());
    EXPECT_TRUE(s1["region_fits"].toBool());
    const Output wraps = RunInspector(
        {"--json", Write(emu::PackageBuilder().Add(emu::SectionFor(0).Address(0xFFFFFFFF).Pattern(2)))});
    EXPECT_EQ(wraps.status, inspect::kExitBroken);
    const QJsonObject w = QJsonDocument::fromJson(QByteArray::fromStdString(wraps.out)).object();
    EXPECT_FALSE(w["sections"].toArray()[0].toObject()["region_fits"].toBool()) << wraps.out;
}
#endif

}  // namespace
