// A controller plugged the way a desktop does it, seen through the real
// hidraw backend and its inotify watch on a fake tree by the real dialog:
// the node appears before the user may open it, access follows as
// attribute changes, and the window reads the controller once; a node whose
// access never comes is reported after about a second.
//
// Root is never refused by file modes, so the run happens in a child that
// has given up the capabilities that override them (it stays root, the
// owner of the nodes, and may still change their modes).
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hidraw/support/fake_tree.h"
#include "platform/debug.h"
#include "platform/gui/headless/headless_backend.h"
#include "platform/hid/hidraw/hidraw_backend.h"
#include "ui/UpdateDlg.h"
#include "zentiq_config.h"

namespace {

using platform::gui::HeadlessOp;

constexpr int kSkipped = 77;
constexpr DWORD kWaitMs = 10000;
// How long "nothing happens" is given to happen anyway: inotify delivers
// within microseconds, the window handles an event within milliseconds.
constexpr auto kQuietSpell = std::chrono::milliseconds(400);

// Drops the capabilities that let root ignore file modes; false if this
// process cannot (then modes cannot be tested here).
bool DropFileModeOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool ModesAreEnforced(const hidraw_test::FakeTree& tree) {
    const std::string probe = tree.root() + "/mode-probe";
    if (::mkfifo(probe.c_str(), 0) != 0) return false;
    const int fd = ::open(probe.c_str(), O_RDWR | O_NONBLOCK);
    const bool refused = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return refused;
}

int Count(const platform::gui::HeadlessBackend& window, HeadlessOp::Kind kind) {
    int n = 0;
    for (const HeadlessOp& op : window.Ops()) n += op.kind == kind;
    return n;
}

// The run in the child; returns what went wrong (empty: nothing).
std::string RunPlugTheDesktopWay(const hidraw_test::FakeTree& tree) {
    platform::hid::HidrawBackend hid(tree.sys(), tree.dev());
    platform::hid::ScopedBackend useHid(hid);
    platform::SetDebugEcho(false);
    platform::DebugCapture debug;
    platform::gui::HeadlessBackend window;
    window.Install();
    window.SetModalTimeout(60000);
    const std::u16string base = u"Zentiq Update v2.00";

    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    };
    auto waitFor = [&](const std::function<bool()>& condition) {
        return window.WaitUntil(condition, kWaitMs);
    };
    auto quietSpell = [&] {
        std::this_thread::sleep_for(kQuietSpell);
        window.WaitIdle(kWaitMs);
    };
    auto arrivals = [&] { return Count(window, HeadlessOp::Kind::Focus); };
    const std::string node = tree.Node("hidraw0");

    // The user's side; every step waits for what a person would see.
    auto playTheUser = [&] {
        window.WaitIdle(kWaitMs);
        check(!window.IsControlEnabled(IDC_UPDATE), "button enabled with no controller");

        // The kernel creates the node, root's alone.
        char hidId[32];
        std::snprintf(hidId, sizeof hidId, "0003:0000%04X:00003208",
                      static_cast<unsigned>(zentiq_config::kVendorId));
        tree.AddUevent("hidraw0", std::string("HID_ID=") + hidId + "\n");
        if (::mkfifo(node.c_str(), 0) != 0) {
            failures += "mkfifo failed\n";
            return;
        }
        quietSpell();
        check(!window.IsControlEnabled(IDC_UPDATE), "button enabled for a node the user may not open");
        check(arrivals() == 0, "arrival for a node the user may not open");
        check(!debug.Contains(u"permission denied"),
              "the permission line at the creation probe, before udev could grant access");

        // udev sets the mode and then grants the user access: two attribute
        // changes, one arrival.
        ::chmod(node.c_str(), 0600);
        ::chmod(node.c_str(), 0660);
        check(waitFor([&] {
                  return window.IsControlEnabled(IDC_UPDATE) && window.FocusedControl() == IDC_UPDATE;
              }),
              "the access did not make an arrival (button enabled and focused)");
        quietSpell();
        check(arrivals() == 1, "arrivals after the access: " + std::to_string(arrivals()));

        // Another attribute change of the node already read changes nothing.
        const auto opsBefore = window.Ops().size();
        ::chmod(node.c_str(), 0640);
        quietSpell();
        check(arrivals() == 1, "an attribute change of a known node made an arrival");
        check(window.IsControlEnabled(IDC_UPDATE), "an attribute change of a known node disabled the button");
        for (std::size_t i = opsBefore; i < window.Ops().size(); ++i) {
            failures += "window changed by an attribute change: " + window.Transcript()[i] + "\n";
        }

        // Unplugged: the removal that the probe confirms.
        std::filesystem::remove_all(tree.sys() + "/class/hidraw/hidraw0");
        ::unlink(node.c_str());
        check(waitFor([&] { return !window.IsControlEnabled(IDC_UPDATE) && window.Title() == base; }),
              "the removal did not reach the window");
        check(waitFor([&] { return debug.Contains(base); }), "no debug line for the removal");

        // Plugged again, and this time the access never comes (no udev
        // rule): after about a second the window looks again on its own and
        // says why the controller stays out of reach.
        tree.AddUevent("hidraw0", std::string("HID_ID=") + hidId + "\n");
        ::mkfifo(node.c_str(), 0);
        char line[96];
        std::snprintf(line, sizeof line, "cannot open %s (%04x:3208): permission denied\n", node.c_str(),
                      static_cast<unsigned>(zentiq_config::kVendorId));
        const std::u16string expected(line, line + std::strlen(line));
        check(waitFor([&] { return debug.Contains(expected); }),
              "no permission line for a node that stays refused");
        check(!window.IsControlEnabled(IDC_UPDATE), "button enabled for a node the user may not open");
    };

    CUpdateDlg dialog;
    std::thread user([&] {
        if (window.WaitForModalLoop(kWaitMs)) {
            playTheUser();
        } else {
            failures += "the dialog did not start\n";
        }
        window.Close();
    });
    dialog.DoModal();
    user.join();
    return failures;
}

TEST(HidrawArrival, NodeFirstAccessLaterIsOneArrivalAndLaterChangesAreNothing) {
    hidraw_test::FakeTree tree;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::geteuid() == 0 && !DropFileModeOverride()) ::_exit(kSkipped);
        if (!ModesAreEnforced(tree)) ::_exit(kSkipped);
        const std::string failures = RunPlugTheDesktopWay(tree);
        if (!failures.empty()) {
            (void)!::write(report[1], failures.data(), failures.size());
        }
        ::_exit(failures.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string failures;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kSkipped) {
        GTEST_SKIP() << "file modes cannot be enforced here (no way to give up overriding them)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << failures;
}

}  // namespace
