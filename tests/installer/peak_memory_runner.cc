// Runs a program and records its peak resident memory:
//   peak_memory_runner REPORT_FILE PROGRAM [ARGUMENTS...]
// PROGRAM (a path) inherits the runner's descriptors and environment, so its
// output is exactly its own; the runner prints nothing. Once PROGRAM ends,
// REPORT_FILE gets its peak resident set size in KiB (ru_maxrss of wait4,
// which covers the children it waited for as well), and the runner exits
// with PROGRAM's status, or 128 + the signal that ended it. 127 when it
// could not be started, 126 when the report could not be written.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

extern char** environ;

namespace {

bool wait_with_usage(pid_t pid, int& status, rusage& usage) {
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

int exit_status_of(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 127;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0)
    return 127;
  int status = 0;
  rusage usage{};
  if (!wait_with_usage(pid, status, usage))
    return 125;
  std::ofstream report(argv[1], std::ios::trunc);
  report << usage.ru_maxrss << "\n";
  report.close();
  if (!report)
    return 126;
  return exit_status_of(status);
}
