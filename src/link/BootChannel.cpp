#include "link/BootChannel.h"

#include <cstring>

#include "platform/timesource.h"

namespace {

constexpr int kWritePolls = 20;
constexpr int kErasePolls = 20;
constexpr int kInfoAttempts = 5;
constexpr DWORD kEraseSettleMs = 1000;
constexpr DWORD kEraseRetryMs = 500;
constexpr DWORD kInfoRetryMs = 100;

void PutLe16(BYTE* at, WORD v) {
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
}

void PutLe32(BYTE* at, DWORD v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

WORD GetLe16(const BYTE* at) { return static_cast<WORD>(at[0] | (at[1] << 8)); }

// The controller answers an erase it cannot start yet with "busy" and the
// erase command echoed; that reply means "keep waiting", not "failed".
bool IsBusyReply(DWORD readResult, const BYTE* report, WORD command) {
    return readResult == WAIT_OBJECT_0 && report[BootAck::kZero] == 0x00 &&
           report[BootAck::kMarker] == kBootFrameMarker &&
           GetLe16(report + BootAck::kStatus) == kBootStatusBusy &&
           GetLe16(report + BootAck::kCommand) == command;
}

DWORD ReadAck(CHid& hid) { return hid.ReadHid(g_InReport, sizeof g_InReport); }

}  // namespace

namespace devlink {

bool IsBootAck(DWORD readResult, const BYTE* report, WORD command) {
    return readResult == WAIT_OBJECT_0 && report[BootAck::kZero] == 0x00 &&
           report[BootAck::kMarker] == kBootFrameMarker &&
           GetLe16(report + BootAck::kStatus) == kBootStatusDone &&
           GetLe16(report + BootAck::kCommand) == command;
}

BOOL SendBootCommand(CHid& hid, const BYTE* data, DWORD length, DWORD address,
                     DWORD operationLength, WORD command, WORD parameter) {
    BootCommand frame{};
    frame.bytes[BootCommand::kMarker] = kBootFrameMarker;
    PutLe16(frame.bytes + BootCommand::kCommand, command);
    PutLe16(frame.bytes + BootCommand::kParameter, parameter);
    PutLe32(frame.bytes + BootCommand::kOperationLength, operationLength);
    PutLe32(frame.bytes + BootCommand::kAddress, address);
    DWORD k = length > kBootMaxPayload ? kBootMaxPayload : length;
    // The length field states the clipped length even without data: the
    // information request says there how many bytes it wants.
    PutLe32(frame.bytes + BootCommand::kDataLength, k);
    if (data) {
        std::memcpy(frame.bytes + BootCommand::kPayload, data, k);
    } else {
        k = 0;
    }
    return hid.WriteHid(frame.bytes, static_cast<BYTE>(kBootHeaderSize + k));
}

BOOL BootErase(CHid& hid, WORD command, DWORD address, DWORD length,
               const std::atomic<bool>* giveUp) {
    const auto givenUp = [giveUp] { return giveUp && giveUp->load(); };
    // A command the controller did not take is the device's loss: there is
    // no erase to settle.
    if (!SendBootCommand(hid, nullptr, 0, address, length, command, 0)) return FALSE;
    Sleep(kEraseSettleMs);
    int attempts = 0;
    do {
        // Checked after every pause, so that a wait without bound (the
        // controller answering busy for ever) ends within one pause.
        if (givenUp()) return FALSE;
        const DWORD r = ReadAck(hid);
        if (IsBootAck(r, g_InReport, command)) return TRUE;
        // A controller that went away fails every read at once; re-sending
        // to it would only sit out the pauses (about eleven seconds).
        if (hid.DeviceLost()) return FALSE;
        if (IsBusyReply(r, g_InReport, command)) attempts = 0;
        SendBootCommand(hid, nullptr, 0, address, length, command, 0);
        Sleep(kEraseRetryMs);
        ++attempts;
    } while (attempts < kErasePolls);
    return FALSE;
}

BOOL BootWrite(CHid& hid, const BYTE* data, DWORD address, DWORD length, DWORD operationLength,
               BOOL stream) {
    const WORD command = stream ? kBootCmdWriteStream : kBootCmdWriteValue;
    SendBootCommand(hid, data, length, address, operationLength, command, 0);
    for (int i = 0; i < kWritePolls; ++i) {
        if (IsBootAck(ReadAck(hid), g_InReport, command)) return TRUE;
    }
    return FALSE;
}

BOOL BootGetInfo(CHid& hid, BYTE* destination, DWORD count) {
    constexpr DWORD kInfoLength = 44;
    // The request is asked on the window thread, at plug and at the press:
    // a controller that does not take it is lost at the first write that
    // fails, instead of holding the window for every retry's write.
    if (!SendBootCommand(hid, nullptr, kInfoLength, 0, kInfoLength, kBootCmdGetInfo, 0)) {
        return FALSE;
    }
    for (int i = 0; i < kInfoAttempts; ++i) {
        const DWORD r = ReadAck(hid);
        if (r != WAIT_OBJECT_0) {
            if (hid.DeviceLost()) return FALSE;
            Sleep(kInfoRetryMs);
            if (!SendBootCommand(hid, nullptr, 0, 0, 0, kBootCmdGetInfo, 0)) return FALSE;
            continue;
        }
        if (IsBootAck(r, g_InReport, kBootCmdGetInfo)) {
            // The reply holds 46 data bytes at most; more would read past it.
            const DWORD n = count > kBootMaxPayload ? kBootMaxPayload : count;
            if (destination) std::memcpy(destination, g_InReport + BootAck::kData, n);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL BootExit(CHid& hid) {
    SendBootCommand(hid, nullptr, 0, 0, 0, kBootCmdExit, 0);
    return IsBootAck(ReadAck(hid), g_InReport, kBootCmdExit) ? TRUE : FALSE;
}

}  // namespace devlink
