// A file read by a child process while this one writes it: every byte from
// where the child starts arrives in order however the writes are cut and
// told, the result comes back, a child that ends early or a file that holds
// less than it was told gives none, the child holds only the file and its
// channel and blocks every signal, and where no child can be made none is
// started.
#include "base/file_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"

namespace {

// What the child saw: its length and an FNV-1a hash of its bytes, in order.
struct Seen {
  std::uint64_t bytes = 0;
  std::uint64_t hash = 14695981039346656037ull;

  void add(std::string_view piece) {
    bytes += piece.size();
    for (unsigned char c : piece) hash = (hash ^ c) * 1099511628211ull;
  }
  std::string text() const {
    return std::to_string(bytes) + " " + std::to_string(hash);
  }
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// A file without a name in the test's temporary directory.
base::UniqueFd new_file() {
  return base::UniqueFd(::open(::testing::TempDir().c_str(),
                               O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

std::optional<base::FileFollower> follow(int fd, off_t from, Seen& seen,
                                         int& error) {
  return base::FileFollower::start(
      fd, from, [&seen](std::string_view piece) { seen.add(piece); },
      [&seen] { return seen.text(); }, error);
}

struct Cut {
  const char* what;
  std::vector<std::size_t> writes;
  std::size_t told_every;  // Writes between two totals told.
  std::size_t from;        // Where the child starts reading.
};

TEST(FileFollower, EveryByteFromItsStartArrivesInOrderAndTheResultComesBack) {
  constexpr std::size_t k = base::FileFollower::piece_bytes;
  const Cut cuts[] = {
      {"nothing written", {}, 1, 0},
      {"one byte", {1}, 1, 0},
      {"a read's size less one, then more", {k - 1, k + 1, 7}, 1, 0},
      {"one write of several reads", {3 * k + 5}, 1, 0},
      {"many small writes, told now and then",
       std::vector<std::size_t>(3000, 13), 7, 0},
      {"told only at the end", {k, k, k / 3}, 3, 0},
      {"from past the start", {k, k + 3, 100}, 1, k / 2 + 1},
      {"from where the file has not reached yet", {100, 200, k}, 1, 1000},
      {"from the end", {100, 200}, 1, 300},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    base::UniqueFd file = new_file();
    ASSERT_TRUE(file.valid()) << errno;
    Seen seen;
    int error = 0;
    std::optional<base::FileFollower> child =
        follow(file.get(), static_cast<off_t>(cut.from), seen, error);
    ASSERT_TRUE(child) << error;
    std::string all;
    unsigned seed = 0;
    for (std::size_t i = 0; i < cut.writes.size(); ++i) {
      const std::string piece = pattern(cut.writes[i], ++seed);
      ASSERT_TRUE(base::write_all(file.get(), piece));
      all += piece;
      if ((i + 1) % cut.told_every == 0 || i + 1 == cut.writes.size()) {
        ASSERT_TRUE(child->written(static_cast<off_t>(all.size())));
      }
    }
    Seen expected;
    expected.add(std::string_view(all).substr(cut.from));
    EXPECT_EQ(child->finish(), expected.text());
    // Nothing reached this process's copy of the state.
    EXPECT_EQ(seen.bytes, 0u);
  }
}

// A file shorter than the child was told (cut down behind its writer's
// back) gives no result.
TEST(FileFollower, AFileThatHoldsLessThanToldGivesNoResult) {
  base::UniqueFd file = new_file();
  ASSERT_TRUE(file.valid()) << errno;
  Seen seen;
  int error = 0;
  std::optional<base::FileFollower> child = follow(file.get(), 0, seen, error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(base::write_all(file.get(), pattern(1000, 1)));
  ASSERT_TRUE(child->written(2000));
  EXPECT_EQ(child->finish(), std::nullopt);
}

// Let go without `finish` (a download that broke off): the child sees its
// channel close and is waited for.
TEST(FileFollower, OneLetGoUnfinishedEndsItsChild) {
  base::UniqueFd file = new_file();
  ASSERT_TRUE(file.valid()) << errno;
  {
    Seen seen;
    int error = 0;
    std::optional<base::FileFollower> child =
        follow(file.get(), 0, seen, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(base::write_all(file.get(), pattern(300 * 1024, 3)));
    ASSERT_TRUE(child->written(300 * 1024));
  }
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) +
                   "/children");
  std::string left;
  in >> left;
  EXPECT_EQ(left, "");
}

TEST(FileFollower, AChildThatEndsEarlyGivesNoResult) {
  base::UniqueFd file = new_file();
  ASSERT_TRUE(file.valid()) << errno;
  int error = 0;
  std::optional<base::FileFollower> child = base::FileFollower::start(
      file.get(), 0, [](std::string_view) { ::_exit(0); },
      [] { return std::string("x"); }, error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(base::write_all(file.get(), pattern(64 * 1024, 1)));
  // Told before or after the child has gone; the answer never comes.
  child->written(64 * 1024);
  EXPECT_EQ(child->finish(), std::nullopt);
}

// The descriptors open in the child (below 64) and whether its signals are
// all blocked: "3 4 all blocked" when only descriptors 3 and 4 are open.
std::string what_the_child_holds(int file) {
  int error = 0;
  std::optional<base::FileFollower> child = base::FileFollower::start(
      file, 0, [](std::string_view) {},
      [] {
        std::string open;
        for (int fd = 0; fd < 64; ++fd)
          if (::fcntl(fd, F_GETFD) != -1)
            open += std::to_string(fd) + " ";
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        const bool all = ::sigismember(&mask, SIGTERM) == 1 &&
                         ::sigismember(&mask, SIGINT) == 1 &&
                         ::sigismember(&mask, SIGHUP) == 1 &&
                         ::sigismember(&mask, SIGCHLD) == 1;
        return open + (all ? "all blocked" : "not all blocked");
      },
      error);
  if (!child)
    return "no child: " + std::to_string(error);
  return child->finish().value_or("no result");
}

// Two descriptors are open in the child, the file and its channel (neither
// the standard streams nor another that the parent had open), and every
// signal is blocked there; also where close_range is missing (an older
// kernel), and the child then still sees the end of its channel.
TEST(FileFollower, TheChildHoldsOnlyTheFileAndItsChannelAndBlocksEverySignal) {
  base::UniqueFd file = new_file();
  ASSERT_TRUE(file.valid()) << errno;
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  const int fd = file.get();
  const std::string here = what_the_child_holds(fd);
  std::optional<std::string> without_close_range = tests::run_forked(
      [fd] {
        if (int error =
                tests::refuse_system_calls({{__NR_close_range, ENOSYS}}))
          return "no filter: " + std::to_string(error);
        return what_the_child_holds(fd);
      },
      std::chrono::seconds(20));
  ::close(extra);
  for (const std::string& seen : {here, without_close_range.value_or("")}) {
    std::istringstream words(seen);
    int first = -1;
    int second = -1;
    std::string rest;
    words >> first >> second;
    std::getline(words, rest);
    EXPECT_EQ(first, fd) << seen;
    EXPECT_GT(second, 2) << seen;
    EXPECT_NE(second, extra) << seen;
    EXPECT_EQ(rest, " all blocked") << seen;
  }
}

TEST(FileFollower, NoChildWhereTheSystemRefusesOne) {
  base::UniqueFd file = new_file();
  ASSERT_TRUE(file.valid()) << errno;
  const int fd = file.get();
  std::optional<std::string> result = tests::run_forked(
      [fd] {
        if (int error = tests::refuse_system_calls(
                {{__NR_clone3, EPERM}, {__NR_clone, EPERM}}))
          return "no filter: " + std::to_string(error);
        int error = 0;
        std::optional<base::FileFollower> child = base::FileFollower::start(
            fd, 0, [](std::string_view) {}, [] { return std::string(); },
            error);
        return std::string(child ? "started" : "refused ") +
               std::to_string(error);
      },
      std::chrono::seconds(30));
  EXPECT_EQ(result, "refused " + std::to_string(EPERM));
}

}  // namespace
