#include "local/trust/evp_digest.h"

#include <fcntl.h>
#include <openssl/err.h>

#include <new>

#include "base/unique_fd.h"

namespace local {

namespace {

// Whether OpenSSL's last failure was one of memory.
bool out_of_memory() {
  return ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE;
}

}  // namespace

EvpDigest::EvpDigest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
  // No memory for a context, or for the algorithm's set-up, is this host's
  // fault, not the client's.
  if (!context_)
    throw std::bad_alloc();
  ERR_clear_error();
  failed_ = algorithm == nullptr ||
            EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1;
  if (failed_ && out_of_memory())
    throw std::bad_alloc();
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
