// The section walk over package files made by the package builder: which
// section it finds, and how a broken chain ends it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "emulator/PackageBuilder.h"
#include "package/PackageFile.h"

namespace package {
// Outcomes print as their description in failure messages.
void PrintTo(WalkOutcome outcome, std::ostream* os) {
    for (const char16_t* p = Describe(outcome); *p; ++p) *os << static_cast<char>(*p);
    if (outcome == WalkOutcome::Found) *os << "found";
}
}  // namespace package

namespace {

using package::WalkOutcome;

constexpr WORD kPad = 0x2002;
constexpr WORD kOther = 0x1001;

struct WalkCase {
    const char* what;
    emu::PackageBuilder package;
    WORD deviceType;
    WalkOutcome outcome;
    DWORD headerOffset = 0;  // Found / BodyBeyondFile / RegionWraps
};

package::WalkResult Walk(const emu::TempDir& dir, const emu::PackageBuilder& package,
                         WORD deviceType) {
    const auto path = package.WriteTo(dir.File("p.dat"));
    return package::FindSectionInFile(path.u16string().c_str(), deviceType);
}

TEST(SectionWalk, FindsTheSectionOrSaysWhyThereIsNone) {
    const std::vector<std::uint8_t> zeros20(20, 0);
    const WalkCase cases[] = {
        {"first section matches",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kPad).Pattern(40))
             .Add(emu::SectionFor(kPad).Pattern(10)),
         kPad, WalkOutcome::Found, 0},
        {"empty bodies are stepped over",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther))
             .Add(emu::SectionFor(kOther + 1))
             .Add(emu::SectionFor(kPad).Pattern(10)),
         kPad, WalkOutcome::Found, 56},
        {"matching section behind a long one",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Pattern(1000))
             .Add(emu::SectionFor(kPad).Pattern(3)),
         kPad, WalkOutcome::Found, 1028},
        {"next header exactly at the end of the file",
         emu::PackageBuilder().Add(emu::SectionFor(kOther).Pattern(10)), kPad,
         WalkOutcome::NoSection},
        {"chain jumps past the end of the file",
         emu::PackageBuilder().Add(emu::SectionFor(kOther).Pattern(10).LengthField(5000)),
         kPad, WalkOutcome::NoSection},
        {"device type 0 takes the first section of type 0",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kPad).Pattern(8))
             .Add(emu::SectionFor(0).Version(1).Pattern(8))
             .Add(emu::SectionFor(0).Version(2).Pattern(8)),
         0, WalkOutcome::Found, 36},
        // Zero bytes read as a header would match device type 0.
        {"chain ends inside a header", emu::PackageBuilder()
                                           .Add(emu::SectionFor(kOther).Pattern(4))
                                           .Trailing(zeros20),
         0, WalkOutcome::ShortHeader},
        {"empty file", emu::PackageBuilder(), 0, WalkOutcome::ShortHeader},
        {"file shorter than a header", emu::PackageBuilder().Trailing(zeros20), 0,
         WalkOutcome::ShortHeader},
        // 28 + 0xFFFFFFE4 is exactly 2^32: a 32-bit sum would come back to 0
        // and walk the same header for ever.
        {"length wraps the offset to 0",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Pattern(4).LengthField(0xFFFFFFE4))
             .Add(emu::SectionFor(kPad).Pattern(4)),
         kPad, WalkOutcome::LengthWraps},
        {"length wraps the offset to an earlier header",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Pattern(4))
             .Add(emu::SectionFor(kOther).Pattern(4).LengthField(0xFFFFFFC4))
             .Add(emu::SectionFor(kPad).Pattern(4)),
         kPad, WalkOutcome::LengthWraps},
        {"matching body cut short by the end of the file",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Pattern(4))
             .Add(emu::SectionFor(kPad).Pattern(50).LengthField(51)),
         kPad, WalkOutcome::BodyBeyondFile, 32},
        {"matching body ends exactly at the end of the file",
         emu::PackageBuilder().Add(emu::SectionFor(kPad).Pattern(50)), kPad,
         WalkOutcome::Found, 0},
        {"matching body with a length that would wrap",
         emu::PackageBuilder().Add(emu::SectionFor(kPad).Pattern(4).LengthField(0xFFFFFFFF)),
         kPad, WalkOutcome::BodyBeyondFile, 0},
        // The region the body is written to must end at 2^32 at the latest;
        // written past it, the end would wrap to the lowest addresses.
        {"region ends exactly at 2^32",
         emu::PackageBuilder().Add(emu::SectionFor(kPad).Address(0xFFFFFFF0).Pattern(16)), kPad,
         WalkOutcome::Found, 0},
        {"region one byte past 2^32",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Pattern(4))
             .Add(emu::SectionFor(kPad).Address(0xFFFFFFF0).Pattern(17)),
         kPad, WalkOutcome::RegionWraps, 32},
        {"one byte at the last address",
         emu::PackageBuilder().Add(emu::SectionFor(kPad).Address(0xFFFFFFFF).Pattern(1)), kPad,
         WalkOutcome::Found, 0},
        {"two bytes from the last address",
         emu::PackageBuilder().Add(emu::SectionFor(kPad).Address(0xFFFFFFFF).Pattern(2)), kPad,
         WalkOutcome::RegionWraps, 0},
        {"a wrapping region of another type is stepped over",
         emu::PackageBuilder()
             .Add(emu::SectionFor(kOther).Address(0xFFFFFFF0).Pattern(47))
             .Add(emu::SectionFor(kPad).Pattern(4)),
         kPad, WalkOutcome::Found, 75},
    };

    emu::TempDir dir;
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        const package::WalkResult r = Walk(dir, c.package, c.deviceType);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == WalkOutcome::Found || c.outcome == WalkOutcome::BodyBeyondFile ||
            c.outcome == WalkOutcome::RegionWraps) {
            EXPECT_EQ(r.headerOffset, c.headerOffset);
            EXPECT_EQ(r.bodyOffset, c.headerOffset + 28);
            EXPECT_EQ(r.header.deviceType, c.deviceType);
        }
    }
}

TEST(SectionWalk, ReportsTheFoundHeaderFieldByField) {
    emu::TempDir dir;
    const auto package = emu::PackageBuilder()
                             .Add(emu::SectionFor(kOther).Pattern(7))
                             .Add(emu::SectionFor(kPad).Version(291, 4).Address(0x00012345).Pattern(100).Reserved({1, 2, 3}));
    const package::WalkResult r = Walk(dir, package, kPad);
    ASSERT_EQ(r.outcome, WalkOutcome::Found);
    EXPECT_EQ(r.header.version, 291);
    EXPECT_EQ(r.header.beta, 4);
    EXPECT_EQ(r.header.startAddress, 0x00012345u);
    EXPECT_EQ(r.header.bodyLength, 100u);
    EXPECT_EQ(r.header.reserved[0], 1);
    EXPECT_EQ(r.header.reserved[2], 3);
    EXPECT_EQ(VersionWord(r.header), (4u << 16) | 291u);
    EXPECT_EQ(r.bodyOffset, 28u + 7u + 28u);
}

TEST(SectionWalk, DecodesHeaderBytesLittleEndian) {
    // Written out by hand, not by the builder, so that both cannot share a
    // byte-order mistake.
    const BYTE bytes[28] = {0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B,
                            0x0C, 0x0D, 0x02, 0x20, 0xEE, 0, 0, 0, 0, 0,
                            0,    0,    0,    0,    0,    0,    0,    0xFF};
    const SectionHeader h = package::DecodeSectionHeader(bytes);
    EXPECT_EQ(h.version, 0x1234);
    EXPECT_EQ(h.beta, 0x5678);
    EXPECT_EQ(h.startAddress, 0x04030201u);
    EXPECT_EQ(h.bodyLength, 0x0D0C0B0Au);
    EXPECT_EQ(h.deviceType, 0x2002);
    EXPECT_EQ(h.reserved[0], 0xEE);
    EXPECT_EQ(h.reserved[13], 0xFF);
}

TEST(SectionWalk, FileThatCannotBeOpened) {
    emu::TempDir dir;
    for (const auto& path : {dir.File("missing.dat"), dir.Path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(package::FindSectionInFile(path.u16string().c_str(), 0).outcome,
                  WalkOutcome::OpenError);
    }
}

}  // namespace
