// The compiled resource reader, the dialog template parser, the icon image
// reader and the string lookups: a .res image with a locale name, a string
// number, a buffer size and a string-table entry.
//
// Properties: every resource found lies inside the image; no string, dialog
// or icon read leaves its resource's data; a string copied into a buffer fits
// it and is terminated; the locale maps to English unless it names a known
// language; the program's own texts are never longer than the table allows.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/res/resources.h"
#include "support/inputs.h"
#include "support/rig.h"

namespace {

using platform::res::Resource;

bool Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A string-table block holds 16 counted strings; no entry can be longer than
// the units behind its count.
void CheckStrings(const Resource& res, unsigned entry) {
    for (unsigned e : {entry, 0u, 15u}) {
        const std::u16string s = platform::res::StringFromBlock(res.data, e);
        FUZZ_CHECK(s.empty() || s.size() * 2 + 2 <= res.data.size(), "a string longer than its block");
        if (e > 15) FUZZ_CHECK(s.empty(), "a string for an entry past 15");
    }
}

void CheckDialog(const Resource& res) {
    const auto t = platform::res::ParseDialogEx(res.data);
    if (!t) return;
    // Every control takes at least 24 bytes of the template.
    FUZZ_CHECK(t->controls.size() * 24 <= res.data.size(), "more controls than the template holds");
    std::size_t units = t->caption.size() + t->typeface.size() + t->menu.size() + t->windowClass.size();
    for (const auto& c : t->controls) units += c.text.size() + c.className.size();
    // Each text unit comes from two bytes of the template ("#n" texts from
    // four); nothing is read from elsewhere.
    FUZZ_CHECK(units <= res.data.size() * 2, "dialog texts longer than the template");
}

void CheckIcon(const Resource& res) {
    const auto image = platform::res::ParseIconImage(res.data);
    if (!image) return;
    FUZZ_CHECK(image->width > 0 && image->height > 0, "an icon without pixels");
    FUZZ_CHECK(image->pixels.size() == std::size_t(image->width) * std::size_t(image->height),
               "icon pixels do not match its size");
    FUZZ_CHECK(image->pixels.size() * 4 <= res.data.size(), "an icon with more pixels than its data");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::ResourcesInput::Decode({data, size});
    if (!input) return -1;

    // The image in a buffer of exactly its size, so that a read past its end
    // is one AddressSanitizer sees.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input->image.size()]);
    std::copy(input->image.begin(), input->image.end(), copy.get());
    const std::span<const std::uint8_t> image(copy.get(), input->image.size());

    for (const Resource& res : platform::res::ParseRes(image)) {
        FUZZ_CHECK(Inside(res.data, image), "a resource's data lies outside the image");
        CheckStrings(res, input->entry);
        CheckDialog(res);
        CheckIcon(res);
    }

    // The language the locale stands for, and the program's own strings in
    // it, through a buffer of the given size.
    ::setenv("LC_ALL", input->locale.c_str(), 1);
    const LANGID language = GetUserDefaultUILanguage();
    FUZZ_CHECK(language != 0, "no language for a locale");
    const int bufferMax = input->bufferSize;
    const std::unique_ptr<WCHAR[]> buffer(new WCHAR[bufferMax ? bufferMax : 1]);
    const int n = LoadStringW(input->stringId, bufferMax ? buffer.get() : nullptr, bufferMax);
    if (bufferMax == 0) {
        FUZZ_CHECK(n == 0, "a string copied into no buffer");
    } else {
        FUZZ_CHECK(n >= 0 && n < bufferMax && buffer[n] == 0, "a string that does not fit its buffer");
    }
    static CUpdateDlg* dlg = new CUpdateDlg;  // for its texts only
    const int index = static_cast<std::int16_t>(input->stringId);
    const CString text = dlg->LoadText(index);
    FUZZ_CHECK(text.GetLength() <= 0xFFFF, "a text longer than a string can be");
    if (index < 0 || index > 16) {
        // Only the 17 texts exist in either language; an index far outside
        // them must not wrap onto some other string.
        const long long first = language == platform::res::kLangZhCn ? 129 : 238;
        const long long number = first + index;
        if (number < 0 || number > 0xFFFF) FUZZ_CHECK(text.IsEmpty(), "a text for an index outside the table");
    }
    ::setenv("LC_ALL", "C", 1);
    return 0;
}
