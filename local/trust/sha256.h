// SHA-256 digests, computed with OpenSSL's libcrypto.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/trust/evp_digest.h"

namespace local {

// A digest computed piece by piece, as bytes stream in.
class Sha256 {
 public:
  Sha256() : digest_(EVP_sha256()) {}
  void update(std::string_view piece) { digest_.update(piece); }
  // The digest of everything given so far, as 64 lowercase hex digits; the
  // empty text if libcrypto failed at any point. Ends the computation.
  std::string hex_digest();

 private:
  EvpDigest digest_;
};

// Lowercase hex digits of `bytes`.
std::string hex_text(std::string_view bytes);

// The digest of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

}  // namespace local
