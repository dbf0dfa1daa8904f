// The syntax of a JSON number, without its value.
#pragma once

#include <string_view>

namespace service {

// Whether `c` can be part of a JSON number: a digit, '+', '-', '.', 'e' or
// 'E'.
constexpr bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == 'e' || c == 'E';
}

// Whether `text` is exactly one JSON number,
//   -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
// however many digits it has.
bool is_json_number(std::string_view text);

}  // namespace service
