// BLAKE2b-512 digests, computed piece by piece with libsodium, whose
// crypto_generichash picks the fastest form this processor runs (AVX2,
// SSE4.1 or SSSE3) when the library is initialised.
#pragma once

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

namespace local {

inline constexpr std::size_t blake2b512_size = 64;

class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view piece);
  // The digest of everything given so far, as raw bytes; nothing if
  // libsodium could not be initialised or failed. Ends the computation.
  std::optional<std::string> finish();

 private:
  crypto_generichash_state state_{};
  bool failed_ = false;
};

}  // namespace local
