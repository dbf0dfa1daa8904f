// Helpers for the tests that run real child processes: capturing what lands
// on one of our descriptors, temporary directories, environment changes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/process/file_descriptor.h"
#include "local/process/process.h"

namespace tests {

// Points descriptor `target` at what `replacement` refers to until restored
// or destroyed, then gives `target` back its own file.
class RedirectedFd {
 public:
  RedirectedFd(int target, int replacement);
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;
  ~RedirectedFd() { restore(); }

  void restore();

 private:
  int target_;
  base::UniqueFd saved_;
};

// Everything written to descriptor `target` while it lives, kept in a
// memory file so that no amount of output can block the writer.
class CapturedFd {
 public:
  explicit CapturedFd(int target);
  // Gives `target` back its own file and returns the bytes written.
  std::string finish();

 private:
  base::UniqueFd file_;
  std::optional<RedirectedFd> redirect_;
};

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nothing, unsets) one environment variable until destroyed.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, std::optional<std::string> value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) =
      delete;
  ~ScopedEnvironmentVariable();

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Ignores each of `signals` until destroyed, then gives each back its
// earlier disposition.
class IgnoredSignals {
 public:
  explicit IgnoredSignals(const std::vector<int>& signals);
  IgnoredSignals(const IgnoredSignals&) = delete;
  IgnoredSignals& operator=(const IgnoredSignals&) = delete;
  ~IgnoredSignals();

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

void write_file(const std::string& path, std::string_view content, int mode);

std::string read_to_end(int fd);

// Reads until at least `size` bytes have come, the stream ends or nothing has
// come for `patience`; a guard that turns a hang into a failed check.
std::string read_at_least(int fd, size_t size,
                          std::chrono::milliseconds patience);

// The "FD TARGET" lines of child_probe's descriptor report, by descriptor.
std::map<int, std::string> parse_descriptor_report(std::string_view report);

// Every test leaves no child of ours behind, waited for or not.
class ChildProcessTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

}  // namespace tests

namespace local {
void PrintTo(const ExecOutcome& outcome, std::ostream* out);
}  // namespace local
