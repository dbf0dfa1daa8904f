// A child process: the descriptors it starts with, what its start gave,
// and the wait for its end.
#pragma once

#include <sys/types.h>

namespace local {

// How a child ended, as the wait reported it.
struct ChildEnd {
  enum class Kind {
    exited,      // `value` is the exit status.
    signaled,    // `value` is the signal that ended it.
    wait_failed  // `value` is the system's error.
  };
  Kind kind = Kind::wait_failed;
  int value = 0;
};

// A started child, waited for exactly once: by wait(), or else by the
// destructor, so that no path leaves a zombie behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  // Blocks until the child has ended, resuming after signals.
  ChildEnd wait();

 private:
  pid_t pid_ = -1;
};

// Descriptors of ours that become the child's standard output and standard
// error; both may be the same.
struct ChildOutputs {
  int output = -1;
  int error = -1;
};

struct SpawnResult {
  ChildProcess child;
  int error = 0;  // The system's error when the child did not start.
};

}  // namespace local
