// The program as a user meets it: theApp shows the real dialog on the Qt
// backend, the emulated controller sits on the HID bus, and each test acts
// through the widgets (mouse on the button, a path typed into the file
// dialog, Enter or Escape on the boxes) from a script that runs inside the
// program's own modal loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "platform/debug.h"
#include "platform/gui/window_thread.h"
#include "platform/timesource.h"
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"
#include "ui/tour/Tour.h"

namespace {

using namespace tour;

const QString kBaseTitle = QStringLiteral("Zentiq Update v2.00");
const QString kInstructionsEn = QStringLiteral(
    "1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\n\n"
    "2. Click \"USB Update\" button and select firmware file.");
const QString kInstructionsZh = QStringLiteral(
    "1. 按住 LB+RB 开机，电源指示灯闪烁。\n\n2. 插入 USB 线。\n\n3. 点击 USB 升级按钮，选择升级文件升级。");

constexpr std::uint16_t kDeviceType = 0x2002;
constexpr std::uint32_t kAddress = 0x4000;

QString Title() { return MainWindow() ? MainWindow()->windowTitle() : QString(); }
bool ButtonEnabled() { return UpdateButton() && UpdateButton()->isEnabled(); }
bool DoneShown() { return DoneText() && DoneText()->isVisible(); }
int Progress() { return ProgressBar() ? ProgressBar()->value() : -1; }
bool Idle() { return ButtonEnabled() && !OpenBox() && !OpenFileDialog(); }
bool WorkerEnded() {
    auto* dlg = dynamic_cast<CUpdateDlg*>(AfxGetApp()->m_pMainWnd);
    return dlg && !dlg->IsWorkerRunning();
}

// The locale variables, the current folder and the clock, put back after
// each test.
class Environment {
public:
    Environment() {
        for (int i = 0; i < 3; ++i) {
            const char* v = std::getenv(kNames[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(kNames[i]);
        }
        setenv("LANG", "en_US.UTF-8", 1);
        folder_ = std::filesystem::current_path();
    }
    ~Environment() {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
        std::filesystem::current_path(folder_);
    }

private:
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[3];
    std::filesystem::path folder_;
};

class ProgramTest : public testing::Test {
protected:
    ProgramTest() { std::filesystem::current_path(dir.Path()); }

    emu::Controller& Attach(emu::Mode mode, std::uint32_t version = 100) {
        emu::ControllerConfig config;
        config.mode = mode;
        config.deviceType = kDeviceType;
        config.version = version;
        return bus.AddController(config);
    }

    // A package with one section, version 1.10, for a controller in `mode`:
    // a boot-mode controller's section is found by the device type it
    // reports; in application mode none was read, and type 0 is looked for.
    QString Package(emu::Mode mode, std::size_t bodySize = 1000) {
        emu::PackageSection section;
        section.deviceType = mode == emu::Mode::Boot ? kDeviceType : 0;
        section.version = 110;
        section.address = kAddress;
        section.body = emu::PatternBytes(bodySize, 3);
        body = section.body;
        return QString::fromStdString(
            emu::PackageBuilder().Add(section).WriteTo(dir.File("fw.dat")).string());
    }

    // Device events travel from the bus to the window only when pumped; this
    // delivers them and waits until the window has handled every one (its
    // notifications are posted, and posted calls run in order).
    void Settle(const QString& name) {
        auto handled = std::make_shared<bool>(false);
        script.Step(name, [] { return true; }, [this, handled] {
            bus.PumpEvents();
            platform::gui::PostToWindowThread([handled] { *handled = true; });
        });
        script.WaitFor(name + QStringLiteral(" handled"), [handled] { return *handled; });
    }
    // A condition that delivers pending device events first.
    Script::Condition Pumped(Script::Condition condition) {
        return [this, condition] {
            bus.PumpEvents();
            return condition();
        };
    }

    // Presses the button and goes through the file dialog and the
    // confirmation box with OK.
    void StartUpdate(const QString& package) {
        script.Step("press the button", [] { return Idle(); }, [] { ClickUpdate(); });
        script.Step("file dialog", [] { return OpenFileDialog() != nullptr; }, [this, package] {
            QFileDialog* files = OpenFileDialog();
            EXPECT_EQ(QFileInfo(files->directory().absolutePath()).canonicalFilePath(),
                      QFileInfo(QString::fromStdString(dir.Path().string())).canonicalFilePath());
            ChooseFile(files, package);
        });
        script.Step("confirmation box", [] { return OpenBox() != nullptr; }, [] {
            QMessageBox* box = OpenBox();
            EXPECT_EQ(box->windowTitle(), kBaseTitle);
            EXPECT_TRUE(box->text().contains(QStringLiteral("New firmware 1.10"))) << box->text().toStdString();
            EXPECT_TRUE(box->button(QMessageBox::Cancel) != nullptr);
            PressEnter(box);
        });
    }

    // Runs the program until its window has closed; `close` adds the last
    // step that closes an idle window.
    void Run(bool close = true) {
        if (close) {
            script.Step("close", [] { return !OpenBox() && !OpenFileDialog(); },
                        [] { PressEscapeOnMainWindow(); });
        }
        script.WaitFor("window gone", [] { return MainWindow() == nullptr; });
        script.Start();
        theApp.Run();
        script.Drain();
        EXPECT_TRUE(script.Done()) << "stopped at: " << script.Failure().toStdString();
    }

    Environment environment;
    emu::TempDir dir;
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    platform::VirtualTime clock;
    platform::ScopedTimeSource useClock{clock};
    platform::DebugCapture debug;
    Script script;
    std::vector<std::uint8_t> body;
};

// ---- start ---------------------------------------------------------------

struct StartCase {
    const char* name;
    std::optional<emu::Mode> mode;
    std::uint32_t version;
    const char* title;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public ProgramTest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, WindowShowsWhatIsAttached) {
    const StartCase& c = GetParam();
    if (c.mode) Attach(*c.mode, c.version);
    script.WaitFor("shown", [] { return MainWindow() && MainWindow()->isVisible(); });
    script.Step("look", [] { return true; }, [&c] {
        EXPECT_EQ(Title(), QString::fromUtf8(c.title));
        EXPECT_EQ(ButtonEnabled(), c.mode.has_value());
        EXPECT_EQ(UpdateButton()->text(), QStringLiteral("USB Update"));
        EXPECT_EQ(InstructionText()->text(), kInstructionsEn);
        EXPECT_TRUE(InstructionText()->isVisible());
        EXPECT_FALSE(DoneShown());
        EXPECT_EQ(Progress(), 0);
    });
    Run();
}

INSTANTIATE_TEST_SUITE_P(
    Attached, StartTest,
    testing::Values(StartCase{"Nothing", std::nullopt, 0, "Zentiq Update v2.00"},
                    StartCase{"BootMode", emu::Mode::Boot, 123, "Zentiq Update v2.00(Fw v1.23)"},
                    StartCase{"ApplicationModeBeta", emu::Mode::Application, (4u << 16) | 123,
                              "Zentiq Update v2.00(GamePad V1.23 beta4)"}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

struct LanguageCase {
    const char* name;
    const char* lang;
    const char* button;
    bool chinese;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class LanguageTest : public ProgramTest, public testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageTest, TextsFollowTheUserLanguage) {
    const LanguageCase& c = GetParam();
    setenv("LANG", c.lang, 1);
    script.WaitFor("shown", [] { return MainWindow() && MainWindow()->isVisible(); });
    script.Step("look", [] { return true; }, [&c] {
        EXPECT_EQ(Title(), kBaseTitle);
        EXPECT_EQ(UpdateButton()->text(), QString::fromUtf8(c.button));
        EXPECT_EQ(InstructionText()->text(), c.chinese ? kInstructionsZh : kInstructionsEn);
        EXPECT_EQ(DoneText()->text(),
                  c.chinese ? QStringLiteral("升级成功。") : QStringLiteral("Firmware upgraded!"));
    });
    Run();
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageTest,
    testing::Values(LanguageCase{"SimplifiedChinese", "zh_CN.UTF-8", "USB 升级", true},
                    LanguageCase{"TraditionalChinese", "zh_TW.UTF-8", "USB Update", false},
                    LanguageCase{"German", "de_DE.UTF-8", "USB Update", false}),
    [](const testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.name); });

// ---- updates -------------------------------------------------------------

TEST_F(ProgramTest, BootModeUpdateFromButtonToSuccess) {
    emu::Controller& pad = Attach(emu::Mode::Boot);
    const QString package = Package(emu::Mode::Boot);
    StartUpdate(package);
    script.Step("success box", [] { return OpenBox() != nullptr; }, [] {
        QMessageBox* box = OpenBox();
        EXPECT_EQ(box->windowTitle(), kBaseTitle);
        EXPECT_EQ(box->text().trimmed(), QStringLiteral("Firmware upgraded!"));
        // The box comes first; the completion text and the bar's reset follow.
        EXPECT_FALSE(DoneShown());
        EXPECT_EQ(Progress(), 100);
        PressEnter(box);
    });
    // The controller leaves boot mode and comes back running its application
    // firmware; the window follows it once the worker has ended.
    script.WaitFor("back in application mode", Pumped([] {
        return Idle() && DoneShown() && Progress() == 0 &&
               Title().startsWith(kBaseTitle + QStringLiteral("(GamePad V"));
    }));
    Run();

    EXPECT_EQ(pad.FlashAt(kAddress, body.size()), body);
    EXPECT_EQ(pad.VersionWordWritten(), std::optional<std::uint32_t>(110));
    EXPECT_EQ(pad.ExitCount(), 1);
    EXPECT_EQ(pad.CurrentMode(), emu::Mode::Application);
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(ProgramTest, ApplicationModeUpdateFromButtonToSuccess) {
    emu::Controller& pad = Attach(emu::Mode::Application);
    const QString package = Package(emu::Mode::Application);
    StartUpdate(package);
    script.Step("success box", [] { return OpenBox() != nullptr; }, [] {
        QMessageBox* box = OpenBox();
        EXPECT_EQ(box->windowTitle(), kBaseTitle);
        EXPECT_EQ(box->text().trimmed(), QStringLiteral("Firmware upgraded!"));
        EXPECT_FALSE(DoneShown());
        PressEnter(box);
    });
    script.WaitFor("idle again", [] { return Idle() && DoneShown() && Progress() == 0; });
    Run();

    EXPECT_EQ(pad.ReceivedData(), body);
    EXPECT_TRUE(pad.DataEndReceived());
    ASSERT_TRUE(pad.AnnouncedSection().has_value());
    EXPECT_EQ(pad.AnnouncedSection()->version, 110u);
    EXPECT_EQ(pad.AnnouncedSection()->address, kAddress);
    EXPECT_EQ(pad.AnnouncedSection()->length, body.size());
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(ProgramTest, DecliningTheVersionSendsNothing) {
    emu::Controller& pad = Attach(emu::Mode::Boot);
    const QString package = Package(emu::Mode::Boot);
    script.Step("press the button", [] { return Idle(); }, [] { ClickUpdate(); });
    script.Step("file dialog", [] { return OpenFileDialog() != nullptr; },
                [package] { ChooseFile(OpenFileDialog(), package); });
    script.Step("decline with Escape", [] { return OpenBox() != nullptr; },
                [] { PressEscape(OpenBox()); });
    script.WaitFor("button back", [] { return Idle(); });
    script.Step("look", [] { return true; }, [] {
        EXPECT_FALSE(DoneShown());
        EXPECT_EQ(Progress(), 0);
    });
    Run();

    EXPECT_TRUE(pad.Erases().empty());
    EXPECT_FALSE(pad.VersionWordWritten().has_value());
    EXPECT_EQ(pad.ExitCount(), 0);
}

// ---- device changes --------------------------------------------------------

TEST_F(ProgramTest, FollowsTheControllerAndIgnoresOtherDevices) {
    const std::string other = "/dev/emu/mouse";
    bus.AddForeign({other, 0x046d, 0xc077});
    emu::Controller& pad = Attach(emu::Mode::Application, 123);
    const QString versionTitle = kBaseTitle + QStringLiteral("(GamePad V1.23)");

    script.WaitFor("version shown", [&] { return Idle() && Title() == versionTitle; });
    script.Step("unplug another device", [] { return true; }, [&] { bus.Unplug(other); });
    Settle(QStringLiteral("removal of the other device"));
    script.Step("unchanged", [] { return true; }, [&] {
        EXPECT_EQ(Title(), versionTitle);
        EXPECT_TRUE(ButtonEnabled());
        EXPECT_FALSE(debug.Contains(kBaseTitle.toStdU16String()));
    });

    script.Step("unplug the controller", [] { return true; }, [&] { bus.Unplug(pad); });
    Settle(QStringLiteral("removal of the controller"));
    script.Step("controller gone", [] { return true; }, [&] {
        EXPECT_FALSE(ButtonEnabled());
        EXPECT_EQ(Title(), kBaseTitle);
        EXPECT_TRUE(debug.Contains(kBaseTitle.toStdU16String()));
    });

    script.Step("plug a keyboard", [] { return true; },
                [&] { bus.AddForeign({"/dev/emu/keyboard", 0x046d, 0xc31c}); });
    Settle(QStringLiteral("arrival of the keyboard"));
    script.Step("still nothing", [] { return true; }, [&] {
        EXPECT_FALSE(ButtonEnabled());
        EXPECT_EQ(Title(), kBaseTitle);
    });

    script.Step("plug the controller back", [] { return true; }, [&] { bus.Plug(pad); });
    Settle(QStringLiteral("arrival of the controller"));
    script.Step("found again", [] { return true; }, [&] {
        EXPECT_TRUE(ButtonEnabled());
        EXPECT_EQ(Title(), versionTitle);
    });
    Run();
}

TEST_F(ProgramTest, ButtonAfterTheControllerVanishedUnnoticedStartsNothing) {
    emu::Controller& pad = Attach(emu::Mode::Application);
    const QString package = Package(emu::Mode::Application, 100);
    StartUpdate(package);
    script.Step("success box", [] { return OpenBox() != nullptr; },
                [] { PressEnter(OpenBox()); });
    script.WaitFor("completion text shown", [] { return Idle() && DoneShown() && WorkerEnded(); });
    std::size_t reportsBefore = 0;
    // Unplugged without delivering the notification: the window still
    // believes the controller is there.
    script.Step("vanish", [] { return true; }, [&] {
        bus.Unplug(pad);
        reportsBefore = pad.Reports().size();
        ClickUpdate();
    });
    script.Step("nothing started", [] { return true; }, [&] {
        EXPECT_FALSE(DoneShown());
        EXPECT_EQ(OpenFileDialog(), nullptr);
        EXPECT_EQ(OpenBox(), nullptr);
        EXPECT_TRUE(ButtonEnabled());
        EXPECT_EQ(pad.Reports().size(), reportsBefore);
    });
    Run();
}

// ---- closing -----------------------------------------------------------------

class CloseTest : public ProgramTest, public testing::WithParamInterface<emu::Mode> {};

const char* ModeName(emu::Mode mode) { return mode == emu::Mode::Boot ? "Boot" : "Application"; }

}  // namespace

namespace emu {
void PrintTo(Mode mode, std::ostream* os) { *os << ModeName(mode); }
}  // namespace emu

namespace {

// Closing during an update asks first; Cancel keeps the update going, OK stops
// the worker and waits for it before the window goes.
TEST_P(CloseTest, ClosingDuringAnUpdateAsksAndStopsTheWorker) {
    const emu::Mode mode = GetParam();
    emu::ControllerConfig config;
    config.mode = mode;
    config.deviceType = kDeviceType;
    config.faults.latencyMs = 3;  // real time, so the transfer is still running
    emu::Controller& pad = bus.AddController(config);
    const QString package = Package(mode, 40000);
    StartUpdate(package);

    int progressAtCancel = 0;
    auto question = [](const char* name, bool ok) {
        return std::make_pair(name, [ok] {
            QMessageBox* box = OpenBox();
            EXPECT_EQ(box->windowTitle(), kBaseTitle);
            EXPECT_EQ(box->text(), QStringLiteral("The new firmware is updating,and it is turned off"));
            EXPECT_TRUE(box->button(QMessageBox::Cancel) != nullptr);
            if (ok) PressEnter(box);
            else PressEscape(box);
        });
    };
    script.Step("close while running", [] { return Progress() >= 5; }, [] { PressEscapeOnMainWindow(); });
    auto cancel = question("question, Cancel", false);
    script.Step(cancel.first, [] { return OpenBox() != nullptr; }, [&, act = cancel.second] {
        progressAtCancel = Progress();
        act();
    });
    script.WaitFor("still running", [&] {
        return MainWindow() && !OpenBox() && Progress() > progressAtCancel && !ButtonEnabled();
    });
    script.Step("close again", [] { return true; }, [] { PressEscapeOnMainWindow(); });
    auto ok = question("question, OK", true);
    script.Step(ok.first, [] { return OpenBox() != nullptr; }, ok.second);
    Run(/*close=*/false);

    // The worker stopped before the transfer was through, and had ended
    // before the dialog went: the controller got no end of the update.
    if (mode == emu::Mode::Boot) {
        EXPECT_EQ(pad.ExitCount(), 0);
        EXPECT_FALSE(pad.VersionWordWritten().has_value());
        EXPECT_NE(pad.FlashAt(kAddress, body.size()), body);
    } else {
        EXPECT_FALSE(pad.DataEndReceived());
        EXPECT_LT(pad.ReceivedData().size(), body.size());
    }
    EXPECT_TRUE(pad.Violations().empty());
}

// A controller that answers the erase with "busy" for ever keeps the update
// waiting as long as it does so; a confirmed close still ends the wait and
// the window goes.
TEST_F(ProgramTest, ClosingDuringAnEndlessBusyEraseClosesTheWindow) {
    emu::ControllerConfig config;
    config.mode = emu::Mode::Boot;
    config.deviceType = kDeviceType;
    config.faults.eraseBusyAlways = true;
    config.faults.latencyMs = 1;  // real time between the busy replies
    emu::Controller& pad = bus.AddController(config);
    StartUpdate(Package(emu::Mode::Boot));
    // Well past the twenty polls after which an unanswered erase gives up.
    script.Step("close while the erase waits", [&] { return pad.ReportsFromTool().size() > 40; },
                [] { PressEscapeOnMainWindow(); });
    script.Step("question, OK", [] { return OpenBox() != nullptr; }, [] { PressEnter(OpenBox()); });
    Run(/*close=*/false);

    EXPECT_TRUE(pad.Erases().empty());
    EXPECT_EQ(pad.ExitCount(), 0);
    EXPECT_TRUE(pad.Violations().empty());
}

// The question about closing is left open while the update runs on to its
// end: once the update has ended the question is withdrawn, so that no
// stale "is updating" question stays after the success box, and the window
// stays open.
TEST_F(ProgramTest, TheCloseQuestionIsWithdrawnWhenTheUpdateEnds) {
    emu::ControllerConfig config;
    config.mode = emu::Mode::Boot;
    config.deviceType = kDeviceType;
    config.faults.latencyMs = 3;  // real time, so the transfer is still running
    emu::Controller& pad = bus.AddController(config);
    const QString package = Package(emu::Mode::Boot, 20000);
    StartUpdate(package);

    const QString questionText = QStringLiteral("The new firmware is updating,and it is turned off");
    auto boxSaying = [](const QString& text) -> QMessageBox* {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible() && box->text().trimmed() == text) return box;
        }
        return nullptr;
    };
    QPointer<QMessageBox> question;
    script.Step("close while running", [] { return Progress() >= 5; }, [] { PressEscapeOnMainWindow(); });
    script.Step("the question, left open", [&] { return boxSaying(questionText) != nullptr; },
                [&] { question = boxSaying(questionText); });
    script.Step("success box over it", [&] { return boxSaying(QStringLiteral("Firmware upgraded!")) != nullptr; },
                [&] { PressEnter(boxSaying(QStringLiteral("Firmware upgraded!"))); });
    script.WaitFor("question withdrawn, window still there", [&] {
        return (!question || !question->isVisible()) && !OpenBox() && WorkerEnded() &&
               MainWindow() != nullptr && DoneShown();
    });
    Run();

    EXPECT_EQ(pad.FlashAt(kAddress, body.size()), body);
    EXPECT_EQ(pad.ExitCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CloseTest,
                         testing::Values(emu::Mode::Boot, emu::Mode::Application),
                         [](const testing::TestParamInfo<emu::Mode>& info) {
                             return std::string(ModeName(info.param));
                         });

}  // namespace
