// zentiq-flash's two commands. Each controller is read, and updated, by the
// dialog itself: a CUpdateDlg on the headless window backend, in front of
// it a view of the HID backend that shows it that one controller. `list`
// reads each controller as the window does when it finds one (its
// OnInitDialog: the claim, the version query or the information block, the
// claim let go); `update` then presses the button the way OnBnClickedUpdate
// does, and answers the boxes the engines show.
#include "flash/Flash.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "flash/Devices.h"
#include "flash/Many.h"
#include "flash/Output.h"
#include "flash/Window.h"
#include "package/PackageFile.h"
#include "platform/cfile.h"
#include "platform/gui/backend.h"
#include "platform/timesource.h"
#include "platform/utf.h"
#include "ui/UpdateDlg.h"

namespace flash {

namespace {

using platform::hid::InterfaceInfo;

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

// A path the user gave, and one to hand on. Arguments are UTF-8 on Windows
// too (a narrow path there is the ANSI code page's); on Linux a path is its
// bytes, whatever they are.
std::filesystem::path PathOf(const std::string& given) {
#ifdef _WIN32
    return platform::FromUtf8(given);
#else
    return given;
#endif
}
std::string PathText(const std::filesystem::path& path) {
#ifdef _WIN32
    return Utf8(path.u16string());
#else
    return path.string();
#endif
}

// ---- arguments ------------------------------------------------------------

struct Args {
    std::string command;  // list, update
    std::string package;
    std::optional<std::string> device;
    bool yes = false;
    bool json = false;
    bool help = false;
    bool all = false;
    bool wait = false;
    std::optional<int> count;
    std::optional<std::string> log;
    std::string error;  // a usage error, one line
};

Args Parse(const std::vector<std::string>& words) {
    Args a;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--help" || w == "-h") {
            a.help = true;
        } else if (w == "--json") {
            a.json = true;
        } else if (w == "--yes" || w == "-y") {
            a.yes = true;
        } else if (w == "--device") {
            if (i + 1 >= words.size()) {
                a.error = "--device needs a path";
                return a;
            }
            a.device = words[++i];
        } else if (w.starts_with("--device=")) {
            a.device = w.substr(9);
        } else if (w == "--all") {
            a.all = true;
        } else if (w == "--wait") {
            a.wait = true;
        } else if (w == "--count" || w == "--log") {
            if (i + 1 >= words.size()) {
                a.error = w + " needs a value";
                return a;
            }
            const std::string& value = words[++i];
            if (w == "--log") {
                a.log = value;
                continue;
            }
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > 100000) {
                a.error = "--count takes a number of controllers, not " + value;
                return a;
            }
            a.count = static_cast<int>(n);
        } else if (w.starts_with("-") && w.size() > 1) {
            a.error = "unknown option " + w;
            return a;
        } else if (a.command.empty()) {
            a.command = w;
        } else if (a.command == "update" && a.package.empty()) {
            a.package = w;
        } else {
            a.error = "unexpected argument " + w;
            return a;
        }
    }
    if (a.help) return a;
    if (a.command.empty()) {
        a.error = "no command: list or update";
    } else if (a.command != "list" && a.command != "update") {
        a.error = "unknown command " + a.command;
    } else if (a.command == "list" && (a.yes || a.device || a.all || a.wait || a.count || a.log)) {
        a.error = "list takes only --json";
    } else if (a.command == "update" && a.package.empty()) {
        a.error = "update needs a package (a .dat file)";
    } else if (a.all && a.wait) {
        a.error = "--all or --wait, not both";
    } else if ((a.all || a.wait) && a.device) {
        a.error = "--device names one controller; --all and --wait take every one";
    } else if ((a.all || a.wait) && !a.yes) {
        a.error = "--all and --wait write without asking: give --yes";
    } else if (a.count && !a.wait) {
        a.error = "--count goes with --wait";
    }
    return a;
}

// ---- one controller seen through its own dialog ---------------------------

// Everything in the process that the dialog shares with the engines points
// at the dialog only while it lives.
void ForgetDialog() {
    g_pUpdateDlg = nullptr;
    g_pUpdateButton = g_pProgress = g_pDoneText = nullptr;
}

// The backends one dialog runs on; the dialog is made in their scope.
struct Stage {
    Stage(platform::hid::Backend& system, const std::string& path) : only(system, path), use(only) {
        window.Install();
        window.AdoptCurrentThread();
        // An update takes as long as the controller needs; a confirmed close
        // waits for it too. Nothing here may give up on the dialog's loop.
        window.SetModalTimeout(INFINITE);
    }
    ~Stage() { ForgetDialog(); }
    OneController only;
    platform::hid::ScopedBackend use;
    FlashWindow window;
};

// What the window knows of its controller once it has read it.
struct Facts {
    std::string path;
    bool boot = false;
    std::optional<WORD> deviceType;         // boot mode, from the information block
    std::optional<std::string> version;     // as the title shows it; "unknown" for 0xFFFFFFFF
    std::optional<std::int64_t> versionWord;
    bool busy = false;                      // another update holds it
};

Facts ReadFacts(const CUpdateDlg& dlg, Stage& stage, const InterfaceInfo& info) {
    Facts f;
    f.path = info.path;
    f.boot = InBootMode(info);
    f.busy = stage.only.TakeBusy();
    const DWORD word = g_nDevVersion;
    if (word != kNoVersionYet) {
        f.versionWord = word;
        if (word == kVersionUnknown) {
            f.version = "unknown";
        } else if (const std::u16string v = TitleVersion(dlg, stage.window.Title()); !v.empty()) {
            f.version = Utf8(v);
        }
    }
    if (f.boot && dlg.BootInfoIsCurrent()) f.deviceType = dlg.m_DevType;
    return f;
}

JsonObject FactsJson(const Facts& f) {
    JsonObject o;
    o.Add("path", f.path).Add("mode", f.boot ? "boot" : "application");
    if (f.deviceType) {
        o.Add("device_type", std::int64_t{*f.deviceType});
    } else {
        o.AddNull("device_type");
    }
    o.AddOptional("version", f.version).AddOptional("version_word", f.versionWord).Add("busy", f.busy);
    return o;
}

std::string FactsLine(const Facts& f) {
    std::string line = f.path + ": " + (f.boot ? "boot mode" : "application mode");
    if (f.deviceType) line += ", device type " + Hex4(*f.deviceType);
    if (f.version) line += ", " + *f.version;
    if (f.busy) line += ", busy (another update holds it)";
    return line;
}

// ---- list -----------------------------------------------------------------

int RunList(const Args& a, Env& env) {
    platform::hid::Backend& system = *platform::hid::CurrentBackend();
    std::vector<Facts> all;
    for (const InterfaceInfo& info : SupportedControllers(system)) {
        Stage stage(system, info.path);
        CUpdateDlg dlg;
        // The window's own notices (a version it cannot know, an information
        // block it could not read) change nothing of what is listed.
        stage.window.onBox = [](const std::u16string&, UINT) { return IDOK; };
        stage.window.onLoopStart = [&] {
            all.push_back(ReadFacts(dlg, stage, info));
            dlg.EndDialog(IDOK);
        };
        dlg.DoModal();
    }

    if (a.json) {
        std::string items;
        for (const Facts& f : all) items += (items.empty() ? "" : ",") + FactsJson(f).Text();
        env.out << JsonObject().AddRaw("controllers", "[" + items + "]").Text() << "\n";
    } else if (all.empty()) {
        env.out << "no supported controller attached\n";
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "%-20s %-12s %-7s %-22s %s\n", "PATH", "MODE", "TYPE", "VERSION", "BUSY");
        env.out << line;
        for (const Facts& f : all) {
            std::snprintf(line, sizeof line, "%-20s %-12s %-7s %-22s %s\n", f.path.c_str(),
                          f.boot ? "boot" : "application", f.deviceType ? Hex4(*f.deviceType).c_str() : "-",
                          f.version ? f.version->c_str() : "-", f.busy ? "yes" : "no");
            env.out << line;
        }
    }
    env.out.flush();
    return all.empty() ? kExitNoController : kExitSuccess;
}

// ---- update ---------------------------------------------------------------

struct Result {
    std::string name;  // success, failed, stopped, declined, no-section, no-controller, busy, unreadable, usage
    int status = kExitFailed;
    std::string message;
};

class Update {
public:
    Update(const Args& a, Env& env) : a_(a), env_(env) {}

    int Run();

private:
    void Event(const JsonObject& o, const std::string& kind, int percent = -1) {
        env_.out << o.Text() << "\n";
        env_.out.flush();
        if (env_.observe) env_.observe(kind, percent);
    }
    void Line(const std::string& text) {
        EndBar();
        env_.out << text << "\n";
        env_.out.flush();
    }
    void EndBar() {
        if (!barShown_) return;
        env_.out << "\n";
        barShown_ = false;
    }
    int Finish(const Result& r, const std::string& path);
    void Press(CUpdateDlg& dlg, Stage& stage, const InterfaceInfo& info);
    int OnBox(const CUpdateDlg& dlg, const std::u16string& text);
    void OnProgress(int percent);
    Result Decide(const CUpdateDlg& dlg);

    const Args& a_;
    Env& env_;
    std::u16string package_;
    std::string path_;
    int status_ = kExitFailed;
    std::optional<Facts> facts_;          // the controller as it was found
    std::string serialWords_ = "null";    // the App_Serial words of a successful update
    std::uint64_t runStartMs_ = 0;

    // How the run went, as the boxes told it (window thread).
    bool confirmed_ = false;
    bool declined_ = false;
    bool succeeded_ = false;
    bool failed_ = false;
    bool otherFirmware_ = false;
    std::u16string notice_;  // a box no other meaning fits
    std::string sectionVersion_;
    std::uint64_t total_ = 0;
    // The bar (window thread).
    int lastPercent_ = -1;
    bool wrote_ = false;  // the bar moved past 0: bytes went to the controller
    std::uint64_t startMs_ = 0;
    std::optional<std::uint64_t> lastEventMs_;
    bool barShown_ = false;
};

int Update::Finish(const Result& r, const std::string& path) {
    if (a_.json) {
        JsonObject o;
        o.Add("event", "result").Add("result", r.name).Add("exit_status", r.status).Add("path", path);
        if (confirmed_) o.Add("section_version", sectionVersion_);
        o.Add("written", wrote_ || failed_ || succeeded_).AddRaw("serial_words", serialWords_);
        o.Add("message", r.message);
        Event(o, "result");
    } else if (r.name != "usage") {  // a usage error is told on stderr
        Line((path.empty() ? std::string() : path + ": ") + r.message);
    }
    if (a_.log && facts_) {
        Record record;
        record.path = facts_->path;
        record.mode = facts_->boot ? "boot" : "application";
        if (facts_->deviceType) record.deviceType = *facts_->deviceType;
        record.versionBefore = facts_->version;
        if (confirmed_) record.sectionVersion = sectionVersion_;
        record.serialWords = serialWords_;
        record.result = r.name;
        record.exitStatus = r.status;
        record.message = r.message;
        record.seconds = static_cast<double>(platform::Time().NowMs() - runStartMs_) / 1000.0;
        AppendLog(*a_.log, RecordLine(record), env_.err);
    }
    status_ = r.status;
    return r.status;
}

int Update::OnBox(const CUpdateDlg& dlg, const std::u16string& text) {
    std::u16string version;
    switch (ReadBox(dlg, text, &version)) {
        case BoxMeaning::Confirm: {
            if (confirmed_ || declined_ || env_.interrupt.Requested()) return IDCANCEL;
            // The selection has recorded the section before it asks.
            total_ = dlg.m_SectionLength;
            sectionVersion_ = Utf8(version);
            const std::string offer = Utf8(Trimmed(text));
            bool yes = a_.yes;
            if (!yes) {
                EndBar();
                const std::optional<bool> answer =
                    env_.terminal.Confirm(offer + " -> " + path_ + " [y/N] ", env_.interrupt);
                if (!answer) return IDCANCEL;  // interrupted: the result says stopped
                yes = *answer;
            }
            if (!yes) {
                declined_ = true;
                return IDCANCEL;
            }
            confirmed_ = true;
            startMs_ = platform::Time().NowMs();
            if (a_.json) {
                JsonObject o;
                o.Add("event", "confirmed").Add("path", path_).Add("section_version", sectionVersion_);
                o.Add("device_type", std::int64_t{dlg.WantedDeviceType()}).Add("address", std::int64_t{dlg.m_SectionAddress});
                o.Add("length", static_cast<std::int64_t>(total_)).Add("by", a_.yes ? "--yes" : "terminal");
                Event(o, "confirmed");
            } else if (a_.yes) {
                Line(path_ + ": " + offer);
            }
            return IDOK;
        }
        case BoxMeaning::Succeeded:
            succeeded_ = true;
            return IDOK;
        case BoxMeaning::Failed:
            failed_ = true;
            return IDOK;
        case BoxMeaning::OtherFirmware:
            otherFirmware_ = true;
            return IDOK;
        case BoxMeaning::CloseQuestion:
        case BoxMeaning::Instructions:
            return IDOK;
        case BoxMeaning::Other:
            notice_ = Trimmed(text);
            return IDOK;
    }
    return IDOK;
}

void Update::OnProgress(int percent) {
    // Only the transfer's own positions: not the bar set back before it
    // starts, nor after its end.
    if (!confirmed_ || succeeded_ || failed_) return;
    if (env_.observe) env_.observe("position", percent);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    if (percent > 0) wrote_ = true;
    const std::uint64_t now = platform::Time().NowMs();
    // At most about ten a second, the first and the last always.
    if (lastEventMs_ && percent != 100 && now - *lastEventMs_ < 100) return;
    lastEventMs_ = now;

    const std::uint64_t bytes = total_ * static_cast<std::uint64_t>(percent) / 100;
    const std::uint64_t elapsed = now - startMs_;
    const double rate = elapsed > 0 ? static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsed) : 0.0;
    std::optional<std::uint64_t> left;
    if (rate > 0) left = static_cast<std::uint64_t>(static_cast<double>(total_ - bytes) / rate + 0.5);
    if (a_.json) {
        JsonObject o;
        o.Add("event", "progress").Add("percent", percent).Add("bytes", static_cast<std::int64_t>(bytes));
        o.Add("total", static_cast<std::int64_t>(total_)).Add("elapsed_ms", static_cast<std::int64_t>(elapsed));
        o.Add("bytes_per_second", static_cast<std::int64_t>(rate + 0.5));
        if (left) {
            o.Add("seconds_left", static_cast<std::int64_t>(*left));
        } else {
            o.AddNull("seconds_left");
        }
        Event(o, "progress", percent);
    } else if (env_.terminal.OutputIsTerminal()) {
        env_.out << "\r" << ProgressBar(percent, rate, left) << "\x1b[K";
        env_.out.flush();
        barShown_ = true;
    }
}

Result Update::Decide(const CUpdateDlg& dlg) {
    if (succeeded_) return {"success", kExitSuccess, Utf8(Trimmed(dlg.LoadText(kTextSucceeded).GetString()))};
    const std::string failure = Utf8(Trimmed(dlg.LoadText(kTextFailed).GetString()));
    if (env_.interrupt.Requested()) {
        if (!confirmed_) return {"stopped", kExitDeclined, "stopped before the update began; nothing was written"};
        return {"stopped", kExitFailed,
                wrote_ ? "stopped during the update: " + failure : "stopped before any firmware was written"};
    }
    if (failed_) return {"failed", kExitFailed, failure};
    if (declined_) return {"declined", kExitDeclined, "declined; nothing was written"};
    if (otherFirmware_) return {"no-section", kExitNoSection, Utf8(Trimmed(dlg.LoadText(kTextOtherFirmware).GetString()))};
    if (confirmed_) return {"failed", kExitFailed, failure};
    // Nothing was asked: the selection found no section for this controller,
    // or the controller refused the update before it was asked (its identity).
    const WORD type = dlg.WantedDeviceType();
    const package::WalkResult walk = package::FindSectionInFile(package_.c_str(), type);
    if (walk.Found()) return {"failed", kExitFailed, "the controller did not take the update; nothing was written"};
    std::string why = Utf8(std::u16string(package::Describe(walk.outcome)));
    return {"no-section", kExitNoSection,
            "the package has no section for this controller (device type " + Hex4(type) + "): " + why};
}

void Update::Press(CUpdateDlg& dlg, Stage& stage, const InterfaceInfo& info) {
    if (env_.interrupt.Requested()) {
        Finish(Decide(dlg), path_);
        dlg.EndDialog(IDCANCEL);
        return;
    }
    const Facts facts = ReadFacts(dlg, stage, info);
    facts_ = facts;
    if (a_.json) {
        JsonObject o = JsonObject().Add("event", "found");
        o.AddRaw("controller", FactsJson(facts).Text());
        Event(o, "found");
    } else {
        Line(FactsLine(facts));
    }

    // What the update button does (OnBnClickedUpdate), with the reason when
    // nothing starts.
    stage.window.AnswerNextFileDialog(package_);
    LPTHREAD_START_ROUTINE routine = dlg.PrepareUpdate();
    if (!routine) {
        Result r{"no-controller", kExitNoController, "the controller could not be opened"};
        if (stage.only.TakeBusy()) {
            r = {"busy", kExitBusy, "busy: another update holds this controller"};
        } else if (!notice_.empty()) {
            r = {"unreadable", kExitNoController, Utf8(notice_)};
        }
        Finish(r, path_);
        dlg.EndDialog(IDCANCEL);
        return;
    }
    const auto releaseClaim = [&dlg] { dlg.m_Hid.ReleaseClaim(); };
    if (!dlg.m_Worker.Start(routine, dlg.GetSafeHwnd(), WM_ZENTIQ_WORKER_DONE, releaseClaim)) {
        releaseClaim();
        Finish({"failed", kExitFailed, "no thread for the update could start"}, path_);
        dlg.EndDialog(IDCANCEL);
        return;
    }
    // The window's loop goes on meanwhile: the worker's calls, a confirmed
    // close (Ctrl-C), the end notice.
    platform::gui::Current().PumpUntil([&dlg] { return !dlg.IsWorkerRunning(); }, INFINITE);
    if (succeeded_) {
        // The worker has ended: the words it wrote are settled.
        serialWords_ = "[" + std::to_string(dlg.m_AppSerial[0]) + "," + std::to_string(dlg.m_AppSerial[1]) + "," +
                       std::to_string(dlg.m_AppSerial[2]) + "]";
    }
    Finish(Decide(dlg), path_);
    dlg.EndDialog(IDOK);
}

int Update::Run() {
    runStartMs_ = platform::Time().NowMs();
    // The package's path as the file dialog would hand it over: whole.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(PathOf(a_.package), ec);
    package_ = (ec ? PathOf(a_.package) : absolute).u16string();
    {
        CFile probe;
        if (!probe.Open(package_.c_str(), CFile::modeRead)) {
            env_.err << "zentiq-flash: cannot read " << a_.package << "\n";
            return kExitUsage;
        }
    }

    platform::hid::Backend& system = *platform::hid::CurrentBackend();
    const std::vector<InterfaceInfo> found = SupportedControllers(system);
    std::optional<InterfaceInfo> target;
    if (a_.device) {
        for (const InterfaceInfo& info : found) {
            if (SamePath(*a_.device, info.path)) target = info;
        }
        if (!target) return Finish({"no-controller", kExitNoController, "no supported controller at " + *a_.device}, "");
    } else if (found.empty()) {
        return Finish({"no-controller", kExitNoController, "no supported controller attached"}, "");
    } else if (found.size() > 1) {
        std::string names;
        for (const InterfaceInfo& info : found) names += " " + info.path;
        env_.err << "zentiq-flash: " << found.size() << " controllers attached; name one with --device:" << names
                 << "\n";
        return Finish({"usage", kExitUsage, "more than one controller attached:" + names}, "");
    } else {
        target = found.front();
    }
    path_ = target->path;

    Stage stage(system, path_);
    CUpdateDlg dlg;
    stage.window.onBox = [this, &dlg](const std::u16string& text, UINT) { return OnBox(dlg, text); };
    stage.window.onProgress = [this](int percent) { OnProgress(percent); };
    stage.window.onLoopStart = [&] { Press(dlg, stage, *target); };
    // Ctrl-C is the close the user confirmed: the update stops at its next
    // step, and the dialog ends once its worker has.
    env_.interrupt.SetHandler([&] {
        stage.window.Post([&dlg] { dlg.StopAndClose(IDCANCEL); });
    });
    dlg.DoModal();
    env_.interrupt.SetHandler({});
    return status_;
}

}  // namespace

std::string HelpText() {
    return "usage: zentiq-flash list [--json]\n"
           "       zentiq-flash update PACKAGE [--device PATH] [--yes] [--json] [--log FILE]\n"
           "       zentiq-flash update PACKAGE --all|--wait [--count N] --yes [--json]\n"
           "Updates Zentiq game controllers with the updater's own engines and choices.\n"
           "\n"
           "  list            every supported controller attached: its node, mode,\n"
           "                  device type (boot mode), firmware version, and whether\n"
           "                  another update holds it\n"
           "  update PACKAGE  writes the package's section for the controller into it\n"
           "  --device PATH   the controller to update (needed when several are attached)\n"
           "  --yes           write without asking to confirm the section's version\n"
           "  --all           every controller attached, each in a process of its own\n"
           "  --wait          each controller as it is plugged in (--count N: until N)\n"
           "  --log FILE      appends one JSON line per finished controller\n"
           "  --json          one JSON object per line (list: one object)\n"
           "  -h, --help      this text\n"
           "\n"
           "Ctrl-C stops an update at its next step, as closing the window does.\n"
           "Exit status: 0 success, 1 failed (or stopped) after the confirmation,\n"
           "2 usage, 3 no section for this controller, 4 no controller, 5 busy,\n"
           "6 declined. See zentiq-flash(1).\n";
}

void Interrupt::Request() {
    requested_ = true;
    Wake();
    // Under the lock, so that a handler being removed never runs afterwards.
    std::lock_guard lock(mutex_);
    if (handler_) handler_();
}

void Interrupt::SetHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

bool IsYes(const std::string& answer) {
    std::string line = answer;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line == "y" || line == "yes";
}

int Run(const std::vector<std::string>& args, Env& env) {
    const Args a = Parse(args);
    if (a.help) {
        env.out << HelpText();
        return kExitSuccess;
    }
    if (!a.error.empty()) {
        env.err << "zentiq-flash: " << a.error << "\n" << "try zentiq-flash --help\n";
        return kExitUsage;
    }
    if (a.command == "list") return RunList(a, env);
    if (a.all || a.wait) {
        CFile probe;
        if (!probe.Open(PathOf(a.package).u16string().c_str(), CFile::modeRead)) {
            env.err << "zentiq-flash: cannot read " << a.package << "\n";
            return kExitUsage;
        }
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(PathOf(a.package), ec);
        return RunMany({ec ? a.package : PathText(absolute), a.wait, a.count, a.log, a.json}, env);
    }
    Update update(a, env);
    return update.Run();
}

}  // namespace flash
