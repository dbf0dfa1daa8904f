/*
 * Builds a seccomp filter that makes chosen system calls fail with a chosen error, and installs it
 * on the calling thread. The program runs from top to bottom: architecture, listed calls, optional
 * range, then allow. Returns 0, or the errno of the prctl that failed.
 */
#include "tests/local/process/refused_system_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>

namespace tests {

int refuse_system_calls(const std::vector<RefusedSystemCall>& calls,
                        long refused_from, int from_error) {
  // Calls of another architecture pass; then one test of the call number
  // per refused call.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // A match falls through to the error return and a mismatch jumps over it. The first match
  // decides, so a listed call keeps its own error even when it also lies in the range below.
  for (const RefusedSystemCall& call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                               static_cast<__u32>(call.number), 0, 1));
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) &
                                              SECCOMP_RET_DATA)));
  }
  if (refused_from > 0) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K,
                               static_cast<__u32>(refused_from), 0, 1));
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(from_error) &
                                              SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  sock_fprog filter{static_cast<unsigned short>(program.size()),
                    program.data()};
  // Without this flag, the kernel lets only privileged processes install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    return errno;
  return 0;
}

}  // namespace tests
