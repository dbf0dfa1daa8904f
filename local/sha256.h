// SHA-256 digests, computed with OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace local {

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A digest computed piece by piece, as bytes stream in.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // The digest of everything given so far, as 64 lowercase hex digits; the
  // empty text if libcrypto failed at any point. Ends the computation.
  std::string hex_digest();

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context_;
  bool failed_ = false;
};

// The digest of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

}  // namespace local
