// Handing a file's written buffers to a thread of their own: every byte once
// and in order, never a buffer the writer is filling again, a sink that
// throws, a follower dropped early, and where no thread can be started.
#include "base/write_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "tests/local/process/byte_pattern.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t buffer_bytes = 4096;

// An unnamed file of the test's own: the follower's write-back is started
// on it.
base::UniqueFd scratch_file() {
  return base::UniqueFd(::open(fs::temp_directory_path().c_str(),
                               O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// What the sink was given, and how.
struct Seen {
  std::string bytes;
  bool off_the_writers_thread = true;
  bool signals_blocked = true;
};

std::function<void(std::string_view)> recorder(Seen& seen) {
  const std::thread::id writer = std::this_thread::get_id();
  return [&seen, writer](std::string_view piece) {
    // Slow enough that the writer runs ahead and waits for its buffer.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    seen.bytes.append(piece);
    seen.off_the_writers_thread &= std::this_thread::get_id() != writer;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
      seen.signals_blocked &= ::sigismember(&mask, signal) == 1;
  };
}

// Hands `content` on in buffers as a writer does, filling each buffer it is
// given back at once; false when one comes back that is not empty or too
// small.
bool hand_on(base::WriteFollower& follower, std::string_view content) {
  std::string buffer;
  buffer.reserve(buffer_bytes);
  off_t end = 0;
  while (!content.empty()) {
    const std::string_view part = content.substr(0, buffer_bytes);
    buffer.append(part);
    content.remove_prefix(part.size());
    end += static_cast<off_t>(part.size());
    buffer = follower.exchange(std::move(buffer), end);
    if (!buffer.empty() || buffer.capacity() < buffer_bytes)
      return false;
  }
  return true;
}

// The writer refills every buffer the moment it comes back, while the sink
// is slower: a buffer given back before the sink has had it would show as
// bytes of a later buffer in what the sink saw.
TEST(WriteFollower, GivesEveryBufferOnceInOrderOnItsOwnThread) {
  const std::string content = tests::byte_pattern(100 * buffer_bytes + 4321);
  base::UniqueFd file = scratch_file();
  ASSERT_TRUE(file.valid());
  Seen seen;
  base::WriteFollower follower(file.get(), buffer_bytes, recorder(seen));
  ASSERT_TRUE(follower.started());
  file.reset();  // the follower holds a descriptor of its own
  EXPECT_TRUE(hand_on(follower, content));
  EXPECT_TRUE(follower.finish(static_cast<off_t>(content.size())));
  EXPECT_TRUE(seen.bytes == content) << seen.bytes.size() << " bytes seen";
  EXPECT_TRUE(seen.off_the_writers_thread);
  EXPECT_TRUE(seen.signals_blocked);
}

// A sink that throws is not called again, the writer is not held up, and
// the follower says so at the end.
TEST(WriteFollower, ASinkThatThrowsFailsTheFinish) {
  base::UniqueFd file = scratch_file();
  int calls = 0;
  base::WriteFollower follower(file.get(), buffer_bytes,
                               [&calls](std::string_view) {
                                 ++calls;
                                 throw std::runtime_error("sink");
                               });
  ASSERT_TRUE(follower.started());
  EXPECT_TRUE(hand_on(follower, tests::byte_pattern(10 * buffer_bytes)));
  EXPECT_FALSE(follower.finish(10 * buffer_bytes));
  EXPECT_EQ(calls, 1);
}

// A follower dropped before `finish` (the download failed) ends its thread
// without waiting for an end that will never come.
TEST(WriteFollower, DroppedBeforeTheEndStopsItsThread) {
  base::UniqueFd file = scratch_file();
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  {
    base::WriteFollower follower(file.get(), buffer_bytes, recorder(seen));
    ASSERT_TRUE(follower.started());
    EXPECT_TRUE(hand_on(follower, tests::byte_pattern(3 * buffer_bytes)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(seen.bytes == tests::byte_pattern(seen.bytes.size()));
}

// Where clone3 is refused with EPERM (container profiles from before 2021),
// or no descriptor is left, no thread starts: the follower says so and
// gives the sink each buffer in line, on the writer's thread.
TEST(WriteFollower, WithoutAThreadGivesTheSinkEachBufferInLine) {
  const std::string content = tests::byte_pattern(5 * buffer_bytes + 17);
  struct Case {
    const char* name;
    bool refuse_clone3;
  };
  for (const Case& c : {Case{"clone3 refused", true},
                        Case{"no descriptor left", false}}) {
    SCOPED_TRACE(c.name);
    base::UniqueFd file = scratch_file();
    std::optional<std::string> report = tests::run_forked(
        [&]() -> std::string {
          if (c.refuse_clone3) {
            if (int error = tests::refuse_system_calls({{__NR_clone3, EPERM}}))
              return "no filter: " + std::to_string(error);
          } else {
            const rlimit none{0, 0};
            if (::setrlimit(RLIMIT_NOFILE, &none) != 0)
              return "no limit";
          }
          const std::thread::id writer = std::this_thread::get_id();
          std::string seen;
          bool on_the_writers_thread = true;
          base::WriteFollower follower(
              file.get(), buffer_bytes, [&](std::string_view piece) {
                seen.append(piece);
                on_the_writers_thread &= std::this_thread::get_id() == writer;
              });
          std::string result = follower.started() ? "started" : "not started";
          result += hand_on(follower, content) ? "" : ", a buffer not empty";
          result += follower.finish(static_cast<off_t>(content.size()))
                        ? ", finished"
                        : ", not finished";
          result += seen == content ? ", saw it all" : ", saw other bytes";
          return result + (on_the_writers_thread ? " in line" : " elsewhere");
        },
        std::chrono::seconds(20));
    EXPECT_EQ(report, "not started, finished, saw it all in line");
  }
}

}  // namespace
