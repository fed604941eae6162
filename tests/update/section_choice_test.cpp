// Which section an update takes, and which it refuses, through the whole
// dialog against the emulated controller: the device type over the session's
// history of controllers, and regions at the top of the 32-bit address space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/BootFrame.h"
#include "link/BootChannel.h"
#include "platform/gui/headless/headless_backend.h"
#include "scenario/Scenario.h"

namespace {

using platform::gui::HeadlessOp;

// The package's section of `type`, as the scenario built it.
std::optional<emu::PackageSection> SectionOfType(const scenario::Scenario& s, std::uint16_t type) {
    for (const auto& section : s.sections) {
        if (section.deviceType == type) return section;
    }
    return std::nullopt;
}

bool Confirmed(const scenario::Outcome& out) {
    return std::any_of(out.ops.begin(), out.ops.end(), [](const HeadlessOp& op) {
        return op.kind == HeadlessOp::Kind::MessageBox && op.text.rfind(u"New firmware", 0) == 0;
    });
}

// ---- the device type over the session's history ---------------------------

constexpr const char* kAppIds = "ids 0x11111111 0x22222222 0x33333333\n";
constexpr const char* kOtherIds = "ids 0x44444444 0x55555555 0x66666666\n";

// Each type's section has an address and a version of its own, so that the
// announcement says which one went out. Type 0 comes last, so that taking
// the first section whatever its type would show.
constexpr const char* kSection2002 = "section type=0x2002 version=200 address=0x1000 length=70\n";
constexpr const char* kSection2005 = "section type=0x2005 version=300 address=0x3000 length=50\n";
constexpr const char* kSection0 = "section type=0x0000 version=100 address=0x8000 length=90\n";

struct History {
    const char* name;
    // Controllers and the steps before the press; the application-mode
    // controller updated is the one plugged last, with kAppIds.
    std::string controllers;
    std::string steps;
};

// The application-mode controller alone; the same controller read in boot
// mode first (it left boot mode and came back: same identity words); another
// controller read in boot mode first, then unplugged.
History Nothing() { return {"nothing read", std::string("controller app\n") + kAppIds, ""}; }
History ReadInBootMode(const char* name, const char* type, const char* ids) {
    return {name,
            std::string("controller boot\ndevice-type ") + type + "\n" + ids + "controller app\n" + kAppIds,
            "unplug 1\nplug 2\n"};
}

struct Package {
    const char* name;
    std::string sections;
};

TEST(SectionChoice, ApplicationModeTakesTheBootModeTypeOnlyFromTheSameController) {
    const History nothing = Nothing();
    const History same2002 = ReadInBootMode("this controller read as 0x2002", "0x2002", kAppIds);
    const History same2005 = ReadInBootMode("this controller read as 0x2005", "0x2005", kAppIds);
    const History other2002 = ReadInBootMode("another controller read as 0x2002", "0x2002", kOtherIds);
    const Package all = {"types 0x2002, 0x2005, 0", std::string(kSection2002) + kSection2005 + kSection0};
    const Package noZero = {"types 0x2002, 0x2005", std::string(kSection2002) + kSection2005};
    const Package onlyZero = {"type 0", kSection0};

    constexpr int kNone = -1;
    const struct {
        const History& history;
        const Package& package;
        int type;  // the section announced and sent, kNone for none
    } cases[] = {
        {nothing, all, 0},          {nothing, noZero, kNone},      {nothing, onlyZero, 0},
        {same2002, all, 0x2002},    {same2002, noZero, 0x2002},    {same2002, onlyZero, kNone},
        {same2005, all, 0x2005},    {same2005, noZero, 0x2005},    {same2005, onlyZero, kNone},
        {other2002, all, 0},        {other2002, noZero, kNone},    {other2002, onlyZero, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.history.name) + ", package with " + c.package.name);
        const scenario::Scenario s = scenario::Parse(c.history.controllers + c.package.sections +
                                                     "file ok\nbox ok\nbox ok\n" + c.history.steps +
                                                     "press\nwait\n");
        const scenario::Outcome out = scenario::Run(s);
        EXPECT_TRUE(out.violations.empty()) << testing::PrintToString(out.violations);
        EXPECT_FALSE(out.workerRunningAtEnd);
        EXPECT_FALSE(out.packageOpenAtEnd);
        if (c.type == kNone) {
            EXPECT_FALSE(Confirmed(out));
            EXPECT_FALSE(out.announced);
            EXPECT_TRUE(out.chunkSizes.empty());
            continue;
        }
        const auto expected = SectionOfType(s, static_cast<std::uint16_t>(c.type));
        ASSERT_TRUE(expected);
        ASSERT_TRUE(out.announced);
        EXPECT_EQ(out.announced->address, expected->address);
        EXPECT_EQ(out.announced->version, expected->version);
        EXPECT_EQ(out.announced->length, expected->body.size());
        EXPECT_EQ(out.received, expected->body);
        EXPECT_TRUE(out.dataEnd);
    }
}

// The design's own road: a controller updated in boot mode leaves it and
// comes back running its new firmware; the next update of that controller,
// now in application mode, still takes the section of the type read from it.
TEST(SectionChoice, AControllerBackFromItsBootModeUpdateKeepsItsType) {
    const scenario::Scenario s = scenario::Parse(std::string("controller boot\ndevice-type 0x2003\n") + kAppIds +
                                                 kSection2002 + kSection0 +
                                                 "file ok\nbox ok\nbox ok\n"  // the boot-mode update
                                                 "file ok\nbox ok\nbox ok\n"  // the application-mode one
                                                 "press\nwait\npress\nwait\n");
    const scenario::Outcome out = scenario::Run(s);
    EXPECT_EQ(out.exitCount, 1);
    EXPECT_EQ(out.mode, emu::Mode::Application);
    ASSERT_TRUE(out.announced);
    EXPECT_EQ(out.announced->address, 0x1000u);
    EXPECT_EQ(out.received, SectionOfType(s, 0x2002)->body);
    EXPECT_TRUE(out.dataEnd);
}

// ---- regions at the top of the 32-bit address space -----------------------

// A region that runs past 2^32 is refused by the package layer in both modes
// before anything goes to the controller, with a debug line that says why;
// one that ends at 2^32 at the latest is taken. (In boot mode the emulated
// controller, whose flash is small, then refuses the erase of a region it
// does not have: taken means the erase of exactly the region was asked.)
TEST(SectionChoice, RegionsPastTheAddressSpaceAreRefusedBeforeAnythingIsSent) {
    const struct {
        std::uint32_t address;
        std::uint32_t length;
        bool taken;
    } cases[] = {
        {0xFFFFFFF0, 16, true},  {0xFFFFFFF0, 17, false}, {0xFFFFFFF0, 47, false},
        {0xFFFFFFFF, 1, true},   {0xFFFFFFFF, 2, false},
    };
    for (const bool boot : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(boot ? "boot" : "application") + " mode, " + std::to_string(c.length) +
                         " bytes at " + std::to_string(c.address));
            const std::string section = std::string("section type=") + (boot ? "0x2002" : "0") +
                                        " version=100 address=" + std::to_string(c.address) +
                                        " length=" + std::to_string(c.length) + "\n";
            const scenario::Outcome out = scenario::Run(scenario::Parse(
                std::string("controller ") + (boot ? "boot" : "app") + "\n" + section +
                "file ok\nbox ok\nbox ok\npress\nwait\n"));
            const bool refusedLine =
                std::count(out.debug.begin(), out.debug.end(),
                           "section region runs past the 32-bit address space\n") == 1;
            EXPECT_EQ(Confirmed(out), c.taken);
            EXPECT_EQ(refusedLine, !c.taken);
            EXPECT_FALSE(out.workerRunningAtEnd);
            EXPECT_FALSE(out.packageOpenAtEnd);
            EXPECT_TRUE(out.buttonEnabledAtEnd);
            if (boot) {
                const auto frames = emu::BootFrames(out.toolReports);
                const bool erased = std::any_of(frames.begin(), frames.end(), [&](const emu::BootFrame& f) {
                    return f.command == kBootCmdErase && f.address == c.address && f.operationLength == c.length;
                });
                EXPECT_EQ(erased, c.taken);
                for (const auto& f : frames) {
                    EXPECT_TRUE(f.command == kBootCmdGetInfo || (c.taken && f.command == kBootCmdErase))
                        << "command " << f.command << " at " << f.address;
                }
                EXPECT_EQ(out.exitCount, 0);
                continue;
            }
            EXPECT_EQ(out.announced.has_value(), c.taken);
            if (c.taken) {
                EXPECT_EQ(out.announced->address, c.address);
                EXPECT_EQ(out.announced->length, c.length);
                EXPECT_TRUE(out.dataEnd);
                EXPECT_EQ(out.received.size(), c.length);
            } else {
                EXPECT_TRUE(out.chunkSizes.empty());
                EXPECT_FALSE(out.dataEnd);
            }
        }
    }
}

}  // namespace
