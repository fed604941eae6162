// Builds firmware packages (.dat) for tests, the demo and the benchmarks:
// a chain of 28-byte section headers, each followed by its body, plus any
// trailing bytes. Broken packages are made by overriding a header's body
// length field or by adding bytes that do not form a whole header.
//
//   emu::TempDir dir;
//   auto path = emu::PackageBuilder()
//                   .Add(emu::SectionFor(0x1000).Pattern(64))
//                   .Add(emu::SectionFor(0x2002).Version(291, 4).Address(0x8000).Pattern(1000, 7))
//                   .Add(emu::SectionFor(0x2006).Pattern(10).LengthField(4096))  // cut short
//                   .WriteTo(dir.File("fw.dat"));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace emu {

inline constexpr std::uint32_t kPackageHeaderSize = 28;

// `length` bytes of a deterministic pattern; different seeds give different
// bytes, so a body sent from the wrong offset does not look right by chance.
std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint8_t seed = 0);

// One section: its header fields and its body. Set up with the chained
// setters, starting from SectionFor(deviceType).
struct PackageSection {
    std::uint16_t deviceType = 0x2002;
    std::uint16_t version = 100;
    std::uint16_t beta = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> body;
    // Written into the header instead of body.size() (a broken package).
    std::optional<std::uint32_t> lengthField;
    // Header bytes 14-27.
    std::vector<std::uint8_t> reserved;

    PackageSection& Version(std::uint16_t v, std::uint16_t b = 0) {
        version = v;
        beta = b;
        return *this;
    }
    PackageSection& Address(std::uint32_t a) {
        address = a;
        return *this;
    }
    PackageSection& Body(std::vector<std::uint8_t> bytes) {
        body = std::move(bytes);
        return *this;
    }
    // A body of `length` PatternBytes.
    PackageSection& Pattern(std::size_t length, std::uint8_t seed = 0);
    PackageSection& LengthField(std::uint32_t field) {
        lengthField = field;
        return *this;
    }
    PackageSection& Reserved(std::vector<std::uint8_t> bytes) {
        reserved = std::move(bytes);
        return *this;
    }

    // The header's body length field.
    std::uint32_t HeaderLength() const {
        return lengthField ? *lengthField : static_cast<std::uint32_t>(body.size());
    }
    // Bytes 0-3 of the header as one word: beta << 16 | version.
    std::uint32_t VersionWord() const {
        return static_cast<std::uint32_t>(version) | (static_cast<std::uint32_t>(beta) << 16);
    }
};

inline PackageSection SectionFor(std::uint16_t deviceType) {
    PackageSection section;
    section.deviceType = deviceType;
    return section;
}

// The 28 header bytes of a section, little-endian.
std::vector<std::uint8_t> EncodeSectionHeader(const PackageSection& section);

class PackageBuilder {
public:
    PackageBuilder& Add(const PackageSection& section);
    // Bytes after the last section (for example a header cut short).
    PackageBuilder& Trailing(std::vector<std::uint8_t> bytes);

    const std::vector<PackageSection>& Sections() const { return sections_; }
    // File offset of section i's header, and of its body (header + 28).
    std::uint32_t HeaderOffset(std::size_t i) const;
    std::uint32_t BodyOffset(std::size_t i) const { return HeaderOffset(i) + kPackageHeaderSize; }

    std::vector<std::uint8_t> Bytes() const;
    // Writes Bytes() to `path` and returns it; throws std::runtime_error when
    // the file cannot be written (a test setup fault, not a system one).
    std::filesystem::path WriteTo(const std::filesystem::path& path) const;

private:
    std::vector<PackageSection> sections_;
    std::vector<std::uint8_t> trailing_;
};

// Writes raw bytes to a file; throws std::runtime_error on failure.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh directory below the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path() / name.
    std::filesystem::path File(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace emu
