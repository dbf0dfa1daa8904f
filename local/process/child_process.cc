#include "local/process/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace local {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running())
      wait();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running())
    wait();
}

ChildEnd ChildProcess::wait() {
  if (!running())
    return {ChildEnd::Kind::wait_failed, ECHILD};
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int wait_error = errno;
  pid_ = -1;
  if (waited < 0)
    return {ChildEnd::Kind::wait_failed, wait_error};
  if (WIFSIGNALED(status))
    return {ChildEnd::Kind::signaled, WTERMSIG(status)};
  return {ChildEnd::Kind::exited, WEXITSTATUS(status)};
}

}  // namespace local
