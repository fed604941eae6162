// Application-mode messages as they go out in reports, checked on the wire
// and against the emulated application firmware.
#include "link/AppPackets.h"

#include "link/support/link_fixture.h"

namespace {

using linktest::LinkTest;
using Bytes = std::vector<std::uint8_t>;

Bytes Head(const std::array<std::uint8_t, 65>& report, std::size_t n) {
    return Bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n));
}

class AppPacketTest : public LinkTest {
protected:
    emu::Controller& AttachApp(emu::Faults faults = {}) {
        return Attach({.mode = emu::Mode::Application, .faults = faults});
    }
    // Starts an update and announces a section, as the tool does before data.
    void Announce(std::uint32_t length) {
        devlink::SendShortCommand(hid, START_UPDATE, 0);
        devlink::SendSectionInfo(hid, {0x0004007B, 0x8000, length});
    }
};

TEST_F(AppPacketTest, CommandWithoutPayloadIsOneFiveByteMessage) {
    emu::Controller& pad = AttachApp();
    EXPECT_TRUE(devlink::SendFirmwarePacket(hid, GET_FIRMWARE_VERSION, nullptr, 0));
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Head(sent[0], 7), (Bytes{0x00, 5, 0x00, 0x16, 0x01, 0x00, 0x04}));
    EXPECT_EQ(debug.Utf8Lines(), std::vector<std::string>{"SendFirmwarePacket cmd 4\n"});
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(AppPacketTest, PayloadLengthZeroOrBelowSendsTheShortFormEvenWithAPointer) {
    emu::Controller& pad = AttachApp();
    const BYTE junk[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    for (int k : {0, -5}) {
        pad.ClearRecords();
        devlink::SendFirmwarePacket(hid, FIRMWARE_DATA_END, junk, k);
        EXPECT_EQ(Head(pad.ReportsFromTool().at(0), 7), (Bytes{0x00, 5, 0x00, 0x16, 0x01, 0x00, 0x02}));
    }
}

TEST_F(AppPacketTest, FullChunkGoesInOneReport) {
    emu::Controller& pad = AttachApp();
    Announce(64);
    pad.ClearRecords();
    debug.Clear();
    BYTE chunk[32];
    for (int i = 0; i < 32; ++i) chunk[i] = static_cast<BYTE>(0xA0 + i);

    EXPECT_TRUE(devlink::SendFirmwareData(hid, chunk, 32));
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected{0x00, 39, 0x00, 0x16, 35, 0x00, 0x00, 32, 0x00};
    expected.insert(expected.end(), chunk, chunk + 32);
    EXPECT_EQ(Head(sent[0], expected.size()), expected);
    EXPECT_EQ(debug.Utf8Lines(), std::vector<std::string>{"WriteHid 39 btye sucessful\n"});
    EXPECT_EQ(pad.ReceivedData(), Bytes(chunk, chunk + 32));
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(AppPacketTest, LongDataPacketIsSplitIntoPiecesWithTheirOwnCounts) {
    emu::Controller& pad = AttachApp();
    BYTE data[100];
    for (int i = 0; i < 100; ++i) data[i] = static_cast<BYTE>(i);
    EXPECT_TRUE(devlink::SendFirmwarePacket(hid, WRITE_FIRMWARE_DATA, data, 100));

    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 3u);
    Bytes packet;
    const std::uint8_t counts[] = {39, 39, 29};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i][1], counts[i]);
        packet.insert(packet.end(), sent[i].begin() + 2, sent[i].begin() + 2 + counts[i]);
    }
    Bytes expected{0x00, 0x16, 103, 0x00, 0x00, 100, 0x00};
    expected.insert(expected.end(), data, data + 100);
    EXPECT_EQ(packet, expected);
    EXPECT_EQ(debug.Utf8Lines(), (std::vector<std::string>{"WriteHid 39 btye sucessful\n",
                                                          "WriteHid 39 btye sucessful\n",
                                                          "WriteHid 29 btye sucessful\n"}));
}

TEST_F(AppPacketTest, AFailedPieceEndsThePacket) {
    struct Case {
        int unplugAfter;
        std::size_t reportsTaken;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, 0, {"WriteHid error\n"}},
        {1, 1, {"WriteHid 39 btye sucessful\n", "WriteHid error\n"}},
    };
    BYTE data[100] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unplugAfter);
        emu::Controller& pad = AttachApp({.unplugAfterReports = c.unplugAfter});
        if (c.unplugAfter == 0) bus.Unplug(pad);
        EXPECT_FALSE(devlink::SendFirmwarePacket(hid, WRITE_FIRMWARE_DATA, data, 100));
        EXPECT_EQ(pad.ReportsFromTool().size(), c.reportsTaken);
        EXPECT_EQ(debug.Utf8Lines(), c.lines);
    }
}

TEST_F(AppPacketTest, PacketsThatDoNotFitAreRefusedUnwritten) {
    emu::Controller& pad = AttachApp();
    static BYTE big[1100] = {};
    struct Case {
        BYTE command;
        int length;
        bool sent;
    };
    const Case cases[] = {
        {SET_APP_SERIAL, 56, true},    // 63 message bytes: the most one report carries
        {SET_APP_SERIAL, 57, false},   // 64 would run past the staging buffer
        {WRITE_FIRMWARE_DATA, 1017, true},
        {WRITE_FIRMWARE_DATA, 1018, false},
        {SET_SECTION_INFO, 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.command) << "/" << c.length);
        pad.ClearRecords();
        debug.Clear();
        EXPECT_EQ(devlink::SendFirmwarePacket(hid, c.command, big, c.length), c.sent ? TRUE : FALSE);
        EXPECT_EQ(pad.ReportsFromTool().empty(), !c.sent);
        if (!c.sent) {
            EXPECT_EQ(debug.Lines().size(), 1u);
        }
    }
}

TEST_F(AppPacketTest, SectionInfoAnnouncesTheSectionInOneReport) {
    emu::Controller& pad = AttachApp();
    devlink::SendShortCommand(hid, START_UPDATE, 0);
    pad.ClearRecords();
    EXPECT_TRUE(devlink::SendSectionInfo(hid, {0x0004007B, 0x8000, 1000}));
    const auto sent = pad.ReportsFromTool();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Head(sent[0], 9), (Bytes{0x00, 35, 0x00, 0x16, 31, 0x00, 0x01, 28, 0x00}));
    EXPECT_EQ(Bytes(sent[0].begin() + 21, sent[0].begin() + 37), Bytes(16, 0));  // reserved
    ASSERT_TRUE(pad.AnnouncedSection());
    EXPECT_EQ(pad.AnnouncedSection()->version, 0x0004007Bu);
    EXPECT_EQ(pad.AnnouncedSection()->address, 0x8000u);
    EXPECT_EQ(pad.AnnouncedSection()->length, 1000u);
    EXPECT_TRUE(pad.Violations().empty());
}

TEST_F(AppPacketTest, ShortCommandBytesAndResult) {
    emu::Controller& pad = AttachApp();
    EXPECT_TRUE(devlink::SendShortCommand(hid, RECV_FAILED, 0));
    EXPECT_EQ(Head(pad.ReportsFromTool().at(0), 7), (Bytes{0x00, 5, 0x00, 0x1D, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(debug.Lines().empty());

    bus.Unplug(pad);
    EXPECT_FALSE(devlink::SendShortCommand(hid, START_UPDATE, 0));
}

}  // namespace
