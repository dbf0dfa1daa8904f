// syscall_probe: makes a few system calls at the edges of syscall_filter's
// modes, each with arguments that the kernel turns down before doing
// anything, and prints one line per call: its number and the error it
// ended with (ENOSYS or EPERM when a filter refused it, another error when
// the kernel itself looked at it).
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

struct Probe {
  long number;
  long arguments[6];
};

// prctl(PR_SET_SECCOMP, 99) (no such mode),
// process_vm_writev(0, NULL, 0, NULL, 0, 1) (flags must be 0),
// sched_setattr(0, NULL, 0), seccomp(SECCOMP_SET_MODE_STRICT, 1, NULL)
// (strict mode takes no flags), rseq(NULL, 0, 0, 0),
// pidfd_send_signal(-1, 0, NULL, 0) and clone3(NULL, 0): an invalid argument
// or a bad descriptor, whoever calls them. (finit_module, 313, would stand
// closer to the edge of Linux 3.10, but a kernel without module support has
// none.)
constexpr Probe probes[] = {
    {SYS_prctl, {PR_SET_SECCOMP, 99, 0, 0, 0, 0}},
    {SYS_process_vm_writev, {0, 0, 0, 0, 0, 1}},
    {SYS_sched_setattr, {0, 0, 0, 0, 0, 0}},
    {SYS_seccomp, {0, 1, 0, 0, 0, 0}},
    {SYS_rseq, {0, 0, 0, 0, 0, 0}},
    {SYS_pidfd_send_signal, {-1, 0, 0, 0, 0, 0}},
    {SYS_clone3, {0, 0, 0, 0, 0, 0}},
};

const char* error_name(int error) {
  switch (error) {
    case 0:
      return "success";
    case ENOSYS:
      return "ENOSYS";
    case EPERM:
      return "EPERM";
    default:
      return "other";
  }
}

}  // namespace

int main() {
  for (const Probe& probe : probes) {
    errno = 0;
    const long* a = probe.arguments;
    long result = syscall(probe.number, a[0], a[1], a[2], a[3], a[4], a[5]);
    std::printf("%ld %s\n", probe.number, error_name(result == 0 ? 0 : errno));
  }
  return 0;
}
