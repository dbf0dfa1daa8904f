// Starting a program as a child process with chosen output descriptors, and
// waiting for its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// Runs `program` (a path, used as it is) with `argument_vector` as its whole
// argument list, argument_vector[0] included, in our environment and working
// directory. The child's standard input is the null device, its standard
// output and standard error are `outputs`, no other descriptor of ours is
// open in it, and every signal is at its default disposition. It is started
// with posix_spawn, or with fork and execve where the kernel lacks what
// posix_spawn needs (spawn_path.h, fork_exec.h). A program that cannot be
// executed is reported here, as an error, and never runs.
SpawnResult spawn_child(const std::string& program,
                        const std::vector<std::string>& argument_vector,
                        ChildOutputs outputs);

}  // namespace local
