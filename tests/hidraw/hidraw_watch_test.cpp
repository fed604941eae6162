#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hidraw/support/fake_tree.h"
#include "platform/debug.h"
#include "platform/hid/hidraw/hidraw_backend.h"

namespace {

namespace fs = std::filesystem;
using platform::hid::DeviceEvent;
using platform::hid::HidrawBackend;
using Event = std::pair<DeviceEvent, std::string>;

constexpr auto kPatience = std::chrono::seconds(10);

// Collects the watch's events (they come on the watch's own thread).
class EventLog {
public:
    void Add(DeviceEvent kind, const std::string& path) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(kind, path);
        changed_.notify_all();
    }
    // Waits, with a bound, until `path` has been reported as `kind`.
    bool WaitFor(DeviceEvent kind, const std::string& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            for (const Event& e : events_) {
                if (e.first == kind && e.second == path) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Event> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class HidrawWatch : public ::testing::Test {
protected:
    std::unique_ptr<platform::hid::Watch> Start() {
        return backend.StartWatch([this](DeviceEvent kind, const std::string& path) { log.Add(kind, path); });
    }

    hidraw_test::FakeTree tree;
    HidrawBackend backend{tree.sys(), tree.dev()};
    EventLog log;
};

TEST_F(HidrawWatch, ReportsArrivalChangeAndRemovalOfHidrawNodesOnly) {
    tree.MakeFifo("elsewhere/pad");
    auto watch = Start();
    ASSERT_NE(watch, nullptr);

    tree.MakeFifo("dev/hidraw3");                                                   // node created
    ASSERT_EQ(::chmod(tree.Node("hidraw3").c_str(), 0660), 0);                      // permissions set
    fs::create_symlink(tree.root() + "/elsewhere/pad", tree.Node("hidraw4"));       // symlink appears
    tree.MakeFifo("dev/.tmp-node");
    fs::rename(tree.Node(".tmp-node"), tree.Node("hidraw5"));                       // moved in
    fs::rename(tree.Node("hidraw5"), tree.root() + "/elsewhere/hidraw5");           // moved out
    fs::remove(tree.Node("hidraw3"));                                               // node deleted
    // Other names in the directory are none of the watch's business.
    tree.MakeFifo("dev/other0");
    ASSERT_EQ(::chmod(tree.Node("other0").c_str(), 0600), 0);
    tree.MakeFifo("dev/hidra");
    tree.MakeFifo("dev/xhidraw1");
    fs::remove(tree.Node("other0"));
    tree.MakeFifo("dev/hidraw99");  // the last event: once it is seen, all are

    ASSERT_TRUE(log.WaitFor(DeviceEvent::Arrival, tree.Node("hidraw99")));
    std::vector<Event> expected = {
        {DeviceEvent::Arrival, tree.Node("hidraw3")},
        {DeviceEvent::Changed, tree.Node("hidraw3")},
        {DeviceEvent::Arrival, tree.Node("hidraw4")},
        {DeviceEvent::Arrival, tree.Node("hidraw5")},
        {DeviceEvent::Removal, tree.Node("hidraw5")},
        {DeviceEvent::Removal, tree.Node("hidraw3")},
        {DeviceEvent::Arrival, tree.Node("hidraw99")},
    };
    EXPECT_EQ(log.Events(), expected);
}

TEST_F(HidrawWatch, NoCallbackRunsOnceTheWatchIsDestroyed) {
    std::atomic<bool> entered{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> lateCallback{false};
    std::atomic<int> calls{0};
    auto watch = backend.StartWatch([&](DeviceEvent, const std::string&) {
        if (destroyed.load()) {
            lateCallback = true;
        }
        // A slow listener, caught in the middle by the destruction: the
        // destructor must wait until it has returned.
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (destroyed.load()) {
            lateCallback = true;
        }
        ++calls;
    });
    ASSERT_NE(watch, nullptr);

    // Keep the directory busy while the watch is torn down and after.
    std::atomic<bool> churn{true};
    std::thread churner([&] {
        for (int i = 0; churn.load(); i = (i + 1) % 50) {
            std::string node = tree.Node("hidraw" + std::to_string(i));
            ::mkfifo(node.c_str(), 0600);
            ::unlink(node.c_str());
        }
    });
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         !entered.load() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool sawEvents = entered.load();
    watch.reset();
    destroyed = true;
    const int callsAtDestruction = calls.load();

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    churn = false;
    churner.join();
    ASSERT_TRUE(sawEvents);
    EXPECT_FALSE(lateCallback.load());
    EXPECT_EQ(calls.load(), callsAtDestruction);
}

TEST_F(HidrawWatch, StopsAtOnceWhenNothingHappens) {
    auto watch = Start();
    ASSERT_NE(watch, nullptr);
    watch.reset();  // must return although no event ever woke the thread
    EXPECT_TRUE(log.Events().empty());
}

TEST_F(HidrawWatch, CannotWatchAMissingDirectory) {
    HidrawBackend missing(tree.sys(), tree.root() + "/nodev");
    EXPECT_EQ(missing.StartWatch([](DeviceEvent, const std::string&) {}), nullptr);
}

// With no inotify instance left for the user (the per-user limit), the watch
// says so and looks at the directory about once a second instead. The limit
// is used up in a child that has become another user, so no other program
// of this user loses its watches meanwhile.
TEST_F(HidrawWatch, WithoutInotifyLooksOnceASecond) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "using up the inotify instances needs a user of the test's own";
    }
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(tree.dev().c_str(), kNobody, kNobody), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for every instance the user may have, so that the instance
        // limit runs out before the descriptors do.
        unsigned long instances = 128;
        std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> instances;
        rlimit files{instances + 64, instances + 64};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(100);
        }
        for (unsigned long i = 0; i <= instances && ::inotify_init1(IN_CLOEXEC) >= 0; ++i) {
        }
        if (::inotify_init1(IN_CLOEXEC) >= 0) ::_exit(100);  // the limit did not run out

        platform::SetDebugEcho(false);
        platform::DebugCapture debug;
        auto watch = Start();
        if (!watch) ::_exit(1);
        if (debug.Lines().size() != 1 || debug.Lines()[0].find(u"cannot watch") != 0) ::_exit(2);
        tree.MakeFifo("dev/hidraw0");
        if (!log.WaitFor(DeviceEvent::Arrival, tree.Node("hidraw0"))) ::_exit(3);
        ::chmod(tree.Node("hidraw0").c_str(), 0600);
        if (!log.WaitFor(DeviceEvent::Changed, tree.Node("hidraw0"))) ::_exit(4);
        fs::remove(tree.Node("hidraw0"));
        if (!log.WaitFor(DeviceEvent::Removal, tree.Node("hidraw0"))) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) {
        GTEST_SKIP() << "cannot become another user or use up its inotify instances here";
    }
    // 1: no watch; 2: no debug line; 3, 4, 5: no arrival, change, removal.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
