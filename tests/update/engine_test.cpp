// The update engines against the emulated controller, run through the whole
// dialog. The golden transcripts (tests/scenario/cases) fix every line of a
// run; these tests state the properties that matter across a table of
// packages, so that a fault shows as a broken property, not only a diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/debug.h"
#include "platform/gui/headless/headless_backend.h"
#include "scenario/Scenario.h"
#include "ui/UpdateDlg.h"

namespace {

using platform::gui::HeadlessOp;

scenario::Outcome RunText(const std::string& text) { return scenario::Run(scenario::Parse(text)); }

// Index of the first op of `kind` that satisfies `match`, or -1.
template <typename Match>
int FindOp(const std::vector<HeadlessOp>& ops, HeadlessOp::Kind kind, Match match) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == kind && match(ops[i])) return static_cast<int>(i);
    }
    return -1;
}

// ---- boot mode ------------------------------------------------------------

struct BootCase {
    const char* name;
    std::uint32_t length;
    std::uint32_t trailing;  // package bytes after the section
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // (offset, length)
};

class BootTransfer : public testing::TestWithParam<BootCase> {};

TEST_P(BootTransfer, WritesExactlyTheSectionThenSerialVersionAndOneExit) {
    const BootCase& c = GetParam();
    const std::string text =
        "controller boot\n"
        "section type=0x1000 version=100 address=0x0 length=30\n"
        "section type=0x2002 version=123 beta=4 address=0x1000 length=" +
        std::to_string(c.length) + "\n" + (c.trailing ? "trailing " + std::to_string(c.trailing) + "\n" : "") +
        "file ok\nbox ok\nbox ok\npress\nwait\n";
    const auto out = RunText(text);

    ASSERT_TRUE(out.target);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (auto [offset, length] : c.chunks) expected.emplace_back(0x1000 + offset, length);
    EXPECT_EQ(out.bootChunks, expected);
    EXPECT_EQ(out.flashAtTarget, out.target->body);
    EXPECT_TRUE(std::all_of(out.flashBeyond.begin(), out.flashBeyond.end(),
                            [](std::uint8_t b) { return b == 0xFF; }))
        << "bytes were written behind the section's end";

    ASSERT_EQ(out.valueWrites.size(), 2u);
    EXPECT_EQ(out.valueWrites[0].address, kSerialAddress);
    EXPECT_EQ(out.valueWrites[0].bytes.size(), 12u);
    EXPECT_EQ(out.valueWrites[1].address, kVersionAddress);
    EXPECT_EQ(out.valueWrites[1].bytes, (std::vector<std::uint8_t>{0x7B, 0x00, 0x04, 0x00}));
    EXPECT_EQ(out.exitCount, 1);
    EXPECT_TRUE(out.violations.empty());

    // The bar never moves back during the transfer, reaches 100, then 0.
    ASSERT_GE(out.progress.size(), 2u);
    EXPECT_EQ(out.progress.back(), 0);
    const std::vector<int> during(out.progress.begin(), out.progress.end() - 1);
    EXPECT_TRUE(std::is_sorted(during.begin(), during.end()));
    EXPECT_EQ(during.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, BootTransfer,
    testing::Values(BootCase{"LastInFile", 100, 0, {{0, 46}, {46, 46}, {92, 8}}},
                    BootCase{"FileGoesOn", 100, 60, {{0, 46}, {46, 46}, {92, 8}}},
                    BootCase{"WholeChunks", 92, 60, {{0, 46}, {46, 46}}},
                    BootCase{"ShorterThanAChunk", 5, 60, {{0, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootUpdate, SuccessBoxComesBeforeTheCompletionTextAndTheBarsReturn) {
    const auto out = RunText(
        "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
        "file ok\nbox ok\nbox ok\npress\nwait\n");
    const int box = FindOp(out.ops, HeadlessOp::Kind::MessageBox,
                           [](const HeadlessOp& op) { return op.text == u"\n Firmware upgraded! \n"; });
    const int shown = FindOp(out.ops, HeadlessOp::Kind::Show,
                             [](const HeadlessOp& op) { return op.id == IDC_DONE_TEXT && op.flag; });
    ASSERT_GE(box, 0);
    ASSERT_GE(shown, 0);
    EXPECT_LT(box, shown);
    EXPECT_EQ(out.ops[box].caption, u"Zentiq Update v2.00");
    EXPECT_EQ(out.ops[box].buttons, MB_OK);
    int lastProgress = -1;
    for (std::size_t i = 0; i < out.ops.size(); ++i) {
        if (out.ops[i].kind == HeadlessOp::Kind::ProgressPos) lastProgress = static_cast<int>(i);
    }
    EXPECT_GT(lastProgress, shown);
    EXPECT_EQ(out.ops[lastProgress].position, 0);
}

TEST(BootUpdate, AControllerThatStopsAcknowledgingIsGivenUpAfterFiveAttempts) {
    const auto out = RunText(
        "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
        "file ok\nbox ok\nfault silent-after 2\npress\nwait\n");
    EXPECT_EQ(out.bootChunks.size(), 5u);
    for (const auto& chunk : out.bootChunks) EXPECT_EQ(chunk.first, 0x1000u);
    EXPECT_TRUE(out.valueWrites.empty());
    EXPECT_EQ(out.exitCount, 0);
    EXPECT_TRUE(out.buttonEnabledAtEnd);
    EXPECT_FALSE(out.packageOpenAtEnd);
}

// Every way a boot-mode update ends early. Until the erase was acknowledged
// nothing was written and the run ends quietly; from then on the controller
// holds no complete firmware, and the user is told so once, with the bar
// back at 0.
struct BootEnding {
    const char* name;
    const char* setup;  // controller lines and answers
    const char* steps;  // before the press
    bool failureBox;
    bool attached;
};

class BootEarlyEnd : public testing::TestWithParam<BootEnding> {};

TEST_P(BootEarlyEnd, TellsTheUserOnceAnythingWasErased) {
    const BootEnding& c = GetParam();
    const auto out = RunText(std::string("controller boot\n") + c.setup +
                             "section type=0x2002 version=123 address=0x1000 length=200\n" + c.steps +
                             "press\nwait\n");
    std::vector<std::u16string> boxes;
    int lastBox = -1, lastProgress = -1;
    for (std::size_t i = 0; i < out.ops.size(); ++i) {
        const HeadlessOp& op = out.ops[i];
        if (op.kind == HeadlessOp::Kind::MessageBox && op.buttons == MB_OK) {
            boxes.push_back(op.text);
            lastBox = static_cast<int>(i);
        }
        if (op.kind == HeadlessOp::Kind::ProgressPos) lastProgress = static_cast<int>(i);
    }
    if (c.failureBox) {
        EXPECT_EQ(boxes, std::vector<std::u16string>{u"Firmware update failure\n"});
        ASSERT_GT(lastProgress, lastBox);
        EXPECT_EQ(out.ops[lastBox].caption, u"Zentiq Update v2.00");
    } else {
        EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(out.progress.back(), 0);
    EXPECT_EQ(out.exitCount, 0);
    EXPECT_FALSE(out.workerRunningAtEnd);
    EXPECT_FALSE(out.packageOpenAtEnd);
    EXPECT_EQ(out.buttonEnabledAtEnd, c.attached);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BootEarlyEnd,
    testing::Values(
        BootEnding{"FileDialogCancelled", "file cancel\n", "", false, true},
        BootEnding{"Declined", "file ok\nbox cancel\n", "", false, true},
        BootEnding{"NoSectionForTheDevice", "device-type 0x3001\nfile ok\n", "", false, true},
        BootEnding{"EraseFails", "file ok\nbox ok\n", "set-fault fail-status 0x33\n", false, true},
        BootEnding{"UnpluggedDuringTheErase", "fault unplug-after 2\nfile ok\nbox ok\n", "", false, false},
        BootEnding{"UnpluggedMidTransfer", "fault unplug-after 4\nfile ok\nbox ok\n", "", true, false},
        BootEnding{"SilentAfterSomeChunks", "fault silent-after 4\nfile ok\nbox ok\n", "", true, true},
        BootEnding{"SerialNeverAcknowledged", "fault silent-after 7\nfile ok\nbox ok\n", "", true, true},
        BootEnding{"VersionNeverAcknowledged", "fault silent-after 8\nfile ok\nbox ok\n", "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- application mode -------------------------------------------------------

TEST(AppUpdate, SendsTheChosenSectionsOwnBodyCutToItsLength) {
    // The section for an application controller (type 0) is the second one;
    // a body taken from offset 28 would be the first section's.
    const auto out = RunText(
        "controller app\n"
        "section type=0x1000 version=100 address=0x0 length=40\n"
        "section type=0x0000 version=150 beta=2 address=0x8000 length=100\n"
        "trailing 50\n"
        "file ok\nbox ok\nbox ok\npress\nwait\n");
    ASSERT_TRUE(out.target);
    EXPECT_EQ(out.received, out.target->body);
    EXPECT_EQ(out.chunkSizes, (std::vector<std::size_t>{32, 32, 32, 4}));
    EXPECT_TRUE(out.dataEnd);
    ASSERT_TRUE(out.announced);
    EXPECT_EQ(out.announced->length, 100u);
    EXPECT_EQ(out.announced->version, 0x20096u);
    EXPECT_EQ(out.progress, (std::vector<int>{0, 0, 64, 96, 100, 0}));
    EXPECT_TRUE(out.violations.empty());

    // One SET_APP_SERIAL with the words derived from the identity.
    ASSERT_TRUE(out.serialWords);
    const std::array<std::uint32_t, 3> ids = {0x1234ABC0, 0x0BADF00D, 0xC0FFEE42};
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*out.serialWords)[i], ids[i] ^ g_SerialTable[ids[i] & 0xF]);
    EXPECT_EQ(std::count(out.debug.begin(), out.debug.end(), "SendFirmwarePacket cmd 6\n"), 1);
    EXPECT_EQ(std::count(out.debug.begin(), out.debug.end(), "update successful\n"), 1);
}

TEST(AppUpdate, ASectionThatFitsOneChunkCompletesWithTheFirstRequest) {
    const auto out = RunText(
        "controller app\nsection type=0x0000 version=150 address=0x8000 length=20\ntrailing 40\n"
        "file ok\nbox ok\nbox ok\npress\nwait\n");
    EXPECT_EQ(out.chunkSizes, (std::vector<std::size_t>{20}));
    EXPECT_EQ(out.received, out.target->body);
    EXPECT_TRUE(out.dataEnd);
    EXPECT_EQ(out.progress, (std::vector<int>{0, 0, 100, 0}));
}

// Every way an application-mode update ends early: the box the user sees
// (none, or its text), whether the package is left open, and that the
// button is enabled exactly when the controller is still attached.
struct AppEnding {
    const char* name;
    const char* setup;  // controller lines and answers
    const char16_t* box;  // nullptr: no box after the version box
    bool attached;
};

class AppEarlyEnd : public testing::TestWithParam<AppEnding> {};

TEST_P(AppEarlyEnd, EndsWithItsBoxAndACleanWindow) {
    const AppEnding& c = GetParam();
    const auto out = RunText(std::string("controller app\n") + c.setup +
                             "section type=0x0000 version=150 address=0x8000 length=100\n"
                             "press\nwait\n");
    std::vector<std::u16string> boxes;
    for (const auto& op : out.ops) {
        if (op.kind == HeadlessOp::Kind::MessageBox && op.buttons == MB_OK) boxes.push_back(op.text);
    }
    if (c.box) {
        EXPECT_EQ(boxes, std::vector<std::u16string>{c.box});
    } else {
        EXPECT_TRUE(boxes.empty());
    }
    EXPECT_FALSE(out.dataEnd);
    EXPECT_FALSE(out.workerRunningAtEnd);
    EXPECT_FALSE(out.packageOpenAtEnd);
    EXPECT_EQ(out.buttonEnabledAtEnd, c.attached);
    EXPECT_EQ(out.controllerPlugged, c.attached);
    EXPECT_NE(std::find(out.debug.begin(), out.debug.end(), "Exit Usb_UpdateThread\n"), out.debug.end());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, AppEarlyEnd,
    testing::Values(
        AppEnding{"IdentityFails", "identity bad\n", nullptr, true},
        AppEnding{"OtherFirmwareType", "firmware-type 2\nbox ok\n",
                  u"Firmware update failure, please handle work in BOOT mode\n", true},
        AppEnding{"FileDialogCancelled", "file cancel\n", nullptr, true},
        AppEnding{"Declined", "file ok\nbox cancel\n", nullptr, true},
        AppEnding{"DataFailed", "fault fail-at-chunk 3\nfile ok\nbox ok\nbox ok\n",
                  u"Firmware update failure\n", true},
        AppEnding{"UpdateFailed", "fault fail-at-chunk 1 0x18\nfile ok\nbox ok\nbox ok\n",
                  u"Firmware update failure\n", true},
        AppEnding{"Silent", "fault silent\nbox ok\n", u"Firmware update failure\n", true},
        AppEnding{"UnpluggedBeforeTheFirstChunk", "fault unplug-after 3\nfile ok\nbox ok\n", nullptr, false},
        AppEnding{"UnpluggedMidTransfer", "fault unplug-after 5\nfile ok\nbox ok\n",
                  u"Firmware update failure\n", false},
        AppEnding{"SilentMidTransfer", "fault silent-after 5\nfile ok\nbox ok\n",
                  u"Firmware update failure\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppUpdate, AFailureReportKeepsTheTransferState) {
    const auto out = RunText(
        "controller app\nsection type=0x0000 version=150 address=0x8000 length=100\n"
        "fault fail-at-chunk 2\nfile ok\nbox ok\nbox ok\npress\nwait\n");
    // The state the failure left (sending) stays until the next
    // confirmation starts over from 1.
    EXPECT_EQ(out.appStateAtEnd, 2);
    EXPECT_EQ(out.chunkSizes, (std::vector<std::size_t>{32, 32}));
    EXPECT_FALSE(out.serialWords);
}

TEST(AppUpdate, UnpluggedControllerEndsTheWorkerWithinTwoSeconds) {
    const auto out = RunText(
        "controller app\nsection type=0x0000 version=150 address=0x8000 length=1000\n"
        "fault unplug-after 8\nfile ok\nbox ok\npress\nwait\n");
    EXPECT_LE(out.virtualMs, 2000u);
    EXPECT_FALSE(out.buttonEnabledAtEnd);
    EXPECT_EQ(out.titleAtEnd, u"Zentiq Update v2.00");
}

TEST(AppUpdate, VersionWaitIsBoundedForASilentController) {
    const auto out = RunText("controller app\nfault silent\n");
    EXPECT_LE(out.virtualMs, 2200u);
    EXPECT_EQ(out.titleAtEnd, u"Zentiq Update v2.00");
    EXPECT_TRUE(out.buttonEnabledAtEnd);
}

TEST(AppUpdate, VersionTitles) {
    struct Case {
        const char* version;
        const char16_t* title;
    };
    for (const Case& c : {Case{"0x0003007B", u"Zentiq Update v2.00(GamePad V1.23 beta3)"},
                          Case{"0x00000064", u"Zentiq Update v2.00(GamePad V1.00)"}}) {
        const auto out = RunText(std::string("controller app\nversion ") + c.version + "\n");
        EXPECT_EQ(out.titleAtEnd, c.title) << c.version;
    }
}

// START_UPDATE that cannot be written ends the worker at once: one line, no
// probe, no exit line, and the stop flag stays as it was.
TEST(AppUpdate, StartUpdateNotWrittenEndsAtOnce) {
    platform::gui::HeadlessBackend window;
    window.Install();
    platform::DebugCapture capture;
    CUpdateDlg dlg;  // never opened: the link has no write handle
    g_bStop = 0;
    Usb_UpdateThread(nullptr);
    const auto lines = capture.Utf8Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("send() failed with error code ", 0), 0u) << lines[0];
    EXPECT_EQ(g_bStop, 0);
}

}  // namespace
