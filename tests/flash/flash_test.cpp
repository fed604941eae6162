// zentiq-flash in-process against the emulated bus: what `list` shows and
// that it leaves every controller unclaimed, each exit status of `update`,
// the JSON events in order, the confirmation on the terminal (declined,
// interrupted), and Ctrl-C in the middle of a transfer.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/PackageBuilder.h"
#include "flash/Flash.h"
#include "flash/Many.h"
#include "platform/gui/window_thread.h"
#include "platform/res/resources.h"
#include "platform/timesource.h"
#include "scenario/ProcessState.h"

namespace {

// Stamped into both the emulated controller and the package section, so a controller from Boot()
// finds its section by default. Tests that want no match use another type, 0x2005.
constexpr std::uint16_t kBootType = 0x2002;
constexpr std::uint32_t kBootAddress = 0x8000;
// The two sections differ in size, 46 * 40 = 1840 bytes here and 32 * 40 = 1280 for the
// application. A test that runs both modes has to pick the matching length before it compares byte
// counts.
constexpr std::size_t kBootLength = 46 * 40;
constexpr std::size_t kAppLength = 32 * 40;

// Every look at the clock costs 10 ms: a run has a duration, the same in
// every run, without waiting.
class SteppingTime final : public platform::TimeSource {
public:
    // Returns the time after the step, so the first look gives 10, not 0. The counter is atomic,
    // so two threads looking at once still get different times.
    std::uint64_t NowMs() override { return now_ += 10; }
    void Sleep(DWORD ms) override { now_ += ms; }
    void ReadTimedOut(DWORD ms) override { now_ += ms; }

private:
    std::atomic<std::uint64_t> now_{0};
};

// The terminal: answers from a script, records the questions.
class ScriptTerminal final : public flash::Terminal {
public:
    // One answer is used up per question, from the front. An empty script counts as "no", so a
    // question nobody expected cannot confirm an update.
    std::deque<std::string> answers;  // "y", "n"; "interrupt": Ctrl-C while it asks
    std::vector<std::string> questions;
    // nullopt means the question was interrupted, false that it was answered with no. The question
    // is recorded before the answer is looked up, so unanswered and interrupted ones are counted
    // too.
    std::optional<bool> Confirm(const std::string& question, flash::Interrupt& interrupt) override {
        questions.push_back(question);
        const std::string answer = answers.empty() ? "" : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (answer == "interrupt") {
            interrupt.Request();
            return std::nullopt;
        }
        // Only the exact text "y" agrees; an empty answer or "Y" declines.
        return answer == "y";
    }
    bool OutputIsTerminal() const override { return tty; }
    bool tty = false;
};

struct Outcome {
    // Stays -1 until flash::Run has returned, so an outcome that was never filled in does not read
    // as success.
    int status = -1;
    std::string out, err;
    // Filled by Go from standard output. A run without --json prints plain lines, which leaves
    // this empty.
    std::vector<QJsonObject> events;  // --json: one per line
    // Copies the matching events and keeps the order in which they were printed.
    std::vector<QJsonObject> Of(const char* kind) const {
        std::vector<QJsonObject> found;
        for (const auto& e : events) {
            if (e["event"].toString() == kind) found.push_back(e);
        }
        return found;
    }
    // Insists on exactly one result event. With none or with two it returns an empty object, so
    // the caller's comparison of "result" fails instead of looking at an arbitrary one.
    QJsonObject Result() const {
        const auto r = Of("result");
        return r.size() == 1 ? r.front() : QJsonObject{};
    }
};

// One run's world: the clock, the bus with its controllers, the package's
// folder, the terminal and the interrupt.
struct Rig {
    // Runs also when an ASSERT leaves the test early, so the process-wide handoff switch never
    // leaks into the next test. The body executes before the members are destroyed, so the
    // emulated bus and the clock are still installed during the reset.
    ~Rig() {
        platform::gui::SetProgressHandoffWaits(false);
        scenario::ResetProcessState();
    }

    // The version is a plain number shown in hundredths: 100 appears as "Fw v1.00" and 123 as "Fw
    // v1.23". The address is kept in pads, so the returned reference has to stay valid while more
    // controllers are added.
    emu::Controller& Boot(std::uint16_t type = kBootType, std::uint32_t version = 100) {
        pads.push_back(&bus.AddController({.mode = emu::Mode::Boot, .deviceType = type, .version = version}));
        return *pads.back();
    }
    // The default version equals that of AppSection, so the application-mode success case also
    // shows that an equal version is still sent.
    emu::Controller& App(std::uint32_t version = 150) {
        pads.push_back(&bus.AddController({.mode = emu::Mode::Application, .version = version}));
        return *pads.back();
    }
    // Static and built anew on each call, so a test can take .body as the expected flash contents
    // without keeping the package around.
    static emu::PackageSection BootSection() {
        return emu::SectionFor(kBootType).Version(123).Address(kBootAddress).Pattern(kBootLength, 3);
    }
    static emu::PackageSection AppSection() { return emu::SectionFor(0).Version(150).Pattern(kAppLength, 5); }
    // Both sections go into one file, and the controller's mode decides which of them a run uses.
    // Each call writes the same file name again, so a second Update in one Rig reuses the path.
    std::string Package() {
        return emu::PackageBuilder().Add(BootSection()).Add(AppSection()).WriteTo(dir.File("fw.dat")).string();
    }

    // Calls flash::Run in this process with string streams in place of the console, then splits
    // the output into events. The Env is put together here, so the terminal's answers and the
    // observer are set up beforehand.
    Outcome Go(std::vector<std::string> args) {
        std::ostringstream out, err;
        flash::Env env{out, err, terminal, interrupt, observe, {}};
        Outcome o;
        o.status = flash::Run(args, env);
        o.out = out.str();
        o.err = err.str();
        std::istringstream lines(o.out);
        // A line that is not a JSON object is skipped without complaint. A test that requires pure
        // JSON therefore has to compare the number of lines with the number of events itself.
        for (std::string line; std::getline(lines, line);) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
            if (doc.isObject()) o.events.push_back(doc.object());
        }
        // Clears what the run left in the process, so the same Rig can run again, as the list and
        // log tests do.
        scenario::ResetProcessState();
        return o;
    }
    // update PACKAGE --json and `extra`.
    Outcome Update(std::vector<std::string> extra = {"--yes"}) {
        // The caller's arguments replace the default --yes rather than add to it. Update({})
        // therefore runs without --yes, and the question reaches the terminal.
        std::vector<std::string> args = {"update", Package(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Go(args);
    }

    // The order of these members matters. Destruction goes backwards, so useBus is undone before
    // the bus goes away, and useClock before the clock.
    platform::VirtualTime clock;
    platform::ScopedTimeSource useClock{clock};
    emu::Bus bus;
    platform::hid::ScopedBackend useBus{bus};
    emu::TempDir dir;
    ScriptTerminal terminal;
    flash::Interrupt interrupt;
    // Empty unless a test sets it. It receives an event's name and a percentage, and lets a test
    // act at a known point inside the transfer.
    std::function<void(const std::string&, int)> observe;
    // In the order of adding, so tests can address a controller by index.
    std::vector<emu::Controller*> pads;
};

QString Q(const std::string& s) { return QString::fromStdString(s); }

// ---- list -----------------------------------------------------------------

TEST(Flash, ListReadsEachControllerAsTheWindowDoesAndLetsGoOfIt) {
    Rig rig;
    emu::Controller& boot = rig.Boot(kBootType, 123);
    // The low half 0x0096 is 150, shown as 1.50; the high half 0x0002 becomes "beta2".
    emu::Controller& app = rig.App(0x00020096);  // 1.50 beta 2
    // It has a type and a version that could be read. The nulls expected for it below thus come
    // from the foreign claim and not from missing data.
    emu::Controller& held = rig.Boot(0x2005, 140);
    ASSERT_TRUE(rig.bus.ClaimElsewhere(held));

    const Outcome json = rig.Go({"list", "--json"});
    EXPECT_EQ(json.status, flash::kExitSuccess);
    ASSERT_EQ(json.events.size(), 1u) << json.out;
    const QJsonArray all = json.events[0]["controllers"].toArray();
    ASSERT_EQ(all.size(), 3);
    // The JSON values are held as QJsonValue so that one row can expect a number, a text or null.
    // Path and mode are plain strings because they are reported even for a busy controller.
    struct Row {
        std::string path, mode;
        QJsonValue type, version, word;
        bool busy;
    };
    const Row rows[] = {
        {boot.Path(), "boot", kBootType, "Fw v1.23", 123, false},
        {app.Path(), "application", QJsonValue::Null, "GamePad V1.50 beta2", 0x00020096, false},
        // Another update holds it: not read, and nothing written to it.
        {held.Path(), "boot", QJsonValue::Null, QJsonValue::Null, QJsonValue::Null, true},
    };
    // Compares by position, so the listing must keep the order in which the controllers were
    // added.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject c = all[i].toObject();
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(c["path"].toString(), Q(rows[i].path));
        EXPECT_EQ(c["mode"].toString(), Q(rows[i].mode));
        // In a const object a missing key reads as undefined, which does not equal null. The rows
        // with Null therefore require the key to be present.
        EXPECT_EQ(c["device_type"], rows[i].type);
        EXPECT_EQ(c["version"], rows[i].version);
        EXPECT_EQ(c["version_word"], rows[i].word);
        EXPECT_EQ(c["busy"].toBool(), rows[i].busy);
    }
    EXPECT_TRUE(held.ReportsFromTool().empty());
    // The listing's claims were the version query's: let go when it ended.
    EXPECT_FALSE(rig.bus.Claimed(boot));
    // The third controller is left out here, since its claim belongs to the other holder and is
    // meant to last.
    EXPECT_FALSE(rig.bus.Claimed(app));

    // The same controllers once more, now as a table. The searched texts include the padding
    // between columns, so a changed column width fails here.
    const Outcome table = rig.Go({"list"});
    EXPECT_EQ(table.status, flash::kExitSuccess);
    EXPECT_NE(table.out.find(boot.Path() + "     boot         0x2002  Fw v1.23"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("application  -       GamePad V1.50 beta2"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(held.Path() + "     boot         -       -                      yes"), std::string::npos)
        << table.out;
}

TEST(Flash, ListWithoutControllers) {
    Rig rig;
    // Keeps the bus from being empty: a device that is no controller has to be passed over, not
    // listed.
    rig.bus.AddForeign({"/dev/emu/keyboard", 0x046d, 0xc31c});
    const Outcome o = rig.Go({"list", "--json"});
    EXPECT_EQ(o.status, flash::kExitNoController);
    // Compared as exact text, since a script still gets one complete JSON line although the exit
    // status reports that nothing was found.
    EXPECT_EQ(o.out, "{\"controllers\":[]}\n");
}

// ---- update: each exit status ---------------------------------------------

TEST(Flash, EachOutcomeHasItsExitStatus) {
    // The written flag is separate from success. A transfer that breaks off halfway fails with
    // written true, while a controller silent from the erase on fails with written false.
    struct Case {
        const char* name;
        std::function<void(Rig&)> setUp;
        std::vector<std::string> extra;
        int status;
        const char* result;
        bool written;
    };
    // The faults are captured by value because the table is built first and setUp runs later, when
    // the argument of this call is long gone.
    const auto bootWith = [](emu::Faults faults) { return [faults](Rig& r) { r.Boot().SetFaults(faults); }; };
    const auto appWith = [](emu::Faults faults) { return [faults](Rig& r) { r.App().SetFaults(faults); }; };
    const Case cases[] = {
        {"boot mode", [](Rig& r) { r.Boot(); }, {"--yes"}, 0, "success", true},
        {"application mode", [](Rig& r) { r.App(); }, {"--yes"}, 0, "success", true},
        {"unplugged mid-transfer", bootWith({.unplugAfterReports = 20}), {"--yes"}, 1, "failed", true},
        {"chunk refused", appWith({.failAtChunk = 5}), {"--yes"}, 1, "failed", true},
        {"silent from the erase on", bootWith({.silentAfterReports = 1}), {"--yes"}, 1, "failed", false},
        {"two controllers, none named", [](Rig& r) { r.Boot(); r.App(); }, {"--yes"}, 2, "usage", false},
        {"no section for its type", [](Rig& r) { r.Boot(0x2005); }, {"--yes"}, 3, "no-section", false},
        {"no controller", [](Rig&) {}, {"--yes"}, 4, "no-controller", false},
        {"named controller absent", [](Rig& r) { r.Boot(); }, {"--yes", "--device", "/dev/emu/none"}, 4,
         "no-controller", false},
        {"busy", [](Rig& r) { r.bus.ClaimElsewhere(r.Boot()); }, {"--yes"}, 5, "busy", false},
        {"declined", [](Rig& r) { r.Boot(); r.terminal.answers = {"n"}; }, {}, 6, "declined", false},
    };
    // Each case gets a Rig of its own, so controllers, faults and claims do not carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setUp(rig);
        const Outcome o = rig.Update(c.extra);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const QJsonObject result = o.Result();
        EXPECT_EQ(result["result"].toString(), c.result) << o.out;
        // The default of -1 keeps a missing exit_status from passing as 0.
        EXPECT_EQ(result["exit_status"].toInt(-1), c.status);
        EXPECT_EQ(result["written"].toBool(), c.written) << o.out;
        EXPECT_EQ(o.events.back(), result) << "the result is the last event";
        if (c.status == flash::kExitSuccess) {
            const emu::Controller& pad = *rig.pads.front();
            // Tells the two kinds of update apart afterwards. A boot-mode update ends with an exit
            // command, after which the mode may have changed, so the exit count is accepted as
            // evidence too.
            if (pad.CurrentMode() == emu::Mode::Boot || pad.ExitCount() == 1) {
                EXPECT_EQ(pad.FlashAt(kBootAddress, kBootLength), Rig::BootSection().body);
                EXPECT_EQ(pad.ExitCount(), 1);
            } else {
                EXPECT_EQ(pad.ReceivedData(), Rig::AppSection().body);
                EXPECT_TRUE(pad.DataEndReceived());
            }
        }
        for (const emu::Controller* pad : rig.pads) {
            // Flash that holds no data reads 0xFF, so the comparison also holds where an erase
            // took place but no data followed.
            if (!c.written) {
                EXPECT_TRUE(pad->ReceivedData().empty());
                EXPECT_EQ(pad->FlashAt(kBootAddress, kBootLength), std::vector<std::uint8_t>(kBootLength, 0xFF))
                    << "nothing written at the section";
            }
            // A controller the run may not touch is not even read.
            if (c.status == flash::kExitBusy || c.status == flash::kExitUsage) {
                EXPECT_TRUE(pad->ReportsFromTool().empty());
            }
            // In the busy case the claim was made by ClaimElsewhere and must survive; in the
            // others a remaining claim would be the run's own.
            EXPECT_FALSE(rig.bus.Claimed(*pad) && c.status != flash::kExitBusy) << "a claim outlived the run";
        }
    }
}

TEST(Flash, NamedControllerIsTheOnlyOneTouched) {
    // Both have the same type and version, so only the path separates them. The named one is added
    // second, so simply taking the first controller would fail.
    Rig rig;
    emu::Controller& other = rig.Boot();
    emu::Controller& named = rig.Boot();
    const Outcome o = rig.Update({"--yes", "--device", named.Path()});
    EXPECT_EQ(o.status, flash::kExitSuccess) << o.out;
    EXPECT_EQ(named.FlashAt(kBootAddress, kBootLength), Rig::BootSection().body);
    EXPECT_TRUE(other.ReportsFromTool().empty());
}

TEST(Flash, JsonEventsComeInOrderAtMostTenASecond) {
    Rig rig;
    // Takes the place of the Rig's clock for this test. Declared after the Rig, it is removed
    // first. With a clock that moves on each look, the 100 ms spacing can be checked without real
    // waiting.
    SteppingTime steps;
    platform::ScopedTimeSource useSteps(steps);
    // Every position reaches the window, none replaced by a later one.
    platform::gui::SetProgressHandoffWaits(true);
    const emu::Controller& pad = rig.Boot(kBootType, 100);
    const Outcome o = rig.Update();
    ASSERT_EQ(o.status, flash::kExitSuccess) << o.out;
    // Go drops lines that are not JSON objects, so counting line ends is what reveals a stray
    // plain line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(o.out.begin(), o.out.end(), '\n')), o.events.size())
        << "every line is one JSON object";

    std::vector<std::string> kinds;
    for (const auto& e : o.events) kinds.push_back(e["event"].toString().toStdString());
    // Stops here if events are missing, because the fixed indexes below would otherwise run past
    // the end.
    ASSERT_GE(kinds.size(), 5u) << o.out;
    EXPECT_EQ(kinds.front(), "found");
    EXPECT_EQ(kinds[1], "confirmed");
    EXPECT_EQ(kinds.back(), "result");
    // Starts behind "found" and "confirmed" and ends before "result"; everything between has to be
    // progress.
    for (std::size_t i = 2; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "progress") << i;

    const QJsonObject found = o.events[0];
    const QJsonObject controller = found["controller"].toObject();
    EXPECT_EQ(controller["path"].toString(), Q(pad.Path()));
    EXPECT_EQ(controller["mode"].toString(), "boot");
    EXPECT_EQ(controller["device_type"].toInt(), kBootType);
    EXPECT_EQ(controller["version"].toString(), "Fw v1.00");
    EXPECT_FALSE(controller["busy"].toBool());

    const QJsonObject confirmed = o.events[1];
    // The section's version is printed bare, while the controller's own carries the "Fw v" prefix.
    EXPECT_EQ(confirmed["section_version"].toString(), "1.23");
    EXPECT_EQ(confirmed["device_type"].toInt(), kBootType);
    EXPECT_EQ(confirmed["address"].toInt(), static_cast<int>(kBootAddress));
    EXPECT_EQ(confirmed["length"].toInt(), static_cast<int>(kBootLength));
    EXPECT_EQ(confirmed["by"].toString(), "--yes");

    const auto progress = o.Of("progress");
    ASSERT_GE(progress.size(), 3u) << "the clock moved: more than the first and the last";
    EXPECT_EQ(progress.back()["percent"].toInt(), 100);
    EXPECT_EQ(progress.back()["bytes"].toInt(), static_cast<int>(kBootLength));
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const int percent = progress[i]["percent"].toInt();
        // Bytes follow from the whole percentage, rounded down: at 37 percent, 1840 * 37 / 100
        // gives 680, not 680.8.
        EXPECT_EQ(progress[i]["bytes"].toInt(), static_cast<int>(kBootLength) * percent / 100);
        EXPECT_EQ(progress[i]["total"].toInt(), static_cast<int>(kBootLength));
        if (i == 0) continue;
        // Strictly rising, so a percentage is not reported twice.
        EXPECT_GT(percent, progress[i - 1]["percent"].toInt());
        // The last one comes whenever the transfer ends; the others 100 ms apart at least.
        if (i + 1 < progress.size()) {
            EXPECT_GE(progress[i]["elapsed_ms"].toInt() - progress[i - 1]["elapsed_ms"].toInt(), 100);
        }
    }
    const QJsonObject result = o.Result();
    EXPECT_EQ(result["path"].toString(), Q(pad.Path()));
    EXPECT_EQ(result["section_version"].toString(), "1.23");
    EXPECT_EQ(result["message"].toString(), "Firmware upgraded!");
}

TEST(Flash, TheVersionIsAskedOnTheTerminalInTheWindowsLanguage) {
    struct Case {
        const char* name;
        LANGID language;
        const char* answer;
        int status;
        // The path and " [y/N] " are appended in the check below, and that ending stays the same
        // in each language.
        const char* question;  // how the question begins: the confirmation box's text
        const char* message;
    };
    const Case cases[] = {
        {"yes", 0x0409, "y", 0, "New firmware 1.23 -> ", "Firmware upgraded!"},
        {"no", 0x0409, "n", 6, "New firmware 1.23 -> ", "declined; nothing was written"},
        {"Chinese", platform::res::kLangZhCn, "y", 0, "新固件 1.23 -> ", "升级成功。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Has to be in force before Update, which picks up its texts during the run, and ends with
        // the case so the next one starts from its own language.
        platform::res::ScopedUILanguage language(c.language);
        emu::Controller& pad = rig.Boot();
        rig.terminal.answers = {c.answer};
        const Outcome o = rig.Update({});
        EXPECT_EQ(o.status, c.status) << o.out;
        ASSERT_EQ(rig.terminal.questions.size(), 1u);
        EXPECT_EQ(rig.terminal.questions[0], std::string(c.question) + pad.Path() + " [y/N] ");
        EXPECT_EQ(o.Result()["message"].toString(), QString::fromUtf8(c.message));
        if (c.status == 0) {
            EXPECT_EQ(o.Of("confirmed").at(0)["by"].toString(), "terminal");
        } else {
            // Declining leaves no "confirmed" event at all, rather than one that says no.
            EXPECT_TRUE(o.Of("confirmed").empty());
            EXPECT_TRUE(pad.Erases().empty()) << "declined: the controller was not erased";
        }
    }
}

TEST(Flash, ProgressBarOnATerminal) {
    Rig rig;
    // The bar is drawn only for people, so this test calls Go directly; Update would add --json.
    rig.terminal.tty = true;
    // Makes each position wait until it has been taken over, so the full bar is not skipped at the
    // end of a fast transfer.
    platform::gui::SetProgressHandoffWaits(true);
    emu::Controller& pad = rig.Boot();
    const Outcome o = rig.Go({"update", rig.Package(), "--yes"});
    EXPECT_EQ(o.status, 0);
    // Redrawn in place, ending full, then the result on a line of its own.
    EXPECT_NE(o.out.find("\r[" + std::string(30, '#') + "] 100%"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\n" + pad.Path() + ": Firmware upgraded!\n"), std::string::npos) << o.out;
}

TEST(Flash, HumanLinesWithoutJson) {
    Rig rig;
    emu::Controller& pad = rig.Boot(kBootType, 100);
    const Outcome o = rig.Go({"update", rig.Package(), "--yes"});
    EXPECT_EQ(o.status, 0);
    // The whole output is compared. With tty false there must be no bar, so three lines are all
    // that appears: what was found, what will be written, and the result.
    EXPECT_EQ(o.out, pad.Path() + ": boot mode, device type 0x2002, Fw v1.00\n" + pad.Path() +
                         ": New firmware 1.23\n" + pad.Path() + ": Firmware upgraded!\n");
}

// Ctrl-C is the window's confirmed close: the engine stops at its next
// step, nothing more is written, the claim is let go, and the result says
// so. Raised while the bar shows half the transfer; each position waits for
// the window, so the stop lands at the same chunk in every run.
TEST(Flash, CtrlCStopsTheUpdateAtItsNextStep) {
    for (const bool boot : {true, false}) {
        SCOPED_TRACE(boot ? "boot mode" : "application mode");
        Rig rig;
        platform::gui::SetProgressHandoffWaits(true);
        emu::Controller& pad = boot ? rig.Boot() : rig.App();
        // Holds the percentage at which the stop was requested. It doubles as a latch: once it is
        // no longer negative, later positions do not request again.
        int stoppedAt = -1;
        rig.observe = [&](const std::string& event, int percent) {
            if (event == "position" && percent >= 50 && stoppedAt < 0) {
                stoppedAt = percent;
                rig.interrupt.Request();
            }
        };
        const Outcome o = rig.Update();
        EXPECT_EQ(o.status, flash::kExitFailed) << o.out;
        const QJsonObject result = o.Result();
        EXPECT_EQ(result["result"].toString(), "stopped");
        EXPECT_TRUE(result["written"].toBool());
        EXPECT_TRUE(result["message"].toString().startsWith("stopped during the update")) << o.out;
        ASSERT_GE(stoppedAt, 50);
        // Allows five points beyond the request, for the step already under way when it arrived.
        for (const auto& p : o.Of("progress")) EXPECT_LE(p["percent"].toInt(), stoppedAt + 5);
        const std::vector<std::uint8_t> section = pad.FlashAt(kBootAddress, kBootLength);
        // In boot mode the amount sent is worked out from the flash: bytes still 0xFF count as
        // unsent. Application data is counted directly from what the controller received.
        const auto erased = static_cast<std::size_t>(std::count(section.begin(), section.end(), 0xFF));
        const std::size_t sent = boot ? kBootLength - erased : pad.ReceivedData().size();
        const std::size_t length = boot ? kBootLength : kAppLength;
        // The lower limit shows that the transfer really got to about half. For boot mode the
        // window is 1840 / 2 - 64 = 856 to 1380 bytes, for the application 576 to 960.
        EXPECT_GT(sent, length / 2 - 64);
        EXPECT_LT(sent, length * 3 / 4) << "the engine went on after the stop";
        // A half-written controller must not be told to leave its current mode.
        EXPECT_EQ(pad.ExitCount(), 0);
        EXPECT_FALSE(rig.bus.Claimed(pad));
    }
}

TEST(Flash, CtrlCWhileTheQuestionIsOpenWritesNothing) {
    Rig rig;
    emu::Controller& pad = rig.Boot();
    // Makes Confirm raise the interrupt itself and return nullopt, as if the key were pressed
    // while the question stood.
    rig.terminal.answers = {"interrupt"};
    const Outcome o = rig.Update({});
    EXPECT_EQ(o.status, flash::kExitDeclined) << o.out;
    // The exit status is shared with a plain "no"; only the result text tells an interrupted
    // question from a declined one.
    EXPECT_EQ(o.Result()["result"].toString(), "stopped");
    EXPECT_FALSE(o.Result()["written"].toBool());
    EXPECT_TRUE(pad.Erases().empty());
    EXPECT_FALSE(rig.bus.Claimed(pad));
}

TEST(Flash, UsageErrors) {
    // Covers missing and unknown commands, options without their value, and options that exclude
    // or require one another, such as --count without --wait. A package path that does not exist
    // gives the same status, although the command line itself is well formed.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"flash"}, {"update"}, {"list", "--yes"}, {"update", "fw.dat", "--device"}, {"update", "a", "b"},
        {"list", "--bogus"}, {"update", "/nonexistent/fw.dat", "--yes"},
        {"update", "fw.dat", "--all"}, {"update", "fw.dat", "--all", "--wait", "--yes"},
        {"update", "fw.dat", "--all", "--yes", "--device", "/dev/emu/hidraw0"}, {"update", "fw.dat", "--count", "2"},
        {"update", "fw.dat", "--wait", "--yes", "--count", "0"}, {"update", "fw.dat", "--log"},
        {"list", "--log", "x.log"},
    };
    for (const auto& args : cases) {
        Rig rig;
        // A usable controller is attached, so the status cannot stem from an empty bus, and the
        // check for no reports has something to watch.
        rig.Boot();
        const Outcome o = rig.Go(args);
        // The label is guarded because the first case has no arguments and args[0] would not
        // exist.
        EXPECT_EQ(o.status, flash::kExitUsage) << (args.empty() ? "" : args[0] + " " + std::to_string(args.size()));
        EXPECT_NE(o.err, "");
        EXPECT_TRUE(rig.pads[0]->ReportsFromTool().empty());
    }
    Rig rig;
    const Outcome help = rig.Go({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_LE(std::count(help.out.begin(), help.out.end(), '\n'), 24) << "fits a screen";
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// A single update's --log line: what a shop shows later of the controller.
TEST(Flash, LogLineOfOneUpdate) {
    Rig rig;
    emu::Controller& pad = rig.Boot(kBootType, 100);
    const std::string log = rig.dir.File("shop.log").string();
    // Stops on failure, since the checks below expect this run's line to come first in the file.
    ASSERT_EQ(rig.Update({"--yes", "--log", log}).status, 0);
    rig.Boot(0x2005);  // no section for it: a second line
    // Two controllers are attached by now, so the run has to name one; without --device it would
    // end as a usage error. Both runs share one log, which shows that lines are appended.
    ASSERT_EQ(rig.Update({"--yes", "--log", log, "--device", rig.pads[1]->Path()}).status, flash::kExitNoSection);

    std::ifstream in(log);
    std::vector<QJsonObject> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(lines.size(), 2u);
    const QJsonObject& ok = lines[0];
    EXPECT_EQ(ok["path"].toString(), Q(pad.Path()));
    EXPECT_EQ(ok["mode"].toString(), "boot");
    EXPECT_EQ(ok["device_type"].toInt(), kBootType);
    EXPECT_EQ(ok["version_before"].toString(), "Fw v1.00");
    EXPECT_EQ(ok["section_version"].toString(), "1.23");
    EXPECT_EQ(ok["result"].toString(), "success");
    const auto words = pad.SerialWords();
    // Checked before it is dereferenced below, as the controller may have no serial words to give.
    ASSERT_TRUE(words);
    const QJsonArray serial = ok["serial_words"].toArray();
    ASSERT_EQ(serial.size(), 3);
    // JSON numbers are doubles in Qt, so the controller's words are converted before comparing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serial[i].toDouble(), static_cast<double>((*words)[i]));
    // The moment itself differs from run to run; only the UTC ending can be fixed.
    EXPECT_TRUE(ok["time"].toString().endsWith("Z"));
    EXPECT_EQ(lines[1]["result"].toString(), "no-section");
    EXPECT_TRUE(lines[1]["serial_words"].isNull());
    EXPECT_TRUE(lines[1]["section_version"].isNull());
}

// The parent of --all reads its children's lines with a small reader of its
// own: strings with escapes, nested objects and arrays, absent keys.
TEST(Flash, ReadsItsOwnEventLines) {
    // Built to mislead a simple search: the path contains an escaped quote and a closing bracket,
    // and the device type sits inside a nested object.
    const std::string line =
        R"({"event":"found","controller":{"path":"/dev/a\"b]","mode":"boot","device_type":8194},"serial_words":[1,2,3],"seconds_left":null,"message":"x\ny"})";
    EXPECT_EQ(flash::StringField(line, "event"), "found");
    // Found although it lies within "controller", and returned with the escape resolved.
    EXPECT_EQ(flash::StringField(line, "path"), "/dev/a\"b]");
    // The raw form keeps the escapes as written. The bracket inside the path is text, so it must
    // not end the object early.
    EXPECT_EQ(flash::RawField(line, "controller"), R"({"path":"/dev/a\"b]","mode":"boot","device_type":8194})");
    EXPECT_EQ(flash::RawField(line, "device_type"), "8194");
    EXPECT_EQ(flash::RawField(line, "serial_words"), "[1,2,3]");
    // A null value comes back as the text "null", which keeps it distinct from an absent key.
    EXPECT_EQ(flash::RawField(line, "seconds_left"), "null");
    EXPECT_EQ(flash::StringField(line, "message"), "x\ny");
    EXPECT_EQ(flash::StringField(line, "missing"), std::nullopt);
    EXPECT_EQ(flash::StringField(line, "device_type"), std::nullopt) << "a number is no string";
    // The line breaks off inside the string. The reader reports nothing rather than the fragment
    // "cut", so a half-received line is not taken for a whole message.
    EXPECT_EQ(flash::RawField(R"({"event":"found","message":"cut)", "message"), std::nullopt);
}

}  // namespace
