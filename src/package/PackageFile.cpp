#include "package/PackageFile.h"

#include <cstdint>
#include <cstring>

#include "platform/cstring.h"

namespace package {
namespace {

WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

DWORD Le32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

}  // namespace

SectionHeader DecodeSectionHeader(const BYTE* bytes) {
    SectionHeader h{};
    h.version = Le16(bytes + 0);
    h.beta = Le16(bytes + 2);
    h.startAddress = Le32(bytes + 4);
    h.bodyLength = Le32(bytes + 8);
    h.deviceType = Le16(bytes + 12);
    std::memcpy(h.reserved, bytes + 14, sizeof h.reserved);
    return h;
}

WalkOutcome WalkSections(CFile& file, const std::function<bool(const SectionEntry&)>& visit) {
    const ULONGLONG fileLength = file.GetLength();
    if (fileLength == CFile::kError) return WalkOutcome::ReadError;
    // The chain is walked against the low 32 bits of the length, as the
    // section fields are 32-bit; the body check uses the whole length.
    const DWORD length32 = static_cast<DWORD>(fileLength);

    DWORD p = 0;
    if (file.Seek(0, CFile::begin) != 0) return WalkOutcome::SeekError;
    for (;;) {
        BYTE bytes[kSectionHeaderSize];
        const UINT got = file.Read(bytes, kSectionHeaderSize);
        if (got == CFile::kReadError) return WalkOutcome::ReadError;
        // A chain that ends inside a header has no further section; reading
        // the zero-filled rest as a header could match device type 0.
        if (got < kSectionHeaderSize) return WalkOutcome::ShortHeader;

        SectionEntry entry;
        entry.header = DecodeSectionHeader(bytes);
        entry.headerOffset = p;
        entry.bodyOffset = p + kSectionHeaderSize;
        const std::uint64_t next = std::uint64_t{p} + kSectionHeaderSize + entry.header.bodyLength;
        entry.bodyInFile = next <= fileLength;
        if (visit(entry)) return WalkOutcome::Found;

        // The sum is taken wide so that a huge body length cannot wrap the
        // offset back to an earlier header and make the walk loop.
        if (next > 0xFFFFFFFFull) return WalkOutcome::LengthWraps;
        p = static_cast<DWORD>(next);
        if (p >= length32) return WalkOutcome::NoSection;
        if (file.Seek(p, CFile::begin) != p) return WalkOutcome::SeekError;
    }
}

WalkResult FindSection(CFile& file, WORD deviceType) {
    WalkResult result;
    bool bodyInFile = false;
    result.outcome = WalkSections(file, [&](const SectionEntry& entry) {
        if (entry.header.deviceType != deviceType) return false;
        result.header = entry.header;
        result.headerOffset = entry.headerOffset;
        result.bodyOffset = entry.bodyOffset;
        // A body cut short by the end of the file would be erased for and
        // then written only in part; such a section is not usable.
        bodyInFile = entry.bodyInFile;
        return true;
    });
    if (result.outcome == WalkOutcome::Found && !bodyInFile) {
        result.outcome = WalkOutcome::BodyBeyondFile;
    } else if (result.outcome == WalkOutcome::Found && !RegionFits(result.header)) {
        // Erased and written over a region that wraps, the section's end
        // would land on the controller's lowest addresses.
        result.outcome = WalkOutcome::RegionWraps;
    }
    return result;
}

WalkResult FindSectionInFile(LPCWSTR path, WORD deviceType) {
    CFile file;
    if (!file.Open(path, CFile::modeRead)) {
        WalkResult result;
        result.outcome = WalkOutcome::OpenError;
        return result;
    }
    WalkResult result = FindSection(file, deviceType);
    file.Close();
    return result;
}

std::u16string VersionText(const SectionHeader& header) {
    const float version = static_cast<float>(header.version) / 100.0f;
    if (header.beta != 0) return platform::Format(u"%.2f beta%d", version, static_cast<int>(header.beta));
    return platform::Format(u"%.2f", version);
}

const char16_t* Describe(WalkOutcome outcome) {
    switch (outcome) {
        case WalkOutcome::Found: return u"";
        case WalkOutcome::NoSection: return u"no section for this device";
        case WalkOutcome::ShortHeader: return u"package ends inside a section header";
        case WalkOutcome::LengthWraps: return u"section length runs past 4 GiB";
        case WalkOutcome::BodyBeyondFile: return u"section body exceeds the package file";
        case WalkOutcome::RegionWraps: return u"section region runs past the 32-bit address space";
        case WalkOutcome::SeekError: return u"package seek error";
        case WalkOutcome::ReadError: return u"package read error";
        case WalkOutcome::OpenError: return u"package cannot be opened";
    }
    return u"";
}

}  // namespace package
