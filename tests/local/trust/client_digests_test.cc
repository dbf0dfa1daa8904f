// The digests computed as the download streams in: for streams cut into
// pieces of awkward sizes, they equal the digests libcrypto makes of the
// whole in one call, whether the stream is large enough for child processes
// to carry them on (reading the new file) or not, and where no child can be
// made; a digest whose child is lost, or whose file does not hold the whole
// stream, is missing.
#include "local/trust/client_digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/replacement_file.h"
#include "base/unique_fd.h"
#include "local/trust/sha256.h"
#include "local/trust/stream_digest.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"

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

  // As a download gives them: each piece, then to the new file, which
  // tells the digests how far it has been written.
  local::ClientDigests digests(wanted.digests);
  base::ReplacementFile file(::testing::TempDir() + "client-digests-new");
  if (!file.valid())
    return where + "no new file\n";
  file.observe_writes(
      [&digests](int fd, off_t written) { digests.written(fd, written); });
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < cut.count; ++i) {
    const std::size_t size = cut.sizes[i % cut.sizes.size()];
    digests.update(rest.substr(0, size));
    file.write(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  file.finish_writing();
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

// Why a digest of a stream past its first MiB stayed in this process:
// "" when it did so because its fork was refused.
std::string why_not_refused_a_child() {
  std::string bytes;
  local::StreamDigest digest(
      [&bytes](std::string_view piece) { bytes.append(piece); },
      [&bytes] { return bytes; });
  const base::UniqueFd file(::open(::testing::TempDir().c_str(),
                                   O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const std::string piece(local::StreamDigest::bytes_here, 'x');
  for (off_t written = 1; written <= 2; ++written) {
    digest.update(piece);
    if (!base::write_all(file.get(), piece))
      return "no file; ";
    digest.written(file.get(), written * static_cast<off_t>(piece.size()));
  }
  if (digest.finish() != piece + piece)
    return "the digest's input is lost; ";
  if (digest.child_error() != EPERM)
    return "the child's fork failed with " +
           std::to_string(digest.child_error()) + "; ";
  return "";
}

// The same table where no child process can be made: every digest is
// computed here.
TEST(ClientDigests, EqualTheOneShotDigestsWhereNoChildCanBeMade) {
  std::optional<std::string> found = tests::run_forked(
      [] {
        if (int error = tests::refuse_system_calls(
                {{__NR_clone3, EPERM}, {__NR_clone, EPERM}}))
          return "no filter: " + std::to_string(error);
        return why_not_refused_a_child() + every_disagreement();
      },
      std::chrono::seconds(60));
  EXPECT_EQ(found, "");
}

// Kills every child process of this one.
void kill_children() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) +
                   "/children");
  for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
}

// Gives `digests` `bytes` and writes them to a new file that tells the
// digests how far it goes, as a download does; `between` runs half-way,
// past the first MiB, when children carry the digests on.
void digest_as_downloaded(local::ClientDigests& digests, std::string_view bytes,
                          const std::function<void()>& between) {
  base::ReplacementFile file(::testing::TempDir() + "client-digests-lost");
  ASSERT_TRUE(file.valid());
  file.observe_writes(
      [&digests](int fd, off_t written) { digests.written(fd, written); });
  const std::size_t half = bytes.size() / 2;
  digests.update(bytes.substr(0, half));
  ASSERT_TRUE(file.write(bytes.substr(0, half)));  // Written through.
  between();
  digests.update(bytes.substr(half));
  ASSERT_TRUE(file.write(bytes.substr(half)));
  ASSERT_TRUE(file.finish_writing());
}

// A digest whose child is killed in the middle of the stream has no value:
// the stream it would vouch for is not vouched for.
TEST(ClientDigests, ADigestWhoseChildIsLostIsMissing) {
  const std::string bytes = tests::byte_pattern(4 * 1024 * 1024);
  for (const Wanted& wanted : wanted_sets) {
    if (!wanted.digests.sha256 && !wanted.digests.blake2b512)
      continue;
    SCOPED_TRACE(wanted.what);
    local::ClientDigests digests(wanted.digests);
    digest_as_downloaded(digests, bytes, kill_children);
    const local::ClientDigestValues values = digests.finish();
    EXPECT_EQ(values.sha256_hex, "");
    EXPECT_EQ(values.blake2b512, std::nullopt);
    EXPECT_TRUE(values.unfinished);
  }
}

// A digest carried on by a child that reads the file has no value when the
// file does not hold the whole stream (a piece that was never written).
TEST(ClientDigests, ADigestIsMissingWhenTheFileDoesNotHoldTheWholeStream) {
  const std::string bytes = tests::byte_pattern(4 * 1024 * 1024);
  local::ClientDigests digests({true, true});
  digest_as_downloaded(digests, bytes, [] {});
  digests.update("one more piece, never written");
  const local::ClientDigestValues values = digests.finish();
  EXPECT_EQ(values.sha256_hex, "");
  EXPECT_EQ(values.blake2b512, std::nullopt);
  EXPECT_TRUE(values.unfinished);
}

}  // namespace
