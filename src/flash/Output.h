// What zentiq-flash prints: one JSON object per line for scripts, readable
// lines for a person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flash {

// A JSON string literal of UTF-8 text.
std::string JsonString(std::string_view utf8);

// One JSON object, its members in the order they were added.
class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view text);
    JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
    JsonObject& Add(std::string_view key, std::int64_t number);
    JsonObject& Add(std::string_view key, int number) { return Add(key, std::int64_t{number}); }
    JsonObject& Add(std::string_view key, bool flag);
    JsonObject& AddNull(std::string_view key);
    JsonObject& AddRaw(std::string_view key, std::string_view json);
    template <typename T>
    JsonObject& AddOptional(std::string_view key, const std::optional<T>& value) {
        return value ? Add(key, *value) : AddNull(key);
    }
    std::string Text() const { return "{" + body_ + "}"; }

private:
    void Key(std::string_view key);
    std::string body_;
};

// "0x2002"
std::string Hex4(unsigned value);

// A transfer's rate and time left, as the bar shows them: "12.3 kB/s", "0:07".
std::string RateText(double bytesPerSecond);
std::string DurationText(std::uint64_t seconds);

// The bar: "[##########----------]  50%  12.3 kB/s  0:07 left".
std::string ProgressBar(int percent, double bytesPerSecond, std::optional<std::uint64_t> secondsLeft);

}  // namespace flash
