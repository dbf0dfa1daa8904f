/*
 * Checks the key and signature lengths before passing raw pointers to libsodium, which reads fixed
 * sizes from both and is told only the message's length.
 */
#include "local/trust/ed25519.h"

#include <sodium.h>

namespace local {
namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool ed25519_verifies(std::string_view public_key, std::string_view message,
                      std::string_view signature) {
  static_assert(ed25519_public_key_size == crypto_sign_PUBLICKEYBYTES);
  static_assert(ed25519_signature_size == crypto_sign_BYTES);
  // sodium_init may be called again at each check: it returns 1 once the library is set up, so
  // only a negative value is failure.
  if (public_key.size() != ed25519_public_key_size ||
      signature.size() != ed25519_signature_size || sodium_init() < 0)
    return false;
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message),
                                     message.size(),
                                     bytes_of(public_key)) == 0;
}

}  // namespace local
