// The compiled resources: what the image holds, the dialog template, the
// icon, the version block and the manifest, and how the readers cope with
// damaged input.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/res/resources.h"

namespace {

using namespace platform::res;

std::string Utf8(std::u16string_view s) { return CString(s).ToUtf8(); }

bool Contains(std::span<const std::uint8_t> data, std::string_view needle) {
    return std::search(data.begin(), data.end(), needle.begin(), needle.end(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
           data.end();
}

bool ContainsUtf16(std::span<const std::uint8_t> data, std::u16string_view needle) {
    std::string bytes;
    for (char16_t c : needle) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return Contains(data, bytes);
}

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ResourceImage, HoldsExactlyTheProgramsResourcesInChinesePrc) {
    std::set<std::tuple<WORD, WORD>> found;
    for (const Resource& r : ParseRes(EmbeddedRes())) {
        EXPECT_TRUE(r.typeString.empty() && r.nameString.empty());
        EXPECT_EQ(r.language, 0x0804) << "type " << r.type << " name " << r.name;
        EXPECT_TRUE(found.insert({r.type, r.name}).second) << "twice: " << r.type << "/" << r.name;
    }
    // Strings 129-145 and 238-254 live in blocks 9, 10, 15 and 16.
    std::set<std::tuple<WORD, WORD>> expected = {
        {kTypeIcon, 1},       {kTypeDialog, 102},       {kTypeString, 9},
        {kTypeString, 10},    {kTypeString, 15},        {kTypeString, 16},
        {kTypeGroupIcon, 152}, {kTypeVersion, 1},       {kTypeManifest, 1},
    };
    EXPECT_EQ(found, expected);
}

TEST(ResourceImage, DamagedImageYieldsOnlyWhatWasReadBeforeTheFault) {
    const std::vector<Resource> whole = ParseRes(EmbeddedRes());
    ASSERT_FALSE(whole.empty());
    std::vector<std::uint8_t> image = Bytes(EmbeddedRes());
    // Every truncation: the result is a prefix of the whole list (a
    // resource whose data is cut off is dropped, not shortened).
    for (std::size_t n = 0; n < image.size(); ++n) {
        std::vector<std::uint8_t> cut(image.begin(), image.begin() + n);
        std::vector<Resource> part = ParseRes(cut);
        ASSERT_LE(part.size(), whole.size()) << n;
        for (std::size_t i = 0; i < part.size(); ++i) {
            ASSERT_EQ(part[i].type, whole[i].type) << n;
            ASSERT_EQ(part[i].name, whole[i].name) << n;
            ASSERT_EQ(part[i].data.size(), whole[i].data.size()) << n;
        }
    }
    // A header or data size that runs past the end stops the walk there.
    std::vector<std::uint8_t> bad = image;
    const std::uint32_t huge = 0xFFFFFFF0;
    std::memcpy(bad.data() + 32, &huge, 4);  // DataSize of the first real entry
    EXPECT_TRUE(ParseRes(bad).empty());
    bad = image;
    std::memcpy(bad.data() + 32 + 4, &huge, 4);  // its HeaderSize
    EXPECT_TRUE(ParseRes(bad).empty());
    // A name string without its terminator inside the header.
    const std::uint8_t unterminated[] = {0, 0, 0, 0, 12, 0, 0, 0, 'A', 0, 'B', 0};
    EXPECT_TRUE(ParseRes(unterminated).empty());
}

TEST(DialogTemplate, MainDialogHasItsExactLayoutAndStyles) {
    std::optional<DialogTemplate> t = LoadDialogTemplate(102);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->helpId, 0u);
    EXPECT_EQ(t->exStyle, 0x00040000u);
    EXPECT_EQ(t->style, 0x90C800C0u);
    EXPECT_EQ(std::tie(t->x, t->y, t->cx, t->cy), std::make_tuple(0, 0, 235, 138));
    EXPECT_EQ(t->menu, u"");
    EXPECT_EQ(t->windowClass, u"");
    EXPECT_EQ(t->caption, u"s");
    EXPECT_EQ(t->pointSize, 9);
    EXPECT_EQ(t->weight, 0);
    EXPECT_EQ(t->italic, 0);
    EXPECT_EQ(t->charset, 1);
    EXPECT_EQ(Utf8(t->typeface), "宋体");

    struct Expected {
        int id;
        std::u16string_view className;
        std::u16string_view text;
        short x, y, cx, cy;
        DWORD style;
    } expected[] = {
        {1003, u"msctls_progress32", u"", 7, 7, 221, 14, 0x50800000},
        {1007, u"button", u"USB_Update", 7, 109, 221, 22, 0x50010000},
        {-1, u"static", u"Firmware upgraded!", 86, 91, 85, 12, 0x50020001},
        {1008, u"static", u"静态", 7, 25, 221, 55, 0x50020000},
    };
    ASSERT_EQ(t->controls.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const DialogControl& c = t->controls[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("control " + std::to_string(i));
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(Utf8(c.className), Utf8(e.className));
        EXPECT_EQ(Utf8(c.text), Utf8(e.text));
        EXPECT_EQ(std::tie(c.x, c.y, c.cx, c.cy), std::tie(e.x, e.y, e.cx, e.cy));
        EXPECT_EQ(c.style, e.style);
        EXPECT_EQ(c.exStyle, 0u);
        EXPECT_EQ(c.helpId, 0u);
    }
}

// A DIALOGEX without a font whose first control carries creation data and
// numbered class/text, to check the walk from one control to the next.
std::vector<std::uint8_t> SmallTemplate() {
    std::vector<std::uint8_t> b;
    auto w16 = [&](unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto w32 = [&](std::uint32_t v) {
        w16(v & 0xFFFF);
        w16(v >> 16);
    };
    auto align = [&] { while (b.size() % 4) b.push_back(0); };
    w16(1); w16(0xFFFF); w32(7); w32(0); w32(0x80000000);  // no DS_SETFONT
    w16(2); w16(1); w16(2); w16(30); w16(40);
    w16(0xFFFF); w16(5);   // menu 5
    w16('W'); w16(0);      // window class "W"
    w16('T'); w16(0);      // caption "T"
    align();
    w32(0); w32(0); w32(0x50000000); w16(1); w16(2); w16(3); w16(4); w32(0xFFFFFFFE);
    w16(0xFFFF); w16(0x0085);  // combobox
    w16(0xFFFF); w16(152);     // text given as a number
    w16(3); b.push_back(0xAA); b.push_back(0xBB); b.push_back(0xCC);  // creation data
    align();
    w32(9); w32(0x20); w32(0x50010000); w16(5); w16(6); w16(7); w16(8); w32(42);
    w16('M'); w16('y'); w16('C'); w16(0);
    w16('O'); w16('K'); w16(0);
    w16(0);
    return b;
}

TEST(DialogTemplate, ControlsAfterCreationDataAndNumberedFieldsParse) {
    std::optional<DialogTemplate> t = ParseDialogEx(SmallTemplate());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->helpId, 7u);
    EXPECT_EQ(t->menu, u"#5");
    EXPECT_EQ(t->windowClass, u"W");
    EXPECT_EQ(t->caption, u"T");
    EXPECT_EQ(t->typeface, u"");
    ASSERT_EQ(t->controls.size(), 2u);
    EXPECT_EQ(t->controls[0].id, -2);
    EXPECT_EQ(t->controls[0].className, u"combobox");
    EXPECT_EQ(t->controls[0].text, u"#152");
    EXPECT_EQ(t->controls[1].helpId, 9u);
    EXPECT_EQ(t->controls[1].exStyle, 0x20u);
    EXPECT_EQ(t->controls[1].id, 42);
    EXPECT_EQ(t->controls[1].className, u"myc");
    EXPECT_EQ(t->controls[1].text, u"OK");
    EXPECT_EQ(std::tie(t->controls[1].x, t->controls[1].cy), std::make_tuple(5, 8));
}

TEST(DialogTemplate, DamagedTemplatesAreRefused) {
    std::vector<std::uint8_t> whole = Bytes(FindResource(kTypeDialog, 102)->data);
    for (std::size_t n = 0; n + 1 < whole.size(); ++n) {
        // The last control's creation-data count is the final field read.
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + n);
        EXPECT_FALSE(ParseDialogEx(cut)) << n;
    }
    std::vector<std::uint8_t> bad = whole;
    bad[2] = 0;  // not the extended form (signature 0xFFFF)
    EXPECT_FALSE(ParseDialogEx(bad));
    bad = whole;
    bad[16] = 0xFF;  // more controls than the data holds
    EXPECT_FALSE(ParseDialogEx(bad));
    std::vector<std::uint8_t> small = SmallTemplate();
    const std::uint8_t creation[] = {3, 0, 0xAA};
    auto at = std::search(small.begin(), small.end(), std::begin(creation), std::end(creation));
    ASSERT_NE(at, small.end());
    at[1] = 0xFF;  // creation data running past the end
    EXPECT_FALSE(ParseDialogEx(small));
}

// What a window system builds the dialog from must be the template itself.
TEST(DialogTemplate, WritesBackTheCompiledLayout) {
    std::vector<std::uint8_t> compiled = Bytes(FindResource(kTypeDialog, 102)->data);
    // The resource compiler upper-cases a class given by name; the parser
    // reads it lower-case (class names ignore case).
    const std::u16string upper = u"MSCTLS_PROGRESS32";
    std::vector<std::uint8_t> needle;
    for (char16_t c : upper) needle.insert(needle.end(), {static_cast<std::uint8_t>(c), 0});
    auto at = std::search(compiled.begin(), compiled.end(), needle.begin(), needle.end());
    ASSERT_NE(at, compiled.end());
    for (std::size_t i = 0; i < needle.size(); i += 2) at[i] = static_cast<std::uint8_t>(std::tolower(at[i]));
    EXPECT_EQ(EncodeDialogEx(*LoadDialogTemplate(102)), compiled);

    // Numbered fields and atoms go back as numbers; creation data is dropped.
    std::optional<DialogTemplate> t = ParseDialogEx(EncodeDialogEx(*ParseDialogEx(SmallTemplate())));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->menu, u"#5");
    EXPECT_EQ(t->windowClass, u"W");
    ASSERT_EQ(t->controls.size(), 2u);
    EXPECT_EQ(t->controls[0].className, u"combobox");
    EXPECT_EQ(t->controls[0].text, u"#152");
    EXPECT_EQ(t->controls[1].className, u"myc");
    EXPECT_EQ(t->controls[1].id, 42);
}

TEST(Icon, MainIconIs32x32TopDownArgb) {
    std::optional<IconImage> icon = LoadIconImage(152);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->height, 32);
    ASSERT_EQ(icon->pixels.size(), 32u * 32u);
    auto at = [&](int x, int y) { return icon->pixels[std::size_t(y) * 32 + std::size_t(x)]; };
    // The arrow (green) is at the top and the pad (slate) below it; the
    // corners are transparent. A flipped image or swapped channels fail.
    EXPECT_EQ(at(16, 5), 0xFF2EB85Cu);
    EXPECT_EQ(at(16, 18), 0xFF2E3A4Au);
    EXPECT_EQ(at(0, 0) >> 24, 0u);
    EXPECT_EQ(at(31, 31) >> 24, 0u);
    long opaque = std::count_if(icon->pixels.begin(), icon->pixels.end(),
                                [](std::uint32_t p) { return (p >> 24) == 0xFF; });
    EXPECT_GT(opaque, 200);
}

TEST(Icon, HandleIsStableAndUnknownIconsHaveNone) {
    HICON a = LoadIconW(152);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(LoadIconW(152), a);
    const IconImage* image = IconImageOf(a);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(LoadIconW(102), nullptr);  // a dialog, not an icon
    EXPECT_EQ(LoadIconW(999), nullptr);
    EXPECT_EQ(IconImageOf(nullptr), nullptr);
    int notAnIcon = 0;
    EXPECT_EQ(IconImageOf(reinterpret_cast<HICON>(&notAnIcon)), nullptr);
}

TEST(Icon, OtherImageFormsAreRefused) {
    std::vector<std::uint8_t> dib = Bytes(FindResource(kTypeIcon, 1)->data);
    ASSERT_TRUE(ParseIconImage(dib));

    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                                'I',  'H', 'D', 'R', 0,    0,    1,    0};
    EXPECT_FALSE(ParseIconImage(png));
    for (std::size_t n : {0, 10, 39, 40, 40 + 32 * 32 * 4 - 1}) {
        EXPECT_FALSE(ParseIconImage(std::span(dib).first(n))) << n;
    }
    auto patched = [&](std::size_t offset, std::uint32_t value, int bytes) {
        std::vector<std::uint8_t> d = dib;
        for (int i = 0; i < bytes; ++i) d[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return d;
    };
    EXPECT_FALSE(ParseIconImage(patched(14, 24, 2)));            // 24 bpp
    EXPECT_FALSE(ParseIconImage(patched(16, 3, 4)));             // bit fields
    EXPECT_FALSE(ParseIconImage(patched(4, 0x7FFFFFFF, 4)));     // absurd width
    EXPECT_FALSE(ParseIconImage(patched(8, 0xFFFFFFC0, 4)));     // top-down (negative height)
    EXPECT_FALSE(ParseIconImage(patched(0, 0x10000, 4)));        // header past the end
}

TEST(VersionAndManifest, ArePresentWithTheirKeyValues) {
    std::optional<Resource> version = FindResource(kTypeVersion, 1, 0x0804);
    ASSERT_TRUE(version);
    EXPECT_TRUE(ContainsUtf16(version->data, u"VS_VERSION_INFO"));
    // Fixed part: signature, structure version, file and product version
    // 1.0.0.1 as (1 << 16 | 0, 0 << 16 | 1) twice.
    const std::uint8_t fixed[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00,
                                  0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_TRUE(Contains(version->data, std::string_view(reinterpret_cast<const char*>(fixed),
                                                         sizeof fixed)));
    EXPECT_TRUE(ContainsUtf16(version->data, u"080404b0"));
    EXPECT_TRUE(ContainsUtf16(version->data, u"Zentiq Update"));
    EXPECT_TRUE(ContainsUtf16(version->data, u"1.0.0.1"));

    std::optional<Resource> manifest = FindResource(kTypeManifest, 1);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(Contains(manifest->data, R"(level="asInvoker")"));
    EXPECT_TRUE(Contains(manifest->data, R"(uiAccess="false")"));
    EXPECT_TRUE(Contains(manifest->data, ">true</dpiAware>"));
    EXPECT_FALSE(Contains(manifest->data, "Common-Controls"));
}

}  // namespace
