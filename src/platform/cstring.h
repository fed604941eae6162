// CString: a UTF-16 string with printf-style formatting.
//
// Format takes its arguments through a type-safe pack rather than C varargs,
// so a wrong argument type cannot read the stack. The conversions are the
// ones the program's formats use: %d %i %u %x %X %c %s %f and %%, with flags,
// width and precision ("%.2f", "%0.2f", "%08x"). An argument's own width
// decides how %d and %x read it: a 32-bit unsigned value printed with %d
// shows as the signed 32-bit number, as it would through printf.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/winapi.h"

class CString;

namespace platform {

struct FormatArg {
    enum class Kind { Integer, Floating, Text } kind;
    std::uint64_t bits = 0;   // Integer: the value's bits, zero-extended
    int width = 0;            // Integer: 8, 16, 32 or 64
    bool isSigned = false;    // Integer
    double real = 0;          // Floating
    std::u16string_view text; // Text (null pointers arrive as "(null)")

    template <typename T>
        requires std::is_integral_v<T>
    FormatArg(T v)  // NOLINT(google-explicit-constructor)
        : kind(Kind::Integer),
          bits(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v))),
          width(static_cast<int>(sizeof(T) * 8)),
          isSigned(std::is_signed_v<T>) {}
    template <typename T>
        requires std::is_enum_v<T>
    FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT
    FormatArg(float v) : kind(Kind::Floating), real(v) {}   // NOLINT
    FormatArg(double v) : kind(Kind::Floating), real(v) {}  // NOLINT
    FormatArg(const char16_t* s);                           // NOLINT
    FormatArg(std::u16string_view s) : kind(Kind::Text), text(s) {}  // NOLINT
    FormatArg(const std::u16string& s) : kind(Kind::Text), text(s) {}  // NOLINT
    FormatArg(const CString& s);                                       // NOLINT
};

std::u16string FormatV(std::u16string_view format, const FormatArg* args, std::size_t count);

template <typename... Args>
std::u16string Format(std::u16string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatV(format, nullptr, 0);
    } else {
        const FormatArg packed[] = {FormatArg(args)...};
        return FormatV(format, packed, sizeof...(Args));
    }
}

}  // namespace platform

class CString {
public:
    CString() = default;
    CString(const char16_t* s) : text_(s ? s : u"") {}  // NOLINT(google-explicit-constructor)
    CString(std::u16string s) : text_(std::move(s)) {}  // NOLINT
    CString(std::u16string_view s) : text_(s) {}         // NOLINT

    static CString FromUtf8(std::string_view utf8);
    std::string ToUtf8() const;

    template <typename... Args>
    void Format(const char16_t* format, const Args&... args) {
        text_ = platform::Format(format ? format : u"", args...);
    }

    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    const char16_t* GetString() const { return text_.c_str(); }
    operator LPCWSTR() const { return text_.c_str(); }  // NOLINT(google-explicit-constructor)
    const std::u16string& str() const { return text_; }

    CString& operator+=(const CString& other) {
        text_ += other.text_;
        return *this;
    }
    CString& operator+=(const char16_t* other) {
        text_ += other ? other : u"";
        return *this;
    }
    friend CString operator+(CString a, const CString& b) { return a += b; }
    friend CString operator+(CString a, const char16_t* b) { return a += b; }
    friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
    friend bool operator==(const CString& a, const char16_t* b) { return a.text_ == (b ? b : u""); }

private:
    std::u16string text_;
};
