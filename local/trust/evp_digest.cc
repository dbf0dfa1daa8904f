#include "local/trust/evp_digest.h"

#include <fcntl.h>

#include <new>

#include "base/unique_fd.h"

namespace local {

// No configuration of the host's is read, so the algorithms this program
// asks for are always there: libcrypto fails them only for want of memory
// (a context, an algorithm's set-up, the per-thread error state). Such a
// failure is the host's fault, never the file's, and ends the run as one.
EvpDigest::EvpDigest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
  if (!context_ || algorithm == nullptr ||
      EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1)
    throw std::bad_alloc();
}

void EvpDigest::update(std::string_view piece) {
  // On whichever thread gives the piece; told at `finish`.
  if (failed_)
    return;
  failed_ = EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1;
}

std::optional<std::string> EvpDigest::finish() {
  if (finished_)
    return std::nullopt;
  finished_ = true;  // The context is spent.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
    throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool read_file_pieces(const std::string& path,
                      const std::function<void(std::string_view)>& consume) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // `consume` may have had some pieces before a false return, so the caller must discard what it
  // built from them.
  return fd.valid() && base::read_pieces(fd.get(), consume);
}

}  // namespace local
