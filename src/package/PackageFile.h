// Reading a firmware package: decoding a section header from its bytes and
// walking the section chain to the section meant for one device type.
//
// The walk is kept apart from SelectPackage so that it can be checked on its
// own, without a window: it reports the section it found or why there is
// none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "package/SectionHeader.h"
#include "platform/cfile.h"
#include "platform/winapi.h"

namespace package {

// Decodes the 28 header bytes field by field (little-endian), independent of
// how the compiler lays out SectionHeader.
SectionHeader DecodeSectionHeader(const BYTE* bytes);

enum class WalkOutcome {
    Found,
    NoSection,       // the chain ended without a section for the device type
    ShortHeader,     // a header read came back with fewer than 28 bytes
    LengthWraps,     // a body length pushes the next header past 2^32
    BodyBeyondFile,  // the matching section's body does not lie inside the file
    RegionWraps,     // the matching section's region runs past the 32-bit address space
    SeekError,
    ReadError,
    OpenError,       // FindSectionInFile only
};

struct WalkResult {
    WalkOutcome outcome = WalkOutcome::NoSection;
    SectionHeader header{};  // the matching header (Found, BodyBeyondFile)
    DWORD headerOffset = 0;  // file offset of that header
    DWORD bodyOffset = 0;    // headerOffset + 28
    bool Found() const { return outcome == WalkOutcome::Found; }
};

// The region a section is written to, `length` bytes from `address`, lies
// inside the 32-bit address space: it may end exactly at 2^32, not beyond.
// The sum is taken wide; in 32 bits the end of a region that does not fit
// wraps to a low address, and writes computed from it land there.
inline bool RegionFits(DWORD address, DWORD length) {
    return std::uint64_t{address} + length <= 0x100000000ull;
}
inline bool RegionFits(const SectionHeader& header) {
    return RegionFits(header.startAddress, header.bodyLength);
}

// One section as the walk meets it.
struct SectionEntry {
    SectionHeader header{};
    DWORD headerOffset = 0;
    DWORD bodyOffset = 0;     // headerOffset + 28
    bool bodyInFile = false;  // the whole body lies before the end of the file
};

// Walks the chain of an open package from offset 0 and shows each section to
// `visit` in order; a visit that returns true stops the walk (Found). Otherwise
// the walk ends with NoSection when the next header would start at or past
// the end of the file, or with the reason the chain is broken (ShortHeader,
// LengthWraps, SeekError, ReadError). This is the one reading of the chain:
// the updater's choice and the package inspector both go through it.
WalkOutcome WalkSections(CFile& file, const std::function<bool(const SectionEntry&)>& visit);

// Walks the chain of an open package from offset 0 to the first section whose
// device type is `deviceType`. That section is refused (BodyBeyondFile,
// RegionWraps) when its body does not lie inside the file or its region does
// not fit below 2^32. Leaves the file position wherever the walk stopped.
WalkResult FindSection(CFile& file, WORD deviceType);

// The same over a path: opens the file, walks it and closes it again.
WalkResult FindSectionInFile(LPCWSTR path, WORD deviceType);

// A section's version as the confirmation box shows it: the version field
// over 100 with two decimals (in single precision), then " beta" and the beta
// number when it is not 0 ("1.23 beta4", "2.00").
std::u16string VersionText(const SectionHeader& header);

// A short English reason for a debug line ("" for Found).
const char16_t* Describe(WalkOutcome outcome);

}  // namespace package
