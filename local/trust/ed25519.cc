#include "local/trust/ed25519.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace local {
namespace {

using Encoding = std::array<std::uint8_t, 32>;

// A little-endian y: `low` in byte 0, every byte between them 0xff, `high`
// in byte 31 (the sign bit clear).
constexpr Encoding y_with_ends(std::uint8_t low, std::uint8_t high) {
  Encoding y{};
  y.fill(0xff);
  y[0] = low;
  y[31] = high;
  return y;
}

// The y of every point of small order (the eight points of the torsion
// group have five distinct y), and the two y at or above p that name one of
// them: a point is of small order when its encoding, sign bit aside, is one
// of these.
constexpr Encoding small_order_ys[] = {
    Encoding{0x00},           // 0: (+-sqrt(-1), 0), order 4
    Encoding{0x01},           // 1: the identity
    y_with_ends(0xec, 0x7f),  // p - 1: (0, -1), order 2
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
    y_with_ends(0xed, 0x7f),  // p, that is 0
    y_with_ends(0xee, 0x7f),  // p + 1, that is 1
};

// The 32 bytes of a point's encoding with the sign bit of x cleared: its y.
Encoding y_of(std::string_view point) {
  Encoding y{};
  for (std::size_t i = 0; i < y.size(); ++i)
    y[i] = static_cast<std::uint8_t>(point[i]);
  y[31] &= 0x7f;
  return y;
}

bool has_small_order(std::string_view point) {
  const Encoding y = y_of(point);
  for (const Encoding& small : small_order_ys)
    if (y == small)
      return true;
  return false;
}

// Whether y, read as a little-endian number, is below p = 2^255 - 19.
bool is_canonical(std::string_view point) {
  const Encoding y = y_of(point);
  for (std::size_t i = 30; i >= 1; --i)
    if (y[i] != 0xff)
      return true;
  return y[31] != 0x7f || y[0] < 0xed;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The verification equation, with S's range, as libcrypto checks them.
bool libcrypto_verifies(std::string_view public_key, std::string_view message,
                        std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
  // No digest: Ed25519 hashes the message itself, in one pass.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                              key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(),
                          bytes_of(message), message.size()) == 1;
}

}  // namespace

bool ed25519_verifies(std::string_view public_key, std::string_view message,
                      std::string_view signature) {
  if (public_key.size() != ed25519_public_key_size ||
      signature.size() != ed25519_signature_size)
    return false;
  const std::string_view r = signature.substr(0, 32);
  if (!is_canonical(public_key) || has_small_order(public_key) ||
      has_small_order(r))
    return false;
  return libcrypto_verifies(public_key, message, signature);
}

}  // namespace local
