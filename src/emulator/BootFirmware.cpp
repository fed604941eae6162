// The boot firmware: takes one command frame per report (BootFrame.h) and
// acknowledges it. Acknowledgement: 0x00, 0x05, status (2), command (2),
// 12 bytes, returned data from 18.
#include <cstdio>
#include <cstring>

#include "emulator/BootFrame.h"
#include "emulator/Controller.h"

namespace emu {
namespace {

constexpr std::uint16_t kDone = 0, kBusy = 0x10, kFailed = 0x01;
constexpr std::uint32_t kInfoLength = 44;

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string Text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

}  // namespace

// The sum is taken in 64 bits so that address 0xFFFFFFF0 plus 0x20 can't wrap round to 0x10. A
// range ending exactly at the flash size is allowed.
bool Controller::InFlashLocked(std::uint32_t address, std::uint64_t length) const {
    return static_cast<std::uint64_t>(address) + length <= flash_.size();
}

void Controller::BootAckLocked(std::uint16_t command, std::uint16_t status, const std::uint8_t* data,
                               std::size_t length, bool exitAfter) {
    const Faults& f = config_.faults;
    std::array<std::uint8_t, 64> ack{};
    ack[0] = f.badFirstByte ? 0x01 : 0x00;
    ack[1] = kBootMarker;
    PutLe16(ack.data() + 2, f.failStatus != 0 ? f.failStatus : status);
    PutLe16(ack.data() + 4, f.wrongEcho ? static_cast<std::uint16_t>(command ^ 1) : command);
    if (data) std::memcpy(ack.data() + 18, data, std::min<std::size_t>(length, kBootPayloadRoom));
    QueueReplyLocked(ack, exitAfter);
}

void Controller::BootFrameLocked(const std::uint8_t* frame) {
    const BootFrame in = ReadBootFrame(frame);
    if (in.marker != kBootMarker) {
        ViolationLocked(Text("boot frame begins 0x%02x, expected 0x05", in.marker));
        return;
    }
    const std::uint16_t command = in.command;
    const std::uint16_t parameter = in.parameter;
    const std::uint32_t dataLength = in.dataLength;
    const std::uint32_t operationLength = in.operationLength;
    const std::uint32_t address = in.address;
    const std::uint8_t* payload = in.payload.data();  // dataLength bytes once it is at most 46

    if (parameter != 0) ViolationLocked(Text("command 0x%x with parameter %u", command, parameter));
    if (dataLength > kBootPayloadRoom) {
        ViolationLocked(Text("command 0x%x states %u data bytes, at most 46 fit", command, dataLength));
        BootAckLocked(command, kFailed);
        return;
    }

    switch (command) {
        case 4: {  // erase a region
            if (dataLength != 0) ViolationLocked(Text("erase with data length %u", dataLength));
            const Faults& f = config_.faults;
            if (f.eraseBusyAlways || busyGiven_ < f.eraseBusy) {
                ++busyGiven_;
                BootAckLocked(command, kBusy);
                return;
            }
            if (!InFlashLocked(address, operationLength)) {
                ViolationLocked(Text("erase of 0x%x bytes at 0x%x runs past the flash", operationLength, address));
                BootAckLocked(command, kFailed);
                return;
            }
            std::memset(flash_.data() + address, 0xFF, operationLength);
            erases_.emplace_back(address, operationLength);
            BootAckLocked(command, kDone);
            return;
        }
        case 2:    // write a single value
        case 3: {  // write a chunk of a firmware section
            if (dataLength == 0) {
                ViolationLocked(Text("write command %u without data", command));
                BootAckLocked(command, kFailed);
                return;
            }
            if (!InFlashLocked(address, dataLength)) {
                ViolationLocked(Text("write of %u bytes at 0x%x runs past the flash", dataLength, address));
                BootAckLocked(command, kFailed);
                return;
            }
            std::memcpy(flash_.data() + address, payload, dataLength);
            if (command == 3) ChunkTakenLocked(dataLength);
            if (command == 2) {
                valueWrites_.push_back({address, {payload, payload + dataLength}});
                if (address == 256 && dataLength == 12) {
                    serialWords_ = {Le32(payload), Le32(payload + 4), Le32(payload + 8)};
                }
                if (address == 512 && dataLength == 4) versionWritten_ = Le32(payload);
            }
            BootAckLocked(command, kDone);
            return;
        }
        case 0xC0: {  // device information
            if (dataLength != kInfoLength && dataLength != 0) {
                ViolationLocked(Text("information request for %u bytes", dataLength));
            }
            std::uint8_t info[kInfoLength] = {};
            PutLe16(info + 0, config_.deviceType);
            PutLe32(info + 4, config_.version);
            for (int i = 0; i < 3; ++i) {
                PutLe32(info + 8 + 4 * i, config_.ids[i]);
                PutLe32(info + 20 + 4 * i, (*config_.checks)[i]);
            }
            BootAckLocked(command, kDone, info, sizeof info);
            return;
        }
        case 7:  // leave boot mode once the acknowledgement has been read
            if (dataLength != 0 || operationLength != 0 || address != 0) {
                ViolationLocked(Text("exit with fields %u/%u/0x%x, expected zeros", dataLength, operationLength, address));
            }
            BootAckLocked(command, kDone, nullptr, 0, true);
            return;
        default:
            ViolationLocked(Text("unknown boot command 0x%x", command));
            return;
    }
}

}  // namespace emu
