// A message digest of OpenSSL's libcrypto, computed piece by piece.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace local {

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class EvpDigest {
 public:
  // Throws std::bad_alloc when libcrypto cannot set the algorithm up: it
  // fails only for want of memory.
  explicit EvpDigest(const EVP_MD* algorithm);
  void update(std::string_view piece);
  // The digest of everything given so far, as raw bytes; nothing once it
  // has been taken. Ends the computation. Throws std::bad_alloc when
  // libcrypto failed at any point (on whichever thread gave it a piece):
  // the host's fault, not the file's.
  std::optional<std::string> finish();

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context_;
  bool failed_ = false;
  bool finished_ = false;
};

// Gives `consume` the content of the file at `path` piece by piece; false
// when it cannot be opened or read to its end.
bool read_file_pieces(const std::string& path,
                      const std::function<void(std::string_view)>& consume);

}  // namespace local
