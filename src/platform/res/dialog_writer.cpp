// Writing a dialog template back into the DIALOGEX layout that ParseDialogEx
// reads: WORD-aligned strings, DWORD-aligned controls.
#include <cstring>

#include "platform/res/resources.h"

namespace platform::res {
namespace {

constexpr DWORD kDsSetFont = 0x40;

class Writer {
public:
    void Word(WORD v) { Bytes(&v, 2); }
    void Dword(DWORD v) { Bytes(&v, 4); }
    void Short(short v) { Bytes(&v, 2); }
    void Byte(BYTE v) { out.push_back(v); }
    void Align(std::size_t to) {
        while (out.size() % to) out.push_back(0);
    }
    void Text(const std::u16string& text) {
        for (char16_t c : text) Word(c);
        Word(0);
    }
    // A name or a class: "#n" is the number n, anything else a string.
    void NameOrNumber(const std::u16string& text) {
        if (text.size() > 1 && text[0] == u'#') {
            DWORD n = 0;
            for (std::size_t i = 1; i < text.size(); ++i) {
                if (text[i] < u'0' || text[i] > u'9' || n > 0xFFFF) return Text(text);
                n = n * 10 + (text[i] - u'0');
            }
            if (n <= 0xFFFF) {
                Word(0xFFFF);
                Word(static_cast<WORD>(n));
                return;
            }
        }
        Text(text);
    }
    void Class(const std::u16string& name) {
        static constexpr struct {
            const char16_t* name;
            WORD atom;
        } kAtoms[] = {{u"button", 0x80}, {u"edit", 0x81},      {u"static", 0x82},
                      {u"listbox", 0x83}, {u"scrollbar", 0x84}, {u"combobox", 0x85}};
        for (const auto& a : kAtoms) {
            if (name == a.name) {
                Word(0xFFFF);
                Word(a.atom);
                return;
            }
        }
        NameOrNumber(name);
    }

    std::vector<std::uint8_t> out;

private:
    void Bytes(const void* p, std::size_t n) {
        // Little-endian hosts only, like the parser.
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
};

}  // namespace

std::vector<std::uint8_t> EncodeDialogEx(const DialogTemplate& tmpl) {
    Writer w;
    w.Word(1);
    w.Word(0xFFFF);
    w.Dword(tmpl.helpId);
    w.Dword(tmpl.exStyle);
    w.Dword(tmpl.style);
    w.Word(static_cast<WORD>(tmpl.controls.size()));
    w.Short(tmpl.x);
    w.Short(tmpl.y);
    w.Short(tmpl.cx);
    w.Short(tmpl.cy);
    if (tmpl.menu.empty()) w.Word(0);
    else w.NameOrNumber(tmpl.menu);
    if (tmpl.windowClass.empty()) w.Word(0);
    else w.NameOrNumber(tmpl.windowClass);
    w.Text(tmpl.caption);
    if (tmpl.style & kDsSetFont) {
        w.Word(tmpl.pointSize);
        w.Word(tmpl.weight);
        w.Byte(tmpl.italic);
        w.Byte(tmpl.charset);
        w.Text(tmpl.typeface);
    }
    for (const DialogControl& c : tmpl.controls) {
        w.Align(4);
        w.Dword(c.helpId);
        w.Dword(c.exStyle);
        w.Dword(c.style);
        w.Short(c.x);
        w.Short(c.y);
        w.Short(c.cx);
        w.Short(c.cy);
        w.Dword(static_cast<DWORD>(c.id));
        w.Class(c.className);
        w.NameOrNumber(c.text);
        w.Word(0);  // no creation data
    }
    return std::move(w.out);
}

}  // namespace platform::res
