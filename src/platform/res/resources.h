// The program's own resources: the compiled res/zentiq-update.rc, embedded in
// the binary as the .res that windres wrote. Strings, the dialog template,
// the icon, the version block and the manifest are read out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
};

// The embedded .res.
std::span<const std::uint8_t> EmbeddedRes();

// Every resource of a .res image, in file order (the empty header entry
// skipped). Malformed input yields the resources read before the fault.
std::vector<Resource> ParseRes(std::span<const std::uint8_t> image);

// Finds a numbered resource in the embedded .res; language 0 means any.
std::optional<Resource> FindResource(WORD type, WORD name, LANGID language = 0);

// A control of a DIALOGEX template.
struct DialogControl {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    int id = 0;               // the 32-bit id, sign-extended (-1 for the static text)
    std::u16string className;  // predefined atoms mapped to "button", "edit", "static", ...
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

// Parses a DIALOGEX resource; nullopt when the data is not one.
std::optional<DialogTemplate> ParseDialogEx(std::span<const std::uint8_t> data);
// Dialog template `id` from the embedded resources.
std::optional<DialogTemplate> LoadDialogTemplate(WORD id);

// An icon image as 32-bit pixels, top row first, 0xAARRGGBB.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Icon group `id` (its first image) from the embedded resources.
std::optional<IconImage> LoadIconImage(WORD id);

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
// The image behind an icon handle (nullptr for a null handle).
const platform::res::IconImage* IconImageOf(HICON icon);

// The user's interface language, asked of the environment on every call.
LANGID GetUserDefaultUILanguage();
