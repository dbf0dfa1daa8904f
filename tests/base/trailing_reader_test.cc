// Reading a file back behind its writer, on the reader's own thread: every
// byte once and in order, the ways it stops early, and where no thread can
// be started.
#include "base/trailing_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using Fault = base::TrailingReader::Fault;

// An unnamed file of the test's own, open for reading and writing.
base::UniqueFd scratch_file() {
  return base::UniqueFd(::open(fs::temp_directory_path().c_str(),
                               O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

bool write_at_end(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size()) ==
         static_cast<ssize_t>(bytes.size());
}

// What the sink was given, and how.
struct Seen {
  std::string bytes;
  std::size_t largest_piece = 0;
  bool off_the_writers_thread = true;
  bool signals_blocked = true;
};

std::function<void(std::string_view)> recorder(Seen& seen) {
  const std::thread::id writer = std::this_thread::get_id();
  return [&seen, writer](std::string_view piece) {
    seen.bytes.append(piece);
    seen.largest_piece = std::max(seen.largest_piece, piece.size());
    seen.off_the_writers_thread &= std::this_thread::get_id() != writer;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
      seen.signals_blocked &= ::sigismember(&mask, signal) == 1;
  };
}

// Writes of many sizes, some larger than a piece, each announced as it is
// made; the writer drops its descriptor before the end is known.
TEST(TrailingReader, GivesEveryByteOnceInOrderOnItsOwnThread) {
  const std::string content = tests::byte_pattern(3 * 1024 * 1024 + 4321);
  base::UniqueFd file = scratch_file();
  ASSERT_TRUE(file.valid());
  Seen seen;
  base::TrailingReader reader(file.get(), recorder(seen));
  ASSERT_TRUE(reader.started());
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < content.size()) {
    const std::size_t size = std::min(step, content.size() - at);
    ASSERT_TRUE(
        write_at_end(file.get(), std::string_view(content).substr(at, size)));
    at += size;
    reader.written_up_to(static_cast<off_t>(at));
    step = step * 3 % 200003 + 1;
  }
  file.reset();
  EXPECT_TRUE(reader.finish(static_cast<off_t>(content.size())));
  EXPECT_EQ(reader.fault(), Fault::none);
  EXPECT_TRUE(seen.bytes == content) << seen.bytes.size() << " bytes seen";
  EXPECT_LE(seen.largest_piece, base::TrailingReader::piece_bytes);
  EXPECT_TRUE(seen.off_the_writers_thread);
  EXPECT_TRUE(seen.signals_blocked);
}

// Each way the reader stops before the end it is given says why, and the
// sink is never given more than the file holds.
TEST(TrailingReader, StopsEarlyWithTheReason) {
  struct Case {
    const char* name;
    bool pipe;  // a descriptor pread cannot read
    bool sink_throws;
    std::size_t in_file;
    off_t end;
    Fault fault;
    int error;
  };
  for (const Case& c : {
           Case{"pipe", true, false, 0, 10, Fault::read, ESPIPE},
           Case{"file shorter than said", false, false, 100, 200,
                Fault::short_file, 0},
           Case{"sink throws", false, true, 100, 100, Fault::sink_threw, 0},
       }) {
    SCOPED_TRACE(c.name);
    int ends[2] = {-1, -1};
    base::UniqueFd file;
    if (c.pipe) {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      file.reset(ends[0]);
      ::close(ends[1]);
    } else {
      file = scratch_file();
      ASSERT_TRUE(write_at_end(file.get(), tests::byte_pattern(c.in_file)));
    }
    Seen seen;
    std::function<void(std::string_view)> sink = recorder(seen);
    if (c.sink_throws)
      sink = [](std::string_view) { throw std::runtime_error("sink"); };
    base::TrailingReader reader(file.get(), sink);
    ASSERT_TRUE(reader.started());
    reader.written_up_to(c.end / 2);
    EXPECT_FALSE(reader.finish(c.end));
    EXPECT_EQ(reader.fault(), c.fault);
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_TRUE(seen.bytes ==
                tests::byte_pattern(c.in_file).substr(0, seen.bytes.size()));
    EXPECT_LE(seen.bytes.size(), c.in_file);
  }
}

// A reader dropped before `finish` (the download failed) ends its thread
// without waiting for an end that will never be announced.
TEST(TrailingReader, DroppedBeforeTheEndStopsItsThread) {
  base::UniqueFd file = scratch_file();
  ASSERT_TRUE(write_at_end(file.get(), tests::byte_pattern(1000)));
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  {
    base::TrailingReader reader(file.get(), recorder(seen));
    ASSERT_TRUE(reader.started());
    reader.written_up_to(1000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(seen.bytes == tests::byte_pattern(seen.bytes.size()));
}

// Where clone3 is refused with EPERM (container profiles from before 2021),
// or no descriptor is left, no thread starts and nothing is read: the
// caller is told, and gives the pieces itself.
TEST(TrailingReader, WithoutAThreadSaysSoAndReadsNothing) {
  std::optional<std::string> report = tests::run_forked(
      [] {
        if (int error = tests::refuse_system_calls({{__NR_clone3, EPERM}}))
          return "no filter: " + std::to_string(error);
        base::UniqueFd file = scratch_file();
        std::string seen;
        std::string result;
        {
          base::TrailingReader reader(
              file.get(),
              [&seen](std::string_view piece) { seen.append(piece); });
          result = reader.started() ? "started" : "not started";
          if (!write_at_end(file.get(), "bytes"))
            return std::string("write failed");
          reader.written_up_to(5);
          result += reader.finish(5) ? ", finished" : ", not finished";
        }
        return result + ", saw " + std::to_string(seen.size());
      },
      std::chrono::seconds(20));
  EXPECT_EQ(report, "not started, not finished, saw 0");

  base::UniqueFd file = scratch_file();
  std::optional<std::string> without_descriptors = tests::run_forked(
      [&file] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0)
          return std::string("no limit");
        base::TrailingReader reader(file.get(), [](std::string_view) {});
        return std::string(reader.started() ? "started" : "not started");
      },
      std::chrono::seconds(20));
  EXPECT_EQ(without_descriptors, "not started");
}

}  // namespace
