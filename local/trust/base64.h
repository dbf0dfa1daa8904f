// Base64 text (RFC 4648, standard alphabet, padded) read strictly, and
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace local {

// The bytes `text` encodes, or nothing unless it is exactly one canonical
// padded encoding: a length that is a multiple of four, alphabet characters
// only (no white space, no line ends), '=' only as the last one or two, and
// the unused bits before the padding all zero, so that every byte string has
// exactly one text that reads as it.
std::optional<std::string> decode_base64(std::string_view text);

// The canonical padded text of `bytes`, on one line.
std::string encode_base64(std::string_view bytes);

}  // namespace local
