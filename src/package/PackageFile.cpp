#include "package/PackageFile.h"

#include <cstdint>
#include <cstring>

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

WalkResult FindSection(CFile& file, WORD deviceType) {
    WalkResult result;
    const ULONGLONG fileLength = file.GetLength();
    if (fileLength == CFile::kError) {
        result.outcome = WalkOutcome::ReadError;
        return result;
    }
    // The chain is walked against the low 32 bits of the length, as the
    // section fields are 32-bit; the body check below uses the whole length.
    const DWORD length32 = static_cast<DWORD>(fileLength);

    DWORD p = 0;
    if (file.Seek(0, CFile::begin) != 0) {
        result.outcome = WalkOutcome::SeekError;
        return result;
    }
    for (;;) {
        BYTE bytes[kSectionHeaderSize];
        const UINT got = file.Read(bytes, kSectionHeaderSize);
        if (got == CFile::kReadError) {
            result.outcome = WalkOutcome::ReadError;
            return result;
        }
        // A chain that ends inside a header has no further section; reading
        // the zero-filled rest as a header could match device type 0.
        if (got < kSectionHeaderSize) {
            result.outcome = WalkOutcome::ShortHeader;
            return result;
        }
        const SectionHeader h = DecodeSectionHeader(bytes);
        const std::uint64_t next = std::uint64_t{p} + kSectionHeaderSize + h.bodyLength;

        if (h.deviceType == deviceType) {
            result.header = h;
            result.headerOffset = p;
            result.bodyOffset = p + kSectionHeaderSize;
            // A body cut short by the end of the file would be erased for and
            // then written only in part; such a section is not usable.
            result.outcome = next > fileLength ? WalkOutcome::BodyBeyondFile : WalkOutcome::Found;
            return result;
        }

        // The sum is taken wide so that a huge body length cannot wrap the
        // offset back to an earlier header and make the walk loop.
        if (next > 0xFFFFFFFFull) {
            result.outcome = WalkOutcome::LengthWraps;
            return result;
        }
        p = static_cast<DWORD>(next);
        if (p >= length32) {
            result.outcome = WalkOutcome::NoSection;
            return result;
        }
        if (file.Seek(p, CFile::begin) != p) {
            result.outcome = WalkOutcome::SeekError;
            return result;
        }
    }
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

const char16_t* Describe(WalkOutcome outcome) {
    switch (outcome) {
        case WalkOutcome::Found: return u"";
        case WalkOutcome::NoSection: return u"no section for this device";
        case WalkOutcome::ShortHeader: return u"package ends inside a section header";
        case WalkOutcome::LengthWraps: return u"section length runs past 4 GiB";
        case WalkOutcome::BodyBeyondFile: return u"section body exceeds the package file";
        case WalkOutcome::SeekError: return u"package seek error";
        case WalkOutcome::ReadError: return u"package read error";
        case WalkOutcome::OpenError: return u"package cannot be opened";
    }
    return u"";
}

}  // namespace package
