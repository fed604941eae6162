// Reading the program's resources out of the compiled .res image.
//
// A .res is a sequence of entries, each a header followed by its data, both
// DWORD-aligned. The image comes from our own build, but every read is still
// bounded by the span it reads from: a truncated or damaged image yields what
// was read before the fault and never reads past its end.
#include "platform/res/resources.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include "platform/win32/native.h"
#endif

extern const unsigned char kZentiqResData[];
extern const std::size_t kZentiqResSize;

namespace platform::res {

namespace {

// A bounded little-endian reader over one span; any read past the end sets
// `failed` and returns 0, so parsers check once at the points that matter.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data, std::size_t pos = 0)
        : data_(data), pos_(pos) {
        if (pos_ > data_.size()) failed = true;
    }

    bool failed = false;

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return failed ? 0 : data_.size() - pos_; }

    bool Skip(std::size_t n) {
        if (failed || n > data_.size() - pos_) {
            failed = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    // Aligns to a multiple of four from the start of the span. Running off
    // the end by alignment alone is not a fault: the end may be unpadded.
    void Align4() {
        if (failed) return;
        pos_ = std::min((pos_ + 3) & ~std::size_t{3}, data_.size());
    }

    std::uint8_t U8() {
        if (failed || data_.size() - pos_ < 1) return Fail();
        return data_[pos_++];
    }
    std::uint16_t U16() {
        if (failed || data_.size() - pos_ < 2) return Fail();
        std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t U32() {
        if (failed || data_.size() - pos_ < 4) return Fail();
        std::uint32_t v = static_cast<std::uint32_t>(data_[pos_]) |
                          (static_cast<std::uint32_t>(data_[pos_ + 1]) << 8) |
                          (static_cast<std::uint32_t>(data_[pos_ + 2]) << 16) |
                          (static_cast<std::uint32_t>(data_[pos_ + 3]) << 24);
        pos_ += 4;
        return v;
    }

    // A zero-terminated UTF-16 string; the terminator must be inside the span.
    std::u16string String() {
        std::u16string s;
        for (;;) {
            std::uint16_t c = U16();
            if (failed || c == 0) return failed ? std::u16string{} : s;
            s.push_back(static_cast<char16_t>(c));
        }
    }

    // A number-or-string field: 0xFFFF then a 16-bit number, or a string.
    struct Id {
        bool isNumber = false;
        std::uint16_t number = 0;
        std::u16string text;
    };
    Id NumberOrString() {
        Id id;
        if (remaining() >= 2 && data_[pos_] == 0xFF && data_[pos_ + 1] == 0xFF) {
            U16();
            id.isNumber = true;
            id.number = U16();
        } else {
            id.text = String();
        }
        return id;
    }

private:
    std::uint8_t Fail() {
        failed = true;
        return 0;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_;
};

// Dialog templates write a missing menu/class as a single 0 and a number as
// 0xFFFF followed by it.
std::u16string NumberOrStringText(Reader& r) {
    Reader::Id id = r.NumberOrString();
    if (!id.isNumber) return id.text;
    std::u16string s = u"#";
    for (char c : std::to_string(id.number)) s.push_back(static_cast<char16_t>(c));
    return s;
}

std::u16string ControlClass(Reader& r) {
    Reader::Id id = r.NumberOrString();
    if (!id.isNumber) {
        for (char16_t& c : id.text) {
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        }
        return id.text;
    }
    switch (id.number) {
        case 0x0080: return u"button";
        case 0x0081: return u"edit";
        case 0x0082: return u"static";
        case 0x0083: return u"listbox";
        case 0x0084: return u"scrollbar";
        case 0x0085: return u"combobox";
        default: break;
    }
    std::u16string s = u"#";
    for (char c : std::to_string(id.number)) s.push_back(static_cast<char16_t>(c));
    return s;
}

constexpr DWORD kDsSetFont = 0x40;

const std::vector<Resource>& EmbeddedResources() {
    static const std::vector<Resource> resources = ParseRes(EmbeddedRes());
    return resources;
}

}  // namespace

std::span<const std::uint8_t> EmbeddedRes() {
    return {kZentiqResData, kZentiqResSize};
}

std::vector<Resource> ParseRes(std::span<const std::uint8_t> image) {
    std::vector<Resource> out;
    std::size_t offset = 0;
    while (image.size() - offset >= 8) {
        Reader r(image, offset);
        std::uint32_t dataSize = r.U32();
        std::uint32_t headerSize = r.U32();
        if (headerSize < 8 || headerSize > image.size() - offset ||
            dataSize > image.size() - offset - headerSize) {
            break;
        }
        // The header's fields are read within the header alone.
        Reader h(image.subspan(offset, headerSize), 8);
        Reader::Id type = h.NumberOrString();
        Reader::Id name = h.NumberOrString();
        h.Align4();
        h.U32();  // DataVersion
        h.U16();  // MemoryFlags
        std::uint16_t language = h.U16();
        h.U32();  // Version
        h.U32();  // Characteristics
        if (h.failed) break;

        // The image starts with an empty entry (type 0) that marks it as a
        // 32-bit .res; it holds no resource.
        bool empty = type.isNumber && type.number == 0 && dataSize == 0;
        if (!empty) {
            Resource res;
            res.type = type.isNumber ? type.number : 0;
            res.name = name.isNumber ? name.number : 0;
            res.typeString = std::move(type.text);
            res.nameString = std::move(name.text);
            res.language = language;
            res.data = image.subspan(offset + headerSize, dataSize);
            out.push_back(std::move(res));
        }
        std::size_t next = offset + headerSize + dataSize;
        next = (next + 3) & ~std::size_t{3};
        if (next >= image.size()) break;
        offset = next;
    }
    return out;
}

std::optional<Resource> FindResource(WORD type, WORD name, LANGID language) {
    for (const Resource& res : EmbeddedResources()) {
        if (res.type == type && res.typeString.empty() && res.name == name &&
            res.nameString.empty() && (language == 0 || res.language == language)) {
            return res;
        }
    }
    return std::nullopt;
}

std::u16string StringFromBlock(std::span<const std::uint8_t> block, unsigned entry) {
    if (entry > 15) return {};
    Reader r(block);
    for (unsigned i = 0;; ++i) {
        std::uint16_t length = r.U16();
        if (r.failed) return {};
        if (i == entry) {
            if (length > r.remaining() / 2) return {};  // cut short: no partial text
            std::u16string s(length, u'\0');
            for (auto& c : s) c = static_cast<char16_t>(r.U16());
            return s;
        }
        if (!r.Skip(std::size_t{length} * 2)) return {};
    }
}

std::optional<DialogTemplate> ParseDialogEx(std::span<const std::uint8_t> data) {
    Reader r(data);
    if (r.U16() != 1 || r.U16() != 0xFFFF) return std::nullopt;  // version 1, extended
    DialogTemplate t;
    t.helpId = r.U32();
    t.exStyle = r.U32();
    t.style = r.U32();
    std::uint16_t count = r.U16();
    t.x = static_cast<short>(r.U16());
    t.y = static_cast<short>(r.U16());
    t.cx = static_cast<short>(r.U16());
    t.cy = static_cast<short>(r.U16());
    t.menu = NumberOrStringText(r);
    t.windowClass = NumberOrStringText(r);
    t.caption = r.String();
    if (t.style & kDsSetFont) {
        t.pointSize = r.U16();
        t.weight = r.U16();
        t.italic = r.U8();
        t.charset = r.U8();
        t.typeface = r.String();
    }
    if (r.failed) return std::nullopt;

    t.controls.reserve(std::min<std::size_t>(count, data.size() / 24));
    for (std::uint16_t i = 0; i < count; ++i) {
        r.Align4();
        DialogControl c;
        c.helpId = r.U32();
        c.exStyle = r.U32();
        c.style = r.U32();
        c.x = static_cast<short>(r.U16());
        c.y = static_cast<short>(r.U16());
        c.cx = static_cast<short>(r.U16());
        c.cy = static_cast<short>(r.U16());
        c.id = static_cast<int>(static_cast<std::int32_t>(r.U32()));
        c.className = ControlClass(r);
        c.text = NumberOrStringText(r);
        std::uint16_t creationBytes = r.U16();
        r.Skip(creationBytes);
        if (r.failed) return std::nullopt;
        t.controls.push_back(std::move(c));
    }
    return t;
}

std::optional<DialogTemplate> LoadDialogTemplate(WORD id) {
    std::optional<Resource> res = FindResource(kTypeDialog, id);
    if (!res) return std::nullopt;
    return ParseDialogEx(res->data);
}

std::optional<IconImage> ParseIconImage(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (data.size() >= sizeof kPng && std::equal(kPng, kPng + sizeof kPng, data.begin())) {
        return std::nullopt;
    }
    Reader r(data);
    std::uint32_t headerSize = r.U32();
    auto width = static_cast<std::int32_t>(r.U32());
    auto doubledHeight = static_cast<std::int32_t>(r.U32());
    r.U16();  // planes
    std::uint16_t bitCount = r.U16();
    std::uint32_t compression = r.U32();
    if (r.failed || headerSize < 40 || bitCount != 32 || compression != 0) return std::nullopt;
    // Icon images are bottom-up with the AND mask's rows counted in the
    // height; a plausible icon is at most 256 pixels wide.
    if (width <= 0 || width > 256 || doubledHeight <= 0 || doubledHeight % 2 != 0 ||
        doubledHeight / 2 > 256) {
        return std::nullopt;
    }
    int height = doubledHeight / 2;
    std::size_t pixelBytes = std::size_t(width) * std::size_t(height) * 4;
    if (headerSize > data.size() || pixelBytes > data.size() - headerSize) return std::nullopt;

    IconImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t(width) * std::size_t(height));
    const std::uint8_t* bits = data.data() + headerSize;
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* src = bits + std::size_t(height - 1 - row) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = src + std::size_t(x) * 4;  // B, G, R, A
            image.pixels[std::size_t(row) * std::size_t(width) + std::size_t(x)] =
                (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                (std::uint32_t{p[1]} << 8) | std::uint32_t{p[0]};
        }
    }
    return image;
}

std::optional<IconImage> LoadIconImage(WORD id) {
    std::optional<Resource> group = FindResource(kTypeGroupIcon, id);
    if (!group) return std::nullopt;
    // Group directory: reserved, type (1 = icon), count, then 14-byte
    // entries whose last field is the number of the icon resource.
    Reader r(group->data);
    r.U16();
    std::uint16_t type = r.U16();
    std::uint16_t count = r.U16();
    if (r.failed || type != 1 || count == 0) return std::nullopt;
    r.Skip(12);
    std::uint16_t iconId = r.U16();
    if (r.failed) return std::nullopt;
    std::optional<Resource> icon = FindResource(kTypeIcon, iconId);
    if (!icon) return std::nullopt;
    return ParseIconImage(icon->data);
}

namespace {

struct LocaleLanguage {
    std::string_view language;
    std::string_view territory;  // empty: the language's primary identifier
    LANGID id;
};

// Primary identifiers carry no sublanguage here; a bare language or an
// unlisted territory gets SUBLANG_DEFAULT (1) added.
constexpr LocaleLanguage kLocales[] = {
    {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004},
    {"zh", "MO", 0x1404}, {"zh", "", 0x04},
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", "", 0x09},
    {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"de", "", 0x07},
    {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "", 0x0C},
    {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A}, {"es", "", 0x0A},
    {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816}, {"pt", "", 0x16},
    {"it", "IT", 0x0410}, {"it", "", 0x10},
    {"ja", "JP", 0x0411}, {"ja", "", 0x11},
    {"ko", "KR", 0x0412}, {"ko", "", 0x12},
    {"ru", "RU", 0x0419}, {"ru", "", 0x19},
    {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813}, {"nl", "", 0x13},
    {"pl", "", 0x15}, {"sv", "", 0x1D}, {"fi", "", 0x0B}, {"da", "", 0x06},
    {"nb", "", 0x14}, {"cs", "", 0x05}, {"hu", "", 0x0E}, {"el", "", 0x08},
    {"tr", "", 0x1F}, {"uk", "", 0x22}, {"ar", "", 0x01}, {"he", "", 0x0D},
    {"th", "", 0x1E}, {"vi", "", 0x2A}, {"id", "", 0x21},
};

constexpr LANGID kEnglishUs = 0x0409;
constexpr LANGID kSublangDefault = 0x0400;  // SUBLANG_DEFAULT << 10

}  // namespace

LANGID LanguageFromLocale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::size_t sep = locale.find_first_of("_-");
    std::string language(locale.substr(0, sep));
    std::string territory(sep == std::string_view::npos ? std::string_view{} : locale.substr(sep + 1));
    for (char& c : language) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char& c : territory) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

    const LocaleLanguage* primary = nullptr;
    for (const LocaleLanguage& l : kLocales) {
        if (l.language != language) continue;
        if (l.territory.empty()) primary = &l;
        else if (l.territory == territory) return l.id;
    }
    return primary ? static_cast<LANGID>(primary->id | kSublangDefault) : kEnglishUs;
}

}  // namespace platform::res

int LoadStringW(UINT id, WCHAR* buffer, int bufferMax) {
    if (!buffer || bufferMax <= 0) return 0;
    std::u16string text = LoadStringText(id).str();
    int n = static_cast<int>(std::min<std::size_t>(text.size(), std::size_t(bufferMax - 1)));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return n;
}

CString LoadStringText(UINT id) {
    using namespace platform::res;
    // String numbers are 16 bits; a larger one would alias a real block.
    if (id > 0xFFFF) return {};
    std::optional<Resource> block = FindResource(kTypeString, static_cast<WORD>(id / 16 + 1));
    if (!block) return {};
    return CString(StringFromBlock(block->data, id % 16));
}

namespace {

struct IconRegistry {
    std::mutex mutex;
    std::map<WORD, std::unique_ptr<platform::res::IconImage>> byId;
};

IconRegistry& Icons() {
    static IconRegistry registry;
    return registry;
}

}  // namespace

HICON LoadIconW(WORD id) {
    IconRegistry& icons = Icons();
    std::lock_guard lock(icons.mutex);
    auto it = icons.byId.find(id);
    if (it == icons.byId.end()) {
        std::optional<platform::res::IconImage> image = platform::res::LoadIconImage(id);
        if (!image) return nullptr;
        it = icons.byId
                 .emplace(id, std::make_unique<platform::res::IconImage>(std::move(*image)))
                 .first;
    }
    return reinterpret_cast<HICON>(it->second.get());
}

const platform::res::IconImage* IconImageOf(HICON icon) {
    if (!icon) return nullptr;
    IconRegistry& icons = Icons();
    std::lock_guard lock(icons.mutex);
    // Only handles that LoadIconW gave out are images.
    for (const auto& [id, image] : icons.byId) {
        if (reinterpret_cast<HICON>(image.get()) == icon) return image.get();
    }
    return nullptr;
}

namespace {
std::atomic<LANGID> g_forcedLanguage{0};
}  // namespace

platform::res::ScopedUILanguage::ScopedUILanguage(LANGID language)
    : previous_(g_forcedLanguage.exchange(language)) {}

platform::res::ScopedUILanguage::~ScopedUILanguage() { g_forcedLanguage.store(previous_); }

LANGID GetUserDefaultUILanguage() {
    if (LANGID forced = g_forcedLanguage.load()) return forced;
#ifdef _WIN32
    return platform::win::UserUILanguage();
#else
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return platform::res::LanguageFromLocale(value);
    }
    return platform::res::LanguageFromLocale("");
#endif
}
