// The identity test, the device type mapping and the App_Serial derivation
// as plain functions, with a table of their own.
#include <gtest/gtest.h>

#include <array>

#include "update/DeviceInfo.h"

namespace {

// Entry i is 0x01010101 * (i + 1): each entry is easy to recognise.
constexpr DWORD kTable[16] = {
    0x01010101, 0x02020202, 0x03030303, 0x04040404, 0x05050505, 0x06060606,
    0x07070707, 0x08080808, 0x09090909, 0x0A0A0A0A, 0x0B0B0B0B, 0x0C0C0C0C,
    0x0D0D0D0D, 0x0E0E0E0E, 0x0F0F0F0F, 0x10101010};

DWORD Check(DWORD id) { return kTable[id & 0xF] ^ id; }

TEST(IdentityTest, PairsPassInOrderUntilTheFirstThatFails) {
    const DWORD a = 0x12345670, b = 0xCAFEBABE, c = 0xFFFFFFFF;  // c: index 15, the last entry
    struct Case {
        const char* what;
        std::array<DWORD, 3> ids, checks;
        int passed;
    } cases[] = {
        {"all three pass", {a, b, c}, {Check(a), Check(b), Check(c)}, 3},
        {"first fails, the others would fail too", {a, b, c}, {0, 0, 0}, 0},
        {"first fails, the others would pass", {a, b, c}, {Check(a) ^ 1, Check(b), Check(c)}, 0},
        {"second fails", {a, b, c}, {Check(a), Check(b) ^ 0x80000000, Check(c)}, 1},
        {"third fails", {a, b, c}, {Check(a), Check(b), Check(c) + 1}, 2},
        {"id 0 passes with table[0]", {0, 0, 0}, {0x01010101, 0x01010101, 0x01010101}, 3},
        {"id 0 fails with anything else", {0, 0, 0}, {0x01010101, 0, 0x01010101}, 1},
        // The check of one word does not fit another whose low bits differ.
        {"checks swapped", {a, b, c}, {Check(b), Check(a), Check(c)}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(IdentityPairsPassed(kTable, k.ids, k.checks), k.passed);
        EXPECT_EQ(IdentityPasses(kTable, k.ids, k.checks), k.passed == 3);
    }
}

TEST(IdentityTest, DeviceTypesSharingFirmwareMapTo0x2002) {
    const std::pair<WORD, WORD> cases[] = {
        {0x2003, 0x2002}, {0x2006, 0x2002}, {0x2002, 0x2002}, {0x2004, 0x2004},
        {0x2005, 0x2005}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF}, {0x1003, 0x1003},
    };
    for (const auto& [reported, stored] : cases) {
        EXPECT_EQ(MapDeviceType(reported), stored) << std::hex << reported;
    }
}

TEST(AppSerial, EachWordPicksItsOwnEntry) {
    const DWORD serial[3] = {0x00000000, 0xABCDEF05, 0x1234567F};
    const auto words = DeriveAppSerial(kTable, serial);
    EXPECT_EQ(words[0], 0x01010101u);               // 0 ^ table[0]
    EXPECT_EQ(words[1], 0xABCDEF05u ^ 0x06060606u);  // table[5]
    EXPECT_EQ(words[2], 0x1234567Fu ^ 0x10101010u);  // table[15]

    const DWORD derived[3] = {words[0], words[1], words[2]};
    EXPECT_EQ(AppSerialBytes(derived),
              (std::array<BYTE, 12>{0x01, 0x01, 0x01, 0x01, 0x03, 0xE9, 0xCB, 0xAD, 0x6F,
                                    0x46, 0x24, 0x02}));
}

}  // namespace
