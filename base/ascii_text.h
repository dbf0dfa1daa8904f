// ASCII-only text helpers: case folding and blank-separated words. No
// locale is consulted; bytes outside ASCII stay as they are.
#pragma once

#include <string_view>
#include <vector>

namespace base {

char ascii_lower(char c);
bool equal_ignoring_case(std::string_view a, std::string_view b);
// Whether `text` starts with `prefix`, letters compared without regard to
// case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// A space or a tab.
bool is_blank(char c);
// 0 to 9.
bool is_ascii_digit(char c);
// 0 to 9 or a to f.
bool is_lower_hex_digit(char c);
// The runs of `text` between blanks, empty runs left out.
std::vector<std::string_view> blank_separated_words(std::string_view text);

}  // namespace base
