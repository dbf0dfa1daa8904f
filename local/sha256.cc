/*
 * Runs bytes through a libcrypto digest context and gives the result as hex text. One failure flag
 * links the steps: once it is set, later pieces are ignored and the digest comes out empty, so a
 * caller has to check only the final text.
 */
#include "local/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace local {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // The null test comes first, so a failed allocation never reaches the initialisation.
  failed_ = !context_ ||
            EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(std::string_view piece) {
  if (failed_)
    return;
  failed_ = EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1;
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
    failed_ = true;
    return {};
  }
  failed_ = true;  // The context is spent.
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: byte 0x3a gives '3', then 'a'.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  Sha256 digest;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::nullopt;
    if (count == 0)
      break;
    digest.update(std::string_view(buffer, static_cast<size_t>(count)));
  }
  std::string hex = digest.hex_digest();
  // Failures in the updates above surface only here, as empty text.
  if (hex.empty())
    return std::nullopt;
  return hex;
}

}  // namespace local
