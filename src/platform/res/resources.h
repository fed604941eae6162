// The program's own resources: the compiled res/zentiq-update.rc, embedded in
// the binary as the .res that windres wrote. Strings, the dialog template,
// the icon, the version block and the manifest are read out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cstring.h"
#include "platform/winapi.h"

namespace platform::res {

inline constexpr WORD kTypeIcon = 3;
inline constexpr WORD kTypeDialog = 5;
inline constexpr WORD kTypeString = 6;
inline constexpr WORD kTypeGroupIcon = 14;
inline constexpr WORD kTypeVersion = 16;
inline constexpr WORD kTypeManifest = 24;
inline constexpr LANGID kLangZhCn = 0x0804;

// One resource of the .res: its data and where it was found.
struct Resource {
    WORD type = 0;
    WORD name = 0;  // the program's resources are all numbered
    LANGID language = 0;
    std::span<const std::uint8_t> data;
    // A type or name given as a string instead of a number (type or name is
    // then 0).
    std::u16string typeString;
    std::u16string nameString;
};

// The embedded .res.
std::span<const std::uint8_t> EmbeddedRes();

// Every resource of a .res image, in file order (the empty header entry
// skipped). Malformed input yields the resources read before the fault.
std::vector<Resource> ParseRes(std::span<const std::uint8_t> image);

// Finds a numbered resource in the embedded .res; language 0 means any.
std::optional<Resource> FindResource(WORD type, WORD name, LANGID language = 0);

// Entry `entry` (0-15) of a string-table block; empty when the block is too
// short to hold it.
std::u16string StringFromBlock(std::span<const std::uint8_t> block, unsigned entry);

// A control of a DIALOGEX template.
struct DialogControl {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    int id = 0;               // the 32-bit id, sign-extended (-1 for the static text)
    // Predefined atoms mapped to "button", "edit", "static", ...; a class given
    // by name in lower case (class names ignore case, and the resource
    // compiler stores them upper-cased); another atom as "#n".
    std::u16string className;
    std::u16string text;
};

struct DialogTemplate {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::u16string menu;
    std::u16string windowClass;
    std::u16string caption;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::u16string typeface;
    std::vector<DialogControl> controls;  // template order
};

// Parses a DIALOGEX resource; nullopt when the data is not one or is cut
// short. A menu, window class or control text given as a number reads "#n".
std::optional<DialogTemplate> ParseDialogEx(std::span<const std::uint8_t> data);
// The DIALOGEX form of a template, as the resource compiler writes it, for a
// window system that builds the dialog itself. A class or text "#n" is
// written as the number n; the common classes by their atoms.
std::vector<std::uint8_t> EncodeDialogEx(const DialogTemplate& tmpl);
// Dialog template `id` from the embedded resources.
std::optional<DialogTemplate> LoadDialogTemplate(WORD id);

// An icon image as 32-bit pixels, top row first, 0xAARRGGBB.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// One image of an icon resource: a 32-bit DIB (height doubled for the mask,
// rows bottom-up). nullopt for other depths and for PNG-compressed images.
std::optional<IconImage> ParseIconImage(std::span<const std::uint8_t> data);

// Icon group `id` (its first image) from the embedded resources.
std::optional<IconImage> LoadIconImage(WORD id);

// The language identifier of a POSIX locale name such as "zh_CN.UTF-8@x":
// known language and territory pairs map to their identifiers, another
// territory or none to the language with its default sublanguage, "C",
// "POSIX", empty and unknown languages to English (United States), 0x0409.
LANGID LanguageFromLocale(std::string_view locale);

// Tests: GetUserDefaultUILanguage answers `language` for this object's
// lifetime, whatever the user's settings say.
class ScopedUILanguage {
public:
    explicit ScopedUILanguage(LANGID language);
    ~ScopedUILanguage();
    ScopedUILanguage(const ScopedUILanguage&) = delete;
    ScopedUILanguage& operator=(const ScopedUILanguage&) = delete;

private:
    LANGID previous_;
};

}  // namespace platform::res

// The platform's string loading: string `id` lives in block id/16 + 1 at entry
// id % 16 as a 16-bit length followed by that many UTF-16 units. Copies at most
// bufferMax-1 units and a terminator; returns the units copied, 0 for a
// missing or empty string.
int LoadStringW(UINT id, WCHAR* buffer, int bufferMax);
// The same into a CString (empty when missing).
CString LoadStringText(UINT id);

// Icon 152 and the like: the handle stays valid for the program's lifetime.
HICON LoadIconW(WORD id);
// The image behind an icon handle (nullptr for a null handle or one that
// LoadIconW did not give out).
const platform::res::IconImage* IconImageOf(HICON icon);

// The user's interface language, asked on every call. On Linux it is the
// first non-empty of LC_ALL, LC_MESSAGES and LANG (LanguageFromLocale); on
// Windows the system's own setting.
LANGID GetUserDefaultUILanguage();
