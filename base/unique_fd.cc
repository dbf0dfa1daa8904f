/*
 * Wraps the POSIX calls on descriptors so that callers see whole results instead of partial counts
 * and interrupted calls. Both writers share one loop and differ only in the system call they hand
 * it. read_whole_file owns its descriptor through UniqueFd and collects what read_pieces delivers.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void UniqueFd::reset(int fd) {
  // In a self-move release() has already set fd_ to -1, so nothing is closed here and the
  // descriptor is kept.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

void DirCloser::operator()(DIR* dir) const {
  ::closedir(dir);
}

namespace {

// Gives `data` to `write` until all of it is taken, resuming after partial
// writes and signals.
template <typename Write>
bool write_all_with(const Write& write, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  return write_all_with(
      [fd](const char* bytes, size_t size) { return ::write(fd, bytes, size); },
      data);
}

ssize_t receive_whole(int fd, void* data, std::size_t size, int flags) {
  ssize_t got;
  // Only a call that received nothing is repeated; a signal after some bytes gives a short count,
  // so callers compare the result with `size`.
  do {
    got = ::recv(fd, data, size, MSG_WAITALL | flags);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool send_all(int fd, std::string_view data) {
  return write_all_with(
      [fd](const char* bytes, size_t size) {
        return ::send(fd, bytes, size, MSG_NOSIGNAL);
      },
      data);
}

bool read_pieces(int fd, const std::function<void(std::string_view)>& consume) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0)
      return true;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    consume(std::string_view(buffer, static_cast<size_t>(count)));
  }
}

std::string read_whole_file(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return {};
  std::string text;
  // Text gathered before a failed read is dropped.
  if (!read_pieces(file.get(),
                   [&text](std::string_view piece) { text.append(piece); }))
    return {};
  return text;
}

}  // namespace base
