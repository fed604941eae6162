// A Windows command line from words: the quoting that CommandLineToArgvW
// (and the C runtime's argument parser) undo, so that each word reaches the
// program started as it stands, spaces, quotes and backslashes included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace flash {

// One word, quoted only where it needs it.
std::u16string QuoteArgument(std::u16string_view word);

// The words (UTF-8) as one command line; words[0] is the program's file,
// which holds no quote and is quoted whole.
std::u16string CommandLine(const std::vector<std::string>& words);

}  // namespace flash
