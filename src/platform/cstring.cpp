#include "platform/cstring.h"

#include <cstdio>
#include <string>

#include "platform/utf.h"

namespace platform {

FormatArg::FormatArg(const char16_t* s)
    : kind(Kind::Text), text(s ? std::u16string_view(s) : std::u16string_view(u"(null)")) {}

FormatArg::FormatArg(const CString& s) : kind(Kind::Text), text(s.str()) {}

namespace {

struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    char conv = 0;
};

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());  // printf output of numbers is ASCII
}

std::string NarrowSpec(const Spec& spec, const char* length) {
    std::string f(1, '%');
    f.append(spec.flags);
    if (spec.width >= 0) f.append(std::to_string(spec.width));
    if (spec.precision >= 0) {
        f.push_back('.');
        f.append(std::to_string(spec.precision));
    }
    f.append(length);
    f.push_back(spec.conv);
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

std::u16string Pad(std::u16string s, const Spec& spec) {
    if (spec.width >= 0 && s.size() < static_cast<std::size_t>(spec.width)) {
        std::u16string pad(static_cast<std::size_t>(spec.width) - s.size(), u' ');
        s = spec.flags.find('-') != std::string::npos ? s + pad : pad + s;
    }
    return s;
}

std::u16string FormatOne(const Spec& spec, const FormatArg& arg) {
    switch (spec.conv) {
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
            return Widen(Printf(NarrowSpec(spec, "ll"), v));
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
            return Widen(Printf(NarrowSpec(spec, "ll"), v));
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
            return Widen(Printf(NarrowSpec(spec, ""), v));
        }
        case 'c': {
            std::u16string s(1, static_cast<char16_t>(arg.bits));
            return Pad(s, spec);
        }
        case 's': {
            std::u16string s;
            if (arg.kind == FormatArg::Kind::Text) s = std::u16string(arg.text);
            if (spec.precision >= 0 && s.size() > static_cast<std::size_t>(spec.precision)) {
                s.resize(static_cast<std::size_t>(spec.precision));
            }
            return Pad(s, spec);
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
        Spec spec;
        while (i < format.size() && (format[i] == u'-' || format[i] == u'+' || format[i] == u' ' ||
                                     format[i] == u'#' || format[i] == u'0')) {
            spec.flags += static_cast<char>(format[i++]);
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
        spec.width = number();
        if (i < format.size() && format[i] == u'.') {
            ++i;
            spec.precision = number();
            if (spec.precision < 0) spec.precision = 0;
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
        spec.conv = static_cast<char>(format[i++]);
        if (std::u16string_view(u"diuxXofFeEgGcs").find(static_cast<char16_t>(spec.conv)) ==
            std::u16string_view::npos) {
            out.append(format.substr(start, i - start));
            continue;
        }
        if (next >= count) {
            continue;  // a missing argument prints nothing rather than reading garbage
        }
        out += FormatOne(spec, args[next++]);
    }
    return out;
}

}  // namespace platform

CString CString::FromUtf8(std::string_view utf8) { return CString(platform::FromUtf8(utf8)); }

std::string CString::ToUtf8() const { return platform::ToUtf8(text_); }
