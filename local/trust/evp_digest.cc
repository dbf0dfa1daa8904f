#include "local/trust/evp_digest.h"

#include <fcntl.h>

#include <new>

#include "base/unique_fd.h"

namespace local {

EvpDigest::EvpDigest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
  // No memory for a context is this host's fault, not the client's.
  if (!context_)
    throw std::bad_alloc();
  failed_ = !context_ || algorithm == nullptr ||
            EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1;
}

void EvpDigest::update(std::string_view piece) {
  if (failed_)
    return;
  failed_ = EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1;
}

std::optional<std::string> EvpDigest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool finished =
      !failed_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1;
  failed_ = true;  // The context is spent.
  if (!finished)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool read_file_pieces(const std::string& path,
                      const std::function<void(std::string_view)>& consume) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && base::read_pieces(fd.get(), consume);
}

}  // namespace local
