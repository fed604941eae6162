#include "flash/CommandLine.h"

#include "platform/utf.h"

namespace flash {

std::u16string QuoteArgument(std::u16string_view word) {
    if (!word.empty() && word.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        return std::u16string(word);
    }
    // Inside quotes, backslashes are literal except before a quote: there
    // 2n of them stand for n, and 2n+1 for n and the quote itself. So
    // backslashes are doubled before a quote and before the closing one.
    std::u16string quoted = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : word) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            quoted.append(2 * backslashes + 1, u'\\');
        } else {
            quoted.append(backslashes, u'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, u'\\');
    quoted += u'"';
    return quoted;
}

std::u16string CommandLine(const std::vector<std::string>& words) {
    std::u16string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::u16string word = platform::FromUtf8(words[i]);
        // The program's name is read up to the next quote, with no escapes.
        line += i == 0 ? u"\"" + word + u"\"" : u" " + QuoteArgument(word);
    }
    return line;
}

}  // namespace flash
