// The firmware package (.dat): a chain of sections, each a 28-byte header
// followed at once by its body. No file header, no trailer, no checksum.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

#pragma pack(push, 1)
struct SectionHeader {
    WORD version;        // firmware version x 100
    WORD beta;           // beta number, 0 for a release
    DWORD startAddress;  // where the body goes in the controller
    DWORD bodyLength;    // body bytes that follow the header
    WORD deviceType;
    BYTE reserved[14];
};
#pragma pack(pop)
static_assert(sizeof(SectionHeader) == 28);

inline constexpr DWORD kSectionHeaderSize = 28;

// The version word of a section or a controller: version in the low half,
// beta in the high half.
inline DWORD VersionWord(const SectionHeader& h) {
    return static_cast<DWORD>(h.version) | (static_cast<DWORD>(h.beta) << 16);
}
