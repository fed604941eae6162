// The emulated controller: strict about frames, faithful in what it answers,
// and safe to use from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "emulator/BootFrame.h"
#include "emulator/Bus.h"
#include "platform/timesource.h"
#include "ui/UpdateDlg.h"

namespace {

using platform::hid::Access;
using platform::hid::DeviceEvent;
using platform::hid::OpenError;
using platform::hid::ReadStatus;
using Bytes = std::vector<std::uint8_t>;

class EmulatorTest : public ::testing::Test {
protected:
    // Opens the controller at `path` both ways.
    void Open(const std::string& path) {
        writer = bus.Open(path, Access::Write).handle;
        reader = bus.Open(path, Access::Read).handle;
        ASSERT_NE(writer, platform::hid::kInvalidHandle);
        ASSERT_NE(reader, platform::hid::kInvalidHandle);
    }
    // Writes the report id 0 and then `data` as report bytes 1...
    bool Send(const Bytes& data) {
        std::uint8_t report[65] = {};
        std::memcpy(report + 1, data.data(), data.size());
        return bus.Write(writer, report);
    }
    // Reads one report; its 64 data bytes, or empty when none came.
    Bytes Receive() {
        std::uint8_t report[65];
        if (bus.Read(reader, report, 10) != ReadStatus::Report) return {};
        return Bytes(report + 1, report + 65);
    }
    static Bytes BootFrame(std::uint16_t command, std::uint32_t length, std::uint32_t opLength,
                           std::uint32_t address, const Bytes& payload = {}) {
        Bytes f(17, 0);
        f[0] = 0x05;
        f[1] = static_cast<std::uint8_t>(command);
        f[2] = static_cast<std::uint8_t>(command >> 8);
        for (int i = 0; i < 4; ++i) {
            f[5 + i] = static_cast<std::uint8_t>(length >> (8 * i));
            f[9 + i] = static_cast<std::uint8_t>(opLength >> (8 * i));
            f[13 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    static Bytes Message(const Bytes& m) {
        Bytes r{static_cast<std::uint8_t>(m.size())};
        r.insert(r.end(), m.begin(), m.end());
        return r;
    }
    static std::uint32_t Le32(const Bytes& b, std::size_t at) {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    }

    platform::VirtualTime time;
    platform::ScopedTimeSource useTime{time};
    emu::Bus bus;
    platform::hid::Handle writer = platform::hid::kInvalidHandle;
    platform::hid::Handle reader = platform::hid::kInvalidHandle;
};

struct Malformed {
    const char* name;
    emu::Mode mode;
    Bytes data;  // report bytes 1...
};

TEST_F(EmulatorTest, MalformedFramesAreRecordedAsViolations) {
    const Malformed cases[] = {
        {"boot marker", emu::Mode::Boot, {0x06, 0x03}},
        {"boot data length 47", emu::Mode::Boot, BootFrame(3, 47, 47, 0)},
        {"boot unknown command", emu::Mode::Boot, BootFrame(0x99, 0, 0, 0)},
        {"boot erase past flash", emu::Mode::Boot, BootFrame(4, 0, 0x100, (1u << 20) - 0x80)},
        {"boot write without data", emu::Mode::Boot, BootFrame(3, 0, 0, 0)},
        {"boot parameter set", emu::Mode::Boot, [] { auto f = BootFrame(0xC0, 44, 44, 0); f[3] = 1; return f; }()},
        {"app count 0", emu::Mode::Application, {0, 0x00, 0x1A, 1, 0, 0}},
        {"app first byte 1", emu::Mode::Application, Message({0x01, 0x1A, 1, 0, 0})},
        {"app type 4", emu::Mode::Application, Message({0x00, 0x04, 1, 0, 0})},
        {"app count beyond message", emu::Mode::Application, Message({0x00, 0x1D, 1, 0, 0, 0})},
        {"app payload length mismatch", emu::Mode::Application, Message({0x00, 0x16, 5, 0, 6, 3, 0, 1, 2})},
        {"app section info of 27", emu::Mode::Application,
         [] { Bytes m{0x00, 0x16, 30, 0, 1, 27, 0}; m.resize(4 + 30, 0); return Message(m); }()},
        {"app chunk before section", emu::Mode::Application, Message({0x00, 0x16, 4, 0, 0, 1, 0, 7})},
        {"app unknown command", emu::Mode::Application, Message({0x00, 0x16, 1, 0, 0x33})},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Controller& pad = bus.AddController({.mode = c.mode, .path = "/dev/emu/m" + std::to_string(n++)});
        Open(pad.Path());
        EXPECT_TRUE(Send(c.data));
        EXPECT_EQ(pad.Violations().size(), 1u);
        EXPECT_EQ(pad.Reports().size(), 1u);
    }
}

TEST_F(EmulatorTest, ReportWithANonZeroIdIsAViolation) {
    emu::Controller& pad = bus.AddController();
    Open(pad.Path());
    std::uint8_t report[65] = {1, 0x05, 0xC0};
    bus.Write(writer, report);
    EXPECT_EQ(pad.Violations().size(), 1u);
}

TEST_F(EmulatorTest, BootFirmwareStoresWhatItIsGiven) {
    emu::Controller& pad = bus.AddController();
    Open(pad.Path());
    const Bytes chunk{1, 2, 3, 4, 5};
    Send(BootFrame(4, 0, 0x100, 0x1000));
    Send(BootFrame(3, 5, 0x100, 0x1000, chunk));
    Send(BootFrame(2, 12, 12, 256, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    Send(BootFrame(2, 4, 4, 512, {0x7B, 0, 4, 0}));
    for (std::uint16_t command : {4, 3, 2, 2}) {
        const Bytes ack = Receive();
        ASSERT_EQ(ack.size(), 64u);
        EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 6),
                  (Bytes{0x00, 0x05, 0, 0, static_cast<std::uint8_t>(command), 0}));
    }
    EXPECT_EQ(pad.FlashAt(0x1000, 6), (Bytes{1, 2, 3, 4, 5, 0xFF}));
    EXPECT_EQ(pad.SerialWords(), (std::array<std::uint32_t, 3>{1, 2, 3}));
    EXPECT_EQ(pad.VersionWordWritten(), 0x0004007Bu);
    EXPECT_TRUE(pad.Violations().empty());
}

// The frames the rigs read back from what the tool wrote: each field at its
// own offset, and no more payload than a frame holds, whatever it states.
TEST_F(EmulatorTest, BootFramesAreReadFieldByField) {
    emu::OutputReport report{};
    Bytes frame = BootFrame(0x01C0, 0xFFFFFFFF, 0x0A0B0C0D, 0x11223344, Bytes(47, 0xAB));
    frame[3] = 0x34;
    frame[4] = 0x12;
    std::memcpy(report.data() + 1, frame.data(), 64);
    const auto read = emu::BootFrameOf(report);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->command, 0x01C0);
    EXPECT_EQ(read->parameter, 0x1234);
    EXPECT_EQ(read->dataLength, 0xFFFFFFFFu);
    EXPECT_EQ(read->operationLength, 0x0A0B0C0Du);
    EXPECT_EQ(read->address, 0x11223344u);
    EXPECT_EQ(read->payload, Bytes(46, 0xAB));

    const std::vector<emu::OutputReport> reports{report, {0, 3, 0, 0x15}, report};
    EXPECT_EQ(emu::BootFrames(reports).size(), 2u) << "an application message is no boot frame";
}

TEST_F(EmulatorTest, LeavingBootModeReappearsAsApplicationController) {
    for (bool reappear : {true, false}) {
        SCOPED_TRACE(reappear);
        emu::Bus fresh;
        emu::Controller& pad = fresh.AddController({.reappearAfterExit = reappear});
        const auto w = fresh.Open(pad.Path(), Access::Write).handle;
        const auto r = fresh.Open(pad.Path(), Access::Read).handle;
        std::uint8_t report[65] = {0, 0x05, 0x07};
        ASSERT_TRUE(fresh.Write(w, report));
        EXPECT_EQ(fresh.Enumerate().size(), 1u);  // still there until the ack is read
        ASSERT_EQ(fresh.Read(r, report, 10), ReadStatus::Report);
        EXPECT_EQ(report[5], 7);
        EXPECT_EQ(pad.ExitCount(), 1);
        EXPECT_EQ(fresh.Read(r, report, 10), ReadStatus::Error);  // the old node is gone
        if (!reappear) {
            EXPECT_TRUE(fresh.Enumerate().empty());
            pad.Reappear();
        }
        const auto list = fresh.Enumerate();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].vendorId, MakerVendorId());
        EXPECT_EQ(list[0].productId, 0x5750);
        EXPECT_EQ(fresh.EventLog(), (std::vector<std::pair<DeviceEvent, std::string>>{
                                        {DeviceEvent::Arrival, pad.Path()},
                                        {DeviceEvent::Removal, pad.Path()},
                                        {DeviceEvent::Arrival, pad.Path()}}));
    }
}

// The desktop's order: the node is there first and refuses the user; the
// access comes later and shows as a change of the node, never as a second
// arrival. A change made while the controller is away announces nothing.
TEST_F(EmulatorTest, AccessGrantedLaterIsAnnouncedAsAChange) {
    emu::Controller& pad = bus.AddController({.refuseOpen = OpenError::PermissionDenied});
    EXPECT_EQ(bus.Open(pad.Path(), Access::ReadWrite).error, OpenError::PermissionDenied);
    bus.SetAccess(pad, OpenError::None);
    const auto opened = bus.Open(pad.Path(), Access::ReadWrite);
    EXPECT_EQ(opened.error, OpenError::None);
    bus.Close(opened.handle);
    bus.SetAccess(pad, OpenError::None);  // no change, no event

    bus.Unplug(pad);
    bus.SetAccess(pad, OpenError::PermissionDenied);
    bus.Plug(pad);
    EXPECT_EQ(bus.Open(pad.Path(), Access::Read).error, OpenError::PermissionDenied);
    EXPECT_EQ(bus.EventLog(), (std::vector<std::pair<DeviceEvent, std::string>>{
                                  {DeviceEvent::Arrival, pad.Path()},
                                  {DeviceEvent::Changed, pad.Path()},
                                  {DeviceEvent::Removal, pad.Path()},
                                  {DeviceEvent::Arrival, pad.Path()}}));
}

TEST_F(EmulatorTest, ChecksPassTheIdentityTestOfTheProgramsTable) {
    const std::array<std::uint32_t, 3> ids = {0xDEADBEE0, 0x0000000F, 0x12345677};
    const auto checks = emu::PassingChecks(ids);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g_IdTable[ids[i] & 0xF] ^ checks[i], ids[i]);
}

TEST_F(EmulatorTest, ApplicationFirmwareDrivesAWholeTransfer) {
    const std::array<std::uint32_t, 3> ids = {0x10, 0x21, 0x32};
    emu::Controller& pad = bus.AddController({.mode = emu::Mode::Application, .version = 0x00030064,
                                              .ids = ids, .firmwareType = 200});
    Open(pad.Path());

    Send(Message({0x00, 0x1A, 1, 0, 0}));  // START_UPDATE
    Bytes in = Receive();
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 5), (Bytes{44, 0x00, 0x19, 40, 0}));
    EXPECT_EQ(Le32(in, 5), ids[0]);
    EXPECT_EQ(Le32(in, 17), emu::PassingChecks(ids)[0]);
    EXPECT_EQ(Le32(in, 41), 200u);

    Bytes info{0x00, 0x16, 31, 0, 1, 28, 0};
    info.resize(7 + 28, 0);
    info[7 + 8] = 40;  // section length 40
    Send(Message(info));
    const Bytes request{5, 0x00, 0x16, 1, 0, 0x14};  // SET_FIRMWARE_DATA
    auto head = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); };
    EXPECT_EQ(head(Receive(), 6), request);

    Bytes chunk{0x00, 0x16, 35, 0, 0, 32, 0};
    for (int i = 0; i < 32; ++i) chunk.push_back(static_cast<std::uint8_t>(i));
    Send(Message(chunk));
    EXPECT_EQ(head(Receive(), 6), request);
    Send(Message(chunk));  // 64 bytes of a 40-byte section: one more request
    EXPECT_EQ(head(Receive(), 6), request);
    Send(Message({0x00, 0x16, 15, 0, 6, 12, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    Send(Message({0x00, 0x16, 1, 0, 2}));  // FIRMWARE_DATA_END
    EXPECT_TRUE(Receive().empty());

    EXPECT_EQ(pad.ChunkSizes(), (std::vector<std::size_t>{32, 32}));
    EXPECT_EQ(pad.ReceivedData().size(), 64u);
    EXPECT_EQ(pad.SerialWords(), (std::array<std::uint32_t, 3>{1, 2, 3}));
    EXPECT_TRUE(pad.DataEndReceived());
    ASSERT_TRUE(pad.AnnouncedSection());
    EXPECT_EQ(pad.AnnouncedSection()->length, 40u);
    EXPECT_TRUE(pad.Violations().empty());

    // Asked for its version, it answers with the configured word; asked to
    // repeat, it repeats its last message.
    Send(Message({0x00, 0x16, 1, 0, 4}));
    const Bytes version = Receive();
    EXPECT_EQ(head(version, 8), (Bytes{11, 0x00, 0x16, 7, 0, 4, 4, 0}));
    EXPECT_EQ(Le32(version, 8), 0x00030064u);
    Send(Message({0x00, 0x1D, 1, 0, 0}));
    EXPECT_EQ(Receive(), version);
}

TEST_F(EmulatorTest, EndBeforeTheWholeSectionIsAViolation) {
    emu::Controller& pad = bus.AddController({.mode = emu::Mode::Application});
    Open(pad.Path());
    Send(Message({0x00, 0x1A, 1, 0, 0}));
    Bytes info{0x00, 0x16, 31, 0, 1, 28, 0};
    info.resize(7 + 28, 0);
    info[7 + 8] = 100;
    Send(Message(info));
    Send(Message({0x00, 0x16, 1, 0, 2}));
    EXPECT_EQ(pad.Violations().size(), 1u);
}

TEST_F(EmulatorTest, FailureMessageAtTheChosenChunk) {
    for (std::uint8_t failure : {0x15, 0x18}) {
        emu::Controller& pad = bus.AddController(
            {.mode = emu::Mode::Application, .faults = {.failAtChunk = 2, .failMessage = failure}});
        Open(pad.Path());
        Send(Message({0x00, 0x1A, 1, 0, 0}));
        Bytes info{0x00, 0x16, 31, 0, 1, 28, 0};
        info.resize(7 + 28, 0);
        info[7 + 9] = 1;  // 256 bytes
        Send(Message(info));
        const Bytes chunk{0x00, 0x16, 4, 0, 0, 1, 0, 0xAA};
        Send(Message(chunk));
        Send(Message(chunk));
        Receive();  // VERIFICATION_ID
        Receive();  // request after the section
        EXPECT_EQ(Receive()[5], 0x14);
        EXPECT_EQ(Receive()[5], failure);
        bus.Unplug(pad);
    }
}

TEST_F(EmulatorTest, SilentControllerCostsOnlyVirtualTime) {
    emu::Controller& pad = bus.AddController({.faults = {.silent = true}});
    Open(pad.Path());
    Send(BootFrame(0xC0, 44, 44, 0));
    EXPECT_TRUE(Receive().empty());
    EXPECT_EQ(time.ReadTimeouts(), std::vector<DWORD>{10});
}

TEST_F(EmulatorTest, EveryKthReplyIsDropped) {
    emu::Controller& pad = bus.AddController({.faults = {.dropEveryKthReply = 2}});
    Open(pad.Path());
    std::vector<bool> answered;
    for (int i = 0; i < 4; ++i) {
        Send(BootFrame(0xC0, 44, 44, 0));
        answered.push_back(!Receive().empty());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, false, true, false}));
}

TEST_F(EmulatorTest, UnplugAfterNReports) {
    std::vector<std::pair<DeviceEvent, std::string>> seen;
    auto watch = bus.StartWatch([&](DeviceEvent e, const std::string& p) { seen.emplace_back(e, p); });
    emu::Controller& pad = bus.AddController({.faults = {.unplugAfterReports = 2}});
    Open(pad.Path());
    EXPECT_TRUE(Send(BootFrame(0xC0, 44, 44, 0)));
    EXPECT_TRUE(Send(BootFrame(0xC0, 44, 44, 0)));
    EXPECT_FALSE(Send(BootFrame(0xC0, 44, 44, 0)));
    std::uint8_t report[65];
    EXPECT_EQ(bus.Read(reader, report, 10), ReadStatus::Error);
    EXPECT_TRUE(seen.empty());  // pumped, not yet delivered
    EXPECT_EQ(bus.PumpEvents(), 2u);
    EXPECT_EQ(seen.back(), std::make_pair(DeviceEvent::Removal, pad.Path()));
    watch.reset();
    bus.Plug(pad);
    EXPECT_EQ(bus.PumpEvents(), 0u);  // no callback after the watch is gone
}

TEST_F(EmulatorTest, ForeignDevicesOpenOrRefuseAndNeverAnswer) {
    bus.AddForeign({"/dev/emu/kbd", 0x046d, 0xc31c}, platform::hid::OpenError::PermissionDenied);
    bus.AddForeign({"/dev/emu/pad", 0x1209, 0x0001});
    EXPECT_EQ(bus.Open("/dev/emu/kbd", Access::ReadWrite).error, platform::hid::OpenError::PermissionDenied);
    EXPECT_EQ(bus.Open("/dev/emu/none", Access::ReadWrite).error, platform::hid::OpenError::NotFound);
    Open("/dev/emu/pad");
    EXPECT_TRUE(Send({1, 2, 3}));
    EXPECT_TRUE(Receive().empty());
}

TEST(EmulatorThreads, EventsOnTheBusThreadAndTwoThreadsAtOnce) {
    emu::Bus bus(emu::Bus::Delivery::Thread);
    std::mutex m;
    std::condition_variable cv;
    int events = 0;
    auto watch = bus.StartWatch([&](DeviceEvent, const std::string&) {
        std::lock_guard lock(m);
        ++events;
        cv.notify_all();
    });
    emu::Controller& pad = bus.AddController({.mode = emu::Mode::Application});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return events == 1; }));
    }

    // A worker exchanges reports while this thread probes and inspects.
    const auto w = bus.Open(pad.Path(), Access::Write).handle;
    const auto r = bus.Open(pad.Path(), Access::Read).handle;
    std::atomic<int> answered{0};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            std::uint8_t report[65] = {0, 5, 0x00, 0x16, 1, 0, 4};
            bus.Write(w, report);
            if (bus.Read(r, report, 1000) == ReadStatus::Report) ++answered;
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(bus.Enumerate().size(), 1u);
        (void)pad.Reports().size();
    }
    worker.join();
    EXPECT_EQ(answered.load(), 200);
    EXPECT_TRUE(pad.Violations().empty());
}

}  // namespace
