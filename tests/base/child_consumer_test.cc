// A stream handed to a function in a child process: every byte arrives in
// order however the stream is cut, the result comes back, a child that ends
// early gives none, the child holds only its channel and blocks every
// signal, and where no child can be made none is started.
#include "base/child_consumer.h"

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

struct Cut {
  const char* what;
  std::vector<std::size_t> pieces;
};

TEST(ChildConsumer, EveryByteArrivesInOrderAndTheResultComesBack) {
  constexpr std::size_t k = 256 * 1024;
  const Cut cuts[] = {
      {"no piece", {}},
      {"an empty piece", {0}},
      {"one byte", {1}},
      {"a read's size less one, then more", {k - 1, k + 1, 7}},
      {"one piece larger than the socket's buffer", {3 * 1024 * 1024 + 5}},
      {"many small pieces", std::vector<std::size_t>(3000, 13)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    Seen seen;
    int error = 0;
    std::optional<base::ChildConsumer> child = base::ChildConsumer::start(
        [&seen](std::string_view piece) { seen.add(piece); },
        [&seen] { return seen.text(); }, error);
    ASSERT_TRUE(child) << error;
    Seen expected;
    unsigned seed = 0;
    for (std::size_t size : cut.pieces) {
      const std::string piece = pattern(size, ++seed);
      expected.add(piece);
      ASSERT_TRUE(child->give(piece));
    }
    EXPECT_EQ(child->finish(), expected.text());
    // Nothing reached this process's copy of the state.
    EXPECT_EQ(seen.bytes, 0u);
  }
}

// Let go without `finish` (a download that broke off): the child sees its
// stream end and is waited for.
TEST(ChildConsumer, OneLetGoUnfinishedEndsItsChild) {
  {
    int error = 0;
    std::optional<base::ChildConsumer> child = base::ChildConsumer::start(
        [](std::string_view) {}, [] { return std::string("x"); }, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->give(pattern(300 * 1024, 3)));
  }
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) +
                   "/children");
  std::string left;
  in >> left;
  EXPECT_EQ(left, "");
}

TEST(ChildConsumer, AChildThatEndsEarlyGivesNoResult) {
  int error = 0;
  std::optional<base::ChildConsumer> child = base::ChildConsumer::start(
      [](std::string_view) { ::_exit(0); }, [] { return std::string("x"); },
      error);
  ASSERT_TRUE(child) << error;
  const std::string piece = pattern(64 * 1024, 1);
  // The first pieces may still fit the socket; the answer never comes.
  for (int i = 0; i < 64 && child->give(piece); ++i) {
  }
  EXPECT_EQ(child->finish(), std::nullopt);
}

// The descriptors open in the child (below 64) and whether its signals are
// all blocked: "0 1 all blocked" when only descriptors 0 and 1 are open.
std::string what_the_child_holds() {
  int error = 0;
  std::optional<base::ChildConsumer> child = base::ChildConsumer::start(
      [](std::string_view) {},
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

// One descriptor, the channel, is open in the child (neither the standard
// streams nor one the parent had open), and every signal is blocked there;
// also where close_range is missing (an older kernel), and the child then
// still sees the end of its stream.
TEST(ChildConsumer, TheChildHoldsOnlyItsChannelAndBlocksEverySignal) {
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  const std::string here = what_the_child_holds();
  std::optional<std::string> without_close_range = tests::run_forked(
      [] {
        if (int error = tests::refuse_system_calls({{__NR_close_range, ENOSYS}}))
          return "no filter: " + std::to_string(error);
        return what_the_child_holds();
      },
      std::chrono::seconds(20));
  ::close(extra);
  for (const std::string& seen : {here, without_close_range.value_or("")}) {
    std::istringstream words(seen);
    int channel = -1;
    std::string rest;
    words >> channel;
    std::getline(words, rest);
    EXPECT_GT(channel, 2) << seen;
    EXPECT_NE(channel, extra) << seen;
    EXPECT_EQ(rest, " all blocked") << seen;
  }
}

TEST(ChildConsumer, NoChildWhereTheSystemRefusesOne) {
  std::optional<std::string> result = tests::run_forked(
      [] {
        if (int error = tests::refuse_system_calls(
                {{__NR_clone3, EPERM}, {__NR_clone, EPERM}}))
          return "no filter: " + std::to_string(error);
        int error = 0;
        std::optional<base::ChildConsumer> child = base::ChildConsumer::start(
            [](std::string_view) {}, [] { return std::string(); }, error);
        return std::string(child ? "started" : "refused ") +
               std::to_string(error);
      },
      std::chrono::seconds(30));
  EXPECT_EQ(result, "refused " + std::to_string(EPERM));
}

}  // namespace
