// The claim on a hidraw node is flock(2): another program that locks the
// node is kept out while the claim lives and gets it after; a process that
// dies lets go of it with its descriptors, however it dies; a new node under
// an old name is free. Regular files stand in for the nodes (flock works
// the same on any file; a FIFO with no reader does not open for writing).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hidraw/support/fake_tree.h"
#include "platform/hid/hidraw/hidraw_backend.h"

namespace {

using platform::hid::ClaimStatus;

enum : int { kLocked = 10, kWouldBlock = 11, kOtherError = 12 };

// Another program: opens the node and tries flock's exclusive lock once.
int AnotherProgramLocks(const std::string& node) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) ::_exit(kOtherError);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(kLocked);
        ::_exit(errno == EWOULDBLOCK ? kWouldBlock : kOtherError);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class HidrawClaim : public ::testing::Test {
protected:
    std::string MakeNode(const std::string& name) {
        const std::string node = tree.Node(name);
        std::ofstream(node).put('\0');
        return node;
    }

    hidraw_test::FakeTree tree;
    platform::hid::HidrawBackend hid{tree.sys(), tree.dev()};
};

TEST_F(HidrawClaim, KeepsOtherProgramsAndOtherClaimsOutUntilItEnds) {
    const std::string node = MakeNode("hidraw0");
    auto first = hid.ClaimDevice(node);
    ASSERT_EQ(first.status, ClaimStatus::Held);
    ASSERT_NE(first.claim, nullptr);

    EXPECT_EQ(AnotherProgramLocks(node), kWouldBlock);
    const auto second = hid.ClaimDevice(node);
    EXPECT_EQ(second.status, ClaimStatus::Busy);
    EXPECT_EQ(second.claim, nullptr);
    EXPECT_EQ(hid.ClaimDevice(MakeNode("hidraw1")).status, ClaimStatus::Held) << "another node is another claim";

    first.claim.reset();
    EXPECT_EQ(AnotherProgramLocks(node), kLocked);
    EXPECT_EQ(hid.ClaimDevice(node).status, ClaimStatus::Held);
}

TEST_F(HidrawClaim, AProgramThatDiesLetsGoOfIt) {
    const std::string node = MakeNode("hidraw0");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();  // holds it until killed
    }
    ::close(ready[1]);
    // Killed and reaped however this test ends: no chance to let go itself.
    struct Reap {
        pid_t pid;
        void Now() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
        }
        ~Reap() { Now(); }
    } reap{holder};
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(hid.ClaimDevice(node).status, ClaimStatus::Busy);

    reap.Now();
    EXPECT_EQ(hid.ClaimDevice(node).status, ClaimStatus::Held);
}

TEST_F(HidrawClaim, ANewNodeUnderAnOldNameIsFree) {
    const std::string node = MakeNode("hidraw0");
    const auto old = hid.ClaimDevice(node);
    ASSERT_EQ(old.status, ClaimStatus::Held);
    // The controller is unplugged and another one takes its node's name.
    ASSERT_EQ(::unlink(node.c_str()), 0);
    MakeNode("hidraw0");
    EXPECT_EQ(hid.ClaimDevice(node).status, ClaimStatus::Held);
}

TEST_F(HidrawClaim, AMissingNodeCannotBeClaimed) {
    EXPECT_EQ(hid.ClaimDevice(tree.Node("hidraw7")).status, ClaimStatus::Failed);
}

}  // namespace
