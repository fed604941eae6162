// The fault matrix: one table of faults at every point of a transfer, in both
// modes, each row run as a whole scenario (the real dialog against the
// emulated controller) and held to the same rules: the run ends within a
// bounded virtual time, the window ends consistent, no worker or package
// outlives it, success is shown only for a controller that holds exactly the
// section, and the failure box comes once whenever something was written and
// the run did not succeed (unless the user closed the window).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/AppPackets.h"
#include "scenario/Scenario.h"

namespace {

using platform::gui::HeadlessOp;

// Sections of ten chunks, so that each chunk is 10 % of the section.
constexpr const char* kBootBase =
    "controller boot\n"
    "section type=0x2002 version=123 address=0x1000 length=460\n";
constexpr const char* kAppBase =
    "controller app\n"
    "section type=0x0000 version=150 address=0x8000 length=320\n";
constexpr std::uint64_t kVirtualBoundMs = 120000;

enum class Mode { Boot, App };

// Where each stage's first report falls in an undisturbed run (numbered from
// 1, as the controller counts the reports it takes).
struct Stages {
    std::map<std::string, int> at;  // info, erase, serial, version, exit; start, section, data-end
    std::vector<int> chunks;        // the report of each chunk, in order
    int operator()(const std::string& stage) const { return at.at(stage); }
};

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Stages Classify(Mode mode, const std::vector<std::array<std::uint8_t, 65>>& reports) {
    Stages s;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const std::uint8_t* r = reports[i].data();
        if (mode == Mode::Boot) {
            const int command = r[2] | (r[3] << 8);
            const std::uint32_t address = Le32(r + 14);
            // The information read of the press is the last one before the erase.
            if (command == 0xC0 && !s.at.count("erase")) s.at["info"] = n;
            if (command == 4 && !s.at.count("erase")) s.at["erase"] = n;
            if (command == 3) s.chunks.push_back(n);
            if (command == 2 && address == 0x100) s.at["serial"] = n;
            if (command == 2 && address == 0x200) s.at["version"] = n;
            if (command == 7) s.at["exit"] = n;
        } else {
            const int type = r[3], command = r[6];
            if (type == START_UPDATE) s.at["start"] = n;
            if (type == APP_COMMAND && command == SET_SECTION_INFO) s.at["section"] = n;
            if (type == APP_COMMAND && command == WRITE_FIRMWARE_DATA) s.chunks.push_back(n);
            if (type == APP_COMMAND && command == SET_APP_SERIAL) s.at["serial"] = n;
            if (type == APP_COMMAND && command == FIRMWARE_DATA_END) s.at["data-end"] = n;
        }
    }
    return s;
}

scenario::Outcome RunText(const std::string& text) { return scenario::Run(scenario::Parse(text)); }

// The stages of an undisturbed run, once per mode.
const Stages& Baseline(Mode mode) {
    static std::map<Mode, Stages> cache;
    auto it = cache.find(mode);
    if (it == cache.end()) {
        const auto out = RunText(std::string(mode == Mode::Boot ? kBootBase : kAppBase) +
                                 "file ok\nbox ok\npress\nwait\n");
        it = cache.emplace(mode, Classify(mode, out.toolReports)).first;
    }
    return it->second;
}

struct Row {
    std::string name;
    Mode mode;
    // Setup lines and steps, from the stages of an undisturbed run.
    std::function<std::string(const Stages&)> setup;
    std::function<std::string(const Stages&)> steps = [](const Stages&) { return "press\nwait\n"; };
    bool closes = false;  // the user closes the window in the middle
};

std::string N(int n) { return std::to_string(n); }

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (Mode mode : {Mode::Boot, Mode::App}) {
        const std::string m = mode == Mode::Boot ? "Boot" : "App";
        auto add = [&](std::string name, std::function<std::string(const Stages&)> setup) {
            rows.push_back({m + name, mode, std::move(setup)});
        };
        for (int k = 1; k <= 10; ++k) {
            add("UnplugAfter" + N(k * 10) + "Percent",
                [k](const Stages& s) { return "fault unplug-after " + N(s.chunks[k - 1]) + "\n"; });
            // The same with the removal reaching the window while the worker runs.
            add("UnplugAfter" + N(k * 10) + "PercentSeenAtOnce", [k](const Stages& s) {
                return "event-during-worker\nfault unplug-after " + N(s.chunks[k - 1]) + "\n";
            });
            // Silent from chunk k on (boot), or no request after chunk k (app).
            add("SilentFromChunk" + N(k), [k, mode](const Stages& s) {
                return "fault silent-after " + N(s.chunks[k - 1] - (mode == Mode::Boot ? 1 : 0)) + "\n";
            });
        }
        const std::vector<std::string> stages =
            mode == Mode::Boot ? std::vector<std::string>{"info", "erase", "serial", "version", "exit"}
                               : std::vector<std::string>{"start", "section"};
        for (const std::string& stage : stages) {
            std::string title = stage;
            title[0] = static_cast<char>(std::toupper(title[0]));
            add("SilentFrom" + title,
                [stage](const Stages& s) { return "fault silent-after " + N(s(stage) - 1) + "\n"; });
        }
        for (int k : {2, 3, 5, 7}) {
            add("LosesEvery" + N(k) + "thReply", [k](const Stages&) { return "fault drop-every " + N(k) + "\n"; });
        }
        add("WritesFail", [](const Stages&) { return "writes-fail\n"; });
        // A controller that stops taking output reports: each write waits
        // out its whole bound first.
        add("WritesTimeOut", [](const Stages&) { return "writes-time-out\n"; });
        // After chunk 9 the last chunk is the one not taken.
        for (int k : {1, 5, 9, 10}) {
            Row row{m + "WritesTimeOutAfterChunk" + N(k), mode, [](const Stages&) { return std::string(); }};
            row.steps = [k](const Stages& s) {
                return "pause-at-report " + N(s.chunks[k - 1]) + "\npress\npaused\nset-fault writes-time-out\nresume\n";
            };
            rows.push_back(std::move(row));
        }
        for (int k : {1, 5, 10}) {
            if (mode == Mode::Boot) {
                add("WrongEchoAtChunk" + N(k),
                    [k](const Stages& s) { return "fault-at " + N(s.chunks[k - 1]) + " wrong-echo\n"; });
                add("BadFirstByteAtChunk" + N(k),
                    [k](const Stages& s) { return "fault-at " + N(s.chunks[k - 1]) + " bad-first-byte\n"; });
                add("FailStatusAtChunk" + N(k),
                    [k](const Stages& s) { return "fault-at " + N(s.chunks[k - 1]) + " fail-status 1\n"; });
                add("WrongEchoFromChunk" + N(k), [k](const Stages& s) {
                    return "fault-at " + N(s.chunks[k - 1]) + " wrong-echo\n" + "fault-at " +
                           N(s.chunks[k - 1] + 1) + " wrong-echo\n" + "fault-at " + N(s.chunks[k - 1] + 2) +
                           " wrong-echo\n" + "fault-at " + N(s.chunks[k - 1] + 3) + " wrong-echo\n" +
                           "fault-at " + N(s.chunks[k - 1] + 4) + " wrong-echo\n";
                });
            } else {
                add("BadFirstByteAfterChunk" + N(k),
                    [k](const Stages& s) { return "fault-at " + N(s.chunks[k - 1]) + " bad-first-byte\n"; });
                add("DataFailedAtChunk" + N(k), [k](const Stages&) { return "fault fail-at-chunk " + N(k) + "\n"; });
                add("UpdateFailedAtChunk" + N(k),
                    [k](const Stages&) { return "fault fail-at-chunk " + N(k) + " 0x18\n"; });
                // A reply whose envelope claims a body far longer than any report.
                add("NonsenseLengthAfterChunk" + N(k), [k](const Stages& s) {
                    return "reply-at " + N(s.chunks[k - 1]) + " 0x3f 0x00 0x16 0xff 0xff 0x14\n";
                });
            }
        }
        if (mode == Mode::Boot) {
            for (int n : {1, 19, 20, 100}) {
                add("EraseBusy" + N(n) + "Times", [n](const Stages&) { return "fault erase-busy " + N(n) + "\n"; });
            }
        }
        // The user closes the window (and says yes) while the worker is held
        // right after the stage's first report.
        std::vector<std::string> closeAt = mode == Mode::Boot
                                               ? std::vector<std::string>{"erase", "serial", "version", "exit"}
                                               : std::vector<std::string>{"start", "section", "serial", "data-end"};
        auto addClose = [&](std::string name, std::function<int(const Stages&)> report) {
            Row row{m + "CloseAt" + name, mode, [](const Stages&) { return std::string("box ok\n"); }};
            row.steps = [report](const Stages& s) {
                return "pause-at-report " + N(report(s)) + "\npress\npaused\nclose\nresume\n";
            };
            row.closes = true;
            rows.push_back(std::move(row));
        };
        for (const std::string& stage : closeAt) {
            std::string title = stage;
            title[0] = static_cast<char>(std::toupper(title[0]));
            title.erase(std::remove(title.begin(), title.end(), '-'), title.end());
            addClose(title, [stage](const Stages& s) { return s(stage); });
        }
        for (int k : {1, 5, 10}) addClose("Chunk" + N(k), [k](const Stages& s) { return s.chunks[k - 1]; });
    }
    return rows;
}

int CountBoxes(const scenario::Outcome& out, const std::u16string& text) {
    return static_cast<int>(std::count_if(out.ops.begin(), out.ops.end(), [&](const HeadlessOp& op) {
        return op.kind == HeadlessOp::Kind::MessageBox && op.text == text;
    }));
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsBoundedConsistentAndHonest) {
    const Row& row = GetParam();
    const Stages& stages = Baseline(row.mode);
    ASSERT_EQ(stages.chunks.size(), 10u);
    const std::string text = std::string(row.mode == Mode::Boot ? kBootBase : kAppBase) + row.setup(stages) +
                             "file ok\nbox ok\n" + row.steps(stages);
    SCOPED_TRACE(text);
    const scenario::Outcome out = RunText(text);
    std::string transcript;
    for (const auto& line : out.transcript) transcript += line + "\n";
    SCOPED_TRACE(transcript);

    // Bounded, and nothing the driver waited for went missing.
    EXPECT_LE(out.virtualMs, kVirtualBoundMs);
    for (const auto& line : out.transcript) EXPECT_NE(line.rfind("!!", 0), 0u) << line;
    EXPECT_TRUE(out.violations.empty());
    EXPECT_FALSE(out.workerRunningAtEnd);
    EXPECT_FALSE(out.packageOpenAtEnd);

    // Success is claimed only for a controller that holds exactly the section.
    ASSERT_TRUE(out.target);
    const auto& body = out.target->body;
    const bool holds =
        row.mode == Mode::Boot
            ? out.flashAtTarget == body &&
                  std::all_of(out.flashBeyond.begin(), out.flashBeyond.end(), [](auto b) { return b == 0xFF; })
            : out.received == body && out.dataEnd;
    // The bar reaches 100 only for a body the controller received whole: a
    // chunk it did not take is not counted.
    const bool bodyReceived = row.mode == Mode::Boot ? out.flashAtTarget == body : out.received == body;
    if (std::find(out.progress.begin(), out.progress.end(), 100) != out.progress.end()) {
        EXPECT_TRUE(bodyReceived) << "the bar reached 100 for a body the controller lacks";
    }
    const int successes = CountBoxes(out, u"\n Firmware upgraded! \n");
    const int failures = CountBoxes(out, u"Firmware update failure\n");
    EXPECT_LE(successes, 1);
    if (successes) {
        EXPECT_TRUE(holds);
    }

    // The failure box: once when something was written and the run did not
    // succeed; never when nothing was touched or the user closed the window.
    const bool touched = !out.erases.empty() || !out.chunkSizes.empty();
    const bool written = !out.bootChunks.empty() || !out.chunkSizes.empty();
    EXPECT_LE(successes + failures, 1);
    // A boot-mode run that ends before the erase ends quietly; an
    // application-mode worker whose controller stays silent gives up with
    // the failure box even before a chunk went out.
    if (row.closes || (!touched && row.mode == Mode::Boot)) {
        EXPECT_EQ(failures, 0);
    }
    if (!row.closes && written && !successes) {
        EXPECT_EQ(failures, 1);
    }

    // The window: the bar back at 0 (unless the window was closed first), the
    // completion text with a success box, and never for a controller that does
    // not hold the section (a closing window may show the text without a box).
    if (!out.progress.empty() && !row.closes) {
        EXPECT_EQ(out.progress.back(), 0);
    }
    const bool doneShown = std::any_of(out.ops.begin(), out.ops.end(), [](const HeadlessOp& op) {
        return op.kind == HeadlessOp::Kind::Show && op.id == -1 && op.flag;
    });
    if (successes) {
        EXPECT_TRUE(doneShown);
    }
    if (doneShown) {
        EXPECT_TRUE(holds);
    }
    if (out.buttonEnabledAtEnd) {
        EXPECT_TRUE(out.controllerPlugged);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
