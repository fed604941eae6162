#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "hidraw/support/fake_tree.h"
#include "platform/hid/hidraw/hidraw_backend.h"

namespace {

namespace fs = std::filesystem;
using platform::hid::Access;
using platform::hid::HidrawBackend;
using platform::hid::InterfaceInfo;
using platform::hid::kInvalidHandle;
using platform::hid::kReportSize;
using platform::hid::OpenError;
using platform::hid::ReadStatus;
using Report = std::array<std::uint8_t, kReportSize>;

using Listed = std::tuple<std::string, int, int>;

std::vector<Listed> Listing(const std::vector<InterfaceInfo>& found) {
    std::vector<Listed> out;
    for (const InterfaceInfo& i : found) {
        out.emplace_back(i.path, i.vendorId, i.productId);
    }
    return out;
}

// The descriptor at the far end of a FIFO, as the device would hold it.
class Fd {
public:
    Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

Report Filled(std::uint8_t value) {
    Report r;
    r.fill(value);
    return r;
}

ReadStatus ReadInto(HidrawBackend& backend, platform::hid::Handle h, Report& r, std::uint32_t ms) {
    return backend.Read(h, *reinterpret_cast<std::uint8_t(*)[kReportSize]>(r.data()), ms);
}

bool WriteFrom(HidrawBackend& backend, platform::hid::Handle h, const Report& r) {
    return backend.Write(h, *reinterpret_cast<const std::uint8_t(*)[kReportSize]>(r.data()));
}

class Hidraw : public ::testing::Test {
protected:
    hidraw_test::FakeTree tree;
    HidrawBackend backend{tree.sys(), tree.dev()};
};

TEST_F(Hidraw, EnumeratesInNumericOrderAndSkipsEntriesWithoutNodeOrUevent) {
    tree.AddInterface("hidraw10", "0003:00005A54:00003208");
    tree.AddInterface("hidraw2", "0003:00000483:00005750");
    tree.AddInterface("hidraw9", "0005:0000045E:000002FD");
    tree.AddUevent("hidraw3", "HID_ID=0003:00005A54:00005750\n");  // no node in dev
    tree.MakeFifo("dev/hidraw4");                                   // no entry in sys
    // A node may be a symlink; one that leads nowhere is no node.
    tree.AddUevent("hidraw5", "HID_ID=0003:00005A54:00005750\n");
    fs::create_symlink(tree.MakeFifo("elsewhere/pad"), tree.Node("hidraw5"));
    tree.AddUevent("hidraw6", "HID_ID=0003:00005A54:00005750\n");
    fs::create_symlink(tree.root() + "/elsewhere/gone", tree.Node("hidraw6"));
    // Names that are not hidraw<number> are not interfaces.
    tree.AddInterface("hidrawx", "0003:00005A54:00003208");
    tree.AddInterface("hidraw7a", "0003:00005A54:00003208");

    std::vector<Listed> expected = {
        {tree.Node("hidraw2"), 0x0483, 0x5750},
        {tree.Node("hidraw5"), 0x5A54, 0x5750},
        {tree.Node("hidraw9"), 0x045E, 0x02FD},
        {tree.Node("hidraw10"), 0x5A54, 0x3208},
    };
    EXPECT_EQ(Listing(backend.Enumerate()), expected);
}

TEST_F(Hidraw, TakesIdsFromWellFormedHidIdLinesOnly) {
    struct Case {
        const char* uevent;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
    };
    const Case cases[] = {
        {"HID_ID=0003:00005A54:00003208\n", {{0x5A54, 0x3208}}},
        {"DRIVER=x\nHID_ID=0003:00005a54:00005750\nHID_NAME=y\n", {{0x5A54, 0x5750}}},
        {"HID_ID=3:483:5750", {{0x0483, 0x5750}}},                // short fields, no newline
        {"HID_ID=0003:0000FFFF:00000000\n", {{0xFFFF, 0x0000}}},  // widest 16-bit id
        {"HID_NAME=no id here\n", std::nullopt},
        {"", std::nullopt},
        {"HID_ID=0003:00005A54\n", std::nullopt},                   // two fields
        {"HID_ID=0003:00005A54:00003208:1\n", std::nullopt},        // four fields
        {"HID_ID=0003:00005A54:\n", std::nullopt},                  // empty field
        {"HID_ID=0003:0000ZA54:00003208\n", std::nullopt},          // not hex
        {"HID_ID=0003:0x5A54:00003208\n", std::nullopt},            // prefix
        {"HID_ID=0003: 00005A54:00003208\n", std::nullopt},         // blank
        {"HID_ID=0003:00005A54:00003208 \n", std::nullopt},         // trailing blank
        {"HID_ID=0003:000005A54:00003208\n", std::nullopt},         // nine digits
        {"HID_ID=0003:00010483:00005750\n", std::nullopt},          // vendor above 16 bits
        {"HID_ID=0003:00005A54:00013208\n", std::nullopt},          // product above 16 bits
        {" HID_ID=0003:00005A54:00003208\n", std::nullopt},         // not at line start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uevent);
        hidraw_test::FakeTree t;
        t.AddUevent("hidraw0", c.uevent);
        t.MakeFifo("dev/hidraw0");
        std::vector<InterfaceInfo> found = HidrawBackend(t.sys(), t.dev()).Enumerate();
        if (!c.ids) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].vendorId, c.ids->first);
        EXPECT_EQ(found[0].productId, c.ids->second);
    }
}

TEST_F(Hidraw, EnumeratesNothingWithoutHidrawClass) {
    EXPECT_TRUE(HidrawBackend(tree.root() + "/nosys", tree.dev()).Enumerate().empty());
}

TEST_F(Hidraw, WriteSendsTheWholeReportInOnePiece) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    Fd device(node, O_RDONLY | O_NONBLOCK);
    auto opened = backend.Open(node, Access::Write);
    ASSERT_EQ(opened.error, OpenError::None);
    ASSERT_NE(opened.handle, kInvalidHandle);

    Report out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(i == 0 ? 0 : 0x80 + i);
    }
    ASSERT_TRUE(WriteFrom(backend, opened.handle, out));

    std::uint8_t received[200];
    ASSERT_EQ(::read(device.get(), received, sizeof received), static_cast<ssize_t>(kReportSize));
    EXPECT_EQ(received[0], 0);
    EXPECT_EQ(0, std::memcmp(received, out.data(), kReportSize));
    backend.Close(opened.handle);
}

TEST_F(Hidraw, WriteFailsOnHandlesThatCannotWrite) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    auto reader = backend.Open(node, Access::Read);
    ASSERT_EQ(reader.error, OpenError::None);
    Fd device(node, O_WRONLY | O_NONBLOCK);
    auto writer = backend.Open(tree.MakeFifo("dev/hidraw1"), Access::Read);
    backend.Close(writer.handle);

    const Report out = Filled(0);
    EXPECT_FALSE(WriteFrom(backend, reader.handle, out));  // opened for reading
    EXPECT_FALSE(WriteFrom(backend, writer.handle, out));  // closed
    EXPECT_FALSE(WriteFrom(backend, kInvalidHandle, out));
    EXPECT_FALSE(WriteFrom(backend, 4242, out));  // never handed out
    backend.Close(reader.handle);
}

TEST_F(Hidraw, ReadPlacesTheDataAfterTheReportId) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    auto opened = backend.Open(node, Access::Read);
    ASSERT_EQ(opened.error, OpenError::None);
    Fd device(node, O_WRONLY | O_NONBLOCK);

    std::uint8_t data[64];
    for (std::size_t i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    ASSERT_EQ(::write(device.get(), data, sizeof data), 64);
    Report in = Filled(0xEE);
    ASSERT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Report);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(0, std::memcmp(in.data() + 1, data, 64));

    // A short report: the rest of the data bytes are zero, not left over.
    ASSERT_EQ(::write(device.get(), "\x7F\x01\x02", 3), 3);
    in = Filled(0xEE);
    ASSERT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Report);
    Report expected = Filled(0);
    expected[1] = 0x7F;
    expected[2] = 0x01;
    expected[3] = 0x02;
    EXPECT_EQ(in, expected);
    backend.Close(opened.handle);
}

TEST_F(Hidraw, ReadTimesOutWithoutTouchingTheReport) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    auto opened = backend.Open(node, Access::Read);
    ASSERT_EQ(opened.error, OpenError::None);
    auto expectTimeout = [&] {
        for (std::uint32_t ms : {0u, 20u}) {
            SCOPED_TRACE(ms);
            Report in = Filled(0xAB);
            EXPECT_EQ(ReadInto(backend, opened.handle, in, ms), ReadStatus::Timeout);
            EXPECT_EQ(in, Filled(0xAB));
        }
    };
    expectTimeout();  // nobody has the other end yet
    Fd device(node, O_WRONLY | O_NONBLOCK);
    expectTimeout();  // the other end is there but silent
    backend.Close(opened.handle);
}

TEST_F(Hidraw, ReadAfterTheDeviceWentAwayIsAnErrorNotAReport) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    auto opened = backend.Open(node, Access::Read);
    ASSERT_EQ(opened.error, OpenError::None);
    Fd device(node, O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(::write(device.get(), "\x01", 1), 1);
    device.Reset();

    // A report that came before the hang-up is still delivered ...
    Report in = Filled(0xAB);
    ASSERT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Report);
    EXPECT_EQ(in[1], 0x01);
    // ... after it, the hang-up is an error at once, not a wait and not a report.
    in = Filled(0xAB);
    EXPECT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Error);
    EXPECT_EQ(in, Filled(0xAB));
    backend.Close(opened.handle);
}

TEST_F(Hidraw, ReadOnHandlesThatCannotReadIsAnError) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    Fd device(node, O_RDONLY | O_NONBLOCK);
    auto writer = backend.Open(node, Access::Write);
    ASSERT_EQ(writer.error, OpenError::None);
    auto closed = backend.Open(node, Access::Read);
    backend.Close(closed.handle);

    for (platform::hid::Handle h : {writer.handle, closed.handle, kInvalidHandle,
                                    platform::hid::Handle{4242}}) {
        SCOPED_TRACE(h);
        Report in = Filled(0xAB);
        EXPECT_EQ(ReadInto(backend, h, in, 5000), ReadStatus::Error);
        EXPECT_EQ(in, Filled(0xAB));
    }
    backend.Close(writer.handle);
}

TEST_F(Hidraw, HandlesAreNotReusedAfterClose) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    auto first = backend.Open(node, Access::Read);
    backend.Close(first.handle);
    auto second = backend.Open(node, Access::Read);
    ASSERT_EQ(second.error, OpenError::None);
    EXPECT_NE(second.handle, first.handle);
    backend.Close(first.handle);  // stale: must leave the new handle alone
    Report in = Filled(0xAB);
    EXPECT_EQ(ReadInto(backend, second.handle, in, 0), ReadStatus::Timeout);
    backend.Close(second.handle);
}

// A directory opens for reading but every read of it fails: the failure must
// not turn into a report. For writing it does not open at all, for a reason
// that is neither permission nor absence.
TEST_F(Hidraw, DirectoryInPlaceOfNodeFailsAsOtherError) {
    std::string node = tree.Node("hidraw0");
    fs::create_directory(node);
    EXPECT_EQ(backend.Open(node, Access::Write).error, OpenError::Other);
    EXPECT_EQ(backend.Open(node, Access::ReadWrite).error, OpenError::Other);

    auto opened = backend.Open(node, Access::Read);
    ASSERT_EQ(opened.error, OpenError::None);
    Report in = Filled(0xAB);
    EXPECT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Error);
    EXPECT_EQ(in, Filled(0xAB));
    backend.Close(opened.handle);
}

// A node that is readable but reads as end of file (as a regular empty file
// does) gives no data: that is an error, never an empty report.
TEST_F(Hidraw, ReadOfEndOfFileIsAnErrorNotAReport) {
    std::string node = tree.Node("hidraw0");
    std::ofstream{node};
    auto opened = backend.Open(node, Access::Read);
    ASSERT_EQ(opened.error, OpenError::None);
    Report in = Filled(0xAB);
    EXPECT_EQ(ReadInto(backend, opened.handle, in, 5000), ReadStatus::Error);
    EXPECT_EQ(in, Filled(0xAB));
    backend.Close(opened.handle);
}

TEST_F(Hidraw, OpenOfAMissingNodeIsNotFound) {
    for (Access access : {Access::Read, Access::Write, Access::ReadWrite}) {
        auto opened = backend.Open(tree.Node("hidraw7"), access);
        EXPECT_EQ(opened.error, OpenError::NotFound);
        EXPECT_EQ(opened.handle, kInvalidHandle);
    }
}

// Opening for writing must not wait for the far end: a FIFO nobody reads
// refuses at once (ENXIO) instead of blocking the caller.
TEST_F(Hidraw, OpenForWriteDoesNotWaitForTheOtherEnd) {
    auto opened = backend.Open(tree.MakeFifo("dev/hidraw0"), Access::Write);
    EXPECT_EQ(opened.error, OpenError::NotFound);
    EXPECT_EQ(opened.handle, kInvalidHandle);
}

// Root is never denied by file modes, so under root the open runs in a child
// that has given up root first.
TEST_F(Hidraw, OpenOfANodeWithoutAccessIsPermissionDenied) {
    std::string node = tree.MakeFifo("dev/hidraw0");
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    const bool root = ::geteuid() == 0;
    for (Access access : {Access::Read, Access::Write, Access::ReadWrite}) {
        SCOPED_TRACE(static_cast<int>(access));
        if (!root) {
            auto opened = backend.Open(node, access);
            EXPECT_EQ(opened.error, OpenError::PermissionDenied);
            EXPECT_EQ(opened.handle, kInvalidHandle);
            continue;
        }
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr uid_t kNobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(100);
            }
            auto opened = HidrawBackend(tree.sys(), tree.dev()).Open(node, access);
            ::_exit(opened.handle == kInvalidHandle ? static_cast<int>(opened.error) : 101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100) {
            GTEST_SKIP() << "cannot give up root here";
        }
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(OpenError::PermissionDenied));
    }
}

}  // namespace
