// BLAKE2b-512 digests, computed piece by piece with OpenSSL's libcrypto
// (its EVP digest, fetched once a process).
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

#include "local/trust/evp_digest.h"

namespace local {

inline constexpr std::size_t blake2b512_size = 64;

// libcrypto's BLAKE2b-512, fetched on the first call and kept; nothing when
// it cannot be had.
const EVP_MD* blake2b512_algorithm();

class Blake2b512 {
 public:
  Blake2b512() : digest_(blake2b512_algorithm()) {}
  void update(std::string_view piece) { digest_.update(piece); }
  // The digest of everything given so far, as raw bytes; nothing if
  // libcrypto failed at any point. Ends the computation.
  std::optional<std::string> finish() { return digest_.finish(); }

 private:
  EvpDigest digest_;
};

}  // namespace local
