#include "scenario/Scenario.h"
#include "scenario/ProcessState.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "emulator/Bus.h"
#include "link/AppPackets.h"
#include "link/Hid.h"
#include "platform/debug.h"
#include "platform/gui/window_thread.h"
#include "platform/res/resources.h"
#include "platform/timesource.h"
#include "platform/utf.h"
#include "ui/UpdateDlg.h"

namespace scenario {
namespace {

using platform::gui::HeadlessBackend;
using platform::gui::HeadlessOp;

// Real-time bounds of the driver's waits. Under virtual time every wait of
// the program itself costs nothing, so these only stop a broken run.
constexpr DWORD kStepWaitMs = 20000;

std::uint32_t Number(const std::string& word, int line) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(word, &used, 0);
        if (used != word.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(word);
        return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
        throw std::runtime_error("line " + std::to_string(line) + ": not a number: " + word);
    }
}

[[noreturn]] void Fail(int line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

void Need(const std::vector<std::string>& words, std::size_t n, int line) {
    if (words.size() != n + 1) Fail(line, "'" + words[0] + "' takes " + std::to_string(n) + " value(s)");
}

const std::vector<std::string> kSteps = {"press",      "wait",        "plug",     "unplug",
                                         "answer-box", "answer-file", "truncate", "close",
                                         "set-fault",  "set-version", "idle",
                                         "held",       "pause-at",    "paused",
                                         "resume",     "devnodes-changed",
                                         "replace-package", "rewrite-package",
                                         "pause-at-report", "closing", "claim-elsewhere",
                                         "end-claim-elsewhere", "query-end-session", "end-session",
                                         "clock",      "handles"};

void ApplyFault(emu::Faults& f, const std::vector<std::string>& w, int line) {
    if (w.size() < 2) Fail(line, "fault needs a name");
    const std::string& name = w[1];
    auto value = [&](std::size_t i) {
        if (i >= w.size()) Fail(line, "fault " + name + " needs a value");
        return Number(w[i], line);
    };
    if (name == "silent") f.silent = true;
    else if (name == "silent-after") f.silentAfterReports = static_cast<int>(value(2));
    else if (name == "silent-before") f.silentBeforeReport = static_cast<int>(value(2));
    else if (name == "unplug-after") f.unplugAfterReports = static_cast<int>(value(2));
    else if (name == "erase-busy") f.eraseBusy = static_cast<int>(value(2));
    else if (name == "erase-busy-always") f.eraseBusyAlways = true;
    else if (name == "wrong-echo") f.wrongEcho = true;
    else if (name == "bad-first-byte") f.badFirstByte = true;
    else if (name == "fail-status") f.failStatus = static_cast<std::uint16_t>(value(2));
    else if (name == "drop-every") f.dropEveryKthReply = static_cast<int>(value(2));
    else if (name == "writes-fail") f.writesFail = true;
    else if (name == "writes-time-out") f.writesTimeOut = true;
    else if (name == "fail-at-chunk") {
        f.failAtChunk = static_cast<int>(value(2));
        if (w.size() > 3) f.failMessage = static_cast<std::uint8_t>(value(3));
    } else if (name == "none") f = emu::Faults{};
    else Fail(line, "unknown fault: " + name);
}

// `fault-at N NAME [VALUE]` and `reply-at N BYTES...`: a fault on report N only.
void ApplyReportFault(emu::Faults& f, const std::vector<std::string>& w, int line) {
    if (w.size() < 3) Fail(line, "'" + w[0] + "' needs a report number and more");
    emu::ReportFault one;
    one.report = static_cast<int>(Number(w[1], line));
    if (one.report < 1) Fail(line, "reports are numbered from 1");
    if (w[0] == "reply-at") {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 2; i < w.size(); ++i) {
            const std::uint32_t b = Number(w[i], line);
            if (b > 0xFF) Fail(line, "not a byte: " + w[i]);
            bytes.push_back(static_cast<std::uint8_t>(b));
        }
        if (bytes.size() > 64) Fail(line, "a reply holds at most 64 bytes");
        one.reply = std::move(bytes);
    } else {
        const std::string& name = w[2];
        if (name == "silent") one.silent = true;
        else if (name == "wrong-echo") one.wrongEcho = true;
        else if (name == "bad-first-byte") one.badFirstByte = true;
        else if (name == "unplug") one.unplug = true;
        else if (name == "fail-status") {
            Need(w, 3, line);
            one.failStatus = static_cast<std::uint16_t>(Number(w[3], line));
        } else Fail(line, "unknown fault-at fault: " + name);
    }
    f.atReport.push_back(std::move(one));
}

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string Bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        if (i) out += ' ';
        out += b;
    }
    return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
}

// Virtual time with a gate, so that a step can act while the worker is at a
// known point of a wait that would otherwise race ahead (under virtual time
// an endless wait spins as fast as the machine allows). Once armed, the
// first pause or read time-out that would take the clock to the armed time
// or beyond, made by a thread that may be held, holds that thread before
// the clock moves, until Resume.
class GatedTime final : public platform::TimeSource {
public:
    GatedTime(platform::VirtualTime& inner, std::function<bool()> mayHold)
        : inner_(inner), mayHold_(std::move(mayHold)) {}

    std::uint64_t NowMs() override { return inner_.NowMs(); }
    void Sleep(DWORD ms) override {
        Gate(ms);
        inner_.Sleep(ms);
    }
    void ReadTimedOut(DWORD ms) override {
        Gate(ms);
        inner_.ReadTimedOut(ms);
    }

    void PauseAt(std::uint64_t ms) {
        std::lock_guard lock(mutex_);
        at_ = ms;
    }
    bool Holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    // Holds the calling thread as an armed time does, until Resume.
    void HoldHere() {
        std::unique_lock lock(mutex_);
        Hold(lock);
    }
    void Resume() {
        std::lock_guard lock(mutex_);
        at_.reset();
        holding_ = false;
        changed_.notify_all();
    }

private:
    void Gate(DWORD ms) {
        if (!mayHold_()) return;
        std::unique_lock lock(mutex_);
        if (!at_ || inner_.NowMs() + ms < *at_) return;
        at_.reset();
        Hold(lock);
    }
    void Hold(std::unique_lock<std::mutex>& lock) {
        holding_ = true;
        // Bounded, so that a scenario that never resumes cannot hang the run.
        changed_.wait_for(lock, std::chrono::milliseconds(kStepWaitMs), [&] { return !holding_; });
        holding_ = false;
    }

    platform::VirtualTime& inner_;
    std::function<bool()> mayHold_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint64_t> at_;
    bool holding_ = false;
};

// The headless window, on which every bounded wait of the window's loop may
// run out at once: any bound has passed without the run spending the time.
class ScenarioWindow final : public HeadlessBackend {
public:
    explicit ScenarioWindow(bool boundsExpire) : boundsExpire_(boundsExpire) {}

    bool PumpUntil(const std::function<bool()>& done, DWORD maxMs) override {
        if (boundsExpire_ && maxMs != INFINITE) return done();
        return HeadlessBackend::PumpUntil(done, maxMs);
    }

private:
    const bool boundsExpire_;
};

// A folder's path, and the paths of files in it, become `name` and `name/file`.
// Quoted texts double each backslash, and on Windows the separator is one.
void ReplacePath(std::string& s, const std::string& folder, const std::string& name) {
    std::string quoted;
    for (char c : folder) {
        quoted += c;
        if (c == '\\') quoted += c;
    }
    ReplaceAll(s, quoted + "\\\\", name + "/");
    ReplaceAll(s, quoted, name);
    ReplaceAll(s, folder, name);
}

}  // namespace

Scenario Parse(const std::string& text, const std::filesystem::path& baseDir) {
    Scenario s;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    bool stepsBegun = false;
    while (std::getline(in, raw)) {
        ++line;
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream words(raw);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        const std::string& key = w[0];

        const bool isStep = std::find(kSteps.begin(), kSteps.end(), key) != kSteps.end();
        if (isStep) {
            stepsBegun = true;
            s.steps.push_back({key, {w.begin() + 1, w.end()}, line});
            continue;
        }
        if (stepsBegun && key != "file" && key != "box") Fail(line, "'" + key + "' after the first step");

        // Lines that describe a controller describe the last one named.
        auto pad = [&]() -> ControllerSetup& {
            if (s.controllers.empty()) Fail(line, "'" + key + "' before any 'controller' line");
            return s.controllers.back();
        };
        if (key == "language") {
            Need(w, 1, line);
            if (w[1] != "en" && w[1] != "zh") Fail(line, "language is en or zh");
            s.language = w[1];
        } else if (key == "controller") {
            Need(w, 1, line);
            ControllerSetup setup;
            if (w[1] == "boot") setup.config.mode = emu::Mode::Boot;
            else if (w[1] == "app") setup.config.mode = emu::Mode::Application;
            else Fail(line, "controller is boot or app");
            // A later controller is plugged by a step; the first one is there.
            setup.presentAtStart = s.controllers.empty();
            s.controllers.push_back(setup);
        } else if (key == "absent") {
            pad().presentAtStart = false;
        } else if (key == "node") {
            Need(w, 1, line);
            pad().config.path = w[1];
        } else if (key == "access-later") {
            Need(w, 1, line);
            pad().accessLaterMs = Number(w[1], line);
        } else if (key == "device-type") {
            Need(w, 1, line);
            pad().config.deviceType = static_cast<std::uint16_t>(Number(w[1], line));
        } else if (key == "version") {
            Need(w, 1, line);
            pad().config.version = Number(w[1], line);
        } else if (key == "ids") {
            Need(w, 3, line);
            for (int i = 0; i < 3; ++i) pad().config.ids[i] = Number(w[1 + i], line);
        } else if (key == "identity") {
            Need(w, 1, line);
            if (w[1] == "bad") {
                auto checks = emu::PassingChecks(pad().config.ids);
                checks[0] ^= 0x1;
                pad().config.checks = checks;
            } else if (w[1] != "good") {
                Fail(line, "identity is good or bad");
            }
        } else if (key == "firmware-type") {
            Need(w, 1, line);
            pad().config.firmwareType = static_cast<std::int32_t>(Number(w[1], line));
        } else if (key == "progress-latest") {
            s.progressWaits = false;
        } else if (key == "claimed-elsewhere") {
            Need(w, 0, line);
            pad().claimedElsewhere = true;
        } else if (key == "no-reappear") {
            pad().config.reappearAfterExit = false;
        } else if (key == "fault") {
            ApplyFault(pad().config.faults, w, line);
        } else if (key == "fault-at" || key == "reply-at") {
            ApplyReportFault(pad().config.faults, w, line);
        } else if (key == "writes-fail") {
            Need(w, 0, line);
            pad().config.faults.writesFail = true;
        } else if (key == "writes-time-out") {
            Need(w, 0, line);
            pad().config.faults.writesTimeOut = true;
        } else if (key == "foreign") {
            Need(w, 2, line);
            s.foreign.push_back({static_cast<std::uint16_t>(Number(w[1], line)),
                                 static_cast<std::uint16_t>(Number(w[2], line))});
        } else if (key == "event-during-worker") {
            Need(w, 0, line);
            s.eventsAtOnce = true;
        } else if (key == "frames") {
            Need(w, 0, line);
            s.frames = true;
        } else if (key == "bounded-waits-expire") {
            Need(w, 0, line);
            s.boundedWaitsExpire = true;
        } else if (key == "section") {
            emu::PackageSection section;
            std::uint32_t length = 0;
            std::uint8_t seed = static_cast<std::uint8_t>(s.sections.size() + 1);
            for (std::size_t i = 1; i < w.size(); ++i) {
                const auto eq = w[i].find('=');
                if (eq == std::string::npos) Fail(line, "section takes name=value pairs");
                const std::string name = w[i].substr(0, eq);
                const std::uint32_t v = Number(w[i].substr(eq + 1), line);
                if (name == "type") section.deviceType = static_cast<std::uint16_t>(v);
                else if (name == "version") section.version = static_cast<std::uint16_t>(v);
                else if (name == "beta") section.beta = static_cast<std::uint16_t>(v);
                else if (name == "address") section.address = v;
                else if (name == "length") length = v;
                else if (name == "seed") seed = static_cast<std::uint8_t>(v);
                else if (name == "length-field") section.lengthField = v;
                else Fail(line, "unknown section field: " + name);
            }
            section.body = emu::PatternBytes(length, seed);
            s.sections.push_back(std::move(section));
        } else if (key == "trailing") {
            Need(w, 1, line);
            s.trailing = emu::PatternBytes(Number(w[1], line), 0xA5);
        } else if (key == "package-file") {
            Need(w, 1, line);
            s.packageFile = baseDir / w[1];
        } else if (key == "file") {
            Need(w, 1, line);
            if (w[1] != "ok" && w[1] != "cancel" && w[1] != "hold" && w[1] != "missing") {
                Fail(line, "file is ok, cancel, hold or missing");
            }
            s.answers.emplace_back("file", w[1]);
        } else if (key == "box") {
            Need(w, 1, line);
            if (w[1] != "ok" && w[1] != "cancel" && w[1] != "hold" && w[1] != "escape" && w[1] != "close-box") {
                Fail(line, "box is ok, cancel, hold, escape or close-box");
            }
            s.answers.emplace_back("box", w[1]);
        } else {
            Fail(line, "unknown keyword: " + key);
        }
    }
    return s;
}

Scenario ParseFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path.parent_path());
}

namespace {

// One run: the emulator, the window, the driver thread that plays the user.
class Runner {
public:
    explicit Runner(const Scenario& s) : s_(s) {}

    Outcome Run();

private:
    void Mark(const std::string& text);
    void Drive();
    void DoStep(const Step& step);
    // Runs `query` on the window thread; false when the window is gone.
    bool OnWindowThread(const std::function<void()>& query);
    bool WorkerGone();
    void WaitForWorker();
    void Settle();
    // Plugs controller `index`; with access-later the node refuses the user
    // until the grant comes, later in virtual time, as on a desktop.
    void PlugController(std::size_t index);
    void GrantAccessLater(std::size_t index);
    std::size_t ControllerIndex(const Step& step) const;
    // Another version of the package, of the same size and layout with every
    // body byte inverted, under the package's name: moved over it (a
    // download finishing) or written into the same file (a sync client).
    void ChangePackage(bool replace);
    void Capture();
    std::vector<std::string> Merge();

    const Scenario& s_;
    emu::TempDir dir_;
    std::filesystem::path package_;
    platform::VirtualTime virtualClock_;
    emu::Bus bus_{s_.eventsAtOnce ? emu::Bus::Delivery::Thread : emu::Bus::Delivery::Pumped};
    std::vector<emu::Controller*> pads_;
    // The controller plugged last: the one the faults, the version and the
    // result are about.
    emu::Controller* pad_ = nullptr;
    const ControllerSetup* padSetup_ = nullptr;
    ScenarioWindow window_{s_.boundedWaitsExpire};
    GatedTime* clock_ = nullptr;
    CUpdateDlg* dlg_ = nullptr;
    Outcome out_;

    // Debug lines and step marks, each with the number of window operations
    // recorded before it: that places it among them.
    std::mutex entriesMutex_;
    std::vector<std::pair<std::size_t, std::string>> entries_;

    // Reports each controller took, counted as the controller counts them,
    // and the report after which the writer is held (pause-at-report).
    std::mutex reportsMutex_;
    std::map<const emu::Controller*, int> reportsTaken_;
    std::optional<std::pair<const emu::Controller*, int>> reportGate_;
    void OnReport(emu::Controller& pad, const std::uint8_t (&report)[platform::hid::kReportSize]);
};

void Runner::OnReport(emu::Controller& pad, const std::uint8_t (&report)[platform::hid::kReportSize]) {
    if (s_.frames) {
        // Up to the last byte that is not zero; the rest of the 65 is zeros.
        std::size_t used = platform::hid::kReportSize;
        while (used > 1 && report[used - 1] == 0) --used;
        Mark("frame " + Bytes({report, report + used}) +
             (used < platform::hid::kReportSize ? " +" + std::to_string(platform::hid::kReportSize - used) + " zeros"
                                                 : std::string()));
    }
    bool hold = false;
    {
        std::lock_guard lock(reportsMutex_);
        const int n = ++reportsTaken_[&pad];
        if (reportGate_ && reportGate_->first == &pad && reportGate_->second == n) {
            reportGate_.reset();
            hold = true;
        }
    }
    if (hold) clock_->HoldHere();
}

void Runner::Mark(const std::string& text) {
    const std::size_t at = window_.Ops().size();
    std::lock_guard lock(entriesMutex_);
    entries_.emplace_back(at, text);
}

bool Runner::OnWindowThread(const std::function<void()>& query) {
    return platform::gui::SendToWindowThread(query);
}

bool Runner::WorkerGone() {
    // The worker posts its last message to the window before it ends, so once
    // it has ended, that message waits in the queue (Settle lets it run).
    //
    // Ask this before asking whether the window is idle, never after: the
    // worker's end is news the window acts on of its own accord (a close
    // waiting for the worker ends the dialog), and it does so only after it
    // has served this very query. A window seen idle before the query may be
    // busy again once the query has run; one seen idle after it has acted.
    bool gone = true;
    if (!OnWindowThread([&] { gone = !dlg_->IsWorkerRunning(); })) return true;
    return gone;
}

// Until the worker has ended and the window has caught up with it.
void Runner::WaitForWorker() {
    if (!window_.WaitUntil([&] { return WorkerGone(); }, kStepWaitMs)) {
        Mark("!! the worker did not end within " + std::to_string(kStepWaitMs) + " ms");
    }
}

// Device events the bus queued go to the window now, and the window
// handles them.
void Runner::Settle() {
    bus_.PumpEvents();
    window_.WaitIdle(kStepWaitMs);
}

std::size_t Runner::ControllerIndex(const Step& step) const {
    if (step.args.empty()) return 0;
    const std::uint32_t n = Number(step.args[0], step.line);
    if (n < 1 || n > pads_.size()) Fail(step.line, "no controller " + step.args[0]);
    return n - 1;
}

void Runner::PlugController(std::size_t index) {
    const ControllerSetup& setup = s_.controllers[index];
    emu::Controller& pad = *pads_[index];
    pad_ = &pad;
    padSetup_ = &setup;
    if (setup.accessLaterMs) bus_.SetAccess(pad, platform::hid::OpenError::PermissionDenied);
    bus_.Plug(pad);
    Settle();
    GrantAccessLater(index);
}

void Runner::GrantAccessLater(std::size_t index) {
    const ControllerSetup& setup = s_.controllers[index];
    if (!setup.accessLaterMs) return;
    virtualClock_.Advance(*setup.accessLaterMs);
    bus_.SetAccess(*pads_[index], platform::hid::OpenError::None);
    Settle();
}

void Runner::ChangePackage(bool replace) {
    if (s_.packageFile) return;  // a file of the scenario's own is left alone
    emu::PackageBuilder other;
    for (auto section : s_.sections) {
        for (auto& b : section.body) b = static_cast<std::uint8_t>(~b);
        other.Add(section);
    }
    if (!s_.trailing.empty()) other.Trailing(s_.trailing);
    if (replace) {
        std::filesystem::rename(other.WriteTo(dir_.File("replacement.dat")), package_);
        return;
    }
    const auto before = std::filesystem::last_write_time(package_);
    {
        std::fstream file(package_, std::ios::in | std::ios::out | std::ios::binary);
        const auto bytes = other.Bytes();
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A rewrite within the file system's clock tick would keep the time; a
    // real one comes later than the file it rewrites.
    std::filesystem::last_write_time(package_, before + std::chrono::seconds(1));
}

void Runner::DoStep(const Step& step) {
    // A wait has no place of its own in the transcript: the worker is still
    // busy when it starts, so where its mark fell would depend on timing.
    if (step.verb != "wait" && step.verb != "idle" && step.verb != "held" && step.verb != "paused") {
        std::string mark = "== " + step.verb;
        for (const auto& a : step.args) mark += " " + a;
        Mark(mark);
    }
    const auto& a = step.args;
    if (step.verb == "press") {
        window_.Click(IDC_UPDATE);
        window_.WaitIdle(kStepWaitMs);
    } else if (step.verb == "wait") {
        WaitForWorker();
        Settle();
    } else if (step.verb == "held") {
        if (!window_.WaitUntil([&] { return window_.OpenHeldModals() > 0; }, kStepWaitMs)) {
            Mark("!! no held box or file dialog opened");
        }
    } else if (step.verb == "idle") {
        Settle();
    } else if (step.verb == "plug") {
        if (pads_.empty()) return;
        PlugController(ControllerIndex(step));
    } else if (step.verb == "unplug") {
        if (pads_.empty()) return;
        bus_.Unplug(*pads_[ControllerIndex(step)]);
        Settle();
    } else if (step.verb == "devnodes-changed") {
        window_.PostDeviceChange(DBT_DEVNODES_CHANGED);
        window_.WaitIdle(kStepWaitMs);
    } else if (step.verb == "answer-box") {
        if (!window_.AnswerOpenBox(a.at(0) == "ok" ? IDOK : IDCANCEL, kStepWaitMs)) {
            Mark("!! no box was open");
        }
    } else if (step.verb == "answer-file") {
        std::optional<std::u16string> path;
        if (a.at(0) == "ok") path = package_.u16string();
        if (!window_.AnswerOpenFileDialog(path, kStepWaitMs)) Mark("!! no file dialog was open");
    } else if (step.verb == "truncate") {
        std::filesystem::resize_file(package_, Number(a.at(0), step.line));
    } else if (step.verb == "replace-package" || step.verb == "rewrite-package") {
        ChangePackage(step.verb == "replace-package");
    } else if (step.verb == "set-fault") {
        if (!pad_) return;
        emu::Faults f{};
        std::vector<std::string> w = {"fault"};
        w.insert(w.end(), a.begin(), a.end());
        ApplyFault(f, w, step.line);
        pad_->SetFaults(f);
    } else if (step.verb == "set-version") {
        if (pad_) pad_->SetVersion(Number(a.at(0), step.line));
    } else if (step.verb == "claim-elsewhere") {
        if (pads_.empty()) return;
        // Refused while the window's own update holds the controller.
        Mark(std::string("claim-elsewhere: ") +
             (bus_.ClaimElsewhere(*pads_[ControllerIndex(step)]) ? "held" : "refused"));
    } else if (step.verb == "end-claim-elsewhere") {
        if (!pads_.empty()) bus_.EndClaimElsewhere(*pads_[ControllerIndex(step)]);
    } else if (step.verb == "close") {
        window_.Close();
        // The close ends the dialog, or (declined) leaves it idle; with the
        // worker held at the gate, the window waits for it (or asks).
        window_.WaitUntil(
            [&] {
                return !window_.InModalLoop() ||
                       ((clock_->Holding() || WorkerGone()) && window_.WaitIdle(5));
            },
            kStepWaitMs);
    } else if (step.verb == "clock") {
        Mark("clock: " + std::to_string(virtualClock_.NowMs()) + " ms");
    } else if (step.verb == "handles") {
        // What the window's link holds of the controller named last, and
        // whether it has lost it.
        std::string text = "handles: none";
        if (pad_) {
            const auto open = bus_.OpenHandles(*pad_);
            text = "handles: " + std::to_string(open.live) + " open, " + std::to_string(open.departed) +
                   " of a departed plug";
        }
        bool lost = false;
        OnWindowThread([&] { lost = dlg_->m_Hid.DeviceLost(); });
        Mark(text + (lost ? "; the link has lost its device" : ""));
    } else if (step.verb == "closing") {
        bool waiting = false;
        OnWindowThread([&] { waiting = dlg_->m_bClosing; });
        Mark(waiting ? "closing: the window waits for the worker" : "!! the window does not wait to close");
    } else if (step.verb == "query-end-session") {
        LRESULT answer = TRUE;
        OnWindowThread([&] { answer = dlg_->SendMessage(WM_QUERYENDSESSION, 0, 0); });
        Mark(answer ? "session end allowed" : "session end refused");
    } else if (step.verb == "end-session") {
        // Sent as the system sends it, waiting for the answer. A worker held
        // at the gate is let go once the window has told it to stop, so that
        // it stops while the window waits.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        CUpdateDlg* dlg = dlg_;
        platform::gui::PostToWindowThread([dlg, answered] {
            dlg->SendMessage(WM_ENDSESSION, TRUE, 0);
            *answered = true;
        });
        if (clock_->Holding()) {
            window_.WaitUntil([&] { return *answered || dlg_->m_bCloseRequested.load(); }, kStepWaitMs);
            clock_->Resume();
        }
        Mark(window_.WaitUntil([&] { return answered->load(); }, kStepWaitMs)
                 ? "session end answered"
                 : "!! the window did not answer the session's end");
        window_.WaitUntil([&] { return !window_.InModalLoop() || (window_.WaitIdle(5) && WorkerGone()); },
                          kStepWaitMs);
    } else if (step.verb == "pause-at-report") {
        std::lock_guard lock(reportsMutex_);
        if (pad_) reportGate_.emplace(pad_, static_cast<int>(Number(a.at(0), step.line)));
    } else if (step.verb == "pause-at") {
        clock_->PauseAt(Number(a.at(0), step.line));
    } else if (step.verb == "paused") {
        if (!window_.WaitUntil([&] { return clock_->Holding(); }, kStepWaitMs)) {
            Mark("!! no thread paused");
        }
    } else if (step.verb == "resume") {
        clock_->Resume();
        window_.WaitUntil([&] { return !window_.InModalLoop() || (WorkerGone() && window_.WaitIdle(5)); },
                          kStepWaitMs);
    }
}

void Runner::Drive() {
    if (!window_.WaitForModalLoop(kStepWaitMs)) {
        Mark("!! the dialog's loop did not start");
        return;
    }
    window_.WaitIdle(kStepWaitMs);
    // A controller there from the start whose access comes later: the
    // window has started without it.
    for (std::size_t i = 0; i < pads_.size(); ++i) {
        if (s_.controllers[i].presentAtStart) GrantAccessLater(i);
    }
    for (const Step& step : s_.steps) {
        if (!window_.InModalLoop()) break;
        DoStep(step);
    }
    if (!window_.InModalLoop()) {
        out_.endedBySteps = true;
        return;
    }

    // What the steps left: the window as the user sees it, and whether the
    // dialog still holds a worker or an open package.
    Mark("== end");
    out_.buttonEnabledAtEnd = window_.IsControlEnabled(IDC_UPDATE);
    out_.titleAtEnd = window_.Title();
    OnWindowThread([&] {
        out_.workerRunningAtEnd = dlg_->IsWorkerRunning();
        out_.packageOpenAtEnd = dlg_->m_PackageFile.IsOpen();
        out_.appStateAtEnd = g_nAppState;
        out_.claimHeldAtEnd = dlg_->m_Hid.HoldsClaim();
        out_.lostHandlesAtEnd = !out_.workerRunningAtEnd && dlg_->m_Hid.DeviceLost() &&
                                (dlg_->m_Hid.m_WriteHandle != INVALID_HANDLE_VALUE ||
                                 dlg_->m_Hid.m_ReadHandle != INVALID_HANDLE_VALUE);
    });
    window_.Close();
}

void Runner::Capture() {
    if (pad_) {
        out_.refusedClaims = bus_.RefusedClaims(*pad_);
        out_.controllerPlugged = pad_->Plugged();
        out_.mode = pad_->CurrentMode();
        out_.erases = pad_->Erases();
        out_.valueWrites = pad_->ValueWrites();
        out_.serialWords = pad_->SerialWords();
        out_.versionWord = pad_->VersionWordWritten();
        out_.exitCount = pad_->ExitCount();
        out_.timedOutWrites = pad_->TimedOutWrites();
        out_.announced = pad_->AnnouncedSection();
        out_.received = pad_->ReceivedData();
        out_.chunkSizes = pad_->ChunkSizes();
        out_.dataEnd = pad_->DataEndReceived();
        out_.violations = pad_->Violations();
        out_.toolReports = pad_->ReportsFromTool();
        for (const auto& r : out_.toolReports) {
            // Boot frame: marker 0x05, command, ..., data length at 5, address at 13.
            const std::uint8_t* f = r.data() + 1;
            const auto le32 = [&](int o) {
                return static_cast<std::uint32_t>(f[o]) | (static_cast<std::uint32_t>(f[o + 1]) << 8) |
                       (static_cast<std::uint32_t>(f[o + 2]) << 16) |
                       (static_cast<std::uint32_t>(f[o + 3]) << 24);
            };
            if (f[0] == 0x05 && f[1] == 3 && f[2] == 0) out_.bootChunks.emplace_back(le32(13), le32(5));
            // Application message: count, 0x00, type.
            if (f[1] == 0x00 && f[2] == START_UPDATE) ++out_.startUpdates;
        }
        // The section the controller should get: the first whose type is the
        // controller's (a boot controller's reported type, mapped; 0 for an
        // application controller, whose type the tool never learns).
        std::uint16_t type = 0;
        if (padSetup_->config.mode == emu::Mode::Boot) {
            type = padSetup_->config.deviceType;
            if (type == 0x2003 || type == 0x2006) type = 0x2002;
        }
        for (const auto& section : s_.sections) {
            if (section.deviceType == type) {
                out_.target = section;
                out_.flashAtTarget = pad_->FlashAt(section.address, section.body.size());
                out_.flashBeyond =
                    pad_->FlashAt(section.address + static_cast<std::uint32_t>(section.body.size()), 46);
                break;
            }
        }
    }
    out_.progress = window_.ProgressHistory(IDC_PROGRESS);
    out_.ops = window_.Ops();
}

std::vector<std::string> Runner::Merge() {
    std::vector<std::string> lines;
    std::lock_guard lock(entriesMutex_);
    std::size_t e = 0;
    for (std::size_t i = 0; i <= out_.ops.size(); ++i) {
        while (e < entries_.size() && entries_[e].first <= i) lines.push_back(entries_[e++].second);
        if (i < out_.ops.size()) lines.push_back(out_.ops[i].ToString());
    }
    while (e < entries_.size()) lines.push_back(entries_[e++].second);

    // The end: what the controller holds and what the window was left with.
    lines.push_back("== result");
    lines.push_back(std::string("window: title ") + platform::gui::QuotedForTranscript(out_.titleAtEnd) +
                    " button " + (out_.buttonEnabledAtEnd ? "enabled" : "disabled") + " worker " +
                    (out_.workerRunningAtEnd ? "running" : "ended") + " package " +
                    (out_.packageOpenAtEnd ? "open" : "closed"));
    std::string progress = "progress:";
    for (int p : out_.progress) progress += " " + std::to_string(p);
    lines.push_back(progress);
    if (pad_) {
        lines.push_back(std::string("controller: ") +
                        (out_.mode == emu::Mode::Boot ? "boot" : "application") +
                        (out_.controllerPlugged ? " plugged" : " unplugged") +
                        " exits " + std::to_string(out_.exitCount) + " start-updates " +
                        std::to_string(out_.startUpdates));
        for (const auto& [address, length] : out_.erases) {
            lines.push_back("erase " + Hex(address) + " " + std::to_string(length));
        }
        if (!out_.bootChunks.empty()) {
            std::string chunks = "boot chunks:";
            for (const auto& [address, length] : out_.bootChunks) {
                chunks += " " + std::to_string(length) + "@" + Hex(address);
            }
            lines.push_back(chunks);
        }
        for (const auto& v : out_.valueWrites) {
            lines.push_back("value " + Hex(v.address) + ": " + Bytes(v.bytes));
        }
        if (out_.target && padSetup_->config.mode == emu::Mode::Boot) {
            const auto& body = out_.target->body;
            std::string flash = "flash at section " + Hex(out_.target->address) + "+" +
                                std::to_string(body.size()) + ": ";
            if (out_.flashAtTarget == body) {
                flash += "the section's body";
            } else {
                std::size_t same = 0;
                while (same < body.size() && same < out_.flashAtTarget.size() &&
                       out_.flashAtTarget[same] == body[same]) {
                    ++same;
                }
                const bool erased = std::all_of(out_.flashAtTarget.begin(), out_.flashAtTarget.end(),
                                                [](std::uint8_t b) { return b == 0xFF; });
                flash += erased ? "erased" : "differs from offset " + std::to_string(same);
            }
            lines.push_back(flash);
            const bool untouched = std::all_of(out_.flashBeyond.begin(), out_.flashBeyond.end(),
                                               [](std::uint8_t b) { return b == 0xFF; });
            lines.push_back("flash after section: " +
                            (untouched ? std::string("untouched (46 bytes 0xff)") : Bytes(out_.flashBeyond)));
        }
        if (out_.serialWords) {
            lines.push_back("serial words: " + Hex((*out_.serialWords)[0]) + " " +
                            Hex((*out_.serialWords)[1]) + " " + Hex((*out_.serialWords)[2]));
        }
        if (out_.versionWord) lines.push_back("version word: " + Hex(*out_.versionWord));
        if (out_.announced) {
            lines.push_back("announced: version " + Hex(out_.announced->version) + " address " +
                            Hex(out_.announced->address) + " length " +
                            std::to_string(out_.announced->length));
        }
        if (!out_.chunkSizes.empty() || out_.dataEnd) {
            std::string chunks = "app chunks:";
            for (auto n : out_.chunkSizes) chunks += " " + std::to_string(n);
            lines.push_back(chunks + (out_.dataEnd ? "; data end" : "; no data end"));
            std::string received = "received: " + std::to_string(out_.received.size()) + " bytes";
            if (out_.target) {
                received += out_.received == out_.target->body ? ", the section's body"
                                                               : ", not the section's body";
            }
            lines.push_back(received);
        }
        for (const auto& v : out_.violations) lines.push_back("violation: " + v);
        if (out_.refusedClaims) lines.push_back("claims refused: " + std::to_string(out_.refusedClaims));
        if (out_.timedOutWrites) {
            lines.push_back("writes not taken (timed out): " + std::to_string(out_.timedOutWrites));
        }
    }
    if (out_.buttonEnabledAtEnd && !(pad_ && out_.controllerPlugged)) {
        lines.push_back("!! the button is enabled without a controller");
    }
    if (out_.workerRunningAtEnd) lines.push_back("!! a worker is still running");
    if (out_.packageOpenAtEnd) lines.push_back("!! the package is still open");
    if (out_.claimHeldAtEnd && !out_.workerRunningAtEnd) {
        lines.push_back("!! the controller is still claimed with no update running");
    }
    if (out_.lostHandlesAtEnd) lines.push_back("!! the link still holds handles of a device it lost");
    lines.push_back("virtual time: " + std::to_string(out_.virtualMs) + " ms");

    // Paths differ from run to run and machine to machine.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    for (auto& line : lines) {
        ReplacePath(line, dir_.Path().string(), "$TMP");
        if (!cwd.empty() && cwd != "/") ReplacePath(line, cwd, "$CWD");
    }
    return lines;
}

Outcome Runner::Run() {
    ResetProcessState();
    platform::res::ScopedUILanguage language(s_.language == "zh" ? platform::res::kLangZhCn
                                                                 : LANGID{0x0409});

    if (s_.packageFile) {
        package_ = *s_.packageFile;
    } else {
        emu::PackageBuilder builder;
        for (const auto& section : s_.sections) builder.Add(section);
        if (!s_.trailing.empty()) builder.Trailing(s_.trailing);
        package_ = builder.WriteTo(dir_.File("firmware.dat"));
    }

    // Only the worker is ever held: the window thread must keep serving.
    GatedTime gate(virtualClock_, [this] { return !window_.IsWindowThread(); });
    clock_ = &gate;
    platform::ScopedTimeSource useClock(gate);
    platform::hid::ScopedBackend useBus(bus_);
    platform::SetDebugEcho(false);
    // Every position in the transcript where the worker gave it, unless the
    // scenario asks for the program's own hand-off.
    platform::gui::SetProgressHandoffWaits(s_.progressWaits);
    window_.Install();
    window_.AdoptCurrentThread();
    window_.SetModalTimeout(60000);

    bus_.SetWriteObserver([this](emu::Controller& pad, const std::uint8_t (&report)[platform::hid::kReportSize]) {
        OnReport(pad, report);
    });
    for (std::size_t i = 0; i < s_.foreign.size(); ++i) {
        bus_.AddForeign({"/dev/emu/foreign" + std::to_string(i), s_.foreign[i].vendorId, s_.foreign[i].productId});
    }
    for (const ControllerSetup& setup : s_.controllers) {
        emu::ControllerConfig config = setup.config;
        config.plugged = setup.presentAtStart;
        if (setup.accessLaterMs) config.refuseOpen = platform::hid::OpenError::PermissionDenied;
        pads_.push_back(&bus_.AddController(config));
        if (setup.claimedElsewhere && setup.presentAtStart) bus_.ClaimElsewhere(*pads_.back());
        if (!pad_ || setup.presentAtStart) {
            pad_ = pads_.back();
            padSetup_ = &setup;
        }
    }
    for (const auto& [kind, answer] : s_.answers) {
        if (kind == "box") {
            if (answer == "hold") window_.HoldNextBox();
            else if (answer == "escape") window_.DismissNextBox(HeadlessBackend::Dismiss::Escape);
            else if (answer == "close-box") window_.DismissNextBox(HeadlessBackend::Dismiss::CloseBox);
            else window_.AnswerNextBox(answer == "ok" ? IDOK : IDCANCEL);
        } else if (answer == "hold") {
            window_.HoldNextFileDialog();
        } else if (answer == "cancel") {
            window_.CancelNextFileDialog();
        } else if (answer == "missing") {
            window_.AnswerNextFileDialog((dir_.Path() / "missing.dat").u16string());
        } else {
            window_.AnswerNextFileDialog(package_.u16string());
        }
    }

    {
        platform::ScopedDebugSink sink([this](const std::u16string& line) {
            const std::string text = platform::ToUtf8(line);
            const std::size_t at = window_.Ops().size();
            std::lock_guard lock(entriesMutex_);
            out_.debug.push_back(text);
            entries_.emplace_back(at, "debug " + platform::gui::QuotedForTranscript(line));
        });
        {
            CUpdateDlg dlg;
            dlg_ = &dlg;
            std::thread driver([this] { Drive(); });
            dlg.DoModal();
            driver.join();
            dlg_ = nullptr;
        }
        bus_.PumpEvents();  // events after the window is gone reach no one
    }
    out_.virtualMs = virtualClock_.NowMs();
    Capture();
    out_.transcript = Merge();
    platform::gui::SetProgressHandoffWaits(false);
    ResetProcessState();
    return out_;
}

}  // namespace

Outcome Run(const Scenario& scenario) {
    Runner runner(scenario);
    return runner.Run();
}

}  // namespace scenario
