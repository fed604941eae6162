// Boot-mode commands: their frames, retries and pauses, and what they accept,
// against the emulated boot firmware.
#include "link/AppPackets.h"
#include "link/BootChannel.h"

#include <functional>

#include "link/support/link_fixture.h"

namespace {

using linktest::Le;
using linktest::LinkTest;

constexpr DWORD kMs = 10;  // read time-out during an update

std::vector<DWORD> Repeat(DWORD value, std::size_t n) { return std::vector<DWORD>(n, value); }

// Frame bytes actually written: the report is pre-filled with a marker that
// no frame byte carries, and the written span ends where the marker begins.
int WrittenFrameBytes(const std::array<std::uint8_t, 65>& report) {
    int n = 64;
    while (n > 0 && report[n] == 0xEE) --n;
    return n;
}

struct FrameCase {
    const char* name;
    bool withData;
    DWORD length;
    int expectWritten;
    DWORD expectLengthField;
};

TEST_F(LinkTest, SendBootCommandFrames) {
    emu::Controller& pad = Attach();
    const FrameCase cases[] = {
        {"no data", false, 0, 17, 0},
        {"no data states 44", false, 44, 17, 44},
        {"46 bytes", true, 46, 63, 46},
        {"60 bytes clipped", true, 60, 63, 46},
        {"12 bytes", true, 12, 29, 12},
    };
    BYTE data[60];
    for (int i = 0; i < 60; ++i) data[i] = static_cast<BYTE>(0x80 + i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pad.ClearRecords();
        std::memset(g_OutReport, 0xEE, sizeof g_OutReport);
        devlink::SendBootCommand(hid, c.withData ? data : nullptr, c.length, 0x1000, 777, 3, 0);
        const auto sent = pad.ReportsFromTool();
        ASSERT_EQ(sent.size(), 1u);
        const auto& r = sent[0];
        EXPECT_EQ(WrittenFrameBytes(r), c.expectWritten);
        EXPECT_EQ(r[1], 0x05);
        EXPECT_EQ(Le(r, 2, 2), 3u);
        EXPECT_EQ(Le(r, 4, 2), 0u);
        EXPECT_EQ(Le(r, 6, 4), c.expectLengthField);
        EXPECT_EQ(Le(r, 10, 4), 777u);  // the caller's operation length, never clipped
        EXPECT_EQ(Le(r, 14, 4), 0x1000u);
        if (c.withData) {
            EXPECT_EQ(0, std::memcmp(&r[18], data, c.expectLengthField));
        }
    }
}

TEST_F(LinkTest, EraseAcknowledgedAtOnce) {
    emu::Controller& pad = Attach();
    EXPECT_TRUE(devlink::BootErase(hid, 4, 0x4000, 0x2000));
    EXPECT_EQ(time.Sleeps(), std::vector<DWORD>{1000});
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Le(sent[0], 2, 2), 4u);
    EXPECT_EQ(Le(sent[0], 6, 4), 0u);
    EXPECT_EQ(Le(sent[0], 10, 4), 0x2000u);
    EXPECT_EQ(Le(sent[0], 14, 4), 0x4000u);
    EXPECT_EQ(pad.Erases(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x4000, 0x2000}}));
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(LinkTest, EraseOfASilentControllerGivesUpAfterTwentyPolls) {
    emu::Controller& pad = Attach({.faults = {.silent = true}});
    EXPECT_FALSE(devlink::BootErase(hid, 4, 0, 64));
    std::vector<DWORD> sleeps{1000};
    for (DWORD s : Repeat(500, 20)) sleeps.push_back(s);
    EXPECT_EQ(time.Sleeps(), sleeps);
    EXPECT_EQ(time.ReadTimeouts(), Repeat(kMs, 20));
    EXPECT_EQ(pad.ReportsFromTool().size(), 21u);  // the first send and one per failed poll
}

TEST_F(LinkTest, EraseOfAControllerThatWentAwayEndsAtTheFirstFailedPoll) {
    // Unplugged right after taking the erase command: every read fails.
    Attach({.faults = {.unplugAfterReports = 1}});
    EXPECT_FALSE(devlink::BootErase(hid, 4, 0, 64));
    EXPECT_TRUE(hid.DeviceLost());
    EXPECT_EQ(time.Sleeps(), std::vector<DWORD>{1000});
}

// A controller that takes no output report: the first write that fails is
// the device's loss, so nothing is sent again and nothing is waited for
// after it; each write waits the bound the link was given.
TEST_F(LinkTest, ACommandTheControllerDoesNotTakeEndsAtTheFirstWrite) {
    using platform::VirtualTime;
    struct Case {
        const char* what;
        DWORD bound;
        std::function<BOOL(CHid&)> run;
        std::vector<VirtualTime::Wait> waits;
    };
    BYTE info[44];
    const Case cases[] = {
        {"the information request at the probe's bound", kProbeWriteTimeoutMs,
         [&](CHid& link) { return devlink::BootGetInfo(link, info, 44); },
         {{VirtualTime::Kind::Sleep, kProbeWriteTimeoutMs}}},
        {"the erase at the update's bound", platform::hid::kWriteTimeoutMs,
         [](CHid& link) { return devlink::BootErase(link, kBootCmdErase, 0x1000, 64); },
         {{VirtualTime::Kind::Sleep, platform::hid::kWriteTimeoutMs}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::Controller& pad = Attach({.faults = {.writesTimeOut = true}});
        {
            const ScopedWriteTimeout bound(hid, c.bound);
            EXPECT_FALSE(c.run(hid));
        }
        EXPECT_EQ(hid.WriteTimeout(), platform::hid::kWriteTimeoutMs) << "the bound outlived its scope";
        EXPECT_EQ(pad.TimedOutWrites(), 1);
        EXPECT_TRUE(pad.ReportsFromTool().empty());
        EXPECT_EQ(time.Waits(), c.waits);
        EXPECT_TRUE(hid.DeviceLost());
        bus.Unplug(pad);
    }
}

TEST_F(LinkTest, BusyOnTheTwentiethPollAllowsNineteenMore) {
    // Only the 20th send is answered, and that answer is "busy".
    emu::Controller& pad = Attach(
        {.faults = {.silentAfterReports = 20, .silentBeforeReport = 20, .eraseBusyAlways = true}});
    EXPECT_FALSE(devlink::BootErase(hid, 4, 0, 64));
    EXPECT_EQ(time.ReadTimeouts().size(), 38u);  // 39 polls, one of them the busy reply
    EXPECT_EQ(pad.ReportsFromTool().size(), 40u);
}

TEST_F(LinkTest, BusyRepliesKeepTheEraseWaiting) {
    emu::Controller& pad = Attach({.faults = {.eraseBusy = 30}});
    EXPECT_TRUE(devlink::BootErase(hid, 4, 0, 64));
    EXPECT_EQ(pad.ReportsFromTool().size(), 31u);
    EXPECT_EQ(pad.Erases().size(), 1u);
}

// A controller busy for ever is waited for without bound, until the caller
// gives up: the wait ends at the next pause, with no further send.
TEST_F(LinkTest, GivingUpEndsAnEndlessBusyEraseAtTheNextPause) {
    // Sets the flag during the n-th pause, as a user's close would.
    class GiveUpAt final : public platform::TimeSource {
    public:
        GiveUpAt(platform::TimeSource& inner, std::atomic<bool>& flag, int n)
            : inner_(inner), flag_(flag), n_(n) {}
        std::uint64_t NowMs() override { return inner_.NowMs(); }
        void Sleep(DWORD ms) override {
            inner_.Sleep(ms);
            if (++sleeps_ == n_) flag_ = true;
        }
        void ReadTimedOut(DWORD ms) override { inner_.ReadTimedOut(ms); }

    private:
        platform::TimeSource& inner_;
        std::atomic<bool>& flag_;
        int n_, sleeps_ = 0;
    };
    emu::Controller& pad = Attach({.faults = {.eraseBusyAlways = true}});
    for (int n : {1, 2, 50}) {
        SCOPED_TRACE(n);
        time.ClearWaits();
        const std::size_t sentBefore = pad.ReportsFromTool().size();
        std::atomic<bool> giveUp{false};
        GiveUpAt clock(time, giveUp, n);
        platform::ScopedTimeSource use(clock);
        EXPECT_FALSE(devlink::BootErase(hid, 4, 0, 64, &giveUp));
        EXPECT_EQ(time.Sleeps().size(), static_cast<std::size_t>(n));
        // One send before each pause, none after the last.
        EXPECT_EQ(pad.ReportsFromTool().size() - sentBefore, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(pad.Erases().empty());
}

TEST_F(LinkTest, BusyReplyEchoingAnotherCommandIsAnOrdinaryFailure) {
    Attach({.faults = {.eraseBusyAlways = true, .wrongEcho = true}});
    EXPECT_FALSE(devlink::BootErase(hid, 4, 0, 64));
    EXPECT_EQ(time.Sleeps().size(), 21u);
}

struct AckCase {
    const char* name;
    emu::Faults faults;
    bool accepted;
};

TEST_F(LinkTest, WriteAcceptsOnlyAGoodAcknowledgementOfItsOwnCommand) {
    const AckCase cases[] = {
        {"good", {}, true},
        {"ack of 2 for a stream write", {.wrongEcho = true}, false},
        {"first byte not 0x00", {.badFirstByte = true}, false},
        {"failed status", {.failStatus = 1}, false},
        {"busy status", {.failStatus = 0x10}, false},
        {"silent", {.silent = true}, false},
    };
    emu::Controller& pad = Attach();
    const BYTE chunk[46] = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pad.SetFaults(c.faults);
        pad.ClearRecords();
        time.ClearWaits();
        EXPECT_EQ(devlink::BootWrite(hid, chunk, 0x100, 46, 4600, TRUE), c.accepted ? TRUE : FALSE);
        const auto sent = pad.ReportsFromTool();
        ASSERT_EQ(sent.size(), 1u);  // never sent twice
        EXPECT_EQ(Le(sent[0], 2, 2), 3u);
        EXPECT_EQ(Le(sent[0], 10, 4), 4600u);
        if (!c.accepted) {
            const std::size_t replies = c.faults.silent ? 0 : 1;
            EXPECT_EQ(time.ReadTimeouts().size(), 20u - replies);  // 20 reads in all
        }
        EXPECT_TRUE(time.Sleeps().empty());
    }
}

TEST_F(LinkTest, ValueWriteUsesCommandTwo) {
    emu::Controller& pad = Attach();
    const BYTE word[4] = {0x7B, 0x00, 0x04, 0x00};
    EXPECT_TRUE(devlink::BootWrite(hid, word, 512, 4, 4, FALSE));
    EXPECT_EQ(Le(pad.ReportsFromTool()[0], 2, 2), 2u);
    EXPECT_EQ(pad.VersionWordWritten(), 0x0004007Bu);
}

TEST_F(LinkTest, GetInfoCopiesTheBlock) {
    const std::array<std::uint32_t, 3> ids = {0x11111111, 0x22222222, 0x33333333};
    emu::Controller& pad = Attach({.deviceType = 0x2006, .version = 0x00040123, .ids = ids});
    BYTE info[44];
    ASSERT_TRUE(devlink::BootGetInfo(hid, info, 44));
    const auto checks = emu::PassingChecks(ids);
    std::array<std::uint8_t, 65> asReport{};
    std::memcpy(&asReport[0], info, 44);
    EXPECT_EQ(Le(asReport, 0, 2), 0x2006u);
    EXPECT_EQ(Le(asReport, 4, 4), 0x00040123u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Le(asReport, 8 + 4 * i, 4), ids[i]);
        EXPECT_EQ(Le(asReport, 20 + 4 * i, 4), checks[i]);
    }
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Le(sent[0], 2, 2), 0xC0u);
    EXPECT_EQ(Le(sent[0], 6, 4), 44u);
    EXPECT_EQ(Le(sent[0], 10, 4), 44u);
    EXPECT_TRUE(time.Sleeps().empty());
}

TEST_F(LinkTest, GetInfoAsksAgainWithZeroLengthsAfterAFailedRead) {
    emu::Controller& pad = Attach({.faults = {.silentBeforeReport = 3}});
    BYTE info[44] = {};
    ASSERT_TRUE(devlink::BootGetInfo(hid, info, 44));
    EXPECT_EQ(time.Sleeps(), (std::vector<DWORD>{100, 100}));
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Le(sent[0], 6, 4), 44u);
    EXPECT_EQ(Le(sent[0], 10, 4), 44u);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(Le(sent[i], 2, 2), 0xC0u);
        EXPECT_EQ(Le(sent[i], 6, 4), 0u);
        EXPECT_EQ(Le(sent[i], 10, 4), 0u);
    }
}

TEST_F(LinkTest, GetInfoFailsAfterFiveAttemptsAndLeavesTheDestination) {
    Attach({.faults = {.silent = true}});
    BYTE info[44];
    std::memset(info, 0xAB, sizeof info);
    EXPECT_FALSE(devlink::BootGetInfo(hid, info, 44));
    EXPECT_EQ(time.Sleeps(), Repeat(100, 5));
    EXPECT_EQ(time.ReadTimeouts(), Repeat(kMs, 5));
    EXPECT_EQ(info[0], 0xAB);
}

TEST_F(LinkTest, GetInfoCountsARejectedReplyAsAnAttemptWithoutAskingAgain) {
    emu::Controller& pad = Attach({.faults = {.badFirstByte = true}});
    BYTE info[44];
    std::memset(info, 0xAB, sizeof info);
    EXPECT_FALSE(devlink::BootGetInfo(hid, info, 44));
    // read 1 rejected, 2 empty (ask again), 3 rejected, 4 empty (ask again), 5 rejected
    EXPECT_EQ(pad.ReportsFromTool().size(), 3u);
    EXPECT_EQ(info[0], 0xAB);
}

TEST_F(LinkTest, ExitLeavesBootModeAndComesBackAsApplication) {
    emu::Controller& pad = Attach();
    EXPECT_TRUE(devlink::BootExit(hid));
    EXPECT_EQ(pad.ExitCount(), 1);
    EXPECT_EQ(pad.CurrentMode(), emu::Mode::Application);
    ASSERT_TRUE(hid.IsDevicePresent());
    EXPECT_EQ(g_bBootDevice, 0);
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Le(sent[0], 2, 2), 7u);
    for (int at : {6, 10, 14}) EXPECT_EQ(Le(sent[0], at, 4), 0u);
}

TEST_F(LinkTest, ControllerBackFromBootModeReportsTheVersionWrittenAt512) {
    Attach({.version = 100});
    const BYTE word[4] = {0x7B, 0x00, 0x04, 0x00};  // 1.23 beta 4
    ASSERT_TRUE(devlink::BootWrite(hid, word, 512, 4, 4, FALSE));
    ASSERT_TRUE(devlink::BootExit(hid));
    ASSERT_TRUE(hid.IsDevicePresent());
    ASSERT_TRUE(hid.OpenDevice());
    devlink::SendFirmwarePacket(hid, GET_FIRMWARE_VERSION, nullptr, 0);
    ASSERT_EQ(hid.ReadHid(g_InReport, 64), 0u);
    EXPECT_EQ(g_InReport[AppMessage::kCommand], FIRMWARE_VERSION);
    const BYTE* v = &g_InReport[AppMessage::kPayload];
    EXPECT_EQ(v[0] | v[1] << 8 | v[2] << 16 | static_cast<DWORD>(v[3]) << 24, 0x0004007Bu);
}

TEST_F(LinkTest, ExitWithoutReplyFailsAfterOneRead) {
    Attach({.faults = {.silent = true}});
    EXPECT_FALSE(devlink::BootExit(hid));
    EXPECT_EQ(time.ReadTimeouts(), std::vector<DWORD>{kMs});
}

}  // namespace
