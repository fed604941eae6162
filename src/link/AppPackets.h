// Application packets: the AppMessage envelope both ways, APP_COMMAND
// packets (type 0x16) and the short messages with a one-byte body.
#pragma once

#include "link/Hid.h"
#include "platform/winapi.h"

inline constexpr BYTE APP_COMMAND = 0x16;
inline constexpr BYTE VERIFICATION_ID = 0x19;
inline constexpr BYTE START_UPDATE = 0x1A;
inline constexpr BYTE RECV_FAILED = 0x1D;

// Commands of APP_COMMAND.
inline constexpr BYTE WRITE_FIRMWARE_DATA = 0;
inline constexpr BYTE SET_SECTION_INFO = 1;
inline constexpr BYTE FIRMWARE_DATA_END = 2;
inline constexpr BYTE GET_FIRMWARE_VERSION = 4;
inline constexpr BYTE FIRMWARE_VERSION = 4;
inline constexpr BYTE SET_APP_SERIAL = 6;
inline constexpr BYTE SET_FIRMWARE_DATA = 0x14;
inline constexpr BYTE FIRMWARE_DATA_FAILED = 0x15;
inline constexpr BYTE FIRMWARE_UPDATE_FAILED = 0x18;

inline constexpr int kAppChunkSize = 32;
inline constexpr int kAppPacketBuffer = 1024;
inline constexpr int kAppMaxPiece = 39;

// The envelope as it stands in g_InReport (offsets of g_InReport).
struct AppMessage {
    static constexpr int kLength = 0, kZero = 1, kType = 2, kBodyLength = 3, kBody = 5;
    static constexpr int kCommand = 5, kPayloadLength = 6, kPayload = 8;
};

extern BYTE g_AppOutBuf[64];

// The chosen section as SendSectionInfo announces it.
struct SectionInfo {
    DWORD desVersion;
    DWORD address;
    DWORD length;
};

namespace devlink {

// TRUE when every report of the packet was written; a packet that does not
// fit is refused (debug line, nothing written) and gives FALSE.
BOOL SendFirmwarePacket(CHid& hid, BYTE command, const BYTE* payload, int length);
BOOL SendSectionInfo(CHid& hid, const SectionInfo& section);
BOOL SendFirmwareData(CHid& hid, const BYTE* chunk, int length);
BOOL SendShortCommand(CHid& hid, BYTE type, BYTE parameter);

}  // namespace devlink
