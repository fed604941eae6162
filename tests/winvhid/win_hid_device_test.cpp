// The Windows HID backend with a controller: zentiq-vhid serves emulated
// controllers on virtual hidraw nodes, Wine's HID bus shows them as HID
// interfaces, and the tests plug and unplug them through the relay. Under
// Wine a report's round trip takes a millisecond or two with a tail of about
// a tenth of a second, so nothing here asserts a time: reads that expire are
// retried, and every wait has a generous bound so that a fault fails the test
// instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/BootChannel.h"
#include "link/Hid.h"
#include "platform/hid/win/win_hid_backend.h"
#include "support/relay.h"

namespace {

using platform::hid::Access;
using platform::hid::DeviceEvent;
using platform::hid::Handle;
using platform::hid::InterfaceInfo;
using platform::hid::kInvalidHandle;
using platform::hid::kReportSize;
using platform::hid::ReadStatus;
using Clock = std::chrono::steady_clock;
using Report = std::uint8_t[kReportSize];

// Wine's HID bus notices a node within a fraction of a second; this bound is
// only there so that a controller that never shows fails the test.
constexpr auto kAppearBound = std::chrono::seconds(15);
constexpr std::uint16_t kInfo = kBootCmdGetInfo, kErase = kBootCmdErase, kWriteValue = kBootCmdWriteValue;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool SamePath(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

std::string IdsInPath(std::uint16_t vendor, std::uint16_t product) {
    char text[32];
    std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", vendor, product);
    return text;
}

// A boot-mode command frame (after the report id): marker, command,
// parameter 0, data length, operation length, address, payload.
void Frame(Report& report, std::uint16_t command, std::uint32_t dataLength = 0) {
    std::memset(report, 0, kReportSize);
    std::uint8_t* frame = report + 1;
    frame[BootCommand::kMarker] = kBootFrameMarker;
    frame[BootCommand::kCommand] = static_cast<std::uint8_t>(command);
    frame[BootCommand::kCommand + 1] = static_cast<std::uint8_t>(command >> 8);
    for (int i = 0; i < 4; ++i)
        frame[BootCommand::kDataLength + i] = static_cast<std::uint8_t>(dataLength >> (8 * i));
    if (command == kWriteValue) {
        const std::uint32_t address = 1024;  // clear of the serial and version words
        for (int i = 0; i < 4; ++i)
            frame[BootCommand::kAddress + i] = static_cast<std::uint8_t>(address >> (8 * i));
        frame[BootCommand::kPayload] = 0x5A;
    }
}

// The command an acknowledgement (after the report id) answers, or -1 when
// the report is no acknowledgement of a done command.
int AckedCommand(const Report& report) {
    const std::uint8_t* ack = report + 1;
    if (report[0] != 0 || ack[BootAck::kZero] != 0x00 || ack[BootAck::kMarker] != kBootFrameMarker)
        return -1;
    if ((ack[BootAck::kStatus] | ack[BootAck::kStatus + 1] << 8) != kBootStatusDone) return -1;
    return ack[BootAck::kCommand] | ack[BootAck::kCommand + 1] << 8;
}

class WinHidDevice : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& [name, info] : plugged_) {
            winvhid::Ask("unplug " + name);
            WaitGone(info.path);
        }
    }

    // Plugs controller `name` (options only the first time) and returns its
    // interface as Enumerate lists it once Wine shows it.
    std::optional<InterfaceInfo> Plug(const std::string& name, const std::string& options,
                                      std::uint16_t vendor, std::uint16_t product) {
        std::set<std::string> before;
        for (const auto& i : hid_.Enumerate()) before.insert(i.path);
        const std::string answer =
            winvhid::Ask("plug " + name + (options.empty() ? "" : " " + options));
        EXPECT_EQ(answer.rfind("ok hidraw", 0), 0u) << "plug " << name << ": " << answer;
        const auto info = WaitListed([&](const InterfaceInfo& i) {
            return i.vendorId == vendor && i.productId == product && !before.count(i.path);
        });
        EXPECT_TRUE(info) << name << " never appeared";
        if (info) plugged_.emplace_back(name, *info);
        return info;
    }

    void Unplug(const std::string& name) {
        EXPECT_EQ(winvhid::Ask("unplug " + name), "ok");
        for (auto it = plugged_.begin(); it != plugged_.end(); ++it) {
            if (it->first != name) continue;
            EXPECT_TRUE(WaitGone(it->second.path)) << name << " is still listed";
            plugged_.erase(it);
            return;
        }
    }

    template <class Match>
    std::optional<InterfaceInfo> WaitListed(Match match) {
        const auto end = Clock::now() + kAppearBound;
        do {
            for (const auto& i : hid_.Enumerate()) {
                if (match(i)) return i;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return std::nullopt;
    }

    bool WaitGone(const std::string& path) {
        const auto end = Clock::now() + kAppearBound;
        do {
            const auto now = hid_.Enumerate();
            if (std::none_of(now.begin(), now.end(),
                             [&](const InterfaceInfo& i) { return i.path == path; })) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return false;
    }

    // The two handles the program keeps on its controller.
    struct Pair {
        Handle reader = kInvalidHandle, writer = kInvalidHandle;
    };
    Pair OpenPair(const std::string& path) {
        Pair pair{hid_.Open(path, Access::Read).handle, hid_.Open(path, Access::Write).handle};
        EXPECT_NE(pair.reader, kInvalidHandle) << path;
        EXPECT_NE(pair.writer, kInvalidHandle) << path;
        return pair;
    }
    void ClosePair(const Pair& pair) {
        hid_.Close(pair.reader);
        hid_.Close(pair.writer);
    }

    // Asks the controller for its information and returns the command the
    // report read back acknowledges (-1: none came or it was no
    // acknowledgement).
    int AskInformation(const Pair& pair) {
        Report frame, report;
        Frame(frame, kInfo, 44);
        if (!hid_.Write(pair.writer, frame)) return -1;
        return ReadSoon(pair.reader, report) == ReadStatus::Report ? AckedCommand(report) : -1;
    }

    // Reads until a report comes, retrying expired reads, within a bound.
    ReadStatus ReadSoon(Handle h, Report& report) {
        const auto end = Clock::now() + kAppearBound;
        ReadStatus status;
        do {
            status = hid_.Read(h, report, 100);
        } while (status == ReadStatus::Timeout && Clock::now() < end);
        return status;
    }

    // Finds the controller as the window's probe does and opens the link's
    // two handles, as a press of the button does.
    static bool OpenLink(CHid& link) {
        HANDLE probe = INVALID_HANDLE_VALUE;
        if (!link.FindDevice(probe)) return false;
        platform::hid::CurrentBackend()->Close(reinterpret_cast<Handle>(probe));
        return link.OpenDevice();
    }

    // Asks for the controller's information through the link; the status of
    // the read that answered (WAIT_OBJECT_0 with the answer in `in`).
    static DWORD AskThroughLink(CHid& link, BYTE (&in)[64]) {
        Report frame;
        Frame(frame, kInfo, 44);
        if (!link.WriteHid(frame + 1, 64)) return WAIT_FAILED;
        DWORD status = WAIT_TIMEOUT;
        const auto end = Clock::now() + kAppearBound;
        while (status == WAIT_TIMEOUT && Clock::now() < end) status = link.ReadHid(in, 64);
        return status;
    }

    platform::hid::WinHidBackend hid_;
    std::vector<std::pair<std::string, InterfaceInfo>> plugged_;
};

// Enumerate lists a plugged controller with its ids, and the link layer's
// search takes exactly the supported ones, with the right kind.
TEST_F(WinHidDevice, EnumerationAndTheLinkLayersSearch) {
    platform::hid::ScopedBackend use(hid_);
    struct Case {
        const char* name;
        const char* options;  // nullptr: nothing plugged
        std::uint16_t vendor, product;
        bool supported;
        std::int32_t boot;
    };
    const std::uint16_t maker = MakerVendorId();
    const Case cases[] = {
        {"nothing", nullptr, 0, 0, false, 0},
        {"enum-boot", "mode=boot", maker, kProductBoot, true, 1},
        {"enum-app", "mode=app", maker, kProductApplication, true, 0},
        {"enum-alt", "mode=app vendor=0x0483 product=0x5750", kVendorApplicationAlt,
         kProductApplication, true, 0},
        {"enum-other", "mode=app vendor=0x1209 product=0x0001", 0x1209, 0x0001, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<InterfaceInfo> pad;
        if (c.options) {
            pad = Plug(c.name, c.options, c.vendor, c.product);
            ASSERT_TRUE(pad);
            EXPECT_NE(Lower(pad->path).find(IdsInPath(c.vendor, c.product)), std::string::npos)
                << pad->path;
            // Read through the handle without access, as the ids are: the
            // emulated controller's reports, and those of the foreign device
            // with the same report descriptor, are 64 bytes and the id.
            EXPECT_EQ(pad->inputReportLength, kReportSize);
            EXPECT_EQ(pad->outputReportLength, kReportSize);
        } else {
            // Only Wine's own devices: none of them is a controller.
            for (const auto& i : hid_.Enumerate()) {
                EXPECT_FALSE(IsSupportedController(i.vendorId, i.productId)) << i.path;
            }
            EXPECT_EQ(hid_.OpenHandleCount(), 0u);
        }
        g_bBootDevice = 1 - c.boot;  // a stale kind must be replaced
        CHid link;
        HANDLE handle = INVALID_HANDLE_VALUE;
        ASSERT_EQ(link.FindDevice(handle), c.supported ? TRUE : FALSE);
        if (c.supported) {
            EXPECT_NE(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(link.m_DevicePath.ToUtf8(), pad->path);
            EXPECT_EQ(g_bBootDevice, c.boot);
            EXPECT_EQ(hid_.OpenHandleCount(), 1u);  // the probe's, and nothing of another device
            hid_.Close(reinterpret_cast<Handle>(handle));
        } else {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(hid_.OpenHandleCount(), 0u) << "a device that is not ours was opened";
        }
        if (c.options) Unplug(c.name);
    }
}

// One 65-byte command through the link layer, its acknowledgement read back
// with the controller's information in it.
TEST_F(WinHidDevice, AWrittenCommandIsAnsweredAndReadBack) {
    platform::hid::ScopedBackend use(hid_);
    ASSERT_TRUE(Plug("echo", "mode=boot type=0x2002 version=4660", MakerVendorId(), kProductBoot));
    CHid link;
    ASSERT_TRUE(OpenLink(link));

    BYTE in[64] = {};
    ASSERT_EQ(AskThroughLink(link, in), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(in[0], 0x00);
    EXPECT_EQ(in[1], 0x05);
    EXPECT_EQ(in[2] | in[3] << 8, 0);      // done
    EXPECT_EQ(in[4] | in[5] << 8, kInfo);  // the command it answers
    EXPECT_EQ(in[18] | in[19] << 8, 0x2002);
    EXPECT_EQ(in[22] | in[23] << 8 | in[24] << 16 | in[25] << 24, 4660);
    EXPECT_FALSE(link.DeviceLost());
}

// A read that expires is cancelled and leaves nothing behind: a report the
// controller sends afterwards is read once by a later read, never lost to
// the cancelled one and never seen twice. The answers come at different
// moments against reads of 10 ms that keep expiring, so some land while a
// read is pending, some while it is being cancelled, some between reads.
TEST_F(WinHidDevice, AReportAfterAReadTimedOutIsReadExactlyOnce) {
    const auto pad = Plug("late", "mode=boot", MakerVendorId(), kProductBoot);
    ASSERT_TRUE(pad);
    const Pair pair = OpenPair(pad->path);
    const Handle reader = pair.reader, writer = pair.writer;

    Report report;
    std::memset(report, 0xEE, kReportSize);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(hid_.Read(reader, report, 10), ReadStatus::Timeout);
    EXPECT_EQ(report[1], 0xEE);  // untouched by an expired read

    // Asked only after the time-outs: the next read that waits long enough
    // gets the answer.
    EXPECT_EQ(AskInformation(pair), kInfo);

    Report frame;

    const std::uint16_t commands[] = {kErase, kWriteValue, kInfo};
    const int delaysMs[] = {0, 3, 7, 10, 15, 25, 40};
    int round = 0;
    for (int delay : delaysMs) {
        for (std::uint16_t command : commands) {
            SCOPED_TRACE(testing::Message() << "round " << round++ << ", answer after " << delay
                                            << " ms to command " << command);
            Frame(frame, command, command == kWriteValue ? 4 : command == kInfo ? 44 : 0);
            std::atomic<bool> written{false};
            std::thread send([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                written = hid_.Write(writer, frame);
            });
            int reports = 0, acked = -1;
            const auto end = Clock::now() + kAppearBound;
            while (reports == 0 && Clock::now() < end) {
                const ReadStatus status = hid_.Read(reader, report, 10);
                ASSERT_NE(status, ReadStatus::Error);
                if (status == ReadStatus::Report) {
                    ++reports;
                    acked = AckedCommand(report);
                }
            }
            send.join();
            ASSERT_TRUE(written);
            ASSERT_EQ(reports, 1);
            EXPECT_EQ(acked, command);
            // Nothing more to come: no second copy, nothing held back.
            for (int i = 0; i < 3; ++i) ASSERT_EQ(hid_.Read(reader, report, 20), ReadStatus::Timeout);
        }
    }
    ClosePair(pair);
}

// An unplug ends a read that would otherwise wait for seconds, the handles
// fail from then on without waiting, and the controller plugged in again is
// found and answers.
TEST_F(WinHidDevice, AnUnplugEndsAPendingReadAndAReplugWorks) {
    const auto pad = Plug("pulled", "mode=boot", MakerVendorId(), kProductBoot);
    ASSERT_TRUE(pad);
    const Pair pair = OpenPair(pad->path);

    Report report;
    std::memset(report, 0xEE, kReportSize);
    std::atomic<bool> ended{false};
    ReadStatus pending = ReadStatus::Report;
    std::thread read([&] {
        pending = hid_.Read(pair.reader, report, 60000);
        ended = true;
    });
    // Nothing is sent, so the read is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended);
    Unplug("pulled");
    read.join();
    // A read that ran to its time-out would have missed the unplug.
    EXPECT_EQ(pending, ReadStatus::Error);
    EXPECT_EQ(report[1], 0xEE);

    // A read with a long time-out fails instead of waiting it out.
    EXPECT_EQ(hid_.Read(pair.reader, report, 60000), ReadStatus::Error);
    Report frame;
    Frame(frame, kInfo, 44);
    EXPECT_FALSE(hid_.Write(pair.writer, frame));
    ClosePair(pair);

    ASSERT_EQ(winvhid::Ask("plug pulled").rfind("ok hidraw", 0), 0u);
    const auto back = WaitListed([](const InterfaceInfo& i) {
        return i.vendorId == MakerVendorId() && i.productId == kProductBoot;
    });
    ASSERT_TRUE(back);
    plugged_.emplace_back("pulled", *back);
    {
        platform::hid::ScopedBackend use(hid_);
        CHid link;
        HANDLE probe = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(link.FindDevice(probe));
        hid_.Close(reinterpret_cast<Handle>(probe));
        EXPECT_EQ(link.m_DevicePath.ToUtf8(), back->path);
    }
    const Pair again = OpenPair(back->path);
    EXPECT_EQ(AskInformation(again), kInfo);
    ClosePair(again);
}

// However the link learns that its controller is gone, it holds no handle of
// it afterwards (the backend's own count): Windows finishes removing a
// controller that was pulled out only once every handle on it is closed, so
// that one plugged in again at once comes back. Wine drops a removed device
// at once whatever the handles, so only the count can show this here. After
// each loss the controller plugged in again is found and answers.
TEST_F(WinHidDevice, EveryLossLeavesNoHandleOfTheDevice) {
    platform::hid::ScopedBackend use(hid_);
    // How the link finds out that its controller was pulled out.
    enum class Loss { ReadFails, WriteFails, RemovalEvent, WorkersEnd };
    struct Case {
        const char* name;
        Loss loss;
        bool watch;  // the link watches the devices, as the program's does
    };
    const Case cases[] = {
        {"loss-read", Loss::ReadFails, false},
        {"loss-write", Loss::WriteFails, false},
        {"loss-removal", Loss::RemovalEvent, true},
        {"loss-worker", Loss::WorkersEnd, true},
    };
    // Pulls the controller out and lets the link find out as the case says.
    auto lose = [this](const Case& c, CHid& link) {
        const std::string path = link.m_DevicePath.ToUtf8();
        switch (c.loss) {
            case Loss::ReadFails: {
                link.SetTimeout(60000);  // the unplug ends the read, not its time-out
                DWORD status = WAIT_TIMEOUT;
                std::thread read([&] {
                    BYTE in[64];
                    status = link.ReadHid(in, 64);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                Unplug(c.name);
                read.join();
                EXPECT_EQ(status, static_cast<DWORD>(WAIT_FAILED));
                break;
            }
            case Loss::WriteFails: {
                Unplug(c.name);
                Report frame;
                Frame(frame, kInfo, 44);
                EXPECT_FALSE(link.WriteHid(frame + 1, 64));
                break;
            }
            case Loss::RemovalEvent: {
                // Nothing moves: the removal event alone closes the handles.
                Unplug(c.name);
                const auto end = Clock::now() + kAppearBound;
                while (hid_.OpenHandleCount(path) != 0 && Clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                break;
            }
            case Loss::WorkersEnd: {
                // The update's worker polls the controller when it is pulled
                // out, and the removal event comes while it reads; at its end
                // it lets go of what the update held, as the window has it do.
                std::thread worker([&] {
                    BYTE in[64];
                    const auto end = Clock::now() + kAppearBound;
                    while (!link.DeviceLost() && Clock::now() < end) link.ReadHid(in, 64);
                    link.CloseIfLost();
                    link.ReleaseClaim();
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                Unplug(c.name);
                worker.join();
                break;
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pad = Plug(c.name, "mode=boot", MakerVendorId(), kProductBoot);
        ASSERT_TRUE(pad);
        {
            CHid link;
            if (c.watch) {
                ASSERT_TRUE(link.RegisterNotify());
            }
            ASSERT_TRUE(OpenLink(link));
            ASSERT_EQ(hid_.OpenHandleCount(pad->path), 2u);
            EXPECT_TRUE(link.HoldsClaim());

            lose(c, link);
            EXPECT_TRUE(link.DeviceLost());
            EXPECT_EQ(hid_.OpenHandleCount(pad->path), 0u) << "a handle of the lost device is open";
            EXPECT_EQ(hid_.OpenHandleCount(), 0u);
            EXPECT_EQ(link.m_ReadHandle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(link.m_WriteHandle, INVALID_HANDLE_VALUE);
            EXPECT_FALSE(link.HoldsClaim());
            // Later reads and writes fail at once and open nothing.
            BYTE data[64] = {};
            EXPECT_EQ(link.ReadHid(data, 64), static_cast<DWORD>(WAIT_FAILED));
            EXPECT_FALSE(link.WriteHid(data, 4));
            EXPECT_EQ(hid_.OpenHandleCount(), 0u);

            // Plugged in again, it is found, opened afresh and answers.
            ASSERT_EQ(winvhid::Ask("plug " + std::string(c.name)).rfind("ok hidraw", 0), 0u);
            const auto back = WaitListed([](const InterfaceInfo& i) {
                return i.vendorId == MakerVendorId() && i.productId == kProductBoot;
            });
            ASSERT_TRUE(back);
            plugged_.emplace_back(c.name, *back);
            ASSERT_TRUE(OpenLink(link));
            EXPECT_FALSE(link.DeviceLost());
            BYTE in[64] = {};
            ASSERT_EQ(AskThroughLink(link, in), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_EQ(in[4] | in[5] << 8, kInfo);
        }
        EXPECT_EQ(hid_.OpenHandleCount(), 0u) << "the link's end left a handle open";
        Unplug(c.name);
    }
}

// The watch tells of the plug and the unplug at the path Enumerate gives, so
// that the program can tell its own controller's removal from another's.
TEST_F(WinHidDevice, TheWatchReportsArrivalAndRemovalAtTheListedPath) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<DeviceEvent, std::string>> events;
    auto watch = hid_.StartWatch([&](DeviceEvent event, const std::string& path) {
        std::lock_guard lock(mutex);
        events.emplace_back(event, path);
        changed.notify_all();
    });
    ASSERT_NE(watch, nullptr);
    auto waitFor = [&](DeviceEvent kind, const std::string& path) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        std::optional<std::string> seen;
        changed.wait_for(lock, kAppearBound, [&] {
            for (const auto& [event, at] : events) {
                if (event == kind && SamePath(at, path)) seen = at;
            }
            return seen.has_value();
        });
        return seen;
    };

    const auto pad = Plug("watched", "mode=app", MakerVendorId(), kProductApplication);
    ASSERT_TRUE(pad);
    const auto arrived = waitFor(DeviceEvent::Arrival, pad->path);
    ASSERT_TRUE(arrived) << "no arrival for " << pad->path;
    EXPECT_EQ(*arrived, pad->path);

    Unplug("watched");
    const auto removed = waitFor(DeviceEvent::Removal, pad->path);
    ASSERT_TRUE(removed) << "no removal for " << pad->path;
    EXPECT_EQ(*removed, pad->path);

    watch.reset();
    std::lock_guard lock(mutex);
    for (const auto& [event, at] : events) {
        if (event != DeviceEvent::Changed) {
            EXPECT_FALSE(at.empty());
        }
    }
}

}  // namespace
