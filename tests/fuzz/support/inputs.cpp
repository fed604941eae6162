#include "support/inputs.h"

#include <algorithm>

#include "emulator/PackageBuilder.h"

namespace fuzz {

std::optional<PackageInput> PackageInput::Decode(std::span<const std::uint8_t> data) {
    if (data.size() < 3) return std::nullopt;
    PackageInput in;
    in.boot = data[0] & 1;
    in.decline = data[0] & 2;
    in.deviceType = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    in.package = data.subspan(3);
    return in;
}

std::vector<std::uint8_t> PackageInput::Encode(bool boot, bool decline, std::uint16_t deviceType,
                                               const std::vector<std::uint8_t>& package) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>((boot ? 1 : 0) | (decline ? 2 : 0)),
                                     static_cast<std::uint8_t>(deviceType),
                                     static_cast<std::uint8_t>(deviceType >> 8)};
    out.insert(out.end(), package.begin(), package.end());
    return out;
}

std::vector<std::uint8_t> BootAcksPackage() {
    // Sections for the main model, for another model and for type 0, so that
    // the type in the information block decides which one is written.
    return emu::PackageBuilder()
        .Add(emu::SectionFor(0x1000).Address(0x2000).Pattern(30, 1))
        .Add(emu::SectionFor(0x2002).Version(123, 4).Address(0x1000).Pattern(100, 2))
        .Add(emu::SectionFor(0x0000).Address(0x3000).Pattern(50, 3))
        .Bytes();
}

std::uint32_t AppSectionLength(std::uint8_t selector) {
    // 0, one short chunk, exact chunks, a ragged end, several chunks.
    static constexpr std::uint32_t kLengths[] = {100, 0, 1, 20, 32, 64, 65, 200};
    return kLengths[selector % std::size(kLengths)];
}

std::vector<std::uint8_t> AppMessagesPackage(std::uint32_t sectionLength) {
    return emu::PackageBuilder()
        .Add(emu::SectionFor(0x1000).Address(0x0).Pattern(40, 1))
        .Add(emu::SectionFor(0x0000).Version(150, 2).Address(0x8000).Pattern(sectionLength, 2))
        .Trailing(emu::PatternBytes(30, 0xA5))
        .Bytes();
}

std::optional<ResourcesInput> ResourcesInput::Decode(std::span<const std::uint8_t> data) {
    const auto end = std::find(data.begin(), data.begin() + static_cast<long>(std::min<std::size_t>(data.size(), 33)),
                               std::uint8_t{0});
    const std::size_t localeSize = static_cast<std::size_t>(end - data.begin());
    if (localeSize > 32 || data.size() < localeSize + 1 + 4) return std::nullopt;
    ResourcesInput in;
    in.locale.assign(data.begin(), end);
    const std::uint8_t* p = data.data() + localeSize + 1;
    in.stringId = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    in.bufferSize = p[2];
    in.entry = p[3];
    in.image = data.subspan(localeSize + 1 + 4);
    return in;
}

std::vector<std::uint8_t> ResourcesInput::Encode(const std::string& locale, std::uint16_t stringId,
                                                 std::uint8_t bufferSize, std::uint8_t entry,
                                                 std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out(locale.begin(), locale.end());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(stringId));
    out.push_back(static_cast<std::uint8_t>(stringId >> 8));
    out.push_back(bufferSize);
    out.push_back(entry);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace fuzz
