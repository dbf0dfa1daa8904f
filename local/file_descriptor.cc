/*
 * Manages descriptor ownership and the low-level pipe, write and renumbering steps that build on
 * it.
 */
#include "local/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace local {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Pipe{UniqueFd(), UniqueFd(), errno};
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1]), 0};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int lift_above_standard_streams(int& fd, UniqueFd& copy) {
  constexpr int first_non_standard_fd = 3;
  if (fd >= first_non_standard_fd)
    return 0;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up, so fd 1 may become 5. The original
  // stays open, and copy must outlive every use of fd.
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, first_non_standard_fd));
  if (!copy.valid())
    return errno;
  fd = copy.get();
  return 0;
}

}  // namespace local
