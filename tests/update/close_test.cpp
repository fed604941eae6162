// Closing the window during an update, through the whole dialog against the
// emulated controller: after a yes the window closes once the worker has
// ended, however long that takes; Cancel, and a question the update's end
// overtakes, keep the window.
//
// "However long" without spending the time: the worker is held at the gate
// while the driver looks at the window, and with `bounded-waits-expire`
// every bounded wait of the window's loop has run out at once, so a close
// that waited with any bound would already have given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gui/headless/headless_backend.h"
#include "scenario/Scenario.h"
#include "ui/UpdateDlg.h"

namespace {

using platform::gui::HeadlessOp;

constexpr const char16_t* kQuestion = u"The new firmware is updating,and it is turned off";
constexpr const char16_t* kSuccess = u"\n Firmware upgraded! \n";
constexpr const char16_t* kFailure = u"Firmware update failure\n";

constexpr const char* kBoot =
    "controller boot\nsection type=0x2002 version=123 address=0x1000 length=100\n"
    "file ok\nbox ok\n";  // the package, its version confirmed
constexpr const char* kApp =
    "controller app\nsection type=0x0000 version=150 address=0x8000 length=200\n"
    "file ok\nbox ok\n";

struct CloseCase {
    const char* name;
    std::string script;
    int questions;           // close questions asked
    bool closed;             // the steps' close ended the dialog
    bool waitSeen;           // the driver saw the window wait for the worker
    const char16_t* endBox;  // the box that ends the update, nullptr for none
};

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(CloseDuringAnUpdate, AConfirmedCloseAlwaysClosesAndNothingElseDoes) {
    const std::string heldAfterSerial = "pause-at-report 6\npress\npaused\n";  // the serial words went out
    const CloseCase cases[] = {
        {"no update: closes at once without a question", std::string(kBoot) + "close\n", 0, true, false,
         nullptr},
        {"yes, the worker ends soon after",
         std::string(kBoot) + "box ok\n" + heldAfterSerial + "close\nclosing\nresume\n", 1, true, true, nullptr},
        {"yes, the worker held beyond any bound",
         std::string(kBoot) + "bounded-waits-expire\nbox ok\n" + heldAfterSerial + "close\nclosing\nresume\n", 1,
         true, true, nullptr},
        {"yes, then a second close while the window waits",
         std::string(kBoot) + "bounded-waits-expire\nbox ok\n" + heldAfterSerial +
             "close\nclose\nclosing\nresume\n",
         1, true, true, nullptr},
        {"a second close while the question is open",
         std::string(kBoot) + "bounded-waits-expire\nbox hold\n" + heldAfterSerial +
             "close\nclose\nanswer-box ok\nclosing\nresume\n",
         1, true, true, nullptr},
        {"yes in application mode, the worker held beyond any bound",
         std::string(kApp) + "bounded-waits-expire\nfault silent-after 5\nbox ok\npause-at 100\npress\npaused\n"
                             "close\nclosing\nresume\n",
         1, true, true, nullptr},
        {"Cancel keeps the update",
         std::string(kBoot) + "box cancel\n" + heldAfterSerial + "close\nresume\n", 1, false, false, kSuccess},
        {"the update ends while the question is open",
         std::string(kBoot) + "box hold\npause-at 0\npress\npaused\nclose\nresume\n", 1, false, false, kSuccess},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const scenario::Outcome out = scenario::Run(scenario::Parse(c.script));
        std::vector<const HeadlessOp*> questions;
        std::vector<std::u16string> endBoxes;
        for (const HeadlessOp& op : out.ops) {
            if (op.kind != HeadlessOp::Kind::MessageBox) continue;
            if (op.text == kQuestion) questions.push_back(&op);
            if (op.text == kSuccess || op.text == kFailure) endBoxes.push_back(op.text);
        }
        EXPECT_EQ(static_cast<int>(questions.size()), c.questions);
        EXPECT_EQ(out.endedBySteps, c.closed);
        EXPECT_EQ(Count(out.transcript, "closing: the window waits for the worker"), c.waitSeen ? 1 : 0);
        EXPECT_EQ(Count(out.transcript, "!!"), 0) << testing::PrintToString(out.transcript);
        if (c.endBox) {
            EXPECT_EQ(endBoxes, std::vector<std::u16string>{c.endBox});
        } else {
            EXPECT_TRUE(endBoxes.empty()) << "a closed window tells no ending";
        }
        if (!c.closed && c.questions) {
            // Withdrawn or declined, the question did not close the window.
            EXPECT_EQ(questions.front()->result, IDCANCEL);
        }
        if (c.waitSeen) {
            // The window ended after the worker's last call on it, the
            // button's refresh by a fresh probe, had been served.
            const auto end = std::find_if(out.ops.begin(), out.ops.end(),
                                          [](const HeadlessOp& op) { return op.kind == HeadlessOp::Kind::EndModal; });
            ASSERT_NE(end, out.ops.end());
            const auto refresh = std::find_if(std::make_reverse_iterator(end), out.ops.rend(), [](const HeadlessOp& op) {
                return op.kind == HeadlessOp::Kind::Enable && op.id == IDC_UPDATE;
            });
            ASSERT_NE(refresh, out.ops.rend());
            EXPECT_TRUE(refresh->flag) << "the worker's refresh of the button came after the window ended";
        }
        EXPECT_FALSE(out.workerRunningAtEnd);
        EXPECT_FALSE(out.packageOpenAtEnd);
    }
}

}  // namespace
