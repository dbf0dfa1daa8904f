/*
 * Runs a function in a forked copy of the process and brings its text back through a pipe. The
 * parent reads until the pipe ends or the time limit passes, kills the copy's process group in the
 * second case, and reaps the copy before judging its status.
 */
#include "tests/local/process/forked_run.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "local/process/file_descriptor.h"

namespace tests {
namespace {

using Clock = std::chrono::steady_clock;

// Reads `source` to its end into `text`. Returns false when `deadline`
// passes first (or poll fails).
bool read_until_end(int source, std::string& text, Clock::time_point deadline) {
  char buffer[4096];
  while (true) {
    // Computed anew in each round, so interruptions and output that trickles in all count against
    // the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd watched{source, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    ssize_t count = ::read(source, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    // The end comes only when every copy of the write end is closed, including those held by
    // processes the body started.
    if (count <= 0)
      return true;
    text.append(buffer, static_cast<size_t>(count));
  }
}

[[noreturn]] void run_body_and_exit(const std::function<std::string()>& body,
                                    base::UniqueFd report) {
  ::setpgid(0, 0);
  std::string text = body();
  // _exit skips the flushing of stdio buffers, so text the body printed would be lost without
  // this.
  std::fflush(nullptr);
  ::_exit(base::write_all(report.get(), text) ? 0 : 1);
}

}  // namespace

std::optional<std::string> run_forked(const std::function<std::string()>& body,
                                      std::chrono::milliseconds limit) {
  local::Pipe report = local::make_pipe();
  if (report.error != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(report.error);
    return std::nullopt;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    report.read_end.reset();
    run_body_and_exit(body, std::move(report.write_end));
  }
  // Also here, so that the group exists before any kill below.
  ::setpgid(pid, pid);
  // While the parent held this end open, its own read could not reach the end of the pipe.
  report.write_end.reset();

  std::string text;
  bool ended =
      read_until_end(report.read_end.get(), text, Clock::now() + limit);
  if (!ended)
    ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    ADD_FAILURE() << "the forked test process did not end within "
                  << limit.count() << " ms";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the forked test process ended with status " << status;
    return std::nullopt;
  }
  return text;
}

}  // namespace tests
