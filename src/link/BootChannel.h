// The boot command channel: the command frame a boot-mode controller takes,
// its acknowledgement, and the four commands with their waiting, retry and
// acceptance rules. Each command is one output report; each acknowledgement
// one input report read into g_InReport.
#pragma once

#include <atomic>

#include "link/Hid.h"
#include "platform/winapi.h"

inline constexpr BYTE kBootFrameMarker = 0x05;
inline constexpr WORD kBootStatusDone = 0;
inline constexpr WORD kBootStatusBusy = 0x10;
inline constexpr WORD kBootCmdWriteValue = 2;
inline constexpr WORD kBootCmdWriteStream = 3;
inline constexpr WORD kBootCmdErase = 4;
inline constexpr WORD kBootCmdExit = 7;
inline constexpr WORD kBootCmdGetInfo = 0xC0;
inline constexpr DWORD kBootMaxPayload = 46;
inline constexpr DWORD kBootHeaderSize = 17;

// Frame offsets of BootCommand (64 bytes, little-endian fields).
struct BootCommand {
    static constexpr int kMarker = 0, kCommand = 1, kParameter = 3, kDataLength = 5,
                         kOperationLength = 9, kAddress = 13, kPayload = 17;
    BYTE bytes[64];
};

// Offsets of BootAck within g_InReport.
struct BootAck {
    static constexpr int kZero = 0, kMarker = 1, kStatus = 2, kCommand = 4, kData = 18;
};

namespace devlink {

// Does g_InReport, read with result `readResult`, acknowledge `command`?
bool IsBootAck(DWORD readResult, const BYTE* report, WORD command);

BOOL SendBootCommand(CHid& hid, const BYTE* data, DWORD length, DWORD address,
                     DWORD operationLength, WORD command, WORD parameter);
// A controller that keeps answering "busy" is waited for as long as it does
// so; `giveUp`, when given and set, ends that wait (FALSE) at the next pause.
BOOL BootErase(CHid& hid, WORD command, DWORD address, DWORD length,
               const std::atomic<bool>* giveUp = nullptr);
BOOL BootWrite(CHid& hid, const BYTE* data, DWORD address, DWORD length, DWORD operationLength,
               BOOL stream);
BOOL BootGetInfo(CHid& hid, BYTE* destination, DWORD count);
BOOL BootExit(CHid& hid);

}  // namespace devlink
