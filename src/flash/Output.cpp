/*
 * Builds text in memory and writes to no stream. A JSON object grows as one string of members:
 * each adder has Key put down the comma and the escaped name, appends its value, and returns the
 * object so that calls chain. The braces are added only when the text is read, so members can
 * still follow a reading. The bar is put together from the rate and duration formatters.
 */
#include "flash/Output.h"

#include <cstdio>

namespace flash {

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Compared as unsigned, since a plain char may be signed and UTF-8 bytes from 0x80
                // up would then count as below 0x20.
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out += c;  // UTF-8 passes as it is
                }
        }
    }
    return out + "\"";
}

void JsonObject::Key(std::string_view key) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
    Key(key);
    body_ += JsonString(text);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::int64_t number) {
    Key(key);
    body_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
    Key(key);
    body_ += flag ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::AddNull(std::string_view key) {
    Key(key);
    body_ += "null";
    return *this;
}

// The value goes in unescaped, so it must be valid JSON already.
JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    body_ += json;
    return *this;
}

std::string Hex4(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", value);
    return buf;
}

std::string RateText(double bytesPerSecond) {
    char buf[32];
    if (bytesPerSecond >= 1000.0) {
        std::snprintf(buf, sizeof buf, "%.1f kB/s", bytesPerSecond / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f B/s", bytesPerSecond);
    }
    return buf;
}

// Minutes are not split into hours: 3661 seconds read 61:01.
std::string DurationText(std::uint64_t seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return buf;
}

std::string ProgressBar(int percent, double bytesPerSecond, std::optional<std::uint64_t> secondsLeft) {
    constexpr int kWidth = 30;
    // Whole division rounds down: 50 gives 15 marks, 99 gives 29, and only 100 fills all 30. The
    // percentage must lie within 0 to 100, or one of the two lengths would be negative.
    const int filled = percent * kWidth / 100;
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    bar += pct;
    if (bytesPerSecond > 0) bar += "  " + RateText(bytesPerSecond);
    if (secondsLeft) bar += "  " + DurationText(*secondsLeft) + " left";
    return bar;
}

}  // namespace flash
