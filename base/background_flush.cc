#include "base/background_flush.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/signal_mask.h"

namespace base {
namespace {

void close_range_of(unsigned first, unsigned last) {
  if (first <= last)
    ::syscall(SYS_close_range, first, last, 0u);
}

// Closes every descriptor but `a` and `b`, so that the child holds no
// connection, pipe or lock of the parent's open longer than the parent does.
// Where close_range is missing they stay open until the child ends.
void close_all_but(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 0)
    close_range_of(0, low - 1);
  close_range_of(low + 1, high - 1);
  close_range_of(high + 1, ~0u);
}

// The child: flushes `fd` each time a byte comes over `channel` and answers
// with the flush's errno (0 when it succeeded); ends when the channel closes,
// or with the parent.
[[noreturn]] void flush_on_request(int fd, int channel, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(0);
  close_all_but(fd, channel);
  char request;
  while (::recv(channel, &request, 1, 0) == 1) {
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    if (::send(channel, &error, sizeof error, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof error))
      break;
  }
  ::_exit(0);
}

}  // namespace

void BackgroundFlush::written(off_t total) {
  if (stopped_)
    return;
  take_answer(false);
  if (flush_pending_ || total - flush_begun_at_ < step_bytes)
    return;
  if (flusher_ < 0 && !flusher_refused_)
    start_flusher();
  if (flusher_ >= 0) {
    if (ask_for_flush())
      flush_begun_at_ = total;
    return;
  }
  // Without a child: start the write-back of what is new, and go on.
  ::sync_file_range(fd_, flush_begun_at_, total - flush_begun_at_,
                    SYNC_FILE_RANGE_WRITE);
  flush_begun_at_ = total;
}

void BackgroundFlush::start_flusher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    flusher_refused_ = true;
    return;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const pid_t parent = ::getpid();
  pid_t child;
  {
    // The child starts with every signal blocked, and stays so: it is
    // ended by its channel closing, or with the parent.
    AllSignalsBlocked blocked;
    child = ::fork();
    if (child == 0)
      flush_on_request(fd_, theirs.get(), parent);
  }
  if (child < 0) {
    flusher_refused_ = true;
    return;
  }
  flusher_ = child;
  channel_ = std::move(ours);
}

bool BackgroundFlush::ask_for_flush() {
  const char request = 'f';
  if (::send(channel_.get(), &request, 1, MSG_NOSIGNAL) != 1)
    return false;
  flush_pending_ = true;
  return true;
}

void BackgroundFlush::take_answer(bool wait) {
  if (!flush_pending_)
    return;
  int error = 0;
  ssize_t got;
  do {
    got = ::recv(channel_.get(), &error, sizeof error,
                 MSG_WAITALL | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR && wait);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;  // Still flushing.
  flush_pending_ = false;
  if (got != static_cast<ssize_t>(sizeof error))
    error = EIO;  // The child is gone, and with it the flush's outcome.
  if (error_ == 0)
    error_ = error;
}

int BackgroundFlush::stop() {
  if (stopped_)
    return error_;
  stopped_ = true;
  if (flusher_ < 0)
    return error_;
  take_answer(true);
  channel_.reset();
  while (::waitpid(flusher_, nullptr, 0) < 0 && errno == EINTR) {
  }
  flusher_ = -1;
  return error_;
}

}  // namespace base
