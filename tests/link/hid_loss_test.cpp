// A device that is lost leaves no handle open: Windows finishes removing a
// surprise-removed device only when every handle on it is closed, so a
// handle kept until the next open would keep a re-plugged controller away.
// Each way the link learns of the loss, on the emulated bus through a backend
// that keeps count of the handles still open.
#include <thread>

#include "link/support/link_fixture.h"

namespace {

using linktest::LinkTest;

class LossTest : public LinkTest {
protected:
    LossTest() : useProbe(probe) {}

    // Found (which starts the watch), opened and claimed, as after a press.
    emu::Controller& Open(emu::ControllerConfig config = {}) {
        emu::Controller& pad = bus.AddController(std::move(config));
        EXPECT_TRUE(hid.IsDevicePresent());
        EXPECT_TRUE(hid.OpenDevice());
        bus.PumpEvents();  // its arrival
        EXPECT_EQ(probe.open.size(), 2u);
        EXPECT_TRUE(hid.HoldsClaim());
        hid.SetTimeout(10);
        return pad;
    }

    void ExpectNothingHeld() {
        EXPECT_TRUE(hid.DeviceLost());
        EXPECT_TRUE(probe.open.empty()) << probe.open.size() << " handles still open";
        EXPECT_EQ(hid.m_WriteHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(hid.m_ReadHandle, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(hid.HoldsClaim());
    }

    linktest::ProbeBackend probe{bus};
    platform::hid::ScopedBackend useProbe;
    BYTE data[64] = {};
};

struct LossCase {
    const char* what;
    void (*lose)(emu::Bus&, emu::Controller&, CHid&);
};

TEST_F(LossTest, EveryWayOfLosingTheDeviceClosesItsHandlesAtOnce) {
    const LossCase cases[] = {
        {"a read fails",
         [](emu::Bus& bus, emu::Controller& pad, CHid& hid) {
             bus.Unplug(pad);
             BYTE in[64];
             EXPECT_EQ(hid.ReadHid(in, 64), WAIT_FAILED);
         }},
        {"a write to a departed device fails",
         [](emu::Bus& bus, emu::Controller& pad, CHid& hid) {
             bus.Unplug(pad);
             const BYTE out[] = {1, 2, 3};
             EXPECT_FALSE(hid.WriteHid(out, 3));
         }},
        {"a present device refuses a write",
         [](emu::Bus&, emu::Controller& pad, CHid& hid) {
             pad.SetFaults({.writesFail = true});
             const BYTE out[] = {1, 2, 3};
             EXPECT_FALSE(hid.WriteHid(out, 3));
         }},
        {"the watch reports its removal, no report moving",
         [](emu::Bus& bus, emu::Controller& pad, CHid&) {
             bus.Unplug(pad);
             EXPECT_EQ(bus.PumpEvents(), 1u);
         }},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.what);
        emu::Controller& pad = Open();
        c.lose(bus, pad, hid);
        ExpectNothingHeld();

        // What comes after a loss fails at once, as on a dead handle, and
        // opens nothing again.
        EXPECT_EQ(hid.ReadHid(data, 64), WAIT_FAILED);
        EXPECT_FALSE(hid.WriteHid(data, 4));
        hid.CloseIfLost();  // the worker's end
        ExpectNothingHeld();
        bus.Unplug(pad);
        bus.PumpEvents();
    }
}

TEST_F(LossTest, ARemovalSeenWhileAReportMovesClosesTheHandlesWhenItIsDone) {
    emu::Controller& pad = Open();
    // The watch's thread sees the removal while the writer is inside the
    // write: it must neither wait for the write nor leave the handles open.
    bool watchReturned = false;
    bus.SetWriteObserver([&](emu::Controller& taker, const std::uint8_t (&)[65]) {
        bus.Unplug(taker);
        std::thread watch([&] { watchReturned = bus.PumpEvents() == 1; });
        watch.join();
    });
    EXPECT_TRUE(hid.WriteHid(data, 4)) << "the controller took the report";
    EXPECT_TRUE(watchReturned);
    ExpectNothingHeld();
    EXPECT_EQ(pad.ReportsFromTool().size(), 1u);
}

TEST_F(LossTest, OnlyTheOpenDeviceIsLost) {
    bus.AddForeign({"/dev/emu/keyboard", 0x046d, 0xc31c});
    emu::Controller& pad = Open();
    emu::Controller& other = bus.AddController();

    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"a foreign device goes", [&] { bus.Unplug("/dev/emu/keyboard"); }},
        {"another controller goes", [&] { bus.Unplug(other); }},
        {"a device arrives", [&] { bus.Plug(other); }},
        {"an attribute changes", [&] { bus.SetAccess(other, platform::hid::OpenError::PermissionDenied); }},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        bus.PumpEvents();
        EXPECT_FALSE(hid.DeviceLost());
        EXPECT_EQ(probe.open.size(), 2u);
        EXPECT_TRUE(hid.WriteHid(data, 4));
    }
    EXPECT_EQ(pad.ReportsFromTool().size(), 4u);
}

TEST_F(LossTest, TheWorkersEndClosesNothingOfADeviceStillThere) {
    emu::Controller& pad = Open();
    hid.CloseIfLost();
    EXPECT_FALSE(hid.DeviceLost());
    EXPECT_EQ(probe.open.size(), 2u);
    EXPECT_TRUE(hid.HoldsClaim());
    EXPECT_TRUE(hid.WriteHid(data, 4));
    EXPECT_EQ(pad.ReportsFromTool().size(), 1u);
}

TEST_F(LossTest, AReplugIsOpenedAfreshAfterTheLoss) {
    emu::Controller& pad = Open();
    bus.Unplug(pad);
    bus.PumpEvents();
    ExpectNothingHeld();

    bus.Plug(pad);
    bus.PumpEvents();
    ASSERT_TRUE(hid.IsDevicePresent());
    ASSERT_TRUE(hid.OpenDevice());
    EXPECT_FALSE(hid.DeviceLost());
    EXPECT_EQ(probe.open.size(), 2u);
    EXPECT_TRUE(hid.WriteHid(data, 4));
    // The removal seen before is not held against the new plug.
    bus.PumpEvents();
    EXPECT_FALSE(hid.DeviceLost());
    EXPECT_EQ(probe.open.size(), 2u);
}

}  // namespace
