// A minisign key id as minisign itself shows it ("minisign public key
// B78E3DEC2D86B22A"), from the id's bytes or from a public key line. Both
// are constexpr, so that the installer's build settings section can carry
// each trusted key's id beside its line, made at compile time by the same
// code that words a refusal.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "local/trust/base64.h"

namespace local {

// The text of a key id: at most 16 hex digits.
struct KeyIdText {
  std::array<char, 16> digits{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {digits.data(), size}; }
};

// The 8 id bytes read as a little-endian number, in upper-case hex without
// leading zeros.
constexpr KeyIdText key_id_text(std::string_view key_id) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  KeyIdText text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend() && text.size < 16;
       ++byte) {
    const auto value = static_cast<unsigned char>(*byte);
    for (const int digit : {value >> 4, value & 0xf}) {
      if (text.size > 0 || digit != 0)
        text.digits[text.size++] = hex[static_cast<std::size_t>(digit)];
    }
  }
  if (text.size == 0)
    text.digits[text.size++] = '0';
  return text;
}

// The id of the public key line `key_line` (base64 of "Ed", the 8 id bytes
// and the Ed25519 key), one that the build settings checked: its first 14
// characters hold those first 10 bytes.
constexpr KeyIdText key_line_id(std::string_view key_line) {
  std::array<char, 10> bytes{};
  std::size_t count = 0;
  unsigned bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < 14 && i < key_line.size(); ++i) {
    bits =
        (bits << 6) | static_cast<unsigned>(base64_sextet(key_line[i]) & 0x3f);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes[count++] = static_cast<char>((bits >> held) & 0xff);
    }
  }
  return key_id_text(std::string_view(bytes.data(), count).substr(2));
}

}  // namespace local
