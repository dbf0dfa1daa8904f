// process_limit PROGRAM [ARGS...]
//
// Runs PROGRAM as on a host whose process limit is used up: every new
// process or thread (fork, vfork, clone, clone3) fails with EAGAIN, the
// kernel's answer at RLIMIT_NPROC or a cgroup's pids.max. Root is exempt
// from RLIMIT_NPROC outside a user namespace, and a cgroup of the test's
// own would change the machine, so a system-call filter stands in for
// either.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/local/process/refused_system_calls.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: process_limit PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int refused = tests::refuse_system_calls({{SYS_fork, EAGAIN},
                                                  {SYS_vfork, EAGAIN},
                                                  {SYS_clone, EAGAIN},
                                                  {SYS_clone3, EAGAIN}});
  if (refused != 0) {
    std::perror("process_limit: seccomp");
    return 125;
  }
  ::execv(argv[1], argv + 1);
  std::perror("process_limit: exec");
  return 127;
}
