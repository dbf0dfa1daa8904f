#include "local/process/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace local {

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Pipe{base::UniqueFd(), base::UniqueFd(), errno};
  return Pipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1]), 0};
}

int lift_above_standard_streams(int& fd, base::UniqueFd& copy) {
  if (fd >= first_non_standard_fd)
    return 0;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, first_non_standard_fd));
  if (!copy.valid())
    return errno;
  fd = copy.get();
  return 0;
}

}  // namespace local
