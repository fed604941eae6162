// The controller belongs to one update at a time. Through the device link on
// the emulated bus: a second program (a second link) that opens a claimed
// controller is refused and writes nothing, and gets it once the first lets
// go. Through the whole dialog: the window's query and its button leave a
// controller that another program holds alone, and every ending of an
// update lets go of the claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link/support/link_fixture.h"
#include "scenario/Scenario.h"

namespace {

using linktest::LinkTest;

const std::string kBusy = " is busy: another update holds the controller\n";

bool NoFaultLines(const scenario::Outcome& out, std::string& faults) {
    for (const auto& line : out.transcript) {
        if (line.rfind("!!", 0) == 0) faults += line + "\n";
    }
    return faults.empty();
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the device link ------------------------------------------------------

TEST_F(LinkTest, ASecondProgramIsRefusedTheClaimAndWritesNothingUntilTheFirstLetsGo) {
    emu::Controller& pad = Attach({.mode = emu::Mode::Boot});
    ASSERT_TRUE(hid.HoldsClaim());
    const std::uint8_t ping[] = {0x05, 0x01};
    ASSERT_TRUE(hid.WriteHid(ping, sizeof ping));
    const auto taken = pad.ReportsFromTool().size();

    CHid other;  // another program on the same controller
    ASSERT_TRUE(other.IsDevicePresent()) << "a busy controller is still found";
    EXPECT_FALSE(other.OpenDevice());
    EXPECT_FALSE(other.HoldsClaim());
    EXPECT_EQ(other.m_WriteHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(other.m_ReadHandle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(other.WriteHid(ping, sizeof ping));
    EXPECT_EQ(pad.ReportsFromTool().size(), taken) << "the second program reached the controller";
    EXPECT_TRUE(Contains(debug.Utf8Lines(), pad.Path() + kBusy));
    EXPECT_EQ(bus.RefusedClaims(pad), 1);

    hid.ReleaseClaim();
    ASSERT_TRUE(other.OpenDevice());
    EXPECT_TRUE(other.WriteHid(ping, sizeof ping));
    EXPECT_EQ(pad.ReportsFromTool().size(), taken + 1);
    EXPECT_FALSE(hid.OpenDevice()) << "now the first one is the second";
}

TEST_F(LinkTest, TheClaimEndsWithTheLinkAndIsTakenAfreshByEveryOpen) {
    emu::Controller& pad = Attach();
    {
        CHid other;
        ASSERT_TRUE(other.IsDevicePresent());
        hid.ReleaseClaim();
        ASSERT_TRUE(other.OpenDevice());
        EXPECT_FALSE(hid.OpenDevice());
    }  // the other program ends
    EXPECT_TRUE(hid.OpenDevice());
    EXPECT_TRUE(hid.OpenDevice()) << "an open again lets go of its own claim first";
    EXPECT_TRUE(bus.Claimed(pad));
}

TEST_F(LinkTest, AFailedOpenHoldsNoClaim) {
    linktest::ProbeBackend probe(bus);
    platform::hid::ScopedBackend useProbe(probe);
    emu::Controller& pad = bus.AddController();
    ASSERT_TRUE(hid.IsDevicePresent());

    probe.refuseReadOpen = true;
    EXPECT_FALSE(hid.OpenDevice());
    EXPECT_FALSE(hid.HoldsClaim());
    EXPECT_FALSE(bus.Claimed(pad));

    // A node that refuses us cannot be claimed: nothing is opened.
    probe.refuseReadOpen = false;
    bus.SetAccess(pad, platform::hid::OpenError::PermissionDenied);
    debug.Clear();
    EXPECT_FALSE(hid.OpenDevice());
    EXPECT_TRUE(probe.open.empty());
    EXPECT_EQ(debug.Utf8Lines(), std::vector<std::string>{"cannot claim " + pad.Path() + "\n"});
}

TEST_F(LinkTest, AnotherProgramsClaimEndsWithTheNodeItWasTakenOn) {
    emu::Controller& pad = bus.AddController();
    ASSERT_TRUE(hid.IsDevicePresent());
    ASSERT_TRUE(bus.ClaimElsewhere(pad));
    EXPECT_FALSE(hid.OpenDevice());

    // Pulled out and plugged again: a new node, which nobody holds.
    bus.Unplug(pad);
    bus.Plug(pad);
    EXPECT_TRUE(hid.OpenDevice());
    EXPECT_FALSE(bus.ClaimElsewhere(pad)) << "and now the other program is refused";
}

// ---- the whole dialog -----------------------------------------------------

constexpr char kBootSection[] = "section type=0x2002 version=123 address=0x1000 length=460\n";
constexpr char kAppSection[] = "section type=0 version=123 address=0x0 length=320\n";

struct Ending {
    const char* name;
    std::string script;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class UpdateEnding : public testing::TestWithParam<Ending> {};

// Whatever way an update ends, the window lets go of the controller: no
// claim of its own remains, and another program may take it at once.
TEST_P(UpdateEnding, LetsGoOfTheController) {
    const auto out = scenario::Run(scenario::Parse(GetParam().script + "claim-elsewhere\n"));
    std::string faults;
    EXPECT_TRUE(NoFaultLines(out, faults)) << faults;
    EXPECT_FALSE(out.claimHeldAtEnd);
    EXPECT_FALSE(out.workerRunningAtEnd);
    if (out.controllerPlugged) {
        EXPECT_TRUE(Contains(out.transcript, "claim-elsewhere: held"))
            << "another program could not take the controller after the update";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothModes, UpdateEnding,
    testing::Values(
        Ending{"BootSuccess", std::string("controller boot\n") + kBootSection + "file ok\nbox ok\nbox ok\npress\nwait\n"},
        Ending{"BootDeclined", std::string("controller boot\n") + kBootSection + "file ok\nbox cancel\npress\nwait\n"},
        Ending{"BootNoPackage", std::string("controller boot\n") + kBootSection + "file cancel\npress\nwait\n"},
        Ending{"BootSilentFromTheErase",
               std::string("controller boot\nfault silent-after 1\n") + kBootSection + "file ok\nbox ok\npress\nwait\n"},
        Ending{"BootUnplugged",
               std::string("controller boot\nfault unplug-after 6\n") + kBootSection + "file ok\nbox ok\nbox ok\npress\nwait\n"},
        // The information block cannot be read again at the press: no
        // update starts, and the claim the press took goes again.
        Ending{"BootInfoUnreadableAtPress",
               std::string("controller boot\nfault silent\n") + kBootSection + "box ok\nbox ok\ndevnodes-changed\npress\nidle\n"},
        Ending{"AppSuccess", std::string("controller app\n") + kAppSection + "file ok\nbox ok\nbox ok\npress\nwait\n"},
        Ending{"AppIdentityRefused", std::string("controller app\nidentity bad\n") + kAppSection + "press\nwait\n"},
        Ending{"AppFailureReported",
               std::string("controller app\nfault fail-at-chunk 3\n") + kAppSection + "file ok\nbox ok\nbox ok\npress\nwait\n"},
        Ending{"AppFallsSilent",
               std::string("controller app\nfault silent-after 2\n") + kAppSection + "file ok\nbox ok\nbox ok\npress\nwait\n"},
        Ending{"AppUnplugged",
               std::string("controller app\nfault unplug-after 8\n") + kAppSection + "file ok\nbox ok\nbox ok\npress\nwait\n"}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// A controller another program updates: the window finds it but neither
// reads it nor starts an update on it, and says why on the debugger output;
// the controller gets nothing from the window. Once the other program has
// let go, the button updates it as usual.
class BusyController : public testing::TestWithParam<const char*> {};

TEST_P(BusyController, IsLeftAloneUntilTheOtherUpdateLetsGo) {
    const std::string mode = GetParam();
    const std::string section = mode == "boot" ? kBootSection : kAppSection;
    const auto out = scenario::Run(scenario::Parse(
        "controller " + mode + "\nclaimed-elsewhere\n" + section +
        "file ok\nbox ok\nbox ok\npress\npress\nend-claim-elsewhere\npress\nwait\n"));

    std::string faults;
    EXPECT_TRUE(NoFaultLines(out, faults)) << faults;
    // The query at start and the two presses while busy were refused; the
    // third press is the only one that reached the controller.
    EXPECT_EQ(out.refusedClaims, 3);
    ASSERT_GE(out.debug.size(), 1u);
    const auto busy = std::count_if(out.debug.begin(), out.debug.end(), [](const std::string& line) {
        return line.size() > kBusy.size() && line.compare(line.size() - kBusy.size(), kBusy.size(), kBusy) == 0;
    });
    EXPECT_EQ(busy, 3);
    // Before the other program let go: the first file dialog comes only after.
    const auto mark = std::find(out.transcript.begin(), out.transcript.end(), "== end-claim-elsewhere");
    ASSERT_NE(mark, out.transcript.end());
    for (auto it = out.transcript.begin(); it != mark; ++it) {
        EXPECT_EQ(it->rfind("open-file", 0), std::string::npos) << "a busy controller's update began";
        EXPECT_EQ(it->rfind("title \"Zentiq Update v2.00(", 0), std::string::npos) << "a busy controller was read";
    }
    ASSERT_TRUE(out.target);
    if (mode == "boot") {
        EXPECT_EQ(out.flashAtTarget, out.target->body);
    } else {
        EXPECT_EQ(out.received, out.target->body);
    }
    EXPECT_FALSE(out.claimHeldAtEnd);
}

INSTANTIATE_TEST_SUITE_P(BothModes, BusyController, testing::Values("boot", "app"));

// The window's own update holds the controller from the press to its
// worker's end: another program is refused meanwhile, and gets it after.
TEST(WindowUpdate, HoldsTheControllerFromThePressToTheWorkersEnd) {
    const auto out = scenario::Run(scenario::Parse(std::string("controller app\n") + kAppSection +
                                                   "file ok\nbox hold\nbox ok\n"
                                                   "press\nheld\nclaim-elsewhere\nanswer-box ok\nwait\n"
                                                   "claim-elsewhere\n"));
    std::string faults;
    EXPECT_TRUE(NoFaultLines(out, faults)) << faults;
    const auto first = std::find(out.transcript.begin(), out.transcript.end(), "claim-elsewhere: refused");
    const auto second = std::find(out.transcript.begin(), out.transcript.end(), "claim-elsewhere: held");
    EXPECT_NE(first, out.transcript.end()) << "another program took the controller during the update";
    EXPECT_NE(second, out.transcript.end()) << "the update kept the controller after its end";
    EXPECT_LT(first, second);
    EXPECT_EQ(out.received, out.target->body);
}

}  // namespace
