// The digests computed beside the download, each on its own thread or, where
// the system refuses threads, inline: for streams cut into pieces of awkward
// sizes, they equal the digests libcrypto makes of the whole in one call.
#include "local/trust/client_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "local/trust/piece_ring.h"
#include "local/trust/sha256.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"

namespace {

constexpr std::size_t slot = local::PieceRing::slot_bytes;
constexpr std::size_t ring = slot * local::PieceRing::slot_count;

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
    {"a slot less one byte", {slot - 1}, 1},
    {"a slot", {slot}, 1},
    {"a slot and one byte", {slot + 1}, 1},
    {"a slot and one byte, then a slot less one", {slot + 1, slot - 1}, 2},
    {"pieces larger than the ring", {3 * ring + 7, ring + 1}, 3},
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
// digests asked for, equal to the one-shot ones, and each on a thread or
// each inline for `thread_error`; else what differs.
std::string disagreement(const Cut& cut, const Wanted& wanted,
                         int thread_error) {
  const std::string where = std::string(cut.what) + ", " + wanted.what + ": ";
  std::size_t total = 0;
  for (std::size_t i = 0; i < cut.count; ++i)
    total += cut.sizes[i % cut.sizes.size()];
  const std::string bytes = tests::byte_pattern(total);

  local::ClientDigests digests(wanted.digests);
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < cut.count; ++i) {
    const std::size_t size = cut.sizes[i % cut.sizes.size()];
    digests.update(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  const int error = digests.thread_error();
  const local::ClientDigestValues values = digests.finish();

  std::string found;
  const bool any = wanted.digests.sha256 || wanted.digests.blake2b512;
  if (error != (any ? thread_error : 0))
    found += where + "thread error " + std::strerror(error) + "\n";
  const std::string sha256 =
      wanted.digests.sha256 ? local::hex_text(one_shot(EVP_sha256(), bytes))
                            : std::string();
  if (values.sha256_hex != sha256)
    found += where + "SHA-256 differs\n";
  if (values.blake2b512.has_value() != wanted.digests.blake2b512 ||
      (values.blake2b512 &&
       *values.blake2b512 != one_shot(EVP_blake2b512(), bytes)))
    found += where + "BLAKE2b-512 differs\n";
  return found;
}

std::string disagreements(int thread_error) {
  std::string found;
  for (const Cut& cut : cuts)
    for (const Wanted& wanted : wanted_sets)
      found += disagreement(cut, wanted, thread_error);
  return found;
}

TEST(ClientDigests, EachOnItsThreadEqualsTheOneShotDigests) {
  EXPECT_EQ(disagreements(0), "");
}

// As in a container whose profile refuses clone3 with EPERM, and clone too,
// so that glibc cannot fall back on it: no thread starts at all.
TEST(ClientDigests, ComputedInlineWhereTheSystemRefusesThreads) {
  std::optional<std::string> report = tests::run_forked(
      [] {
        if (int error = tests::refuse_system_calls(
                {{__NR_clone3, EPERM}, {__NR_clone, EPERM}}))
          return std::string("no filter: ") + std::strerror(error);
        return disagreements(EPERM);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "");
}

}  // namespace
