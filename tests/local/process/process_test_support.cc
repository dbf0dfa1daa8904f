/*
 * Implements helpers that change process-wide state for a while and put it back: descriptors,
 * environment variables and signal dispositions, besides temporary directories and plain reading
 * and writing. The guards save the old state when constructed and restore it when destroyed, so
 * nested guards on the same target unwind in the right order. CapturedFd is built on RedirectedFd
 * and reads its memory file after the redirection has ended.
 */
#include "tests/local/process/process_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tests {

// The saved copy gets number 3 or higher, clear of the standard descriptors, and is closed on exec
// so that children do not inherit it.
RedirectedFd::RedirectedFd(int target, int replacement)
    : target_(target), saved_(::fcntl(target, F_DUPFD_CLOEXEC, 3)) {
  // Buffered text belongs to the old file; flushed after the dup2, it would land in the
  // replacement.
  std::fflush(nullptr);
  EXPECT_TRUE(saved_.valid());
  EXPECT_EQ(::dup2(replacement, target_), target_);
}

// May be called more than once: an empty saved_ marks the work as done, as when the destructor
// follows an explicit call.
void RedirectedFd::restore() {
  if (!saved_.valid())
    return;
  std::fflush(nullptr);
  ::dup2(saved_.get(), target_);
  saved_.reset();
}

CapturedFd::CapturedFd(int target)
    : file_(::memfd_create("captured", MFD_CLOEXEC)) {
  EXPECT_TRUE(file_.valid());
  redirect_.emplace(target, file_.get());
}

std::string CapturedFd::finish() {
  // Ending the redirection flushes stdio into the memory file, so it has to come before the rewind
  // and the read.
  redirect_.reset();
  ::lseek(file_.get(), 0, SEEK_SET);
  return read_to_end(file_.get());
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
  // mkdtemp fills in the pattern in place. On failure path_ stays empty, which keeps the
  // destructor from removing anything.
  if (::mkdtemp(pattern.data()) != nullptr)
    path_ = pattern;
  EXPECT_FALSE(path_.empty());
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(
    const char* name, std::optional<std::string> value)
    : name_(name) {
  // Copied because setenv may invalidate the pointer from getenv. An empty optional means the
  // variable was not set, which differs from set to "".
  if (const char* old = std::getenv(name))
    saved_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (saved_)
    ::setenv(name_, saved_->c_str(), 1);
  else
    ::unsetenv(name_);
}

IgnoredSignals::IgnoredSignals(const std::vector<int>& signals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : signals) {
    struct sigaction old {};
    EXPECT_EQ(::sigaction(signal, &ignore, &old), 0) << signal;
    saved_.emplace_back(signal, old);
  }
}

IgnoredSignals::~IgnoredSignals() {
  for (const auto& [signal, old] : saved_) ::sigaction(signal, &old, nullptr);
}

void write_file(const std::string& path, std::string_view content, int mode) {
  base::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(file.valid()) << path;
  ASSERT_TRUE(base::write_all(file.get(), content));
  // The umask can take bits away from the mode given to open, and an existing file keeps its old
  // mode, so the mode is set explicitly.
  ASSERT_EQ(::fchmod(file.get(), mode), 0);
}

std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return bytes;
    bytes.append(buffer, size_t(count));
  }
}

std::string read_at_least(int fd, size_t size,
                          std::chrono::milliseconds patience) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < size) {
    pollfd watched{fd, POLLIN, 0};
    // The patience applies to each wait, so a stream that keeps sending may take longer in total.
    int ready = ::poll(&watched, 1, int(patience.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return bytes;
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0)
      return bytes;
    bytes.append(buffer, size_t(count));
  }
  return bytes;
}

std::map<int, std::string> parse_descriptor_report(std::string_view report) {
  std::map<int, std::string> targets;
  while (!report.empty()) {
    size_t end = report.find('\n');
    std::string_view line = report.substr(0, end);
    size_t space = line.find(' ');
    // The line "1 pipe:[42]" gives targets[1] = "pipe:[42]"; a line without a space gets an empty
    // target.
    targets[std::atoi(std::string(line.substr(0, space)).c_str())] =
        space == std::string_view::npos ? ""
                                        : std::string(line.substr(space + 1));
    if (end == std::string_view::npos)
      break;
    report.remove_prefix(end + 1);
  }
  return targets;
}

void ChildProcessTest::TearDown() {
  errno = 0;
  // With WNOHANG a running child gives 0 and a finished one its pid; only a process without
  // children gets -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace tests

namespace local {

void PrintTo(const ExecOutcome& outcome, std::ostream* out) {
  // Indexed by the numeric value of the kind, so the order has to match that of the enumerators.
  static constexpr const char* names[] = {"success",      "pipe_failed",
                                          "start_failed", "exit_status",
                                          "signaled",     "wait_failed"};
  *out << names[static_cast<int>(outcome.kind)] << "(" << outcome.detail << ")";
}

}  // namespace local
