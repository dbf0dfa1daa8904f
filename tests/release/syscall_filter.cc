// syscall_filter MODE PROGRAM [ARGUMENT...]
//
// Runs PROGRAM under a seccomp filter that makes the kernel look like an
// older one, or like a container runtime's system-call filter, then execs
// it (searched for in PATH). The filter is inherited by everything PROGRAM
// starts. MODE:
//
//   linux-3.10      every call newer than Linux 3.10 fails with ENOSYS, as
//                   on that kernel (pair it with `setarch --uname-2.6`, so
//                   that uname also reports a kernel older than 4.8)
//   linux-4.18      every call newer than Linux 4.18 fails with ENOSYS
//   clone3-eperm    clone3 fails with EPERM, everything else works
//   eperm-from-424  every call numbered 424 and above fails with EPERM:
//                   container seccomp profiles before 2021 (Docker before
//                   20.10.10) refuse the calls they do not know that way
//   seccomp-eperm   seccomp (317) and prctl(PR_SET_SECCOMP) fail with
//                   EPERM: a profile under which no process may add a
//                   filter of its own
//   no-seccomp      seccomp fails with ENOSYS and prctl(PR_SET_SECCOMP) with
//                   EINVAL: a kernel built without CONFIG_SECCOMP
//
// x86-64 system call numbers (arch/x86/entry/syscalls/syscall_64.tbl):
//   313      finit_module, Linux 3.8: the newest call of every kernel from
//            3.8 to 3.13, 3.10 included (314 sched_setattr came with 3.14,
//            316 renameat2 with 3.15, 318 getrandom with 3.17)
//   333-334  io_pgetevents and rseq, both Linux 4.18: the newest calls of
//            every kernel from 4.18 to 5.0 (332 statx came with 4.11)
//   335-423  never used on x86-64: the numbers were skipped so that calls
//            added from 5.1 on have the same number on every architecture
//   424      pidfd_send_signal, Linux 5.1, the first of those
//   435      clone3, Linux 5.3; 436 close_range (5.9), 439 faccessat2 (5.8)
//   x32 calls carry bit 30 (0x40000000), so their numbers lie above every
//   limit here; calls of any other ABI (int 0x80) fail with ENOSYS.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned last_call_of_linux_3_10 = 313;  // finit_module
constexpr unsigned last_call_of_linux_4_18 = 334;  // rseq
constexpr unsigned first_call_of_linux_5_1 = 424;  // pidfd_send_signal
constexpr unsigned clone3_call = 435;
constexpr unsigned prctl_call = 157;
constexpr unsigned seccomp_call = 317;

sock_filter statement(unsigned short code, unsigned value) {
  return sock_filter{code, 0, 0, value};
}

sock_filter jump(unsigned short code, unsigned value, unsigned char if_true,
                 unsigned char if_false) {
  return sock_filter{code, if_true, if_false, value};
}

sock_filter fail_with(int error) {
  return statement(
      BPF_RET | BPF_K,
      SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

// `rest`, run with the call's number loaded, after a check that turns
// away calls by another architecture's numbers (ENOSYS).
std::vector<sock_filter> with_call_number(
    std::initializer_list<sock_filter> rest) {
  std::vector<sock_filter> filter = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      fail_with(ENOSYS),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), rest);
  return filter;
}

// Allow every call that the test `BPF_JMP | test` against `value` does not
// pick; the picked ones fail with `error`.
std::vector<sock_filter> program(unsigned short test, unsigned value,
                                 int error) {
  return with_call_number({
      jump(BPF_JMP | test | BPF_K, value, 0, 1),
      fail_with(error),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// seccomp fails with `seccomp_error`, prctl with PR_SET_SECCOMP with
// `prctl_error`.
std::vector<sock_filter> no_filter_of_ones_own(int seccomp_error,
                                               int prctl_error) {
  return with_call_number({
      jump(BPF_JMP | BPF_JEQ | BPF_K, seccomp_call, 5, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, prctl_call, 0, 2),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      jump(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      fail_with(prctl_error),
      fail_with(seccomp_error),
  });
}

bool program_for(std::string_view mode, std::vector<sock_filter>& filter) {
  if (mode == "linux-3.10")
    filter = program(BPF_JGT, last_call_of_linux_3_10, ENOSYS);
  else if (mode == "linux-4.18")
    filter = program(BPF_JGT, last_call_of_linux_4_18, ENOSYS);
  else if (mode == "clone3-eperm")
    filter = program(BPF_JEQ, clone3_call, EPERM);
  else if (mode == "eperm-from-424")
    filter = program(BPF_JGE, first_call_of_linux_5_1, EPERM);
  else if (mode == "seccomp-eperm")
    filter = no_filter_of_ones_own(EPERM, EPERM);
  else if (mode == "no-seccomp")
    filter = no_filter_of_ones_own(ENOSYS, EINVAL);
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<sock_filter> filter;
  if (argc < 3 || !program_for(argv[1], filter)) {
    std::fprintf(stderr,
                 "usage: syscall_filter linux-3.10|linux-4.18|clone3-eperm|"
                 "eperm-from-424|seccomp-eperm|no-seccomp PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  sock_fprog fprog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    std::fprintf(stderr, "syscall_filter: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 125;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "syscall_filter: cannot run %s: %s\n", argv[2],
               std::strerror(errno));
  return 127;
}
