// How each fuzz target reads its input, in one place for the targets and for
// the program that writes their seed corpora.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

// package: flags (bit 0 boot mode, bit 1 decline the version box), the boot
// controller's device type (2 bytes, little-endian), then the package file.
struct PackageInput {
    bool boot = false;
    bool decline = false;
    std::uint16_t deviceType = 0;
    std::span<const std::uint8_t> package;

    static std::optional<PackageInput> Decode(std::span<const std::uint8_t> data);
    static std::vector<std::uint8_t> Encode(bool boot, bool decline, std::uint16_t deviceType,
                                            const std::vector<std::uint8_t>& package);
};

// boot_acks: the whole input is a script (support/script.h) of the boot
// controller's replies; the package offered is this one.
std::vector<std::uint8_t> BootAcksPackage();

// app_messages: a section length selector, then a script of the application
// controller's reports. The package's section for it has this length.
std::uint32_t AppSectionLength(std::uint8_t selector);
std::vector<std::uint8_t> AppMessagesPackage(std::uint32_t sectionLength);

// resources: a locale name up to a 0 byte (at most 32 bytes), a string
// number (2 bytes), a buffer size (1 byte), a string-table entry (1 byte),
// then a .res image.
struct ResourcesInput {
    std::string locale;
    std::uint16_t stringId = 0;
    std::uint8_t bufferSize = 0;
    std::uint8_t entry = 0;
    std::span<const std::uint8_t> image;

    static std::optional<ResourcesInput> Decode(std::span<const std::uint8_t> data);
    static std::vector<std::uint8_t> Encode(const std::string& locale, std::uint16_t stringId,
                                            std::uint8_t bufferSize, std::uint8_t entry,
                                            std::span<const std::uint8_t> image);
};

// uevent: the whole input is the text of one interface's uevent file.

}  // namespace fuzz
