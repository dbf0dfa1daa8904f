#include "base/helper_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/signal_mask.h"

namespace base {
namespace {

// Closes the descriptors from `first` to `last`: with close_range, or one
// by one where the kernel (or a filter) refuses it.
void close_range_of(unsigned first, unsigned last, unsigned highest) {
  if (first > last)
    return;
  if (::syscall(SYS_close_range, first, last, 0u) == 0)
    return;
  for (unsigned fd = first; fd <= std::min(last, highest); ++fd)
    ::close(static_cast<int>(fd));
}

// The highest descriptor this process can have open, below its soft limit:
// how far closing one by one has to go.
unsigned highest_descriptor() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0)
    return 1023;
  const rlim_t cap = 1u << 20;
  return static_cast<unsigned>(std::min(limit.rlim_cur, cap) - 1);
}

// Closes every descriptor but `kept` (sorted), so that the child holds no
// connection, pipe or lock of the parent's open longer than the parent
// does, and no end of its own channel but its own.
void close_all_but(const std::vector<unsigned>& kept) {
  const unsigned highest = highest_descriptor();
  unsigned next = 0;
  for (unsigned fd : kept) {
    if (fd > next)
      close_range_of(next, fd - 1, highest);
    next = fd + 1;
  }
  close_range_of(next, ~0u, highest);
}

[[noreturn]] void run_child(const std::vector<unsigned>& kept,
                            const std::function<void()>& work, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above took effect.
  if (::getppid() != parent)
    ::_exit(0);
  close_all_but(kept);
  // Whatever the work throws ends the child here: unwound any further, it
  // would run the parent's frames and destructors in the copy (remove the
  // parent's files, release its lock, go on with the parent's work).
  try {
    work();
  } catch (...) {
    ::_exit(HelperProcess::failed_work_status);
  }
  ::_exit(0);
}

}  // namespace

std::optional<HelperProcess> HelperProcess::start_with_channel(
    std::initializer_list<int> kept, const std::function<void(int)>& work,
    UniqueFd& channel, int& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = errno;
    return std::nullopt;
  }
  UniqueFd ours(ends[0]);
  const UniqueFd theirs(ends[1]);
  const int child_end = theirs.get();
  std::vector<int> all_kept(kept);
  all_kept.push_back(child_end);
  std::optional<HelperProcess> child = start_keeping(
      all_kept, [&work, child_end] { work(child_end); }, error);
  if (child)
    channel = std::move(ours);
  return child;
}

std::optional<HelperProcess> HelperProcess::start_keeping(
    const std::vector<int>& kept, const std::function<void()>& work,
    int& error) {
  std::vector<unsigned> sorted;
  for (int fd : kept) sorted.push_back(static_cast<unsigned>(fd));
  std::sort(sorted.begin(), sorted.end());
  const pid_t parent = ::getpid();
  pid_t child;
  {
    // The child keeps the full mask: it is ended by its work's end, or
    // with the parent.
    AllSignalsBlocked blocked;
    child = ::fork();
    if (child == 0)
      run_child(sorted, work, parent);
    error = errno;
  }
  if (child < 0)
    return std::nullopt;
  return HelperProcess(child);
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_well_(other.ended_well_) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  wait();
  pid_ = std::exchange(other.pid_, -1);
  ended_well_ = other.ended_well_;
  return *this;
}

bool HelperProcess::wait() {
  if (pid_ < 0)
    return ended_well_;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ended_well_ = waited == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  pid_ = -1;
  return ended_well_;
}

}  // namespace base
