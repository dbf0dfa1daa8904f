// Base64 text (RFC 4648, standard alphabet, padded) read strictly, and
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local {

// The six bits the base64 character `c` stands for, or -1 for a character
// outside the standard alphabet.
constexpr int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// The bytes `text` encodes, or nothing unless it is exactly one canonical
// padded encoding: a length that is a multiple of four, alphabet characters
// only (no white space, no line ends), '=' only as the last one or two, and
// the unused bits before the padding all zero, so that every byte string has
// exactly one text that reads as it.
std::optional<std::string> decode_base64(std::string_view text);

// The canonical padded text of `bytes`, on one line.
std::string encode_base64(std::string_view bytes);

}  // namespace local
