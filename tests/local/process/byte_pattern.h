// Test data whose every byte depends on its position, so that a lost,
// repeated or reordered piece shows.
#pragma once

#include <cstddef>
#include <string>

namespace tests {

inline std::string byte_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

}  // namespace tests
