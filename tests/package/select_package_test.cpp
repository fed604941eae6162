// SelectPackage on the main dialog: the file dialog it asks, the box it
// shows, the members it records and what the controller is told.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emulator/PackageBuilder.h"
#include "package/support/dialog_rig.h"

namespace {

using platform::gui::HeadlessOp;

constexpr WORD kPad = 0x2002;

emu::ControllerConfig Pad(emu::Mode mode) {
    emu::ControllerConfig config;
    config.mode = mode;
    return config;
}
emu::ControllerConfig Boot() { return Pad(emu::Mode::Boot); }
emu::ControllerConfig App() { return Pad(emu::Mode::Application); }

std::u16string U16(const std::filesystem::path& p) { return p.u16string(); }

// Puts values into the section members so that a test can see which ones an
// unsuccessful selection leaves alone.
void FillSectionMembers(CUpdateDlg& dlg) {
    dlg.desVersion = 0x11;
    dlg.m_SectionLength = 0x22;
    dlg.m_SectionAddress = 0x33;
    dlg.m_SentBytes = 0x44;
    dlg.m_SectionOffset = 0x55;
    std::memset(&dlg.m_SectionHeader, 0x66, sizeof dlg.m_SectionHeader);
}

bool HeaderIsZero(const SectionHeader& h) {
    const SectionHeader zero{};
    return std::memcmp(&h, &zero, sizeof h) == 0;
}

// Changes the process's current folder for its lifetime.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::filesystem::path& to)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// A folder below `base` whose absolute path is exactly `length` characters.
std::filesystem::path FolderOfLength(const std::filesystem::path& base, std::size_t length) {
    std::filesystem::path p = base;
    while (p.native().size() < length) {
        const std::size_t left = length - p.native().size() - 1;  // minus the separator
        // Components stay well below the 255-byte name limit, and never leave a
        // remainder too short for a name.
        std::size_t n = left > 200 ? 100 : left;
        p /= std::string(n, 'd');
    }
    std::filesystem::create_directories(p);
    return p;
}

TEST(SelectPackage, AsksForADatFileFromTheCurrentFolder) {
    emu::TempDir dir;
    const std::filesystem::path fits = FolderOfLength(dir.Path(), 255);
    const std::filesystem::path tooLong = FolderOfLength(dir.Path(), 256);
    ASSERT_EQ(fits.native().size(), 255u);

    struct Case {
        std::filesystem::path cwd;
        std::u16string initialFolder;
    };
    std::vector<Case> cases = {
        {dir.Path(), U16(dir.Path())},
        {fits, U16(fits)},
        // A folder the dialog's buffer cannot hold is not cut short: the
        // dialog gets no initial folder and opens at its default.
        {tooLong, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cwd.native().size());
        rig::DialogRig rig(Boot());
        ScopedCurrentFolder cd(c.cwd);
        rig.gui.CancelNextFileDialog();
        EXPECT_EQ(rig.dlg.SelectPackage(), 0);

        const auto dialogs = rig.gui.Ops(HeadlessOp::Kind::FileDialog);
        ASSERT_EQ(dialogs.size(), 1u);
        const auto& request = dialogs[0].request;
        EXPECT_TRUE(request.open);
        EXPECT_EQ(request.filter, u"File type(*.dat)|*.dat||");
        EXPECT_EQ(request.defaultExt, u"*.*");
        EXPECT_EQ(request.fileName, u"");
        EXPECT_EQ(request.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
        EXPECT_EQ(request.initialFolder, c.initialFolder);
        EXPECT_TRUE(dialogs[0].ownerIsDialog);
        EXPECT_TRUE(rig.Boxes().empty());
    }
}

TEST(SelectPackage, FilterDescriptionFollowsTheLanguage) {
    rig::ScopedLocale chinese("zh_CN.UTF-8");
    rig::DialogRig rig(Boot());
    rig.gui.CancelNextFileDialog();
    rig.dlg.SelectPackage();
    const auto dialogs = rig.gui.Ops(HeadlessOp::Kind::FileDialog);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].request.filter, u"文件类型中显示的内容(*.dat)|*.dat||");
}

// Every way a selection ends without a section: 0, no box, and the section
// members as every failed selection leaves them.
TEST(SelectPackage, EndsWithoutASection) {
    emu::TempDir dir;
    const auto noMatch =
        emu::PackageBuilder().Add(emu::SectionFor(0x1001).Pattern(10));
    const auto cutShort =
        emu::PackageBuilder().Add(emu::SectionFor(kPad).Pattern(100).LengthField(4096));
    const auto wraps = emu::PackageBuilder()
                           .Add(emu::SectionFor(0x1001).LengthField(0xFFFFFFE4))
                           .Add(emu::SectionFor(kPad).Pattern(4));

    // Not regular files: a FIFO nobody writes would block the open (and the
    // worker with it) for ever. (Windows has no FIFO in the file system.)
#ifndef _WIN32
    const auto fifo = dir.File("pipe.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
    const auto folder = dir.File("folder.dat");
    std::filesystem::create_directory(folder);

    struct Case {
        const char* what;
        std::optional<std::filesystem::path> file;  // nullopt: dialog cancelled
        std::vector<std::u16string> lines;
        bool pathSet;
    };
    std::vector<Case> cases = {
        {"dialog cancelled", std::nullopt, {}, false},
        {"file cannot be opened", dir.File("missing.dat"), {}, true},
        {"a folder named like a package", folder, {}, true},
        {"no section for the device", noMatch.WriteTo(dir.File("other.dat")), {}, true},
        {"matching body beyond the end of the file", cutShort.WriteTo(dir.File("cut.dat")),
         {u"section body exceeds the package file\n"}, true},
        {"length wraps", wraps.WriteTo(dir.File("wrap.dat")),
         {u"section length runs past 4 GiB\n"}, true},
    };
#ifndef _WIN32
    cases.push_back({"a FIFO named like a package", fifo, {}, true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::DialogRig rig(Boot());
        rig.dlg.m_DevType = kPad;
        rig.dlg.m_PackagePath = u"earlier.dat";
        FillSectionMembers(rig.dlg);
        if (c.file) {
            rig.gui.AnswerNextFileDialog(U16(*c.file));
        } else {
            rig.gui.CancelNextFileDialog();
        }

        EXPECT_EQ(rig.dlg.SelectPackage(), 0);

        EXPECT_TRUE(rig.Boxes().empty());
        EXPECT_EQ(rig.debug.Lines(), c.lines);
        EXPECT_EQ(rig.dlg.m_PackagePath.str(), c.pathSet ? U16(*c.file) : u"earlier.dat");
        EXPECT_TRUE(HeaderIsZero(rig.dlg.m_SectionHeader));
        EXPECT_EQ(rig.dlg.desVersion, 0x11u);
        EXPECT_EQ(rig.dlg.m_SectionLength, 0x22u);
        EXPECT_EQ(rig.dlg.m_SectionOffset, 0x55u);
        EXPECT_EQ(rig.dlg.m_SentBytes, 0x44u);
        EXPECT_EQ(rig.dlg.m_Hid.m_ReadTimeout, 200u);
    }
}

TEST(SelectPackage, ConfirmationShowsTheVersionWithTwoDecimals) {
    struct Case {
        WORD version, beta;
        std::u16string english, chinese;
    };
    std::vector<Case> cases = {
        {200, 0, u"New firmware 2.00\n", u"新固件 2.00\n"},
        {5, 0, u"New firmware 0.05\n", u"新固件 0.05\n"},
        {65535, 0, u"New firmware 655.35\n", u"新固件 655.35\n"},
        {123, 4, u"New firmware 1.23 beta4\n", u"新固件 1.23 beta4\n"},
        {0, 65535, u"New firmware 0.00 beta65535\n", u"新固件 0.00 beta65535\n"},
    };
    emu::TempDir dir;
    for (const Case& c : cases) {
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.version << " beta " << c.beta
                                            << (chinese ? " zh" : " en"));
            std::optional<rig::ScopedLocale> locale;
            if (chinese) locale.emplace("zh_CN.UTF-8");
            const auto file = emu::PackageBuilder()
                                  .Add(emu::SectionFor(0x1001).Pattern(5))
                                  .Add(emu::SectionFor(kPad).Version(c.version, c.beta).Address(0x4000).Pattern(64))
                                  .WriteTo(dir.File("v.dat"));
            rig::DialogRig rig(Boot());
            rig.dlg.m_DevType = kPad;
            rig.gui.AnswerNextFileDialog(U16(file));
            rig.gui.AnswerNextBox(IDCANCEL);

            EXPECT_EQ(rig.dlg.SelectPackage(), 0);

            const auto boxes = rig.Boxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, chinese ? c.chinese : c.english);
            EXPECT_EQ(boxes[0].caption, u"Zentiq Update v2.00");
            EXPECT_EQ(boxes[0].buttons, MB_OKCANCEL);
            EXPECT_TRUE(boxes[0].ownerIsDialog);
            EXPECT_EQ(rig.debug.Lines(), std::vector<std::u16string>{u"MessageBox == IDCANCEL\n"});
            // Declined: the members describe the section, desVersion only its
            // 16-bit version, and the read time-out is not shortened.
            EXPECT_EQ(rig.dlg.desVersion, c.version);
            EXPECT_EQ(rig.dlg.m_SectionOffset, 33u + 28u);
            EXPECT_EQ(rig.dlg.m_SectionAddress, 0x4000u);
            EXPECT_EQ(rig.dlg.m_SectionLength, 64u);
            EXPECT_EQ(rig.dlg.m_SectionHeader.beta, c.beta);
            EXPECT_EQ(rig.dlg.m_Hid.m_ReadTimeout, 200u);
        }
    }
}

TEST(SelectPackage, ConfirmedInBootModeRecordsTheSectionAndTellsTheControllerNothing) {
    emu::TempDir dir;
    const auto package = emu::PackageBuilder()
                             .Add(emu::SectionFor(0x1001).Pattern(300))
                             .Add(emu::SectionFor(0).Pattern(20))
                             .Add(emu::SectionFor(kPad).Version(291, 4).Address(0x8000).Pattern(1000, 3));
    const auto file = package.WriteTo(dir.File("fw.dat"));

    rig::DialogRig rig(Boot());
    rig.dlg.m_DevType = kPad;
    rig.dlg.m_SentBytes = 999;
    rig.pad->ClearRecords();
    rig.gui.AnswerNextFileDialog(U16(file));
    rig.gui.AnswerNextBox(IDOK);

    EXPECT_EQ(rig.dlg.SelectPackage(), 1);

    EXPECT_EQ(rig.dlg.m_PackagePath.str(), U16(file));
    EXPECT_EQ(rig.dlg.m_SectionOffset, package.BodyOffset(2));
    EXPECT_EQ(rig.dlg.m_SectionLength, 1000u);
    EXPECT_EQ(rig.dlg.m_SectionAddress, 0x8000u);
    EXPECT_EQ(rig.dlg.m_SentBytes, 0u);
    EXPECT_EQ(rig.dlg.desVersion, (4u << 16) | 291u);
    EXPECT_EQ(rig.dlg.m_SectionHeader.deviceType, kPad);
    EXPECT_EQ(rig.dlg.m_SectionHeader.version, 291);
    EXPECT_EQ(rig.dlg.m_Hid.m_ReadTimeout, 10u);
    EXPECT_EQ(rig.Boxes().size(), 1u);

    EXPECT_TRUE(rig.pad->ReportsFromTool().empty());
    EXPECT_TRUE(rig.debug.Lines().empty());
    EXPECT_EQ(g_nAppState, 3);
    // The confirmed package stays open for the transfer, at the section's body.
    EXPECT_TRUE(rig.dlg.m_PackageFile.IsOpen());
    EXPECT_EQ(rig.dlg.m_PackageFile.Seek(0, CFile::current), package.BodyOffset(2));
}

// The boot-mode update selects from its worker thread: the file dialog and
// the box are handed to the window thread, which keeps serving meanwhile.
TEST(SelectPackage, SelectsFromAWorkerThread) {
    emu::TempDir dir;
    const auto file = emu::PackageBuilder()
                          .Add(emu::SectionFor(kPad).Version(150).Pattern(46))
                          .WriteTo(dir.File("w.dat"));
    rig::DialogRig rig(Boot());
    rig.dlg.m_DevType = kPad;
    rig.gui.AnswerNextFileDialog(U16(file));
    rig.gui.AnswerNextBox(IDOK);

    std::atomic<bool> done{false};
    BOOL result = -1;
    std::thread worker([&] {
        result = rig.dlg.SelectPackage();
        done = true;
    });
    const bool finished = rig.gui.PumpUntil([&] { return done.load(); }, 10000);
    worker.join();

    EXPECT_TRUE(finished);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rig.gui.OffThreadCalls(), 0);
    ASSERT_EQ(rig.Boxes().size(), 1u);
    EXPECT_EQ(rig.Boxes()[0].text, u"New firmware 1.50\n");
    EXPECT_EQ(rig.dlg.m_SectionOffset, 28u);
}

TEST(SelectPackage, ConfirmedInApplicationModeAnnouncesTheSectionOnce) {
    emu::TempDir dir;
    // A beta number with its top bit set: desVersion is logged as a negative
    // number.
    const auto file = emu::PackageBuilder()
                          .Add(emu::SectionFor(kPad).Version(300).Pattern(9))
                          .Add(emu::SectionFor(0).Version(5, 0x8001).Address(0x2000).Pattern(640))
                          .WriteTo(dir.File("app.dat"));

    rig::DialogRig rig(App());
    ASSERT_EQ(g_bBootDevice, 0);
    // The controller takes a section only during an update.
    ASSERT_TRUE(devlink::SendShortCommand(rig.dlg.m_Hid, START_UPDATE, 0));
    rig.pad->ClearRecords();

    // A declined selection tells the controller nothing; the confirmed one
    // that follows tells it once.
    rig.gui.AnswerNextFileDialog(U16(file));
    rig.gui.AnswerNextBox(IDCANCEL);
    rig.gui.AnswerNextFileDialog(U16(file));
    rig.gui.AnswerNextBox(IDOK);
    EXPECT_EQ(rig.dlg.SelectPackage(), 0);
    EXPECT_TRUE(rig.pad->ReportsFromTool().empty());
    EXPECT_EQ(g_nAppState, 3);

    EXPECT_EQ(rig.dlg.SelectPackage(), 1);

    const DWORD word = (0x8001u << 16) | 5u;
    EXPECT_EQ(g_nAppState, 1);
    const auto reports = rig.pad->ReportsFromTool();
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_EQ(r[1], 35);    // message bytes in the report
    EXPECT_EQ(r[2], 0x00);
    EXPECT_EQ(r[3], APP_COMMAND);
    EXPECT_EQ(r[4] | (r[5] << 8), 31);  // body length
    EXPECT_EQ(r[6], SET_SECTION_INFO);
    EXPECT_EQ(r[7] | (r[8] << 8), 28);  // payload length
    const auto announced = rig.pad->AnnouncedSection();
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->version, word);
    EXPECT_EQ(announced->address, 0x2000u);
    EXPECT_EQ(announced->length, 640u);
    EXPECT_TRUE(rig.pad->Violations().empty());

    EXPECT_EQ(rig.dlg.m_SectionOffset, 9u + 28u + 28u);
    EXPECT_TRUE(rig.debug.Contains(u"desVersion is -2147418107\n"));
    EXPECT_EQ(rig.debug.Lines().back(), u"desVersion is -2147418107\n");
}

}  // namespace
