#include "local/process/fork_exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include "base/signal_mask.h"
#include "local/process/file_descriptor.h"
#include "local/process/kernel_signal_action.h"

extern char** environ;

namespace local {
namespace {

// Everything the child needs between fork and execve, gathered beforehand:
// after the fork it makes async-signal-safe calls only.
struct ChildStart {
  const char* program;
  char* const* argv;
  char** environment;
  ChildOutputs outputs;
  int error_report;      // Close-on-exec write end of the error pipe.
  int descriptor_limit;  // No descriptor of ours is numbered this or above.
  sigset_t signal_mask;  // Ours, which the program runs with.
};

// The soft limit on descriptors: where closing them one by one can stop.
int descriptor_limit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < first_non_standard_fd)
    return 1024;
  return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

// Closes every descriptor from 3 on but `kept`: with close_range where the
// kernel has it (Linux 5.9 on), else one at a time below `limit`.
void close_other_descriptors(int kept, int limit) {
  const unsigned first = first_non_standard_fd;
  const unsigned kept_number = static_cast<unsigned>(kept);
  bool closed =
      (kept_number == first || ::close_range(first, kept_number - 1, 0) == 0) &&
      ::close_range(kept_number + 1, ~0U, 0) == 0;
  if (closed)
    return;
  for (int fd = first_non_standard_fd; fd < limit; ++fd)
    if (fd != kept)
      ::close(fd);
}

// Outputs onto 1 and 2, the null device onto 0 (opened once 1 and 2 are
// taken, so it lands on 0 or on 3 and above), everything else from 3 on
// closed but the error report. Returns the system's error, or 0.
int arrange_descriptors(const ChildStart& start) {
  if (::dup2(start.outputs.output, STDOUT_FILENO) < 0)
    return errno;
  if (::dup2(start.outputs.error, STDERR_FILENO) < 0)
    return errno;
  int null_device = ::open("/dev/null", O_RDONLY);
  if (null_device < 0)
    return errno;
  if (null_device != STDIN_FILENO && ::dup2(null_device, STDIN_FILENO) < 0)
    return errno;
  close_other_descriptors(start.error_report, start.descriptor_limit);
  return 0;
}

void restore_default_signal_dispositions() {
  for (int signal = 1; signal < NSIG; ++signal)
    set_kernel_signal_handler(signal, SIG_DFL);
}

// Runs in the child: sets it up and becomes the program, or reports the
// system's error through the error pipe and ends.
[[noreturn]] void become_program(const ChildStart& start) {
  int error = arrange_descriptors(start);
  if (error == 0) {
    restore_default_signal_dispositions();
    ::sigprocmask(SIG_SETMASK, &start.signal_mask, nullptr);
    ::execve(start.program, start.argv, start.environment);
    error = errno;
  }
  ssize_t written = ::write(start.error_report, &error, sizeof error);
  static_cast<void>(written);
  ::_exit(127);
}

// What the child reported through the error pipe: the system's error, or 0
// when the exec closed the pipe without a word.
int reported_start_error(const base::UniqueFd& report) {
  int error = 0;
  ssize_t count;
  do {
    count = ::read(report.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

SpawnResult fork_exec_child(const char* program, char* const argv[],
                            ChildOutputs outputs) {
  Pipe report = make_pipe();
  if (report.error != 0)
    return {ChildProcess(), report.error};
  int report_end = report.write_end.get();
  base::UniqueFd report_copy;
  if (int error = lift_above_standard_streams(report_end, report_copy))
    return {ChildProcess(), error};

  ChildStart start{program,   argv,       environ,
                   outputs,   report_end, descriptor_limit(),
                   sigset_t{}};
  pid_t pid;
  int fork_error;
  {
    base::AllSignalsBlocked blocked;
    start.signal_mask = blocked.saved();
    pid = ::fork();
    fork_error = errno;
    if (pid == 0)
      become_program(start);
  }
  report.write_end.reset();
  report_copy.reset();
  if (pid < 0)
    return {ChildProcess(), fork_error};

  ChildProcess child(pid);
  if (int error = reported_start_error(report.read_end)) {
    child.wait();
    return {ChildProcess(), error};
  }
  return {std::move(child), 0};
}

}  // namespace local
