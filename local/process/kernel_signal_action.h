// Setting a signal's disposition through the kernel's rt_sigaction directly.
// glibc's sigaction refuses its own two real-time signals (32 and 33), which
// a started program must not inherit ignored either.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace local {

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Sets `signal`'s handler (SIG_DFL, SIG_IGN), with no flags and an empty
// mask. Async-signal-safe. Returns 0, or -1 with errno set.
inline int set_kernel_signal_handler(int signal, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  return static_cast<int>(::syscall(SYS_rt_sigaction, signal, &action,
                                    nullptr, sizeof action.mask));
}

}  // namespace local
