/*
 * Turns libcrypto's raw digest into lowercase hex, with an empty text standing for failure, which
 * no real SHA-256 digest can produce.
 */
#include "local/trust/sha256.h"

namespace local {

std::string hex_text(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAF gives 10, then 15,
  // hence "af".
  for (unsigned char byte : bytes) {
    text += hex[byte >> 4];
    text += hex[byte & 0xf];
  }
  return text;
}

std::string Sha256::hex_digest() {
  std::optional<std::string> digest = digest_.finish();
  return digest ? hex_text(*digest) : std::string();
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  Sha256 digest;
  if (!read_file_pieces(path,
                        [&digest](std::string_view piece) { digest.update(piece); }))
    return std::nullopt;
  std::string hex = digest.hex_digest();
  if (hex.empty())
    return std::nullopt;
  return hex;
}

}  // namespace local
