// The controller's identity: the information block a boot-mode controller
// returns, the identity test both modes run on identity and check words,
// and the App_Serial words derived from the identity words.
//
// The test and the derivation are plain functions over a table so that they
// can be checked with any table; the program passes g_IdTable and
// g_SerialTable.
#pragma once

#include <array>
#include <cstdint>

#include "platform/winapi.h"

inline constexpr DWORD kDeviceInfoSize = 44;
inline constexpr int kVerificationBodyRead = 40;
inline constexpr WORD kDeviceTypeMain = 0x2002;

// The 44-byte DeviceInfo block of BootGetInfo, decoded.
struct DeviceInfo {
    WORD deviceType = 0;
    DWORD version = 0;
    std::array<DWORD, 3> ids{};
    std::array<DWORD, 3> checks{};
};

namespace identity_detail {
inline WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD Le32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
}  // namespace identity_detail

// Decodes the block's fields (little-endian); the bytes not interpreted are
// skipped.
inline DeviceInfo DecodeDeviceInfo(const BYTE* block) {
    using namespace identity_detail;
    DeviceInfo info;
    info.deviceType = Le16(block + 0);
    info.version = Le32(block + 4);
    for (int i = 0; i < 3; ++i) {
        info.ids[i] = Le32(block + 8 + 4 * i);
        info.checks[i] = Le32(block + 20 + 4 * i);
    }
    return info;
}

// The identity words, check words and firmware type of a VERIFICATION_ID
// body; only its first 40 bytes are read.
struct VerificationBody {
    std::array<DWORD, 3> ids{};
    std::array<DWORD, 3> checks{};
    std::int32_t firmwareType = 0;
};

inline VerificationBody DecodeVerificationBody(const BYTE* body) {
    using namespace identity_detail;
    VerificationBody v;
    for (int i = 0; i < 3; ++i) {
        v.ids[i] = Le32(body + 4 * i);
        v.checks[i] = Le32(body + 12 + 4 * i);
    }
    v.firmwareType = static_cast<std::int32_t>(Le32(body + 36));
    return v;
}

// Models 0x2003 and 0x2006 take the same firmware sections as 0x2002.
inline WORD MapDeviceType(WORD reported) {
    return (reported == 0x2003 || reported == 0x2006) ? kDeviceTypeMain : reported;
}

// The identity test: pair i passes when table[id_i & 0xF] ^ check_i == id_i.
// The pairs are tried in order and the test stops at the first that fails;
// the result is the number of pairs that passed before it (3: the test
// passed).
inline int IdentityPairsPassed(const DWORD (&table)[16], const std::array<DWORD, 3>& ids,
                               const std::array<DWORD, 3>& checks) {
    for (int i = 0; i < 3; ++i) {
        if ((table[ids[i] & 0xF] ^ checks[i]) != ids[i]) return i;
    }
    return 3;
}

inline bool IdentityPasses(const DWORD (&table)[16], const std::array<DWORD, 3>& ids,
                           const std::array<DWORD, 3>& checks) {
    return IdentityPairsPassed(table, ids, checks) == 3;
}

// App_Serial_i = serial_i ^ table[serial_i & 0xF].
inline std::array<DWORD, 3> DeriveAppSerial(const DWORD (&table)[16], const DWORD (&serial)[3]) {
    std::array<DWORD, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = serial[i] ^ table[serial[i] & 0xF];
    return out;
}

// The three words as 12 little-endian bytes, as both deliveries carry them.
inline std::array<BYTE, 12> AppSerialBytes(const DWORD (&words)[3]) {
    std::array<BYTE, 12> bytes{};
    for (int i = 0; i < 3; ++i) {
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<BYTE>(words[i] >> (8 * b));
    }
    return bytes;
}
