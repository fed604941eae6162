// The Windows HID backend where no controller is needed: the interface list,
// opening what is not there, every operation on a handle that is not open,
// a device watch that starts and stops cleanly, and the bounds of reads and
// writes, shown on a named pipe that stands in for a device which takes or
// sends a report only when the test lets it (the backend's reads and writes
// are the same overlapped ReadFile and WriteFile on any handle). Reads and
// writes on a controller run against the virtual hidraw node, which Wine
// shows as a HID interface.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hid/win/win_hid_backend.h"

namespace {

using platform::hid::Access;
using platform::hid::Handle;
using platform::hid::kInvalidHandle;
using platform::hid::kReportSize;
using platform::hid::OpenError;
using platform::hid::ReadStatus;
using platform::hid::WinHidBackend;
using Report = std::uint8_t[kReportSize];

TEST(WinHid, InterfacesAreListedWithPathsInAStableOrder) {
    platform::hid::WinHidBackend hid;
    const auto first = hid.Enumerate();
    for (const auto& i : first) EXPECT_FALSE(i.path.empty());
    const auto again = hid.Enumerate();
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t n = 0; n < first.size(); ++n) {
        EXPECT_EQ(again[n].path, first[n].path);
        EXPECT_EQ(again[n].vendorId, first[n].vendorId);
        EXPECT_EQ(again[n].productId, first[n].productId);
    }
}

TEST(WinHid, WhatIsNotThereOrNotOpenFailsAtOnce) {
    platform::hid::WinHidBackend hid;
    for (Access access : {Access::Read, Access::Write, Access::ReadWrite}) {
        const auto opened = hid.Open(R"(\\?\hid#vid_5a54&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030})", access);
        EXPECT_EQ(opened.handle, platform::hid::kInvalidHandle);
        EXPECT_NE(opened.error, OpenError::None);
    }
    EXPECT_EQ(hid.Open("C:\\no such folder\\no such device", Access::Read).error, OpenError::NotFound);

    std::uint8_t report[platform::hid::kReportSize] = {0, 0xAB};
    for (platform::hid::Handle h : {platform::hid::kInvalidHandle, platform::hid::Handle{7}}) {
        EXPECT_EQ(hid.Read(h, report, 1000), ReadStatus::Error);
        EXPECT_FALSE(hid.Write(h, report));
        hid.Close(h);  // nothing to close
    }
    EXPECT_EQ(report[1], 0xAB);  // untouched
}

TEST(WinHid, AWatchStartsAndStopsAndStartsAgain) {
    platform::hid::WinHidBackend hid;
    for (int round = 0; round < 2; ++round) {
        auto watch = hid.StartWatch([](platform::hid::DeviceEvent, const std::string&) {});
        ASSERT_NE(watch, nullptr) << round;
        watch.reset();  // returns once the watch's thread has ended
    }
}

// A device that moves reports only when told: the server end of a message
// pipe whose client end the backend opens by its path, with no buffer
// towards the device: a report written to the device stays pending until
// Take(). One the device sends waits in the pipe for the next read.
class PipeDevice {
public:
    PipeDevice() {
        static std::atomic<int> serial{0};
        path_ = "\\\\.\\pipe\\zentiq-hid-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(serial++);
        const std::wstring wide(path_.begin(), path_.end());
        server_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 0, 0,
                                   nullptr);
    }
    ~PipeDevice() {
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    }
    PipeDevice(const PipeDevice&) = delete;
    PipeDevice& operator=(const PipeDevice&) = delete;

    bool Ready() const { return server_ != INVALID_HANDLE_VALUE; }
    const std::string& Path() const { return path_; }

    // The bytes of one report written to the device, waiting for it if none
    // is pending; empty when the client end is gone.
    std::string Take() {
        char bytes[2 * kReportSize];
        DWORD got = 0;
        if (!ReadFile(server_, bytes, sizeof bytes, &got, nullptr)) return {};
        return std::string(bytes, got);
    }
    // How many bytes of written reports wait for the device now.
    DWORD Pending() const {
        DWORD available = 0;
        PeekNamedPipe(server_, nullptr, 0, nullptr, &available, nullptr);
        return available;
    }
    bool Send(std::uint8_t marker) {
        Report report = {};
        report[1] = marker;
        DWORD put = 0;
        return WriteFile(server_, report, kReportSize, &put, nullptr) && put == kReportSize;
    }

private:
    std::string path_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
};

std::string Bytes(const Report& report) { return std::string(reinterpret_cast<const char*>(report), kReportSize); }

// A cancel that a driver does not honour: the transfer goes on.
bool IgnoreCancel(void*, void*) { return true; }

// Runs `act` on the device after the test's own thread has signalled, or
// after a long safety bound when it never does (a call that does not return
// then fails the test instead of hanging it).
class Later {
public:
    template <class Act>
    explicit Later(Act act)
        : thread_([this, act] {
              std::unique_lock lock(mutex_);
              signalled_.wait_for(lock, std::chrono::seconds(30), [this] { return go_; });
              late_ = !go_;
              lock.unlock();
              act();
          }) {}
    ~Later() {
        Now();
        if (thread_.joinable()) thread_.join();
    }
    void Now() {
        std::lock_guard lock(mutex_);
        go_ = true;
        signalled_.notify_all();
    }
    bool Late() {
        thread_.join();
        return late_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    bool go_ = false, late_ = false;
    std::thread thread_;
};

class WinHidTransfer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(device_.Ready()); }
    Handle OpenDevice(WinHidBackend& hid) {
        const auto opened = hid.Open(device_.Path(), Access::ReadWrite);
        EXPECT_NE(opened.handle, kInvalidHandle) << device_.Path();
        return opened.handle;
    }
    PipeDevice device_;
};

// A write that the device does not take gives up after the time-out it was
// given, however short, and nothing of it reaches the device afterwards; a
// write the device takes in time goes through with its bytes as given.
TEST_F(WinHidTransfer, AWriteNotTakenEndsAtItsTimeOutAndLeavesNothingBehind) {
    WinHidBackend hid;
    const Handle h = OpenDevice(hid);
    Report report = {0, 0x11, 0x22};
    for (std::uint32_t timeoutMs : {0u, 1u, 50u}) {
        SCOPED_TRACE(timeoutMs);
        EXPECT_FALSE(hid.Write(h, report, timeoutMs));
        EXPECT_EQ(device_.Pending(), 0u) << "a cancelled write reached the device";
    }
    std::string taken;
    std::thread device([&] { taken = device_.Take(); });
    EXPECT_TRUE(hid.Write(h, report));
    device.join();
    EXPECT_EQ(taken, Bytes(report));
    hid.Close(h);
}

// A write waits for the device as long as its time-out allows, past the two
// seconds that were once the bound whatever the caller asked: a controller
// busy with an erase may hold off a report that long.
TEST_F(WinHidTransfer, AWriteWaitsForASlowDeviceAsLongAsItsTimeOutAllows) {
    WinHidBackend hid;
    const Handle h = OpenDevice(hid);
    Report report = {0, 0x33};
    std::atomic<bool> returned{false};
    bool written = false;
    std::thread write([&] {
        written = hid.Write(h, report, 60000);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(returned) << "the write gave up before the device was ready";
    EXPECT_EQ(device_.Take(), Bytes(report));
    write.join();
    EXPECT_TRUE(written);
    hid.Close(h);
}

// A read that expires leaves nothing behind: a report the device sends
// afterwards is read once, by the next read, and a read after that waits.
TEST_F(WinHidTransfer, AReportAfterAnExpiredReadIsReadOnce) {
    WinHidBackend hid;
    const Handle h = OpenDevice(hid);
    Report report;
    std::memset(report, 0xEE, kReportSize);
    for (std::uint32_t timeoutMs : {0u, 1u, 50u}) EXPECT_EQ(hid.Read(h, report, timeoutMs), ReadStatus::Timeout);
    EXPECT_EQ(report[1], 0xEE);
    ASSERT_TRUE(device_.Send(0x44));
    EXPECT_EQ(hid.Read(h, report, 5000), ReadStatus::Report);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], 0x44);
    EXPECT_EQ(hid.Read(h, report, 50), ReadStatus::Timeout);
    hid.Close(h);
}

// A transfer that does not end when it is cancelled (a driver that does not
// answer the cancel) is waited for only so long: the call returns a failure,
// and the device is lost from then on, every later call failing at once. Its
// late end lands in memory that is still the backend's: a write's device
// receives the report as it was given (the caller's array has changed
// since); a read's report is never handed to a later read.
TEST_F(WinHidTransfer, ATransferThatIgnoresItsCancelLosesTheDeviceHarmlessly) {
    WinHidBackend hid(IgnoreCancel);
    const Handle h = OpenDevice(hid);

    Report report = {0, 0x55, 0x66};
    const std::string given = Bytes(report);
    std::string taken;
    {
        Later device([&] { taken = device_.Take(); });
        EXPECT_FALSE(hid.Write(h, report, 50));
        std::memset(report, 0xAA, kReportSize);  // the caller's array is its own again
        device.Now();
        EXPECT_FALSE(device.Late()) << "the write waited for the device, not for its bound";
    }
    EXPECT_EQ(taken, given);
    EXPECT_FALSE(hid.Write(h, report, 50));
    EXPECT_EQ(hid.Read(h, report, 50), ReadStatus::Error);
    EXPECT_EQ(hid.OpenHandleCount(device_.Path()), 1u);
    hid.Close(h);
    EXPECT_EQ(hid.OpenHandleCount(device_.Path()), 0u);
}

TEST_F(WinHidTransfer, AReadThatIgnoresItsCancelLosesTheDeviceHarmlessly) {
    WinHidBackend hid(IgnoreCancel);
    const Handle h = OpenDevice(hid);
    Report report;
    std::memset(report, 0xEE, kReportSize);
    {
        Later device([&] { device_.Send(0x77); });
        EXPECT_EQ(hid.Read(h, report, 50), ReadStatus::Error);
        device.Now();
        EXPECT_FALSE(device.Late()) << "the read waited for the device, not for its bound";
    }
    // The report the stuck read took is not handed to the next read, and
    // neither is one sent after it.
    ASSERT_TRUE(device_.Send(0x78));
    EXPECT_EQ(hid.Read(h, report, 1000), ReadStatus::Error);
    EXPECT_EQ(report[1], 0xEE);
    EXPECT_FALSE(hid.Write(h, report, 50));
    hid.Close(h);
    EXPECT_EQ(hid.OpenHandleCount(), 0u);
}

// The backend's count of system handles: per interface, whatever the case of
// the path (a file stands in for an interface that takes several handles).
TEST(WinHid, TheOpenHandleCountFollowsTheSystemHandles) {
    wchar_t folder[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"zhc", 0, file), 0u);
    std::string path;
    for (const wchar_t* c = file; *c; ++c) path += static_cast<char>(*c);  // ASCII in a fresh prefix
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    WinHidBackend hid;
    EXPECT_EQ(hid.OpenHandleCount(), 0u);
    const Handle a = hid.Open(path, Access::ReadWrite).handle;
    const Handle b = hid.Open(upper, Access::Read).handle;
    ASSERT_NE(a, kInvalidHandle);
    ASSERT_NE(b, kInvalidHandle);
    EXPECT_EQ(hid.OpenHandleCount(path), 2u);
    EXPECT_EQ(hid.OpenHandleCount(upper), 2u);
    EXPECT_EQ(hid.OpenHandleCount(path + "x"), 0u);
    EXPECT_EQ(hid.OpenHandleCount(), 2u);
    hid.Close(a);
    EXPECT_EQ(hid.OpenHandleCount(path), 1u);
    hid.Close(a);  // twice: nothing more to close
    EXPECT_EQ(hid.OpenHandleCount(path), 1u);
    hid.Close(b);
    EXPECT_EQ(hid.OpenHandleCount(), 0u);
    // Every handle is closed: the file can go.
    EXPECT_TRUE(DeleteFileW(file));
}

}  // namespace
