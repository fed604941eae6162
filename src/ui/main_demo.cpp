// zentiq-update-demo: the same program as zentiq-update, with an emulated
// controller on an emulated HID bus instead of the kernel's hidraw nodes.
//
// The controller starts in boot mode; after an update it leaves boot mode and
// comes back running its application firmware, as a real one does. A sample
// package lies in a fresh folder that is made the current one, so the file
// dialog opens right there. The controller answers with a little real delay
// so the progress bar moves visibly.
//
// With a display the demo is interactive. Without one (DISPLAY and
// WAYLAND_DISPLAY unset), or with --tour, it takes a guided tour on Qt's
// offscreen platform: it presses the button, answers the file dialog and the
// boxes, prints each step and writes a picture of the window at each stage.
//
//   zentiq-update-demo [--tour] [--out DIR] [--verbose]
//     --out DIR   where the tour writes its pictures (default ./demo-out)
//     --verbose   write the program's debug lines to stderr (otherwise, as in
//                 the program, only with the zentiq.diagnostics logging category on)
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "emulator/DemoWorld.h"
#include "platform/debug.h"
#include "platform/gui/backend.h"
#include "platform/gui/qt/qt_app.h"
#include "platform/gui/qt/qt_debug.h"
#include "platform/res/resources.h"
#include "ui/UpdateApp.h"
#include "ui/UpdateDlg.h"
#include "ui/tour/Tour.h"

namespace {

struct Options {
    bool tour = false;
    bool verbose = false;
    std::filesystem::path out = "demo-out";
};

bool HasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// Our own options are taken out of argv; Qt gets the rest.
Options TakeOptions(int& argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tour") == 0) {
            options.tour = true;
        } else if (std::strcmp(argv[i], "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            options.out = argv[++i];
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

// The offscreen platform has no window manager and says so for every dialog
// it shows; those notes would drown the tour's own lines.
QtMessageHandler g_qtNotes = nullptr;

void QuietQtNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("propagateSizeHints")) ||
        text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"))) {
        return;
    }
    if (g_qtNotes) {
        g_qtNotes(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
}

QString Line(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" / "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

// The guided tour: two updates, first in boot mode, then in application mode.
class Tour {
public:
    Tour(std::filesystem::path out, QString package) : m_out(std::move(out)), m_package(std::move(package)) {}

    tour::Script& Script() { return m_script; }

    void Build() {
        using namespace tour;
        auto idle = [] {
            QPushButton* button = UpdateButton();
            return button && button->isEnabled() && !OpenBox() && !OpenFileDialog();
        };
        auto titled = [](const char* what) {
            return [what] {
                QDialog* window = MainWindow();
                return window && window->windowTitle().contains(QLatin1String(what));
            };
        };

        m_script.WaitFor("start", [=] { return idle() && titled("(Fw v")(); });
        Stage("the window with a controller in boot mode", "01-start");
        Round("boot mode", 2);
        m_script.WaitFor("back in application mode", [=] {
            return idle() && titled("(GamePad V")() && DoneText() && DoneText()->isVisible();
        }, 20000);
        Stage("done; the controller is back, running its new firmware", "06-done");
        Round("application mode", 7);
        m_script.WaitFor("idle again", [=] {
            return idle() && DoneText() && DoneText()->isVisible();
        }, 20000);
        Stage("done again", "11-done");
        m_script.Step("close", [] { return true; }, [] { PressEscapeOnMainWindow(); });
    }

private:
    void Stage(const char* what, const char* picture) {
        m_script.Step(what, [] { return true; }, [=, this] { Show(what, picture); });
    }

    void Round(const char* mode, int first) {
        using namespace tour;
        auto name = [first](int i, const char* stem) {
            return QStringLiteral("%1-%2").arg(first + i, 2, 10, QLatin1Char('0')).arg(QLatin1String(stem));
        };
        const QString choose = name(0, "choose-file"), confirm = name(1, "confirm"),
                      progress = name(2, "progress"), success = name(3, "success");
        m_script.Step(QStringLiteral("press the update button (%1)").arg(QLatin1String(mode)),
                      [] { return true; }, [] {
                          std::printf("  -> pressing \"%s\"\n", qPrintable(UpdateButton()->text()));
                          ClickUpdate();
                      });
        m_script.Step("file dialog", [] { return OpenFileDialog() != nullptr; }, [=, this] {
            Show("the file dialog", choose);
            std::printf("  -> typing %s and pressing Enter\n", qPrintable(m_package));
            ChooseFile(OpenFileDialog(), m_package);
        });
        m_script.Step("confirmation box", [] { return OpenBox() != nullptr; }, [=, this] {
            Show("the version to confirm", confirm);
            std::printf("  -> pressing Enter (OK)\n");
            PressEnter(OpenBox());
        });
        m_script.Step("progress", [] { return ProgressBar() && ProgressBar()->value() >= 40; },
                      [=, this] { Show("the transfer under way", progress); }, 20000);
        m_script.Step("success box", [] { return OpenBox() != nullptr; }, [=, this] {
            Show("the result", success);
            std::printf("  -> pressing Enter (OK)\n");
            PressEnter(OpenBox());
        }, 30000);
    }

    void Show(const QString& what, const QString& picture) {
        using namespace tour;
        ++m_stage;
        std::printf("[%d] %s\n", m_stage, qPrintable(what));
        if (QDialog* window = MainWindow()) {
            std::printf("    title:    %s\n", qPrintable(window->windowTitle()));
        }
        if (QProgressBar* bar = ProgressBar()) std::printf("    progress: %d%%\n", bar->value());
        if (QPushButton* button = UpdateButton()) {
            std::printf("    button:   \"%s\" %s\n", qPrintable(button->text()),
                        button->isEnabled() ? "enabled" : "disabled");
        }
        if (QLabel* done = DoneText(); done && done->isVisible()) {
            std::printf("    shown:    \"%s\"\n", qPrintable(Line(done->text())));
        }
        if (QMessageBox* box = OpenBox()) {
            std::printf("    box:      [%s] \"%s\"\n", qPrintable(box->windowTitle()),
                        qPrintable(Line(box->text())));
        }
        if (QFileDialog* files = OpenFileDialog()) {
            std::printf("    dialog:   [%s] in %s, filter \"%s\"\n", qPrintable(files->windowTitle()),
                        qPrintable(files->directory().absolutePath()),
                        qPrintable(files->selectedNameFilter()));
        }
        const std::filesystem::path file = m_out / (picture.toStdString() + ".png");
        if (Picture().save(QString::fromStdString(file.string()), "PNG")) {
            std::printf("    picture:  %s\n", file.c_str());
        } else {
            std::printf("    picture:  could not write %s\n", file.c_str());
        }
        std::fflush(stdout);
    }

    std::filesystem::path m_out;
    QString m_package;
    tour::Script m_script{15000};
    int m_stage = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = TakeOptions(argc, argv);
    if (!HasDisplay()) {
        options.tour = true;
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    std::error_code ec;
    const std::filesystem::path out = std::filesystem::absolute(options.out, ec);
    if (options.tour) {
        std::filesystem::create_directories(out, ec);
        if (ec) {
            std::fprintf(stderr, "zentiq-update-demo: cannot make %s: %s\n", out.c_str(),
                         ec.message().c_str());
            return 1;
        }
        g_qtNotes = qInstallMessageHandler(QuietQtNotes);
    }

    emu::DemoWorld world;
    platform::hid::ScopedBackend useBus(world.TheBus());
    const std::filesystem::path& package = world.Package();
    emu::Controller& pad = world.Pad();

    if (!options.tour) {
        std::fprintf(stderr,
                     "zentiq-update-demo: an emulated controller in boot mode is attached.\n"
                     "The file dialog opens in %s, which holds %s.\n",
                     world.Folder().c_str(), emu::DemoWorld::kPackageName);
    }

    // --verbose writes the lines straight to stderr; otherwise they are the
    // program's: off unless its logging category is on.
    platform::SetDebugEcho(options.verbose);
    const int result = platform::gui::RunWithQt(
        argc, argv,
        [&] {
            if (!options.verbose) platform::gui::RouteDebugToQtLogging();
            platform::gui::SetProgramName(u"zentiq-update");
            if (!options.tour) return theApp.Run();

            std::printf("Guided tour of zentiq-update with an emulated controller\n"
                        "  package: %s\n  pictures: %s\n",
                        package.c_str(), out.c_str());
            Tour tour(out, QString::fromStdString(package.string()));
            tour.Build();
            tour.Script().Start();
            theApp.Run();
            tour.Script().Drain();
            if (!tour.Script().Done()) {
                std::printf("The tour stopped at \"%s\".\n", qPrintable(tour.Script().Failure()));
                return 1;
            }
            std::printf("The tour is complete: the controller holds firmware %.2f.\n",
                        (pad.VersionWordWritten().value_or(0) & 0xFFFF) / 100.0);
            return 0;
        },
        LoadIconW(IDR_MAINFRAME));
    return result;
}
