// The digests computed as the download streams in: for streams cut into
// pieces of awkward sizes, they equal the digests libcrypto makes of the
// whole in one call.
#include "local/trust/client_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "local/trust/sha256.h"
#include "tests/local/process/byte_pattern.h"

namespace {

// Cuts around a power of two, well above the digests' block sizes, and
// beyond it.
constexpr std::size_t chunk = 128 * 1024;
constexpr std::size_t large = 4 * chunk;

// A stream of `count` pieces whose sizes go round `sizes`.
struct Cut {
  const char* what;
  std::vector<std::size_t> sizes;
  std::size_t count;
};

const Cut cuts[] = {
    {"no piece", {}, 0},
    {"an empty piece", {0}, 1},
    {"one byte", {1}, 1},
    {"128 KiB less one byte", {chunk - 1}, 1},
    {"128 KiB", {chunk}, 1},
    {"128 KiB and one byte", {chunk + 1}, 1},
    {"128 KiB and one byte, then 128 KiB less one", {chunk + 1, chunk - 1}, 2},
    {"pieces larger than 512 KiB", {3 * large + 7, large + 1}, 3},
    {"many small pieces", {1, 7, 0, 13, 4093}, 3000},
    {"several MiB in the download's pieces",
     {256 * 1024, 256 * 1024 - 5, 77},
     31},
};

struct Wanted {
  const char* what;
  local::DigestsWanted digests;
};

const Wanted wanted_sets[] = {
    {"both", {true, true}},
    {"SHA-256", {true, false}},
    {"BLAKE2b-512", {false, true}},
    {"none", {false, false}},
};

std::string one_shot(const EVP_MD* algorithm, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, algorithm,
                 nullptr) != 1)
    return "libcrypto failed";
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// "" when ClientDigests, given `cut` of a byte pattern, gives exactly the
// digests asked for, equal to the one-shot ones; else what differs.
std::string disagreement(const Cut& cut, const Wanted& wanted) {
  const std::string where = std::string(cut.what) + ", " + wanted.what + ": ";
  std::size_t total = 0;
  for (std::size_t i = 0; i < cut.count; ++i)
    total += cut.sizes[i % cut.sizes.size()];
  const std::string bytes = tests::byte_pattern(total);

  // As a download gives them, piece by piece.
  local::ClientDigests digests(wanted.digests);
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < cut.count; ++i) {
    const std::size_t size = cut.sizes[i % cut.sizes.size()];
    digests.update(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const local::ClientDigestValues values = digests.finish();

  std::string found;
  const std::string sha256 =
      wanted.digests.sha256 ? local::hex_text(one_shot(EVP_sha256(), bytes))
                            : std::string();
  if (values.sha256_hex != sha256)
    found += where + "SHA-256 differs\n";
  if (values.blake2b512.has_value() != wanted.digests.blake2b512 ||
      (values.blake2b512 &&
       *values.blake2b512 != one_shot(EVP_blake2b512(), bytes)))
    found += where + "BLAKE2b-512 differs\n";
  if (values.unfinished)
    found += where + "said to be unfinished\n";
  return found;
}

std::string every_disagreement() {
  std::string found;
  for (const Cut& cut : cuts)
    for (const Wanted& wanted : wanted_sets) found += disagreement(cut, wanted);
  return found;
}

TEST(ClientDigests, EqualTheOneShotDigestsHoweverTheStreamIsCut) {
  EXPECT_EQ(every_disagreement(), "");
}

}  // namespace
