/*
 * Replaces read() with one that counts down the reads of pipes and fails them with EIO once the
 * count reaches zero.
 */
#include "tests/local/process/failing_pipe_reads.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// How many more pipe reads go through; below 0, all of them do.
std::atomic<int> pipe_reads_left{-1};

bool is_pipe(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

namespace tests {

void fail_pipe_reads_after(int successful_reads) {
  pipe_reads_left = successful_reads;
}

void stop_failing_pipe_reads() {
  pipe_reads_left = -1;
}

}  // namespace tests

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  if (pipe_reads_left >= 0 && is_pipe(fd)) {
    if (pipe_reads_left == 0) {
      errno = EIO;
      return -1;
    }
    --pipe_reads_left;
  }
  // Goes to the kernel directly, since a call to read() here would come back to this same
  // function.
  return ::syscall(SYS_read, fd, buffer, size);
}
