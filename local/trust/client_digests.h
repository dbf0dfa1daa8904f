// The digests that decide whether a client is trusted, computed together in
// one pass over its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/trust/blake2b.h"
#include "local/trust/sha256.h"

namespace local {

struct ClientDigestValues {
  std::string sha256_hex;  // empty when libcrypto failed
  // Raw bytes; only when asked for, nothing as well when libcrypto failed.
  std::optional<std::string> blake2b512;
};

class ClientDigests {
 public:
  // SHA-256 always; BLAKE2b-512 as well when `with_blake2b512`.
  explicit ClientDigests(bool with_blake2b512);
  void update(std::string_view piece);
  // Ends the computation.
  ClientDigestValues finish();

 private:
  Sha256 sha256_;
  std::optional<Blake2b512> blake2b512_;
};

}  // namespace local
