#include "emulator/PackageBuilder.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace emu {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

}  // namespace

std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    // Shifted copies of the body do not match it, so a body read from a
    // wrong offset shows.
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + seed * 29 + 1) & 0xFF);
    }
    return bytes;
}

std::vector<std::uint8_t> EncodeSectionHeader(const PackageSection& section) {
    std::vector<std::uint8_t> header(kPackageHeaderSize, 0);
    Put16(header, 0, section.version);
    Put16(header, 2, section.beta);
    Put32(header, 4, section.address);
    Put32(header, 8, section.HeaderLength());
    Put16(header, 12, section.deviceType);
    for (std::size_t i = 0; i < section.reserved.size() && 14 + i < kPackageHeaderSize; ++i) {
        header[14 + i] = section.reserved[i];
    }
    return header;
}

PackageSection& PackageSection::Pattern(std::size_t length, std::uint8_t seed) {
    body = PatternBytes(length, seed);
    return *this;
}

PackageBuilder& PackageBuilder::Add(const PackageSection& section) {
    sections_.push_back(section);
    return *this;
}

PackageBuilder& PackageBuilder::Trailing(std::vector<std::uint8_t> bytes) {
    trailing_ = std::move(bytes);
    return *this;
}

std::uint32_t PackageBuilder::HeaderOffset(std::size_t i) const {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < i && k < sections_.size(); ++k) {
        offset += kPackageHeaderSize + sections_[k].body.size();
    }
    return static_cast<std::uint32_t>(offset);
}

std::vector<std::uint8_t> PackageBuilder::Bytes() const {
    std::vector<std::uint8_t> out;
    for (const PackageSection& s : sections_) {
        const auto header = EncodeSectionHeader(s);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), s.body.begin(), s.body.end());
    }
    out.insert(out.end(), trailing_.begin(), trailing_.end());
    return out;
}

std::filesystem::path PackageBuilder::WriteTo(const std::filesystem::path& path) const {
    WriteFileBytes(path, Bytes());
    return path;
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "zentiq-%08x", static_cast<unsigned>(random()));
        std::error_code ec;
        // create_directory is false when the name is taken: try another.
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace emu
