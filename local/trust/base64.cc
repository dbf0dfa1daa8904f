#include "local/trust/base64.h"

#include <openssl/evp.h>

#include <cstddef>

namespace local {
namespace {

std::size_t padding_of(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() &&
         text[text.size() - 1 - padding] == '=')
    ++padding;
  return padding;
}

// Whether `text` is canonical base64; `padding` is its count of '='.
bool is_canonical(std::string_view text, std::size_t padding) {
  if (text.empty() || text.size() % 4 != 0)
    return false;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i)
    if (base64_sextet(text[i]) < 0)
      return false;
  if (padding == 0)
    return true;
  // The last data character carries 2 (one '=') or 4 (two) unused bits.
  const int unused_mask = padding == 1 ? 0x3 : 0xf;
  return (base64_sextet(text[data - 1]) & unused_mask) == 0;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  const std::size_t padding = padding_of(text);
  if (!is_canonical(text, padding))
    return std::nullopt;
  // EVP_DecodeBlock writes three bytes for every group of four, the
  // padding's zero bytes included, and skips white space at either end:
  // the text is checked above, and the padding's bytes are dropped here.
  std::string bytes(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(
      reinterpret_cast<unsigned char*>(bytes.data()),
      reinterpret_cast<const unsigned char*>(text.data()),
      static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) != bytes.size())
    return std::nullopt;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(text.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<int>(bytes.size()));
  text.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return text;
}

}  // namespace local
