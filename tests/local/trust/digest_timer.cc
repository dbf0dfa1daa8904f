// digest_timer [SIZE_MIB] [RUNS]: times, in one process over the same
// buffer, BLAKE2b-512 by libcrypto and by libsodium (as the installer
// computes it), SHA-256 by libcrypto, and one Ed25519 verification of a
// 64-byte message by each library (libsodium's as the installer makes it). Prints the fastest of RUNS of each.
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "local/trust/blake2b.h"
#include "local/trust/ed25519.h"
#include "local/trust/evp_digest.h"

namespace {

// Compares libcrypto with libsodium on the same work and fails if they disagree on a result. main
// digests one buffer through digest_in_pieces, then signs that digest with a new key pair and has
// both libraries verify the one signature. The digests have to be compared before the signing,
// because the digest is the message. fastest_seconds keeps the smallest time, since other load on
// the machine tends to lengthen a run. The exit status depends on the results, not on the times.
double fastest_seconds(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    best = took.count() < best ? took.count() : best;
  }
  return best;
}

// Fed in the installer's download pieces of 256 KiB.
template <typename Digest>
std::string digest_in_pieces(Digest& digest, const std::string& data) {
  constexpr std::size_t piece = 256 * 1024;
  // The view is cut without copying the data, and substr shortens a last piece that is not full.
  // The default 256 MiB makes 1024 updates.
  for (std::size_t at = 0; at < data.size(); at += piece)
    digest.update(std::string_view(data).substr(at, piece));
  // A digest that could not be finished becomes empty text, which main looks for in the
  // BLAKE2b-512 result.
  return digest.finish().value_or("");
}

// Ed25519 by libcrypto, as the installer verified before it used
// libsodium.
bool libcrypto_ed25519_verifies(const std::string& key,
                                const std::string& message,
                                const std::string& signature) {
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(key),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The order matters: a null key or context ends the chain before it is used. Ed25519 takes no
  // separate digest, hence the null digest type, and is verified in one call over the whole
  // message. Only 1 means valid; libcrypto reports errors with other values, some of them
  // negative, which would count as true without the comparison.
  return pkey && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                              pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes(signature), signature.size(),
                          bytes(message), message.size()) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string data(static_cast<std::size_t>(mib) * 1024 * 1024, '\0');
  // The product is taken before the shift, and the cast keeps the low eight bits: byte 0 is 0,
  // byte 1 is 187.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 2654435761u >> 13);
  // Millions of bytes, not MiB: 256 MiB is 268.4, so a run of 0.5 s prints as 500.0 ms and 537
  // MB/s.
  const double megabytes = static_cast<double>(data.size()) / 1e6;

  std::string a, b;
  // Each run builds its own digest object, so setup and finish count in the time.
  const double openssl_blake = fastest_seconds(runs, [&] {
    local::EvpDigest digest(EVP_blake2b512());
    a = digest_in_pieces(digest, data);
  });
  const double sodium_blake = fastest_seconds(runs, [&] {
    local::Blake2b512 digest;
    b = digest_in_pieces(digest, data);
  });
  const double openssl_sha256 = fastest_seconds(runs, [&] {
    local::EvpDigest digest(EVP_sha256());
    digest_in_pieces(digest, data);
  });
  // Without the test for empty text, two failed digests would pass as equal.
  if (a.empty() || a != b) {
    std::printf("the two BLAKE2b-512 digests differ\n");
    return 1;
  }

  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_keypair(public_key, secret_key);
  // The length is not asked for, as a detached signature always fills crypto_sign_BYTES.
  crypto_sign_detached(signature, nullptr,
                       reinterpret_cast<const unsigned char*>(a.data()),
                       a.size(), secret_key);
  const std::string key(reinterpret_cast<char*>(public_key), sizeof public_key);
  const std::string sig(reinterpret_cast<char*>(signature), sizeof signature);
  bool openssl_ok = false, sodium_ok = false;
  const int verifications = 200;
  // One verification is short beside the clock's overhead, so each run times 200 and the result is
  // divided by 200.
  const double openssl_verify = fastest_seconds(runs, [&] {
    for (int i = 0; i < verifications; ++i)
      openssl_ok = libcrypto_ed25519_verifies(key, a, sig);
  }) / verifications;
  const double sodium_verify = fastest_seconds(runs, [&] {
    for (int i = 0; i < verifications; ++i)
      sodium_ok = local::ed25519_verifies(key, a, sig);
  }) / verifications;

  std::printf("%ld MiB, fastest of %d each, one process\n", mib, runs);
  std::printf("  BLAKE2b-512 libcrypto  %7.1f ms  %6.0f MB/s\n",
              openssl_blake * 1e3, megabytes / openssl_blake);
  std::printf("  BLAKE2b-512 libsodium  %7.1f ms  %6.0f MB/s\n",
              sodium_blake * 1e3, megabytes / sodium_blake);
  std::printf("  SHA-256     libcrypto  %7.1f ms  %6.0f MB/s\n",
              openssl_sha256 * 1e3, megabytes / openssl_sha256);
  std::printf("  Ed25519 verify libcrypto %6.1f us (%s)\n", openssl_verify * 1e6,
              openssl_ok ? "valid" : "INVALID");
  std::printf("  Ed25519 verify libsodium %6.1f us (%s)\n", sodium_verify * 1e6,
              sodium_ok ? "valid" : "INVALID");
  return openssl_ok && sodium_ok ? 0 : 1;
}
