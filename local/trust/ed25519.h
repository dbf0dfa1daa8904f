// Ed25519 signature verification, by OpenSSL's libcrypto, with the checks
// minisign makes beyond the verification equation: a canonical public key
// (its y below the field's prime) and neither the key nor R of small order.
// libcrypto itself checks that S is canonical and compares R byte for byte
// with the one it computes, so a non-canonical R never verifies.
#pragma once

#include <cstddef>
#include <string_view>

namespace local {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

// Whether `signature` is a valid Ed25519 signature of `message` by the
// holder of `public_key` (raw bytes). False as well for a key or signature
// of the wrong length, or when libcrypto fails.
bool ed25519_verifies(std::string_view public_key, std::string_view message,
                      std::string_view signature);

}  // namespace local
