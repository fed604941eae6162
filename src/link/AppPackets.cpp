#include "link/AppPackets.h"

#include <cstring>

#include "platform/debug.h"

BYTE g_AppOutBuf[64] = {};

namespace {

// Message bytes that fit into one report behind the count byte.
constexpr int kMaxReportMessage = 63;
// The packet header in front of the payload: 0x00, type, body length (2),
// command, payload length (2).
constexpr int kPacketHeader = 7;
constexpr int kMaxPayload = kAppPacketBuffer - kPacketHeader;  // 1017

void PutLe16(BYTE* at, int v) {
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
}

void PutLe32(BYTE* at, DWORD v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

BOOL WriteStaged(CHid& hid, const BYTE* bytes, int count) {
    g_AppOutBuf[0] = static_cast<BYTE>(count);
    std::memcpy(g_AppOutBuf + 1, bytes, static_cast<std::size_t>(count));
    return hid.WriteHid(g_AppOutBuf, static_cast<BYTE>(count + 1));
}

}  // namespace

namespace devlink {

BOOL SendFirmwarePacket(CHid& hid, BYTE command, const BYTE* payload, int length) {
    if (length > kMaxPayload) {
        platform::DebugPrintf(u"SendFirmwarePacket cmd %d: payload of %d bytes refused\n", command,
                              length);
        return FALSE;
    }
    BYTE packet[kAppPacketBuffer];
    packet[0] = 0x00;
    packet[1] = APP_COMMAND;
    int size;
    if (length > 0 && payload) {
        PutLe16(packet + 2, length + 3);
        packet[4] = command;
        PutLe16(packet + 5, length);
        std::memcpy(packet + kPacketHeader, payload, static_cast<std::size_t>(length));
        size = kPacketHeader + length;
    } else {
        PutLe16(packet + 2, 1);
        packet[4] = command;
        size = 5;
    }

    if (command != WRITE_FIRMWARE_DATA) {
        // Only data packets are split; any other message must stand in one
        // report, and a longer one would run past the staging buffer.
        if (size > kMaxReportMessage) {
            platform::DebugPrintf(u"SendFirmwarePacket cmd %d: %d bytes do not fit in one report\n",
                                  command, size);
            return FALSE;
        }
        platform::DebugPrintf(u"SendFirmwarePacket cmd %d\n", command);
        return WriteStaged(hid, packet, size);
    }

    for (int sent = 0; sent < size;) {
        const int piece = size - sent < kAppMaxPiece ? size - sent : kAppMaxPiece;
        if (!WriteStaged(hid, packet + sent, piece)) {
            platform::DebugPrintf(u"WriteHid error\n");
            return FALSE;
        }
        platform::DebugPrintf(u"WriteHid %d btye sucessful\n", piece);
        sent += piece;
    }
    return TRUE;
}

BOOL SendSectionInfo(CHid& hid, const SectionInfo& section) {
    BYTE payload[28] = {};  // offsets 12-27 are reserved and stay zero
    PutLe32(payload + 0, section.desVersion);
    PutLe32(payload + 4, section.address);
    PutLe32(payload + 8, section.length);
    return SendFirmwarePacket(hid, SET_SECTION_INFO, payload, sizeof payload);
}

BOOL SendFirmwareData(CHid& hid, const BYTE* chunk, int length) {
    return SendFirmwarePacket(hid, WRITE_FIRMWARE_DATA, chunk, length);
}

BOOL SendShortCommand(CHid& hid, BYTE type, BYTE parameter) {
    const BYTE message[5] = {0x00, type, 0x01, 0x00, parameter};
    return WriteStaged(hid, message, sizeof message);
}

}  // namespace devlink
