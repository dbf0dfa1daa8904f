#include "base/helper_process.h"

#include <signal.h>
#include <sys/prctl.h>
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

void close_range_of(unsigned first, unsigned last) {
  if (first <= last)
    ::syscall(SYS_close_range, first, last, 0u);
}

// Closes every descriptor but `kept` (sorted), so that the child holds no
// connection, pipe or lock of the parent's open longer than the parent does.
// Where close_range is missing they stay open until the child ends.
void close_all_but(const std::vector<unsigned>& kept) {
  unsigned next = 0;
  for (unsigned fd : kept) {
    if (fd > next)
      close_range_of(next, fd - 1);
    next = fd + 1;
  }
  close_range_of(next, ~0u);
}

[[noreturn]] void run_child(const std::vector<unsigned>& kept,
                            const std::function<void()>& work, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above took effect.
  if (::getppid() != parent)
    ::_exit(0);
  close_all_but(kept);
  work();
  ::_exit(0);
}

}  // namespace

std::optional<HelperProcess> HelperProcess::start(
    std::initializer_list<int> kept, const std::function<void()>& work,
    int& error) {
  std::vector<unsigned> sorted;
  for (int fd : kept)
    sorted.push_back(static_cast<unsigned>(fd));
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
    : pid_(std::exchange(other.pid_, -1)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  wait();
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

void HelperProcess::wait() {
  if (pid_ < 0)
    return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace base
