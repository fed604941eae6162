#include "platform/cstring.h"

#include <cstdio>
#include <string>

#include "platform/utf.h"

namespace platform {

FormatArg::FormatArg(const char16_t* s)
    : kind(Kind::Text), text(s ? std::u16string_view(s) : std::u16string_view(u"(null)")) {}

FormatArg::FormatArg(const CString& s) : kind(Kind::Text), text(s.str()) {}

namespace {

struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    char conv = 0;
};

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());  // printf output of numbers is ASCII
}

std::string NarrowFormat(const Directive& directive, const char* length) {
    std::string f(1, '%');
    f.append(directive.flags);
    if (directive.width >= 0) f.append(std::to_string(directive.width));
    if (directive.precision >= 0) {
        f.push_back('.');
        f.append(std::to_string(directive.precision));
    }
    f.append(length);
    f.push_back(directive.conv);
    return f;
}

std::string Printf(const std::string& fmt, auto value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

std::u16string Pad(std::u16string s, const Directive& directive) {
    if (directive.width >= 0 && s.size() < static_cast<std::size_t>(directive.width)) {
        std::u16string pad(static_cast<std::size_t>(directive.width) - s.size(), u' ');
        s = directive.flags.find('-') != std::string::npos ? s + pad : pad + s;
    }
    return s;
}

std::u16string FormatOne(const Directive& directive, const FormatArg& arg) {
    switch (directive.conv) {
        case 'd':
        case 'i': {
            long long v = 0;
            if (arg.kind == FormatArg::Kind::Integer) {
                // Read the argument the way printf reads an int of its width.
                if (arg.width <= 32) {
                    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(arg.bits));
                    if (arg.width < 32 && !arg.isSigned) v = static_cast<long long>(arg.bits);
                    if (arg.width < 32 && arg.isSigned) {
                        const std::uint64_t sign = 1ull << (arg.width - 1);
                        v = static_cast<long long>((arg.bits ^ sign)) - static_cast<long long>(sign);
                    }
                } else {
                    v = static_cast<long long>(arg.bits);
                }
            } else if (arg.kind == FormatArg::Kind::Floating) {
                v = static_cast<long long>(arg.real);
            }
            return Widen(Printf(NarrowFormat(directive, "ll"), v));
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = 0;
            if (arg.kind == FormatArg::Kind::Integer) {
                v = arg.width <= 32 ? static_cast<std::uint32_t>(arg.bits) : arg.bits;
            } else if (arg.kind == FormatArg::Kind::Floating) {
                v = static_cast<unsigned long long>(arg.real);
            }
            return Widen(Printf(NarrowFormat(directive, "ll"), v));
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            double v = arg.kind == FormatArg::Kind::Floating ? arg.real
                       : arg.isSigned ? static_cast<double>(static_cast<std::int64_t>(arg.bits))
                                      : static_cast<double>(arg.bits);
            return Widen(Printf(NarrowFormat(directive, ""), v));
        }
        case 'c': {
            std::u16string s(1, static_cast<char16_t>(arg.bits));
            return Pad(s, directive);
        }
        case 's': {
            std::u16string s;
            if (arg.kind == FormatArg::Kind::Text) s = std::u16string(arg.text);
            if (directive.precision >= 0 && s.size() > static_cast<std::size_t>(directive.precision)) {
                s.resize(static_cast<std::size_t>(directive.precision));
            }
            return Pad(s, directive);
        }
        default:
            return {};
    }
}

}  // namespace

std::u16string FormatV(std::u16string_view format, const FormatArg* args, std::size_t count) {
    std::u16string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char16_t c = format[i];
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t start = i++;
        if (i < format.size() && format[i] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        Directive directive;
        while (i < format.size() && (format[i] == u'-' || format[i] == u'+' || format[i] == u' ' ||
                                     format[i] == u'#' || format[i] == u'0')) {
            directive.flags += static_cast<char>(format[i++]);
        }
        auto number = [&]() {
            int v = 0;
            bool any = false;
            while (i < format.size() && format[i] >= u'0' && format[i] <= u'9' && v < 4096) {
                v = v * 10 + (format[i++] - u'0');
                any = true;
            }
            return any ? v : -1;
        };
        directive.width = number();
        if (i < format.size() && format[i] == u'.') {
            ++i;
            directive.precision = number();
            if (directive.precision < 0) directive.precision = 0;
        }
        // Length modifiers carry no meaning here: the argument knows its width.
        while (i < format.size() && (format[i] == u'l' || format[i] == u'h' || format[i] == u'I' ||
                                     format[i] == u'z' || format[i] == u'j' || format[i] == u't' ||
                                     format[i] == u'L')) {
            ++i;
        }
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        directive.conv = static_cast<char>(format[i++]);
        if (std::u16string_view(u"diuxXofFeEgGcs").find(static_cast<char16_t>(directive.conv)) ==
            std::u16string_view::npos) {
            out.append(format.substr(start, i - start));
            continue;
        }
        if (next >= count) {
            continue;  // a missing argument prints nothing rather than reading garbage
        }
        out += FormatOne(directive, args[next++]);
    }
    return out;
}

}  // namespace platform

CString CString::FromUtf8(std::string_view utf8) { return CString(platform::FromUtf8(utf8)); }

std::string CString::ToUtf8() const { return platform::ToUtf8(text_); }
