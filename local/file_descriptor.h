// An owned file descriptor, a pipe made of two, writing a whole buffer to
// one, and keeping one clear of the standard stream numbers.
#pragma once

#include <string_view>
#include <utility>

namespace local {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each marked close-on-exec. When the pipe cannot be
// made, both ends are invalid and `error` holds the system's error.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  int error = 0;
};

Pipe make_pipe();

// Writes all of `data` to `fd`, resuming after partial writes and signals.
// Returns false when a write fails.
bool write_all(int fd, std::string_view data);

// When `fd` is one of 0, 1 and 2, points it at a close-on-exec copy numbered
// 3 or above, held by `copy`. A child's set-up moves descriptors onto 0, 1
// and 2; one of ours that sits there (our own standard streams were closed
// and a pipe end took the number) would be overwritten before its turn.
// Returns the system's error, or 0.
int lift_above_standard_streams(int& fd, UniqueFd& copy);

}  // namespace local
