// The minimal client of the node benchmark: one section's body to a
// controller on a hidraw node, the fewest steps the protocol allows. No
// dialog, no engine, no window, no poll: a blocking write of each report and
// a blocking read of each reply on one descriptor. What it reaches on a node
// is the bound that node and machine allow the program.
//
//   zentiq-node-client boot|app NODE BYTES
//
// boot: stream chunks of 46 bytes from address 0x1000, each acknowledged
// (no erase: the timing of the transfer is what is measured).
// app:  START_UPDATE, the section announced at 0x8000 when the controller
// sends its identity, then 32 bytes for each request. Exits 0 once the
// section went out, 1 on any failure; a controller that stops answering
// ends it by the alarm after 30 s.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/AppPackets.h"
#include "link/BootChannel.h"

namespace {

int g_fd = -1;
std::uint8_t g_in[64];

void Put16(std::uint8_t* at, unsigned v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One output report: report id 0, then `size` bytes, zero-filled to 64.
bool Send(const std::uint8_t* data, std::size_t size) {
    std::uint8_t report[65] = {};
    std::memcpy(report + 1, data, size);
    return ::write(g_fd, report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

bool Receive() { return ::read(g_fd, g_in, sizeof g_in) > 0; }

std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

bool Boot(std::uint32_t length) {
    for (std::uint32_t sent = 0; sent < length;) {
        const std::uint32_t n = std::min<std::uint32_t>(kBootMaxPayload, length - sent);
        std::uint8_t frame[64] = {};
        frame[BootCommand::kMarker] = kBootFrameMarker;
        Put16(frame + BootCommand::kCommand, kBootCmdWriteStream);
        Put32(frame + BootCommand::kDataLength, n);
        Put32(frame + BootCommand::kOperationLength, length);
        Put32(frame + BootCommand::kAddress, 0x1000 + sent);
        for (std::uint32_t i = 0; i < n; ++i) frame[BootCommand::kPayload + i] = Pattern(sent + i);
        if (!Send(frame, kBootHeaderSize + n)) return false;
        do {
            if (!Receive()) return false;
        } while (g_in[BootAck::kMarker] != kBootFrameMarker ||
                 (g_in[BootAck::kCommand] | g_in[BootAck::kCommand + 1] << 8) != kBootCmdWriteStream);
        if ((g_in[BootAck::kStatus] | g_in[BootAck::kStatus + 1] << 8) != kBootStatusDone) return false;
        sent += n;
    }
    return true;
}

// An APP_COMMAND packet that fits one report: count byte, 0x00, type,
// body length, command, payload length, payload.
bool SendPacket(std::uint8_t command, const std::uint8_t* payload, int length) {
    std::uint8_t message[64] = {};
    message[0] = static_cast<std::uint8_t>(7 + length);
    message[2] = APP_COMMAND;
    Put16(message + 3, static_cast<unsigned>(length + 3));
    message[5] = command;
    Put16(message + 6, static_cast<unsigned>(length));
    std::memcpy(message + 8, payload, static_cast<std::size_t>(length));
    return Send(message, static_cast<std::size_t>(8 + length));
}

bool App(std::uint32_t length) {
    const std::uint8_t start[6] = {5, 0x00, START_UPDATE, 0x01, 0x00, 0};
    if (!Send(start, sizeof start)) return false;
    std::uint8_t info[28] = {};
    Put32(info + 4, 0x8000);
    Put32(info + 8, length);
    std::uint32_t sent = 0;
    while (sent < length) {
        if (!Receive()) return false;
        if (g_in[AppMessage::kType] == VERIFICATION_ID) {
            if (!SendPacket(SET_SECTION_INFO, info, sizeof info)) return false;
        } else if (g_in[AppMessage::kType] == APP_COMMAND && g_in[AppMessage::kCommand] == SET_FIRMWARE_DATA) {
            const std::uint32_t n = std::min<std::uint32_t>(kAppChunkSize, length - sent);
            std::uint8_t chunk[kAppChunkSize];
            for (std::uint32_t i = 0; i < n; ++i) chunk[i] = Pattern(sent + i);
            if (!SendPacket(WRITE_FIRMWARE_DATA, chunk, static_cast<int>(n))) return false;
            sent += n;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "boot") != 0 && std::strcmp(argv[1], "app") != 0)) {
        std::fprintf(stderr, "usage: zentiq-node-client boot|app NODE BYTES\n");
        return 2;
    }
    ::alarm(30);
    g_fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (g_fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto length = static_cast<std::uint32_t>(std::stoul(argv[3], nullptr, 0));
    const bool ok = std::strcmp(argv[1], "boot") == 0 ? Boot(length) : App(length);
    if (!ok) std::fprintf(stderr, "zentiq-node-client: the section was not sent\n");
    return ok ? 0 : 1;
}
