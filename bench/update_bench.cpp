// The whole update path at the speed of the link: the real dialog starts the
// real worker (UpdateThreadBoot or Usb_UpdateThread), which streams a 64 KiB
// section to the emulated controller and hands its window calls to the
// window thread of a real backend: the headless backend's own loop, or Qt on
// the offscreen platform.
//
// Two link models:
//   frame    a reply becomes readable at the next 1 ms frame boundary after
//            the report that caused it (USB full speed: one report each way
//            per frame), waited in real time;
//   instant  replies are readable at once.
// The pauses the protocol itself prescribes (the erase's second) run on
// virtual time; they are not part of the transfer.
//
// Counters:
//   bytes_per_s   firmware bytes from the first chunk to the last, per second
//   of_bound      bytes_per_s over the link's bound: 46,000 B/s in boot mode
//                 (one acknowledged 46-byte write per frame), 32,000 B/s in
//                 application mode (one requested 32-byte chunk per frame)
//   reply_p50/p99/max_us  from a controller reply becoming readable to the
//                 tool's next firmware chunk
//   tool_us_per_chunk     the mean of that time on the instant link: the
//                 tool's own work per chunk (read, engine, window hand-off,
//                 debug output, write)
// The client rows are the floor to compare with: a minimal client of the
// same protocol on the same link layer, without dialog, engine or window,
// shows what the machine and the emulator allow.
// The message boxes and the file dialog are answered by the benchmark; on Qt
// they are answered without showing (a stand-in for the person at the
// screen), everything else is the real backend.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "link/AppPackets.h"
#include "link/BootChannel.h"
#include "link/Hid.h"
#include "platform/debug.h"
#include "platform/gui/headless/headless_backend.h"
#include "platform/gui/qt/qt_backend.h"
#include "platform/gui/window_thread.h"
#include "platform/timesource.h"
#include "platform/utf.h"
#include "ui/UpdateDlg.h"

namespace {

using platform::gui::FileDialogRequest;

constexpr std::size_t kSectionBytes = 64 * 1024;
constexpr double kBootBound = 46000.0;
constexpr double kAppBound = 32000.0;
constexpr auto kStepLimit = std::chrono::seconds(60);

enum class Link { Frame, Instant };
enum class Window { Headless, Qt };

// The Qt backend with the boxes and the file dialog answered by the
// benchmark: OK to every box, the package to the file dialog. Everything
// else is Qt's.
class ScriptedQt final : public platform::gui::QtBackend {
public:
    std::u16string package;

    int MessageBox(HWND, const std::u16string&, const std::u16string&, UINT) override { return IDOK; }
    std::optional<std::u16string> FileDialog(HWND, const FileDialogRequest&) override { return package; }
};

struct Rig {
    std::unique_ptr<platform::gui::HeadlessBackend> headless;
    std::unique_ptr<ScriptedQt> scriptedQt;
    emu::TempDir dir;
    std::filesystem::path bootPackage, appPackage;

    Rig() {
        bootPackage = emu::PackageBuilder()
                          .Add(emu::SectionFor(0x2002).Address(0x1000).Pattern(kSectionBytes, 3))
                          .WriteTo(dir.File("boot.dat"));
        appPackage = emu::PackageBuilder()
                         .Add(emu::SectionFor(0x0000).Address(0x8000).Pattern(kSectionBytes, 5))
                         .WriteTo(dir.File("app.dat"));
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The emulated controller alone on its bus, recording its timing, on virtual
// time (the erase's pause costs nothing; replies still wait in real time).
struct Wire {
    platform::VirtualTime clock;
    platform::ScopedTimeSource useClock{clock};
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    emu::Controller& pad;

    Wire(emu::Mode mode, Link link) : pad(bus.AddController(Config(mode, link))) {}

    static emu::ControllerConfig Config(emu::Mode mode, Link link) {
        emu::ControllerConfig config;
        config.mode = mode;
        config.recordTiming = true;
        config.reappearAfterExit = false;
        config.faults.frameUs = link == Link::Frame ? 1000 : 0;
        return config;
    }
};

struct Run {
    bool ok = false;
    const char* error = "";
    emu::LinkTiming timing;
};

// One update from the press of the button to the worker's end, with a dialog
// of its own; the calling thread is the window thread.
Run UpdateOnce(emu::Mode mode, Link link, Window window) {
    Rig& rig = TheRig();
    const std::filesystem::path& package = mode == emu::Mode::Boot ? rig.bootPackage : rig.appPackage;

    if (window == Window::Headless) {
        if (!rig.headless) rig.headless = std::make_unique<platform::gui::HeadlessBackend>();
        rig.headless->Install();
        rig.headless->AdoptCurrentThread();
        rig.headless->AnswerNextFileDialog(package.u16string());
        // The confirmation and the success box take the default answer, OK.
    } else {
        if (!rig.scriptedQt) rig.scriptedQt = std::make_unique<ScriptedQt>();
        rig.scriptedQt->package = package.u16string();
        platform::gui::SetBackend(rig.scriptedQt.get());
    }

    Wire wire(mode, link);
    emu::Controller& pad = wire.pad;

    Run run;
    std::atomic<CUpdateDlg*> current{nullptr};
    std::thread driver([&] {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kStepLimit;
        auto onWindow = [](const std::function<void()>& call) {
            return platform::gui::SendToWindowThread(call);
        };
        // Until the dialog is up with its button enabled.
        HWND dialog = nullptr;
        for (;;) {
            bool ready = false;
            onWindow([&] {
                CUpdateDlg* dlg = current.load();
                if (dlg && g_pUpdateButton && g_pUpdateButton->IsWindowEnabled()) {
                    ready = true;
                    dialog = dlg->GetSafeHwnd();
                }
            });
            if (ready) break;
            if (Clock::now() > deadline) {
                run.error = "the dialog did not come up";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        platform::gui::PostWindowMessage(dialog, WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
        // Posted calls run in order: the first query sees the worker started.
        for (;;) {
            bool running = true;
            onWindow([&] { running = current.load()->IsWorkerRunning(); });
            if (!running) break;
            if (Clock::now() > deadline) {
                run.error = "the update did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!*run.error) run.ok = true;
        platform::gui::PostWindowMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    });
    {
        CUpdateDlg dlg;
        current = &dlg;
        dlg.DoModal();
        current = nullptr;
    }
    driver.join();
    run.timing = pad.Timing();
    const std::size_t chunkSize = mode == emu::Mode::Boot ? kBootChunkSize : kAppChunkSize;
    if (run.ok && run.timing.chunks < kSectionBytes / chunkSize) {
        run.ok = false;
        run.error = "the section was not sent";
    }
    if (run.ok && !pad.Violations().empty()) {
        run.ok = false;
        run.error = "the controller saw a malformed frame";
    }
    return run;
}

// The minimal client: the section's body straight through the link layer.
Run ClientOnce(emu::Mode mode, Link link) {
    Wire wire(mode, link);
    emu::Controller& pad = wire.pad;
    CHid hid;
    Run run;
    if (!hid.IsDevicePresent() || !hid.OpenDevice()) {
        run.error = "no controller";
        return run;
    }
    hid.SetTimeout(10);
    const auto body = emu::PatternBytes(kSectionBytes, 3);
    const DWORD length = static_cast<DWORD>(body.size());
    DWORD sent = 0;
    if (mode == emu::Mode::Boot) {
        while (sent < length) {
            const DWORD n = std::min<DWORD>(46, length - sent);
            if (!devlink::BootWrite(hid, body.data() + sent, 0x1000 + sent, n, length, TRUE)) {
                run.error = "a chunk was not acknowledged";
                return run;
            }
            sent += n;
        }
    } else {
        devlink::SendShortCommand(hid, START_UPDATE, 0);
        BYTE info[28] = {};
        info[5] = 0x80;  // address 0x8000
        std::memcpy(info + 8, &length, 4);
        bool announced = false;
        for (int reads = 0; sent < length && reads < 100000; ++reads) {
            if (hid.ReadHid(g_InReport, 64) != 0) continue;
            if (!announced && g_InReport[2] == VERIFICATION_ID) {
                devlink::SendFirmwarePacket(hid, SET_SECTION_INFO, info, 28);
                announced = true;
            } else if (g_InReport[2] == APP_COMMAND && g_InReport[5] == SET_FIRMWARE_DATA) {
                const DWORD n = std::min<DWORD>(32, length - sent);
                devlink::SendFirmwareData(hid, body.data() + sent, static_cast<int>(n));
                sent += n;
            }
        }
    }
    run.timing = pad.Timing();
    run.ok = sent == length && pad.Violations().empty();
    if (!run.ok) run.error = "the section was not sent";
    return run;
}

double Percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return 0;
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return static_cast<double>(v[i]);
}

// window: nullopt for the minimal client.
// debugLines: the debug lines on, each formatted and written with one write
// to /dev/null, as a user who turned them on would have them.
void BM_Update(benchmark::State& state, emu::Mode mode, Link link, std::optional<Window> window,
               bool debugLines) {
    platform::SetDebugEcho(false);
    // A sink is a reader like the program's output: the lines are formatted
    // and handed over, and the sink writes each with one write.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> devNull(debugLines ? std::fopen("/dev/null", "w") : nullptr,
                                                           &std::fclose);
    std::optional<platform::ScopedDebugSink> lines;
    if (devNull) {
        std::setvbuf(devNull.get(), nullptr, _IONBF, 0);
        lines.emplace([file = devNull.get()](const std::u16string& line) {
            const std::string utf8 = platform::ToUtf8(line) + "\n";
            std::fwrite(utf8.data(), 1, utf8.size(), file);
        });
    }
    std::vector<std::int64_t> replies;
    std::uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        Run run = window ? UpdateOnce(mode, link, *window) : ClientOnce(mode, link);
        if (!run.ok) {
            state.SkipWithError(run.error);
            break;
        }
        const double span = static_cast<double>(run.timing.lastChunkNs - run.timing.firstChunkNs) / 1e9;
        state.SetIterationTime(span);
        seconds += span;
        bytes += run.timing.bytesAfterFirst;
        replies.insert(replies.end(), run.timing.replyNs.begin(), run.timing.replyNs.end());
    }
    if (seconds <= 0 || replies.empty()) return;
    const double rate = static_cast<double>(bytes) / seconds;
    const double bound = mode == emu::Mode::Boot ? kBootBound : kAppBound;
    state.counters["bytes_per_s"] = rate;
    state.counters["of_bound"] = rate / bound;
    const double mean = std::accumulate(replies.begin(), replies.end(), 0.0) / replies.size();
    state.counters["reply_p50_us"] = Percentile(replies, 0.50) / 1e3;
    state.counters["reply_p99_us"] = Percentile(replies, 0.99) / 1e3;
    state.counters["reply_max_us"] = static_cast<double>(*std::max_element(replies.begin(), replies.end())) / 1e3;
    if (link == Link::Instant) state.counters["tool_us_per_chunk"] = mean / 1e3;
}

void Register() {
    struct Case {
        const char* name;
        emu::Mode mode;
        Link link;
        std::optional<Window> window;
        bool debugLines = false;
    };
    const Case cases[] = {
        {"boot/frame/client", emu::Mode::Boot, Link::Frame, std::nullopt},
        {"app/frame/client", emu::Mode::Application, Link::Frame, std::nullopt},
        {"boot/frame/headless", emu::Mode::Boot, Link::Frame, Window::Headless},
        {"boot/frame/qt", emu::Mode::Boot, Link::Frame, Window::Qt},
        {"app/frame/headless", emu::Mode::Application, Link::Frame, Window::Headless},
        {"app/frame/qt", emu::Mode::Application, Link::Frame, Window::Qt},
        {"boot/instant/headless", emu::Mode::Boot, Link::Instant, Window::Headless},
        {"boot/instant/qt", emu::Mode::Boot, Link::Instant, Window::Qt},
        {"app/instant/headless", emu::Mode::Application, Link::Instant, Window::Headless},
        {"app/instant/qt", emu::Mode::Application, Link::Instant, Window::Qt},
        {"app/instant/qt+debug", emu::Mode::Application, Link::Instant, Window::Qt, true},
        {"boot/instant/client", emu::Mode::Boot, Link::Instant, std::nullopt},
        {"app/instant/client", emu::Mode::Application, Link::Instant, std::nullopt},
    };
    for (const Case& c : cases) {
        auto* b = benchmark::RegisterBenchmark((std::string("BM_Update/") + c.name).c_str(),
                                               [c](benchmark::State& s) { BM_Update(s, c.mode, c.link, c.window, c.debugLines); });
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(c.link == Link::Frame ? 3 : 10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TheRig().scriptedQt.reset();
    TheRig().headless.reset();
    return 0;
}
