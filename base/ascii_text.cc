/*
 * Compares and splits text byte by byte with fixed ASCII ranges, allocating only the list of
 * words.
 */
#include "base/ascii_text.h"

namespace base {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // With equal sizes, a prefix match covers the whole text.
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Must come first: the loop below indexes `text` by the length of `prefix`.
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
      return false;
  }
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_lower_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
}

// The views point into the caller's characters, which must outlive them.
std::vector<std::string_view> blank_separated_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    // Trailing blanks leave `at` and `end` both at the size, with no word to add.
    if (end > at)
      words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace base
