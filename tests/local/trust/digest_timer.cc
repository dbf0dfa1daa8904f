// digest_timer [SIZE_MIB] [RUNS]: times, in one process over the same
// buffer, the installer's BLAKE2b-512 and SHA-256 (both libcrypto's, fed in
// the download's pieces) and one Ed25519 verification of a 64-byte message
// as the installer makes it. Prints the fastest of RUNS of each.
#include <openssl/evp.h>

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

// Keeps the smallest time because other load on the machine can only make a run slower. With
// `runs` at 0 or below, `work` is not called and the starting 1e9 comes back.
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
  // The last piece may be shorter, since substr stops at the end of the data; 1 MiB makes four
  // full pieces.
  constexpr std::size_t piece = 256 * 1024;
  for (std::size_t at = 0; at < data.size(); at += piece)
    digest.update(std::string_view(data).substr(at, piece));
  // A failed digest becomes an empty string, which main tells from a real one by its length.
  return digest.finish().value_or("");
}

struct KeyPair {
  std::string public_key;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr,
                                                           EVP_PKEY_free};
};

// Makes a new key on each call. If generation or export fails, `public_key` stays empty.
KeyPair made_key_pair() {
  KeyPair pair;
  pair.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  unsigned char raw[32];
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t size = sizeof raw;
  if (pair.pkey &&
      EVP_PKEY_get_raw_public_key(pair.pkey.get(), raw, &size) == 1)
    pair.public_key.assign(reinterpret_cast<char*>(raw), size);
  return pair;
}

// Signs in one call with no digest named, since Ed25519 hashes the message itself and libcrypto
// offers no piecewise update for it. Any failed step returns an empty string.
std::string signature_of(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return "";
  return std::string(reinterpret_cast<char*>(signature), size);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string data(static_cast<std::size_t>(mib) * 1024 * 1024, '\0');
  // Fills the buffer with varied bytes that are the same on every run: each is bits 13 to 20 of
  // the product, so index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 2654435761u >> 13);
  // Decimal megabytes, unlike the MiB of the argument: 256 MiB is 268.4 MB.
  const double megabytes = static_cast<double>(data.size()) / 1e6;

  // Outlives the timed runs because the digest is also the message signed and verified below.
  std::string blake2b;
  const double blake_seconds = fastest_seconds(runs, [&] {
    local::Blake2b512 digest;
    blake2b = digest_in_pieces(digest, data);
  });
  const double sha256_seconds = fastest_seconds(runs, [&] {
    local::EvpDigest digest(EVP_sha256());
    digest_in_pieces(digest, data);
  });
  if (blake2b.size() != local::blake2b512_size) {
    std::printf("BLAKE2b-512 failed\n");
    return 1;
  }

  const KeyPair pair = made_key_pair();
  const std::string signature = signature_of(pair.pkey.get(), blake2b);
  bool valid = false;
  // One verification is too short to time well alone, so each run times 200 and the result is
  // divided by 200: 20 ms a run means 100 us each.
  const int verifications = 200;
  const double verify_seconds =
      fastest_seconds(runs,
                      [&] {
                        for (int i = 0; i < verifications; ++i)
                          valid = local::ed25519_verifies(pair.public_key,
                                                          blake2b, signature);
                      }) /
      verifications;

  std::printf("%ld MiB, fastest of %d each, one process\n", mib, runs);
  std::printf("  BLAKE2b-512 libcrypto  %7.1f ms  %6.0f MB/s\n",
              blake_seconds * 1e3, megabytes / blake_seconds);
  std::printf("  SHA-256     libcrypto  %7.1f ms  %6.0f MB/s\n",
              sha256_seconds * 1e3, megabytes / sha256_seconds);
  std::printf("  Ed25519 verify         %7.1f us (%s)\n", verify_seconds * 1e6,
              valid ? "valid" : "INVALID");
  // The exit status follows the last verification, so a timing of refused signatures does not pass
  // as a success.
  return valid ? 0 : 1;
}
