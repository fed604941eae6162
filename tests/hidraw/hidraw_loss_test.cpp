// The hidraw backend against the fake /sys + /dev tree, with real descriptors:
// - a write the node does not take returns false within its time-out (the
//   kernel's own write of an output report may wait up to 5 s and cannot be
//   stopped), and the file refuses every later write;
// - after the node's loss, the program holds no descriptor of it: the link
//   (CHid) over this backend closes its handles and its claim, and a write
//   the kernel still held lets go of its descriptor once it returns.
//
// A FIFO whose buffer is full is a node that does not take a report: the
// write blocks until someone reads, as a device that holds off output
// reports does. No assertion is on elapsed time; ctest's time-out guards
// against a write that never returns.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hidraw/support/fake_tree.h"
#include "link/Hid.h"
#include "platform/hid/hidraw/hidraw_backend.h"

namespace {

namespace fs = std::filesystem;
using platform::hid::Access;
using platform::hid::HidrawBackend;
using platform::hid::kInvalidHandle;
using platform::hid::kReportSize;

// How long a test waits for something another thread does (the watch, a
// late write ending) before it fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(10);

class Fd {
public:
    Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The descriptors of this process that point to `node` (a removed node's
// link reads "<path> (deleted)"), leaving out the test's own.
std::vector<int> DescriptorsOf(const std::string& node, const std::set<int>& own) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (own.count(fd)) continue;
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind(node, 0) == 0) out.push_back(fd);
    }
    return out;
}

template <typename Condition>
bool Eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Fills the FIFO's buffer from a descriptor of its own, so that the next
// write of a whole report waits for a reader.
void FillFifo(const std::string& node) {
    Fd filler(node, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler.get(), 0);
    ::fcntl(filler.get(), F_SETPIPE_SZ, 4096);  // the smallest: fewer writes to fill it
    const std::vector<char> block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    while (::write(filler.get(), block.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

void Drain(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

std::string HidId(WORD vendor, WORD product) {
    char text[32];
    std::snprintf(text, sizeof text, "0003:%08X:%08X", vendor, product);
    return text;
}

const std::uint8_t kReport[kReportSize] = {0x00, 0x05, 0xC0};

TEST(HidrawBoundedWrite, AReportTheNodeDoesNotTakeFailsWithinItsTimeOutAndTheFileRefusesMore) {
    hidraw_test::FakeTree tree;
    HidrawBackend backend(tree.sys(), tree.dev());
    const std::string node = tree.MakeFifo("dev/hidraw0");
    Fd device(node, O_RDONLY | O_NONBLOCK);  // the device's end, which reads nothing
    const auto writer = backend.Open(node, Access::Write);
    ASSERT_NE(writer.handle, kInvalidHandle);
    ASSERT_TRUE(backend.Write(writer.handle, kReport, 1000)) << "a report the node takes";
    Drain(device.get());

    FillFifo(node);
    // Returns at all (the write itself would block until the FIFO is read),
    // and says the report was not taken.
    EXPECT_FALSE(backend.Write(writer.handle, kReport, 50));
    // The device is as good as gone: later writes fail at once, even those
    // that would now find room.
    Drain(device.get());
    EXPECT_FALSE(backend.Write(writer.handle, kReport, 1000));
    EXPECT_FALSE(backend.Write(writer.handle, kReport));

    // Closed while the late write may still be in the kernel: its descriptor
    // goes once the write has returned (the FIFO was drained above).
    backend.Close(writer.handle);
    const std::set<int> own = {device.get()};
    EXPECT_TRUE(Eventually([&] { return DescriptorsOf(node, own).empty(); }))
        << "a descriptor of the node stayed open after the late write";
}

// Closed, and the backend gone, while the kernel may still hold the write:
// the late completion touches nothing of theirs, and its descriptor goes
// once the write has returned.
TEST(HidrawBoundedWrite, ALateWriteOutlivesItsFileAndBackendHarmlessly) {
    hidraw_test::FakeTree tree;
    auto backend = std::make_unique<HidrawBackend>(tree.sys(), tree.dev());
    const std::string node = tree.MakeFifo("dev/hidraw0");
    Fd device(node, O_RDONLY | O_NONBLOCK);
    const auto writer = backend->Open(node, Access::Write);
    ASSERT_NE(writer.handle, kInvalidHandle);
    FillFifo(node);
    EXPECT_FALSE(backend->Write(writer.handle, kReport, 20));
    backend->Close(writer.handle);
    EXPECT_FALSE(backend->Write(writer.handle, kReport, 20));
    backend.reset();
    Drain(device.get());
    EXPECT_TRUE(Eventually([&] { return DescriptorsOf(node, {device.get()}).empty(); }));
}

// ---- the link over hidraw: nothing of a departed node stays open ---------

class LinkOverHidraw : public ::testing::Test {
protected:
    LinkOverHidraw() {
        tree.AddInterface("hidraw0", HidId(MakerVendorId(), kProductBoot));
        node = tree.Node("hidraw0");
    }

    hidraw_test::FakeTree tree;
    HidrawBackend backend{tree.sys(), tree.dev()};
    platform::hid::ScopedBackend use{backend};
    std::string node;
};

TEST_F(LinkOverHidraw, AfterTheNodesLossNoDescriptorOfItStaysOpen) {
    struct Case {
        const char* what;
        void (*lose)(CHid&, const std::string& node, int device);
    };
    const Case cases[] = {
        {"the node is removed (the watch sees it)",
         [](CHid& hid, const std::string& node, int) {
             ASSERT_EQ(::unlink(node.c_str()), 0);
             EXPECT_TRUE(Eventually([&] { return hid.DeviceLost(); })) << "the removal was not seen";
         }},
        {"a write the node does not take in time",
         [](CHid& hid, const std::string& node, int device) {
             FillFifo(node);
             hid.SetWriteTimeout(50);
             const BYTE frame[] = {0x05, 0xC0};
             EXPECT_FALSE(hid.WriteHid(frame, sizeof frame));
             EXPECT_TRUE(hid.DeviceLost());
             Drain(device);  // the late write returns
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!fs::exists(node)) tree.MakeFifo("dev/hidraw0");
        Fd device(node, O_RDONLY | O_NONBLOCK);  // the device's end
        ASSERT_GE(device.get(), 0);
        const std::set<int> own = {device.get()};
        CHid hid;
        ASSERT_TRUE(hid.IsDevicePresent());  // starts the watch, too
        ASSERT_TRUE(hid.OpenDevice());
        ASSERT_TRUE(hid.HoldsClaim());
        // The write handle, the read handle and the claim's descriptor.
        EXPECT_EQ(DescriptorsOf(node, own).size(), 3u);

        c.lose(hid, node, device.get());
        // A removal is seen on the watch's thread, which marks the device
        // lost before it lets go of the claim and the handles.
        EXPECT_TRUE(Eventually([&] { return !hid.HoldsClaim(); })) << "the claim is still held";
        EXPECT_TRUE(Eventually([&] { return DescriptorsOf(node, own).empty(); }))
            << DescriptorsOf(node, own).size() << " descriptors of the lost node are still open";
    }
}

}  // namespace
