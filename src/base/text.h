#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

// The text in double quotes with backslash escapes, as a %q placeholder shows it: control
// characters as \n, \t, \x01 ..., invalid UTF-8 bytes as \xff, printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF are not). The code point goes to `rune`
// when one is asked for.
std::size_t utf8Len(std::string_view s, std::size_t i, unsigned* rune = nullptr);

std::string_view trimSpace(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace tolvane::base
