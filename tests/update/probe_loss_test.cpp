// Through the whole dialog against the emulated controller:
// - the probe is bounded: a controller that takes no output report costs the
//   window thread one write of at most the probe's bound per probe (at start,
//   at plug, at the press), then the window is free and shows what a failed
//   probe shows;
// - a lost device leaves nothing open: whichever way the link learns of the
//   loss, it holds no handle (and no claim) of the controller afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/Hid.h"
#include "platform/gui/headless/headless_backend.h"
#include "scenario/Scenario.h"

namespace {

using platform::gui::HeadlessOp;

constexpr const char16_t* kBaseTitle = u"Zentiq Update v2.00";
constexpr const char* kNothingHeld = "handles: 0 open, 0 of a departed plug; the link has lost its device";

std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

std::vector<std::uint64_t> Clocks(const std::vector<std::string>& lines) {
    std::vector<std::uint64_t> out;
    for (const auto& line : Starting(lines, "clock: ")) out.push_back(std::stoull(line.substr(7)));
    return out;
}

bool OpenedFileDialog(const scenario::Outcome& out) {
    return std::any_of(out.ops.begin(), out.ops.end(),
                       [](const HeadlessOp& op) { return op.kind == HeadlessOp::Kind::FileDialog; });
}

struct ProbeCase {
    const char* name;
    std::string script;
    int probes;           // probes made; each one write that is never taken
    bool buttonEnabled;   // as a probe that found no version leaves it
};

TEST(BoundedProbe, AControllerThatTakesNoReportCostsTheWindowOneBoundedWritePerProbe) {
    const std::string boot = "controller boot\nwrites-time-out\n";
    const std::string app = "controller app\nwrites-time-out\n";
    const std::string absent = "absent\n";
    const ProbeCase cases[] = {
        {"boot mode, attached at start", boot + "clock\nhandles\n", 1, false},
        {"boot mode, plugged later", boot + absent + "plug\nclock\nhandles\n", 1, false},
        {"boot mode, the press reads again", boot + "clock\ndevnodes-changed\nclock\npress\nclock\nhandles\n", 2,
         false},
        {"application mode, attached at start", app + "clock\nhandles\n", 1, true},
        {"application mode, plugged later", app + absent + "plug\nclock\nhandles\n", 1, true},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const scenario::Outcome out = scenario::Run(scenario::Parse(c.script));
        const std::string transcript = testing::PrintToString(out.transcript);
        EXPECT_TRUE(Starting(out.transcript, "!!").empty()) << transcript;
        EXPECT_EQ(out.timedOutWrites, c.probes) << "one write per probe, none retried";
        // The window thread was never held longer than one bounded write
        // per probe (the clock moves only by waits, in virtual time).
        const auto clocks = Clocks(out.transcript);
        ASSERT_FALSE(clocks.empty());
        EXPECT_LE(clocks.back(), c.probes * std::uint64_t{kProbeWriteTimeoutMs}) << transcript;
        EXPECT_EQ(out.virtualMs, clocks.back()) << "nothing waited after the probes";
        // The failed probe's own outcome: no version in the title, the
        // button as a failed probe leaves it, no update started, nothing held.
        EXPECT_EQ(out.titleAtEnd, kBaseTitle);
        EXPECT_EQ(out.buttonEnabledAtEnd, c.buttonEnabled);
        EXPECT_FALSE(OpenedFileDialog(out)) << "an update started on a controller that was lost";
        EXPECT_EQ(Starting(out.transcript, "handles: ").back(), kNothingHeld);
        EXPECT_FALSE(out.claimHeldAtEnd);
    }
}

// The update's own writes keep the longer bound: a controller busy with an
// erase may hold off a report for a while.
TEST(BoundedProbe, TheUpdatesOwnWritesKeepTheirLongerBound) {
    const std::string section = "section type=0x0000 version=150 address=0x8000 length=100\n";
    const scenario::Outcome out = scenario::Run(scenario::Parse(
        "controller app\n" + section + "file ok\nbox ok\nclock\nset-fault writes-time-out\npress\nwait\nclock\n"));
    const auto clocks = Clocks(out.transcript);
    ASSERT_EQ(clocks.size(), 2u);
    EXPECT_EQ(clocks[1] - clocks[0], platform::hid::kWriteTimeoutMs);
    EXPECT_EQ(out.timedOutWrites, 1);
    EXPECT_TRUE(Starting(out.transcript, "!!").empty()) << testing::PrintToString(out.transcript);
}

struct LossCase {
    const char* name;
    std::string script;  // ends with a `handles` step after the loss
};

TEST(LostDevice, EveryWayOfLosingTheControllerLeavesNoHandleOfIt) {
    const std::string app = "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\nfile ok\n";
    const std::string boot = "controller boot\nsection type=0x2002 version=123 address=0x1000 length=200\nfile ok\n";
    const LossCase cases[] = {
        {"a read fails (unplugged mid-transfer)", app + "box ok\nfault unplug-after 6\npress\nwait\nhandles\n"},
        {"a read fails in boot mode (unplugged after the first chunk)",
         boot + "box ok\nfault unplug-after 3\npress\nwait\nhandles\n"},
        {"a write fails (still plugged)",
         app + "box hold\npress\nheld\nset-fault writes-fail\nanswer-box ok\nwait\nhandles\n"},
        {"a write is not taken in time (still plugged)",
         app + "box hold\npress\nheld\nset-fault writes-time-out\nanswer-box ok\nwait\nhandles\n"},
        {"the removal while nothing moves", "controller app\nunplug\nhandles\n"},
        {"the removal while the worker waits on a box",
         app + "box hold\npress\nheld\nunplug\nhandles\nanswer-box ok\nwait\nhandles\n"},
        {"the removal met by the running worker",
         app + "event-during-worker\nbox ok\nfault unplug-after 6\npress\nwait\nhandles\n"},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        const scenario::Outcome out = scenario::Run(scenario::Parse(c.script));
        const auto handles = Starting(out.transcript, "handles: ");
        ASSERT_FALSE(handles.empty());
        for (const auto& line : handles) EXPECT_EQ(line, kNothingHeld);
        EXPECT_TRUE(Starting(out.transcript, "!!").empty()) << testing::PrintToString(out.transcript);
        EXPECT_FALSE(out.claimHeldAtEnd);
        EXPECT_FALSE(out.workerRunningAtEnd);
    }
}

// After the loss, the controller plugged back is found and opened afresh.
TEST(LostDevice, AControllerPluggedBackAfterTheLossIsFoundAndUpdated) {
    const scenario::Outcome out = scenario::Run(scenario::Parse(
        "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\nfile ok\nfile ok\n"
        "fault unplug-after 3\npress\nwait\nhandles\nset-fault none\nplug\npress\nwait\n"));
    const auto handles = Starting(out.transcript, "handles: ");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0], kNothingHeld);
    EXPECT_TRUE(Starting(out.transcript, "!!").empty()) << testing::PrintToString(out.transcript);
    EXPECT_EQ(Starting(out.transcript, "flash at section"),
              std::vector<std::string>{"flash at section 0x1000+100: the section's body"});
}

}  // namespace
