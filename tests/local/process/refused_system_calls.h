// A seccomp filter for tests: chosen system calls fail at once with a chosen
// error, in this process and in every process it starts, as under a
// container runtime whose profile predates them. It cannot be taken back, so
// install it in a forked copy of the test process (forked_run.h).
#pragma once

#include <cerrno>
#include <vector>

namespace tests {

struct RefusedSystemCall {
  long number;  // __NR_... of x86-64
  int error;
};

// Returns 0, or the system's error when the filter could not be installed.
// With `refused_from` (a call number, 0 for none), every call numbered that
// or above fails with `from_error` too, as on a kernel that has none of them.
int refuse_system_calls(const std::vector<RefusedSystemCall>& calls,
                        long refused_from = 0, int from_error = ENOSYS);

}  // namespace tests
