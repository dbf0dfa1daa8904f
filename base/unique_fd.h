// An owned file descriptor and an owned directory stream; writing a whole
// buffer to one, reading one to its end, and whole values over a socket.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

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

struct DirCloser {
  void operator()(DIR* dir) const;
};
// A directory stream from opendir or fdopendir, closed with it.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data` to `fd`, resuming after partial writes and signals.
// Returns false when a write fails.
bool write_all(int fd, std::string_view data);
// The same over a socket: a peer that has gone gives a failed send (EPIPE),
// never SIGPIPE.
bool send_all(int fd, std::string_view data);
// Sends the bytes of `value` whole over the socket `fd`, as `send_all`.
template <typename T>
bool send_value(int fd, const T& value) {
  return send_all(fd, std::string_view(reinterpret_cast<const char*>(&value),
                                       sizeof value));
}
// Receives `size` bytes from the socket `fd` at once (MSG_WAITALL, with
// `flags` besides), resuming after signals: what recv gives, `size` when all
// came, 0 at the end of the stream, -1 (errno says why) on a failure.
ssize_t receive_whole(int fd, void* data, std::size_t size, int flags = 0);

// Reads `fd` to its end, giving `consume` each piece as it comes, resuming
// after signals. Returns false when a read fails (errno says why).
bool read_pieces(int fd, const std::function<void(std::string_view)>& consume);

// The whole text of the file `path`; empty when it cannot be opened or
// read, as when it is missing. Read with read(2), never through a stream,
// whose buffer throws out of its iterator when a read fails (EISDIR for a
// directory in the file's place, EIO, ESRCH for a /proc file of a process
// that has ended): nothing here throws.
std::string read_whole_file(const std::string& path);

}  // namespace base
